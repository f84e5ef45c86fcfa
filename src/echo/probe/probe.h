// What the three echo probe clients share: the pinger contract of the
// optimisation runs, the interface binding settings, and the opening of
// sockets with the binding hook applied before they bind or connect.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/control/bind.h"
#include "common/control/finder.h"
#include "common/netip/addr.h"
#include "common/socket/socket.h"
#include "echo/vrn/packet.h"
#include "runtime/clock.h"

namespace velkor::echo::probe {

namespace netip = common::netip;
namespace socket = common::socket;

// The relays' echo port, used when a probe names port 0.
constexpr int kDefaultPort = 9998;

struct Reply {
  runtime::Duration rtt{};
  std::vector<uint8_t> bytes;
};

class Pinger {
 public:
  virtual ~Pinger() = default;
  // One probe (packet type 1) and its answer; the round-trip time runs from
  // just before the probe is written to the accepted reply.
  virtual Result<Reply> Ping(const netip::Addr& dest, const std::vector<vrn::ChainInfo>& chain, uint32_t packet_id,
                             uint32_t seq, vrn::ConstBytes data, int port) = 0;
  virtual Error Close() = 0;
};

// Which interface a client's sockets go out through; unbound when it has
// no finder, no name and index -1.
struct Binding {
  std::shared_ptr<common::control::InterfaceFinder> finder;
  std::string name;
  int index = -1;

  bool Bound() const { return finder != nullptr || !name.empty() || index != -1; }
  common::control::Func Hook() const;
};

// An address with an IPv4 form (4 bytes or IPv4-mapped) is IPv4.
bool IsIPv4(const netip::Addr& a);
// "host:port", an IPv6 host in brackets.
std::string HostPort(const netip::Addr& a, int port);
Result<socket::Address> SocketAddress(const netip::Addr& a, int port);

// A datagram socket of the family (AF_INET / AF_INET6), type and protocol,
// with the hook run as for network and the wildcard address, then bound to
// the wildcard address when bind_wildcard is set.
Result<std::shared_ptr<socket::UDPConn>> OpenDatagram(int family, int type, int protocol, std::string_view network,
                                                      const Binding& binding, bool bind_wildcard);
// The kernel's reports of ICMP errors (IP_RECVERR / IPV6_RECVERR) on an
// unconnected datagram socket, so that a probe the network refused ends at
// once instead of at its time-out.
Error ReportICMPErrors(socket::UDPConn& conn);
// Takes every queued error report off such a socket. seen counts them;
// refused is the errno of the last one caused by a datagram to dest (any
// port when port is 0), 0 when none was.
struct QueuedErrors {
  int seen = 0;
  int refused = 0;
};
QueuedErrors TakeQueuedErrors(socket::UDPConn& conn, const netip::Addr& dest, int port);
// A TCP connection with the hook run before connecting; fails after timeout.
Result<std::shared_ptr<socket::StreamConn>> DialStream(const netip::Addr& dest, int port, runtime::Duration timeout,
                                                       const Binding& binding);

}  // namespace velkor::echo::probe
