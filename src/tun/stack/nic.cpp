/*
 * Connects one link endpoint to its stack in both directions. A received packet is tagged with the
 * NIC and protocol, then goes to the IPv4 or IPv6 handler, or is counted as dropped when the stack
 * is closed or does not run that protocol. An outgoing packet gets its link header, if the link
 * has one, and is written singly. The own addresses, guarded by mu_, decide what Accepts takes
 * outside promiscuous mode.
 */
#include "tun/stack/nic.h"

#include "tun/stack/errors.h"
#include "tun/stack/network.h"

namespace velkor::tun::stack {

void NIC::DeliverNetworkPacket(NetworkProtocolNumber protocol, PacketBufferPtr pkt) {
  auto stack = stack_.lock();
  if (!stack || !pkt) return;
  if (stack->Closed()) {
    stack->GetStats().DroppedPackets.Increment();
    return;
  }
  // Set before the handlers run: SendPortUnreachable later picks ICMPv4 or ICMPv6 by
  // network_protocol.
  pkt->nic = id_;
  pkt->network_protocol = protocol;
  const auto& opts = stack->Options();
  if (protocol == kIPv4ProtocolNumber && opts.IPv4) {
    HandleIPv4(*stack, *this, std::move(pkt));
  } else if (protocol == kIPv6ProtocolNumber && opts.IPv6) {
    HandleIPv6(*stack, *this, std::move(pkt));
  } else {
    stack->GetStats().DroppedPackets.Increment();
  }
}

Error NIC::WritePacket(PacketBufferPtr pkt) {
  if (endpoint_->MaxHeaderLength() > 0) {
    if (pkt->egress_local.len == 0) pkt->egress_local = endpoint_->GetLinkAddress();
    endpoint_->AddHeader(*pkt);
  }
  WriteResult r = endpoint_->WritePackets({&pkt, 1});
  if (r.err) return r.err;
  if (r.count != 1) return ErrAborted();
  return {};
}

void NIC::AddAddress(const AddressWithPrefix& a) {
  std::lock_guard lock(mu_);
  for (const auto& x : addresses_)
    if (x == a) return;
  addresses_.push_back(a);
}

bool NIC::HasAddress(const Address& a) const {
  std::lock_guard lock(mu_);
  for (const auto& x : addresses_)
    if (x.address == a) return true;
  return false;
}

bool NIC::Accepts(const Address& dst) const {
  if (Promiscuous()) return true;
  static const uint8_t kLimited[4] = {255, 255, 255, 255};
  if (dst == internal::gtcpip::AddrFrom4(kLimited)) return true;
  std::lock_guard lock(mu_);
  for (const auto& x : addresses_) {
    if (x.address == dst) return true;
    if (dst.Len() == 4 && x.address.Len() == 4 && x.ToSubnet().IsBroadcast(dst)) return true;
  }
  return false;
}

Address NIC::PrimaryAddress(int len) const {
  std::lock_guard lock(mu_);
  for (const auto& x : addresses_)
    if (x.address.Len() == len) return x.address;
  return {};
}

}  // namespace velkor::tun::stack
