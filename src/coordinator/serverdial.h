// Server addresses dialled on the current bind interface: the HTTP side's
// client, rebuilt when the interface moved, and the plain dial of an
// address (the WebSocket's and the tunnels' peer lookups).
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "coordinator/interfacechoice.h"
#include "coordinator/link.h"
#include "runtime/context.h"

namespace velkor::coordinator {

// The HTTP sync's client: the dialer bound to the interface it was built for.
struct HTTPClient {
  std::string iface;
  LinkDialer dialer;
};

class ServerDial {
 public:
  // dialer: the clients' dialer (its dial given, or one on the bind
  // interface); proxy_env when the dialer has none.
  ServerDial(InterfaceChoice& interfaces, LinkDialer dialer, GetEnvFunc proxy_env, ServerDialing server_dialing);

  // The client for the current bind interface (rebuilt when it moved).
  std::shared_ptr<const HTTPClient> EnsureHTTPClient();
  void InvalidateHTTPClient();
  // A server address on the current bind interface.
  Result<ConnPtr> CoordinatorDialContext(const runtime::Context& ctx, const std::string& address);

 private:
  InterfaceChoice& interfaces_;
  LinkDialer dialer_;
  GetEnvFunc proxy_env_;
  ServerDialing server_dialing_;

  std::mutex mu_;
  std::shared_ptr<const HTTPClient> http_client_;  // under mu_
  std::string http_client_iface_;                  // under mu_
};

}  // namespace velkor::coordinator
