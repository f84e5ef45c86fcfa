// Interface selection by network strategy, and the racing dial over the
// selected interfaces. The collector is the calling task; each racer posts
// its outcome over a rendezvous channel or, once the call has returned,
// closes what it got.
#include <algorithm>
#include <set>

#include "dialer/default.h"
#include "common/exceptions/exceptions.h"
#include "listener/control.h"
#include "common/network/network.h"
#include "runtime/chan.h"
#include "runtime/signal.h"
#include "runtime/task.h"
#include "runtime/timer.h"
#include "tun/monitor/monitor.h"

namespace velkor::dialer {

namespace {

using adapter::NetworkInterface;
using constant::InterfaceType;
using constant::NetworkStrategy;

// Which interfaces a call may use. DialNormal holds fallback back until the delay runs out or a
// primary fails, DialFastFallback starts both lists together, and ListenSerialInterfacePacket
// tries primary to its end before fallback.
struct Selection {
  std::vector<NetworkInterface> primary, fallback;
};

// Empty when there is no monitor or it knows no default interface. That changes two things further
// on: SelectInterfaces no longer narrows to the default interface, and ForInterface binds
// whichever interface it is given.
std::optional<int> DefaultIndex(adapter::NetworkManager& nm) {
  auto monitor = nm.InterfaceMonitor();
  if (!monitor) return std::nullopt;
  auto iface = monitor->DefaultInterface();
  if (!iface) return std::nullopt;
  return iface->Index;
}

// Keeps the order of all, whatever the order of types. An empty types list matches nothing, so
// callers test for it first and treat it as "no filter given".
std::vector<NetworkInterface> Filter(const std::vector<NetworkInterface>& all, const std::vector<InterfaceType>& types) {
  std::vector<NetworkInterface> out;
  for (const auto& i : all) {
    if (std::find(types.begin(), types.end(), i.Type) != types.end()) out.push_back(i);
  }
  return out;
}

// Splits the interfaces by strategy. Explicit types win over the default interface, and the
// default interface wins over the full list. Only the fallback strategy fills s.fallback; a
// strategy not handled here leaves both lists empty, which the callers report through NoInterface.
Selection SelectInterfaces(adapter::NetworkManager& nm, NetworkStrategy strategy,
                           const std::vector<InterfaceType>& network_type,
                           const std::vector<InterfaceType>& fallback_network_type, std::optional<int> default_index) {
  std::vector<NetworkInterface> all = nm.NetworkInterfaces();
  Selection s;
  if (strategy == constant::NetworkStrategyDefault) {
    if (!network_type.empty()) {
      s.primary = Filter(all, network_type);
    } else if (default_index) {
      // A default index that is not in the list leaves primary empty, and this strategy has no
      // fallback to make up for it.
      for (const auto& i : all) {
        if (i.Index == *default_index) s.primary.push_back(i);
      }
    } else {
      s.primary = all;
    }
  } else if (strategy == constant::NetworkStrategyFallback) {
    if (!network_type.empty()) {
      s.primary = Filter(all, network_type);
    } else if (default_index) {
      for (const auto& i : all) {
        if (i.Index == *default_index) {
          s.primary.push_back(i);
          break;
        }
      }
    } else {
      s.primary = all;
    }
    // An explicit fallback filter is applied as it is, so an interface whose type is in both
    // filters lands in both lists and is dialed twice.
    if (!fallback_network_type.empty()) {
      s.fallback = Filter(all, fallback_network_type);
    } else {
      // Without a fallback filter the rest of the interfaces become fallbacks. With indexes 2, 3
      // and 5 and default 3, primary is {3} and fallback is {2, 5}. With neither types nor a
      // default index, primary already holds all of them and fallback stays empty.
      std::set<int> taken;
      for (const auto& i : s.primary) taken.insert(i.Index);
      for (const auto& i : all) {
        if (!taken.count(i.Index)) s.fallback.push_back(i);
      }
    }
  } else if (strategy == constant::NetworkStrategyHybrid) {
    // Hybrid ignores the default interface: with no types given, all interfaces race at once as
    // primaries.
    s.primary = network_type.empty() ? all : Filter(all, network_type);
  }
  return s;
}

Error NoInterface() { return common::exceptions::New("no available network interface"); }

// The settings for one interface: bound to it unless it is the default one.
template <class Settings>
Settings ForInterface(const Settings& base, const NetworkInterface& iface, std::optional<int> default_index) {
  // Works on a copy, so one base can serve several interfaces without their bindings piling up on
  // it.
  Settings copy = base;
  if (!default_index || *default_index != iface.Index) {
    copy.control = listener::Append(copy.control, common::control::BindToInterface(nullptr, iface.Name, iface.Index));
  }
  return copy;
}

std::string Label(std::string_view verb, const NetworkInterface& iface) {
  return std::string(verb) + " " + iface.Name + " (" + std::to_string(iface.Index) + ")";
}

struct Outcome {
  std::shared_ptr<Conn> conn;
  Error err;
  bool primary = false;
};

// Shared by the collector and its racers through shared_ptr, because a racer may still be dialing
// when the collector has returned.
struct Race {
  // Capacity 0 means a send completes only when the collector takes the value. A connection is
  // thus either handed over or still owned by its racer; with a buffer, one could sit there unread
  // after the return and never be closed.
  runtime::Chan<Outcome> results{0};
  // Fired once by finish. It frees racers that would otherwise block forever on a send nobody
  // receives.
  runtime::Signal returned;
};

// late: what to do with a connection that arrives after the call returned.
void StartDial(const std::shared_ptr<Race>& race, runtime::Context ctx, PlatformDialer dialer, std::string network,
               Socksaddr destination, NetworkInterface iface, bool primary,
               std::function<void(bool primary)> on_late) {
  // The task captures its arguments by value, since it can outlive the call that started it; the
  // context, destination and interface must not be references into that call.
  runtime::Go(
      [=] {
        auto r = dialer.Dial(ctx, network, destination);
        Outcome out{r.Ok() ? *r : nullptr, r.Ok() ? Error() : common::exceptions::Cause(r.Err(), Label("dial", iface)),
                    primary};
        runtime::SendCase<Outcome> send(race->results, out);
        runtime::SignalCase gone(race->returned);
        // Index 1 is the returned signal: nobody took the outcome, so this task still owns the
        // connection and closes it. A late error is simply dropped.
        if (runtime::Select({&send, &gone}) == 1 && out.conn) {
          if (on_late) on_late(primary);
          (void)out.conn->Close();
        }
      },
      runtime::TaskOptions{.name = "dial-interface", .stack_size = runtime::kSmallStack});
}

struct Won {
  std::shared_ptr<Conn> conn;
  bool primary = false;
};

// Starts the primaries at once and the fallbacks when the delay ends or the first primary fails,
// whichever comes first. The first connection wins; errors are returned only when all dials of
// both lists have failed.
Result<Won> DialNormal(adapter::NetworkManager& nm, const runtime::Context& ctx, const PlatformDialer& base,
                       std::string_view network, const Socksaddr& destination, NetworkStrategy strategy,
                       const std::vector<InterfaceType>& types, const std::vector<InterfaceType>& fallback_types,
                       runtime::Duration delay) {
  std::optional<int> default_index = DefaultIndex(nm);
  Selection s = SelectInterfaces(nm, strategy, types, fallback_types, default_index);
  if (s.primary.empty() && s.fallback.empty()) return NoInterface();
  auto race = std::make_shared<Race>();
  std::string net(network);
  auto [primary_ctx, cancel_primary] = runtime::WithCancel(ctx);
  std::vector<runtime::CancelFunc> cancels{cancel_primary};
  for (const auto& i : s.primary) {
    StartDial(race, primary_ctx, ForInterface(base, i, default_index), net, destination, i, true, nullptr);
  }
  if (delay == runtime::Duration{}) delay = kDefaultInterfaceFallbackDelay;
  std::shared_ptr<runtime::Timer> timer;
  // With an empty primary list no failure can bring the fallbacks forward, so they wait out the
  // full delay.
  if (!s.fallback.empty()) timer = runtime::Timer::New(runtime::ClockFrom(ctx), delay);
  bool timer_pending = timer != nullptr;
  // Must run at most once, or the fallbacks would be dialed twice and the error count would pass
  // total. Clearing timer_pending first ensures that, as both callers run only while it is set.
  auto start_fallbacks = [&] {
    timer_pending = false;
    timer->Stop();
    // Derived from ctx, beside the primary context, so both groups keep dialing until one of them
    // wins.
    auto [fallback_ctx, cancel_fallback] = runtime::WithCancel(ctx);
    cancels.push_back(cancel_fallback);
    for (const auto& i : s.fallback) {
      StartDial(race, fallback_ctx, ForInterface(base, i, default_index), net, destination, i, false, nullptr);
    }
  };
  std::vector<Error> errors;
  // Counts fallbacks not yet started as well. The loop cannot end early on that account: the first
  // primary failure starts them, and their outcomes bring the count up to total.
  const size_t total = s.primary.size() + s.fallback.size();
  // Every way out stops the timer, cancels the dials left and lets late
  // winners close their connections.
  auto finish = [&](Result<Won> out) {
    if (timer) timer->Stop();
    // This also cancels the context of the dial that won, so a connection has to live on without
    // the context it was dialed with.
    for (auto& cancel : cancels) cancel();
    race->returned.Fire();
    return out;
  };
  for (;;) {
    std::optional<Outcome> got;
    runtime::RecvCase<Outcome> result_case(race->results, got);
    runtime::SignalCase done_case(ctx.Done());
    int chosen;
    if (timer_pending) {
      std::optional<runtime::MonoTime> fired;
      runtime::RecvCase<runtime::MonoTime> timer_case(timer->C(), fired);
      chosen = runtime::Select({&timer_case, &result_case, &done_case});
      if (chosen == 0) {
        start_fallbacks();
        continue;
      }
      // With the timer case in front, a result is index 1 and cancellation index 2. Taking one off
      // gives 0 and 1, the same numbers as the select without a timer, so the code below serves
      // both.
      chosen--;
    } else {
      chosen = runtime::Select({&result_case, &done_case});
    }
    if (chosen == 1) return finish(ctx.Err());
    if (!got) continue;
    if (got->conn) return finish(Won{got->conn, got->primary});
    errors.push_back(got->err);
    if (errors.size() == total) return finish(common::exceptions::Errors(errors));
    // A primary failed: start the fallbacks now.
    if (got->primary && timer_pending) start_fallbacks();
  }
}

// Used for a while after a fallback has won: dials both lists at once instead of waiting for the
// delay. The delay only serves here to judge whether a primary was quick enough to go back to the
// normal mode.
Result<Won> DialFastFallback(adapter::NetworkManager& nm, const runtime::Context& ctx, const PlatformDialer& base,
                             std::string_view network, const Socksaddr& destination, NetworkStrategy strategy,
                             const std::vector<InterfaceType>& types, const std::vector<InterfaceType>& fallback_types,
                             runtime::Duration delay, std::function<void()> clear_stamp) {
  std::optional<int> default_index = DefaultIndex(nm);
  Selection s = SelectInterfaces(nm, strategy, types, fallback_types, default_index);
  if (s.primary.empty() && s.fallback.empty()) return NoInterface();
  if (delay == runtime::Duration{}) delay = kDefaultInterfaceFallbackDelay;
  runtime::Clock& clock = runtime::ClockFrom(ctx);
  runtime::MonoTime start = clock.Now();
  auto race = std::make_shared<Race>();
  std::string net(network);
  // A primary that still connects within the delay clears the stamp.
  runtime::Clock* clock_ptr = &clock;
  // Runs in a racer whose connection came after the return. With a delay of 300 ms, a primary that
  // connects 250 ms after start clears the stamp, while one at 400 ms leaves it.
  auto on_late = [clock_ptr, start, delay, clear_stamp](bool primary) {
    if (primary && clock_ptr->Now() - start <= delay) clear_stamp();
  };
  for (const auto& i : s.primary) {
    StartDial(race, ctx, ForInterface(base, i, default_index), net, destination, i, true, on_late);
  }
  // Only the fallbacks get a context of their own. The primaries stay on the caller's ctx, so
  // finish leaves them running and a late one can still reach on_late.
  auto [fallback_ctx, cancel_fallback] = runtime::WithCancel(ctx);
  for (const auto& i : s.fallback) {
    StartDial(race, fallback_ctx, ForInterface(base, i, default_index), net, destination, i, false, nullptr);
  }
  std::vector<Error> errors;
  const size_t total = s.primary.size() + s.fallback.size();
  auto finish = [&](Result<Won> out) {
    cancel_fallback();
    race->returned.Fire();
    return out;
  };
  for (;;) {
    std::optional<Outcome> got;
    runtime::RecvCase<Outcome> result_case(race->results, got);
    runtime::SignalCase done_case(ctx.Done());
    if (runtime::Select({&result_case, &done_case}) == 1) return finish(ctx.Err());
    if (!got) continue;
    if (got->conn) return finish(Won{got->conn, got->primary});
    errors.push_back(got->err);
    if (errors.size() == total) return finish(common::exceptions::Errors(errors));
  }
}

}  // namespace

// Fills unset arguments from the dialer's own settings, picks the dial mode and unwraps the
// winner. Without a strategy or a living network manager it is a plain DialContext.
Result<std::shared_ptr<Conn>> DefaultDialer::DialParallelInterface(
    const runtime::Context& ctx, std::string_view network, const Socksaddr& destination,
    std::optional<NetworkStrategy> strategy, const std::vector<InterfaceType>& network_type,
    const std::vector<InterfaceType>& fallback_network_type, runtime::Duration fallback_delay) {
  if (!strategy) strategy = network_strategy_;
  auto network_manager = network_manager_.lock();
  if (!strategy || !network_manager) return DialContext(ctx, network, destination);
  const auto& types = network_type.empty() ? network_type_ : network_type;
  const auto& fallback_types = fallback_network_type.empty() ? fallback_network_type_ : fallback_network_type;
  // The call's delay comes first, then the dialer's. If both are zero, the dial functions put in
  // kDefaultInterfaceFallbackDelay.
  runtime::Duration delay = fallback_delay != runtime::Duration{} ? fallback_delay : network_fallback_delay_;
  // The racing path needs an address. The check stands after the DialContext branch, so that
  // branch still gets domains.
  if (!destination.IsIP()) return common::exceptions::New("domain not resolved");
  PlatformDialer base = common::network::NetworkName(network) == "tcp" ? dialer4_ : udp_dialer4_;
  // base is a copy, so this switches fast open off for this race only.
  base.fast_open = false;
  runtime::Clock& clock = runtime::ClockFrom(ctx);
  runtime::MonoTime last = LastFallback();
  // A zero stamp means no recent fallback win. Otherwise the fast mode holds while the stamp is
  // younger than kFastFallbackWindow.
  bool fast = last != runtime::MonoTime{} && clock.Now() - last < kFastFallbackWindow;
  // Late racers of the fast mode clear the stamp: they keep this dialer alive.
  auto clear_stamp = [self = shared_from_this()] { self->network_last_fallback_.store(0); };
  Result<Won> won = fast ? DialFastFallback(*network_manager, ctx, base, network, destination, *strategy, types,
                                            fallback_types, delay, clear_stamp)
                         : DialNormal(*network_manager, ctx, base, network, destination, *strategy, types,
                                      fallback_types, delay);
  if (!won.Ok()) return won.Err();
  // Only a fallback win in the normal mode sets the stamp. Fast-mode wins do not renew it, so once
  // the window ends the primaries get their head start again.
  if (!fast && !won->primary) {
    network_last_fallback_.store(
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch()).count());
  }
  return won->conn;
}

// Opens no race: tries the primaries in order, then the fallbacks, and returns the first socket
// that opens. With no race there is no delay to apply.
Result<std::shared_ptr<DatagramConn>> DefaultDialer::ListenSerialInterfacePacket(
    const runtime::Context& ctx, const Socksaddr& destination, std::optional<NetworkStrategy> strategy,
    const std::vector<InterfaceType>& network_type, const std::vector<InterfaceType>& fallback_network_type,
    runtime::Duration fallback_delay) {
  (void)fallback_delay;
  if (!strategy) strategy = network_strategy_;
  auto network_manager = network_manager_.lock();
  if (!strategy || !network_manager) return ListenPacket(ctx, destination);
  const auto& types = network_type.empty() ? network_type_ : network_type;
  const auto& fallback_types = fallback_network_type.empty() ? fallback_network_type_ : fallback_network_type;
  // Only a specific IPv4 destination narrows the socket to udp4. Domains, IPv6 and the unspecified
  // IPv4 address get udp.
  std::string network =
      destination.IsIP() && destination.Addr.Is4() && !destination.Addr.IsUnspecified() ? "udp4" : "udp";
  std::optional<int> default_index = DefaultIndex(*network_manager);
  Selection s = SelectInterfaces(*network_manager, *strategy, types, fallback_types, default_index);
  if (s.primary.empty() && s.fallback.empty()) return NoInterface();
  std::vector<Error> errors;
  for (const auto* list : {&s.primary, &s.fallback}) {
    for (const auto& i : *list) {
      auto conn = ForInterface(udp_listener_, i, default_index).Listen(network, "");
      if (conn.Ok()) return conn;
      errors.push_back(common::exceptions::Cause(conn.Err(), Label("listen", i)));
    }
  }
  // Reached only after at least one failure, since two empty lists returned earlier; the result
  // carries the error of each interface tried.
  return common::exceptions::Errors(errors);
}

}  // namespace velkor::dialer
