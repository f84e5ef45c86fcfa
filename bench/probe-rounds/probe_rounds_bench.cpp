// The route observer's live rounds at scale: 10, 50 and 200 watched game
// routes, 8 targets each (four entries over two uplinks), probed by the
// observer's own monitoring loop against an echo responder that adds 5 ms.
// Beside it one thread sends the same probes through the same kind of
// client one after another. Printed: probes per second and CPU µs per
// probe of both, the tick's duration p99 against the 500 ms interval, how
// often a route was due with its last tick still running, the threads and
// sockets held; the ratio is the bare loop's CPU per probe over
// the observer's at 200 routes.
//
// The uplinks are two loopback address ranges (probes go out unbound): the
// benchmark runs on the shared machine without namespaces. A responder
// answers its datagrams one after another (the 5 ms in turn), so 32 of them
// on free ports share the entries; the clients reach an entry's responder
// port instead of 9998.
#include <dirent.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/bench.h"
#include "coordinator/observer/observer.h"
#include "coordinator/observer/targets.h"
#include "coordinator/optimize/paths.h"
#include "coordinator/optimize/probing.h"
#include "data/records.h"
#include "echo/udp/client.h"
#include "responder.h"

namespace velkor {
namespace {

using namespace std::chrono_literals;
using coordinator::observer::RouteProbeTarget;

using Ports = std::vector<int>;

// A real UDP echo client that sends to the entry's responder port.
class PortPinger final : public echo::probe::Pinger {
 public:
  PortPinger(const Ports* ports, std::atomic<int64_t>* probes)
      : client_(coordinator::observer::kProbeClientTimeout, echo::probe::Binding{}), ports_(ports), probes_(probes) {}
  Result<echo::probe::Reply> Ping(const common::netip::Addr& dest, const std::vector<echo::vrn::ChainInfo>& chain,
                                  uint32_t id, uint32_t seq, echo::vrn::ConstBytes data, int) override {
    probes_->fetch_add(1, std::memory_order_relaxed);
    int port = (*ports_)[std::hash<std::string>()(dest.String()) % ports_->size()];
    return client_.Ping(dest, chain, id, seq, data, port);
  }
  Error Close() override { return client_.Close(); }

 private:
  echo::udp::Client client_;
  const Ports* ports_;
  std::atomic<int64_t>* probes_;
};

double ProcessCPU() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double ThreadCPU() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

std::pair<int, int> ThreadsAndSockets() {
  int threads = 0, sockets = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (auto* e = readdir(d)) threads += e->d_name[0] != '.';
    closedir(d);
  }
  if (DIR* d = opendir("/proc/self/fd")) {
    while (auto* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char buf[64] = {};
      std::string p = std::string("/proc/self/fd/") + e->d_name;
      if (readlink(p.c_str(), buf, sizeof(buf) - 1) > 0 && std::strncmp(buf, "socket:", 7) == 0) sockets++;
    }
    closedir(d);
  }
  return {threads, sockets};
}

std::vector<RouteProbeTarget> TargetsOf(int route) {
  std::vector<RouteProbeTarget> out;
  for (int uplink = 0; uplink < 2; uplink++) {
    for (int entry = 0; entry < 4; entry++) {
      RouteProbeTarget t;
      t.pathKey = "127." + std::to_string(10 + uplink) + "." + std::to_string(route % 250) + "." +
                  std::to_string(entry + 1);
      t.route = coordinator::observer::RouteFromPathKey(t.pathKey);
      t.slot = static_cast<int64_t>(out.size());
      t.network = "udp";
      out.push_back(std::move(t));
    }
  }
  return out;
}

struct Outcome {
  double probesPerSec = 0, cpuPerProbe = 0, bareProbesPerSec = 0, bareCpuPerProbe = 0, p99 = 0;
  int threads = 0, sockets = 0;
  int64_t late = 0;
  uint64_t ticksInFlight = 0;
};

Outcome RunOnce(int routes, double seconds, const Ports* port) {
  std::atomic<int64_t> probes{0}, bare_probes{0};
  std::mutex mu;
  std::map<std::string, std::chrono::steady_clock::time_point> started;
  std::vector<double> ticks;
  coordinator::observer::ObserverHooks h;
  h.pool.new_pinger = [&](const common::control::Interface*, const RouteProbeTarget&)
      -> std::pair<coordinator::observer::PingerRef, coordinator::observer::CloseFunc> {
    auto p = std::make_shared<PortPinger>(port, &probes);
    return {p, [p] { (void)p->Close(); }};
  };
  h.probe_targets = [&](const std::string& key) {
    {
      std::lock_guard lock(mu);
      started[key] = std::chrono::steady_clock::now();
    }
    return TargetsOf(std::stoi(key.substr(1)));
  };
  h.emit = [&](std::string_view, std::any v) {
    auto ev = std::any_cast<adapter::RouteProbeEvent>(&v);
    std::lock_guard lock(mu);
    auto it = started.find(ev->RouteTag);
    if (it == started.end()) return;
    ticks.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - it->second).count());
  };
  auto obs = std::make_shared<coordinator::observer::RouteObserver>(h, runtime::Background());
  for (int r = 0; r < routes; r++) {
    std::string key = "r" + std::to_string(r);
    auto route = std::make_shared<data::RelayRoute>();
    route->set_tag(key);
    common::uuid::UUID id{};
    id.bytes[0] = static_cast<uint8_t>(r);
    id.bytes[1] = static_cast<uint8_t>(r >> 8);
    obs->StartWatching(key, route, true, id);
  }

  // The bare loop: the same probes through clients of its own, in turn.
  std::atomic<bool> stop{false};
  double bare_cpu = 0;
  std::thread bare([&] {
    std::vector<std::pair<std::vector<common::netip::Addr>, std::unique_ptr<PortPinger>>> clients;
    for (int r = 0; r < routes; r++) {
      for (auto& t : TargetsOf(r)) {
        clients.emplace_back(coordinator::routeChainIPs(t.route.get()), std::make_unique<PortPinger>(port, &bare_probes));
      }
    }
    double c0 = ThreadCPU();
    for (size_t i = 0; !stop.load(); i = (i + 1) % clients.size()) {
      auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), coordinator::observer::kRoundDeadline);
      (void)coordinator::doPing(ctx, clients[i].first, clients[i].second.get(), 1);
      cancel();
    }
    bare_cpu = ThreadCPU() - c0;
    for (auto& c : clients) (void)c.second->Close();
  });

  double cpu0 = ProcessCPU();
  auto t0 = std::chrono::steady_clock::now();
  obs->StartMonitoring(coordinator::observer::kMonitorPeriod);
  Outcome out;
  int samples = 0;
  while (std::chrono::steady_clock::now() - t0 < std::chrono::duration<double>(seconds)) {
    std::this_thread::sleep_for(1s);
    auto [th, so] = ThreadsAndSockets();
    out.threads = std::max(out.threads, th);
    out.sockets = std::max(out.sockets, so);
    samples++;
  }
  obs->StopMonitoring();
  out.ticksInFlight = obs->TicksFoundInFlight();
  stop = true;
  bare.join();
  for (int i = 0; i < 10000 && obs->RunningTasks() > 0; i++) std::this_thread::sleep_for(1ms);
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double cpu = ProcessCPU() - cpu0 - bare_cpu;
  out.probesPerSec = probes.load() / elapsed;
  out.cpuPerProbe = probes.load() > 0 ? cpu / probes.load() * 1e6 : 0;
  out.bareProbesPerSec = bare_probes.load() / elapsed;
  out.bareCpuPerProbe = bare_probes.load() > 0 ? bare_cpu / bare_probes.load() * 1e6 : 0;
  std::lock_guard lock(mu);
  if (!ticks.empty()) {
    std::sort(ticks.begin(), ticks.end());
    out.p99 = ticks[std::min(ticks.size() - 1, static_cast<size_t>(ticks.size() * 0.99))];
  }
  return out;
}

}  // namespace
}  // namespace velkor

// VELKOR_PROBE_SECONDS shortens each run (60 s by default).
const int summary = [] {
  velkor::bench::SetSummary([] {
    using namespace velkor;
    double seconds = 60;
    if (const char* env = std::getenv("VELKOR_PROBE_SECONDS")) seconds = std::atof(env);
    std::vector<std::unique_ptr<tools::echoresponder::Responder>> responders;
    static Ports ports;
    for (int i = 0; i < 32; i++) {
      tools::echoresponder::Options o;
      o.listen = "0.0.0.0";
      o.port = 0;
      o.delay_ms = 5;
      auto resp = tools::echoresponder::Responder::Start(o);
      if (!resp.Ok()) {
        std::fprintf(stderr, "responder: %s\n", resp.Err().Text().c_str());
        return;
      }
      ports.push_back((*resp)->UDPPort());
      responders.push_back(std::move(*resp));
    }
    double ratio = 0;
    for (int routes : {10, 50, 200}) {
      Outcome r = RunOnce(routes, seconds, &ports);
      std::string p = "routes_" + std::to_string(routes) + "_";
      bench::Report(p + "probes_per_s", r.probesPerSec);
      bench::Report(p + "cpu_us_per_probe", r.cpuPerProbe);
      bench::Report(p + "bare_probes_per_s", r.bareProbesPerSec);
      bench::Report(p + "bare_cpu_us_per_probe", r.bareCpuPerProbe);
      bench::Report(p + "tick_p99_ms", r.p99);
      bench::Report(p + "interval_ms", 500.0);
      bench::Report(p + "threads", static_cast<double>(r.threads));
      bench::Report(p + "sockets", static_cast<double>(r.sockets));
      // Passes that found a route due with its last tick still running.
      bench::Report(p + "ticks_found_in_flight", static_cast<double>(r.ticksInFlight));
      if (routes == 200 && r.cpuPerProbe > 0) ratio = r.bareCpuPerProbe / r.cpuPerProbe;
    }
    bench::Report("ratio", ratio);
  });
  return 0;
}();
