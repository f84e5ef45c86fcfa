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
#include <string>
#include <thread>
#include <vector>

#include "common/alloc_count.h"
#include "common/tap_floor.h"
#include "filterapi/driver/queued_filter.h"
#include "filterapi/filterapi.h"
#include "runtime/context.h"

namespace {

using velkor::tools::netns::Sh;
namespace fa = velkor::filterapi;

struct FilteredRun {
  double mbps = 0;
  uint64_t packets = 0, allocations = 0;
};

// One iperf run with the queued filter passing every packet; the allocations
// counted are those between the filter's start and its stop.
FilteredRun Filtered(const velkor::bench::TapTopology& t, int seconds) {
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
  Sh("ip netns exec " + t.Client() + " ping -c 3 -i 0.2 -W 1 " + t.Server());
  uint64_t a0 = velkor::bench::Allocations(), p0 = seen.load();
  run.mbps = t.Mbps(seconds);
  run.allocations = velkor::bench::Allocations() - a0;
  run.packets = seen.load() - p0;
  (void)(*f)->Close();
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  velkor::bench::UncountedThread();  // the harness: iperf's output, the set-up
  int rounds = argc > 1 ? std::atoi(argv[1]) : 4, seconds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (geteuid() != 0) {
    std::fprintf(stderr, "filter-reinject: needs root\n");
    return 1;
  }
  double best_floor = 0;
  FilteredRun best, total;
  bool ok = false;
  {
    velkor::bench::TapTopology t("vkdcb", "10.79.0", 5203);
    ok = t.Ok();
    for (int r = 0; ok && r < rounds; r++) {
      best_floor = std::max(best_floor, t.FloorMbps(seconds));
      auto loader = t.StartDriver();
      if (!loader) continue;
      FilteredRun run = Filtered(t, seconds);
      total.packets += run.packets;
      total.allocations += run.allocations;
      if (run.mbps > best.mbps) best = run;
    }
  }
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
