// The stack's link endpoint for the devices that carry bare IP packets (no
// link header, no address): the stack and system-stack devices differ only
// in where the stack's packets go, which is WritePackets.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "tun/stack/link_endpoint.h"
#include "tun/stack/stack.h"

namespace velkor::transport::wireguard {

// The stack's number for a packet's IP version; 0 for anything else.
inline tun::stack::NetworkProtocolNumber ProtocolOf(std::span<const uint8_t> pkt) {
  if (pkt.empty()) return 0;
  switch (pkt[0] >> 4) {
    case 4: return tun::stack::kIPv4ProtocolNumber;
    case 6: return tun::stack::kIPv6ProtocolNumber;
    default: return 0;
  }
}

class IPLinkEndpoint : public tun::stack::LinkEndpoint {
 public:
  explicit IPLinkEndpoint(uint32_t mtu) : mtu_(mtu) {}
  uint32_t MTU() const override { return mtu_; }
  void SetMTU(uint32_t) override {}
  uint16_t MaxHeaderLength() const override { return 0; }
  tun::stack::LinkAddress GetLinkAddress() const override { return {}; }
  void SetLinkAddress(const tun::stack::LinkAddress&) override {}
  uint32_t Capabilities() const override { return tun::stack::kCapabilityRXChecksumOffload; }
  void Attach(std::shared_ptr<tun::stack::NetworkDispatcher> d) override {
    std::lock_guard lock(dispatcher_mu_);
    dispatcher_ = std::move(d);
  }
  bool IsAttached() const override {
    std::lock_guard lock(dispatcher_mu_);
    return dispatcher_ != nullptr;
  }
  void Wait() override {}
  uint16_t ARPHardwareType() const override { return 0; }
  void AddHeader(tun::stack::PacketBuffer&) override {}
  bool ParseHeader(tun::stack::PacketBuffer&) override { return true; }
  void Close() override {}
  void SetOnCloseAction(std::function<void()>) override {}

  std::shared_ptr<tun::stack::NetworkDispatcher> Dispatcher() const {
    std::lock_guard lock(dispatcher_mu_);
    return dispatcher_;
  }

 private:
  const uint32_t mtu_;
  mutable std::mutex dispatcher_mu_;
  std::shared_ptr<tun::stack::NetworkDispatcher> dispatcher_;  // guarded by dispatcher_mu_
};

}  // namespace velkor::transport::wireguard
