// Which destinations a dial may reach: loopback and this host's own
// addresses are refused where the context says so.
#include <algorithm>
#include <cctype>

#include "common/exceptions/exceptions.h"
#include "listener/host_addresses.h"
#include "listener/listener.h"

namespace velkor::listener {

using common::metadata::Socksaddr;

bool IsLoopbackDestination(const Socksaddr& destination) {
  if (destination.IsIP()) {
    common::netip::Addr a = destination.Addr.Unmap();
    return a.IsLoopback() || a.IsUnspecified();
  }
  std::string name = destination.Fqdn;
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  while (!name.empty() && name.back() == '.') name.pop_back();
  // The suffix is 10 characters, so a bare ".localhost" does not match while "a.localhost" (11)
  // does.
  return name == "localhost" || (name.size() > 10 && name.ends_with(".localhost"));
}

namespace {
const runtime::ContextKey<bool> kLoopbackRefused;
const runtime::ContextKey<std::vector<uint16_t>> kHostPortsAllowed;
}  // namespace

runtime::Context WithHostPortsAllowed(const runtime::Context& ctx, std::vector<uint16_t> ports) {
  return runtime::WithValue(ctx, kHostPortsAllowed, std::move(ports));
}

const std::vector<uint16_t>& HostPortsAllowed(const runtime::Context& ctx) {
  static const std::vector<uint16_t> none;
  const auto* ports = ctx.Get(kHostPortsAllowed);
  return ports ? *ports : none;
}

runtime::Context WithLoopbackRefused(const runtime::Context& ctx, bool refused) {
  // Storing false matters only over an inherited true, which it lifts for the derived context;
  // otherwise ctx already gives that answer.
  if (!refused && !LoopbackRefused(ctx)) return ctx;
  return runtime::WithValue(ctx, kLoopbackRefused, refused);
}

bool LoopbackRefused(const runtime::Context& ctx) {
  const bool* refused = ctx.Get(kLoopbackRefused);
  return refused && *refused;
}

bool IsThisHost(const common::netip::Addr& address) {
  common::netip::Addr a = address.Unmap();
  return a.IsLoopback() || a.IsUnspecified() || IsHostAddress(a);
}

// Only IP addresses are judged: a name gets an empty error, so a refusal needs the resolved
// address.
Error CheckDialAddress(const runtime::Context& ctx, const Socksaddr& address) {
  if (!address.IsIP() || !LoopbackRefused(ctx)) return {};
  common::netip::Addr a = address.Addr.Unmap();
  if (a.IsLoopback() || a.IsUnspecified()) {
    return common::exceptions::New("destination not allowed: ", address.String(), " is on this host's loopback");
  }
  if (IsHostAddress(a)) {
    const auto& open = HostPortsAllowed(ctx);
    if (std::find(open.begin(), open.end(), address.Port) != open.end()) return {};
    return common::exceptions::New("destination not allowed: ", address.String(), " is an address of this host");
  }
  return {};
}


// Silent without a TCP listener, so a listener serving only UDP gets no warning.
void WarnIfOpenProxy(const std::shared_ptr<common::logger::ContextLogger>& logger, const Listener& listener, bool has_users) {
  auto ln = listener.TCPListener();
  if (!logger || !ln || has_users) return;
  Socksaddr at = common::socket::ToSocksaddr(ln->LocalAddress());
  if (at.Addr.Unmap().IsLoopback()) return;
  logger->Warn("listening on ", at.String(),
               " without users: anyone who reaches this address can use the proxy; set users or listen on loopback");
}

}  // namespace velkor::listener
