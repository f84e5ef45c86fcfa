// The network work of the dedicated-IP probes: the echo and the exit's
// location through a tunnel's endpoint (dials in its userspace stack), the
// DNS-over-HTTPS lookup on our HTTP client, and the ICMP ping of a server.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/network/dialer.h"
#include "coordinator/dedicated/health.h"
#include "coordinator/dedicated/probes.h"

namespace velkor::common::control {
class InterfaceFinder;
}

namespace velkor::coordinator::dedicated {

inline constexpr runtime::Duration kEchoLimit = std::chrono::seconds(3);
inline constexpr runtime::Duration kLocateLimit = std::chrono::seconds(10);
inline constexpr runtime::Duration kDoHLimit = std::chrono::seconds(4);
inline constexpr runtime::Duration kPingLimit = std::chrono::seconds(2);

// One echo probe (type 1, no hop chain, data "VK-WG") to addr ("host:port")
// over UDP through dialer; the time until the answer with its packet id.
Result<runtime::Duration> EchoThrough(const runtime::Context& ctx, common::network::Dialer& dialer,
                                      const std::string& addr);

// The geolocation request through dialer: every connection goes to the
// host's first IPv4 address (lookup) on port 80, whatever the request names.
Result<IPAPIAnswer> LocateThrough(const runtime::Context& ctx, common::network::Dialer& dialer,
                                  const std::string& host, const AddrLookup& lookup);

// The system resolver, IPv4 only.
std::vector<common::netip::Addr> SystemLookupIPv4(const runtime::Context& ctx, std::string_view name);

using TCPDial = std::function<Result<std::shared_ptr<common::network::Conn>>(
    const runtime::Context& ctx, const std::string& network, const std::string& address)>;
// One resolver's public addresses for name (A, then AAAA) within 4 s, over
// HTTPS dialed by dial; roots: PEM authorities (empty: the system's).
std::vector<common::netip::Addr> LookupDoH(const runtime::Context& ctx, const DoHResolver& resolver,
                                           std::string_view name, const TCPDial& dial,
                                           const std::vector<std::string>& roots);

// One ICMP echo probe of addr on the interface (none: empty name, index
// -1); whole milliseconds, at least 1, or 0 without an answer.
int64_t PingWireGuardAddr(const common::netip::Addr& addr, std::shared_ptr<common::control::InterfaceFinder> finder,
                          const std::string& iface, int index);

// A running tunnel's engine endpoint as the probes see it.
class TunnelEndpoint final : public ProbeEndpoint {
 public:
  using Handshake = std::function<runtime::WallTime()>;
  TunnelEndpoint(std::shared_ptr<common::network::Dialer> dialer, Handshake handshake, std::string geo_host,
                 AddrLookup lookup_ipv4)
      : dialer_(std::move(dialer)),
        handshake_(std::move(handshake)),
        geo_host_(std::move(geo_host)),
        lookup_(std::move(lookup_ipv4)) {}
  Result<runtime::Duration> Echo(const runtime::Context& ctx, const std::string& echo_addr) override {
    return EchoThrough(ctx, *dialer_, echo_addr);
  }
  std::optional<runtime::WallTime> LastHandshake() override {
    runtime::WallTime t = handshake_();
    if (t == runtime::WallTime{}) return std::nullopt;
    return t;
  }
  Result<IPAPIAnswer> Locate(const runtime::Context& ctx) override {
    return LocateThrough(ctx, *dialer_, geo_host_, lookup_);
  }

 private:
  std::shared_ptr<common::network::Dialer> dialer_;
  Handshake handshake_;
  std::string geo_host_;
  AddrLookup lookup_;
};

}  // namespace velkor::coordinator::dedicated
