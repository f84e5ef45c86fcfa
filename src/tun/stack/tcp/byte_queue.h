// A FIFO of bytes in fixed chunks, allocated as data arrives and freed as it
// is consumed, so an idle connection holds no buffer memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>

namespace velkor::tun::stack::tcp {

class ByteQueue {
 public:
  static constexpr size_t kChunk = 16384;

  size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }
  // Bytes held in chunks (for memory accounting).
  size_t Allocated() const { return chunks_.size() * kChunk; }

  void Append(std::span<const uint8_t> data);
  // Copies up to out.size() bytes starting at offset; returns the count.
  size_t CopyOut(size_t offset, std::span<uint8_t> out) const;
  // Drops n bytes from the front.
  void Consume(size_t n);
  void Clear();

 private:
  using Chunk = std::unique_ptr<uint8_t[]>;
  std::deque<Chunk> chunks_;
  size_t head_ = 0;  // offset of the first byte in chunks_.front()
  size_t size_ = 0;
};

}  // namespace velkor::tun::stack::tcp
