// Reed-Solomon encode and decode throughput (data bytes per second) for a
// 10+3 group of 1,400-byte shards, through our coder with each kernel,
// against a plain loop over the 256 x 256 product table with the same matrix
// (the peer). Decode rebuilds 3 lost data shards.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/bench.h"
#include "transport/vrn/fec/reedsolomon.h"

namespace {

namespace fec = velkor::transport::vrn::fec;
using velkor::common::io::Bytes;

// Erasure coding speed is compared between the library's kernels and a simple table loop that
// takes its coefficients from the same coder object. A Group supplies the shards, the variant list
// decides which benchmarks are registered at start-up, and the summary walks that list again to
// find the results by name. A kernel number of -1 selects the table loop throughout. Decoding
// needs valid parity, so it encodes once before its timed loop.
constexpr int kData = 10;
constexpr int kParity = 3;
constexpr size_t kShard = 1400;

// Shards 0 to 9 hold data and 10 to 12 parity. The views point into store, so store must not be
// resized, and a copied Group would still view the original's bytes.
struct Group {
  std::vector<std::vector<uint8_t>> store;
  std::vector<Bytes> views;
  std::vector<uint8_t> present;
  Group() : store(kData + kParity, std::vector<uint8_t>(kShard)), present(kData + kParity, 1) {
    for (int i = 0; i < kData; i++)
      for (size_t j = 0; j < kShard; j++) store[i][j] = static_cast<uint8_t>(i * 31 + j * 7 + 1);
    for (auto& s : store) views.emplace_back(s.data(), s.size());
    // Only the flags mark shards 0, 4 and 9 as lost; their bytes stay in place. Three losses are
    // the most that three parity shards can repair.
    present[0] = present[4] = present[9] = 0;
  }
};

// Computes the sum of coef[k] times src[k] over GF(256), where addition is XOR and m[x] is the
// product of coef[k] and x. The destination is cleared first, so it must not also be a source.
void PlainCombine(uint8_t* dst, const uint8_t* coef, const std::vector<const uint8_t*>& src) {
  std::fill(dst, dst + kShard, 0);
  for (size_t k = 0; k < src.size(); k++) {
    const uint8_t* m = fec::gf::MulTable(coef[k]);
    for (size_t i = 0; i < kShard; i++) dst[i] ^= m[src[k][i]];
  }
}

void PlainEncode(const fec::ReedSolomon& rs, Group& g) {
  std::vector<const uint8_t*> src;
  for (int k = 0; k < kData; k++) src.push_back(g.store[k].data());
  for (int p = 0; p < kParity; p++) PlainCombine(g.store[kData + p].data(), rs.Row(kData + p).data(), src);
}

void PlainDecode(const fec::ReedSolomon& rs, Group& g) {
  std::vector<int> rows;
  // Takes the first ten surviving shards, here 1, 2, 3, 5, 6, 7, 8, 10, 11 and 12.
  for (int i = 0; i < kData + kParity && static_cast<int>(rows.size()) < kData; i++)
    if (g.present[i]) rows.push_back(i);
  std::vector<uint8_t> sub;
  for (int r : rows) sub.insert(sub.end(), rs.Row(r).begin(), rs.Row(r).end());
  // Inverted in place: row i of sub now gives data shard i as a combination of the survivors. The
  // sources below must follow the order of rows, since column k belongs to the k-th row collected.
  fec::InvertMatrix(sub, kData);
  std::vector<const uint8_t*> src;
  for (int r : rows) src.push_back(g.store[r].data());
  for (int i = 0; i < kData; i++)
    if (!g.present[i]) PlainCombine(g.store[i].data(), &sub[static_cast<size_t>(i) * kData], src);
}

void Encode(benchmark::State& state, int kernel) {
  // The plain loop needs the coder only for its matrix rows, so -1 is replaced by 0 rather than
  // cast to a kernel.
  auto rs = std::move(*fec::ReedSolomon::New(kData, kParity, static_cast<fec::Kernel>(kernel < 0 ? 0 : kernel)));
  Group g;
  for (auto _ : state) {
    if (kernel < 0) {
      PlainEncode(*rs, g);
    } else {
      (void)rs->Encode(g.views);
    }
    benchmark::DoNotOptimize(g.store[kData][0]);
  }
}

void Decode(benchmark::State& state, int kernel) {
  auto rs = std::move(*fec::ReedSolomon::New(kData, kParity, static_cast<fec::Kernel>(kernel < 0 ? 0 : kernel)));
  Group g;
  (void)rs->Encode(g.views);
  // Only lost shards are rewritten, so the survivors stay intact and each pass repeats the same
  // work.
  for (auto _ : state) {
    if (kernel < 0) {
      PlainDecode(*rs, g);
    } else {
      (void)rs->ReconstructData(g.views, g.present);
    }
    benchmark::DoNotOptimize(g.store[0][0]);
  }
}

struct Variant {
  std::string name;
  int kernel;  // -1: the plain table loop
};

std::vector<Variant> Variants() {
  std::vector<Variant> v{{"plain", -1}};
  for (auto k : {fec::Kernel::kScalar, fec::Kernel::kSSSE3, fec::Kernel::kAVX2}) {
    if (fec::Available(k)) v.push_back({fec::KernelName(k), static_cast<int>(k)});
  }
  return v;
}

// Bytes per nanosecond equal GB/s: 14,000 bytes in 7,000 ns is 2. Decode is also credited with all
// ten data shards, though it rebuilds three.
double GBps(const std::string& bm) { return double(kData * kShard) / velkor::bench::NsPerOp(bm); }

const bool registered = [] {
  for (const auto& v : Variants()) {
    // The kernel number is captured by value because the variant list is gone by the time the
    // benchmark runs.
    benchmark::RegisterBenchmark(("BM_encode_" + v.name).c_str(), [k = v.kernel](benchmark::State& st) { Encode(st, k); });
    benchmark::RegisterBenchmark(("BM_decode_" + v.name).c_str(), [k = v.kernel](benchmark::State& st) { Decode(st, k); });
  }
  velkor::bench::SetSummary([] {
    for (const auto& v : Variants()) {
      velkor::bench::Report("encode_" + v.name + "_gbps", GBps("BM_encode_" + v.name));
      velkor::bench::Report("decode_" + v.name + "_gbps", GBps("BM_decode_" + v.name));
    }
    const std::string best = fec::KernelName(fec::BestKernel());
    const double enc = GBps("BM_encode_" + best) / GBps("BM_encode_plain");
    const double dec = GBps("BM_decode_" + best) / GBps("BM_decode_plain");
    velkor::bench::Report("selected", best);
    velkor::bench::Report("encode_ratio", enc);
    velkor::bench::Report("decode_ratio", dec);
    velkor::bench::Report("ratio", std::min(enc, dec));
  });
  return true;
}();

}  // namespace
