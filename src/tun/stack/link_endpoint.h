// The contracts between the stack and what carries its packets: a link
// endpoint (a TUN device, an adapter of the packet filter, a WireGuard
// device, or the in-memory endpoint) and the dispatcher the stack attaches to
// it. Received packets go endpoint -> dispatcher on the endpoint's own task;
// the stack's tasks call WritePackets concurrently.
#pragma once

#include <functional>
#include <memory>
#include <span>

#include "common/exceptions/error.h"
#include "tun/stack/packet_buffer.h"

namespace velkor::tun::stack {

enum LinkCapabilities : uint32_t {
  kCapabilityNone = 0,
  // Checksums of received packets count as verified.
  kCapabilityRXChecksumOffload = 1 << 0,
  // The link fills transport checksums of sent packets itself.
  kCapabilityTXChecksumOffload = 1 << 1,
  // WritePackets takes packets with payload pieces outside their buffer
  // (PacketBuffer::Pieces) and is done with those bytes when it returns.
  kCapabilityGatherWrite = 1 << 2,
};

class NetworkDispatcher {
 public:
  virtual ~NetworkDispatcher() = default;
  // One received packet whose Data() starts at the network header (the link
  // header, if any, already consumed). The dispatcher takes a reference.
  virtual void DeliverNetworkPacket(NetworkProtocolNumber protocol, PacketBufferPtr pkt) = 0;
};

struct WriteResult {
  size_t count = 0;  // packets written before the first failure
  Error err;
};

class LinkEndpoint {
 public:
  virtual ~LinkEndpoint() = default;
  virtual uint32_t MTU() const = 0;
  virtual void SetMTU(uint32_t mtu) = 0;
  // Bytes of link header AddHeader pushes (0: none, 14: Ethernet).
  virtual uint16_t MaxHeaderLength() const = 0;
  virtual LinkAddress GetLinkAddress() const = 0;
  virtual void SetLinkAddress(const LinkAddress& addr) = 0;
  virtual uint32_t Capabilities() const = 0;
  // Attaches the dispatcher, or detaches with nullptr.
  virtual void Attach(std::shared_ptr<NetworkDispatcher> dispatcher) = 0;
  virtual bool IsAttached() const = 0;
  virtual void Wait() = 0;
  virtual uint16_t ARPHardwareType() const = 0;
  // Pushes the link header of an outgoing packet (using its egress link
  // addresses and network protocol).
  virtual void AddHeader(PacketBuffer& pkt) = 0;
  // Consumes the link header of a received packet; false when malformed.
  virtual bool ParseHeader(PacketBuffer& pkt) = 0;
  virtual WriteResult WritePackets(std::span<const PacketBufferPtr> pkts) = 0;
  virtual void Close() = 0;
  virtual void SetOnCloseAction(std::function<void()> action) = 0;
  // Largest TCP packet (IP header included) the link segments itself; 0
  // when it does not (then nothing above the MTU is handed to it unfragmented).
  // The link fills the TCP checksum of each segment it cuts (the sender
  // may leave the field of a packet with gso_size above 0 unfilled).
  virtual uint32_t GSOMaxSize() const { return 0; }
};

// How a packet of total bytes (IP header included) leaves: in one piece
// (whole), and if so whether the link cuts it (segmented); otherwise the
// network layer fragments it. The IP writers follow this, and senders that
// plan their writes by it (gathered sends are never fragmented) read it here.
struct SendShape {
  bool whole;
  bool segmented;
};
inline SendShape ShapeOfSend(const LinkEndpoint& ep, size_t total, uint16_t gso_size) {
  bool segmented = gso_size > 0 && total <= ep.GSOMaxSize();
  uint32_t mtu = ep.MTU();
  return {segmented || mtu == 0 || total <= mtu, segmented};
}

}  // namespace velkor::tun::stack
