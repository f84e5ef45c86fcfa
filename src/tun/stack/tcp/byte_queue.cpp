/*
 * Keeps the queued bytes as one run that starts head_ bytes into chunks_[first_] and continues
 * through the chunks after it, so position p lies in chunk first_ + p / kChunk at p % kChunk.
 * Append grows the tail, Consume moves the front, and CopyOut and Pieces read without changing
 * either. Chunks leave through PutChunk, which parks them in retired_ while a hold lasts.
 */
#include "tun/stack/tcp/byte_queue.h"

#include <algorithm>
#include <cstring>

#include "common/buf/allocator.h"

namespace velkor::tun::stack::tcp {

namespace buf = common::buf;

static_assert((ByteQueue::kChunk & (ByteQueue::kChunk - 1)) == 0 && ByteQueue::kChunk <= buf::kMaxClassSize,
              "chunks are whole blocks of a pool class");

void ByteQueue::Append(std::span<const uint8_t> data) {
  while (!data.empty()) {
    size_t end = head_ + size_;
    size_t in_last = end % kChunk;
    // True when the last chunk is full or there is none: with head_ 100 and size_ 16284, end is
    // 16384, exactly one chunk.
    if (end == (chunks_.size() - first_) * kChunk) {
      chunks_.push_back(buf::Get(kChunk).data());
      in_last = 0;
    }
    size_t n = std::min(kChunk - in_last, data.size());
    std::memcpy(chunks_.back() + in_last, data.data(), n);
    size_ += n;
    data = data.subspan(n);
  }
}

size_t ByteQueue::CopyOut(size_t offset, std::span<uint8_t> out) const {
  if (offset >= size_) return 0;
  size_t total = std::min(out.size(), size_ - offset);
  size_t pos = head_ + offset;
  size_t done = 0;
  while (done < total) {
    size_t c = first_ + pos / kChunk, in = pos % kChunk;
    size_t n = std::min(kChunk - in, total - done);
    std::memcpy(out.data() + done, chunks_[c] + in, n);
    done += n;
    pos += n;
  }
  return total;
}

size_t ByteQueue::Pieces(size_t off, size_t n, std::span<std::span<const uint8_t>> out) const {
  // Compares n with what is left after off, since off + n could wrap.
  if (n == 0 || off > size_ || n > size_ - off) return 0;
  size_t pos = head_ + off, count = 0;
  while (n > 0) {
    if (count == out.size()) return 0;
    size_t c = first_ + pos / kChunk, in = pos % kChunk;
    size_t k = std::min(kChunk - in, n);
    out[count++] = {chunks_[c] + in, k};
    pos += k;
    n -= k;
  }
  return count;
}

void ByteQueue::PutChunk(uint8_t* c) const {
  if (holds_ > 0) {
    retired_.push_back(c);
  } else {
    (void)buf::Put({c, kChunk});
  }
}

void ByteQueue::Release() const {
  if (--holds_ > 0) return;
  for (uint8_t* c : retired_) (void)buf::Put({c, kChunk});
  retired_.clear();
}

ByteQueue::~ByteQueue() {
  holds_ = 0;  // nothing views the chunks once the owner goes
  Clear();
  for (uint8_t* c : retired_) (void)buf::Put({c, kChunk});
}

void ByteQueue::Consume(size_t n) {
  n = std::min(n, size_);
  head_ += n;
  size_ -= n;
  if (size_ == 0) {
    Clear();
    return;
  }
  // With head_ at 36000, two chunks go and head_ ends at 3232.
  while (head_ >= kChunk) {
    PutChunk(chunks_[first_]);
    ++first_;
    head_ -= kChunk;
  }
  // Waiting for half the list means the erase moves no more pointers than were spent.
  if (first_ > 0 && first_ * 2 >= chunks_.size()) {
    chunks_.erase(chunks_.begin(), chunks_.begin() + static_cast<std::ptrdiff_t>(first_));
    first_ = 0;
  }
}

void ByteQueue::Clear() {
  // Slots before first_ were already given up by Consume; starting at 0 would return them twice.
  for (size_t i = first_; i < chunks_.size(); ++i) PutChunk(chunks_[i]);
  chunks_.clear();
  first_ = 0;
  head_ = 0;
  size_ = 0;
}

}  // namespace velkor::tun::stack::tcp
