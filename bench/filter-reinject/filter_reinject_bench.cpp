// iperf3, one TCP stream from the host namespace through the filter driver in
// mode 3 with the queued filter reading, passing and re-injecting every
// packet, side by side with the floor: a plain bridge over the same TAP and
// AF_PACKET descriptors that only copies frames. Rounds alternate so both see
// the same machine; the best round of each counts. Heap allocations are
// counted over the filtered runs and divided by the packets the filter saw.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "filterapi/driver/queued_filter.h"
#include "filterapi/filterapi.h"
#include "common/tap_floor.h"
#include "lwf/host/host.h"
#include "netns/netns.h"
#include "runtime/context.h"
#include "tun/internal/winipcfg/registry.h"

namespace {
std::atomic<uint64_t> g_allocations{0};
// The harness's own thread (iperf's output, the set-up) is not counted.
thread_local bool t_harness = false;
void Count() {
  if (!t_harness) g_allocations.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

void* operator new(size_t n) {
  Count();
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, std::align_val_t a) {
  Count();
  size_t al = size_t(a);
  if (void* p = std::aligned_alloc(al, (n + al - 1) / al * al)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n, std::align_val_t a) { return operator new(n, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

using velkor::tools::netns::Out;
using velkor::tools::netns::Sh;
namespace fa = velkor::filterapi;

std::string Exec(const std::string& ns) { return "ip netns exec " + ns + " "; }

struct FilteredRun {
  double mbps = 0;
  uint64_t packets = 0, allocations = 0;
};

// One iperf run with the queued filter passing every packet; the allocations
// counted are those between the filter's start and its stop.
FilteredRun Filtered(const std::string& c, int seconds) {
  FilteredRun run;
  auto api = fa::FilterApi::NewFilterApi();
  if (!api.Ok()) return run;
  auto list = (*api)->GetTcpipBoundAdaptersInfo();
  if (!list.Ok()) return run;
  std::atomic<uint64_t> seen{0};
  auto pass = [&seen](fa::Handle, fa::IntermediateBuffer&) -> std::pair<uint32_t, std::optional<fa::Handle>> {
    seen.fetch_add(1, std::memory_order_relaxed);
    return {fa::driver::kVerdictPass, std::nullopt};
  };
  auto f = fa::driver::QueuedMultiInterfacePacketFilter::NewQueuedMultiInterfacePacketFilter(
      velkor::runtime::Background(), *api, *list, pass, pass);
  if (!f.Ok() || (*f)->StartFilter({})) return run;
  // Warm-up: the per-thread request buffers and scratch arrays are made once.
  Sh(Exec(c) + "ping -c 3 -i 0.2 -W 1 10.79.0.2");
  uint64_t a0 = g_allocations.load(), p0 = seen.load();
  run.mbps = velkor::bench::IperfMbps(c, "10.79.0.2", 5203, seconds);
  run.allocations = g_allocations.load() - a0;
  run.packets = seen.load() - p0;
  (void)(*f)->Close();
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  t_harness = true;
  int rounds = argc > 1 ? std::atoi(argv[1]) : 4, seconds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (geteuid() != 0) {
    std::fprintf(stderr, "filter-reinject: needs root\n");
    return 1;
  }
  const std::string id = "vkdcb" + std::to_string(getpid()), c = id + "c", s = id + "s", dir = "/tmp/" + id;
  std::filesystem::create_directories(dir);
  velkor::tun::internal::winipcfg::registry::SetRoot(dir + "/registry");
  const std::string C = "ip -n " + c + " ", S = "ip -n " + s + " ", off = " tx off tso off gso off gro off";
  bool ok = Sh("ip netns add " + c) && Sh("ip netns add " + s) && Sh(C + "tuntap add dev vkt0 mode tap") &&
            Sh("ip link add vkw0 netns " + c + " type veth peer name vks0 netns " + s) &&
            Sh(Exec(c) + "ethtool -K vkw0" + off) && Sh(Exec(s) + "ethtool -K vks0" + off) &&
            Sh(Exec(c) + "sysctl -q -w net.ipv6.conf.all.disable_ipv6=1") &&
            Sh(C + "addr add 10.79.0.1/24 dev vkt0") && Sh(S + "addr add 10.79.0.2/24 dev vks0") &&
            Sh(C + "link set lo up") && Sh(C + "link set vkt0 up") && Sh(C + "link set vkw0 up") &&
            Sh(S + "link set lo up") && Sh(S + "link set vks0 up") &&
            Sh(Exec(s) + "iperf3 -s -p 5203 -D -I " + dir + "/iperf.pid");
  double best_floor = 0;
  FilteredRun best, total;
  if (ok) {
    Sh("sleep 0.5");
    for (int r = 0; r < rounds; r++) {
      velkor::tools::netns::InNetns(c, [&] {
        velkor::bench::TapFloor f;
        if (f.Open("vkt0", "vkw0")) best_floor = std::max(best_floor, velkor::bench::IperfMbps(c, "10.79.0.2", 5203, seconds));
      });
      std::unique_ptr<velkor::lwf::host::Loader> loader;
      velkor::tools::netns::InNetns(c, [&] {
        auto l = velkor::lwf::host::Loader::Start({{"vkt0", "vkw0"}});
        if (l.Ok()) loader = std::move(l).Value();
      });
      if (!loader) continue;
      FilteredRun run = Filtered(c, seconds);
      total.packets += run.packets;
      total.allocations += run.allocations;
      if (run.mbps > best.mbps) best = run;
    }
  }
  Sh("kill $(cat " + dir + "/iperf.pid)");
  Sh("ip netns del " + c);
  Sh("ip netns del " + s);
  std::filesystem::remove_all(dir);
  if (!ok || best_floor <= 0) {
    std::fprintf(stderr, "filter-reinject: set-up or floor run failed\n");
    return 1;
  }
  const double blockBytes =
      double(fa::driver::kBlocks) * fa::driver::kBlockRecords * sizeof(fa::IntermediateBuffer);
  std::printf("floor_mbps: %.0f\n", best_floor);
  std::printf("filtered_mbps: %.0f\n", best.mbps);
  std::printf("filtered_packets: %llu\n", (unsigned long long)total.packets);
  std::printf("allocations: %llu\n", (unsigned long long)total.allocations);
  std::printf("allocations_per_packet: %.6f\n", total.packets ? double(total.allocations) / double(total.packets) : 0);
  std::printf("block_memory_bytes: %.0f\n", blockBytes);
  std::printf("ratio: %.3f\n", best.mbps / best_floor);
  return 0;
}
