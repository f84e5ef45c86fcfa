// The coordinator's interface checks losing and regaining a second uplink in
// the multi-leg topology of internet_lab_testing.h (eth0 10 ms and wlan0
// 25 ms each way, the resolvers on the relay's loopback). A multipath profile
// has a relay route session registered the way the tunnel's client does it;
// `ip link set down` on wlan0 (not the default) is timed until the
// relay-ready filter leaves wlan0 out and the session was told to re-plan.
// Then a probe run drops wlan0 from the lists, and `ip link set up` is timed
// until probe runs verified wlan0 again, its routes warmed up (the session
// is live), it is back in the filter and the session was told to re-plan
// after the warm-up. Each run starts a fresh coordinator, so no flap hold of
// an earlier run lengthens the way back.
//
// Bound of the detection: 10 failed pings 500 ms apart after the last answer
// plus one pass (5 s). Bound of the way back: 4 answered pings plus at most
// 12 s of warm-up. Ratio: detection bound over measured p95 (goal >= 1.0).
//
//   bench_iface-recover [--runs N]
#include <unistd.h>

#include <algorithm>
#include <any>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/timing.h"
#include "coordinator/internet_lab_testing.h"

namespace {

using namespace velkor;
using namespace std::chrono_literals;
namespace netns = tools::netns;
using coordinator::Coordinator;
using Steady = std::chrono::steady_clock;
using tools::impair::LegTopology;

constexpr const char* kProfile = "iface-recover-multipath";
constexpr double kDetectPings = 9 * 0.5;  // the 10th failed ping after the last answer
constexpr double kDetectPass = 0.5;       // plus one pass
constexpr double kDetectBound = kDetectPings + kDetectPass;
constexpr double kBackBound = 4 * 0.5 + 12.0;  // 4 answered pings plus the warm-up limit

bool ResolverRoutes(const LegTopology& t, size_t k) { return coordinator::testing::LabResolverRoutes(t, k); }

template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit, std::chrono::milliseconds step = 5ms) {
  auto end = Steady::now() + limit;
  while (Steady::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(step);
  }
  return pred();
}

using bench::LoadAverage;
using bench::Percentile;

// One coordinator with the interface checks on, in the client's namespace.
struct Run {
  std::shared_ptr<Coordinator> c;
  // The coordinator holds it weakly.
  std::shared_ptr<dialer::testing::FakeNetworkManager> network;
  runtime::CancelFunc cancel;
  std::mutex mu;
  std::vector<Steady::time_point> replans;  // the session's notifications

  size_t ReplansSince(Steady::time_point t) {
    std::lock_guard lock(mu);
    return static_cast<size_t>(std::count_if(replans.begin(), replans.end(), [&](auto at) { return at >= t; }));
  }
  Steady::time_point FirstReplanSince(Steady::time_point t) {
    std::lock_guard lock(mu);
    for (auto at : replans)
      if (at >= t) return at;
    return {};
  }
  bool WlanReady() {
    auto r = c->Planning().FilterRelayReadyInterfaces({"eth0", "wlan0"});
    return std::find(r.begin(), r.end(), "wlan0") != r.end();
  }
};

bool Start(const LegTopology& topo, Run& run) {
  auto network = run.network = std::make_shared<dialer::testing::FakeNetworkManager>();
  bool ok = false;
  topo.RunInClient([&] {
    network->finder = common::control::NewDefaultInterfaceFinder();
    if (network->finder->Update()) return;
    auto o = coordinator::testing::LabCoordinatorOptions(network);
    runtime::Context ctx;
    std::tie(ctx, run.cancel) = runtime::WithCancel(runtime::Background());
    run.c = Coordinator::New(ctx, o);
    coordinator::testing::RegisterLabMultipathSession(*run.c, kProfile, [&run](auto route) {
      if (route) return;  // a route update, not a re-plan
      std::lock_guard lock(run.mu);
      run.replans.push_back(Steady::now());
    });
    // The lab's resolvers are the chosen target: the best-ping choice among
    // presets is not what is timed here.
    run.c->Parts().internet->SetInternetPingTarget("lab");
    ok = !run.c->Start({1});
  });
  return ok;
}

void Stop(const LegTopology& topo, Run& run) {
  if (!run.c) return;
  topo.RunInClient([&] {
    run.cancel();
    (void)run.c->Close();
  });
  WaitFor([&] { return run.c->RunningTasks() == 0; }, 10s, 50ms);
  run.c.reset();
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 10;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
  }
  if (geteuid() != 0 || !netns::Have("ip") || !netns::Have("nft")) {
    std::fprintf(stderr, "bench_iface-recover needs root, ip and nft (network namespaces)\n");
    return 1;
  }
  auto made = coordinator::testing::MakeInternetLab("vkirec");
  if (!made.Ok()) {
    std::fprintf(stderr, "topology: %s\n", made.Err().Text().c_str());
    return 1;
  }
  auto topo = std::move(*made);
  std::string load_before = LoadAverage();

  std::vector<double> detect, marked_told, back, verified_in, warm_for;
  int failed = 0, never_filtered = 0, warmed = 0;
  for (int r = 0; r < runs; r++) {
    Run run;
    if (!Start(*topo, run)) {
      std::fprintf(stderr, "run %d: the coordinator did not start\n", r + 1);
      failed++;
      continue;
    }
    auto names = [&](bool v6) {
      size_t n = 0;
      for (const auto& i : run.c->Parts().interfaces->Verified(v6)) n += (i.Name == "eth0" || i.Name == "wlan0");
      return n;
    };
    // Both uplinks verified, pinged and healthy, wlan0 ready for legs.
    bool settled = WaitFor(
        [&] {
          return names(false) == 2 && names(true) == 2 &&
                 run.c->Parts().internet->InterfacePingWindow("wlan0").size() >= 6 &&
                 !run.c->Parts().interfaces->InterfaceInternetDown("wlan0") && run.WlanReady();
        },
        30s, 50ms);
    if (!settled) {
      std::fprintf(
          stderr,
          "run %d: the uplinks were not verified and pinged (IPv4 %zu, IPv6 %zu, wlan0 pings %zu eth0 %zu%s%s)\n",
          r + 1, names(false), names(true), run.c->Parts().internet->InterfacePingWindow("wlan0").size(),
          run.c->Parts().internet->InterfacePingWindow("eth0").size(),
          run.c->Parts().interfaces->InterfaceInternetDown("wlan0") ? ", down" : "", run.WlanReady() ? ", ready" : "");
      Stop(*topo, run);
      failed++;
      continue;
    }

    auto t0 = Steady::now();
    if (topo->SetLinkUp(1, false)) {
      std::fprintf(stderr, "run %d: link down failed\n", r + 1);
      Stop(*topo, run);
      failed++;
      continue;
    }
    // Each of the three: wlan0 marked down, out of the relay-ready filter,
    // the session told to re-plan.
    Steady::time_point marked{}, filtered{};
    auto none = Steady::time_point{};
    WaitFor(
        [&] {
          if (marked == none && run.c->Parts().interfaces->InterfaceInternetDown("wlan0")) marked = Steady::now();
          if (filtered == none && !run.WlanReady()) filtered = Steady::now();
          return marked != none && filtered != none && run.ReplansSince(t0) > 0;
        },
        std::chrono::milliseconds(static_cast<int>(kDetectBound * 2000)));
    auto since = [&](Steady::time_point at, Steady::time_point from) {
      return at == none ? -1.0 : std::chrono::duration<double>(at - from).count();
    };
    double m = since(marked, t0), f = since(filtered, t0), n = since(run.FirstReplanSince(t0), t0);
    bool gone = m >= 0 && f >= 0 && n >= 0;
    double d = gone ? std::max(f, n) : -1;
    if (gone) detect.push_back(d);
    if (m >= 0 && n >= 0) marked_told.push_back(std::max(m, n));
    if (f < 0) never_filtered++;

    // A probe run (what a link watch would start) drops wlan0 from the
    // lists, so coming back goes through verification and warm-up.
    topo->RunInClient([&] { run.c->Interfaces().FindAvailableInterfaces(); });
    bool dropped = names(false) == 1 && names(true) == 1;

    auto t1 = Steady::now();
    bool up = dropped && !topo->SetLinkUp(1, true) && ResolverRoutes(*topo, 1);
    double b = -1, v = -1, w = -1, nb = -1;
    if (up) {
      auto limit = std::chrono::milliseconds(static_cast<int>(kBackBound * 2000));
      // Probe runs every 250 ms until wlan0 is verified again.
      bool verified = WaitFor(
          [&] {
            topo->RunInClient([&] { run.c->Interfaces().FindAvailableInterfaces(); });
            return names(false) == 2;
          },
          limit, 250ms);
      auto since_warm = run.c->Parts().warmup->WarmingSince("wlan0");
      if (verified) v = since(Steady::now(), t1);
      if (since_warm) warmed++;
      Steady::time_point ready{}, warm_end{};
      WaitFor(
          [&] {
            if (warm_end == none && !run.c->Parts().warmup->InterfaceRouteWarming("wlan0")) warm_end = Steady::now();
            if (ready == none && run.WlanReady()) ready = Steady::now();
            return warm_end != none && ready != none && run.ReplansSince(warm_end - 50ms) > 0;
          },
          limit);
      if (since_warm && warm_end != none) w = std::chrono::duration<double>(warm_end - *since_warm).count();
      double rd = since(ready, t1);
      if (warm_end != none) nb = since(run.FirstReplanSince(warm_end - 50ms), t1);
      if (verified && rd >= 0 && nb >= 0) {
        b = std::max(rd, nb);
        back.push_back(b);
        verified_in.push_back(v);
        if (w >= 0) warm_for.push_back(w);
      }
    }
    std::printf("run %d: down %.3f s (marked %.3f s, out of the filter %.3f s, re-plan %.3f s), back %.3f s "
                "(verified %.3f s, warm-up %.3f s, re-plan %.3f s)\n",
                r + 1, d, m, f, n, b, v, w, nb);
    std::fflush(stdout);
    if (!gone || b < 0) failed++;
    Stop(*topo, run);
    // A failed way back leaves the link as it is: set it up again.
    if (b < 0) {
      (void)topo->SetLinkUp(1, true);
      (void)ResolverRoutes(*topo, 1);
    }
  }

  std::printf("runs: %d (failed %d)\n", runs, failed);
  std::printf("one-way delay: eth0 10 ms, wlan0 25 ms\n");
  std::printf("host load before: %s\n", load_before.c_str());
  std::printf("host load after: %s\n", LoadAverage().c_str());
  std::printf("runs where the relay-ready filter kept wlan0: %d\n", never_filtered);
  std::printf("marked down and re-plan p50: %.3f s, p95: %.3f s, max: %.3f s\n", Percentile(marked_told, 0.5),
              Percentile(marked_told, 0.95), Percentile(marked_told, 1.0));
  std::printf("detection p50: %.3f s, p95: %.3f s, max: %.3f s (bound %.1f s: 10 failed pings 500 ms apart %.1f s "
              "plus one pass %.1f s after the last answer)\n",
              Percentile(detect, 0.5), Percentile(detect, 0.95), Percentile(detect, 1.0), kDetectBound, kDetectPings, kDetectPass);
  std::printf("runs where wlan0 warmed up on its way back: %d\n", warmed);
  std::printf("way back verified p50: %.3f s, p95: %.3f s; warm-up p50: %.3f s, p95: %.3f s\n",
              Percentile(verified_in, 0.5), Percentile(verified_in, 0.95), Percentile(warm_for, 0.5),
              Percentile(warm_for, 0.95));
  std::printf("way back p50: %.3f s, p95: %.3f s, max: %.3f s (bound %.1f s: 4 answered pings plus 12 s warm-up)\n",
              Percentile(back, 0.5), Percentile(back, 0.95), Percentile(back, 1.0), kBackBound);
  double p95 = Percentile(detect, 0.95);
  std::printf("ratio: %.3f (detection bound over p95; goal: at least 1.0)\n", detect.empty() || p95 <= 0 ? 0.0 : kDetectBound / p95);
  return failed == 0 ? 0 : 1;
}
