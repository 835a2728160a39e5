#include "internal/fabricproto/byte_stream.h"

#include <algorithm>

namespace qim::fabricproto {

// Texts follow Go's io package, which peers and logs of this system expect.
const Error ErrEOF = Error::sentinel("EOF");
const Error ErrUnexpectedEOF = Error::sentinel("unexpected EOF");
const Error ErrShortWrite = Error::sentinel("short write");

Status read_full(ByteReader& r, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    Result<std::size_t> n = r.read(buf.subspan(got));
    if (!n.has_value() && !is(n.error(), ErrEOF)) return fail(n.error());
    if (!n.has_value() || *n == 0) return fail(got == 0 ? ErrEOF : ErrUnexpectedEOF);
    // A reader reporting more than it was offered is broken; never trust it past the buffer.
    got += std::min(*n, buf.size() - got);
  }
  return ok();
}

Status write_all(ByteWriter& w, std::span<const std::uint8_t> data) {
  std::size_t put = 0;
  while (put < data.size()) {
    Result<std::size_t> n = w.write(data.subspan(put));
    if (!n.has_value()) return fail(n.error());
    if (*n == 0) return fail(ErrShortWrite);
    put += std::min(*n, data.size() - put);
  }
  return ok();
}

}  // namespace qim::fabricproto
