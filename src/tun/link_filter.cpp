#include "tun/link_filter.h"

#include "common/buf/buffer.h"
#include "tun/internal/gtcpip/checksum/checksum.h"
#include "tun/internal/gtcpip/header/ip.h"

namespace velkor::tun {

LinkEndpointFilter::LinkEndpointFilter(std::shared_ptr<stack::LinkEndpoint> endpoint, common::netip::Addr broadcast,
                                       std::shared_ptr<common::network::VectorisedWriter> writer,
                                       std::shared_ptr<PacketTap> tap)
    : endpoint_(std::move(endpoint)), broadcast_(broadcast), writer_(std::move(writer)), tap_(std::move(tap)) {}

void LinkEndpointFilter::Attach(std::shared_ptr<stack::NetworkDispatcher> dispatcher) {
  if (!dispatcher) {
    endpoint_->Attach(nullptr);
    return;
  }
  endpoint_->Attach(std::make_shared<networkDispatcherFilter>(std::move(dispatcher), broadcast_, writer_, tap_));
}

stack::WriteResult LinkEndpointFilter::WritePackets(std::span<const stack::PacketBufferPtr> pkts) {
  if (!tap_) return endpoint_->WritePackets(pkts);
  // The packets from the network header on (the link header, when there is
  // one, comes first in the buffer).
  auto shown = [this](stack::PacketBuffer& pkt) {
    std::span<uint8_t> all = pkt.AsSpan();
    std::span<uint8_t> network = pkt.NetworkHeader();
    size_t skip = 0;
    if (!network.empty() && network.data() >= all.data() && network.data() < all.data() + all.size()) {
      skip = size_t(network.data() - all.data());
    }
    return tap_->ToDevice(all.subspan(skip), pkt.Size() - skip);
  };
  size_t i = 0;
  while (i < pkts.size() && shown(*pkts[i])) i++;
  if (i == pkts.size()) return endpoint_->WritePackets(pkts);
  // One or more refused: the rest goes on without them.
  std::vector<stack::PacketBufferPtr> kept(pkts.begin(), pkts.begin() + ptrdiff_t(i));
  for (i++; i < pkts.size(); i++) {
    if (shown(*pkts[i])) kept.push_back(pkts[i]);
  }
  stack::WriteResult r = endpoint_->WritePackets(kept);
  if (!r.err) r.count = pkts.size();
  return r;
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
    if (tap_) tap_->FromDevice(d, d.size());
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
