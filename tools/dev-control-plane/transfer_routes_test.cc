/*
 * Checks the generated stream on its own, then both transfer routes over HTTP against a control
 * plane started afresh for each test. Expected bodies come from the same generator the download
 * route uses, so the route tests prove the transport and the framing, while the first test proves
 * that the generator agrees with itself across offsets.
 */
#include "tools/dev-control-plane/transfer_routes.h"

#include <gtest/gtest.h>

#include "internal/platform/crypto.h"
#include "internal/platform/httpclient/client.h"

namespace qim::devcp {
namespace {

using namespace std::chrono_literals;
namespace hc = platform::httpclient;

std::string expected(std::string_view name, size_t n) {
  std::string s(n, '\0');
  download_fill(name, 0, s);
  return s;
}

class Transfers : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = ControlPlane::start({});
    ASSERT_TRUE(started) << started.error().message();
    cp_ = std::move(*started);
    ASSERT_TRUE(register_transfer_routes(*cp_));
  }
  std::unique_ptr<ControlPlane> cp_;
  hc::Client client_{{.timeout = 20s}};
};

// Offset 501 falls inside an 8-byte word and the 13 bytes end inside another, so the partial head,
// the whole word and the partial tail are each exercised.
TEST(DownloadFill, PiecesAtAnyOffsetMatchTheWhole) {
  std::string whole = expected("blob", 1000);
  std::string piece(13, '\0');
  download_fill("blob", 501, piece);
  EXPECT_EQ(piece, whole.substr(501, 13));
  EXPECT_NE(expected("other", 1000), whole);
}

TEST_F(Transfers, DownloadsAnswerTheirSize) {
  struct Case {
    std::string name;
    std::string query;
    int status;
    std::string body;
    bool cut;
  };
  std::vector<Case> cases = {
      {"whole", "?bytes=300000", 200, expected("a", 300000), false},
      {"empty", "?bytes=0", 200, "", false},
      {"cut midway", "?bytes=300000&cut_after=70000", 200, expected("a", 70000), true},
      {"cut after the end", "?bytes=10&cut_after=99", 200, expected("a", 10), false},
      {"no size", "", 400, "invalid download size\n", false},
      {"size not a number", "?bytes=12x", 400, "invalid download size\n", false},
      {"negative size", "?bytes=-1", 400, "invalid download size\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = client_.send(Context::background(), {.url = cp_->url() + "/downloads/a" + c.query});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body.size(), c.body.size());
    // Compared as a bool so that a mismatch does not print bodies of up to 300000 bytes.
    EXPECT_TRUE(r->body == c.body);
    // A cut shows only here: the status is still 200 and the bytes received are right, but fewer
    // than declared.
    EXPECT_EQ(r->body_error.has_value(), c.cut);
  }
  // Refused requests are recorded too, so all seven cases count.
  EXPECT_EQ(cp_->calls(DownloadRoute).size(), cases.size());
}

TEST_F(Transfers, UploadsAreHashedAsTheyArrive) {
  std::string data = expected("up", 20 << 20);  // above the recorded-body limit
  auto r = client_.send(Context::background(), {.method = "POST",
                                                .url = cp_->base_url() + "/uploads/x",
                                                .body = data});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  // 20 << 20 is 20971520; the handler builds its JSON without the final newline, which is added
  // when the reply is written.
  EXPECT_EQ(r->body, "{\"bytes\":20971520,\"sha256\":\"" + crypto::sha256_hex(data) + "\"}\n");
  auto calls = cp_->calls(UploadRoute);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].body.empty());
}

}  // namespace
}  // namespace qim::devcp
