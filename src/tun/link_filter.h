// The link filter in front of the TUN device's endpoint: packets to the
// device's broadcast address or to any address that is not global unicast
// go straight back to the device (the host receives them as if they had
// arrived on the adapter, with any checksum it left to the device filled in)
// instead of into the stack. Everything the stack sends passes to the
// wrapped endpoint untouched.
#pragma once

#include <memory>

#include "common/netip/addr.h"
#include "common/network/conn.h"
#include "tun/stack/stack.h"
#include "tun/tun_stack.h"

namespace velkor::tun {

class LinkEndpointFilter final : public stack::LinkEndpoint {
 public:
  // writer: the device itself; broadcast: the device's IPv4 broadcast
  // address (the invalid address matches no packet); tap (may be null):
  // shown every packet into the stack and every packet out of it.
  LinkEndpointFilter(std::shared_ptr<stack::LinkEndpoint> endpoint, common::netip::Addr broadcast,
                     std::shared_ptr<common::network::VectorisedWriter> writer,
                     std::shared_ptr<PacketTap> tap = nullptr);

  // The only changed operation: the dispatcher is wrapped in the filter.
  void Attach(std::shared_ptr<stack::NetworkDispatcher> dispatcher) override;

  uint32_t MTU() const override { return endpoint_->MTU(); }
  void SetMTU(uint32_t mtu) override { endpoint_->SetMTU(mtu); }
  uint16_t MaxHeaderLength() const override { return endpoint_->MaxHeaderLength(); }
  stack::LinkAddress GetLinkAddress() const override { return endpoint_->GetLinkAddress(); }
  void SetLinkAddress(const stack::LinkAddress& a) override { endpoint_->SetLinkAddress(a); }
  uint32_t Capabilities() const override { return endpoint_->Capabilities(); }
  bool IsAttached() const override { return endpoint_->IsAttached(); }
  void Wait() override { endpoint_->Wait(); }
  uint16_t ARPHardwareType() const override { return endpoint_->ARPHardwareType(); }
  void AddHeader(stack::PacketBuffer& pkt) override { endpoint_->AddHeader(pkt); }
  bool ParseHeader(stack::PacketBuffer& pkt) override { return endpoint_->ParseHeader(pkt); }
  // Packets the tap refuses are dropped and counted as written.
  stack::WriteResult WritePackets(std::span<const stack::PacketBufferPtr> pkts) override;
  void Close() override { endpoint_->Close(); }
  void SetOnCloseAction(std::function<void()> action) override { endpoint_->SetOnCloseAction(std::move(action)); }
  uint32_t GSOMaxSize() const override { return endpoint_->GSOMaxSize(); }

  const common::netip::Addr& BroadcastAddress() const { return broadcast_; }

 private:
  std::shared_ptr<stack::LinkEndpoint> endpoint_;
  common::netip::Addr broadcast_;
  std::shared_ptr<common::network::VectorisedWriter> writer_;
  std::shared_ptr<PacketTap> tap_;
};

// The dispatcher side of the filter.
class networkDispatcherFilter final : public stack::NetworkDispatcher {
 public:
  networkDispatcherFilter(std::shared_ptr<stack::NetworkDispatcher> dispatcher, common::netip::Addr broadcast,
                          std::shared_ptr<common::network::VectorisedWriter> writer,
                          std::shared_ptr<PacketTap> tap = nullptr)
      : dispatcher_(std::move(dispatcher)), broadcast_(broadcast), writer_(std::move(writer)), tap_(std::move(tap)) {}

  // Looks only at the first 20 (IPv4) or 40 (other) bytes; shorter packets
  // go to the stack unchanged, which drops them.
  void DeliverNetworkPacket(stack::NetworkProtocolNumber protocol, stack::PacketBufferPtr pkt) override;

 private:
  std::shared_ptr<stack::NetworkDispatcher> dispatcher_;
  common::netip::Addr broadcast_;
  std::shared_ptr<common::network::VectorisedWriter> writer_;
  std::shared_ptr<PacketTap> tap_;
};

}  // namespace velkor::tun
