// A QUIC stream as the frame layer's byte reader and writer.
#pragma once

#include <span>
#include <vector>

#include "internal/fabricproto/byte_stream.h"
#include "internal/platform/quic/quic.h"

namespace qim::mesh {

// Reads end with fabricproto::ErrEOF at the stream's clean end; every other
// error is the QUIC layer's. Writes take the whole buffer or fail. A gather
// write (a frame's header and payload) goes to the stream as one write, so
// the two leave in the same packets. Holds a reference: the stream must
// outlive it. Not thread-safe (one reader and one writer task at most, as the
// QUIC stream allows).
class QUICStreamIO final : public fabricproto::ByteReader,
                           public fabricproto::ByteWriter,
                           public fabricproto::ByteGatherWriter {
 public:
  explicit QUICStreamIO(platform::quic::Stream& s) : s_(s) {}
  Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    auto n = s_.read(std::span<unsigned char>(buf.data(), buf.size()));
    if (!n) {
      if (is(n.error(), platform::quic::ErrEOF)) return fail(fabricproto::ErrEOF);
      return fail(n.error());
    }
    return *n;
  }
  Result<std::size_t> write(std::span<const std::uint8_t> data) override {
    if (auto st = s_.write(std::span<const unsigned char>(data.data(), data.size())); !st)
      return fail(st.error());
    return data.size();
  }
  // The parts are queued as one stream write (see Stream::writev), so a
  // frame's header and payload leave in the same packets uncopied.
  Status write_all_gather(std::span<const std::span<const std::uint8_t>> parts) override {
    return s_.writev(parts);
  }

 private:
  platform::quic::Stream& s_;
};

}  // namespace qim::mesh
