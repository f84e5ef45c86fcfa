// iperf3, one TCP stream from the host namespace through the filter driver in
// mode 0, side by side with the floor: a plain bridge over the same TAP and
// AF_PACKET descriptors that only copies frames. Rounds alternate so both
// see the same machine; the best round of each counts.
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
#include <string>
#include <thread>
#include <vector>

#include "common/tap_floor.h"
#include "lwf/host/host.h"
#include "netns/netns.h"
#include "tun/internal/winipcfg/registry.h"

namespace {

using velkor::tools::netns::Out;
using velkor::tools::netns::Sh;

std::string Exec(const std::string& ns) { return "ip netns exec " + ns + " "; }

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 3, seconds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (geteuid() != 0) {
    std::fprintf(stderr, "filter-passthrough: needs root\n");
    return 1;
  }
  const std::string id = "vklwfb" + std::to_string(getpid()), c = id + "c", s = id + "s", dir = "/tmp/" + id;
  std::filesystem::create_directories(dir);
  velkor::tun::internal::winipcfg::registry::SetRoot(dir + "/registry");
  const std::string C = "ip -n " + c + " ", S = "ip -n " + s + " ", off = " tx off tso off gso off gro off";
  bool ok = Sh("ip netns add " + c) && Sh("ip netns add " + s) && Sh(C + "tuntap add dev vkt0 mode tap") &&
            Sh("ip link add vkw0 netns " + c + " type veth peer name vks0 netns " + s) &&
            Sh(Exec(c) + "ethtool -K vkw0" + off) && Sh(Exec(s) + "ethtool -K vks0" + off) &&
            Sh(Exec(c) + "sysctl -q -w net.ipv6.conf.all.disable_ipv6=1") &&
            Sh(C + "addr add 10.78.0.1/24 dev vkt0") && Sh(S + "addr add 10.78.0.2/24 dev vks0") &&
            Sh(C + "link set lo up") && Sh(C + "link set vkt0 up") && Sh(C + "link set vkw0 up") &&
            Sh(S + "link set lo up") && Sh(S + "link set vks0 up") &&
            Sh(Exec(s) + "iperf3 -s -p 5202 -D -I " + dir + "/iperf.pid");
  double best_driver = 0, best_floor = 0;
  if (ok) {
    Sh("sleep 0.5");
    for (int r = 0; r < rounds; r++) {
      velkor::tools::netns::InNetns(c, [&] {
        velkor::bench::TapFloor f;
        if (f.Open("vkt0", "vkw0")) best_floor = std::max(best_floor, velkor::bench::IperfMbps(c, "10.78.0.2", 5202, seconds));
      });
      std::unique_ptr<velkor::lwf::host::Loader> loader;
      velkor::tools::netns::InNetns(c, [&] {
        auto l = velkor::lwf::host::Loader::Start({{"vkt0", "vkw0"}});
        if (l.Ok()) loader = std::move(l).Value();
      });
      if (loader) best_driver = std::max(best_driver, velkor::bench::IperfMbps(c, "10.78.0.2", 5202, seconds));
    }
  }
  Sh("kill $(cat " + dir + "/iperf.pid)");
  Sh("ip netns del " + c);
  Sh("ip netns del " + s);
  std::filesystem::remove_all(dir);
  if (!ok || best_floor <= 0) {
    std::fprintf(stderr, "filter-passthrough: set-up or floor run failed\n");
    return 1;
  }
  std::printf("floor_mbps: %.0f\n", best_floor);
  std::printf("driver_mbps: %.0f\n", best_driver);
  std::printf("ratio: %.3f\n", best_driver / best_floor);
  return 0;
}
