// AFL++ harness for the HTTP server's request read path (built only by
// scripts/fuzz): the connection's parser and request building over an
// in-memory stream; what must hold is in http_request_check.h. The first
// input byte picks the limits and the size of the pieces the bytes arrive in.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "tests/fuzz/afl_harness.h"
#include "tests/fuzz/http_request_check.h"

void fuzz_one(std::string_view in) {
  if (in.empty()) return;
  const unsigned char pick = static_cast<unsigned char>(in[0]);
  in.remove_prefix(1);
  qim::platform::http::ServerOptions opts;
  if (pick & 1) {  // small limits, so that inputs reach them
    opts.max_header_bytes = 2048;
    opts.max_body_bytes = 1024;
  }
  constexpr size_t steps[] = {1, 3, 64, 1500, 1 << 20};
  auto fault = qim::fuzz::httpRequestReadFault(in, opts, steps[(pick >> 1) % 5]);
  if (!fault.empty()) {
    std::fprintf(stderr, "%s\n", fault.c_str());
    std::abort();
  }
}

QIM_FUZZ_MAIN()
