// Cache hits through the DNS router: in process (Exchange on warm answers),
// and over UDP through the hijack path (unpack, Exchange, pack for the
// application) on one thread, loaded by dnsperf against dnsmasq's cache
// answering the same load in the same run. Both caches forward to one
// backend dnsmasq. The dnsperf part needs root and is skipped otherwise.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "common/bench.h"
#include "common/dns_namespace.h"
#include "common/socket/socket.h"
#include "dns/dns_testing.h"
#include "dns/include/registry.h"
#include "dns/message_util.h"
#include "dns/router.h"
#include "dns/transport_manager.h"
#include "service/registry.h"

namespace bench_dns {
namespace {

using namespace velkor;
using namespace velkor::dns;
using message::Msg;

// Cached DNS answers are measured at two depths: direct router calls under the benchmark library,
// and whole UDP exchanges driven by an external load generator. Both build the same Engine, once
// over a fake upstream and once over a real UDP one. The same number of names is used in both, and
// the caches are warmed before measurement. The UDP part runs from the summary callback, where a
// server thread borrows the router and must be joined before the Engine goes away.
constexpr int kNames = 100;

// Set-up order matters: the transport type is registered, the manager creates and starts the
// transport, and the router comes last. Members are destroyed in reverse, so the router goes
// before the context and manager it was built on.
struct Engine {
  std::shared_ptr<TransportManager> manager;
  runtime::Context ctx;
  std::unique_ptr<Router> router;

  explicit Engine(std::shared_ptr<adapter::DNSTransport> upstream) {
    auto registry = std::make_shared<TransportRegistry>();
    // The factory ignores its arguments and returns the transport given to the constructor, so a
    // fake and a real upstream take the same path through the manager.
    registry->Register(
        "bench", [] { return option::OptionsValue(); },
        [upstream](const runtime::Context&, LoggerPtr, std::string, const std::any&) {
          return Result<std::shared_ptr<adapter::DNSTransport>>(upstream);
        });
    manager = std::make_shared<TransportManager>(nullptr, registry, "");
    // The router is handed the manager only through this context, so it has to be placed there
    // before the router is constructed.
    ctx = service::ContextWith<adapter::DNSTransportManager>(runtime::Background(), manager);
    (void)manager->Create(ctx, nullptr, "upstream", "bench", {});
    for (auto s : adapter::kListStartStages) (void)manager->Start(s);
    router = std::make_unique<Router>(ctx, common::logger::NOP(), RouterOptions{});
  }
};

// A captured query's context, as the hijack gives it.
runtime::Context Captured(const runtime::Context& ctx) {
  auto md = std::make_shared<adapter::InboundContext>();
  md->Inbound = "bench";
  md->Network = "udp";
  return adapter::WithContext(ctx, md);
}

void BM_RouterExchangeCacheHit(benchmark::State& state) {
  auto upstream = std::make_shared<testing::FakeTransport>("upstream");
  upstream->handler = [](const runtime::Context&, const Msg& q) {
    return Result<Msg>(testing::Answer(q, {message::NewA(q.Question[0].Name, 300, testing::IP("192.0.2.1"))}));
  };
  Engine e(upstream);
  std::vector<Msg> queries;
  // Asks each name once, which fills the cache before timing starts.
  for (int i = 0; i < kNames; i++) {
    queries.push_back(testing::Query(bench::BenchName(i), message::TypeA, uint16_t(i)));
    (void)e.router->Exchange(e.ctx, queries.back(), {});
  }
  auto ctx = Captured(e.ctx);
  size_t i = 0;
  for (auto _ : state) {
    auto r = e.router->Exchange(ctx, queries[i++ % kNames], {});
    benchmark::DoNotOptimize(r);
  }
  // Warm-up accounts for exactly 100 upstream calls. A count of 101 would mean that a timed query
  // went upstream, and the figure would no longer describe cache hits.
  if (upstream->calls.load() != kNames) state.SkipWithError("cache missed");
}
BENCHMARK(BM_RouterExchangeCacheHit);

// The hijack path on one thread: datagram in, router Exchange, reply out.
void Serve(std::shared_ptr<common::socket::UDPConn> sock, runtime::Context ctx, Router* router) {
  // Large enough for the biggest UDP datagram, and reused for each query because the loop handles
  // one at a time.
  std::vector<uint8_t> buf(65535);
  while (true) {
    common::socket::Address from;
    auto r = sock->ReadFromAddress(buf, &from);
    // A read error is the only way out of the loop, and closing the socket in DnsperfRun is what
    // brings it about.
    if (r.err) return;
    auto query = message::Unpack({buf.data(), r.n});
    // A malformed datagram gets no reply and must not stop the server. A failed exchange is
    // treated the same way below.
    if (!query.Ok()) continue;
    auto answer = router->Exchange(ctx, *query, {});
    if (!answer.Ok()) continue;
    auto packed = TruncateDNSMessage(*query, *answer, 0);
    if (packed.Ok()) (void)sock->WriteToAddress((*packed)->Bytes(), from);
  }
}

void DnsperfRun() {
  using bench::Report;
  if (!bench::CanRunDnsperf()) return;
  bench::DnsNamespace space("velkor-dnsb-", bench::BenchNames(kNames));
  const std::string& dir = space.Dir();
  // Backend on 5301 with real TTLs; dnsmasq's cache on 53 forwards to it.
  space.StartBackend(300);
  // The cache holds 10,000 entries against 100 names, so nothing is evicted for space. With
  // --no-resolv, the backend on port 5301 is its only upstream.
  space.StartDaemon(
      "dnsmasq --conf-file=/dev/null --no-resolv --no-hosts --bind-interfaces --listen-address=127.0.0.1"
      " --port=53 --user=root --cache-size=10000 --server=127.0.0.1#5301 --pid-file=" + dir + "/cache.pid",
      "cache.pid");
  // Must come before the upstream and the listening socket are created, because a socket belongs
  // to the network namespace of the thread that opens it. The server thread and the dnsperf
  // processes started later inherit the namespace.
  bool entered = space.Enter();
  if (entered) {
    auto options = std::make_shared<option::RemoteDNSServerOptions>();
    options->Server = "127.0.0.1";
    options->ServerPort = 5301;
    auto upstream = include::DNSTransportRegistry()
                        ->CreateDNSTransport(runtime::Background(), nullptr, "upstream", "udp",
                                             adapter::OptionsValue(options))
                        .Value();
    Engine e(upstream);
    auto sock = common::socket::ListenUDP(common::socket::Address::Loopback4(5300)).Value();
    // The thread holds a bare router pointer into e, so it has to be joined while e is still
    // alive.
    std::thread server(Serve, sock, Captured(e.ctx), e.router.get());
    auto perf = [&](int port) {
      // Built first but run second: the short command below goes through the query file once to
      // warm the cache, then this one measures for three seconds.
      std::string cmd = "dnsperf -s 127.0.0.1 -p " + std::to_string(port) + " -d " + dir +
                        "/queries -l 3 -c 1 -T 1 -q 100 2>&1";
      (void)bench::Output("dnsperf -s 127.0.0.1 -p " + std::to_string(port) + " -d " + dir + "/queries -l 1 -n 1 2>&1");
      return bench::DnsperfQueriesPerSecond(bench::Output(cmd));
    };
    // Alternating rounds, the best of each side: the machine is shared.
    double theirs = 0, ours = 0;
    for (int round = 0; round < 3; round++) {
      theirs = std::max(theirs, perf(53));
      ours = std::max(ours, perf(5300));
    }
    (void)sock->Close();
    // Waits for any exchange still in progress, so the upstream is not closed underneath it.
    server.join();
    (void)upstream->Close();
    Report("dnsmasq_cache_qps", theirs);
    Report("hijack_cache_qps", ours);
    Report("ratio", theirs > 0 ? ours / theirs : 0);
  } else {
    Report("dnsperf", "namespace set-up failed");
    Report("ratio", 0);
  }
}

const int summary = [] {
  velkor::bench::SetSummary([] {
    double ns = velkor::bench::NsPerOp("BM_RouterExchangeCacheHit");
    // Nanoseconds per call become calls per second: 500 ns gives 2,000,000.
    velkor::bench::Report("router_exchange_cache_hit_qps", ns > 0 ? 1e9 / ns : 0);
    DnsperfRun();
  });
  return 0;
}();

}  // namespace
}  // namespace bench_dns
