// The SOCKS outbound: routed connections leave through an upstream SOCKS 4,
// 4a or 5 server; UDP through a SOCKS 5 association, or over the SOCKS
// stream when UDP-over-stream is enabled. Plain SOCKS 4 cannot carry names,
// so names are resolved through the engine's DNS router first. Read-only
// after construction, so safe from any task.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "adapter/outbound/registry.h"
#include "adapter/router.h"
#include "common/socks/client.h"
#include "common/uot/uot.h"
#include "option/outbound.h"

namespace velkor::protocol::socks {

class Outbound final : public adapter::outbound::Adapter {
 public:
  static Result<std::shared_ptr<Outbound>> New(const runtime::Context& ctx, std::shared_ptr<adapter::Router> router,
                                               adapter::LoggerPtr logger, std::string tag,
                                               option::SOCKSOutboundOptions options);

  Result<std::shared_ptr<common::network::Conn>> DialContext(const runtime::Context& ctx, std::string_view network,
                                                             const common::metadata::Socksaddr& destination) override;
  Result<std::shared_ptr<common::network::DatagramConn>> ListenPacket(
      const runtime::Context& ctx, const common::metadata::Socksaddr& destination) override;

  // For tests.
  std::shared_ptr<common::socks::Client> Client() const { return client_; }
  bool Resolves() const { return resolve_; }
  bool UsesUDPOverStream() const { return uot_client_.has_value(); }

 private:
  Outbound(std::string tag, std::vector<std::string> network, const option::DialerOptions& dialer,
           adapter::LoggerPtr logger, std::shared_ptr<adapter::DNSRouter> dns_router,
           std::shared_ptr<common::socks::Client> client, bool resolve,
           std::optional<common::uot::Client> uot_client);
  runtime::Context Extend(const runtime::Context& ctx, const common::metadata::Socksaddr& destination) const;
  Result<std::vector<common::netip::Addr>> Lookup(const runtime::Context& ctx, const std::string& domain) const;

  const adapter::LoggerPtr logger_;
  const std::shared_ptr<adapter::DNSRouter> dns_router_;
  const std::shared_ptr<common::socks::Client> client_;
  const bool resolve_;
  const std::optional<common::uot::Client> uot_client_;
};

}  // namespace velkor::protocol::socks
