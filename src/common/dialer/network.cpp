/*
 * Connects to a destination that may have several addresses, leaving each attempt to the given
 * dialer. The serial functions try addresses in order and return the first success, or pass the
 * whole list on if the dialer can handle it itself. DialParallelNetwork splits the list by IP
 * family and runs a serial dial per family in its own task, giving the preferred one a head start.
 * The tasks report over a shared channel; the first connection wins, and a signal tells the loser
 * to close whatever it still obtains.
 */
#include "common/dialer/network.h"

#include <algorithm>

#include "common/exceptions/exceptions.h"
#include "common/network/multi/multi.h"
#include "runtime/chan.h"
#include "runtime/signal.h"
#include "runtime/task.h"
#include "runtime/timer.h"

namespace velkor::common::dialer {

namespace {

// Guarantees a non-empty list for the callers. A given list stays as it is; an empty one receives
// the destination's own IP, and a destination that is not an IP panics because there is nothing to
// dial.
void Complete(std::vector<netip::Addr>& addresses, const Socksaddr& destination) {
  if (!addresses.empty()) return;
  if (!destination.IsIP()) exceptions::Panic("invalid usage");
  addresses.push_back(destination.Addr);
}

struct FamilyResult {
  std::shared_ptr<Conn> conn;
  Error err;
  bool primary = false;
};

// Held by shared_ptr from the caller and each task, since a losing task can finish after the dial
// has returned. The channel has no buffer, so a send completes only if the caller is still
// receiving.
struct FamilyRace {
  runtime::Chan<FamilyResult> results{0};
  runtime::Signal returned;
};

}  // namespace

Result<std::shared_ptr<Conn>> DialSerialNetwork(const runtime::Context& ctx,
                                                const std::shared_ptr<network::Dialer>& dialer,
                                                std::string_view network, const Socksaddr& destination,
                                                std::vector<netip::Addr> addresses, Strategy strategy,
                                                const InterfaceTypes& network_type,
                                                const InterfaceTypes& fallback_network_type,
                                                runtime::Duration fallback_delay) {
  Complete(addresses, destination);
  // Checked first: such a dialer takes the whole address list, so the loop below must not split it
  // up.
  if (auto* parallel = dynamic_cast<ParallelNetworkDialer*>(dialer.get())) {
    return parallel->DialParallelNetwork(ctx, network, destination, addresses, strategy, network_type,
                                         fallback_network_type, fallback_delay);
  }
  // Null when the dialer cannot choose among interfaces; the loop then makes plain dials, and the
  // strategy, type and delay arguments go unused.
  auto* interfaces = dynamic_cast<ParallelInterfaceDialer*>(dialer.get());
  std::vector<Error> errors;
  for (const netip::Addr& addr : addresses) {
    Socksaddr to = metadata::SocksaddrFrom(addr, destination.Port);
    auto conn = interfaces ? interfaces->DialParallelInterface(ctx, network, to, strategy, network_type,
                                                               fallback_network_type, fallback_delay)
                           : dialer->DialContext(ctx, network, to);
    if (conn.Ok()) return conn;
    errors.push_back(conn.Err());
  }
  // The list held at least one address, so reaching this point means at least one error was
  // collected.
  return exceptions::Errors(errors);
}

Result<std::shared_ptr<Conn>> DialParallelNetwork(const runtime::Context& ctx,
                                                  const std::shared_ptr<network::Dialer>& dialer,
                                                  std::string_view network, const Socksaddr& destination,
                                                  std::vector<netip::Addr> addresses, bool prefer_ipv6,
                                                  Strategy strategy, const InterfaceTypes& network_type,
                                                  const InterfaceTypes& fallback_network_type,
                                                  runtime::Duration fallback_delay) {
  Complete(addresses, destination);
  // Zero means the default delay, not an immediate fallback. The resolved value is also what the
  // serial dials receive.
  if (fallback_delay == runtime::Duration{}) fallback_delay = network::kDefaultFallbackDelay;
  std::vector<netip::Addr> v4, v6;
  for (const netip::Addr& a : addresses) (a.Is4() || a.Is4In6() ? v4 : v6).push_back(a);
  // With a single family there is nothing to race, so no task or timer is created.
  if (v4.empty() || v6.empty()) {
    return DialSerialNetwork(ctx, dialer, network, destination, addresses, strategy, network_type,
                             fallback_network_type, fallback_delay);
  }
  auto race = std::make_shared<FamilyRace>();
  // The tasks need an owned string: copying the string_view would leave them pointing at the
  // caller's buffer.
  std::string net(network);
  auto start = [&](const runtime::Context& racer_ctx, std::vector<netip::Addr> group, bool primary) {
    // Captures by copy because the task may outlive this call and its reference parameters.
    runtime::Go(
        [=] {
          auto r = DialSerialNetwork(racer_ctx, dialer, net, destination, group, strategy, network_type,
                                     fallback_network_type, fallback_delay);
          FamilyResult out{r.Ok() ? *r : nullptr, r.Ok() ? Error() : r.Err(), primary};
          runtime::SendCase<FamilyResult> send(race->results, out);
          runtime::SignalCase gone(race->returned);
          // Case 1 is the signal: the caller has gone and will not take the result, so a
          // connection made too late is closed here instead of leaking.
          if (runtime::Select({&send, &gone}) == 1 && out.conn) (void)out.conn->Close();
        },
        runtime::TaskOptions{.name = primary ? "dial-primary" : "dial-fallback", .stack_size = runtime::kSmallStack});
  };
  // Separate contexts under the caller's, so cancelling ctx reaches both dials. The loop below
  // does not watch ctx itself and learns of a cancellation from the dials' failures.
  auto [primary_ctx, cancel_primary] = runtime::WithCancel(ctx);
  auto [fallback_ctx, cancel_fallback] = runtime::WithCancel(ctx);
  auto timer = runtime::Timer::New(runtime::ClockFrom(ctx), fallback_delay);
  start(primary_ctx, prefer_ipv6 ? v6 : v4, true);
  bool fallback_started = false;
  auto start_fallback = [&] {
    // Set first so the loop stops waiting on the timer and the second family is started only once,
    // whether by the timer or by an early failure.
    fallback_started = true;
    timer->Stop();
    start(fallback_ctx, prefer_ipv6 ? v4 : v6, false);
  };
  std::optional<FamilyResult> primary_failed, fallback_failed;
  // Only an initial value: both ways out of the loop assign the real outcome.
  Result<std::shared_ptr<Conn>> out = Error(exceptions::ErrCanceled());
  for (;;) {
    std::optional<FamilyResult> got;
    runtime::RecvCase<FamilyResult> result_case(race->results, got);
    if (!fallback_started) {
      std::optional<runtime::MonoTime> fired;
      runtime::RecvCase<runtime::MonoTime> timer_case(timer->C(), fired);
      // Index 0 is the timer: the preferred family has used up its head start, so the other joins
      // while the first keeps running.
      if (runtime::Select({&timer_case, &result_case}) == 0) {
        start_fallback();
        continue;
      }
    } else {
      runtime::Select({&result_case});
    }
    if (!got) continue;
    if (got->conn) {
      out = got->conn;
      break;
    }
    (got->primary ? primary_failed : fallback_failed) = *got;
    // One failure is not final. If the fallback fails first, the loop goes on waiting for the
    // preferred family.
    if (primary_failed && fallback_failed) {
      // The preferred family's error is reported even when it was the last to fail.
      out = primary_failed->err;
      break;
    }
    // The preferred family failed first: start the other now.
    if (got->primary && !fallback_started) start_fallback();
  }
  timer->Stop();
  cancel_primary();
  cancel_fallback();
  // Fired on success and failure alike. Nobody receives from the channel any more, so without it a
  // task still trying to send would block forever.
  race->returned.Fire();
  return out;
}

// The packet counterpart of DialSerialNetwork: same order of attempts, same error handling.
Result<network::ListenSerialResult> ListenSerialNetworkPacket(const runtime::Context& ctx,
                                                              const std::shared_ptr<network::Dialer>& dialer,
                                                              const Socksaddr& destination,
                                                              std::vector<netip::Addr> addresses, Strategy strategy,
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
  for (const netip::Addr& addr : addresses) {
    Socksaddr to = metadata::SocksaddrFrom(addr, destination.Port);
    auto conn = interfaces ? interfaces->ListenSerialInterfacePacket(ctx, to, strategy, network_type,
                                                                     fallback_network_type, fallback_delay)
                           : dialer->ListenPacket(ctx, to);
    // Returns the address along with the connection, so the caller knows which candidate was used.
    if (conn.Ok()) return network::ListenSerialResult{*conn, addr};
    errors.push_back(conn.Err());
  }
  return exceptions::Errors(errors);
}

}  // namespace velkor::common::dialer
