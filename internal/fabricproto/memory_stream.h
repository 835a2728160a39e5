// In-memory byte streams for tests, benchmarks and adapters that already hold
// whole buffers.
//
// MemoryReader reads from a byte buffer it borrows, optionally in chunks of at
// most `chunk` bytes (to exercise partial reads), and ends with ErrEOF.
// MemoryWriter appends to a vector it owns, optionally taking at most `chunk`
// bytes per write, and can be told to fail once a byte budget is used up.
//
// Thread-safety: none; one user at a time.
#pragma once

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "internal/fabricproto/byte_stream.h"

namespace qim::fabricproto {

class MemoryReader final : public ByteReader {
 public:
  // `data` must outlive the reader. `chunk` 0 means no chunking.
  explicit MemoryReader(std::span<const std::uint8_t> data, std::size_t chunk = 0)
      : data_(data), chunk_(chunk) {}

  Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    if (pos_ >= data_.size()) return fail(ErrEOF);
    std::size_t n = std::min(buf.size(), data_.size() - pos_);
    if (chunk_ > 0) n = std::min(n, chunk_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

  // Bytes consumed so far.
  std::size_t consumed() const { return pos_; }
  // Starts reading from the beginning again.
  void rewind() { pos_ = 0; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

class MemoryWriter final : public ByteWriter {
 public:
  // `chunk` 0 means every write takes all it is offered.
  explicit MemoryWriter(std::size_t chunk = 0) : chunk_(chunk) {}

  Result<std::size_t> write(std::span<const std::uint8_t> data) override {
    ++writes_;
    if (fail_after_.has_value() && bytes_.size() >= *fail_after_) return fail(fail_error_);
    std::size_t n = data.size();
    if (chunk_ > 0) n = std::min(n, chunk_);
    if (fail_after_.has_value()) n = std::min(n, *fail_after_ - bytes_.size());
    bytes_.insert(bytes_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }

  // After `budget` bytes have been taken, every further write fails with `err`.
  void fail_after(std::size_t budget, Error err) {
    fail_after_ = budget;
    fail_error_ = std::move(err);
  }

  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  std::size_t writes() const { return writes_; }
  // Forgets the bytes (keeping the capacity) and the write count.
  void clear() {
    bytes_.clear();
    writes_ = 0;
  }

 private:
  std::size_t chunk_;
  std::vector<std::uint8_t> bytes_;
  std::size_t writes_ = 0;
  std::optional<std::size_t> fail_after_;
  // Meaningful once fail_after_ is set; a plain Error rather than an optional
  // one, on which GCC 12 reports a false -Wmaybe-uninitialized at -O2.
  Error fail_error_{std::string()};
};

}  // namespace qim::fabricproto
