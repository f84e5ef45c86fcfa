#include "tun/link_filter.h"

#include "common/buf/buffer.h"
#include "tun/internal/gtcpip/checksum/checksum.h"
#include "tun/internal/gtcpip/header/ip.h"

namespace velkor::tun {

LinkEndpointFilter::LinkEndpointFilter(std::shared_ptr<stack::LinkEndpoint> endpoint, common::netip::Addr broadcast,
                                       std::shared_ptr<common::network::VectorisedWriter> writer)
    : endpoint_(std::move(endpoint)), broadcast_(broadcast), writer_(std::move(writer)) {}

void LinkEndpointFilter::Attach(std::shared_ptr<stack::NetworkDispatcher> dispatcher) {
  if (!dispatcher) {
    endpoint_->Attach(nullptr);
    return;
  }
  endpoint_->Attach(std::make_shared<networkDispatcherFilter>(std::move(dispatcher), broadcast_, writer_));
}

namespace {

namespace header = internal::gtcpip::header;

// A packet the host handed over with its transport checksum left to the
// device holds only the pseudo-header sum there; before it goes back to the
// host, which trusts no such mark on what it receives, the sum is completed.
void CompleteChecksum(stack::NetworkProtocolNumber protocol, std::span<uint8_t> d) {
  size_t off;
  uint8_t proto;
  if (protocol == stack::kIPv4ProtocolNumber) {
    off = header::IPv4(d).HeaderLength();
    proto = header::IPv4(d).Protocol();
  } else {
    off = header::kIPv6MinimumSize;
    proto = header::IPv6(d).NextHeader();
  }
  size_t field;
  if (proto == stack::kTCPProtocolNumber) {
    field = 16;
  } else if (proto == stack::kUDPProtocolNumber) {
    field = 6;
  } else {
    return;
  }
  if (off < header::kIPv4MinimumSize || off + field + 2 > d.size()) return;
  auto t = d.subspan(off);
  uint16_t c = static_cast<uint16_t>(~internal::gtcpip::checksum::Checksum(t, 0));
  internal::gtcpip::checksum::Put(t.subspan(field), c == 0 ? 0xFFFF : c);  // UDP's 0 means none
}

}  // namespace

void networkDispatcherFilter::DeliverNetworkPacket(stack::NetworkProtocolNumber protocol, stack::PacketBufferPtr pkt) {
  if (!pkt) return;
  auto d = pkt->Data();
  common::netip::Addr dst;
  if (protocol == stack::kIPv4ProtocolNumber) {
    if (d.size() >= header::kIPv4MinimumSize)
      dst = common::netip::Addr::FromSlice(header::IPv4(d).DestinationAddressSlice());
  } else if (d.size() >= header::kIPv6MinimumSize) {
    dst = common::netip::Addr::FromSlice(header::IPv6(d).DestinationAddressSlice());
  }
  if (!dst.IsValid() || (dst != broadcast_ && dst.IsGlobalUnicast())) {
    dispatcher_->DeliverNetworkPacket(protocol, std::move(pkt));
    return;
  }
  if (!writer_) return;
  if (pkt->checksum_verified) CompleteChecksum(protocol, d);
  std::vector<common::buf::BufferPtr> pieces;
  for (auto s : pkt->AsSlices()) pieces.push_back(common::buf::As(s));
  (void)writer_->WriteVectorised(std::move(pieces));  // lost when it fails
}

}  // namespace velkor::tun
