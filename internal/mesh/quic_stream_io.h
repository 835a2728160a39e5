// A QUIC stream as the frame layer's byte reader and writer.
#pragma once

#include <algorithm>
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
  // Joins the parts in a per-thread buffer up to kGatherLimit bytes; what
  // lies beyond follows uncopied in a second write (a packet or more of
  // header-free payload, so nothing is lost by the split).
  Status write_all_gather(std::span<const std::span<const std::uint8_t>> parts) override {
    thread_local std::vector<unsigned char> joined;
    joined.clear();
    std::size_t i = 0;
    std::size_t taken = 0;  // bytes of parts[i] already joined
    for (; i < parts.size(); ++i) {
      taken = std::min(parts[i].size(), kGatherLimit - joined.size());
      joined.insert(joined.end(), parts[i].begin(),
                    parts[i].begin() + static_cast<std::ptrdiff_t>(taken));
      if (taken < parts[i].size()) break;
    }
    Status st = s_.write(std::span<const unsigned char>(joined));
    // Small frames reuse the buffer; a large one's is not kept by the thread.
    if (joined.capacity() > kKeptGatherBuffer) joined = {};
    if (!st) return st;
    for (; i < parts.size(); ++i, taken = 0) {
      auto rest = parts[i].subspan(taken);
      if (rest.empty()) continue;
      if (auto st = s_.write(std::span<const unsigned char>(rest.data(), rest.size())); !st)
        return st;
    }
    return ok();
  }

  static constexpr std::size_t kGatherLimit = 64 * 1024;
  static constexpr std::size_t kKeptGatherBuffer = 16 * 1024;

 private:
  platform::quic::Stream& s_;
};

}  // namespace qim::mesh
