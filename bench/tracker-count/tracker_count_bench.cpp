// What a tracker costs the copy loops. 100-byte datagrams relayed by
// CopyPacket between loopback UDP sockets, 64 flows fed by 8 threads, once
// through UDP trackers carrying a relay route (so every chunk also makes the
// route observer's activity notice) and once through the plain counting
// wrapper, alternating in one run; bulk TCP through CopyConn with and
// without a stream tracker; and the counting function alone: ns and heap
// allocations per counted chunk. Ratio: tracked over plain datagrams/s.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "common/bench.h"
#include "common/bufio/copy.h"
#include "common/bufio/copy_packet.h"
#include "common/bufio/counter.h"
#include "common/bufio/extended.h"
#include "common/socket/socket.h"
#include "coordinator/trackers/registry.h"
#include "data/records.h"
#include "runtime/task.h"

// Measures byte and packet counting on live relays and in a tight loop. RelayRun drives each flow
// from a sender socket into a relay socket, through the tracker or the plain counter to
// CopyPacket, and out through a FixedWriter to a sink. BulkRun does the same for one TCP stream
// through CopyConn. BM_TrackedChunk calls the tracker's counter directly and divides the growth of
// g_allocs by its iterations. A summary callback registered during static initialization runs the
// relay cases, reads the benchmark's figures back by name and reports everything.
static std::atomic<uint64_t> g_allocs{0};
// Replaces the global allocator for the whole program, so allocations made inside the libraries it
// links are counted too. Relaxed order is enough, as the counter guards no other data.
void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would be taken for exhaustion here, so a zero-byte request
  // asks for one byte.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Forwards to the single-object form, so an array allocation is counted once.
void* operator new[](size_t n) { return operator new(n); }
// Memory from the replaced operator new comes from malloc, so each replaced delete form has to
// hand it to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

namespace sock = velkor::common::socket;
namespace bufio = velkor::common::bufio;
namespace network = velkor::common::network;
namespace trk = velkor::coordinator::trackers;
using velkor::common::metadata::Socksaddr;

constexpr int kFlows = 64;
constexpr int kSenders = 8;
constexpr int kPerFlow = 20000;
constexpr size_t kDatagram = 100;
constexpr size_t kStreamBytes = 256u << 20;

std::shared_ptr<trk::Registry> NewRegistry() {
  trk::Hooks h;
  // A route observer that takes the notices and does nothing with them.
  h.notify_data_activity = [](const std::string&, int64_t, int64_t, float) {};
  // Empty hooks keep the registry's calls in the measurement while adding no observer work of
  // their own.
  h.start_watching_route = [](const std::string&, const velkor::adapter::Ref<data::RelayRoute>&, const trk::UUID&) {};
  h.stop_watching = [](const std::string&, const trk::UUID&) {};
  return std::make_shared<trk::Registry>(std::move(h));
}

velkor::adapter::InboundContext RelayedRecord(const std::string& network) {
  velkor::adapter::InboundContext m;
  m.Network = network;
  auto route = std::make_shared<data::RelayRoute>();
  route->set_tag("relay1-ipv4-udp");
  route->add_routes()->set_avg_latency(21.5f);
  m.RelayRoute = route;
  return m;
}

// Sends each packet to its own flow's sink and ignores the address the copy loop passes in.
struct FixedWriter : network::PacketWriter {
  std::shared_ptr<bufio::ExtendedUDPConn> out;
  Socksaddr to;
  velkor::Error WritePacket(network::BufferPtr b, const Socksaddr&) override { return out->WritePacket(std::move(b), to); }
};

// Datagrams per second counted by the relays of kFlows flows.
double RelayRun(bool tracked, const std::shared_ptr<trk::Registry>& registry) {
  std::atomic<int64_t> plain_count{0};
  std::vector<std::shared_ptr<sock::UDPConn>> senders, sinks;
  std::vector<std::shared_ptr<network::PacketConn>> sources;
  std::vector<std::unique_ptr<FixedWriter>> writers;
  std::vector<std::shared_ptr<trk::UDPConn>> trackers;
  for (int i = 0; i < kFlows; i++) {
    auto relay = sock::ListenUDP(sock::Address::Loopback4());
    auto out = sock::ListenUDP(sock::Address::Loopback4());
    auto sink = sock::ListenUDP(sock::Address::Loopback4());
    // Failed set-up returns -1 before any thread exists, so no joinable std::thread is destroyed
    // on this path.
    if (!relay.Ok() || !out.Ok() || !sink.Ok()) return -1;
    (void)(*relay)->SetReadBuffer(4 << 20);
    auto sender = sock::DialUDP((*relay)->LocalAddress());
    if (!sender.Ok()) return -1;
    senders.push_back(*sender);
    sinks.push_back(*sink);
    auto inner = std::make_shared<bufio::ExtendedUDPConn>(*relay);
    if (tracked) {
      auto t = trk::UDPConn::New(inner, registry, 0, nullptr, RelayedRecord("udp"), nullptr);
      trackers.push_back(t);
      sources.push_back(t);
    } else {
      // The callback ignores the byte count and adds one per call, so this side counts datagrams
      // directly, while the tracked side derives them from bytes.
      sources.push_back(bufio::NewCounterPacketConn(
          inner, {[&plain_count](int64_t) { plain_count.fetch_add(1, std::memory_order_relaxed); }}, {}));
    }
    auto w = std::make_unique<FixedWriter>();
    w->out = std::make_shared<bufio::ExtendedUDPConn>(*out);
    w->to = (*sink)->LocalAddr();
    writers.push_back(std::move(w));
  }
  std::vector<std::thread> relays;
  for (int i = 0; i < kFlows; i++) {
    // The relay threads hold raw pointers into writers and sources, so both vectors are filled
    // first and stay alive until the joins below.
    relays.emplace_back([&, i] { (void)bufio::CopyPacket(writers[i].get(), sources[i].get()); });
  }
  auto counted = [&] {
    if (!tracked) return plain_count.load();
    int64_t bytes = 0;
    for (auto& t : trackers) bytes += t->Metadata().Upload();
    // Every payload is 100 bytes, so 128,000,000 uploaded bytes make 1,280,000 datagrams, the full
    // load of 64 flows times 20,000.
    return bytes / static_cast<int64_t>(kDatagram);
  };
  std::vector<uint8_t> payload(kDatagram, 0x42);
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> feeders;
  for (int s = 0; s < kSenders; s++) {
    feeders.emplace_back([&, s] {
      for (int n = 0; n < kPerFlow; n++) {
        // Each feeder owns the flows that share its remainder modulo 8: feeder 3 writes to 3, 11,
        // 19 and so on up to 59, so no two feeders share a socket.
        for (int f = s; f < kFlows; f += kSenders) (void)senders[f]->Write(payload);
      }
    });
  }
  for (auto& f : feeders) f.join();
  // Until the relays have drained their sockets (bounded: 5 s).
  int64_t last = -1;
  auto end = std::chrono::steady_clock::now();
  for (int i = 0; i < 500; i++) {
    int64_t now = counted();
    // UDP may drop datagrams, so the full count may never come; two equal readings in a row also
    // end the wait.
    if (now == last || now >= int64_t(kFlows) * kPerFlow) break;
    last = now;
    // Moves only after a reading that changed, which leaves the last quiet sleep out of the timed
    // span.
    end = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  int64_t total = counted();
  // Closing the sources ends the reads the copy loops wait in; joining first would block.
  for (auto& s : sources) (void)s->Close();
  for (auto& r : relays) r.join();
  double secs = std::chrono::duration<double>(end - start).count();
  return secs > 0 ? static_cast<double>(total) / secs : -1;
}

// MiB/s of one loopback stream relayed by CopyConn, its inbound side
// tracked or not.
double BulkRun(bool tracked, const std::shared_ptr<trk::Registry>& registry) {
  auto relay = sock::ListenTCP(sock::Address::Loopback4());
  auto sink = sock::ListenTCP(sock::Address::Loopback4());
  if (!relay.Ok() || !sink.Ok()) return -1;
  // Dialing before accepting works on one thread, because the kernel completes the handshake from
  // the listen backlog.
  auto client = sock::DialTCP((*relay)->LocalAddress());
  auto in = (*relay)->Accept();
  auto out = sock::DialTCP((*sink)->LocalAddress());
  auto server = (*sink)->Accept();
  if (!client.Ok() || !in.Ok() || !out.Ok() || !server.Ok()) return -1;
  std::shared_ptr<network::Conn> source = *in;
  if (tracked) source = trk::TCPConn::New(*in, registry, 0, nullptr, RelayedRecord("tcp"), nullptr);
  std::thread copy([&, source, o = *out] { (void)bufio::CopyConn(velkor::runtime::Background(), source, o); });
  size_t got = 0;
  std::thread reader([&, s = *server] {
    std::vector<uint8_t> buf(1 << 16);
    for (;;) {
      auto r = s->Read(buf);
      got += r.n;
      if (r.err) break;
    }
  });
  std::vector<uint8_t> chunk(1 << 16, 0x5a);
  auto start = std::chrono::steady_clock::now();
  for (size_t sent = 0; sent < kStreamBytes; sent += chunk.size()) {
    if ((*client)->Write(chunk).err) break;
  }
  (void)(*client)->CloseWrite();
  // The reader stops at end of stream, which reaches it once the client's half-close has passed
  // through the relay, so the time covers delivery and not just sending.
  reader.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  (void)(*client)->Close();
  (void)(*server)->Close();
  // The copy runs both ways, so both outer ends are closed before waiting for it.
  copy.join();
  // A short transfer yields -1 instead of a rate; a full one taking 0.125 s gives 256 / 0.125 =
  // 2048 MiB/s.
  return got == kStreamBytes ? (kStreamBytes / double(1 << 20)) / secs : -1;
}

// The tracker's read-side counting function alone.
void BM_TrackedChunk(benchmark::State& state) {
  auto registry = NewRegistry();
  auto pair = sock::DatagramPair();
  auto t = trk::UDPConn::New(std::make_shared<bufio::ExtendedUDPConn>(pair->first), registry, 0, nullptr,
                             RelayedRecord("udp"), nullptr);
  // Held in a local copy, so the reference taken from it below stays valid through the loop.
  auto counters = t->Counting()->UnwrapPacketReader().counters;
  const auto& count = counters.at(0);
  // Read after the tracker is built, so its set-up allocations stay out of the per-chunk figure.
  uint64_t before = g_allocs.load();
  for (auto _ : state) count(100);
  state.counters["allocs"] = static_cast<double>(g_allocs.load() - before) / static_cast<double>(state.iterations());
  (void)t->Close();
}
BENCHMARK(BM_TrackedChunk)->MinTime(1.0);

// The initializer runs before main, which gets the summary registered without a main of its own
// here.
const bool kSummary = [] {
  velkor::bench::SetSummary([] {
    auto registry = NewRegistry();
    (void)RelayRun(false, registry);  // warm-up
    double tracked = 0, plain = 0;
    for (int round = 0; round < 3; round++) {
      // Plain and tracked runs alternate, so slow drift in machine load falls on both sums.
      plain += RelayRun(false, registry);
      tracked += RelayRun(true, registry);
    }
    double bulk_plain = BulkRun(false, registry), bulk_tracked = BulkRun(true, registry);
    velkor::bench::Report("flows", kFlows);
    velkor::bench::Report("sender_threads", kSenders);
    velkor::bench::Report("plain_datagrams_per_s", plain / 3);
    velkor::bench::Report("tracked_datagrams_per_s", tracked / 3);
    velkor::bench::Report("bulk_plain_mib_per_s", bulk_plain);
    velkor::bench::Report("bulk_tracked_mib_per_s", bulk_tracked);
    // The name must match the registered one, including the suffix that MinTime(1.0) adds;
    // changing that value means changing both lookups.
    velkor::bench::Report("ns_per_counted_chunk", velkor::bench::NsPerOp("BM_TrackedChunk/min_time:1.000"));
    velkor::bench::Report("allocs_per_counted_chunk", velkor::bench::Counter("BM_TrackedChunk/min_time:1.000", "allocs"));
    // Both sums cover three rounds, so the divisor cancels: 2.7 million over 3.0 million gives
    // 0.9.
    velkor::bench::Report("ratio", plain > 0 ? tracked / plain : 0);
  });
  return true;
}();

}  // namespace
