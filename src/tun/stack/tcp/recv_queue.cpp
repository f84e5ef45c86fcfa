/*
 * Queues received bytes in order as a list of pieces. A piece either owns a pool chunk that data
 * was copied into or keeps a reference on the caller's buffer. Append adds at the back; CopyOut
 * and Peek read from first_ without removing anything, and Consume advances past what was read.
 * Finished pieces go through Drop, which frees them at once or, while pinned_ is set, parks them
 * in retired_ until Unpin.
 */
#include "tun/stack/tcp/recv_queue.h"

#include <algorithm>
#include <cstring>

#include "common/buf/allocator.h"

namespace velkor::tun::stack::tcp {

namespace buf = common::buf;

static_assert((RecvQueue::kChunk & (RecvQueue::kChunk - 1)) == 0 && RecvQueue::kChunk <= buf::kMaxClassSize,
              "chunks are whole blocks of a pool class");

RecvQueue::~RecvQueue() {
  Clear();
  Unpin();
}

void RecvQueue::Append(std::span<const uint8_t> data, const PayloadHold* hold) {
  if (data.empty()) return;
  // Data is kept by reference only if it fills at least half of what the buffer costs: at a cost
  // of 4096, 2048 bytes qualify if kMinHeld allows, 2047 are copied.
  if (hold && hold->retain && data.size() >= kMinHeld && data.size() * 2 >= hold->cost && data.size() <= UINT32_MAX) {
    Piece p;
    p.data = data.data();
    p.end = static_cast<uint32_t>(data.size());
    p.hold = *hold;
    p.hold.retain(p.hold.ctx);
    pieces_.push_back(p);
    size_ += data.size();
    allocated_ += hold->cost;
    return;
  }
  while (!data.empty()) {
    // A held piece has no chunk and is never written to, so copied data after it starts a new
    // chunk.
    if (first_ == pieces_.size() || !pieces_.back().chunk || pieces_.back().end == kChunk) {
      Piece p;
      p.chunk = buf::Get(kChunk).data();
      p.data = p.chunk;
      pieces_.push_back(p);
      allocated_ += kChunk;
    }
    Piece& last = pieces_.back();
    size_t n = std::min(kChunk - last.end, data.size());
    std::memcpy(last.chunk + last.end, data.data(), n);
    last.end += static_cast<uint32_t>(n);
    size_ += n;
    data = data.subspan(n);
  }
}

size_t RecvQueue::CopyOut(std::span<uint8_t> out) const {
  size_t done = 0;
  for (size_t i = first_; i < pieces_.size() && done < out.size(); ++i) {
    const Piece& p = pieces_[i];
    size_t n = std::min<size_t>(p.end - p.begin, out.size() - done);
    std::memcpy(out.data() + done, p.data + p.begin, n);
    done += n;
  }
  return done;
}

// The spans point into the pieces' own storage, so consuming those bytes unpinned can free what
// they refer to.
size_t RecvQueue::Peek(size_t max, std::span<std::span<const uint8_t>> out) const {
  size_t left = std::min(max, size_), k = 0;
  for (size_t i = first_; i < pieces_.size() && left > 0 && k < out.size(); ++i) {
    const Piece& p = pieces_[i];
    size_t n = std::min<size_t>(p.end - p.begin, left);
    out[k++] = {p.data + p.begin, n};
    left -= n;
  }
  return k;
}

void RecvQueue::Consume(size_t n) {
  n = std::min(n, size_);
  size_ -= n;
  while (n > 0) {
    Piece& p = pieces_[first_];
    size_t take = std::min<size_t>(p.end - p.begin, n);
    p.begin += static_cast<uint32_t>(take);
    n -= take;
    if (p.begin == p.end) {
      Drop(p);
      ++first_;
    }
  }
  if (size_ == 0) {
    Clear();
    return;
  }
  // Erasing only once dropped slots make up half the list keeps the shifting cheap: with 8 pieces,
  // the fourth drop moves 4.
  if (first_ > 0 && first_ * 2 >= pieces_.size()) {
    pieces_.erase(pieces_.begin(), pieces_.begin() + static_cast<std::ptrdiff_t>(first_));
    first_ = 0;
  }
}

void RecvQueue::Clear() {
  for (size_t i = first_; i < pieces_.size(); ++i) Drop(pieces_[i]);
  pieces_.clear();
  first_ = 0;
  size_ = 0;
}

void RecvQueue::Drop(Piece& p) {
  // The count falls even when pinning delays the actual release.
  allocated_ -= p.chunk ? kChunk : p.hold.cost;
  if (pinned_) {
    retired_.push_back(p);  // only while a reader copies: no allocation in steady state
  } else {
    Free(p);
  }
  p = Piece{};
}

void RecvQueue::Free(Piece& p) {
  if (p.chunk) {
    (void)buf::Put({p.chunk, kChunk});
  } else if (p.hold.release) {
    p.hold.release(p.hold.ctx);
  }
}

void RecvQueue::Unpin() {
  pinned_ = false;
  for (Piece& p : retired_) Free(p);
  retired_.clear();
}

}  // namespace velkor::tun::stack::tcp
