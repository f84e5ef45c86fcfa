// NewPacket throughput of the UDP NAT table with 1,024 live flows fed from
// producer threads, each flow with a packet handler attached (the router's
// fast path). The peer is the plain form of the same job: one mutex around a
// hash map of flows, the same buffer copy and hand-off.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "common/bench.h"
#include "common/keyhash/keyhash.h"
#include "common/udpnat2/service.h"
#include "runtime/chan.h"

namespace {

using namespace velkor::common;
using udpnat2::Socksaddr;

constexpr int kFlows = 1024;
// One benchmark iteration sends this many datagrams, so Run multiplies the iteration count by it
// to report items.
constexpr int kBatch = 1000;
constexpr size_t kPayload = 512;

struct Count : network::UDPHandlerEx {
  std::atomic<uint64_t> n{0};
  void NewPacketEx(buf::BufferPtr, const Socksaddr&) override { n.fetch_add(1, std::memory_order_relaxed); }
};

struct Attach : network::UDPConnectionHandlerEx {
  std::shared_ptr<Count> count = std::make_shared<Count>();
  // Room for one value per flow, so the first 1,024 creations can all post before anyone receives.
  // Only the Table constructor receives. Flows created again later may find the channel full,
  // which is why the result of TrySend is dropped.
  velkor::runtime::Chan<int> ready{kFlows};
  std::atomic<uint64_t> created{0};
  void NewPacketConnectionEx(const velkor::runtime::Context&, std::shared_ptr<network::PacketConn> conn,
                             const Socksaddr&, const Socksaddr&, network::CloseHandler) override {
    // The handler goes in before anything is counted or posted, so a value received from ready
    // stands for a flow that already has its handler. All flows share one Count.
    std::dynamic_pointer_cast<udpnat2::Conn>(conn)->SetHandler(count);
    created.fetch_add(1, std::memory_order_relaxed);
    int one = 1;
    (void)ready.TrySend(one);
  }
};

struct NullWriter : network::PacketWriter {
  velkor::Error WritePacket(buf::BufferPtr, const Socksaddr&) override { return {}; }
};

std::vector<std::pair<Socksaddr, Socksaddr>> Pairs() {
  std::vector<std::pair<Socksaddr, Socksaddr>> v;
  for (int i = 0; i < kFlows; i++) {
    v.push_back({metadata::SocksaddrFrom(netip::Addr::V4(10, 0, uint8_t(i >> 8), uint8_t(i)), uint16_t(40000 + i)),
                 metadata::SocksaddrFrom(netip::Addr::V4(203, 0, 113, 5), 27015)});
  }
  return v;
}

const std::vector<std::pair<Socksaddr, Socksaddr>>& FlowPairs() {
  static const auto pairs = Pairs();
  return pairs;
}

struct Table {
  std::shared_ptr<Attach> attach = std::make_shared<Attach>();
  udpnat2::Service service;
  explicit Table(bool shared)
      : service(
            attach,
            [](const Socksaddr&, const Socksaddr&, const std::any&) {
              udpnat2::Prepared p;
              p.accept = true;
              p.writer = std::make_shared<NullWriter>();
              return p;
            },
            std::chrono::minutes(10), shared) {
    uint8_t payload[kPayload] = {};
    io::ConstBytes part{payload, kPayload};
    // One packet per pair creates the flows before any timing starts, so the benchmarks measure
    // packets for flows set up beforehand.
    for (const auto& [src, dst] : FlowPairs()) service.NewPacket({&part, 1}, src, dst);
    // A shard that is full evicts, so the sharded table may hold fewer.
    for (int i = 0; i < kFlows; i++) {
      // Waits for the handlers to be attached, one receive per flow at most, and stops early once
      // 1,024 creations are counted and nothing is left in the channel.
      if (!attach->ready.Recv()) break;
      if (attach->created.load() >= kFlows && attach->ready.Len() == 0) break;
    }
  }
};

Table& Get(bool shared) {
  // Both tables are built on the first call, whichever one is asked for. Static initialisation
  // makes the other benchmark threads wait for it, and the tables are never deleted, so no
  // destructor runs at exit.
  static Table* synced = new Table(false);
  static Table* sharded = new Table(true);
  return shared ? *sharded : *synced;
}

// The peer: one lock, one map, the same per-datagram work.
struct PlainTable {
  std::mutex mu;
  std::unordered_map<udpnat2::AddrPair, std::shared_ptr<Count>, keyhash::StdHash<udpnat2::AddrPair>> flows;
  PlainTable() {
    auto count = std::make_shared<Count>();
    for (const auto& [src, dst] : FlowPairs()) flows[udpnat2::AddrPair::From(src, dst)] = count;
  }
  // Expects a pair from FlowPairs, all of which the constructor put in the map; operator[] would
  // insert a null handler for any other pair.
  void NewPacket(io::ConstBytes part, const Socksaddr& src, const Socksaddr& dst) {
    std::shared_ptr<Count> h;
    {
      // The lock covers just the lookup. The copied shared_ptr keeps the handler alive afterwards,
      // so the buffer copy and the hand-off run in parallel.
      std::lock_guard lock(mu);
      h = flows[udpnat2::AddrPair::From(src, dst)];
    }
    buf::BufferPtr b = buf::NewPacket();
    std::memcpy(b->Extend(part.size()).data(), part.data(), part.size());
    h->NewPacketEx(std::move(b), dst);
  }
};

PlainTable& Plain() {
  static PlainTable* t = new PlainTable;
  return *t;
}

template <class Send>
void Run(benchmark::State& state, Send&& send) {
  uint8_t payload[kPayload] = {};
  io::ConstBytes part{payload, kPayload};
  const auto& pairs = FlowPairs();
  // Threads walk the same ring of flows from starting points 131 apart, so they don't begin on the
  // same flow: thread 7 starts at 917. The modulo below wraps the index.
  size_t i = static_cast<size_t>(state.thread_index()) * 131;
  for (auto _ : state) {
    for (int k = 0; k < kBatch; k++) {
      const auto& [src, dst] = pairs[i++ % kFlows];
      send(part, src, dst);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_Sharded(benchmark::State& state) {
  Table& t = Get(true);
  Run(state, [&](io::ConstBytes p, const Socksaddr& s, const Socksaddr& d) { t.service.NewPacket({&p, 1}, s, d); });
}
void BM_Synced(benchmark::State& state) {
  Table& t = Get(false);
  Run(state, [&](io::ConstBytes p, const Socksaddr& s, const Socksaddr& d) { t.service.NewPacket({&p, 1}, s, d); });
}
void BM_PlainMutexMap(benchmark::State& state) {
  PlainTable& t = Plain();
  Run(state, [&](io::ConstBytes p, const Socksaddr& s, const Socksaddr& d) { t.NewPacket(p, s, d); });
}

// The thread counts run 1, 2, 4, 8. Minimum time, real time and thread count become part of the
// benchmark's name, and the summary looks results up by that full name, so a change here needs the
// same change there.
BENCHMARK(BM_Sharded)->ThreadRange(1, 8)->UseRealTime()->MinTime(0.3);
BENCHMARK(BM_Synced)->Threads(8)->UseRealTime()->MinTime(0.3);
BENCHMARK(BM_PlainMutexMap)->Threads(8)->UseRealTime()->MinTime(0.3);

// Datagrams per second over all threads.
double Rate(const std::string& name) { return velkor::bench::Counter(name, "items_per_second"); }

// The initialiser runs before main and only registers the callback, which reads the rates when it
// is called.
const int summary = [] {
  velkor::bench::SetSummary([] {
    double best = 0;
    std::vector<std::pair<int, double>> rates;
    for (int n : {1, 2, 4, 8}) {
      double r = Rate("BM_Sharded/min_time:0.300/real_time/threads:" + std::to_string(n));
      rates.push_back({n, r});
      velkor::bench::Report("sharded_datagrams_per_s_threads_" + std::to_string(n), r);
      best = std::max(best, r);
    }
    int needed = 8;
    // Rates are in ascending thread order, so the first one within 90% of the best gives the
    // smallest sufficient count. With rates 5, 9, 9.5 and 10 the threshold is 9 and the answer is
    // 2 threads.
    for (auto [n, r] : rates) {
      if (r >= 0.9 * best) {
        needed = n;
        break;
      }
    }
    double synced = Rate("BM_Synced/min_time:0.300/real_time/threads:8");
    double plain = Rate("BM_PlainMutexMap/min_time:0.300/real_time/threads:8");
    velkor::bench::Report("synced_datagrams_per_s_threads_8", synced);
    velkor::bench::Report("plain_mutex_map_datagrams_per_s_threads_8", plain);
    velkor::bench::Report("threads_for_90pct_of_peak", static_cast<double>(needed));
    // Flows the sharded table had to create again after its small shards
    // evicted them (1,024 flows over 16 shards per processor).
    velkor::bench::Report("sharded_flows_created", static_cast<double>(Get(true).attach->created.load()));
    velkor::bench::Report("synced_flows_created", static_cast<double>(Get(false).attach->created.load()));
    // The last entry of rates is the 8-thread sharded run, so all three figures compare at 8
    // threads; the better of the two NAT tables is divided by the plain map.
    velkor::bench::Report("ratio", std::max(rates.back().second, synced) / plain);
  });
  return 0;
}();

}  // namespace
