// Unpacking and packing a typical answer (CNAME chain, A and AAAA records,
// compressed names, an OPT record) with our codec and with libldns, in the
// same run. Ours packs into a pooled buffer; ldns into its own allocation.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "common/alloc_count.h"
#include "common/bench.h"
#include "dns/message/message.h"

// Last: ldns's headers redefine bool for C, which breaks C++ headers after them.
#include <ldns/ldns.h>

namespace bench_dns_message {

using namespace velkor::dns::message;
using velkor::common::netip::Addr;

// One DNS response is built and packed once, and each benchmark below works from those same wire
// bytes, so both codecs face identical input. Round trip, unpack and pack are timed separately for
// each codec, with the release of results inside the timed loop on both sides. Our round trip and
// pack also record heap allocations as a counter. A callback installed during static
// initialisation looks the timings up by benchmark name and turns them into ratios.
std::vector<uint8_t> MakeAnswer() {
  Msg m;
  m.Hdr.Id = 0x2a2a;
  m.SetQuestion("www.example-game.com.", TypeA);
  m.Hdr.Response = true;
  m.Hdr.RecursionAvailable = true;
  m.Compress = true;
  m.Answer.push_back(NewCNAME("www.example-game.com.", 300, "www.example-game.com.cdn.example.net."));
  m.Answer.push_back(NewCNAME("www.example-game.com.cdn.example.net.", 60, "edge-eu-west.cdn.example.net."));
  for (int i = 0; i < 4; i++) m.Answer.push_back(NewA("edge-eu-west.cdn.example.net.", 20, Addr::V4(203, 0, 113, uint8_t(10 + i))));
  m.Ns.push_back(RR{RRHeader{"cdn.example.net.", TypeNS, ClassINET, 3600, 0}, NS{"ns1.cdn.example.net."}});
  m.Extra.push_back(NewAAAA("ns1.cdn.example.net.", 3600, velkor::common::netip::ParseAddr("2001:db8:53::1").Value()));
  m.Extra.push_back(NewA("ns1.cdn.example.net.", 3600, Addr::V4(198, 51, 100, 53)));
  m.SetEdns0(1232, false);
  return m.Pack().Value();
}

const std::vector<uint8_t>& Answer() {
  // Built on the first call and kept until exit, so the returned reference stays valid. The
  // benchmarks call this before their loops, which keeps construction out of the timings.
  static const std::vector<uint8_t> a = MakeAnswer();
  return a;
}

void BM_OursRoundTrip(benchmark::State& state) {
  const auto& wire = Answer();
  uint64_t allocs = 0;
  for (auto _ : state) {
    uint64_t before = velkor::bench::Allocations();
    auto m = Unpack(wire);
    auto b = m->PackBuffer();
    // Assigned rather than summed, so the counter shows the last iteration alone. If the first
    // pass made 12 allocations and later ones 2, it would report 2.
    allocs = velkor::bench::Allocations() - before;
    // Compares lengths, not bytes: a dropped record or a name packed without compression would
    // change the size.
    if (!b.Ok() || (*b)->Len() != wire.size()) state.SkipWithError("round trip failed");
    benchmark::DoNotOptimize(b);
  }
  state.counters["allocs"] = double(allocs);
  state.counters["bytes"] = double(wire.size());
}
BENCHMARK(BM_OursRoundTrip);

void BM_LdnsRoundTrip(benchmark::State& state) {
  const auto& wire = Answer();
  for (auto _ : state) {
    ldns_pkt* pkt = nullptr;
    if (ldns_wire2pkt(&pkt, wire.data(), wire.size()) != LDNS_STATUS_OK) state.SkipWithError("ldns unpack failed");
    uint8_t* out = nullptr;
    size_t n = 0;
    if (ldns_pkt2wire(&out, pkt, &n) != LDNS_STATUS_OK || n != wire.size()) state.SkipWithError("ldns pack failed");
    benchmark::DoNotOptimize(out);
    // ldns hands over a malloc'ed buffer that the caller must release with free. The packet is a
    // separate allocation with its own release call.
    std::free(out);
    ldns_pkt_free(pkt);
  }
}
BENCHMARK(BM_LdnsRoundTrip);

void BM_OursUnpack(benchmark::State& state) {
  const auto& wire = Answer();
  for (auto _ : state) {
    auto m = Unpack(wire);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_OursUnpack);

void BM_LdnsUnpack(benchmark::State& state) {
  const auto& wire = Answer();
  for (auto _ : state) {
    ldns_pkt* pkt = nullptr;
    (void)ldns_wire2pkt(&pkt, wire.data(), wire.size());
    benchmark::DoNotOptimize(pkt);
    ldns_pkt_free(pkt);
  }
}
BENCHMARK(BM_LdnsUnpack);

void BM_OursPack(benchmark::State& state) {
  // Unpacked once ahead of the loop, so only packing is timed, and the same message is packed
  // again on each pass.
  Msg m = Unpack(Answer()).Value();
  uint64_t allocs = 0;
  for (auto _ : state) {
    uint64_t before = velkor::bench::Allocations();
    auto b = m.PackBuffer();
    allocs = velkor::bench::Allocations() - before;
    benchmark::DoNotOptimize(b);
  }
  state.counters["allocs"] = double(allocs);
}
BENCHMARK(BM_OursPack);

void BM_LdnsPack(benchmark::State& state) {
  ldns_pkt* pkt = nullptr;
  (void)ldns_wire2pkt(&pkt, Answer().data(), Answer().size());
  for (auto _ : state) {
    uint8_t* out = nullptr;
    size_t n = 0;
    (void)ldns_pkt2wire(&out, pkt, &n);
    benchmark::DoNotOptimize(out);
    std::free(out);
  }
  ldns_pkt_free(pkt);
}
BENCHMARK(BM_LdnsPack);

const int summary = [] {
  velkor::bench::SetSummary([] {
    using velkor::bench::NsPerOp;
    using velkor::bench::Report;
    // These strings must match the registered function names exactly, since results are found by
    // name.
    double o = NsPerOp("BM_OursRoundTrip"), l = NsPerOp("BM_LdnsRoundTrip");
    Report("message_bytes", velkor::bench::Counter("BM_OursRoundTrip", "bytes"));
    Report("round_trip_allocs", velkor::bench::Counter("BM_OursRoundTrip", "allocs"));
    Report("pack_allocs", velkor::bench::Counter("BM_OursPack", "allocs"));
    Report("ours_round_trip_ns", o);
    Report("ldns_round_trip_ns", l);
    // Peer time over our time, so a value above 1 means ours is faster: 3,000 ns against 1,500 ns
    // gives 2.
    Report("unpack_ratio", NsPerOp("BM_LdnsUnpack") / NsPerOp("BM_OursUnpack"));
    Report("pack_ratio", NsPerOp("BM_LdnsPack") / NsPerOp("BM_OursPack"));
    Report("ratio", l / o);
  });
  return 0;
}();

}  // namespace bench_dns_message
