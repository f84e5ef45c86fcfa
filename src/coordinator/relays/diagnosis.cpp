// The relay service check, its background confirmation and the diagnosis
// of relays whose live traffic failed.
#include <algorithm>
#include <deque>

#include "common/control/bind.h"
#include "common/metadata/addr.h"
#include "common/socket/socket.h"
#include "coordinator/optimize/paths.h"
#include "coordinator/relays/health.h"
#include "data/records.h"
#include "json/badoption/duration.h"
#include "runtime/chan.h"
#include "runtime/signal.h"

namespace velkor::coordinator {

using common::logger::Level;
using PathPtr = std::shared_ptr<const data::NodeRoute>;

namespace {

// The empty name stands for a check not bound to an interface and adds nothing to the log line;
// "eth0" adds " on eth0".
std::string On(const std::string& iface) { return iface.empty() ? "" : " on " + iface; }
std::string Label(const std::string& addr, int ver, const std::string& transport) {
  return "relay " + addr + " " + ipVersionName(ver) + "-" + transport;
}
long long Ms(runtime::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// The family table of the diagnosis and the route keys.
struct FamilyRow {
  int ver;
  const char* family;
  const char* proto;
};
// The row order shapes results: relayAddrOf returns the first address it meets in this order, and
// relayDiagnosisPaths gathers paths in it before cutting the list to four. IPv4 rows come first,
// and udp before tcp within a family.
constexpr FamilyRow kFamilies[] = {{4, "ipv4", "udp"}, {4, "ipv4", "tcp"}, {6, "ipv6", "udp"}, {6, "ipv6", "tcp"}};

}  // namespace

// The default branch takes kUnknown as well as a value outside the enum, so a bad cast still gives
// a printable word.
std::string_view VerdictText(RelayVerdict v) {
  switch (v) {
    case RelayVerdict::kFine: return "fine";
    case RelayVerdict::kServiceDown: return "service-down";
    case RelayVerdict::kUnreachable: return "unreachable";
    default: return "unknown";
  }
}

// Anything but 6 counts as IPv4, so callers must pass 4 or 6. The text ends up in log labels such
// as "IPV4-udp".
std::string ipVersionName(int ver) { return ver == 6 ? "IPV6" : "IPV4"; }

// Cuts a route key at its family marker: "R-ipv6-tcp" gives "R". A marker at position 0 would
// leave an empty id, so such a key comes back whole, as does a key without a marker. "-ipv4-" is
// tried first, so "a-ipv4-b-ipv6-tcp" gives "a" although "-ipv6-" stands further right.
std::string relayIDFromRouteTag(std::string_view key) {
  for (std::string_view marker : {"-ipv4-", "-ipv6-"}) {
    size_t at = key.rfind(marker);
    if (at != std::string_view::npos && at > 0) return std::string(key.substr(0, at));
  }
  return std::string(key);
}

bool isIPv4Addr(std::string_view addr) {
  auto a = common::metadata::ParseAddr(addr);
  return a.IsValid() && a.Unmap().Is4();
}

// Gathers what a service check cannot do without: credentials and the server's port. The outputs
// are written only on success, so a caller must not read them after false.
bool RelayHealth::haveCheckPrerequisites(CredentialsPtr* creds, uint16_t* port) {
  CredentialsPtr c = hooks_.credentials ? hooks_.credentials() : nullptr;
  auto v = hooks_.server_version ? hooks_.server_version() : nullptr;
  // The range test has to come before the cast to uint16_t below, which would silently wrap a
  // larger number: 70000 would become 4464.
  if (!c || !v || v->port() <= 0 || v->port() > 65535) return false;
  *creds = std::move(c);
  *port = static_cast<uint16_t>(v->port());
  return true;
}

// ---- Internets and the check itself ----

std::vector<std::string> RelayHealth::relayCheckInternets(int ver) {
  // Names the interfaces a check should be bound to, where "" means one check without binding.
  // Callers use the result both to dial and as the key of the per-internet marks, so a machine
  // with one interface keeps its marks under "".
  std::vector<std::string> names;
  if (hooks_.available_interfaces) {
    for (auto& n : hooks_.available_interfaces(ver == 6))
      if (!n.empty()) names.push_back(std::move(n));
  }
  // With fewer than two named interfaces there is nothing to compare, so a single unbound check is
  // enough.
  if (names.size() < 2) return {""};
  if (hooks_.ordered_interfaces) names = hooks_.ordered_interfaces(std::move(names));
  std::vector<std::string> up;
  for (const auto& n : names)
    if (!hooks_.interface_internet_down || !hooks_.interface_internet_down(n)) up.push_back(n);
  // When every interface is reported down the whole list is used after all: a wrong report must
  // not leave the caller without an internet to check on.
  return up.empty() ? names : up;
}

// The one entry to a check for both the service check and the diagnosis. A check_relay_on hook
// replaces the network part entirely, which lets the callers' logic run on scripted answers.
Result<runtime::Duration> RelayHealth::checkRelayOn(const runtime::Context& ctx, const std::string& iface,
                                                    const data::NodeRoute* path, uint16_t port, bool tcp,
                                                    CredentialsPtr creds) {
  if (hooks_.check_relay_on) return hooks_.check_relay_on(ctx, iface, path, port, tcp, std::move(creds));
  return checkRelayOnDirect(ctx, iface, path, port, tcp, std::move(creds));
}

Result<runtime::Duration> RelayHealth::checkRelayOnDirect(const runtime::Context& ctx, const std::string& iface,
                                                          const data::NodeRoute* path, uint16_t port, bool tcp,
                                                          CredentialsPtr creds) {
  std::shared_ptr<common::control::InterfaceFinder> finder =
      iface.empty() || !hooks_.interface_finder ? nullptr : hooks_.interface_finder();
  common::control::Func bind;
  // Without a finder bind stays empty, and the dial below then sets no control function, leaving
  // the choice of interface to the system.
  if (finder) bind = common::control::BindToInterface(finder, iface, -1);
  using ConnPtr = std::shared_ptr<common::network::Conn>;
  RelayCheckDial dial = [bind, &ctx](std::string_view net_word,
                                     const common::metadata::Socksaddr& a) -> Result<ConnPtr> {
    auto addr = common::socket::FromSocksaddr(a);
    if (!addr.Ok()) return addr.Err();
    common::socket::Setup setup;
    setup.context = &ctx;
    // The family goes with the network word, as the binding reads it.
    std::string net = std::string(net_word) + (addr->Family() == AF_INET ? "4" : "6"), text = a.String();
    if (bind) {
      setup.control = [bind, net, text](common::network::RawConn& raw) { return bind(net, text, raw); };
    }
    if (net_word == "tcp") {
      // A TCP connect can block, so it gets the context's deadline; the UDP dial below takes none,
      // having no handshake to wait for.
      auto c = common::socket::DialTCPWith(*addr, ctx.Deadline().value_or(runtime::MonoTime{}), setup);
      if (!c.Ok()) return c.Err();
      return ConnPtr(*c);
    }
    auto c = common::socket::DialUDPWith(*addr, setup);
    if (!c.Ok()) return c.Err();
    return ConnPtr(*c);
  };
  return relayCheckHook(ctx, dial, path, port, tcp, std::move(creds));
}

// Tries up to at_most paths on each internet with a pool of workers and returns the first answer.
// The workers may go on after the return, so that the other internets still get their own result
// and marks. No value means that nothing answered, that there was nothing to try or that ctx had
// already ended.
std::optional<ServiceAnswer> RelayHealth::askRelayService(const runtime::Context& ctx, const std::string& label,
                                                          const std::vector<PathPtr>& paths, size_t at_most,
                                                          size_t workers, runtime::Duration timeout,
                                                          std::vector<std::string> ifaces, uint16_t port, int ver,
                                                          const std::string& transport, CredentialsPtr creds) {
  if (ifaces.empty()) ifaces.push_back("");
  size_t used = std::min(at_most, paths.size());
  if (used == 0 || ctx.Done().Fired()) return std::nullopt;

  struct Job {
    PathPtr path;
    size_t iface;
  };
  // Held by shared_ptr because workers outlive the call that started them; nothing in here may
  // point into the caller's stack. The mutex guards jobs and slot, while the vectors are filled
  // before the first worker starts and are not changed after that.
  struct Shared {
    std::vector<std::string> ifaces;
    std::vector<runtime::Context> iface_ctx;
    std::vector<runtime::CancelFunc> cancel;
    std::mutex mu;
    std::deque<Job> jobs;
    std::optional<ServiceAnswer> slot;  // one answer; later ones are dropped
    runtime::Signal answered, done;
    std::atomic<size_t> running{0};
  };
  auto sh = std::make_shared<Shared>();
  sh->ifaces = ifaces;
  for (size_t i = 0; i < ifaces.size(); i++) {
    // One cancellable context for each internet, so that an answer on one stops the remaining
    // checks there without touching the others.
    auto [c, cancel] = runtime::WithCancel(ctx);
    sh->iface_ctx.push_back(c);
    sh->cancel.push_back(cancel);
  }
  // Jobs are queued path by path: with two paths on eth0 and wlan0 the order is p1/eth0, p1/wlan0,
  // p2/eth0, p2/wlan0. An earlier path is thus started on all internets before a later one.
  for (size_t p = 0; p < used; p++) {
    if (!paths[p]) continue;
    for (size_t i = 0; i < ifaces.size(); i++) sh->jobs.push_back({paths[p], i});
  }
  size_t n = std::min(sh->jobs.size(), workers);
  // Reached when the paths are all null or workers is 0. No worker would then fire a signal, and
  // the Select at the end would wait forever.
  if (n == 0) {
    for (auto& c : sh->cancel) c();
    return std::nullopt;
  }
  bool tcp = transport == "tcp";
  // Set to the full number before the first Spawn; counting up while spawning could let a quick
  // worker see itself as the last one and fire done too early.
  sh->running.store(n);
  for (size_t w = 0; w < n; w++) {
    bool started = Spawn("relay-service-check", [this, sh, label, timeout, port, ver, transport, tcp, creds] {
      for (;;) {
        Job job;
        {
          std::lock_guard lock(sh->mu);
          if (sh->jobs.empty()) break;
          job = sh->jobs.front();
          sh->jobs.pop_front();
        }
        const runtime::Context& ic = sh->iface_ctx[job.iface];
        // The internet has answered already or the caller's context has ended: the job is dropped,
        // and the loop goes on to drain the queue.
        if (ic.Done().Fired()) continue;
        const std::string& iface = sh->ifaces[job.iface];
        auto [pc, pcancel] = runtime::WithTimeout(ic, timeout, &clock_);
        auto r = checkRelayOn(pc, iface, job.path.get(), port, tcp, creds);
        pcancel();
        if (!r.Ok()) {
          // A check broken off by the cancel of its internet says nothing about the relay, so it
          // is not logged as a failure.
          if (!ic.Done().Fired()) {
            Log(Level::kDebug, label + ": relay service check failed" + On(iface) +
                                   " path=" + nodeRoutePathKey(job.path.get()) + ": " + r.Err().Text());
          }
          continue;
        }
        // Ends the other checks on this internet only. The marks below are noted for each answer,
        // not just for the one returned, because the confirmation and the diagnosis later ask
        // whether the check is proven on a given internet.
        sh->cancel[job.iface]();
        marks_->noteRelayCheckWorks(iface, ver, transport);
        servers_->noteRouteServersAlive(job.path.get());
        bool offered = false;
        {
          std::lock_guard lock(sh->mu);
          if (!sh->slot) {
            sh->slot = ServiceAnswer{job.path, iface, *r};
            offered = true;
          }
        }
        // Fired outside the lock, since the woken caller takes the same mutex at once to read the
        // slot.
        if (offered) sh->answered.Fire();
      }
      // The last worker to leave releases the contexts and fires done, which wakes the caller when
      // no path answered.
      if (sh->running.fetch_sub(1) == 1) {
        for (auto& c : sh->cancel) c();
        sh->done.Fire();
      }
    });
    // A worker that did not start is counted off here in its place; otherwise the count would not
    // reach zero, and a caller without an answer would never wake.
    if (!started && sh->running.fetch_sub(1) == 1) {
      for (auto& c : sh->cancel) c();
      sh->done.Fire();
    }
  }
  runtime::SignalCase got(sh->answered), finished(sh->done);
  // Returns at the first answer or once the workers have finished. The slot alone decides the
  // result, so it does not matter which signal came first.
  runtime::Select({&got, &finished});
  std::lock_guard lock(sh->mu);
  return sh->slot;
}

// The quick check: at most three paths, with enough workers to start them together. Two internets
// and five paths give 3 * 2 = 6 jobs for 6 workers, so silence is known after about one probe
// timeout.
ServiceCheck RelayHealth::relayServiceCheck(const runtime::Context& ctx, const std::string& relay_id,
                                            const std::string& addr, int ver, const std::string& transport,
                                            const std::vector<PathPtr>& paths) {
  CredentialsPtr creds;
  uint16_t port = 0;
  if (!haveCheckPrerequisites(&creds, &port) || paths.empty()) return ServiceCheck::kUnknown;
  // A relay that is receiving traffic needs no probe, and the result is kUnknown, not kAnswered,
  // because the service was not asked.
  if (relayConnectionsReceiving(relay_id) > 0) return ServiceCheck::kUnknown;
  auto ifaces = relayCheckInternets(ver);
  std::string label = Label(addr, ver, transport);
  auto answer = askRelayService(ctx, label, paths, 3, 3 * ifaces.size(), kServiceProbeTimeout, ifaces, port, ver,
                                transport, creds);
  if (answer) {
    if (hooks_.clear_dropped_relay)
      hooks_.clear_dropped_relay(relay_id + (ver == 6 ? "-ipv6-" : "-ipv4-") + transport);
    Log(Level::kDebug, label + ": relay service answered" + On(answer->iface) + " in " +
                           std::to_string(Ms(answer->took)) + "ms path=" + nodeRoutePathKey(answer->path.get()));
    return ServiceCheck::kAnswered;
  }
  // Checks fail once the context ends, so silence counts only while it is alive.
  return ctx.Done().Fired() ? ServiceCheck::kUnknown : ServiceCheck::kSilent;
}

// Decides over three rounds whether a silent relay is really down, and calls confirm only then. An
// answer, a server known to be alive, an internet where the check is unproven, missing
// prerequisites or an ended context each leave the relay as it is.
void RelayHealth::confirmSilentRelay(const std::string& key, const std::string& addr, int ver,
                                     const std::string& transport, RelayRoutePtr route, const ConfirmFunc& confirm) {
  if (!route || route->routes().empty()) return;
  std::string label = Label(addr, ver, transport);
  std::vector<PathPtr> paths;
  for (const auto& p : route->routes()) paths.push_back(std::make_shared<const data::NodeRoute>(p));
  // Pauses before the rounds, not start times: the rounds begin at 0 s, about 15 s and about 60 s,
  // plus the time the earlier ones took.
  const runtime::Duration waits[] = {runtime::Duration::zero(), std::chrono::seconds(15), std::chrono::seconds(45)};
  std::vector<std::string> ifaces;
  for (int round = 1; round <= 3; round++) {
    if (!Wait(waits[round - 1])) return;
    CredentialsPtr creds;
    uint16_t port = 0;
    // Read anew in each round, as credentials or the port may change during the pauses.
    if (!haveCheckPrerequisites(&creds, &port)) return;
    ifaces = relayCheckInternets(ver);
    // Tries the full path list, unlike the quick check. Ten paths on two internets make 20 jobs
    // for 4 * 2 = 8 workers, so a round can last about three probe timeouts.
    auto answer = askRelayService(hooks_.ctx, label, paths, paths.size(), 4 * ifaces.size(), kConfirmProbeTimeout,
                                  ifaces, port, ver, transport, creds);
    if (answer) {
      Log(Level::kInfo, label + ": relay service answered" + On(answer->iface) + " in round " +
                            std::to_string(round) + " of its full verify in " + std::to_string(Ms(answer->took)) +
                            "ms path=" + nodeRoutePathKey(answer->path.get()) + " — kept");
      return;
    }
    if (hooks_.ctx.Done().Fired()) return;
    Log(Level::kDebug, label + ": full verify round " + std::to_string(round) + ": silent on all " +
                           std::to_string(paths.size()) + " paths on " + std::to_string(ifaces.size()) +
                           " internet(s)");
    if (servers_->serverAlive(addr)) {
      Log(Level::kInfo, label +
                            ": silent as a relay, but its server just carried another relay's path as an edge "
                            "(one container) — kept");
      return;
    }
  }
  std::string unproven;
  // Goes over the internets of the last round. One internet without a recent answer from some
  // relay is enough to keep this one, since the silence there may come from the network and not
  // from the relay.
  for (const auto& i : ifaces) {
    if (marks_->relayCheckProven(i, ver, transport, kCheckProvenForConfirm)) continue;
    if (!unproven.empty()) unproven += " ";
    unproven += i.empty() ? "this internet" : i;
  }
  if (!unproven.empty()) {
    Log(Level::kWarn, label + ": relay service silent on all " + std::to_string(paths.size()) +
                          " paths in 3 rounds, but no relay answered over " + ipVersionName(ver) + "-" + transport +
                          " on [" + unproven + "] in the last " + compactDuration(kCheckProvenForConfirm) +
                          " — kept: the check may be what fails there");
    return;
  }
  Log(Level::kWarn, label + ": relay service silent on all " + std::to_string(paths.size()) + " paths on " +
                        std::to_string(ifaces.size()) + " internet(s) in 3 rounds while other relays answer over " +
                        transport + " on each — confirmed down");
  if (confirm) confirm(key, addr, ver, transport, route);
}

// ---- Diagnosis ----

std::vector<DiagnosisPath> RelayHealth::relayDiagnosisPaths(const std::string& relay_id) {
  // A direct path has one hop, the relay itself, and is put before the longer ones: diagnoseRelay
  // accepts one failed direct path as proof, but needs two failures over longer paths. Paths
  // without hops are dropped, and the limit of four applies after the sorting.
  std::vector<DiagnosisPath> direct, longer;
  for (const auto& row : kFamilies) {
    RelayRoutePtr r = hooks_.relay_route ? hooks_.relay_route(relay_id + "-" + row.family + "-" + row.proto) : nullptr;
    if (!r) continue;
    for (const auto& p : r->routes()) {
      if (p.hops_size() == 0) continue;
      DiagnosisPath d{std::make_shared<const data::NodeRoute>(p), row.ver, row.proto};
      (p.hops_size() == 1 ? direct : longer).push_back(std::move(d));
    }
  }
  direct.insert(direct.end(), longer.begin(), longer.end());
  if (direct.size() > 4) direct.resize(4);
  return direct;
}

// Walks the paths one after another and, for each path, its internets in parallel. A path first
// has to echo; only then does a failed service check count against the relay. The first path with
// an answer ends the walk with kFine, and a verdict that cannot be reached stays kUnknown.
DiagnosisResult RelayHealth::diagnoseRelay(const runtime::Context& ctx, const std::string& relay_id) {
  DiagnosisResult out;
  if (relayConnectionsReceiving(relay_id) > 0) {
    out.verdict = RelayVerdict::kFine;
    return out;
  }
  CredentialsPtr creds;
  uint16_t port = 0;
  if (!haveCheckPrerequisites(&creds, &port)) return out;

  // Kept for each internet across the paths. echoed means that the chain check passed at least
  // once, and the vrn fields count service failures where the check was proven.
  struct Tally {
    bool echoed = false;
    int vrn_failed = 0;
    bool vrn_failed_direct = false;
  };
  std::map<std::string, Tally> tallies;
  const ChainVerifyHook& verify = hooks_.chain_verify ? hooks_.chain_verify : chainVerifyHook;
  for (const auto& dp : relayDiagnosisPaths(relay_id)) {
    if (ctx.Done().Fired()) break;
    auto ifaces = relayCheckInternets(dp.ver);
    for (const auto& i : ifaces) tallies[i];
    struct PathState {
      std::mutex mu;
      std::map<std::string, Tally>* tallies;
      bool answered = false;
      runtime::Signal all_done;
      std::atomic<size_t> left{0};
    };
    // Shared because the last worker may still be inside Fire when the waiter wakes. The tallies
    // it points to are a local of this function, so the wait below must not be given up early.
    auto ps = std::make_shared<PathState>();
    ps->tallies = &tallies;
    ps->left.store(ifaces.size());
    bool one_hop = dp.route->hops_size() == 1;
    for (const auto& iface : ifaces) {
      bool started = Spawn("relay-diagnosis", [this, ps, dp, iface, ctx, port, creds, one_hop, &verify] {
        // Counts the worker off on every way out, including the early return when the chain does
        // not echo. Being declared first it is destroyed last, after the lock is released and the
        // tallies are written.
        struct Leave {
          PathState& s;
          ~Leave() {
            if (s.left.fetch_sub(1) == 1) s.all_done.Fire();
          }
        } leave{*ps};
        if (!verify(*this, ctx, iface, dp.route.get(), dp.proto)) return;
        auto [pc, pcancel] = runtime::WithTimeout(ctx, kServiceProbeTimeout, &clock_);
        auto r = checkRelayOn(pc, iface, dp.route.get(), port, dp.proto == "tcp", creds);
        pcancel();
        if (r.Ok()) marks_->noteRelayCheckWorks(iface, dp.ver, dp.proto);
        // A failure counts only where some relay answered lately over the same internet, family
        // and transport. Otherwise the path is merely marked as echoed, which later makes the
        // internet weak.
        bool proven = !r.Ok() && marks_->relayCheckProven(iface, dp.ver, dp.proto, kCheckProvenForDiagnosis);
        std::lock_guard lock(ps->mu);
        Tally& t = (*ps->tallies)[iface];
        t.echoed = true;
        if (r.Ok()) {
          ps->answered = true;
        } else if (proven) {
          t.vrn_failed++;
          if (one_hop) t.vrn_failed_direct = true;
        }
      });
      if (!started && ps->left.fetch_sub(1) == 1) ps->all_done.Fire();
    }
    // With no internets there are no workers to fire the signal, and waiting would hang.
    if (!ifaces.empty()) ps->all_done.Wait();
    out.paths_checked++;
    if (dp.route->hops_size() > 1) out.edge_paths_checked++;
    std::lock_guard lock(ps->mu);
    if (ps->answered) {
      out.verdict = RelayVerdict::kFine;
      out.echo_answered = true;
      return out;
    }
  }
  int failed = 0, weak = 0;
  for (const auto& [i, t] : tallies) {
    // An internet over which nothing echoed neither supports nor blocks the verdict.
    if (!t.echoed) continue;
    out.echo_answered = true;
    // One failure over a direct path or two over longer ones convict: a single edge path may fail
    // because of its edge.
    if (t.vrn_failed_direct || t.vrn_failed >= 2) {
      failed++;
    } else {
      weak++;
    }
  }
  // One weak internet blocks kServiceDown: a proven failure on eth0 next to an unproven one on
  // wlan0 gives kUnknown.
  if (failed > 0 && weak == 0) {
    out.verdict = RelayVerdict::kServiceDown;
  } else if (!out.echo_answered && out.paths_checked > 0 && !ctx.Done().Fired()) {
    out.verdict = RelayVerdict::kUnreachable;
  }
  return out;
}

std::string RelayHealth::relayAddrOf(const std::string& relay_id) {
  for (const auto& row : kFamilies) {
    RelayRoutePtr r = hooks_.relay_route ? hooks_.relay_route(relay_id + "-" + row.family + "-" + row.proto) : nullptr;
    if (r && !r->addr().empty()) return r->addr();
  }
  return "";
}

// Starts a background diagnosis, at most one for a relay in kDiagnosisEvery. The time is noted
// under the lock before the start, so of two simultaneous callers one gets false.
bool RelayHealth::scheduleRelayDiagnosis(const std::string& relay_id, const std::string& trigger) {
  if (relay_id.empty()) return false;
  runtime::MonoTime now = clock_.Now();
  {
    std::lock_guard lock(diagnosis_mu_);
    auto it = diagnosed_at_.find(relay_id);
    if (it != diagnosed_at_.end() && now - it->second < kDiagnosisEvery) return false;
    diagnosed_at_[relay_id] = now;
  }
  runtime::MonoTime held{};
  // After a lost session the relay is held out of new choices while the diagnosis runs, unless
  // another connection is receiving through it. The hold lasts no longer than the diagnosis may
  // take.
  if (trigger == kLostSessionTrigger && relayConnectionsReceiving(relay_id) == 0) {
    held = now + kDiagnosisTimeout;
    for (const auto& row : kFamilies)
      marks_->markRelayRouteUnavailable(relay_id + "-" + row.family + "-" + row.proto, kDiagnosisTimeout);
  }
  const bool started = Spawn("relay-diagnosis", [this, relay_id, trigger, held] {
    auto [ctx, cancel] = runtime::WithTimeout(runtime::WithClock(hooks_.ctx, clock_), kDiagnosisTimeout, &clock_);
    DiagnosisResult r = diagnoseRelay(ctx, relay_id);
    cancel();
    applyRelayDiagnosis(relay_id, trigger, r);
    // Neither fine nor down: the relay is as choosable as before the loss.
    if (held != runtime::MonoTime{} && r.verdict != RelayVerdict::kServiceDown) releaseHeld(relay_id, held);
  });
  if (!started && held != runtime::MonoTime{}) releaseHeld(relay_id, held);
  return true;
}

// The end time of the hold is passed along as the bound for what may be released.
void RelayHealth::releaseHeld(const std::string& relay_id, runtime::MonoTime held) {
  std::vector<std::string> keys;
  for (const auto& row : kFamilies) keys.push_back(relay_id + "-" + row.family + "-" + row.proto);
  marks_->releaseUpTo(keys, held);
}

// Turns a verdict into marks, logs and reports. kFine clears marks and streak, kServiceDown sets
// them, and kUnreachable is reported without marking the relay.
void RelayHealth::applyRelayDiagnosis(const std::string& relay_id, const std::string& trigger,
                                      const DiagnosisResult& r) {
  std::string addr = relayAddrOf(relay_id);
  auto report = [&](const char* kind) {
    adapter::FailedRelayReport f;
    f.RelayID = relay_id;
    f.RelayAddr = addr;
    f.Kind = kind;
    f.Trigger = trigger;
    f.EchoAnswered = r.echo_answered;
    f.PathsChecked = r.paths_checked;
    f.EdgePathsChecked = r.edge_paths_checked;
    ReportFailedRelay(f);
  };
  switch (r.verdict) {
    case RelayVerdict::kFine:
      marks_->forgetRelayDown(relay_id);
      Log(Level::kInfo, "relay " + relay_id + ": relay service answers (after " + trigger + ") — the relay is fine");
      for (const auto& row : kFamilies)
        marks_->clearRelayRouteUnavailable(relay_id + "-" + row.family + "-" + row.proto);
      return;
    case RelayVerdict::kServiceDown: {
      auto [d, fresh] = marks_->noteRelayDown(relay_id, clock_.Now());
      Log(Level::kWarn, "relay " + relay_id + ": echo answers but this version's relay service does not (after " +
                            trigger + ") — avoiding it for " + compactDuration(d));
      for (const auto& row : kFamilies)
        marks_->markRelayRouteUnavailable(relay_id + "-" + row.family + "-" + row.proto, d);
      // A repeated verdict gets the rest of the running mark with fresh false; its recheck is
      // scheduled already, and a second one would be superfluous.
      if (fresh) recheckRelayLater(relay_id, d);
      if (hooks_.notify_path_event) {
        adapter::RelayPathEvent e;
        e.Kind = "relay-service-down";
        e.RouteTag = relay_id;
        e.Destination = trigger;
        hooks_.notify_path_event(std::move(e));
      }
      report("service-down");
      if (hooks_.report_relay_problem) hooks_.report_relay_problem(relay_id, "relay-service-down");
      return;
    }
    case RelayVerdict::kUnreachable:
      Log(Level::kDebug, "relay " + relay_id + ": no echo either (after " + trigger + ") — not reachable from here");
      report("unreachable");
      if (hooks_.report_relay_problem) hooks_.report_relay_problem(relay_id, "relay-unreachable");
      return;
    default:
      Log(Level::kDebug, "relay " + relay_id + ": diagnosis after " + trigger + ": unknown");
      return;
  }
}

// Diagnoses the relay again shortly before its mark ends, so a relay still down is marked anew
// without a gap. With kRecheckBefore at 15 s, a mark of 120 s is rechecked after 105 s; a mark no
// longer than that gets no recheck.
void RelayHealth::recheckRelayLater(const std::string& relay_id, runtime::Duration d) {
  if (d <= kRecheckBefore) return;
  // The timer holds a weak pointer, so a pending recheck does not keep the object alive.
  std::weak_ptr<RelayHealth> weak = weak_from_this();
  clock_.Schedule(clock_.Now() + (d - kRecheckBefore), [weak, relay_id] {
    auto self = weak.lock();
    if (!self || self->hooks_.ctx.Done().Fired()) return;
    self->scheduleRelayDiagnosis(relay_id, "recheck");
  });
}

}  // namespace velkor::coordinator
