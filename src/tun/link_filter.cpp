#include "tun/link_filter.h"

#include "common/buf/buffer.h"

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
  auto d = pkt->Data();
  common::netip::Addr dst;
  if (protocol == stack::kIPv4ProtocolNumber) {
    if (d.size() >= 20) dst = common::netip::Addr::FromSlice(d.subspan(16, 4));
  } else if (d.size() >= 40) {
    dst = common::netip::Addr::FromSlice(d.subspan(24, 16));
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
