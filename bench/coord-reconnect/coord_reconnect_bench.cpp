// The coordinator's way back to a synced link: the test coordination server
// (TLS, its own certificate) in namespace B, the coordinator in A, 5 ms each
// way through tools/impair. The server closes the link (close 1000), and,
// separately, goes silent (stops reading); each case is timed from the
// server's act until the coordinator is connected and its sync has ended
// again. Beside each, the bound the link's timers set: the 2 s reconnect
// wait (plus the 15 s read deadline when silent), three round trips for the
// TCP, TLS and WebSocket handshakes and eight for the sync exchanges.
// Ratio: the lower of bound over measured (goal: at least 0.9).
//
//   bench_coord-reconnect [--rounds N]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <any>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "common/http/client.h"
#include "common/socket/address.h"
#include "common/socket/socket.h"
#include "coordinator/coordinator.h"
#include "impair/path.h"
#include "impair/relay_process.h"
#include "tls/tls.h"

namespace {

using namespace velkor;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

constexpr int kOneWayMs = 5;
constexpr double kRTT = 2 * kOneWayMs / 1000.0;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Synced links, counted by the listener when the sync's end is announced.
struct Progress {
  std::mutex mu;
  std::condition_variable cv;
  int synced = 0;
  Steady::time_point last;

  void Synced() {
    std::lock_guard lock(mu);
    ++synced;
    last = Steady::now();
    cv.notify_all();
  }
  // The time of the sync after the n-th, within limit.
  bool WaitPast(int n, std::chrono::seconds limit, Steady::time_point* at) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, limit, [&] { return synced > n; })) return false;
    *at = last;
    return true;
  }
  int Count() {
    std::lock_guard lock(mu);
    return synced;
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // rounds show as they end
  int rounds = 2;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  if (geteuid() != 0) {
    std::fprintf(stderr, "bench_coord-reconnect needs root (network namespaces)\n");
    return 77;
  }
  auto path = tools::impair::Path::Create("vkcr", kOneWayMs);
  if (!path.Ok()) {
    std::fprintf(stderr, "impaired path: %s\n", path.Err().Text().c_str());
    return 1;
  }
  fs::path dir = fs::temp_directory_path() / ("velkor-coord-reconnect-" + std::to_string(getpid()));
  fs::create_directories(dir);
  auto pem = tls::GenerateCertificate(nullptr, nullptr, {}, "coord.test",
                                      runtime::WallTime(std::chrono::system_clock::now() + 24h));
  if (!pem.Ok()) {
    std::fprintf(stderr, "certificate: %s\n", pem.Err().Text().c_str());
    return 1;
  }
  std::ofstream(dir / "cert.pem") << pem->certificate;
  std::ofstream(dir / "key.pem") << pem->key;
  const std::string d = dir.string();
  if (::mkfifo((dir / "in").c_str(), 0600) != 0) return 1;
  int fifo = ::open((dir / "in").c_str(), O_RDWR | O_CLOEXEC);
  auto server = std::make_unique<tools::impair::NetnsProcess>(
      (*path)->NamespaceB(),
      std::vector<std::string>{"/bin/sh", "-c",
                               std::string("COORDSERVER_HOST=") + tools::impair::Path::kAddrB + " exec " VELKOR_PYTHON
                               " " VELKOR_COORDSERVER " --proto-dir " VELKOR_COORDSERVER_PROTO " --cert " + d +
                                   "/cert.pem --key " + d + "/key.pem <" + d + "/in >" + d + "/ports"},
      dir / "server.log");
  uint16_t ws = 0, control = 0;
  for (int i = 0; i < 200 && control == 0; ++i) {
    std::this_thread::sleep_for(100ms);
    std::istringstream ports(ReadAll(dir / "ports"));
    std::string word;
    unsigned port;
    while (ports >> word >> port) {
      if (word == "ws") ws = static_cast<uint16_t>(port);
      if (word == "control") control = static_cast<uint16_t>(port);
    }
  }
  if (control == 0) {
    std::fprintf(stderr, "the test server did not start: %s\n", ReadAll(dir / "server.log").c_str());
    return 1;
  }
  // One exchange with the control port, from the server's own namespace.
  auto act = [&](const std::string& target, const std::string& body) {
    (*path)->RunInB([&] {
      auto tcp = common::socket::DialTCP(*common::socket::Address::Parse(tools::impair::Path::kAddrB, control));
      if (!tcp.Ok()) return;
      common::http::Request r;
      r.method = "POST";
      r.host = tools::impair::Path::kAddrB;
      r.target = target;
      r.body = body;
      r.headers = {{"Content-Type", "application/json"}};
      (void)common::http::RoundTrip(runtime::Background(), runtime::SystemClock(), *tcp, r,
                                    runtime::SystemClock().Now() + 10s);
    });
  };

  Progress progress;
  double worst_close = 0, worst_silent = 0;
  bool ok = true;
  (*path)->RunInA([&] {
    coordinator::CoordinatorOptions o;
    o.startup_out = nullptr;
    o.hardware_root = "/nonexistent";
    o.dialer.roots = {pem->certificate};
    std::string address = std::string(tools::impair::Path::kAddrB) + ":" + std::to_string(ws);
    // The server's name stands for B's address.
    o.dialer.dial = [address](const runtime::Context& ctx, const std::string&) {
      return coordinator::SystemDial(ctx, address);
    };
    auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
    auto c = coordinator::Coordinator::New(ctx, o);
    c->Messages().Listen([&](std::string_view event, const std::any& value) {
      if (event == "sync-state" && std::any_cast<adapter::SyncState>(value).Done) progress.Synced();
    });
    // Stage 3's heartbeats keep the link's write deadline, and so its pings, alive.
    for (uint8_t stage : {1, 2, 3}) (void)c->Start({stage});
    c->Parts().session->SetSyncTransportMode(coordinator::kTransportWebSocket);
    c->Parts().session->AppendDiscoveredEndpoints({"coord.test:" + std::to_string(ws)});
    c->Parts().session->SetToken("bench-token");
    if (Error err = c->Parts().session->Connect()) {
      std::fprintf(stderr, "connect: %s\n", err.Text().c_str());
      ok = false;
    }
    Steady::time_point at;
    ok = ok && progress.WaitPast(0, 10s, &at);
    for (int r = 0; ok && r < rounds; ++r) {
      for (bool silent : {false, true}) {
        std::this_thread::sleep_for(1s);  // the link settles: pings flowing
        int before = progress.Count();
        auto began = Steady::now();
        act(silent ? "/silent" : "/close", silent ? "{}" : R"({"code":1000,"reason":"bye"})");
        if (!progress.WaitPast(before, 60s, &at)) {
          std::fprintf(stderr, "no sync after the server %s\n", silent ? "went silent" : "closed the link");
          ok = false;
          break;
        }
        double took = std::chrono::duration<double>(at - began).count();
        std::printf("%s, round %d: %.3f s\n", silent ? "silent server" : "closed link", r + 1, took);
        double& worst = silent ? worst_silent : worst_close;
        worst = std::max(worst, took);
      }
    }
    cancel();
    (void)c->Close();
    for (int i = 0; i < 100 && c->RunningTasks() > 0; ++i) std::this_thread::sleep_for(50ms);
  });
  server.reset();
  ::close(fifo);
  path->reset();
  fs::remove_all(dir);
  if (!ok) return 1;

  const double handshakes = 3 * kRTT, sync = 8 * kRTT;
  const double bound_close = 2.0 + handshakes + sync, bound_silent = 2.0 + 15.0 + handshakes + sync;
  std::printf("round trip: %.0f ms\n", kRTT * 1000);
  std::printf("closed link: %.3f s (bound %.3f s)\n", worst_close, bound_close);
  std::printf("silent server: %.3f s (bound %.3f s)\n", worst_silent, bound_silent);
  std::printf("ratio: %.3f (goal: at least 0.9)\n", std::min(bound_close / worst_close, bound_silent / worst_silent));
  return 0;
}
