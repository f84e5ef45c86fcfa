// One packet of the stack: contiguous pooled bytes with room reserved in front for
// headers. Received packets are parsed front to back (link, network,
// transport headers are consumed in turn); sent packets grow toward the front
// as each layer pushes its header. Shared by reference count: whoever holds a
// PacketBufferPtr holds a reference, and the last one frees the bytes.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "common/buf/buffer.h"
#include "tun/internal/gtcpip/address.h"

namespace velkor::tun::stack {

using internal::gtcpip::Address;
using internal::gtcpip::NetworkProtocolNumber;
using internal::gtcpip::TransportProtocolNumber;

enum class PacketType : uint8_t { kHost, kOtherHost, kBroadcast, kMulticast, kOutgoing };

class PacketBuffer;

class PacketBufferPtr {
 public:
  PacketBufferPtr() = default;
  explicit PacketBufferPtr(PacketBuffer* p) : p_(p) {}  // adopts one reference
  PacketBufferPtr(const PacketBufferPtr& o);
  PacketBufferPtr(PacketBufferPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  PacketBufferPtr& operator=(PacketBufferPtr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~PacketBufferPtr() { reset(); }

  // Drops this reference.
  void reset();
  // Gives up this reference without dropping it (for a holder that
  // drops it later through a PacketBufferPtr adopting the pointer).
  PacketBuffer* release() { return std::exchange(p_, nullptr); }
  PacketBuffer* get() const { return p_; }
  PacketBuffer* operator->() const { return p_; }
  PacketBuffer& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PacketBuffer* p_ = nullptr;
};

struct LinkAddress {
  std::array<uint8_t, 6> bytes{};
  uint8_t len = 0;
  std::span<const uint8_t> Span() const { return {bytes.data(), len}; }
};

class PacketBuffer {
 public:
  // A packet of payload bytes (copied) with reserve bytes of header room.
  static PacketBufferPtr New(size_t reserve, std::span<const uint8_t> payload);
  // Payload made of several pieces, copied one after another.
  static PacketBufferPtr New(size_t reserve, std::initializer_list<std::span<const uint8_t>> pieces);
  static PacketBufferPtr NewGathered(size_t reserve, std::span<const std::span<const uint8_t>> pieces);
  // A packet to send made in place of buf's content (no copy): its first
  // transport_len bytes are the pushed transport header, the rest the
  // payload; the room in front of the content is the header room.
  static PacketBufferPtr Adopt(common::buf::BufferPtr buf, size_t transport_len);
  // A received packet made of buf's content in place (no copy), nothing
  // consumed yet.
  static PacketBufferPtr Received(common::buf::BufferPtr buf);

  PacketBuffer(const PacketBuffer&) = delete;
  PacketBuffer& operator=(const PacketBuffer&) = delete;

  // Every byte of the packet, pushed or consumed headers included.
  // (Without the pieces of a gathered send: see Pieces.)
  std::span<uint8_t> AsSpan() { return {data_ + head_, tail_ - head_}; }
  // Every byte, pieces included.
  size_t Size() const { return tail_ - head_ + pieces_size_; }
  // The bytes after the headers consumed so far (the rest of a received
  // packet), or the payload of a packet being built.
  std::span<uint8_t> Data() { return {data_ + data_off_, tail_ - data_off_}; }
  size_t DataSize() const { return tail_ - data_off_; }
  // The packet's pieces, in order, for gathered writes.
  std::vector<std::span<const uint8_t>> AsSlices() {
    std::vector<std::span<const uint8_t>> v{AsSpan()};
    v.insert(v.end(), pieces_.begin(), pieces_.begin() + piece_count_);
    return v;
  }

  // A gathered send: payload bytes that follow the buffer's own, kept
  // outside it where their owner holds them until the write returns. Only
  // a link with kCapabilityGatherWrite is handed such a packet, and never
  // to fragment; false (nothing set) beyond kMaxPieces.
  static constexpr size_t kMaxPieces = 6;
  bool SetPieces(std::span<const std::span<const uint8_t>> pieces);
  std::span<const std::span<const uint8_t>> Pieces() const { return {pieces_.data(), piece_count_}; }

  // Parsing: takes n bytes from the front of Data() as that layer's header;
  // false when fewer remain.
  bool ConsumeLinkHeader(size_t n) { return Consume(n, link_); }
  bool ConsumeNetworkHeader(size_t n) { return Consume(n, network_); }
  bool ConsumeTransportHeader(size_t n) { return Consume(n, transport_); }
  // Grows the network header over n more bytes (IPv6 extension headers).
  bool ExtendNetworkHeader(size_t n);
  // Drops bytes past n of Data() (link padding, or lengths the headers state).
  void TrimData(size_t n);

  // Building: claims n bytes of header room in front; panics when the room
  // reserved at creation is too small.
  std::span<uint8_t> PushTransportHeader(size_t n) { return Push(n, transport_); }
  std::span<uint8_t> PushNetworkHeader(size_t n) { return Push(n, network_); }
  std::span<uint8_t> PushLinkHeader(size_t n) { return Push(n, link_); }
  size_t AvailableHeaderBytes() const { return head_; }

  std::span<uint8_t> LinkHeader() { return Header(link_); }
  std::span<uint8_t> NetworkHeader() { return Header(network_); }
  std::span<uint8_t> TransportHeader() { return Header(transport_); }
  // The network header and everything after it (for ICMP error quotes and
  // write-backs of received packets); empty before the network layer ran.
  std::span<uint8_t> NetworkPacket() {
    return network_.set ? std::span<uint8_t>(data_ + network_.off, tail_ - network_.off)
                        : std::span<uint8_t>();
  }

  // Metadata set by the endpoint and the layers.
  NetworkProtocolNumber network_protocol = 0;
  TransportProtocolNumber transport_protocol = 0;
  PacketType packet_type = PacketType::kHost;
  int32_t nic = 0;  // the NIC a received packet came in on
  // The link vouched for this packet's transport checksum (a segment the
  // host handed over with its checksum left to us).
  bool checksum_verified = false;
  // Above 0: a TCP packet larger than the MTU that the link cuts into
  // segments of this many payload bytes (the network layer then does not
  // fragment it).
  uint16_t gso_size = 0;
  // The transport protocol's parse of a received packet, made once by its
  // Parse and read by every later step (connection, forwarder, reset). The
  // stack does not look inside: the protocol stores a trivially copyable
  // value of its own type.
  alignas(8) std::array<std::byte, 128> transport_parse{};
  bool transport_parsed = false;
  // Link addresses for AddHeader of endpoints with a link layer.
  LinkAddress egress_local;
  LinkAddress egress_remote;

  int RefCount() const { return refs_.load(std::memory_order_relaxed); }
  // The bytes the packet keeps allocated (its pooled storage whole).
  size_t StorageSize() const { return storage_->RawCap(); }

  // Packets are recycled: one per segment would otherwise be a heap
  // allocation each.
  static void* operator new(size_t n);
  static void operator delete(void* p);

 private:
  friend class PacketBufferPtr;
  struct Range {
    size_t off = 0, len = 0;
    bool set = false;
  };
  PacketBuffer(size_t cap, size_t reserve);
  explicit PacketBuffer(common::buf::BufferPtr buf);
  bool Consume(size_t n, Range& r);
  std::span<uint8_t> Push(size_t n, Range& r);
  std::span<uint8_t> Header(const Range& r) {
    return r.set ? std::span<uint8_t>(data_ + r.off, r.len) : std::span<uint8_t>();
  }

  std::atomic<int> refs_{1};
  common::buf::BufferPtr storage_;  // pooled bytes, given back with the packet
  uint8_t* data_;
  size_t head_;      // first byte of the packet
  size_t data_off_;  // first byte not yet consumed as a header
  size_t tail_;      // one past the last byte
  Range link_, network_, transport_;
  std::array<std::span<const uint8_t>, kMaxPieces> pieces_{};
  uint8_t piece_count_ = 0;
  size_t pieces_size_ = 0;
};

}  // namespace velkor::tun::stack
