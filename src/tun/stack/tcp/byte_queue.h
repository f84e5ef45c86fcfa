// A FIFO of bytes in fixed chunks taken from the process's buffer pool as
// data arrives and given back as it is consumed, so an idle connection
// holds no buffer memory and a steady stream allocates nothing. Segments
// are written straight from the chunks (Pieces): a hold keeps the chunks
// consumed meanwhile allocated until the write that views them is done.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace velkor::tun::stack::tcp {

class ByteQueue {
 public:
  static constexpr size_t kChunk = 16384;

  ByteQueue() = default;
  ByteQueue(const ByteQueue&) = delete;
  ByteQueue& operator=(const ByteQueue&) = delete;
  ~ByteQueue();

  size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }
  // Bytes held in chunks (for memory accounting).
  size_t Allocated() const { return (chunks_.size() - first_) * kChunk; }

  void Append(std::span<const uint8_t> data);
  // Copies up to out.size() bytes starting at offset; returns the count.
  size_t CopyOut(size_t offset, std::span<uint8_t> out) const;
  // Views of the n bytes at offset off, chunk by chunk, into out; returns
  // the count of views, or 0 when the bytes are not all queued or need
  // more than out.size() views.
  size_t Pieces(size_t off, size_t n, std::span<std::span<const uint8_t>> out) const;
  // Drops n bytes from the front.
  void Consume(size_t n);
  void Clear();

  // While any hold lasts, chunks that Consume and Clear give up stay
  // allocated, so views taken before stay valid; the last Release gives
  // them back. Holds do not change the bytes (hence const); the owner's
  // lock guards them like everything else here.
  void Hold() const { ++holds_; }
  void Release() const;
  int Holds() const { return holds_; }

 private:
  // Chunks in order from first_; the slots before first_ are spent and
  // dropped in one move once they are half the list (no allocation).
  std::vector<uint8_t*> chunks_;
  size_t first_ = 0;
  size_t head_ = 0;  // offset of the first byte in chunks_[first_]
  size_t size_ = 0;
  void PutChunk(uint8_t* c) const;
  mutable int holds_ = 0;
  // Chunks given up during a hold; the list keeps its capacity.
  mutable std::vector<uint8_t*> retired_;
};

}  // namespace velkor::tun::stack::tcp
