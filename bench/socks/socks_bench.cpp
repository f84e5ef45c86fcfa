// Our SOCKS inbound carrying each CONNECT through the direct outbound (a
// stand-in router that dials and copies, as the engine's router does for a
// direct rule) against Debian's dante-server, side by side in one run: 1 GiB
// through each, and connections per second for short requests (handshake,
// one request, one short answer, close) from 4 client threads.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/bench.h"
#include "common/socket/socket.h"
#include "common/socks/client.h"
#include "harness.h"
#include "process.h"
#include "protocol/socks/inbound.h"
#include "protocol/socks/testing_router.h"

namespace {

using namespace velkor::common;
using velkor::tools::proxyharness::DanteServer;
using velkor::tools::proxyharness::DirectDialer;
using velkor::tools::proxyharness::OriginServer;

// The transfer sends whole 64 KiB chunks, 16,384 of them, and demands an exact byte count at the
// sink, so this has to stay a multiple of 65,536.
constexpr size_t kStreamBytes = size_t{1} << 30;
// The total for one iteration, shared among the client threads, not a count per thread.
constexpr int kShortConns = 2000;
constexpr int kClientThreads = 4;

// The proxy under test: ours in this process or danted beside it.
struct Proxy {
  // Members are destroyed in reverse order, so the engine, declared first, outlives the inbound
  // that was built on its context.
  velkor::protocol::testing::EngineContext engine;
  std::shared_ptr<velkor::protocol::socks::Inbound> ours;
  std::unique_ptr<DanteServer> dante;
  // Stays 0 when either proxy fails to start; both benchmarks check for that before they connect.
  uint16_t port = 0;

  explicit Proxy(bool use_dante) {
    if (use_dante) {
      dante = std::make_unique<DanteServer>();
      if (dante->Running()) port = dante->Port();
      return;
    }
    auto router = std::make_shared<velkor::protocol::testing::DirectRouter>(engine.Direct());
    ours = velkor::protocol::socks::Inbound::New(engine.ctx, router, nullptr, "socks", {});
    if (ours->Start(velkor::adapter::StartStateStart)) return;
    // The port is read back from the running inbound, so this has to come after Start.
    port = metadata::ParseSocksaddr(ours->Addr()).Port;
  }
  ~Proxy() {
    if (ours) (void)ours->Close();
  }
  // Both proxies are reached through the same client code, so its cost falls on both sides alike.
  std::shared_ptr<socks::Client> Client() const {
    return socks::NewClient(std::make_shared<DirectDialer>(), metadata::ParseSocksaddr("127.0.0.1:" + std::to_string(port)),
                            socks::Version::kSocks5, "", "");
  }
};

// Seconds for kStreamBytes through the proxy to a loopback sink, or -1.
double Transfer(const Proxy& proxy) {
  auto sink = *socket::ListenTCP(socket::Address::Loopback4());
  // Not atomic: only the sink thread writes it, and the main thread reads it after the join.
  size_t got = 0;
  std::thread sink_thread([&] {
    auto c = sink->Accept();
    if (!c.Ok()) return;
    std::vector<uint8_t> b(1 << 16);
    for (;;) {
      auto r = (*c)->Read(b);
      // Bytes are counted before the error is checked, so data that arrives together with the end
      // of the stream is not lost from the total.
      got += r.n;
      if (r.err) break;
    }
  });
  // Dialing finishes before the clock starts, so the SOCKS handshake is not part of the transfer
  // time.
  auto conn = proxy.Client()->DialContext(velkor::runtime::Background(), "tcp",
                                          socket::ToSocksaddr(sink->LocalAddress()));
  if (!conn.Ok()) {
    (void)sink->Close();
    // The listener has to be closed before this join: the thread may still be waiting in Accept
    // for a connection that will not come.
    sink_thread.join();
    return -1;
  }
  std::vector<uint8_t> chunk(1 << 16, 0x5a);
  auto start = std::chrono::steady_clock::now();
  for (size_t sent = 0; sent < kStreamBytes; sent += chunk.size()) {
    // A failed write only ends the loop; the short count at the sink then turns the result into
    // -1.
    if ((*conn)->Write(chunk).err) break;
  }
  (void)dynamic_cast<network::WriteCloser&>(**conn).CloseWrite();
  // The sink reads until the stream ends, which is why the write side is closed first. Stopping
  // the clock after the join counts delivery of the last byte, not just the last write.
  sink_thread.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  (void)(*conn)->Close();
  (void)sink->Close();
  return got == kStreamBytes ? secs : -1;
}

void Throughput(benchmark::State& state, bool use_dante) {
  Proxy proxy(use_dante);
  if (proxy.port == 0) {
    state.SkipWithError("proxy did not start (is dante-server installed?)");
    return;
  }
  for (auto _ : state) {
    double secs = Transfer(proxy);
    // Catches the -1 of a failed transfer before it can be recorded as a time.
    if (secs <= 0) {
      state.SkipWithError("transfer failed");
      return;
    }
    state.SetIterationTime(secs);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStreamBytes));
}

// Seconds for kShortConns short exchanges, or -1.
double ShortRequests(const Proxy& proxy, const OriginServer& origin) {
  auto client = proxy.Client();
  auto target = metadata::ParseSocksaddr("127.0.0.1:" + std::to_string(origin.Port()));
  // next hands out tickets and ok counts exchanges that brought an answer.
  std::atomic<int> next{0}, ok{0};
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kClientThreads; ++t) {
    threads.emplace_back([&] {
      const std::string req = "GET /c HTTP/1.0\r\n\r\n";
      uint8_t b[512];
      // fetch_add returns the old value, so tickets 0 to 1999 are each used once, whichever thread
      // takes them. The counter itself ends at 2004, as each of the 4 threads draws one ticket too
      // many before it stops.
      while (next.fetch_add(1) < kShortConns) {
        auto conn = client->DialContext(velkor::runtime::Background(), "tcp", target);
        // The ticket is spent and not retried, so a single failed dial leaves ok below 2,000 and
        // the whole round returns -1.
        if (!conn.Ok()) continue;
        if (!(*conn)->Write(io::AsBytes(req)).err) {
          size_t n = 0;
          // Reads on to the end of the answer, but at most 16 times, so a peer that keeps sending
          // cannot hold the thread here.
          for (int i = 0; i < 16; ++i) {
            auto r = (*conn)->Read(b);
            n += r.n;
            if (r.err) break;
          }
          if (n > 0) ok++;
        }
        (void)(*conn)->Close();
      }
    });
  }
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return ok.load() == kShortConns ? secs : -1;
}

void ConnectionsPerSecond(benchmark::State& state, bool use_dante) {
  Proxy proxy(use_dante);
  OriginServer origin;
  if (proxy.port == 0) {
    state.SkipWithError("proxy did not start (is dante-server installed?)");
    return;
  }
  for (auto _ : state) {
    double secs = ShortRequests(proxy, origin);
    if (secs <= 0) {
      state.SkipWithError("short requests failed");
      return;
    }
    state.SetIterationTime(secs);
  }
  // kIsRate divides by the measured time, here the manual one: three rounds are 6,000 connections
  // over the sum of their seconds.
  state.counters["conns_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * kShortConns),
                                                     benchmark::Counter::kIsRate);
}

void BM_OursThroughput(benchmark::State& s) { Throughput(s, false); }
void BM_DanteThroughput(benchmark::State& s) { Throughput(s, true); }
void BM_OursShortConns(benchmark::State& s) { ConnectionsPerSecond(s, false); }
void BM_DanteShortConns(benchmark::State& s) { ConnectionsPerSecond(s, true); }

// Manual time makes the library use the seconds given to SetIterationTime, which leaves proxy
// start and dialing out. Both settings become part of the benchmark's name.
BENCHMARK(BM_OursThroughput)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DanteThroughput)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OursShortConns)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DanteShortConns)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

const bool summary = [] {
  velkor::bench::SetSummary([] {
    using velkor::bench::NsPerOp;
    using velkor::bench::Report;
    // These names must match the registered ones in full; another iteration count above needs the
    // same change here.
    double ours = NsPerOp("BM_OursThroughput/iterations:3/manual_time");
    double dante = NsPerOp("BM_DanteThroughput/iterations:3/manual_time");
    double ours_c = NsPerOp("BM_OursShortConns/iterations:3/manual_time");
    double dante_c = NsPerOp("BM_DanteShortConns/iterations:3/manual_time");
    double gib = static_cast<double>(kStreamBytes) / (1 << 30);
    Report("ours_gib_per_s", ours > 0 ? gib / (ours / 1e9) : 0);
    Report("dante_gib_per_s", dante > 0 ? gib / (dante / 1e9) : 0);
    Report("ours_conns_per_s", ours_c > 0 ? kShortConns / (ours_c / 1e9) : 0);
    Report("dante_conns_per_s", dante_c > 0 ? kShortConns / (dante_c / 1e9) : 0);
    // Times are divided as dante over ours, so 3 s against 2 s gives 1.5 and above 1 means ours is
    // faster.
    double throughput_ratio = ours > 0 ? dante / ours : 0;
    double cps_ratio = ours_c > 0 ? dante_c / ours_c : 0;
    Report("throughput_ratio", throughput_ratio);
    Report("conns_ratio", cps_ratio);
    // Takes the weaker of the two results, so a gain in throughput cannot hide a loss in
    // connection rate.
    Report("ratio", std::min(throughput_ratio, cps_ratio));
  });
  return true;
}();

}  // namespace
