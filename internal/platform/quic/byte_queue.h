// A FIFO of bytes in fixed 64 KiB blocks. Bytes never move once appended, so
// pointers handed to ngtcp2 stay valid until the front is dropped.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

namespace qim::platform::quic::detail {

inline constexpr size_t kBlockSize = 64 * 1024;

// Spare blocks shared by the queues of one connection, so a stream in steady
// flow reuses blocks instead of allocating (and faulting in) fresh ones. Holds
// at most `cap` blocks; the rest are freed. Not thread-safe: used under the
// lock that guards its queues.
class BlockPool {
 public:
  using Block = std::unique_ptr<unsigned char[]>;
  explicit BlockPool(size_t cap) : cap_(cap) {}

  Block take() {
    if (free_.empty()) {
      // Not zero-filled: every byte is written before it is read.
      return std::make_unique_for_overwrite<unsigned char[]>(kBlockSize);
    }
    Block b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void give(Block b) {
    if (free_.size() < cap_) free_.push_back(std::move(b));
  }
  size_t spare() const { return free_.size(); }

 private:
  size_t cap_;
  std::vector<Block> free_;
};

class ByteQueue {
 public:
  static constexpr size_t kBlock = kBlockSize;

  // Blocks come from and go back to `pool` (which must outlive every call
  // but the destructor); without one the queue keeps a single spare.
  void set_pool(BlockPool* pool) { pool_ = pool; }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void append(const unsigned char* p, size_t n) {
    while (n > 0) {
      if (blocks_.empty() || blocks_.back().end == kBlock) blocks_.push_back(new_block());
      Block& b = blocks_.back();
      size_t k = std::min(n, kBlock - b.end);
      std::memcpy(b.data.get() + b.end, p, k);
      b.end += k;
      p += k;
      n -= k;
      size_ += k;
    }
  }

  // Copies up to n bytes from the front into out and drops them.
  size_t read(unsigned char* out, size_t n) {
    size_t done = 0;
    while (done < n && size_ > 0) {
      Block& b = blocks_.front();
      size_t k = std::min(n - done, b.end - b.begin);
      std::memcpy(out + done, b.data.get() + b.begin, k);
      b.begin += k;
      done += k;
      size_ -= k;
      if (b.begin == b.end && (b.end == kBlock || blocks_.size() > 1)) pop_front();
    }
    if (size_ == 0 && !blocks_.empty()) blocks_.front().begin = blocks_.front().end = 0;
    return done;
  }

  void drop(size_t n) {
    while (n > 0 && size_ > 0) {
      Block& b = blocks_.front();
      size_t k = std::min(n, b.end - b.begin);
      b.begin += k;
      n -= k;
      size_ -= k;
      if (b.begin == b.end && (b.end == kBlock || blocks_.size() > 1)) pop_front();
    }
    if (size_ == 0 && !blocks_.empty()) blocks_.front().begin = blocks_.front().end = 0;
  }

  // Fills up to `max` vectors describing the bytes from `offset` on.
  size_t peek(size_t offset, ngtcp2_vec* vec, size_t max) const {
    size_t n = 0;
    for (const Block& b : blocks_) {
      if (n == max) break;
      size_t len = b.end - b.begin;
      if (offset >= len) {
        offset -= len;
        continue;
      }
      vec[n].base = b.data.get() + b.begin + offset;
      vec[n].len = len - offset;
      offset = 0;
      ++n;
    }
    return n;
  }

  // Empties the queue; its blocks go back to the pool.
  void clear() {
    while (!blocks_.empty()) pop_front();
    size_ = 0;
  }

 private:
  struct Block {
    std::unique_ptr<unsigned char[]> data;
    size_t begin = 0;
    size_t end = 0;
  };

  Block new_block() {
    if (pool_) return Block{pool_->take()};
    if (spare_) {
      Block b{std::move(spare_)};
      return b;
    }
    // Not zero-filled: every byte is written before it is read.
    return Block{std::make_unique_for_overwrite<unsigned char[]>(kBlock)};
  }
  void pop_front() {
    if (pool_) {
      pool_->give(std::move(blocks_.front().data));
    } else if (!spare_) {
      spare_ = std::move(blocks_.front().data);
    }
    blocks_.pop_front();
  }

  std::deque<Block> blocks_;
  BlockPool* pool_ = nullptr;
  std::unique_ptr<unsigned char[]> spare_;
  size_t size_ = 0;
};

}  // namespace qim::platform::quic::detail
