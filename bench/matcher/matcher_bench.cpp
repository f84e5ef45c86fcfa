// Domain matcher lookups against a plain hash-set matcher over the same
// generated list of 100,000 entries. Reports ns per lookup and bytes per key
// for both; the ratio is the geometric mean of the speed ratio and the
// memory ratio (peer over ours for each), since the trie trades one for the
// other.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "common/bench.h"
#include "common/domain/matcher.h"
#include "common/domain/reference_matcher.h"

namespace {

using velkor::common::domain::GenerateLists;
using velkor::common::domain::Lists;
using velkor::common::domain::Matcher;
using velkor::common::domain::RandomName;
using velkor::common::domain::ReferenceMatcher;

constexpr size_t kEntries = 100000;
constexpr size_t kQueries = 100000;

struct Fixture {
  Lists lists;
  std::vector<std::string> queries;
  Fixture() {
    std::mt19937 rng(42);
    lists = GenerateLists(rng, kEntries, RandomName);
    // Half drawn from the rules (and names under them), half fresh names.
    std::uniform_int_distribution<size_t> pick(0, kEntries / 2);
    for (size_t i = 0; i < kQueries; i++) {
      if (i % 2) {
        queries.push_back(RandomName(rng));
      } else if (i % 4 == 0) {
        queries.push_back(lists.domains[pick(rng) % lists.domains.size()]);
      } else {
        const std::string& s = lists.suffixes[pick(rng) % lists.suffixes.size()];
        queries.push_back("www" + (s[0] == '.' ? s : "." + s));
      }
    }
  }
};

const Fixture& Data() {
  static const Fixture f;
  return f;
}

const Matcher& OurMatcher() {
  static const Matcher m(Data().lists.domains, Data().lists.suffixes);
  return m;
}

const ReferenceMatcher& PeerMatcher() {
  static const ReferenceMatcher m(Data().lists.domains, Data().lists.suffixes);
  return m;
}

template <class M>
void Lookups(benchmark::State& state, const M& m) {
  const auto& queries = Data().queries;
  size_t hits = 0;
  for (auto _ : state) {
    for (const auto& q : queries) hits += m.Match(q);
  }
  benchmark::DoNotOptimize(hits);
}

void BM_Matcher(benchmark::State& state) { Lookups(state, OurMatcher()); }
BENCHMARK(BM_Matcher)->Unit(benchmark::kMillisecond);

void BM_Reference(benchmark::State& state) { Lookups(state, PeerMatcher()); }
BENCHMARK(BM_Reference)->Unit(benchmark::kMillisecond);

const int summary = [] {
  velkor::bench::SetSummary([] {
    double ours_ns = velkor::bench::NsPerOp("BM_Matcher") / kQueries;
    double peer_ns = velkor::bench::NsPerOp("BM_Reference") / kQueries;
    double ours_bytes = double(OurMatcher().Bytes()) / kEntries;
    double peer_bytes = double(PeerMatcher().Bytes()) / kEntries;
    velkor::bench::Report("matcher_ns_per_lookup", ours_ns);
    velkor::bench::Report("reference_ns_per_lookup", peer_ns);
    velkor::bench::Report("matcher_bytes_per_key", ours_bytes);
    velkor::bench::Report("reference_bytes_per_key", peer_bytes);
    velkor::bench::Report("speed_ratio", peer_ns / ours_ns);
    velkor::bench::Report("memory_ratio", peer_bytes / ours_bytes);
    velkor::bench::Report("ratio", std::sqrt((peer_ns / ours_ns) * (peer_bytes / ours_bytes)));
  });
  return 0;
}();

}  // namespace
