#include "tun/stack/packet_buffer.h"

#include <cstring>

#include "common/exceptions/error.h"

namespace velkor::tun::stack {

PacketBufferPtr::PacketBufferPtr(const PacketBufferPtr& o) : p_(o.p_) {
  if (p_) p_->refs_.fetch_add(1, std::memory_order_relaxed);
}

void PacketBufferPtr::reset() {
  if (!p_) return;
  if (p_->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete p_;
  p_ = nullptr;
}

PacketBuffer::PacketBuffer(size_t cap, size_t reserve)
    : storage_(common::buf::NewSize(cap ? cap : 1)),
      data_(storage_->Raw().data()),
      head_(reserve), data_off_(reserve), tail_(reserve) {}

PacketBufferPtr PacketBuffer::New(size_t reserve, std::span<const uint8_t> payload) {
  return New(reserve, {payload});
}

PacketBufferPtr PacketBuffer::New(size_t reserve,
                                  std::initializer_list<std::span<const uint8_t>> pieces) {
  size_t n = 0;
  for (auto p : pieces) n += p.size();
  auto* b = new PacketBuffer(reserve + n, reserve);
  for (auto p : pieces) {
    if (!p.empty()) std::memcpy(b->data_ + b->tail_, p.data(), p.size());
    b->tail_ += p.size();
  }
  return PacketBufferPtr(b);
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
  if (!network_.set || network_.off + network_.len != data_off_ || n > tail_ - data_off_) return false;
  network_.len += n;
  data_off_ += n;
  return true;
}

void PacketBuffer::TrimData(size_t n) {
  if (n < tail_ - data_off_) tail_ = data_off_ + n;
}

}  // namespace velkor::tun::stack
