// The receive queue: the bytes a connection received in order and its
// reader has not taken yet. Small segments are copied into fixed chunks from
// the buffer pool (packed, as ByteQueue keeps them); a large segment whose
// bytes come with a hold (its packet's buffer, reference counted) is kept in
// place, without a copy, until the reader has taken all of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tun/stack/tcp/segment.h"

namespace velkor::tun::stack::tcp {

class RecvQueue {
 public:
  static constexpr size_t kChunk = 16384;
  // A held segment should fill at least this much of its buffer (the rest
  // is memory the queue keeps for nothing); smaller ones are copied.
  static constexpr size_t kMinHeld = kChunk;

  RecvQueue() = default;
  RecvQueue(const RecvQueue&) = delete;
  RecvQueue& operator=(const RecvQueue&) = delete;
  ~RecvQueue();

  size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }
  // Memory the queue holds: chunks and held buffers whole.
  size_t Allocated() const { return allocated_; }

  // Appends data: kept in place when hold is given and the segment is
  // large enough (the hold is retained), else copied.
  void Append(std::span<const uint8_t> data, const PayloadHold* hold = nullptr);
  // Copies up to out.size() bytes from the front; returns the count.
  size_t CopyOut(std::span<uint8_t> out) const;
  // Drops n bytes from the front.
  void Consume(size_t n);
  void Clear();

  // Views of the first bytes (at most max, in at most out.size() pieces),
  // in order; returns the count of pieces. For a reader that copies them
  // without the owner's lock: Pin first, and the pieces stay until Unpin
  // even if the bytes are dropped meanwhile; appends write only past them.
  size_t Peek(size_t max, std::span<std::span<const uint8_t>> out) const;
  void Pin() { pinned_ = true; }
  void Unpin();

 private:
  struct Piece {
    const uint8_t* data = nullptr;
    uint32_t begin = 0;  // consumed so far
    uint32_t end = 0;    // filled so far
    uint8_t* chunk = nullptr;  // a pool chunk of ours, or null for a held segment
    PayloadHold hold{};
  };
  void Drop(Piece& p);
  void Free(Piece& p);

  // Pieces in order from first_; the slots before first_ are spent and
  // dropped in one move once they are half the list (no allocation).
  std::vector<Piece> pieces_;
  size_t first_ = 0;
  size_t size_ = 0;
  size_t allocated_ = 0;
  bool pinned_ = false;
  std::vector<Piece> retired_;  // dropped while pinned
};

}  // namespace velkor::tun::stack::tcp
