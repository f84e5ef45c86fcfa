// iperf3, one TCP stream from the host namespace through the filter driver in
// mode 0, side by side with the floor: a plain bridge over the same TAP and
// AF_PACKET descriptors that only copies frames. Rounds alternate so both
// see the same machine; the best round of each counts.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/tap_floor.h"

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 3, seconds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (geteuid() != 0) {
    std::fprintf(stderr, "filter-passthrough: needs root\n");
    return 1;
  }
  double best_driver = 0, best_floor = 0;
  bool ok = false;
  {
    velkor::bench::TapTopology t("vklwfb", "10.78.0", 5202);
    ok = t.Ok();
    for (int r = 0; ok && r < rounds; r++) {
      best_floor = std::max(best_floor, t.FloorMbps(seconds));
      if (auto loader = t.StartDriver()) best_driver = std::max(best_driver, t.Mbps(seconds));
    }
  }
  if (!ok || best_floor <= 0) {
    std::fprintf(stderr, "filter-passthrough: set-up or floor run failed\n");
    return 1;
  }
  std::printf("floor_mbps: %.0f\n", best_floor);
  std::printf("driver_mbps: %.0f\n", best_driver);
  std::printf("ratio: %.3f\n", best_driver / best_floor);
  return 0;
}
