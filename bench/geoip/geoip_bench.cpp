// Country lookups per second over one seeded sample of IPv4 and of IPv6
// addresses (three in four inside a range of the source data, one in four
// anywhere), through our built-in tables and through libmaxminddb on the
// MMDB file written from the same data, with the IPv6 pass in file order
// beside them. Ratio: ours over libmaxminddb, the smaller of the families.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <maxminddb.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "common/bench.h"
#include "geoip/reader.h"
#include "vkgeo/reader.h"

namespace {

using velkor::common::netip::Addr;
using u128 = unsigned __int128;

// Country lookup rates are measured for two libraries over address samples prepared in advance.
// Source ranges, inclusive at both ends, are read from text and turned into addresses, each stored
// in the form either library takes, so no conversion to those forms is timed. The samples and
// databases are function-local statics, built on first use and shared by the benchmarks. The
// summary reads each benchmark's items-per-second counter by name and divides.
struct Range {
  u128 lo, hi;
};

// IPv4 lines carry the bounds as decimal integers and IPv6 lines as address text; anything after
// the second comma is ignored. A file that cannot be opened yields an empty list.
std::vector<Range> ReadText(const char* path, bool v6) {
  std::ifstream in(path);
  std::vector<Range> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::stringstream s(line);
    std::string lo, hi;
    std::getline(s, lo, ',');
    std::getline(s, hi, ',');
    Range r{};
    if (v6) {
      uint8_t a[16], b[16];
      inet_pton(AF_INET6, lo.c_str(), a);
      inet_pton(AF_INET6, hi.c_str(), b);
      // Folds the bytes in with the most significant first, so numeric order matches address
      // order: ::1:2 becomes 0x10002.
      for (int i = 0; i < 16; i++) r.lo = r.lo << 8 | a[i], r.hi = r.hi << 8 | b[i];
    } else {
      r.lo = std::stoull(lo);
      r.hi = std::stoull(hi);
    }
    out.push_back(r);
  }
  return out;
}

// Entry i of both vectors is the same address, so the two libraries answer the same queries in the
// same order.
struct Sample {
  std::vector<Addr> addrs;
  std::vector<sockaddr_storage> socks;
};

Sample MakeSample(bool v6) {
  auto ranges = ReadText(v6 ? VELKOR_GEOIP_V6_TEXT : VELKOR_GEOIP_V4_TEXT, v6);
  // Fixed seeds make the sample repeat from run to run for the same source data.
  std::mt19937_64 rng(v6 ? 6 : 4);
  Sample s;
  for (int i = 0; i < 4096; i++) {
    u128 x;
    // Every fourth address is drawn from the whole space. The empty check also keeps the modulo
    // below from dividing by zero, leaving a fully random sample.
    if (i % 4 == 3 || ranges.empty()) {
      x = v6 ? (u128(rng()) << 64 | rng()) : u128(uint32_t(rng()));
    } else {
      const Range& r = ranges[rng() % ranges.size()];
      // The +1 makes the upper bound reachable: 10 to 13 has a span of 4, giving offsets 0 to 3.
      x = r.lo + (u128(rng()) << 64 | rng()) % (r.hi - r.lo + 1);
    }
    sockaddr_storage ss{};
    if (v6) {
      std::array<uint8_t, 16> b;
      // Fills from the last byte backwards, as the low byte of x belongs at the end in network
      // order.
      for (int k = 15; k >= 0; k--, x >>= 8) b[k] = uint8_t(x);
      s.addrs.push_back(Addr::From16(b));
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
      sin6->sin6_family = AF_INET6;
      std::memcpy(&sin6->sin6_addr, b.data(), 16);
    } else {
      uint32_t v = uint32_t(x);
      s.addrs.push_back(Addr::V4(uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)));
      auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
      sin->sin_family = AF_INET;
      sin->sin_addr.s_addr = htonl(v);
    }
    s.socks.push_back(ss);
  }
  return s;
}

const Sample& V4() {
  static const Sample s = MakeSample(false);
  return s;
}
const Sample& V6() {
  static const Sample s = MakeSample(true);
  return s;
}

std::shared_ptr<velkor::geoip::Reader> Ours() {
  static auto r = velkor::geoip::New().Value();
  return r;
}

MMDB_s* Mmdb() {
  static MMDB_s db;
  // Opened once and kept mapped for the life of the process. A failure is remembered too, and the
  // callers get a null pointer.
  static bool ok = MMDB_open(VELKOR_GEOIP_MMDB, MMDB_MODE_MMAP, &db) == MMDB_SUCCESS;
  return ok ? &db : nullptr;
}

template <const Sample& (*S)()>
void BM_Ours(benchmark::State& state) {
  auto r = Ours();
  const auto& addrs = S().addrs;
  size_t i = 0;
  for (auto _ : state) {
    // The sample size is a power of two, so the mask wraps the index cheaply: 4,096 becomes 0.
    auto geo = r->Lookup(addrs[i++ & 4095]);
    benchmark::DoNotOptimize(geo);
  }
  state.SetItemsProcessed(state.iterations());
}

template <const Sample& (*S)()>
void BM_Mmdb(benchmark::State& state) {
  MMDB_s* db = Mmdb();
  if (!db) {
    state.SkipWithError("cannot open the MMDB file");
    return;
  }
  const auto& socks = S().socks;
  size_t i = 0;
  for (auto _ : state) {
    int err = 0;
    auto res = MMDB_lookup_sockaddr(db, reinterpret_cast<const sockaddr*>(&socks[i++ & 4095]), &err);
    MMDB_entry_data_s data{};
    // Without a match, data keeps its zeroed state and the country ends up empty. The null pointer
    // terminates the variable-length lookup path.
    if (res.found_entry) MMDB_get_value(&res.entry, &data, "country", nullptr);
    // The string is not null-terminated, so its length must be passed. This copy is part of the
    // timed work.
    std::string country = data.has_data ? std::string(data.utf8_string, data.data_size) : std::string();
    benchmark::DoNotOptimize(country);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_LinearV6(benchmark::State& state) {
  // Declared before the table, so the bytes are destroyed after it.
  static auto bytes = velkor::geoip::ReadGz("assets/v6.vk.gz").Value();
  static auto table = velkor::vkgeo::Reader::FromBytes(bytes).Value();
  const auto& addrs = V6().addrs;
  size_t i = 0;
  for (auto _ : state) {
    auto geo = table.LookupV6Linear(addrs[i++ & 4095].As16());
    benchmark::DoNotOptimize(geo);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_TEMPLATE(BM_Ours, V4)->Name("BM_OursV4");
BENCHMARK_TEMPLATE(BM_Mmdb, V4)->Name("BM_MmdbV4");
BENCHMARK_TEMPLATE(BM_Ours, V6)->Name("BM_OursV6");
BENCHMARK_TEMPLATE(BM_Mmdb, V6)->Name("BM_MmdbV6");
// The fixed count becomes part of the reported name, so the summary must ask for
// "BM_LinearV6/iterations:300". Only the first 300 sample addresses are looked up.
BENCHMARK(BM_LinearV6)->Iterations(300);

const int summary = [] {
  velkor::bench::SetSummary([] {
    auto rate = [](const char* name) { return velkor::bench::Counter(name, "items_per_second"); };
    double ours4 = rate("BM_OursV4"), mmdb4 = rate("BM_MmdbV4");
    double ours6 = rate("BM_OursV6"), mmdb6 = rate("BM_MmdbV6"), linear6 = rate("BM_LinearV6/iterations:300");
    velkor::bench::Report("ours_v4_lookups_per_s", ours4);
    velkor::bench::Report("mmdb_v4_lookups_per_s", mmdb4);
    velkor::bench::Report("ours_v6_lookups_per_s", ours6);
    velkor::bench::Report("mmdb_v6_lookups_per_s", mmdb6);
    velkor::bench::Report("linear_v6_lookups_per_s", linear6);
    // A skipped MMDB benchmark leaves no positive rate, and the ratio then becomes 0 instead of a
    // division by zero.
    double r4 = mmdb4 > 0 ? ours4 / mmdb4 : 0, r6 = mmdb6 > 0 ? ours6 / mmdb6 : 0;
    velkor::bench::Report("ratio_v4", r4);
    velkor::bench::Report("ratio_v6", r6);
    velkor::bench::Report("ratio", std::min(r4, r6));
  });
  return 0;
}();

}  // namespace
