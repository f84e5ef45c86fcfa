#include "tun/link_filter.h"

#include "common/buf/buffer.h"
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

void networkDispatcherFilter::DeliverNetworkPacket(stack::NetworkProtocolNumber protocol, stack::PacketBufferPtr pkt) {
  if (!pkt) return;
  namespace header = internal::gtcpip::header;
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
  std::vector<common::buf::BufferPtr> pieces;
  for (auto s : pkt->AsSlices()) pieces.push_back(common::buf::As(s));
  (void)writer_->WriteVectorised(std::move(pieces));  // lost when it fails
}

}  // namespace velkor::tun
