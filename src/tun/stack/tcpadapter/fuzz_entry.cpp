/*
 * Builds a fresh stack for each input, with one in-memory link, and plays the input into it as a
 * client's TCP segments. The first byte chooses the set-up; each following segment is wrapped in
 * an IP packet, injected, and the output drained before the next one. The stack is torn down at
 * the end, so no state carries over between inputs.
 */
#include "tun/stack/tcpadapter/fuzz_entry.h"

#include <vector>

#include "tun/stack/channel_endpoint.h"
#include "tun/stack/tcp/segment.h"
#include "tun/stack/tcpadapter/forwarder.h"
#include "tun/stack/test_packets.h"

namespace velkor::tun::stack::tcpadapter {

void FuzzTCPInput(const uint8_t* data, size_t size) {
  if (size == 0) return;
  uint8_t mode = data[0];
  // Each bit is independent: 0x0e is 2 + 4 + 8, an IPv4 run with a forwarder that resets and with
  // checksums fixed.
  bool v6 = mode & 1, forwarder = mode & 2, reset = mode & 4, fix = mode & 8, offload = mode & 16;
  auto ep = std::make_shared<ChannelEndpoint>(1500);
  if (offload) ep->SetCapabilities(kCapabilityRXChecksumOffload);
  auto stack = Stack::New();
  AddTo(stack);
  if (stack->CreateNIC(1, ep)) return;
  uint8_t zero[16] = {};
  // A prefix of length 0 matches every address of its family, so replies to either client address
  // find a route.
  stack->SetRouteTable({{internal::gtcpip::AddressWithPrefix{Address::FromBytes({zero, 4}), 0}.ToSubnet(), {}, 1},
                        {internal::gtcpip::AddressWithPrefix{Address::FromBytes({zero, 16}), 0}.ToSubnet(), {}, 1}});
  (void)stack->SetSpoofing(1, true);
  (void)stack->SetPromiscuousMode(1, true);
  if (forwarder) {
    // Decided at once on the request's task.
    Forwarder::Install(*stack, Forwarder::New(stack, 0, 2, [reset](std::shared_ptr<ForwarderRequest> r) {
                         r->Complete(reset);
                       }));
  }
  Address c = v6 ? testing::V6({0xfd00, 0, 0, 0, 0, 0, 0, 2}) : testing::V4(10, 0, 0, 2);
  Address s = v6 ? testing::V6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}) : testing::V4(93, 184, 216, 34);
  size_t i = 1;
  while (i + 2 <= size) {
    // A length beyond the input is cut to what is left: a stated 256 with 10 bytes remaining takes
    // 10. Fewer than two bytes left over end the loop.
    size_t n = std::min<size_t>(size_t(data[i]) << 8 | data[i + 1], size - i - 2);
    testing::Bytes seg(data + i + 2, data + i + 2 + n);
    i += 2 + n;
    if (fix && seg.size() >= 20) {
      // The checksum field must be zero while the sum is taken. Segments under 20 bytes have no
      // full header and go in as they are.
      seg[16] = seg[17] = 0;
      tcp::SetChecksum(seg, tcp::PseudoSum(c.AsSlice(), s.AsSlice(), uint32_t(seg.size())));
    }
    testing::IPSpec spec;
    spec.src = c;
    spec.dst = s;
    spec.proto = 6;
    ep->InjectBytes(testing::IPPacket(spec, seg));
    while (ep->Read()) {
    }
  }
  stack->CloseAndAbort();
}

}  // namespace velkor::tun::stack::tcpadapter
