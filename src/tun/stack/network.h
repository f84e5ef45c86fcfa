// Network-layer internals shared by ipv4.cpp, ipv6.cpp and icmp.cpp.
#pragma once

#include <atomic>
#include <mutex>

#include "tun/stack/fragments.h"
#include "tun/stack/nic.h"
#include "tun/stack/stack.h"

namespace velkor::tun::stack {

class Stack::Network {
 public:
  explicit Network(int version) : version_(version) {}
  int Version() const { return version_; }

  Reassembler& Fragments() { return reassembler_; }
  std::mutex& FragmentsMutex() { return fragments_mu_; }
  uint32_t NextID() { return id_.fetch_add(1, std::memory_order_relaxed); }

 private:
  const int version_;
  std::atomic<uint32_t> id_{0x5EED};
  std::mutex fragments_mu_;  // guards reassembler_
  Reassembler reassembler_;
};

// Receive paths: Data() of pkt starts at the IP header.
void HandleIPv4(Stack& stack, NIC& nic, PacketBufferPtr pkt);
void HandleIPv6(Stack& stack, NIC& nic, PacketBufferPtr pkt);
void HandleICMPv4(Stack& stack, NIC& nic, const NetworkInfo& net, PacketBufferPtr pkt);
void HandleICMPv6(Stack& stack, NIC& nic, const NetworkInfo& net, PacketBufferPtr pkt);

// Send paths: pkt holds the transport header and payload.
Error WriteIPv4(Stack& stack, NIC& nic, const Route& r, const NetworkHeaderParams& p,
                PacketBufferPtr pkt);
Error WriteIPv6(Stack& stack, NIC& nic, const Route& r, const NetworkHeaderParams& p,
                PacketBufferPtr pkt);

// Sends one fragment of whole, counting it; a failed write is counted and
// returned, and ends the packet.
Error WriteFragment(NIC& nic, IPStats& st, const PacketBuffer& whole, PacketBufferPtr frag,
                    NetworkProtocolNumber proto);

Error SendICMPv4PortUnreachable(Stack& stack, const PacketBufferPtr& pkt);
Error SendICMPv6PortUnreachable(Stack& stack, const PacketBufferPtr& pkt);

// Addresses a reply or error must never go to or come from.
bool IsMulticastOrBroadcast(const Address& a);

}  // namespace velkor::tun::stack
