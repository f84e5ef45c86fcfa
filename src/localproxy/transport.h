// The upstream transport of one running proxy: every connection leaves
// through the interface the coordinator uses (asked at each request and
// dial), names resolve through the engine's DNS router to their first public
// IPv4 address, and pooled connections are dropped when the interface
// changes. Loopback upstreams are dialed directly.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "adapter/router.h"
#include "common/http/transport.h"
#include "runtime/context.h"

namespace velkor::localproxy {

// The first address that is IPv4 (or IPv4-mapped), not private, not
// loopback and not unspecified.
std::optional<common::netip::Addr> firstPublicIPv4(const std::vector<common::netip::Addr>& addresses);

// A dialer bound to one interface (SO_BINDTODEVICE, TCP fast open).
struct BoundDialer {
  std::string iface;
  Result<std::shared_ptr<common::network::Conn>> Dial(const runtime::Context& ctx,
                                                      const common::netip::Addr& addr, uint16_t port) const;
};

// The cached bound dialer, rebuilt when the interface name changes.
class boundDialers {
 public:
  // None for an empty name, or when no such interface exists (the cache is
  // then left as it was).
  std::shared_ptr<BoundDialer> forIface(const std::string& iface);

 private:
  std::mutex mu_;
  std::string iface_;                    // guarded by mu_
  std::shared_ptr<BoundDialer> dialer_;  // guarded by mu_
};

class rebindingTransport {
 public:
  rebindingTransport(runtime::Context ctx, std::shared_ptr<adapter::DNSRouter> dns,
                     std::function<std::string()> bind_iface, std::vector<std::string> roots);

  Result<common::http::ClientResponse> RoundTrip(const runtime::Context& ctx, const common::http::ClientRequest& req,
                                                 const std::function<void(int)>& on_headers = {});
  void CloseIdleConnections() { inner_->CloseIdleConnections(); }
  uint64_t Dials() const { return inner_->Dials(); }

  // The dial of one address, exposed for tests.
  Result<std::shared_ptr<common::network::Conn>> dial(const runtime::Context& ctx, const std::string& address);

 private:
  runtime::Context ctx_;
  std::shared_ptr<adapter::DNSRouter> dns_;
  std::function<std::string()> bind_iface_;
  boundDialers dialers_;
  std::unique_ptr<common::http::Transport> inner_;
  std::mutex mu_;
  std::string last_iface_;  // guarded by mu_
};

}  // namespace velkor::localproxy
