// Rule matching: 300 mixed route rules (domain and suffix lists, IP ranges,
// ports and port ranges, process names) against 4,000 generated connections,
// first match wins, compared with a straightforward linear match of the same
// rules (every entry compared in turn) in the same run. Both must pick the
// same rule for every connection. Also counts heap allocations per match of
// ours (the goal is none).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>

#include "common/alloc_count.h"
#include "common/bench.h"
#include "option/rule.h"
#include "process/searcher.h"
#include "route/rule/rule.h"

namespace {

using velkor::adapter::InboundContext;
using velkor::common::netip::Addr;
using velkor::common::netip::Prefix;

// The rules are added in this order, so indexes 0-99 are domain rules, 100-179 IP ranges, 180-239
// ports and 240-299 processes. The lowest matching index wins, so a connection that fits both a
// domain and a process rule counts for the domain rule.
constexpr int kDomainRules = 100, kCIDRRules = 80, kPortRules = 60, kProcessRules = 60;
// One benchmark iteration covers this many connections, so the summary divides by it. The report
// key connections_matched_of_4000 spells the number out and has to change with it.
constexpr size_t kQueries = 4000;

// The same rule in plain lists, matched entry by entry.
struct LinearRule {
  // An empty list sets no condition. Filled groups must all hold, while one hit within a group is
  // enough; domains and suffixes form one group, and so do ports and ranges.
  std::vector<std::string> domains, suffixes, processes;
  std::vector<Prefix> prefixes;
  std::vector<uint16_t> ports;
  std::vector<std::pair<uint16_t, uint16_t>> ranges;
  std::string network;

  bool Match(const InboundContext& m) const {
    if (!network.empty() && m.Network != network) return false;
    if (!domains.empty() || !suffixes.empty()) {
      // Domain wins when it is set; the destination's Fqdn is only the fallback.
      const std::string& name = !m.Domain.empty() ? m.Domain : m.Destination.Fqdn;
      bool hit = false;
      for (const auto& d : domains) hit = hit || name == d;
      for (const auto& s : suffixes) {
        hit = hit || name == s ||
              (name.size() > s.size() && name.ends_with(s) && name[name.size() - s.size() - 1] == '.');
      }
      if (!hit) return false;
    }
    if (!prefixes.empty()) {
      bool hit = false;
      for (const auto& p : prefixes) hit = hit || p.Contains(m.Destination.Addr);
      if (!hit) return false;
    }
    if (!ports.empty() || !ranges.empty()) {
      bool hit = false;
      // Single ports and ranges feed the same hit flag, so either kind satisfies the port
      // condition; both ends of a range are included.
      for (uint16_t p : ports) hit = hit || m.Destination.Port == p;
      for (auto [a, b] : ranges) hit = hit || (a <= m.Destination.Port && m.Destination.Port <= b);
      if (!hit) return false;
    }
    if (!processes.empty()) {
      // A rule that names processes cannot match a connection whose process is unknown.
      if (!m.ProcessInfo) return false;
      const std::string& path = m.ProcessInfo->ProcessPath;
      // Only the file name is compared, after the last slash or backslash: "C:\Program
      // Files\api12.exe" gives "api12.exe". A path with no separator is used whole. The view
      // points into ProcessPath, so nothing is copied.
      size_t cut = path.find_last_of("\\/");
      std::string_view file = cut == std::string::npos ? std::string_view(path) : std::string_view(path).substr(cut + 1);
      bool hit = false;
      for (const auto& p : processes) hit = hit || file == p;
      if (!hit) return false;
    }
    return true;
  }
};

// Draws from 20 x 500 = 10,000 possible words, so names can repeat within a rule, between rules
// and between rules and queries.
std::string Word(std::mt19937& rng) {
  static const char* parts[] = {"game", "cdn", "api", "edge", "play", "net", "store", "auth", "vid", "chat",
                                "lol",  "val", "sea", "eu",   "na",   "kr",  "jp",    "cl",   "mx",  "br"};
  return std::string(parts[rng() % 20]) + std::to_string(rng() % 500);
}

// Holds each rule twice, at the same index in ours and linear, so the indexes returned by the two
// matchers can be compared directly.
struct Fixture {
  std::vector<std::shared_ptr<velkor::adapter::Rule>> ours;
  std::vector<LinearRule> linear;
  std::vector<InboundContext> queries;
  std::vector<std::string> all_names;
  std::vector<Addr> all_addrs;

  Fixture() {
    // The fixed seed repeats the same draws on each run. One generator feeds rules and queries in
    // turn, so an extra draw anywhere changes all the data after it.
    std::mt19937 rng(1234);
    // Both lists grow only here, one entry each per call, which keeps their indexes aligned. The
    // tag takes the size before the push, so it equals the rule's index.
    auto add = [&](velkor::option::Rule o, LinearRule l) {
      o.Type = "default";
      o.Tag = "r" + std::to_string(ours.size());
      o.DefaultOptions.Action = "route";
      o.DefaultOptions.RouteOptions.Outbound = "out";
      auto r = velkor::route::rule::NewRule(velkor::runtime::Context(), nullptr, o, false);
      if (!r.Ok()) {
        // Going on without the rule would shift later indexes or shrink the test, so a rule that
        // cannot be built ends the program.
        std::fprintf(stderr, "rule: %s\n", r.Err().Text().c_str());
        std::abort();
      }
      ours.push_back(*r);
      linear.push_back(std::move(l));
    };
    for (int i = 0; i < kDomainRules; i++) {
      velkor::option::Rule o;
      LinearRule l;
      for (int k = 0; k < 20; k++) {
        l.domains.push_back(Word(rng) + "." + Word(rng) + ".com");
        l.suffixes.push_back(Word(rng) + ".net");
      }
      for (const auto& d : l.domains) all_names.push_back(d);
      for (const auto& s : l.suffixes) all_names.push_back("www." + s);
      o.DefaultOptions.Domain = l.domains;
      o.DefaultOptions.DomainSuffix = l.suffixes;
      add(o, l);
    }
    for (int i = 0; i < kCIDRRules; i++) {
      velkor::option::Rule o;
      LinearRule l;
      std::vector<std::string> texts;
      for (int k = 0; k < 30; k++) {
        Addr a = Addr::V4(uint8_t(1 + rng() % 220), uint8_t(rng()), uint8_t(rng()), 0);
        // Prefix lengths run from 16 to 24. The same masked prefix goes to the linear rule
        // directly and to ours as text.
        Prefix p = Prefix(a, 16 + int(rng() % 9)).Masked();
        l.prefixes.push_back(p);
        texts.push_back(p.String());
        all_addrs.push_back(p.GetAddr());
      }
      o.DefaultOptions.IPCIDR = texts;
      add(o, l);
    }
    for (int i = 0; i < kPortRules; i++) {
      velkor::option::Rule o;
      LinearRule l;
      std::vector<std::string> ranges;
      for (int k = 0; k < 16; k++) l.ports.push_back(uint16_t(1024 + rng() % 60000));
      for (int k = 0; k < 4; k++) {
        // The highest start is 61023 and the widest step 19, so the end is at most 61042: it fits
        // 16 bits and a never exceeds b.
        uint16_t a = uint16_t(1024 + rng() % 60000), b = uint16_t(a + rng() % 20);
        l.ranges.emplace_back(a, b);
        ranges.push_back(std::to_string(a) + ":" + std::to_string(b));
      }
      // The network condition applies together with the ports, so a TCP connection fails these
      // rules whatever its port.
      l.network = "udp";
      o.DefaultOptions.Network = {"udp"};
      o.DefaultOptions.Port = l.ports;
      o.DefaultOptions.PortRange = ranges;
      add(o, l);
    }
    for (int i = 0; i < kProcessRules; i++) {
      velkor::option::Rule o;
      LinearRule l;
      for (int k = 0; k < 12; k++) l.processes.push_back(Word(rng) + ".exe");
      o.DefaultOptions.ProcessName = l.processes;
      add(o, l);
    }
    for (size_t i = 0; i < kQueries; i++) {
      InboundContext m;
      m.Network = rng() % 2 ? "tcp" : "udp";
      // Source ports run from 40000 to 43999; more than 25,536 queries would wrap past 65535.
      m.Source = velkor::common::metadata::SocksaddrFrom(Addr::V4(10, 0, 0, 2), uint16_t(40000 + i));
      Addr dest = Addr::V4(uint8_t(rng()), uint8_t(rng()), uint8_t(rng()), uint8_t(rng()));
      // A quarter of the connections fall under some rule's entries.
      if (i % 8 == 0) dest = all_addrs[rng() % all_addrs.size()];
      m.Destination = velkor::common::metadata::SocksaddrFrom(dest, uint16_t(1024 + rng() % 60000));
      if (i % 8 == 1) m.Domain = all_names[rng() % all_names.size()];
      // No rule lists a .org name, so these queries go through the domain rules without a hit.
      // Query 0 gets a pooled address and a .org name, query 1 a pooled name, query 2 a .org name
      // and query 3 no name.
      if (i % 2 == 0 && i % 8 != 1) m.Domain = Word(rng) + "." + Word(rng) + ".org";
      auto info = std::make_shared<velkor::process::Info>();
      info->ProcessPath = "C:\\Program Files\\" + Word(rng) + ".exe";
      m.ProcessInfo = info;
      queries.push_back(std::move(m));
    }
  }
};

// Built on the first call and then shared. Both benchmarks call it before their timed loops, so
// building the rules is not measured.
Fixture& Data() {
  static Fixture f;
  return f;
}

int OurFirst(InboundContext& m) {
  const auto& rules = Data().ours;
  for (size_t i = 0; i < rules.size(); i++) {
    // The context is reused for each rule in turn, so its rule cache is reset before each match.
    // This is why the parameter is not const.
    m.ResetRuleCache();
    if (rules[i]->Match(m)) return int(i);
  }
  return -1;
}

int LinearFirst(const InboundContext& m) {
  const auto& rules = Data().linear;
  for (size_t i = 0; i < rules.size(); i++) {
    if (rules[i].Match(m)) return int(i);
  }
  return -1;
}

uint64_t g_allocs_per_round = 0;
size_t g_hits = 0;

void BM_Rules(benchmark::State& state) {
  auto& queries = Data().queries;
  // The comparison runs before the timed loop, so the slow matcher adds nothing to our time. On a
  // mismatch SkipWithError keeps the loop from running.
  for (auto& q : queries) {
    if (OurFirst(q) != LinearFirst(q)) state.SkipWithError("the two matchers disagree");
  }
  size_t hits = 0;
  for (auto _ : state) {
    uint64_t before = velkor::bench::Allocations();
    for (auto& q : queries) hits += OurFirst(q) >= 0;
    // Overwritten in each round, so the summary shows the last round's allocations and not a sum
    // over rounds.
    g_allocs_per_round = velkor::bench::Allocations() - before;
  }
  // Each round matches the same queries, so dividing by the rounds gives the hits of one.
  g_hits = hits / state.iterations();
  benchmark::DoNotOptimize(hits);
}
BENCHMARK(BM_Rules)->Unit(benchmark::kMillisecond);

void BM_Linear(benchmark::State& state) {
  const auto& queries = Data().queries;
  size_t hits = 0;
  for (auto _ : state) {
    for (const auto& q : queries) hits += LinearFirst(q) >= 0;
  }
  benchmark::DoNotOptimize(hits);
}
BENCHMARK(BM_Linear)->Unit(benchmark::kMillisecond);

// Initializing this constant registers the summary before main runs; its value is not used.
const int summary = [] {
  velkor::bench::SetSummary([] {
    // A round of 2 ms over 4,000 connections is 500 ns each, or 2,000,000 matches per second. The
    // ratio is linear time over ours, so above 1 means ours is faster.
    double ours_ns = velkor::bench::NsPerOp("BM_Rules") / kQueries;
    double peer_ns = velkor::bench::NsPerOp("BM_Linear") / kQueries;
    velkor::bench::Report("rules", double(Data().ours.size()));
    velkor::bench::Report("connections_matched_of_4000", double(g_hits));
    velkor::bench::Report("matches_per_sec", 1e9 / ours_ns);
    velkor::bench::Report("linear_matches_per_sec", 1e9 / peer_ns);
    velkor::bench::Report("allocations_per_match", double(g_allocs_per_round) / kQueries);
    velkor::bench::Report("ratio", peer_ns / ours_ns);
  });
  return 0;
}();

}  // namespace
