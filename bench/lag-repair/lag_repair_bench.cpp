// The coordinator's lag repair after a game session's entry stops carrying
// anything, in the multi-leg topology of internet_lab_testing.h (eth0 10 ms
// and wlan0 25 ms each way, the resolvers on the relay's loopback). Entries
// E1 and E2 answer the observer's probes on the relay's loopback (echo
// responders, no added delay). A multipath game-packet profile with two
// route connections on eth0 carries a tracked UDP flow of about 2.5 kB/s
// (a 64-byte datagram each way every 50 ms, echoed in the relay namespace);
// its live legs are the ones the tunnel reports for that case: UDP through
// E1 and TCP through E2. Each run starts a fresh coordinator and warms it
// 90 s, so that the observer's live rounds and explorations have made E2's
// path proven; then an nftables rule in the relay namespace drops
// everything sent to E1.
//
// Measured: from the drop until `PathDemoted` answers true for E1's path on
// eth0 with the move target E2 and the re-plan of the profile on eth0 has
// been told to its relay session. Bound: the first round after the fault
// (0.5 s), the 3 s probe time-out and the tick that files it (0.5 s), eleven
// more failed samples 500 ms apart (5.5 s), the 45 s severe confirmation and
// the 2 s re-plan delay: 56.5 s. Ratio: bound over the measured p95 (goal
// >= 1.0).
//
//   bench_lag-repair [--runs N] [--warm SECONDS]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/timing.h"
#include "common/bufio/extended.h"
#include "common/buf/buffer.h"
#include "common/io/io.h"
#include "common/logger/logger.h"
#include "common/metadata/addr.h"
#include "common/socket/socket.h"
#include "common/uuid/uuid.h"
#include "coordinator/internet_lab_testing.h"
#include "data/records.h"
#include "impair/entries_testing.h"

namespace {

using namespace velkor;
using namespace std::chrono_literals;
namespace netns = tools::netns;
namespace sock = common::socket;
using coordinator::Coordinator;
using Steady = std::chrono::steady_clock;
using tools::impair::LegTopology;

constexpr const char* kProfile = "lag-repair-game";
constexpr const char* kTag = "relayA-ipv4-udp";
constexpr const char* kE1 = "10.76.7.1";
constexpr const char* kE2 = "10.76.7.2";
constexpr const char* kGame = "10.76.7.9";  // the game server's echo
constexpr uint16_t kGamePort = 4000;
constexpr const char* kTable = "vklagr";
constexpr double kBound = 0.5 + 3.0 + 0.5 + 11 * 0.5 + 45.0 + 2.0;
constexpr auto kRunLimit = 120s;

double Seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

using bench::LoadAverage;
using bench::Percentile;

// The game server: echoes every datagram until stopped.
class GameEcho {
 public:
  bool Start(const LegTopology& topo) {
    topo.RunInRelay(0, [&] {
      auto s = sock::ListenUDP(sock::Address::Parse(kGame, kGamePort).Value());
      if (s.Ok()) socket_ = *s;
    });
    if (!socket_) return false;
    thread_ = std::thread([this] {
      uint8_t b[2048];
      while (!stop_.load()) {
        (void)socket_->SetReadDeadline(runtime::MonoTime(runtime::SystemClock().Now() + 200ms));
        sock::Address from;
        auto r = socket_->ReadFromAddress(b, &from);
        if (r.err || r.n == 0) continue;
        (void)socket_->WriteToAddress({b, r.n}, from);
      }
    });
    return true;
  }
  ~GameEcho() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (socket_) (void)socket_->Close();
  }

 private:
  std::shared_ptr<sock::UDPConn> socket_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

std::shared_ptr<const data::RelayRoute> Route() {
  auto r = std::make_shared<data::RelayRoute>();
  r->set_tag(kTag);
  for (const char* e : {kE1, kE2}) {
    auto* p = r->add_routes();
    p->add_hops()->set_ip(e);
    p->set_tcp_available(true);
    p->set_udp_available(true);
  }
  return r;
}

// The coordinator's lag repair lines with their times.
class StampedLog final : public common::logger::ContextLogger {
 public:
  void Log(common::logger::Level, std::string message) override {
    if (message.find("lag") == std::string::npos && message.find("route switch") == std::string::npos) return;
    std::lock_guard lock(mu_);
    lines_.emplace_back(Steady::now(), std::move(message));
  }
  void LogContext(const runtime::Context&, common::logger::Level level, std::string message) override {
    Log(level, std::move(message));
  }
  std::vector<std::pair<Steady::time_point, std::string>> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<Steady::time_point, std::string>> lines_;
};

struct Figures {
  std::optional<double> demoted, replanned, done;  // s after the drop
  // The observer's side: E1's first and twelfth failed sample on eth0 filed,
  // and the lag clock started.
  std::optional<double> first_failed, twelfth_failed, lag_since;
  std::string target;
  size_t replans_before_drop = 0;
  std::vector<std::string> lines;  // the repair's lines, stamped from the drop
  // Lag clock restarts and clears, and polls without flowing traffic.
  int lag_clock_starts = 0, lag_clock_clears = 0, not_flowing = 0;
  std::optional<double> last_lag_since;
};

// One run: a fresh coordinator in the client's namespace, the game flow, the
// warm-up, the drop and the wait.
class Run {
 public:
  explicit Run(const LegTopology& topo) : topo_(topo) {}

  bool Start() {
    network_ = std::make_shared<dialer::testing::FakeNetworkManager>();
    bool ok = false;
    topo_.RunInClient([&] {
      network_->finder = common::control::NewDefaultInterfaceFinder();
      if (network_->finder->Update()) return;
      auto o = coordinator::testing::LabCoordinatorOptions(network_);
      o.logger = log_;
      runtime::Context ctx;
      std::tie(ctx, cancel_) = runtime::WithCancel(runtime::Background());
      c_ = Coordinator::New(ctx, o);
      c_->Parts().internet->SetInternetPingTarget("lab");
      if (c_->Start({1})) return;
      route_ = Route();
      c_->Parts().relay_routes.Store(kTag, route_);
      // The profile's relay session: a null route is a re-plan.
      c_->Selection().RegisterRelayRouteSession(kTag, kProfile, session_, [this](auto route) {
        if (route) return;
        std::lock_guard lock(mu_);
        replans_.push_back(Steady::now());
      });
      auto local = sock::ListenUDP(sock::Address::Parse("0.0.0.0", 0).Value());
      if (!local.Ok()) return;
      adapter::InboundContext md;
      md.Network = "udp";
      md.ConnectionID = common::uuid::NewV4();
      md.Destination = common::metadata::ParseSocksaddrHostPort(kGame, kGamePort);
      auto profile = std::make_shared<data::Profile>();
      profile->set_id(kProfile);
      profile->set_flags(data::PROFILE_GAME_PACKET | data::PROFILE_MULTIPATH);
      md.Profile = profile;
      auto state = std::make_shared<data::ProfileState>();
      state->set_profileid(kProfile);
      state->set_route_connections(2);
      state->add_network_interfaces("eth0");
      md.ProfileState = state;
      md.RelayRoute = route_;
      game_ = c_->RoutedPacketConnection(runtime::Background(),
                                         std::make_shared<common::bufio::ExtendedUDPConn>(*local), md, nullptr,
                                         nullptr);
      ok = game_ != nullptr;
    });
    if (!ok) return false;
    flow_ = std::thread([this] { Flow(); });
    echoes_ = std::thread([this] { Echoes(); });
    return true;
  }

  Figures Measure(runtime::Duration warm) {
    Figures f;
    const auto warm_end = Steady::now() + warm;
    while (Steady::now() < warm_end) std::this_thread::sleep_for(100ms);
    {
      std::lock_guard lock(mu_);
      f.replans_before_drop = replans_.size();
    }
    const std::string e1 = kE1, e2 = kE2;
    if (!netns::Sh("ip netns exec " + topo_.RelayNs(0) + " nft add rule inet " + kTable + " in ip daddr " + e1 +
                   " drop"))
      return f;
    const auto t0 = Steady::now();
    const auto end = t0 + kRunLimit;
    const auto t0_mono = runtime::SystemClock().Now();
    std::optional<Steady::time_point> demoted_at;
    runtime::MonoTime lag_since{};
    auto observe = [&](Steady::time_point now) {
      auto a = c_->Parts().observer->Routes().Activity(kTag);
      if (!a) return;
      if (!c_->Parts().observer->hasFlowingTraffic(kTag)) f.not_flowing++;
      std::shared_lock lock(a->Mutex);
      if (!f.lag_since && a->LagSince != runtime::MonoTime{} && a->LagSince >= t0_mono) f.lag_since = Seconds(now - t0);
      if (a->LagSince != lag_since) {
        if (a->LagSince == runtime::MonoTime{}) {
          f.lag_clock_clears++;
        } else {
          f.lag_clock_starts++;
          f.last_lag_since = Seconds(now - t0);
          char stamp[32];
          std::snprintf(stamp, sizeof stamp, "%+.3f s ", Seconds(now - t0));
          f.lines.push_back(stamp + std::string("lag clock started on ") + a->LagKey);
          // The history of a path holds both networks' samples; the
          // leg key takes the newest one's.
          if (auto hist = a->PathProbeHistory.find("eth0|" + e1); hist != a->PathProbeHistory.end()) {
            int udp = 0, tcp = 0;
            for (const auto& x : hist->second) (x.Network == "tcp" ? tcp : udp) += x.Timestamp.mono >= t0_mono;
            f.lines.back() += " (E1's samples on eth0 since the drop: " + std::to_string(udp) + " udp, " +
                              std::to_string(tcp) + " tcp)";
          }
        }
        lag_since = a->LagSince;
      }
      auto h = a->PathProbeHistory.find("eth0|" + e1);
      if (h == a->PathProbeHistory.end()) return;
      int failed = 0;
      for (const auto& sample : h->second) failed += sample.Timestamp.mono >= t0_mono && sample.PacketLoss >= 100;
      if (!f.first_failed && failed >= 1) f.first_failed = Seconds(now - t0);
      if (!f.twelfth_failed && failed >= 12) f.twelfth_failed = Seconds(now - t0);
    };
    while (Steady::now() < end) {
      const auto now = Steady::now();
      observe(now);
      if (!demoted_at && c_->Parts().lag_repair.get()->PathDemoted("eth0", e1, "udp")) {
        demoted_at = now;
        f.demoted = Seconds(now - t0);
        f.target = c_->Parts().lag_repair.get()->PathMoveTarget("eth0", e1, "udp").value_or("");
      }
      if (demoted_at) {
        std::lock_guard lock(mu_);
        for (auto at : replans_) {
          if (at >= *demoted_at) {
            f.replanned = Seconds(at - t0);
            break;
          }
        }
      }
      if (f.replanned) break;
      std::this_thread::sleep_for(10ms);
    }
    if (f.demoted && f.replanned && f.target == e2) f.done = std::max(*f.demoted, *f.replanned);
    for (const auto& [at, line] : log_->Lines()) {
      char stamp[32];
      std::snprintf(stamp, sizeof stamp, "%+.3f s ", Seconds(at - t0));
      f.lines.push_back(stamp + line);
    }
    return f;
  }

  void Stop() {
    stop_ = true;
    if (flow_.joinable()) flow_.join();
    if (echoes_.joinable()) echoes_.join();
    if (game_) (void)game_->Close();
    if (!c_) return;
    topo_.RunInClient([&] {
      cancel_();
      c_->Selection().UnregisterRelayRouteSession(kTag, kProfile, session_);
      (void)c_->Close();
    });
    for (int i = 0; i < 200 && c_->RunningTasks() > 0; i++) std::this_thread::sleep_for(50ms);
    c_.reset();
  }

 private:
  // The game's datagrams every 50 ms, and the live legs the tunnel reports
  // (a record older than 15 s counts as gone) once a second.
  void Flow() {
    const auto to = common::metadata::ParseSocksaddrHostPort(kGame, kGamePort);
    const std::vector<adapter::RelayLeg> legs = {{"eth0", "udp", kE1, false}, {"eth0", "tcp", kE2, false}};
    const std::string payload(64, 'g');
    for (int i = 0; !stop_.load(); i++) {
      if (i % 20 == 0) c_->Selection().SetRelaySessionLegs(kProfile, kTag, session_, legs);
      (void)game_->WritePacket(common::buf::As(common::io::AsBytes(payload)), to);
      std::this_thread::sleep_for(50ms);
    }
  }
  void Echoes() {
    while (!stop_.load()) {
      (void)game_->SetReadDeadline(runtime::MonoTime(runtime::SystemClock().Now() + 200ms));
      auto b = common::buf::NewPacket();
      (void)game_->ReadPacket(*b);
    }
  }

  const LegTopology& topo_;
  std::shared_ptr<dialer::testing::FakeNetworkManager> network_;
  runtime::CancelFunc cancel_;
  std::shared_ptr<StampedLog> log_ = std::make_shared<StampedLog>();
  std::shared_ptr<Coordinator> c_;
  std::shared_ptr<const data::RelayRoute> route_;
  common::uuid::UUID session_ = common::uuid::NewV4();
  std::shared_ptr<adapter::PacketConn> game_;
  std::thread flow_, echoes_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Steady::time_point> replans_;
};

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  int warm_s = 90;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    if (std::strcmp(argv[i], "--warm") == 0 && i + 1 < argc) warm_s = std::max(0, std::atoi(argv[++i]));
  }
  if (geteuid() != 0 || !netns::Have("ip") || !netns::Have("nft")) {
    std::fprintf(stderr, "bench_lag-repair needs root, ip and nft (network namespaces)\n");
    return 1;
  }
  const auto started = Steady::now();
  auto made = coordinator::testing::MakeInternetLab("vklagr");
  if (!made.Ok()) {
    std::fprintf(stderr, "topology: %s\n", made.Err().Text().c_str());
    return 1;
  }
  auto topo = std::move(*made);
  std::vector<std::unique_ptr<tools::echoresponder::Responder>> responders;
  const std::string failed_entry =
      tools::impair::StartEntries(*topo, "10.76.7.0/24", {{kE1, 0}, {kE2, 0}}, responders);
  const std::string relay = "ip netns exec " + topo->RelayNs(0) + " ";
  if (!failed_entry.empty() || !netns::Sh(relay + "ip addr add " + kGame + "/32 dev lo") ||
      !netns::Sh(relay + "nft add table inet " + kTable) ||
      !netns::Sh(relay + "nft 'add chain inet " + kTable + " in { type filter hook input priority 0; }'")) {
    std::fprintf(stderr, "lab: %s\n", failed_entry.empty() ? "relay addresses or nftables" : failed_entry.c_str());
    return 1;
  }
  GameEcho echo;
  if (!echo.Start(*topo)) {
    std::fprintf(stderr, "the game server's echo did not start\n");
    return 1;
  }
  const std::string load_before = LoadAverage();

  std::vector<double> done, demoted;
  int failed = 0;
  for (int r = 0; r < runs; r++) {
    Run run(*topo);
    Figures f;
    if (run.Start()) {
      f = run.Measure(std::chrono::seconds(warm_s));
    } else {
      std::fprintf(stderr, "run %d: the coordinator or the game flow did not start\n", r + 1);
    }
    run.Stop();
    (void)netns::Sh(relay + "nft flush chain inet " + kTable + " in");
    auto text = [](const std::optional<double>& v) { return v ? std::to_string(*v) : std::string("-"); };
    std::printf("run %d: first failed sample %s s, twelfth %s s, lag clock from %s s, demoted %s s (target %s), "
                "re-plan %s s, re-plans during the warm-up %zu\n",
                r + 1, text(f.first_failed).c_str(), text(f.twelfth_failed).c_str(), text(f.lag_since).c_str(),
                text(f.demoted).c_str(), f.target.empty() ? "-" : f.target.c_str(), text(f.replanned).c_str(),
                f.replans_before_drop);
    std::printf("  lag clock: %d starts (the last at %s s), %d clears; polls without flowing traffic: %d\n",
                f.lag_clock_starts, text(f.last_lag_since).c_str(), f.lag_clock_clears, f.not_flowing);
    for (const auto& l : f.lines) std::printf("  %s\n", l.c_str());
    std::fflush(stdout);
    if (f.demoted) demoted.push_back(*f.demoted);
    if (f.done) {
      done.push_back(*f.done);
    } else {
      failed++;
    }
  }
  for (auto& r : responders) r->Stop();

  const double p95 = Percentile(done, 0.95);
  std::printf("runs: %d (not repaired %d)\n", runs, failed);
  std::printf("warm-up: %d s\n", warm_s);
  std::printf("one-way delay: eth0 10 ms, wlan0 25 ms\n");
  std::printf("host load before: %s\n", load_before.c_str());
  std::printf("host load after: %s\n", LoadAverage().c_str());
  std::printf("demoted p50: %.3f s, max: %.3f s\n", Percentile(demoted, 0.5), Percentile(demoted, 1.0));
  std::printf("demoted and re-planned p50: %.3f s, p95: %.3f s, min: %.3f s, max: %.3f s (bound %.1f s)\n",
              Percentile(done, 0.5), p95, done.empty() ? 0.0 : *std::min_element(done.begin(), done.end()),
              Percentile(done, 1.0), kBound);
  std::printf("wall time: %.0f s\n", Seconds(Steady::now() - started));
  std::printf("ratio: %.3f (bound over p95; goal: at least 1.0)\n",
              failed > 0 || p95 <= 0 ? 0.0 : kBound / p95);
  return failed == 0 ? 0 : 1;
}
