// Pipe datagrams through the multipath carrier's WriteTo over two and three
// UDP legs on loopback, against plain sends of the same packet bytes on the
// same leg sockets, in one run, the two alternating in rounds. Prints
// datagrams per second of both, the allocations per datagram and leg on the
// carrier's path and the threads it started; ratio: the plain sends' time
// over the carrier's at two legs (goal: at least 0.7, at most one allocation
// per datagram and leg, no thread).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "common/bufio/extended.h"
#include "common/socket/socket.h"
#include "common/uuid/uuid.h"
#include "protocol/vrn/client/carrier.h"
#include "protocol/vrn/wire/testing.h"
#include "transport/vrn/game.h"

namespace {

std::atomic<uint64_t> allocations{0};

}  // namespace

void* operator new(size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace velkor;
using protocol::vrn::flow::FlowOf;
namespace socket = common::socket;
using protocol::vrn::client::multipathCarrier;
using protocol::vrn::client::relayPath;

constexpr int kDatagrams = 200000;
// The two sides alternate in rounds, each round starting with the other
// side, so a loaded host's ups and downs fall on both alike.
constexpr int kRounds = 40;
constexpr size_t kPayload = 200;

int Threads() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  return -1;
}

void Report(const std::string& key, double v) { std::printf("%s: %.3f\n", key.c_str(), v); }

struct result {
  double plainSeconds = 0, carrierSeconds = 0, allocsPerLeg = 0;
  int threads = 0;
};

result Run(int legs) {
  auto sink = socket::ListenUDP(socket::Address::Loopback4(0)).Value();
  (void)sink->SetReadBuffer(1 << 20);
  std::vector<std::shared_ptr<socket::UDPConn>> socks;
  std::vector<relayPath> paths;
  for (int i = 0; i < legs; i++) {
    socks.push_back(socket::DialUDP(sink->LocalAddress()).Value());
    relayPath l;
    l.conn = common::bufio::NewExtendedConn(socks.back());
    l.id = uint64_t(i + 1);
    paths.push_back(l);
  }
  auto md = std::make_shared<adapter::InboundContext>(protocol::vrn::wire::testing::Metadata());
  auto carrier = multipathCarrier::newMultipathCarrier(runtime::Background(), nullptr, md, "udp", nullptr, paths,
                                                       nullptr);
  std::vector<uint8_t> payload(kPayload, 0x5a);
  auto packet = protocol::vrn::wire::buildRelayPacket(FlowOf(*md), "udp", md->Destination, {}, common::uuid::NewV6(),
                                                      payload)
                    .Value();
  result r;
  // The sink is never read: loopback drops what its buffer cannot hold, and
  // both paths meet the same sink.
  using clock = std::chrono::steady_clock;
  clock::duration plain{}, carried{};
  uint64_t carrierAllocs = 0;
  int threadsBefore = Threads();
  const auto plainRound = [&] {
    auto t0 = clock::now();
    for (int i = 0; i < kDatagrams / kRounds; i++)
      for (auto& s : socks) (void)s->Write(packet);
    plain += clock::now() - t0;
  };
  const auto carrierRound = [&] {
    uint64_t before = allocations.load();
    auto t0 = clock::now();
    for (int i = 0; i < kDatagrams / kRounds; i++) (void)carrier->WriteTo(payload, transport::vrn::PipeAddr());
    carried += clock::now() - t0;
    carrierAllocs += allocations.load() - before;
  };
  for (int round = 0; round < kRounds; round++) {
    if (round % 2 == 0) {
      plainRound();
      carrierRound();
    } else {
      carrierRound();
      plainRound();
    }
  }
  r.allocsPerLeg = double(carrierAllocs) / kDatagrams / legs;
  r.threads = Threads() - threadsBefore;
  r.plainSeconds = std::chrono::duration<double>(plain).count();
  r.carrierSeconds = std::chrono::duration<double>(carried).count();
  return r;
}

}  // namespace

int main() {
  double ratio = 0;
  for (int legs : {2, 3}) {
    result r = Run(legs);
    std::string k = std::to_string(legs) + "_legs_";
    Report(k + "plain_datagrams_per_s", kDatagrams / r.plainSeconds);
    Report(k + "carrier_datagrams_per_s", kDatagrams / r.carrierSeconds);
    Report(k + "carrier_allocations_per_datagram_and_leg", r.allocsPerLeg);
    Report(k + "carrier_threads_started", r.threads);
    if (legs == 2) ratio = r.plainSeconds / r.carrierSeconds;
  }
  Report("ratio", ratio);
  return 0;
}
