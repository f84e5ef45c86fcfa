#include "tun/stack/tcp/byte_queue.h"

#include <algorithm>
#include <cstring>

namespace velkor::tun::stack::tcp {

void ByteQueue::Append(std::span<const uint8_t> data) {
  while (!data.empty()) {
    size_t end = head_ + size_;
    size_t in_last = end % kChunk;
    if (end == chunks_.size() * kChunk) {
      chunks_.push_back(Chunk(new uint8_t[kChunk]));
      in_last = 0;
    }
    size_t n = std::min(kChunk - in_last, data.size());
    std::memcpy(chunks_.back().get() + in_last, data.data(), n);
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
    size_t c = pos / kChunk, in = pos % kChunk;
    size_t n = std::min(kChunk - in, total - done);
    std::memcpy(out.data() + done, chunks_[c].get() + in, n);
    done += n;
    pos += n;
  }
  return total;
}

void ByteQueue::Consume(size_t n) {
  n = std::min(n, size_);
  head_ += n;
  size_ -= n;
  while (head_ >= kChunk) {
    chunks_.pop_front();
    head_ -= kChunk;
  }
  if (size_ == 0) Clear();
}

void ByteQueue::Clear() {
  chunks_.clear();
  head_ = 0;
  size_ = 0;
}

}  // namespace velkor::tun::stack::tcp
