/*
 * Keeps a packet as one storage block with three offsets, head_ <= data_off_ <= tail_. Consuming a
 * header moves data_off_ toward the tail, pushing one moves head_ toward the front, and each
 * header is remembered as an offset range, so no bytes are shifted. PacketBufferPtr counts the
 * holders; the last release destroys the packet, and its record goes to a process-wide free list
 * that operator new draws from first.
 */
#include "tun/stack/packet_buffer.h"

#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "common/exceptions/error.h"
#include "runtime/mutex.h"

namespace velkor::tun::stack {

namespace {

// Free packet records, kept up to a bound. A TUN task takes what its
// streams' readers give back, at a high rate: the mutex spins before it
// sleeps.
struct RecordPool {
  static constexpr size_t kMax = 4096;
  runtime::SpinMutex mu;
  std::vector<void*> free;
};

RecordPool& Records() {
  static RecordPool* pool = new RecordPool;  // lives as long as any packet
  return *pool;
}

}  // namespace

void* PacketBuffer::operator new(size_t n) {
  RecordPool& pool = Records();
  {
    std::lock_guard lock(pool.mu);
    if (!pool.free.empty()) {
      // Handed out without looking at n: each pooled block came from a PacketBuffer allocation, so
      // they share one size.
      void* p = pool.free.back();
      pool.free.pop_back();
      return p;
    }
  }
  return ::operator new(n);
}

void PacketBuffer::operator delete(void* p) {
  if (!p) return;
  RecordPool& pool = Records();
  {
    std::lock_guard lock(pool.mu);
    if (pool.free.size() < RecordPool::kMax) {
      // Reserved once for all kMax entries, so later push_back calls never reallocate while other
      // threads wait for the lock.
      if (pool.free.capacity() == 0) pool.free.reserve(RecordPool::kMax);
      pool.free.push_back(p);
      return;
    }
  }
  ::operator delete(p);
}

PacketBufferPtr::PacketBufferPtr(const PacketBufferPtr& o) : p_(o.p_) {
  if (p_) p_->refs_.fetch_add(1, std::memory_order_relaxed);
}

void PacketBufferPtr::reset() {
  if (!p_) return;
  // acq_rel makes the writes of earlier releasers visible to the last holder before the destructor
  // runs.
  if (p_->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete p_;
  p_ = nullptr;
}

PacketBuffer::PacketBuffer(size_t cap, size_t reserve)
    : storage_(common::buf::NewSize(cap ? cap : 1)),
      data_(storage_->Raw().data()),
      head_(reserve), data_off_(reserve), tail_(reserve) {}

PacketBuffer::PacketBuffer(common::buf::BufferPtr buf)
    : storage_(std::move(buf)),
      data_(storage_->Raw().data()),
      head_(storage_->Start()), data_off_(storage_->Start()), tail_(storage_->Start() + storage_->Len()) {}

// With content at 100..160 and transport_len 20, head_ moves to 120 and Push takes it back to 100,
// recording 100..120 as the transport header and leaving 120..160 as payload. A transport_len
// beyond the content is cut to it, leaving an empty payload.
PacketBufferPtr PacketBuffer::Adopt(common::buf::BufferPtr buf, size_t transport_len) {
  auto* b = new PacketBuffer(std::move(buf));
  if (transport_len > b->tail_ - b->head_) transport_len = b->tail_ - b->head_;
  b->head_ += transport_len;
  b->data_off_ = b->head_;
  b->Push(transport_len, b->transport_);
  return PacketBufferPtr(b);
}

PacketBufferPtr PacketBuffer::Received(common::buf::BufferPtr buf) { return PacketBufferPtr(new PacketBuffer(std::move(buf))); }

PacketBufferPtr PacketBuffer::New(size_t reserve, std::span<const uint8_t> payload) {
  return New(reserve, {payload});
}

PacketBufferPtr PacketBuffer::New(size_t reserve,
                                  std::initializer_list<std::span<const uint8_t>> pieces) {
  return NewGathered(reserve, {pieces.begin(), pieces.size()});
}

PacketBufferPtr PacketBuffer::NewGathered(size_t reserve, std::span<const std::span<const uint8_t>> pieces) {
  size_t n = 0;
  for (auto p : pieces) n += p.size();
  auto* b = new PacketBuffer(reserve + n, reserve);
  for (auto p : pieces) {
    // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
    if (!p.empty()) std::memcpy(b->data_ + b->tail_, p.data(), p.size());
    b->tail_ += p.size();
  }
  return PacketBufferPtr(b);
}

bool PacketBuffer::SetPieces(std::span<const std::span<const uint8_t>> pieces) {
  if (pieces.size() > kMaxPieces) return false;
  piece_count_ = static_cast<uint8_t>(pieces.size());
  pieces_size_ = 0;
  for (size_t i = 0; i < pieces.size(); ++i) {
    pieces_[i] = pieces[i];
    pieces_size_ += pieces[i].size();
  }
  return true;
}

bool PacketBuffer::Consume(size_t n, Range& r) {
  if (n > tail_ - data_off_) return false;
  r = {data_off_, n, true};
  data_off_ += n;
  return true;
}

std::span<uint8_t> PacketBuffer::Push(size_t n, Range& r) {
  if (n > head_) Panic("packet: no header room for " + std::to_string(n) + " bytes");
  head_ -= n;
  r = {head_, n, true};
  return {data_ + head_, n};
}

bool PacketBuffer::ExtendNetworkHeader(size_t n) {
  // The header can grow only while it ends where the unread data begins, so not once transport
  // bytes are consumed. A 40-byte header extended by 8 becomes 48.
  if (!network_.set || network_.off + network_.len != data_off_ || n > tail_ - data_off_) return false;
  network_.len += n;
  data_off_ += n;
  return true;
}

void PacketBuffer::TrimData(size_t n) {
  if (n < tail_ - data_off_) tail_ = data_off_ + n;
}

}  // namespace velkor::tun::stack
