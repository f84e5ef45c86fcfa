// Queries per second for names in unbound's cache through our TLS and HTTPS
// transports, side by side with dnsperf over DoT and DoH to the same unbound
// in a namespace of the benchmark's own, with the same connections and
// queries in flight: DoT as kInFlight connections carrying one query at a
// time each (our pool settles there with kInFlight callers), DoH as one
// HTTP/2 connection carrying kInFlight streams. The printed ratio is the
// smaller of the two. Needs root.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "common/bench.h"
#include "common/dns_namespace.h"
#include "dns/dns_testing.h"
#include "dns/include/registry.h"

namespace bench_dns_encrypted {
namespace {

using namespace velkor;
using namespace velkor::dns;
using message::Msg;

constexpr int kNames = 100;
constexpr int kInFlight = 8;
constexpr int kSeconds = 3;
constexpr int kRounds = 3;

template <class O>
std::shared_ptr<adapter::DNSTransport> Make(const std::string& type, const std::string& dir) {
  auto options = std::make_shared<O>();
  options->Server = "127.0.0.2";
  options->TLS = std::make_shared<option::OutboundTLSOptions>();
  options->TLS->ServerName = "dns.test";
  options->TLS->CertificatePath = dir + "/cert.pem";
  auto t = include::DNSTransportRegistry()->CreateDNSTransport(runtime::Background(), nullptr, type, type,
                                                               adapter::OptionsValue(options));
  return t.Ok() ? *t : nullptr;
}

struct Load {
  double qps = 0;
  uint64_t errors = 0;
};

// kInFlight callers asking in turn for kSeconds after half a second's warm-up.
Load Drive(adapter::DNSTransport& t, const std::vector<Msg>& queries) {
  std::atomic<bool> counting{false}, stop{false};
  std::atomic<uint64_t> answered{0}, failed{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kInFlight; c++) {
    callers.emplace_back([&, c] {
      size_t i = size_t(c) * 13;
      while (!stop.load(std::memory_order_relaxed)) {
        // The DNS client's own deadline for every exchange.
        auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), std::chrono::seconds(10));
        auto r = t.Exchange(ctx, queries[i++ % queries.size()]);
        cancel();
        if (!counting.load(std::memory_order_relaxed)) continue;
        (r.Ok() && r->Hdr.Rcode == message::RcodeSuccess && !r->Answer.empty() ? answered : failed)
            .fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto start = std::chrono::steady_clock::now();
  counting.store(true);
  std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
  counting.store(false);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  uint64_t n = answered.load();
  stop.store(true);
  for (auto& th : callers) th.join();
  return Load{double(n) / seconds, failed.load()};
}

void Run() {
  using bench::Report;
  if (!bench::CanRunDnsperf()) return;
  bench::DnsNamespace space("velkor-dnse-", bench::BenchNames(kNames));
  const std::string& dir = space.Dir();
  bench::Sh("ip -n " + space.Name() + " addr add 127.0.0.2/8 dev lo");
  // The names come from a dnsmasq backend with long TTLs; unbound caches them.
  space.StartBackend(3600);
  bench::Sh("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=dns.test -addext subjectAltName=DNS:dns.test"
     " -keyout " + dir + "/key.pem -out " + dir + "/cert.pem");
  {
    std::ofstream f(dir + "/unbound.conf");
    f << "server:\n  interface: 127.0.0.2@53\n  interface: 127.0.0.2@853\n  interface: 127.0.0.2@443\n"
         "  tls-port: 853\n  https-port: 443\n  tls-service-key: \"" << dir << "/key.pem\"\n"
         "  tls-service-pem: \"" << dir << "/cert.pem\"\n  http-endpoint: \"/dns-query\"\n"
         "  incoming-num-tcp: 64\n  do-daemonize: yes\n  username: \"\"\n  chroot: \"\"\n"
         "  directory: \"" << dir << "\"\n  pidfile: \"" << dir << "/unbound.pid\"\n  use-syslog: no\n"
         "  logfile: \"\"\n  verbosity: 0\n  do-ip6: no\n  module-config: \"iterator\"\n"
         "  access-control: 127.0.0.0/8 allow\n  do-not-query-localhost: no\n"
         // Else its built-in "test." zone answers NXDOMAIN.
         "  local-zone: \"test.\" nodefault\n"
         "forward-zone:\n  name: \"bench.test.\"\n  forward-addr: 127.0.0.1@5301\n"
         "remote-control:\n  control-enable: no\n";
  }
  space.StartDaemon("unbound -c " + dir + "/unbound.conf", "unbound.pid");
  std::string in = space.In();
  // Fill unbound's cache.
  (void)bench::Output(in + "dnsperf -s 127.0.0.2 -d " + dir + "/queries -n 2 2>&1");

  bool entered = space.Enter();
  if (entered) {
    std::vector<Msg> queries;
    for (int i = 0; i < kNames; i++) queries.push_back(testing::Query(bench::BenchName(i), message::TypeA, uint16_t(i)));
    auto tls = Make<option::RemoteTLSDNSServerOptions>("tls", dir);
    auto https = Make<option::RemoteHTTPSDNSServerOptions>("https", dir);
    std::string q = std::to_string(kInFlight), data = " -d " + dir + "/queries -l " + std::to_string(kSeconds);
    // DoT: kInFlight connections, one query each; DoH: one connection, kInFlight streams.
    std::string dot = "dnsperf -m dot -s 127.0.0.2 -p 853 -c " + q + " -q " + q + " -T 1" + data + " 2>&1";
    std::string doh = "dnsperf -m doh -s 127.0.0.2 -p 443 -O doh-uri=https://127.0.0.2/dns-query -O doh-method=POST"
                      " -c 1 -q " + q + " -T 1" + data + " 2>&1";
    double dot_theirs = 0, doh_theirs = 0;
    Load tls_ours, https_ours;
    // Alternating rounds, the best of each side: the machine is shared.
    for (int round = 0; round < kRounds && tls && https; round++) {
      dot_theirs = std::max(dot_theirs, bench::DnsperfQueriesPerSecond(bench::Output(dot)));
      Load t = Drive(*tls, queries);
      if (t.qps > tls_ours.qps) tls_ours = t;
      doh_theirs = std::max(doh_theirs, bench::DnsperfQueriesPerSecond(bench::Output(doh)));
      Load h = Drive(*https, queries);
      if (h.qps > https_ours.qps) https_ours = h;
    }
    if (tls) (void)tls->Close();
    if (https) (void)https->Close();
    double tls_ratio = dot_theirs > 0 ? tls_ours.qps / dot_theirs : 0;
    double https_ratio = doh_theirs > 0 ? https_ours.qps / doh_theirs : 0;
    Report("in_flight", kInFlight);
    Report("dnsperf_dot_qps", dot_theirs);
    Report("tls_qps", tls_ours.qps);
    Report("tls_errors", double(tls_ours.errors));
    Report("tls_ratio", tls_ratio);
    Report("dnsperf_doh_qps", doh_theirs);
    Report("https_qps", https_ours.qps);
    Report("https_errors", double(https_ours.errors));
    Report("https_ratio", https_ratio);
    Report("ratio", std::min(tls_ratio, https_ratio));
  } else {
    Report("dnsperf", "namespace set-up failed");
    Report("ratio", 0);
  }
}

const int summary = [] {
  velkor::bench::SetSummary(Run);
  return 0;
}();

}  // namespace
}  // namespace bench_dns_encrypted
