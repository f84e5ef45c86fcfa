/*
 * Creates a stack with the fixed settings its owners share, in steps that each need the one
 * before: protocols, then the NIC, then routes and NIC modes, then TCP settings.
 */
#include "tun/userspace_stack.h"

#include "tun/stack/tcpadapter/transport.h"

namespace velkor::tun {

namespace {

stack::Subnet AnyOf(int len) {
  uint8_t zero[16] = {};
  return internal::gtcpip::AddressWithPrefix{stack::Address::FromBytes({zero, size_t(len)}), 0}.ToSubnet();
}

}  // namespace

Result<std::shared_ptr<stack::Stack>> NewUserspaceStack(std::shared_ptr<stack::LinkEndpoint> endpoint,
                                                        runtime::Clock* clock) {
  stack::StackOptions opts;
  opts.IPv4 = opts.IPv6 = opts.UDP = opts.ICMP = true;
  opts.Clock = clock;
  auto s = stack::Stack::New(opts);
  stack::tcpadapter::AddTo(s);
  // Aborts the half-built stack, so that a failing step leaves no NIC running.
  auto fail = [&](Error err) -> Result<std::shared_ptr<stack::Stack>> {
    s->CloseAndAbort();
    return err;
  };
  if (Error err = s->CreateNIC(kDefaultNIC, std::move(endpoint))) return fail(err);
  s->SetRouteTable({{AnyOf(4), {}, kDefaultNIC}, {AnyOf(16), {}, kDefaultNIC}});
  // Spoofing lets the stack send from addresses it does not own, promiscuous mode lets it accept
  // packets sent to them. Forwarders need both to answer as whatever host a client dialed.
  if (Error err = s->SetSpoofing(kDefaultNIC, true)) return fail(err);
  if (Error err = s->SetPromiscuousMode(kDefaultNIC, true)) return fail(err);
  stack::TCPSettings tcp;
  tcp.SACKEnabled = true;
  tcp.ModerateReceiveBuffer = true;
  tcp.Recovery = 0;  // no RACK loss detection
  tcp.ReceiveBuffer = {4096, 1 << 20, 8 << 20};
  tcp.SendBuffer = {4096, 1 << 20, 6 << 20};
  if (Error err = s->SetTCPSettings(tcp)) return fail(err);
  return s;
}

}  // namespace velkor::tun
