/*
 * Runs a packet through a complete stack over an in-memory link and panics if anything the stack
 * sends is malformed or larger than the MTU. The low four bits of the first byte select one of 16
 * cached set-ups; two higher bits can force the protocol number given to the stack. Injection
 * delivers on the caller's task, and the queue is then drained, so replies are checked before the
 * next input.
 */
#include "tun/stack/fuzz_entry.h"

#include <array>
#include <memory>

#include "common/exceptions/error.h"
#include "tun/internal/gtcpip/header/ip.h"
#include "tun/stack/channel_endpoint.h"
#include "tun/stack/stack.h"
#include "tun/stack/udp.h"

namespace velkor::tun::stack {

namespace {

struct Rig {
  std::shared_ptr<ChannelEndpoint> ep;
  std::shared_ptr<Stack> stack;
};

Rig MakeRig(uint8_t mode) {
  Rig r;
  // Bit 8 selects the MTU of 1280 in place of 1500, which moves the size at which replies
  // fragment.
  r.ep = std::make_shared<ChannelEndpoint>(mode & 8 ? 1280 : 1500);
  // Capabilities have to be set before CreateNIC.
  if (mode & 1) r.ep->SetCapabilities(kCapabilityRXChecksumOffload);
  r.stack = Stack::New();
  (void)r.stack->CreateNIC(1, r.ep);
  // Zero addresses with prefix length 0 form a default route for each family, so every reply finds
  // a way out through NIC 1.
  uint8_t zero[16] = {};
  r.stack->SetRouteTable({{AddressWithPrefix{Address::FromBytes({zero, 4}), 0}.ToSubnet(), {}, 1},
                          {AddressWithPrefix{Address::FromBytes({zero, 16}), 0}.ToSubnet(), {}, 1}});
  (void)r.stack->SetSpoofing(1, true);
  (void)r.stack->SetPromiscuousMode(1, mode & 2);
  uint8_t own4[4] = {10, 0, 0, 1};
  (void)r.stack->AddProtocolAddress(1, Address::FromBytes(own4).WithPrefix());
  if (mode & 4) {
    // The stack holds this handler, so capturing a shared pointer would form a cycle that keeps
    // the stack alive.
    std::weak_ptr<Stack> weak = r.stack;
    r.stack->SetTransportProtocolHandler(kUDPProtocolNumber, [weak](const TransportEndpointID& id,
                                                                    const PacketBufferPtr& pkt) {
      auto s = weak.lock();
      auto route = s->FindRoute(1, id.LocalAddress, id.RemoteAddress, pkt->network_protocol, false);
      if (route.Ok()) {
        // Echo three times the data, so large inputs leave in fragments.
        auto d = pkt->Data();
        std::vector<uint8_t> reply;
        for (int i = 0; i < 3; i++) reply.insert(reply.end(), d.begin(), d.end());
        (void)WriteUDP(*s, *route, id.LocalPort, id.RemotePort, reply, {.ipv4_checksum = true});
      }
      return (pkt->Data().size() & 1) == 0;  // odd sizes fall through to port-unreachable
    });
  }
  return r;
}

Rig& RigFor(uint8_t mode) {
  // Set-ups are built on first use and kept, so state a stack holds carries over from one input to
  // the next. Slots are filled without a lock, so calls must come from one thread at a time.
  static std::array<std::unique_ptr<Rig>, 16> rigs;
  auto& r = rigs[mode & 15];
  if (!r) r = std::make_unique<Rig>(MakeRig(mode & 15));
  return *r;
}

}  // namespace

void FuzzStackInput(const uint8_t* data, size_t size) {
  if (size == 0) return;
  uint8_t mode = data[0];
  Rig& rig = RigFor(mode);
  std::span<const uint8_t> pkt(data + 1, size - 1);
  NetworkProtocolNumber proto = kIPv4ProtocolNumber;
  // With 0x10 set, 0x20 decides the claimed protocol; otherwise the version nibble does, with IPv4
  // for anything but 6.
  if (mode & 0x10) {
    proto = (mode & 0x20) ? kIPv6ProtocolNumber : kIPv4ProtocolNumber;  // may disagree with the bytes
  } else if (!pkt.empty() && (pkt[0] >> 4) == 6) {
    proto = kIPv6ProtocolNumber;
  }
  rig.ep->InjectInbound(proto, PacketBuffer::New(0, pkt));
  // Everything the stack sends must be a well-formed IP packet.
  while (PacketBufferPtr out = rig.ep->Read()) {
    auto b = out->AsSpan();
    int v = internal::gtcpip::header::IPVersion(b);
    // A version other than 4 or 6 makes the whole expression false, so it counts as malformed.
    bool ok = v == 4 ? internal::gtcpip::header::IPv4(b).IsValid(b.size())
                     : v == 6 && internal::gtcpip::header::IPv6(b).IsValid(b.size());
    if (!ok) Panic("stack sent a malformed packet");
    if (b.size() > rig.ep->MTU()) Panic("stack sent a packet above the MTU");
  }
}

}  // namespace velkor::tun::stack
