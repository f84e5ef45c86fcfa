/*
 * Opens a stream or packet connection to a destination that has several candidate addresses. The
 * parallel dial splits the addresses by family and races the two groups, each group going through
 * the serial dial; with a single family it goes straight to the serial dial. The serial functions
 * hand the whole list to a dialer that orders addresses itself, and otherwise try one address
 * after another until one works. What the dialer can do is found by a dynamic cast on each call,
 * and the interface strategy reaches only dialers that support it.
 */
#include "dialer/network.h"

#include <algorithm>

#include "common/exceptions/exceptions.h"
#include "common/network/multi/multi.h"
#include "runtime/chan.h"
#include "runtime/signal.h"
#include "runtime/task.h"
#include "runtime/timer.h"

namespace velkor::dialer {

namespace {

// Works on the caller's own copy, which is why the functions below take the list by value.
// Afterwards the list holds at least one address, so their loops run at least once. A list that is
// already filled is kept, even if the destination has an address of its own.
void Complete(std::vector<common::netip::Addr>& addresses, const Socksaddr& destination) {
  if (!addresses.empty()) return;
  if (!destination.IsIP()) common::exceptions::Panic("invalid usage");
  addresses.push_back(destination.Addr);
}

}  // namespace

Result<std::shared_ptr<Conn>> DialSerialNetwork(const runtime::Context& ctx,
                                                const std::shared_ptr<common::network::Dialer>& dialer,
                                                std::string_view network, const Socksaddr& destination,
                                                std::vector<common::netip::Addr> addresses, Strategy strategy,
                                                const InterfaceTypes& network_type,
                                                const InterfaceTypes& fallback_network_type,
                                                runtime::Duration fallback_delay) {
  Complete(addresses, destination);
  // Tested before the interface cast, so a dialer offering both interfaces gets the full list and
  // does its own ordering.
  if (auto* parallel = dynamic_cast<ParallelNetworkDialer*>(dialer.get())) {
    return parallel->DialParallelNetwork(ctx, network, destination, addresses, strategy, network_type,
                                         fallback_network_type, fallback_delay);
  }
  // Null for a plain dialer, which is then called without the strategy, interface types and delay.
  auto* interfaces = dynamic_cast<ParallelInterfaceDialer*>(dialer.get());
  std::vector<Error> errors;
  for (const common::netip::Addr& addr : addresses) {
    // Only the address is replaced; the port stays that of the destination.
    Socksaddr to = common::metadata::SocksaddrFrom(addr, destination.Port);
    auto conn = interfaces ? interfaces->DialParallelInterface(ctx, network, to, strategy, network_type,
                                                               fallback_network_type, fallback_delay)
                           : dialer->DialContext(ctx, network, to);
    // The first success ends the loop and drops earlier errors: if the first of two addresses is
    // refused and the second answers, the caller sees just the connection.
    if (conn.Ok()) return conn;
    errors.push_back(conn.Err());
  }
  return common::exceptions::Errors(errors);
}

Result<std::shared_ptr<Conn>> DialParallelNetwork(const runtime::Context& ctx,
                                                  const std::shared_ptr<common::network::Dialer>& dialer,
                                                  std::string_view network, const Socksaddr& destination,
                                                  std::vector<common::netip::Addr> addresses, bool prefer_ipv6,
                                                  Strategy strategy, const InterfaceTypes& network_type,
                                                  const InterfaceTypes& fallback_network_type,
                                                  runtime::Duration fallback_delay) {
  Complete(addresses, destination);
  // Zero stands for the default. It is replaced before either path below, so the dials inside a
  // race get the same delay for their interface fallback.
  if (fallback_delay == runtime::Duration{}) fallback_delay = common::network::kDefaultFallbackDelay;
  std::vector<common::netip::Addr> v4, v6;
  // IPv4 addresses mapped into IPv6 count as IPv4. The order within each family is kept.
  for (const common::netip::Addr& a : addresses) (a.Is4() || a.Is4In6() ? v4 : v6).push_back(a);
  // With one family there is nothing to race, so the addresses are tried in the order given.
  if (v4.empty() || v6.empty()) {
    return DialSerialNetwork(ctx, dialer, network, destination, addresses, strategy, network_type,
                             fallback_network_type, fallback_delay);
  }
  // The closure captures by value, and copying the view alone would still point at the caller's
  // characters.
  std::string net(network);
  return common::network::RaceFallback(
      ctx, fallback_delay,
      [=, v4 = std::move(v4), v6 = std::move(v6)](const runtime::Context& racer_ctx, bool primary) {
        // With prefer_ipv6 true, the primary gets v6 and the fallback v4; with it false, the
        // primary compares unequal and gets v4, and the fallback gets v6. A dialer that orders
        // addresses itself is thus handed one family per call.
        return DialSerialNetwork(racer_ctx, dialer, net, destination, primary == prefer_ipv6 ? v6 : v4, strategy,
                                 network_type, fallback_network_type, fallback_delay);
      });
}

// Same order of attempts as the serial dial, for packet connections; there is no race between
// families here.
Result<common::network::ListenSerialResult> ListenSerialNetworkPacket(const runtime::Context& ctx,
                                                              const std::shared_ptr<common::network::Dialer>& dialer,
                                                              const Socksaddr& destination,
                                                              std::vector<common::netip::Addr> addresses, Strategy strategy,
                                                              const InterfaceTypes& network_type,
                                                              const InterfaceTypes& fallback_network_type,
                                                              runtime::Duration fallback_delay) {
  Complete(addresses, destination);
  if (auto* parallel = dynamic_cast<ParallelNetworkDialer*>(dialer.get())) {
    return parallel->ListenSerialNetworkPacket(ctx, destination, addresses, strategy, network_type,
                                               fallback_network_type, fallback_delay);
  }
  auto* interfaces = dynamic_cast<ParallelInterfaceDialer*>(dialer.get());
  std::vector<Error> errors;
  for (const common::netip::Addr& addr : addresses) {
    Socksaddr to = common::metadata::SocksaddrFrom(addr, destination.Port);
    auto conn = interfaces ? interfaces->ListenSerialInterfacePacket(ctx, to, strategy, network_type,
                                                                     fallback_network_type, fallback_delay)
                           : dialer->ListenPacket(ctx, to);
    // The address goes back with the connection, so the caller learns which candidate was used.
    if (conn.Ok()) return common::network::ListenSerialResult{*conn, addr};
    errors.push_back(conn.Err());
  }
  // Reached when every address has failed, with the errors in the order the addresses were tried.
  return common::exceptions::Errors(errors);
}

}  // namespace velkor::dialer
