// The direct outbound: dials through the host's own network stack with the
// default dialer. Destinations pass through unchanged. A connection whose
// record names an interface of its own (a program's interface route under
// TUN capture) dials through a dialer bound to it, made on first use and
// kept; everything else is read-only after construction.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "adapter/outbound/registry.h"
#include "dialer/detour.h"
#include "dialer/network.h"
#include "common/network/dialer.h"
#include "option/outbound.h"

namespace velkor::protocol::direct {

using common::metadata::Socksaddr;
namespace network = common::network;

class Outbound final : public adapter::outbound::Adapter,
                       public network::ParallelDialer,
                       public dialer::ParallelNetworkDialer,
                       public dialer::DirectDialer {
 public:
  static Result<std::shared_ptr<Outbound>> New(const runtime::Context& ctx, std::shared_ptr<adapter::Router> router,
                                               adapter::LoggerPtr logger, std::string tag,
                                               option::DirectOutboundOptions options);

  Result<std::shared_ptr<network::Conn>> DialContext(const runtime::Context& ctx, std::string_view network,
                                                     const Socksaddr& destination) override;
  Result<std::shared_ptr<network::DatagramConn>> ListenPacket(const runtime::Context& ctx,
                                                              const Socksaddr& destination) override;
  Result<std::shared_ptr<network::Conn>> DialParallel(const runtime::Context& ctx, std::string_view network,
                                                      const Socksaddr& destination,
                                                      const std::vector<common::netip::Addr>& addresses) override;
  Result<std::shared_ptr<network::Conn>> DialParallelNetwork(
      const runtime::Context& ctx, std::string_view network, const Socksaddr& destination,
      const std::vector<common::netip::Addr>& addresses, dialer::Strategy strategy,
      const dialer::InterfaceTypes& network_type, const dialer::InterfaceTypes& fallback_network_type,
      runtime::Duration fallback_delay) override;
  Result<network::ListenSerialResult> ListenSerialNetworkPacket(
      const runtime::Context& ctx, const Socksaddr& destination, const std::vector<common::netip::Addr>& addresses,
      dialer::Strategy strategy, const dialer::InterfaceTypes& network_type,
      const dialer::InterfaceTypes& fallback_network_type, runtime::Duration fallback_delay) override;
  bool IsEmpty() const override { return is_empty_; }

  // The dialer the outbound dials through (for tests).
  std::shared_ptr<network::Dialer> Dialer() const { return dialer_; }

 private:
  Outbound(std::string tag, adapter::LoggerPtr logger, std::shared_ptr<network::Dialer> dialer,
           runtime::Duration fallback_delay, bool is_empty, runtime::Context ctx,
           option::DirectOutboundOptions options);
  // The dialer bound to the interface the connection's record names, or
  // null when it names none (or the dialer cannot be made: the default one
  // serves).
  std::shared_ptr<network::Dialer> BoundDialer(const runtime::Context& ctx);
  // A child context whose metadata copy names this outbound and the destination.
  runtime::Context Extend(const runtime::Context& ctx, const Socksaddr& destination) const;
  // "tcp4" -> "tcp" and the like; logs the dial.
  std::string BaseNetwork(const runtime::Context& ctx, std::string_view network, const Socksaddr& destination) const;

  const adapter::LoggerPtr logger_;
  const std::shared_ptr<network::Dialer> dialer_;
  const runtime::Duration fallback_delay_;
  const bool is_empty_;
  const runtime::Context ctx_;
  const option::DirectOutboundOptions options_;
  std::mutex bound_mu_;
  std::map<std::string, std::shared_ptr<network::Dialer>, std::less<>> bound_;  // guarded by bound_mu_
};

}  // namespace velkor::protocol::direct
