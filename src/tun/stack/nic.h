// One network interface of a stack over one link endpoint (private header).
// Receive: the endpoint's task calls DeliverNetworkPacket, which runs the
// network layer and everything above it synchronously. Send: any task calls
// WritePacket with a packet whose network header is pushed.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "tun/stack/link_endpoint.h"
#include "tun/stack/stack.h"

namespace velkor::tun::stack {

class NIC final : public NetworkDispatcher {
 public:
  NIC(std::weak_ptr<Stack> stack, NICID id, std::shared_ptr<LinkEndpoint> endpoint)
      : stack_(std::move(stack)), id_(id), endpoint_(std::move(endpoint)) {}

  NICID ID() const { return id_; }
  LinkEndpoint& Endpoint() const { return *endpoint_; }
  const std::shared_ptr<LinkEndpoint>& EndpointPtr() const { return endpoint_; }

  void DeliverNetworkPacket(NetworkProtocolNumber protocol, PacketBufferPtr pkt) override;
  Error WritePacket(PacketBufferPtr pkt);

  void SetSpoofing(bool on) { spoofing_.store(on, std::memory_order_relaxed); }
  bool Spoofing() const { return spoofing_.load(std::memory_order_relaxed); }
  void SetPromiscuous(bool on) { promiscuous_.store(on, std::memory_order_relaxed); }
  bool Promiscuous() const { return promiscuous_.load(std::memory_order_relaxed); }

  void AddAddress(const AddressWithPrefix& a);
  bool HasAddress(const Address& a) const;
  // Whether a packet to dst is ours: promiscuous mode, an own address, or a
  // broadcast of an own IPv4 subnet (and 255.255.255.255).
  bool Accepts(const Address& dst) const;
  // The first own address of the family (4 or 16 bytes), or empty.
  Address PrimaryAddress(int len) const;

 private:
  std::weak_ptr<Stack> stack_;
  const NICID id_;
  const std::shared_ptr<LinkEndpoint> endpoint_;
  std::atomic<bool> spoofing_{false}, promiscuous_{false};

  mutable std::mutex mu_;  // guards addresses_
  std::vector<AddressWithPrefix> addresses_;
};

}  // namespace velkor::tun::stack
