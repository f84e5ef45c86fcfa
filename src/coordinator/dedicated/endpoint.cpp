/*
 * Measures a UDP echo and fetches the exit's location through a given dialer, looks names up over
 * HTTPS through a given dial function, and pings a server by ICMP. The functions share no state:
 * each makes its connection, transport or client for one call. Those that set a timeout cancel its
 * context on every way out. Failure reaches the caller as an error, an empty list or 0, depending
 * on the return type.
 */
#include "coordinator/dedicated/endpoint.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

#include "common/exceptions/exceptions.h"
#include "common/http/transport.h"
#include "common/metadata/addr.h"
#include "echo/icmp/client.h"
#include "echo/vrn/packet.h"

namespace velkor::coordinator::dedicated {

namespace ex = common::exceptions;
namespace netip = common::netip;
namespace vrn = echo::vrn;

// The context bounds the dial; the connection's deadline bounds the reads, which take no context.
Result<runtime::Duration> EchoThrough(const runtime::Context& parent, common::network::Dialer& dialer,
                                      const std::string& addr) {
  auto [ctx, cancel] = runtime::WithTimeout(parent, kEchoLimit);
  runtime::Clock& clock = runtime::SystemClock();
  auto conn = dialer.DialContext(ctx, "udp", common::metadata::ParseSocksaddr(addr));
  if (!conn.Ok()) {
    cancel();
    return conn.Err();
  }
  auto& c = *conn.Value();
  (void)c.SetDeadline(clock.Now() + kEchoLimit);
  auto probe = vrn::CreateVRNPacket(vrn::kTypeProbe, {}, common::io::AsBytes("VK-WG"));
  // Taken after the dial and the packet's making, so the result covers only the write and the
  // wait.
  runtime::MonoTime sent = clock.Now();
  // Stands as the result if the loop runs out without a match or an error.
  Result<runtime::Duration> out = ex::New("no echo");
  if (auto w = c.Write(probe.bytes); w.err) {
    out = w.err;
  } else {
    std::vector<uint8_t> buf(2048);
    // Each read ends by the deadline at the latest; strays are few.
    for (int i = 0; i < 1024; i++) {
      auto r = c.Read(buf);
      if (r.err) {
        out = r.err;
        break;
      }
      auto parsed = vrn::ParseVrnPacket({buf.data(), r.n});
      // UDP may deliver datagrams that belong to something else; one that does not parse or has
      // another id is dropped and the next is read.
      if (parsed.Ok() && parsed->Header.UniquePacketID == probe.packet_id) {
        out = clock.Now() - sent;
        break;
      }
    }
  }
  (void)c.Close();
  cancel();
  return out;
}

std::vector<netip::Addr> SystemLookupIPv4(const runtime::Context& ctx, std::string_view name) {
  std::vector<netip::Addr> out;
  for (const auto& a : SystemLookup(ctx, name))
    if (a.Is4()) out.push_back(a);
  return out;
}

// Resolves the host before dialing, so the dialer gets an address while the request still names
// the host.
Result<IPAPIAnswer> LocateThrough(const runtime::Context& parent, common::network::Dialer& dialer,
                                  const std::string& host, const AddrLookup& lookup) {
  auto [ctx, cancel] = runtime::WithTimeout(parent, kLocateLimit);
  std::vector<netip::Addr> addrs = lookup ? lookup(ctx, host) : std::vector<netip::Addr>{};
  // A null lookup ends here too, as it leaves the list empty.
  if (addrs.empty()) {
    cancel();
    return ex::New(host, " does not resolve");
  }
  auto target = common::metadata::SocksaddrFrom(addrs.front(), 80);
  common::http::TransportOptions o;
  o.max_idle_per_host = 0;  // no keep-alive
  // The dialer is held by reference, which is enough because the transport does not outlive this
  // call; target is copied.
  o.dial = [&dialer, target](const runtime::Context& c, const std::string&,
                             const std::string&) -> Result<std::shared_ptr<common::network::Conn>> {
    return dialer.DialContext(c, "tcp", target);
  };
  common::http::Transport transport(o);
  common::http::ClientRequest req;
  req.scheme = "http";
  req.host = host;
  req.target = std::string(kGeoPath);
  auto resp = transport.RoundTrip(ctx, req);
  transport.CloseIdleConnections();
  cancel();
  if (!resp.Ok()) return resp.Err();
  return ParseIPAPIAnswer(resp->body, host);
}

// Both queries share one time limit, so a slow A query leaves less for AAAA.
std::vector<netip::Addr> LookupDoH(const runtime::Context& parent, const DoHResolver& resolver, std::string_view name,
                                   const TCPDial& dial, const std::vector<std::string>& roots) {
  auto [ctx, cancel] = runtime::WithTimeout(parent, kDoHLimit);
  common::http::TransportOptions o;
  o.dial = dial;
  o.roots = roots;
  common::http::Transport transport(o);
  std::vector<netip::Addr> found;
  // This order puts IPv4 addresses ahead of IPv6 in the result.
  for (std::string_view type : {"A", "AAAA"}) {
    std::string url = DoHQueryURL(resolver, name, type);
    common::http::ClientRequest req;
    req.scheme = "https";
    req.host = resolver.address;
    req.target = url.substr(url.find('/', std::string_view("https://").size()));
    req.headers = {{"Accept", "application/dns-json"}};
    auto resp = transport.RoundTrip(ctx, req);
    if (!resp.Ok()) continue;  // the next type
    for (const auto& a : ParseDoHAnswer(resp->body)) found.push_back(a);
  }
  transport.CloseIdleConnections();
  cancel();
  // Answers that are all private give an empty list, the same as a failed lookup.
  return PublicAddrs(found);
}

int64_t PingWireGuardAddr(const netip::Addr& addr, std::shared_ptr<common::control::InterfaceFinder> finder,
                          const std::string& iface, int index) {
  auto client = echo::icmp::NewClientWithInterface(kPingLimit, std::move(finder), iface, index);
  auto reply = client->Ping(addr.Unmap(), {}, vrn::GenerateUniquePacketID(), 1,
                            common::io::AsBytes("VRN-WIREGUARD-PROBE"), 0);
  (void)client->Close();
  if (!reply.Ok()) return 0;
  return PingMillis(reply->rtt);
}

}  // namespace velkor::coordinator::dedicated
