// Dialing a destination resolved to several addresses, passing the network
// strategy, interface types and fallback delay to dialers that choose
// interfaces themselves: one address after another, or the preferred
// address family racing the other with a fallback delay.
#pragma once

#include "dialer/default.h"
#include "common/network/multi/multi.h"

namespace velkor::dialer {

using Strategy = std::optional<constant::NetworkStrategy>;
using InterfaceTypes = std::vector<constant::InterfaceType>;

// A dialer that orders and races addresses itself.
class ParallelNetworkDialer {
 public:
  virtual ~ParallelNetworkDialer() = default;
  virtual Result<std::shared_ptr<Conn>> DialParallelNetwork(const runtime::Context& ctx, std::string_view network,
                                                            const Socksaddr& destination,
                                                            const std::vector<common::netip::Addr>& addresses,
                                                            Strategy strategy, const InterfaceTypes& network_type,
                                                            const InterfaceTypes& fallback_network_type,
                                                            runtime::Duration fallback_delay) = 0;
  virtual Result<common::network::ListenSerialResult> ListenSerialNetworkPacket(
      const runtime::Context& ctx, const Socksaddr& destination, const std::vector<common::netip::Addr>& addresses,
      Strategy strategy, const InterfaceTypes& network_type, const InterfaceTypes& fallback_network_type,
      runtime::Duration fallback_delay) = 0;
};

// An empty address list takes the destination's address; a destination
// without one is a programming error ("invalid usage").
Result<std::shared_ptr<Conn>> DialSerialNetwork(const runtime::Context& ctx,
                                                const std::shared_ptr<common::network::Dialer>& dialer,
                                                std::string_view network, const Socksaddr& destination,
                                                std::vector<common::netip::Addr> addresses, Strategy strategy,
                                                const InterfaceTypes& network_type,
                                                const InterfaceTypes& fallback_network_type,
                                                runtime::Duration fallback_delay);

// Both families failing gives the preferred family's error.
Result<std::shared_ptr<Conn>> DialParallelNetwork(const runtime::Context& ctx,
                                                  const std::shared_ptr<common::network::Dialer>& dialer,
                                                  std::string_view network, const Socksaddr& destination,
                                                  std::vector<common::netip::Addr> addresses, bool prefer_ipv6,
                                                  Strategy strategy, const InterfaceTypes& network_type,
                                                  const InterfaceTypes& fallback_network_type,
                                                  runtime::Duration fallback_delay);

Result<common::network::ListenSerialResult> ListenSerialNetworkPacket(const runtime::Context& ctx,
                                                              const std::shared_ptr<common::network::Dialer>& dialer,
                                                              const Socksaddr& destination,
                                                              std::vector<common::netip::Addr> addresses, Strategy strategy,
                                                              const InterfaceTypes& network_type,
                                                              const InterfaceTypes& fallback_network_type,
                                                              runtime::Duration fallback_delay);

}  // namespace velkor::dialer
