// The server's request read path over an in-memory stream (the check the
// AFL++ harness runs): fields at and past the longest the parser stores, and
// mutated requests arriving in pieces of several sizes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/platform/mutation_test_util.h"
#include "tests/fuzz/http_request_check.h"

namespace qim::platform::http {
namespace {

TEST(RequestReadFuzz, LongFieldsAreRefusedWithoutAThrow) {
  // The inputs sit around the limit k: a value of exactly k bytes, one of k + 1, one of 65535, a
  // name of k + 1 and a Host value of 70000.
  const size_t k = kMaxHeaderFieldBytes;
  const std::vector<std::string> inputs = {
      "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(k, 'v') + "\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(k + 1, 'v') + "\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(65535, 'v') + "\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\n" + std::string(k + 1, 'n') + ": v\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: " + std::string(70000, 'h') + "\r\n\r\n",
  };
  // The first step cuts long inputs into many pieces, so a field spans several reads. The second
  // is larger than the 70000-byte Host input, which then arrives whole.
  for (size_t step : {size_t{1500}, size_t{1} << 20}) {
    for (const auto& in : inputs) {
      SCOPED_TRACE(::testing::Message() << in.size() << " bytes in pieces of " << step);
      EXPECT_EQ(fuzz::httpRequestReadFault(in, ServerOptions{}, step), "");
    }
  }
}

TEST(RequestReadFuzz, MutatedRequestsReadOrFailCleanly) {
  const std::vector<std::vector<std::uint8_t>> seeds = {
      fuzz::bytesOfText("GET /mesh/v1/health HTTP/1.1\r\nHost: node\r\n\r\n"),
      fuzz::bytesOfText(
          "POST /api/v1/x?a=b HTTP/1.1\r\nHost: n\r\nContent-Length: 5\r\n\r\nhello"
          "GET / HTTP/1.0\r\n\r\n"),
      fuzz::bytesOfText(
          "POST /u HTTP/1.1\r\nHost: n\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"),
      fuzz::bytesOfText(
          "GET http://h/p%20q HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"
          "CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n"),
  };
  const ServerOptions small{.max_header_bytes = 2048, .max_body_bytes = 1024};
  fuzz::Mutator m(0x68747470);
  for (int iter = 0; iter < 3000; ++iter) {
    const std::string in = m.nextText(seeds);
    SCOPED_TRACE(::testing::Message() << "iteration " << iter << " input "
                                      << ::testing::PrintToString(in));
    // Steps go by iter % 3 and options by iter % 2, so six iterations in a row cover each pairing:
    // iteration 0 is step 1 with the defaults, iteration 1 is step 7 with the small limits,
    // iteration 3 is step 1 with the small limits.
    const size_t step = iter % 3 == 0 ? 1 : iter % 3 == 1 ? 7 : 4096;
    // An ASSERT ends the run at the first fault, so the trace prints that one input and its
    // iteration.
    ASSERT_EQ(fuzz::httpRequestReadFault(in, iter % 2 ? small : ServerOptions{}, step), "");
  }
}

}  // namespace
}  // namespace qim::platform::http
