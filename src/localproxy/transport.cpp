/*
 * Sends the proxy's upstream requests out through a chosen network interface. RoundTrip asks for
 * the interface name and drops idle connections if it changed, then hands the request to the inner
 * HTTP transport, which calls back into dial when it needs a new connection. dial picks between a
 * plain system dial and one bound to the interface, resolving names through the DNS router in the
 * second case. BindInterface derives the interface name from the probed interface list.
 */
#include "localproxy/transport.h"

#include <net/if.h>
#include <sys/socket.h>

#include <strings.h>

#include "common/control/bind.h"
#include "common/exceptions/exceptions.h"
#include "common/metadata/addr.h"
#include "common/network/conn.h"
#include "common/socket/socket.h"
#include "localproxy/localproxy.h"

namespace velkor::localproxy {

namespace ex = common::exceptions;
using common::netip::Addr;

namespace {

constexpr auto kDialTimeout = std::chrono::seconds(30);

bool IsLoopbackName(std::string_view host) {
  if (host.size() == 9 && ::strncasecmp(host.data(), "localhost", 9) == 0) return true;
  auto a = common::netip::ParseAddr(common::metadata::unwrapIPv6Address(host));
  return a.Ok() && a.Value().IsLoopback();
}

}  // namespace

// Keeps the resolver's order: for a loopback, a private and two public IPv4 addresses it returns
// the third entry.
std::optional<Addr> firstPublicIPv4(const std::vector<Addr>& addresses) {
  for (const auto& a : addresses) {
    Addr v = a.Unmap();
    if (!v.IsValid() || !v.Is4() || v.IsPrivate() || v.IsLoopback() || v.IsUnspecified()) continue;
    return v;
  }
  return std::nullopt;
}

Result<std::shared_ptr<common::network::Conn>> BoundDialer::Dial(const runtime::Context& ctx, const Addr& addr,
                                                                 uint16_t port) const {
  auto to = common::socket::Address::Parse(addr.String(), port);
  if (!to.Ok()) return to.Err();
  common::socket::Setup setup;
  setup.context = &ctx;
  std::string name = iface;
  // Binding happens on the raw socket before it connects, so the very first packet already leaves
  // by the interface.
  setup.control = [name](common::network::RawConn& raw) { return common::control::BindToDeviceName(raw, name); };
  auto c = common::socket::DialTCPWith(to.Value(), runtime::SystemClock().Now() + kDialTimeout, setup, {}, true);
  if (!c.Ok()) return c.Err();
  return std::shared_ptr<common::network::Conn>(c.Value());
}

std::shared_ptr<BoundDialer> boundDialers::forIface(const std::string& iface) {
  if (iface.empty()) return nullptr;
  std::lock_guard lock(mu_);
  // A cached name is returned without asking the system again; the existence check below runs only
  // for a new name.
  if (dialer_ && iface_ == iface) return dialer_;
  if (::if_nametoindex(iface.c_str()) == 0) return nullptr;
  // Dials under way with the old dialer keep it alive through their own shared_ptr.
  dialer_ = std::make_shared<BoundDialer>(BoundDialer{iface});
  iface_ = iface;
  return dialer_;
}

rebindingTransport::rebindingTransport(runtime::Context ctx, std::shared_ptr<adapter::DNSRouter> dns,
                                       std::function<std::string()> bind_iface, std::vector<std::string> roots)
    : ctx_(std::move(ctx)), dns_(std::move(dns)), bind_iface_(std::move(bind_iface)) {
  common::http::TransportOptions o;
  o.roots = std::move(roots);
  // Captures this, which holds because inner_ belongs to this object and the mutex members keep it
  // from being moved.
  o.dial = [this](const runtime::Context& c, const std::string&, const std::string& address) { return dial(c, address); };
  inner_ = std::make_unique<common::http::Transport>(std::move(o));
}

Result<std::shared_ptr<common::network::Conn>> rebindingTransport::dial(const runtime::Context& ctx,
                                                                        const std::string& address) {
  std::string_view host, port_text;
  if (!common::metadata::SplitHostPort(address, &host, &port_text)) return ex::New("address ", address, ": missing port");
  // Decided before any binding, since a socket bound to a physical interface cannot reach
  // loopback.
  if (IsLoopbackName(host)) return common::http::SystemDial(ctx, "tcp", address);
  std::string iface = bind_iface_ ? bind_iface_() : std::string();
  auto bound = dialers_.forIface(iface);
  // Without a usable interface or a router, the system's own routing and name resolution take
  // over.
  if (!bound || !dns_) return common::http::SystemDial(ctx, "tcp", address);
  auto dest = common::metadata::ParseSocksaddr(address);
  // An address in the URL is its own answer: the router would ask a name
  // server about it, and fails while its DNS is down.
  std::vector<Addr> addresses;
  if (dest.IsIP()) {
    addresses.push_back(dest.Addr);
  } else {
    std::string name = dest.AddrString();
    adapter::DNSQueryOptions q;
    q.Strategy = 3;  // IPv4 only
    // Uses the transport's context rather than the request's, so one attempt's time-out does not
    // cancel the lookup.
    auto found = dns_->Lookup(ctx_, name, q);
    if (!found.Ok()) return found.Err();
    if (found.Value().empty()) return ex::New("lookup ", name, ": no addresses");
    addresses = std::move(found.Value());
  }
  // Literal addresses pass the same filter, so on a bound dial a private IPv4 or a pure IPv6
  // upstream ends in the error below.
  auto ip = firstPublicIPv4(addresses);
  if (!ip) return ex::New("no valid IP addresses found");
  return bound->Dial(ctx, *ip, dest.Port);
}

Result<common::http::ClientResponse> rebindingTransport::RoundTrip(const runtime::Context& ctx,
                                                                   const common::http::ClientRequest& req,
                                                                   const std::function<void(int)>& on_headers) {
  // Asked before taking mu_, so the callback never runs under the lock.
  std::string iface = bind_iface_ ? bind_iface_() : std::string();
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    changed = iface != last_iface_;
    last_iface_ = iface;
  }
  // Must come before the round trip, which could otherwise reuse a pooled connection made over the
  // old interface.
  if (changed) inner_->CloseIdleConnections();
  return inner_->RoundTrip(ctx, req, on_headers);
}

// An empty result means no binding. The default interface is preferred, then the first available
// one.
std::string BindInterface(adapter::InterfaceList* interfaces) {
  if (!interfaces || !interfaces->HasProbedInternet()) return {};
  if (auto d = interfaces->GetDefaultInterface()) return d->Name;
  auto all = interfaces->GetAvailableInterfaces();
  return all.empty() ? std::string() : all.front().Name;
}

}  // namespace velkor::localproxy
