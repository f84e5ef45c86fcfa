// DialParallel: the caller's task runs the loop; each racer is a task of its
// own that hands its result over a rendezvous channel, or, once the loop has
// returned (the returned signal), closes what it got. The loop alone reads
// the kept results; nothing is locked.
#include "common/network/multi/multi.h"

#include <algorithm>
#include <optional>
#include <string>

#include "common/exceptions/exceptions.h"
#include "runtime/chan.h"
#include "runtime/signal.h"
#include "runtime/task.h"
#include "runtime/timer.h"

namespace velkor::common::network {

namespace {

// Either conn is set or err is; the loop in RaceFallback takes a null conn as failure and relies
// on err to explain it.
struct DialResult {
  std::shared_ptr<Conn> conn;
  Error err;
  bool primary = false;
  bool done = false;
};

// Held by shared_ptr from the loop and from each racer, because the loser may still be dialing
// after RaceFallback has returned.
struct Race {
  // Capacity 0 makes a send complete only when the loop takes the result. With a buffer, a late
  // connection could be left in the channel with nobody to close it.
  runtime::Chan<DialResult> results{0};
  runtime::Signal returned;
};

// The context and the dial function are taken by value and copied into the task, which can outlive
// the references RaceFallback was given.
void StartRacer(const std::shared_ptr<Race>& race, runtime::Context ctx, RaceDial dial, bool primary) {
  runtime::Go(
      [=] {
        auto r = dial(ctx, primary);
        DialResult result{r.Ok() ? *r : nullptr, r.Ok() ? Error() : r.Err(), primary, true};
        // A dial that succeeds with a null pointer is turned into a failure, which keeps the rule
        // that a result without a connection has an error.
        if (!result.conn && !result.err) result.err = exceptions::New("dial: no connection");
        runtime::SendCase<DialResult> send(race->results, result);
        runtime::SignalCase gone(race->returned);
        // Index 1 is the returned signal: the loop will take nothing more, so this task is the
        // last owner that knows of the connection and must close it.
        if (runtime::Select({&send, &gone}) == 1 && result.conn) (void)result.conn->Close();
      },
      runtime::TaskOptions{.name = primary ? "dial-primary" : "dial-fallback", .stack_size = runtime::kSmallStack});
}

}  // namespace

Result<std::shared_ptr<Conn>> DialSerial(const runtime::Context& ctx, const std::shared_ptr<Dialer>& dialer,
                                         std::string_view network, const Socksaddr& destination,
                                         const std::vector<netip::Addr>& addresses) {
  // Comes before the check for an empty list, which is thus left to the dialer. The racers of
  // DialParallel pass through here too, so such a dialer gets one family's addresses at a time
  // when both are present.
  if (auto* parallel = dynamic_cast<ParallelDialer*>(dialer.get())) {
    return parallel->DialParallel(ctx, network, destination, addresses);
  }
  if (addresses.empty()) return exceptions::New("dial ", destination.String(), ": no IP addresses");
  std::vector<Error> errors;
  for (const netip::Addr& addr : addresses) {
    auto conn = dialer->DialContext(ctx, network, metadata::SocksaddrFrom(addr, destination.Port));
    if (conn.Ok()) return conn;
    errors.push_back(conn.Err());
  }
  return exceptions::Errors(errors);
}

Result<ListenSerialResult> ListenSerial(const runtime::Context& ctx, const std::shared_ptr<Dialer>& dialer,
                                        const Socksaddr& destination, const std::vector<netip::Addr>& addresses) {
  // Unlike DialSerial, there is no shortcut for a ParallelDialer: that type adds racing for
  // streams only.
  if (addresses.empty()) return exceptions::New("listen ", destination.String(), ": no IP addresses");
  std::vector<Error> errors;
  for (const netip::Addr& addr : addresses) {
    auto conn = dialer->ListenPacket(ctx, metadata::SocksaddrFrom(addr, destination.Port));
    if (conn.Ok()) return ListenSerialResult{*conn, addr};
    errors.push_back(conn.Err());
  }
  return exceptions::Errors(errors);
}

Result<std::shared_ptr<Conn>> DialParallel(const runtime::Context& ctx, const std::shared_ptr<Dialer>& dialer,
                                           std::string_view network, const Socksaddr& destination,
                                           const std::vector<netip::Addr>& addresses, bool prefer_ipv6,
                                           runtime::Duration fallback_delay) {
  std::vector<netip::Addr> v4, v6;
  for (const netip::Addr& a : addresses) {
    if (a.Is4() || a.Is4In6()) {
      v4.push_back(a);
    } else if (a.Is6()) {
      v6.push_back(a);
    }
  }
  // With one group empty there is nothing to race; the original list is tried in its own order and
  // no timer is involved.
  if (v4.empty() || v6.empty()) return DialSerial(ctx, dialer, network, destination, addresses);
  const auto& primaries = prefer_ipv6 ? v6 : v4;
  const auto& fallbacks = prefer_ipv6 ? v4 : v6;

  // Zero means the default only here. RaceFallback takes zero literally, as a timer that is due at
  // once.
  if (fallback_delay == runtime::Duration::zero()) fallback_delay = kDefaultFallbackDelay;
  // The closure owns copies of all it uses, the network text included, because a losing racer can
  // still read them after this call has returned.
  return RaceFallback(ctx, fallback_delay,
                      [dialer, net = std::string(network), destination, primaries, fallbacks](
                          const runtime::Context& racer_ctx, bool primary) {
                        return DialSerial(racer_ctx, dialer, net, destination, primary ? primaries : fallbacks);
                      });
}

Result<std::shared_ptr<Conn>> RaceFallback(const runtime::Context& ctx, runtime::Duration fallback_delay,
                                           const RaceDial& dial) {
  auto race = std::make_shared<Race>();
  auto [primary_ctx, cancel_primary] = runtime::WithCancel(ctx);
  auto [fallback_ctx, cancel_fallback] = runtime::WithCancel(ctx);
  // Armed before the primary starts, so the delay counts from its first attempt.
  auto timer = runtime::Timer::New(runtime::ClockFrom(ctx), std::max(fallback_delay, runtime::Duration::zero()));
  StartRacer(race, primary_ctx, dial, true);

  bool fallback_started = false;
  // Setting the flag takes the timer out of the loop's Select and keeps the fallback from being
  // started twice, whether the delay, a failure or a negative delay led here.
  auto start_fallback = [&] {
    fallback_started = true;
    timer->Stop();
    StartRacer(race, fallback_ctx, dial, false);
  };
  if (fallback_delay < runtime::Duration::zero()) start_fallback();
  std::optional<DialResult> primary_result, fallback_result;
  // Every return goes through here. Cancelling hurries a racer that is still dialing; firing the
  // signal frees one blocked on its send, which would otherwise wait forever. The winner's context
  // is cancelled as well, so a connection must not depend on the context it was dialed with.
  auto finish = [&](Result<std::shared_ptr<Conn>> out) {
    timer->Stop();
    cancel_primary();
    cancel_fallback();
    race->returned.Fire();
    return out;
  };
  for (;;) {
    std::optional<DialResult> got;
    runtime::RecvCase<DialResult> result_case(race->results, got);
    if (!fallback_started) {
      std::optional<runtime::MonoTime> fired;
      runtime::RecvCase<runtime::MonoTime> timer_case(timer->C(), fired);
      // Index 0 is the timer. No result was taken in that case, so the loop starts over and waits
      // for results alone.
      if (runtime::Select({&timer_case, &result_case}) == 0) {
        start_fallback();
        continue;
      }
    } else {
      runtime::Select({&result_case});
    }
    if (!got) continue;
    if (got->conn) return finish(got->conn);
    (got->primary ? primary_result : fallback_result) = *got;
    // Both sides have failed, in whichever order, and the preferred one's error is returned. If
    // the fallback fails first, only its result is kept and the loop goes on waiting for the
    // primary.
    if (primary_result && fallback_result) return finish(primary_result->err);
    // The preferred side failed first: no reason to wait for the delay.
    if (got->primary && !fallback_started) start_fallback();
  }
}

}  // namespace velkor::common::network
