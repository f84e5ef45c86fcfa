// Start-up with many route rules: the configuration file read, the engine
// built and started and closed again (cmd::Run), with 10,000 and 100,000 mixed rules
// (domain suffixes, CIDRs, ports, keywords; tagged and untagged). The cost
// per rule should not grow with the number of rules: the ratio is ten times
// the time for 10,000 over the time for 100,000 (1 when start-up is linear,
// 0.1 when it is quadratic; higher is better).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "cmd/run.h"
#include "common/bench.h"

namespace {

std::string Config(int rules) {
  std::string text = R"({"log": {"disabled": true}, "outbounds": [{"type": "direct", "tag": "out"}], "route": {"rules": [)";
  for (int i = 0; i < rules; i++) {
    if (i) text += ",";
    std::string n = std::to_string(i);
    switch (i % 4) {
      case 0: text += R"({"tag": "r)" + n + R"(", "domain_suffix": ["s)" + n + R"(.example"], "outbound": "out"})"; break;
      case 1:
        text += R"({"ip_cidr": ["10.)" + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." +
                std::to_string(i % 256) + R"(/32"], "outbound": "out"})";
        break;
      case 2: text += R"({"port": [)" + std::to_string(1024 + i % 60000) + R"(], "action": "reject"})"; break;
      default: text += R"({"tag": "k)" + n + R"(", "domain_keyword": ["k)" + n + R"("], "network": "udp", "outbound": "out"})";
    }
  }
  return text + "]}}";
}

// One run of the program's own start-up path: the file read, the engine
// built and started, then closed at once.
void BM_StartUp(benchmark::State& state) {
  const std::string path = "/tmp/velkor-startup-bench-" + std::to_string(::getpid()) + ".json";
  {
    std::ofstream out(path);
    out << Config(static_cast<int>(state.range(0)));
  }
  for (auto _ : state) {
    bool started = false;
    velkor::Error err = velkor::cmd::Run(velkor::runtime::Background(), path, [&] { started = true; });
    if (err || !started) {
      state.SkipWithError(err ? err.Text().c_str() : "not started");
      break;
    }
  }
  std::remove(path.c_str());
  state.counters["rules"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_StartUp)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

const int summary = [] {
  velkor::bench::SetSummary([] {
    double small = velkor::bench::NsPerOp("BM_StartUp/10000/iterations:1");
    double large = velkor::bench::NsPerOp("BM_StartUp/100000/iterations:1");
    velkor::bench::Report("startup_10000_rules_ms", small / 1e6);
    velkor::bench::Report("startup_100000_rules_ms", large / 1e6);
    velkor::bench::Report("us_per_rule_at_100000", large / 1e3 / 100000);
    velkor::bench::Report("ratio", 10 * small / large);
  });
  return 0;
}();

}  // namespace
