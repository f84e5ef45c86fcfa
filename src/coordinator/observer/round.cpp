/*
 * Runs probes for a list of targets on worker threads and turns each outcome into a measured slot,
 * a lost slot or no slot. probeRound submits runners that share one Round; each takes the next
 * target, pings through probeRoutePath and stores the answer under mu. The caller waits for the
 * soft wait, the context or the last runner. After the soft wait it returns early, and a late
 * collector on the same workers hands in the rest. Once taken is set, further answers are dropped.
 */
#include "coordinator/observer/round.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>

#include "coordinator/optimize/paths.h"
#include "coordinator/optimize/probing.h"
#include "data/records.h"
#include "runtime/chan.h"
#include "runtime/signal.h"
#include "runtime/timer.h"

namespace velkor::coordinator::observer {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// What the workers, the caller and the late collector share; it outlives
// the call when probes run on past the soft wait.
struct Round {
  runtime::Context ctx;
  runtime::CancelFunc cancel;
  runtime::Clock* clock = nullptr;
  std::shared_ptr<RouteProbePool> pool;
  std::shared_ptr<ProbeWorkers> runners;
  std::string routeKey;
  std::vector<RouteProbeTarget> targets;
  int pings = 0;
  std::function<void(const RouteProbeTarget&)> afterResult;

  // Guards next, results, starts and taken. targets is filled before any runner is submitted and
  // only read afterwards, so it needs no lock.
  std::mutex mu;
  size_t next = 0;  // the next target a worker takes
  std::vector<std::optional<ProbedRouteSlot>> results;
  std::vector<std::optional<runtime::MonoTime>> starts;
  bool taken = false;  // results collected: later answers are dropped

  std::atomic<int> workers{0};
  runtime::Signal allDone;
  // Set while the late collection waits for all-done or the deadline.
  std::atomic<bool> lateArmed{false};

  // Under mu: lost slots for targets started kSilentLimit or more ago.
  void MarkSilentLocked(runtime::MonoTime now) {
    for (size_t i = 0; i < targets.size(); i++) {
      // With no answer by 500 ms, a target started at 0 ms becomes lost, while one started at 100
      // ms stays without a result.
      if (!results[i] && starts[i] && now - *starts[i] >= kSilentLimit) results[i] = SlotOf(targets[i], nullptr);
    }
  }

  void Work() {
    for (;;) {
      size_t i;
      {
        std::lock_guard lock(mu);
        if (ctx.Err() || next >= targets.size()) break;
        i = next++;
        starts[i] = clock->Now();
      }
      auto [measured, ok] = probeRoutePath(ctx, pool.get(), routeKey, pings, targets[i]);
      {
        std::lock_guard lock(mu);
        if (!ok) {
          // Having no client is not a loss: clearing the start keeps MarkSilentLocked from turning
          // this target into a lost slot.
          starts[i].reset();
        } else if (!taken) {
          results[i] = SlotOf(targets[i], measured.get());
        }
      }
      if (afterResult) afterResult(targets[i]);
    }
    // fetch_sub returns the count before the subtraction, so three runners see 3, 2 and 1, and the
    // last one fires.
    if (workers.fetch_sub(1) == 1) allDone.Fire();
  }
};

}  // namespace

std::shared_ptr<ProbeWorkers> SharedProbeWorkers() {
  // Never destroyed: its threads may still finish jobs while the process exits.
  static auto* shared = new std::shared_ptr<ProbeWorkers>(std::make_shared<ProbeWorkers>("probe-round"));
  return *shared;
}

std::string probeTargetKey(const RouteProbeTarget& t) {
  return t.iface + "|" + t.network + "|" + std::to_string(t.slot) + "|" + t.pathKey;
}

std::string probeLaneKey(const RouteProbeTarget& t) {
  std::string k = probeTargetKey(t);
  if (t.lane != 0) k += "#" + std::to_string(t.lane);
  return k;
}

std::string legKey(std::string_view iface, std::string_view network, std::string_view path_key) {
  std::string k(iface);
  k += "|";
  k += Lower(network);
  k += "|";
  k += path_key;
  return k;
}

std::vector<RouteProbeTarget> pickProbeLanes(const std::vector<RouteProbeTarget>& targets,
                                             const std::map<std::string, std::string>& straggling) {
  std::vector<RouteProbeTarget> out;
  for (const auto& t : targets) {
    for (int lane = 0; lane < kProbeLanes; lane++) {
      RouteProbeTarget c = t;
      c.lane = lane;
      // With lanes 0 and 1 of a target straggling, it goes out on lane 2; the lane it came with is
      // ignored.
      if (!straggling.count(probeLaneKey(c))) {
        out.push_back(std::move(c));
        break;
      }
    }
  }
  return out;
}

ProbedRouteSlot SlotOf(const RouteProbeTarget& t, const data::NodeRoute* measured) {
  ProbedRouteSlot s;
  s.Alt = t.alt;
  s.Slot = t.slot;
  s.PathKey = t.pathKey;
  s.Network = t.network;
  s.Iface = t.iface;
  // Nothing received and a latency of zero both count as lost, giving latency 0 with loss 100.
  if (measured != nullptr && measured->packet_received() > 0 && measured->avg_latency() > 0) {
    s.Latency = measured->avg_latency();
    s.PacketLoss = measured->packet_loss();
    s.Jitter = measured->jitter();
    s.Score = measured->score();
  } else {
    s.Latency = 0;
    s.PacketLoss = 100;
  }
  return s;
}

std::pair<RoutePtr, bool> probeRoutePath(const runtime::Context& ctx, RouteProbePool* pool,
                                         std::string_view route_key, int pings, const RouteProbeTarget& target) {
  // ok stays true for a missing route, no address or an ended context, so Work treats these as
  // lost; only a missing client gives false.
  if (!target.route || ctx.Err()) return {nullptr, true};
  auto addrs = routeChainIPs(target.route.get());
  if (addrs.empty()) return {nullptr, true};
  bool ipv6 = !(addrs.front().Is4() || addrs.front().Is4In6());
  // Holding this reference keeps the client object alive through doPing even if the pool drops its
  // entry meanwhile.
  PingerRef client = pool ? pool->get(route_key, addrs.front().String(), ipv6, target) : nullptr;
  if (!client) return {nullptr, false};
  return {doPing(ctx, addrs, client.get(), pings <= 0 ? 2 : pings), true};
}

ProbeRoundResult probeRound(const RoundEnv& env, std::shared_ptr<RouteProbePool> pool, const std::string& route_key,
                            std::vector<RouteProbeTarget> targets, runtime::Duration deadline, int pings,
                            int concurrency, runtime::Duration soft_wait, LateCallback late) {
  ProbeRoundResult out;
  runtime::Clock& clock = env.clock ? *env.clock : runtime::SystemClock();
  auto r = std::make_shared<Round>();
  std::tie(r->ctx, r->cancel) = runtime::WithTimeout(runtime::WithClock(env.ctx, clock), deadline, &clock);
  // Late probes read the clock after probeRound has returned, so a clock given in env must outlive
  // the round, not just the call.
  r->clock = &clock;
  r->pool = std::move(pool);
  r->runners = env.workers ? env.workers : SharedProbeWorkers();
  r->routeKey = route_key;
  r->pings = pings;
  r->afterResult = env.after_result;
  if (r->ctx.Err()) targets.clear();
  r->targets = std::move(targets);
  r->results.resize(r->targets.size());
  r->starts.resize(r->targets.size());

  // Five targets with concurrency 0 get one runner, three targets with concurrency 10 get three.
  // No targets give 0, which returns at once without calling late.
  int n = static_cast<int>(std::min<size_t>(std::max(concurrency, 1), r->targets.size()));
  if (n == 0) {
    r->cancel();
    return out;
  }
  // The soft wait runs from the round's start, before any probe.
  auto soft = std::make_shared<runtime::Signal>();
  std::shared_ptr<runtime::Timer> timer;
  if (soft_wait > runtime::Duration::zero() && late) {
    timer = runtime::Timer::AfterFunc(clock, soft_wait, [soft] { soft->Fire(); });
  }
  // Must be set before the first Submit, or a quick runner would count down from 0 and miss the
  // value that fires allDone.
  r->workers.store(n);
  auto tasks = env.tasks;
  // The round hands the shared workers concurrency runners, each taking the
  // next target: that bounds the probes in flight as a permit count would.
  for (int i = 0; i < n; i++) {
    if (tasks) (*tasks)++;
    r->runners->Submit([r, tasks] {
      r->Work();
      if (tasks) (*tasks)--;
    });
  }

  runtime::SignalCase soft_case(*soft);
  runtime::SignalCase ctx_case(r->ctx.Done());
  runtime::SignalCase done_case(r->allDone);
  int which = runtime::Select({&soft_case, &ctx_case, &done_case});
  if (timer) timer->Stop();

  auto collect = [&r](const std::vector<size_t>& which_ones) {
    std::vector<ProbedRouteSlot> slots;
    for (size_t i : which_ones) {
      if (r->results[i]) slots.push_back(*r->results[i]);
    }
    return slots;
  };
  std::vector<size_t> all(r->targets.size());
  for (size_t i = 0; i < all.size(); i++) all[i] = i;

  // Anything but the soft wait ends the round here: late is not called, and targets started under
  // 500 ms ago without an answer get no slot.
  if (which != 0) {
    r->cancel();
    std::lock_guard lock(r->mu);
    r->MarkSilentLocked(clock.Now());
    r->taken = true;
    out.done = collect(all);
    return out;
  }

  std::vector<size_t> pending;
  {
    // taken stays false here, so runners go on storing answers for the late collector.
    std::lock_guard lock(r->mu);
    for (size_t i = 0; i < r->targets.size(); i++) {
      if (r->results[i]) {
        out.done.push_back(*r->results[i]);
      } else {
        pending.push_back(i);
        out.pending.push_back(r->targets[i]);
      }
    }
  }
  // The late collector holds no thread while it waits: all-done or the end
  // of the context (whichever fires first) hands it to a worker.
  if (tasks) (*tasks)++;
  auto late_collect = std::make_shared<std::function<void()>>(
      [r, tasks, pending = std::move(pending), late = std::move(late)] {
        std::vector<ProbedRouteSlot> slots;
        {
          std::lock_guard lock(r->mu);
          // Marking and setting taken under one lock fixes the outcome: an answer arriving
          // afterwards can't change the slots handed to late.
          r->MarkSilentLocked(r->clock->Now());
          r->taken = true;
          for (size_t i : pending) {
            if (r->results[i]) slots.push_back(*r->results[i]);
          }
        }
        late(std::move(slots));
        r->cancel();
        if (tasks) (*tasks)--;
      });
  auto trigger = [r, late_collect] {
    // Both signals may fire; the exchange lets the first through and turns the second away.
    if (r->lateArmed.exchange(false)) r->runners->Submit([late_collect] { (*late_collect)(); });
  };
  // Armed before the hooks are attached, since a trigger that found the flag false would submit
  // nothing.
  r->lateArmed = true;
  r->allDone.OnFire(trigger);
  r->ctx.Done().OnFire(trigger);
  return out;
}

}  // namespace velkor::coordinator::observer
