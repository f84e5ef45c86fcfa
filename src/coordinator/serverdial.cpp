/*
 * Dials server addresses on the interface the interface choice currently names. HTTP callers share
 * one cached client pinned to its interface, while the plain dial asks for the name on each call.
 */
#include "coordinator/serverdial.h"

namespace velkor::coordinator {

ServerDial::ServerDial(InterfaceChoice& interfaces, LinkDialer dialer, GetEnvFunc proxy_env,
                       ServerDialing server_dialing)
    : interfaces_(interfaces),
      dialer_(std::move(dialer)),
      proxy_env_(std::move(proxy_env)),
      server_dialing_(std::move(server_dialing)) {}

std::shared_ptr<const HTTPClient> ServerDial::EnsureHTTPClient() {
  // Read before mu_ is taken, so the interface choice is not called under this lock.
  std::string iface = interfaces_.BindInterfaceName();
  std::lock_guard lock(mu_);
  if (http_client_ && http_client_iface_ == iface) return http_client_;
  auto client = std::make_shared<HTTPClient>();
  client->iface = iface;
  client->dialer = dialer_;
  if (!client->dialer.proxy_env) client->dialer.proxy_env = proxy_env_;
  if (!client->dialer.dial) {
    // The copied iface keeps an old client on its interface after a move; the raw this means the
    // client must not dial once this object is gone.
    client->dialer.dial = [this, iface](const runtime::Context& c, const std::string& address) {
      return DialVia(c, server_dialing_, iface, address);
    };
  }
  http_client_ = client;
  http_client_iface_ = iface;
  return client;
}

void ServerDial::InvalidateHTTPClient() {
  std::lock_guard lock(mu_);
  // Callers still holding the old client keep it alive; the next EnsureHTTPClient builds another.
  http_client_ = nullptr;
  http_client_iface_.clear();
}

Result<ConnPtr> ServerDial::CoordinatorDialContext(const runtime::Context& ctx, const std::string& address) {
  return DialVia(ctx, server_dialing_, interfaces_.BindInterfaceName(), address);
}

}  // namespace velkor::coordinator
