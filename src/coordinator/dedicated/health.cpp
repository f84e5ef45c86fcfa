/*
 * Probes running tunnels, records the result in their status, finds each exit's location once and
 * pings saved servers. ProbeLoop repeats ProbeOnce, which asks EchoTarget where to send the echo
 * and may start a location request through MaybeLocate; Check and Pings answer direct calls. The
 * store's mutex guards both the saved configurations and the running tunnels, and it is released
 * before echoes, pings and location requests. Background work goes through Spawn, whose count the
 * destructor waits on.
 */
#include "coordinator/dedicated/health.h"

#include <algorithm>

#include "common/exceptions/exceptions.h"
#include "data/records.h"
#include "runtime/task.h"

namespace velkor::coordinator::dedicated {

namespace ex = common::exceptions;

WireGuardHealth::WireGuardHealth(WireGuardStoreState* store, WireGuardTunnels* tunnels, HealthHost* host,
                                 runtime::Clock& clock, runtime::Context base)
    : store_(store), tunnels_(tunnels), host_(host), clock_(clock), base_(std::move(base)) {}

// Tasks use this object's members, so destruction blocks until the last one has finished.
WireGuardHealth::~WireGuardHealth() {
  std::unique_lock lock(tasks_mu_);
  tasks_cv_.wait(lock, [&] { return tasks_ == 0; });
}

// The count rises before the task starts, so the destructor cannot miss one that is still waiting
// to run.
void WireGuardHealth::Spawn(std::function<void()> fn) {
  {
    std::lock_guard lock(tasks_mu_);
    ++tasks_;
  }
  runtime::Go(
      [this, fn = std::move(fn)] {
        fn();
        std::lock_guard lock(tasks_mu_);
        // Notifying under the lock keeps the destructor from finishing, and destroying the
        // condition variable, during the call.
        if (--tasks_ == 0) tasks_cv_.notify_all();
      },
      {.name = "wg-health"});
}

// Stores its start time in the tunnel so that Check can probe against the same start. The first
// probe runs at once, without waiting an interval.
void WireGuardHealth::ProbeLoop(const runtime::Context& ctx, const std::string& config_id, const std::string& tag) {
  runtime::MonoTime started = clock_.Now();
  {
    std::lock_guard lock(store_->Mutex());
    auto& running = tunnels_->RunningLocked();
    if (auto it = running.find(config_id); it != running.end()) it->second->probe_started = started;
  }
  do {
    ProbeOnce(ctx, config_id, tag, started);
  } while (WaitFor(ctx, clock_, kProbeEvery));
}

// Prefers the echo address recorded in the running tunnel and asks the host only if there is none.
// A tunnel whose configuration is no longer saved then counts as off.
Result<HealthHost::EchoTarget> WireGuardHealth::EchoTarget(const std::string& config_id) {
  {
    std::lock_guard lock(store_->Mutex());
    auto& running = tunnels_->RunningLocked();
    auto it = running.find(config_id);
    if (it == running.end()) return ex::New("WireGuard is off");
    // The echo address and its relay both come from the carrier's session
    // (the status's relay may hold what a probe begun before the dial wrote).
    if (const WireGuardTunnels::Tunnel& t = *it->second; !t.echo_at.empty())
      return HealthHost::EchoTarget{t.echo_at, t.session && t.session->node ? t.session->node->id() : t.status.Relay};
    if (!store_->FindLocked(config_id)) return ex::New("WireGuard is off");
  }
  return host_->FindEchoTarget(config_id);
}

// A missing target or a failed echo does not end the probe: echo stays empty and the status is
// still updated from the handshake.
void WireGuardHealth::ProbeOnce(const runtime::Context& ctx, const std::string& config_id, const std::string& tag,
                                runtime::MonoTime started) {
  auto endpoint = host_->Endpoint(tag);
  if (!endpoint) return;
  std::string relay;
  std::optional<runtime::Duration> echo;
  if (auto target = EchoTarget(config_id); target.Ok()) {
    relay = target->relay_id;
    if (auto took = endpoint->Echo(ctx, target->addr); took.Ok()) echo = *took;
  }
  auto handshake = endpoint->LastHandshake();
  // A probe whose context has ended writes nothing, since its echo may have failed only because it
  // was stopped.
  if (ctx.Err()) return;
  std::optional<runtime::Duration> age;
  int64_t unix_secs = 0;
  if (handshake) {
    // If the wall clock was set back, a handshake can appear to lie ahead; one 2 s in the future
    // counts as age 0, not -2 s.
    age = std::max(clock_.Wall() - *handshake, runtime::Duration::zero());
    unix_secs = std::chrono::duration_cast<std::chrono::seconds>(handshake->time_since_epoch()).count();
  }
  runtime::Duration since = clock_.Now() - started;
  tunnels_->SetStatus(config_id, [&](adapter::WireGuardStatus& s) { ApplyProbe(s, relay, unix_secs, age, echo, since); });
  if (ProbeWantsLocation(age, echo)) MaybeLocate(config_id, endpoint);
}

// The locating flag is tested and set under one lock, so probes from ProbeLoop and Check cannot
// both start a request for the same tunnel.
void WireGuardHealth::MaybeLocate(const std::string& config_id, std::shared_ptr<ProbeEndpoint> endpoint) {
  {
    std::lock_guard lock(store_->Mutex());
    auto& running = tunnels_->RunningLocked();
    auto it = running.find(config_id);
    if (it == running.end() || it->second->locating) return;
    auto saved = store_->FindLocked(config_id);
    if (!saved || saved->Located) return;
    it->second->locating = true;
  }
  // A separate task keeps the probe from waiting for the request. It uses base_ because the
  // probe's context may end first: Check cancels its own as soon as ProbeOnce returns.
  Spawn([this, config_id, endpoint] {
    auto answer = endpoint->Locate(base_);
    bool located = false;
    {
      // The lock was free during the request, so the tunnel and the configuration are looked up
      // again; either may be gone.
      std::lock_guard lock(store_->Mutex());
      auto& running = tunnels_->RunningLocked();
      // Cleared on failure as well, so a later probe can try again.
      if (auto it = running.find(config_id); it != running.end()) it->second->locating = false;
      if (answer.Ok()) {
        auto& s = store_->StoreLocked();
        if (s.Configs) {
          for (auto& c : *s.Configs) {
            if (c.ID != config_id || c.Located) continue;
            c.IP = answer->Query;
            c.Country = answer->CountryCode;
            // The unsigned char parameter matters, as std::toupper is undefined for negative
            // values. "nl" becomes "NL".
            std::transform(c.Country.begin(), c.Country.end(), c.Country.begin(),
                           [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
            c.City = answer->City;
            c.Located = true;
            located = true;
          }
        }
        if (located) (void)store_->SaveLocked();
      }
    }
    if (!answer.Ok()) {
      host_->LogDebug("dedicated IP lookup: " + answer.Err().Text());
      return;
    }
    // Called after the lock is released, so the host can read the store from here.
    if (located) host_->EmitConfigs(config_id);
  });
}

// Pings the server on the calling thread while a probe of the running tunnel goes on in a task, so
// the wait is the longer of the two, not their sum. Only the ping is returned; the probe's
// findings go into the tunnel's status. An unknown id gives 0, like a ping without an answer.
int64_t WireGuardHealth::Check(const std::string& config_id) {
  std::optional<SavedWireGuard> saved;
  std::string tag;
  std::optional<runtime::MonoTime> started;
  {
    std::lock_guard lock(store_->Mutex());
    saved = store_->FindLocked(config_id);
    if (!saved) return 0;
    auto& running = tunnels_->RunningLocked();
    if (auto it = running.find(config_id); it != running.end()) {
      tag = it->second->tag;
      started = it->second->probe_started;
    }
  }
  std::shared_ptr<runtime::Signal> probed;
  // Without a running tunnel, or before its loop has set a start time, only the ping is done.
  if (!tag.empty() && started) {
    probed = std::make_shared<runtime::Signal>();
    Spawn([this, config_id, tag, started, probed] {
      auto [ctx, cancel] = runtime::WithTimeout(base_, std::chrono::seconds(4), &clock_);
      ProbeOnce(ctx, config_id, tag, *started);
      cancel();
      // Reached even when ProbeOnce returns early; otherwise the Wait below would not end.
      probed->Fire();
    });
  }
  int64_t ms = host_->PingServer(*saved);
  if (probed) probed->Wait();
  return ms;
}

// Pings all saved servers at the same time and returns when the last is done. The shared pointers
// keep the signal and counters alive for a task still inside Fire after this call has returned.
std::map<std::string, int64_t> WireGuardHealth::Pings() {
  std::vector<SavedWireGuard> configs;
  {
    std::lock_guard lock(store_->Mutex());
    auto& s = store_->StoreLocked();
    if (s.Configs) configs = *s.Configs;
  }
  auto out = std::make_shared<std::map<std::string, int64_t>>();
  auto mu = std::make_shared<std::mutex>();
  auto left = std::make_shared<std::atomic<size_t>>(configs.size());
  auto all = std::make_shared<runtime::Signal>();
  // With no configurations no task would fire the signal, and the wait would never end.
  if (configs.empty()) return {};
  for (const auto& c : configs) {
    Spawn([this, c, out, mu, left, all] {
      int64_t ms = host_->PingServer(c);
      {
        std::lock_guard lock(*mu);
        (*out)[c.ID] = ms;
      }
      // fetch_sub returns the value before the decrement: three tasks see 3, 2 and 1, and the one
      // that sees 1 fires. Each result is stored before its decrement, so the map is complete by
      // then.
      if (left->fetch_sub(1) == 1) all->Fire();
    });
  }
  all->Wait();
  std::lock_guard lock(*mu);
  return *out;
}

}  // namespace velkor::coordinator::dedicated
