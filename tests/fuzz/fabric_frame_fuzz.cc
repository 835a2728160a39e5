// AFL++ harness for the fabric frame reader and the stream session behind it
// (built only by scripts/fuzz): the input is a whole fabric stream, read
// frame after frame, each handed to one session. Besides "never crash": a
// frame that is read writes back to the bytes it came from (reserved header
// bytes zeroed), and every reply the session makes passes validation.
#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "internal/fabricproto/frame.h"
#include "internal/fabricproto/memory_stream.h"
#include "internal/fabricproto/session.h"
#include "tests/fuzz/afl_harness.h"

namespace fp = qim::fabricproto;

void fuzz_one(std::string_view in) {
  std::vector<std::uint8_t> bytes(in.begin(), in.end());
  fp::MemoryReader r(bytes);
  auto session = fp::NewSession({});
  for (;;) {
    const std::size_t before = r.consumed();
    auto f = fp::ReadFrame(r, 0);
    if (!f) return;
    fp::MemoryWriter w;
    if (!fp::WriteFrame(w, *f)) std::abort();
    std::vector<std::uint8_t> want(bytes.begin() + static_cast<std::ptrdiff_t>(before),
                                   bytes.begin() + static_cast<std::ptrdiff_t>(r.consumed()));
    std::fill(want.begin() + 9, want.begin() + 12, 0);
    if (w.bytes() != want) std::abort();
    auto h = session->HandleFrame(std::move(*f));
    if (h && h->Reply && !fp::ValidateFrame(*h->Reply, 0)) std::abort();
  }
}

QIM_FUZZ_MAIN()
