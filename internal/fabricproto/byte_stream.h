// Blocking byte streams that frames are read from and written to.
//
// The fabric frame code needs only "read some bytes" and "write some bytes";
// a QUIC stream, a socket or an in-memory buffer is adapted to these two
// interfaces. `read_full` and `write_all` add the exact-length semantics the
// frame layer relies on: a stream that ends before the first byte of a read is
// a clean end (ErrEOF); one that ends part-way is ErrUnexpectedEOF.
//
// Thread-safety: an adapter decides its own; the helpers hold no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "internal/platform/error.h"

namespace qim::fabricproto {

extern const Error ErrEOF;            // "EOF": the stream ended where a read began
extern const Error ErrUnexpectedEOF;  // "unexpected EOF": the stream ended inside a read
extern const Error ErrShortWrite;     // "short write": a write took no bytes and gave no error

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Blocks until at least one byte is available, then copies between 1 and
  // buf.size() bytes into `buf` (non-empty) and returns the count. At the end
  // of the stream it fails with ErrEOF (a return of 0 is taken as the end too);
  // any other failure is the stream's own error (deadline, reset, ...).
  virtual Result<std::size_t> read(std::span<std::uint8_t> buf) = 0;
};

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Writes a prefix of `data` (non-empty) and returns its length; it may take
  // fewer bytes than offered. Taking 0 bytes without an error is a short write.
  virtual Result<std::size_t> write(std::span<const std::uint8_t> data) = 0;
};

// Optional extension of a ByteWriter that can take several buffers at once
// (so a frame's header and payload leave in one write). WriteFrame uses it
// when the writer offers it.
class ByteGatherWriter {
 public:
  virtual ~ByteGatherWriter() = default;
  // Writes all of `parts`, in order, or fails with the stream's error (a
  // prefix may then have been written).
  virtual Status write_all_gather(std::span<const std::span<const std::uint8_t>> parts) = 0;
};

// Fills `buf` completely. ErrEOF when the stream ends before the first byte,
// ErrUnexpectedEOF when it ends after some; other errors as the reader gave them.
// An empty `buf` reads nothing and succeeds.
Status read_full(ByteReader& r, std::span<std::uint8_t> buf);

// Writes all of `data`, repeating partial writes. A write error is returned as
// it is; a write that takes nothing without an error fails with ErrShortWrite.
Status write_all(ByteWriter& w, std::span<const std::uint8_t> data);

}  // namespace qim::fabricproto
