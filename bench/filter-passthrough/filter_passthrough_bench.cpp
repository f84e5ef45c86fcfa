// iperf3, one TCP stream from the host namespace through the filter driver in
// mode 0, side by side with the floor: a plain bridge over the same TAP and
// AF_PACKET descriptors that only copies frames. Rounds alternate so both
// see the same machine; the best round of each counts.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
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

#include "lwf/host/host.h"
#include "netns/netns.h"
#include "tun/internal/winipcfg/registry.h"

namespace {

using velkor::tools::netns::Out;
using velkor::tools::netns::Sh;

std::string Exec(const std::string& ns) { return "ip netns exec " + ns + " "; }

// Copies frames both ways between the TAP device and the veth end.
class Floor {
 public:
  bool Open(const std::string& tap, const std::string& veth) {
    tap_ = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ifreq ifr{};
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, tap.c_str(), IFNAMSIZ - 1);
    if (tap_ < 0 || ioctl(tap_, TUNSETIFF, &ifr) != 0) return false;
    wire_ = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    index_ = int(if_nametoindex(veth.c_str()));
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    sll.sll_ifindex = index_;
    if (wire_ < 0 || bind(wire_, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) return false;
    packet_mreq mr{};
    mr.mr_ifindex = index_;
    mr.mr_type = PACKET_MR_PROMISC;
    setsockopt(wire_, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, sizeof mr);
    int size = 4 << 20;
    setsockopt(wire_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(wire_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    stop_ = eventfd(0, EFD_CLOEXEC);
    up_ = std::thread([this] { Copy(true); });
    down_ = std::thread([this] { Copy(false); });
    return true;
  }
  ~Floor() {
    uint64_t one = 1;
    if (stop_ >= 0) [[maybe_unused]] ssize_t n = write(stop_, &one, sizeof one);
    if (up_.joinable()) up_.join();
    if (down_.joinable()) down_.join();
    for (int fd : {tap_, wire_, stop_}) {
      if (fd >= 0) close(fd);
    }
  }

 private:
  void Copy(bool fromTap) {
    std::vector<uint8_t> buf(65536);
    pollfd fds[2] = {{fromTap ? tap_ : wire_, POLLIN, 0}, {stop_, POLLIN, 0}};
    for (;;) {
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      if (fromTap) {
        ssize_t n = read(tap_, buf.data(), buf.size());
        if (n <= 0) continue;
        sockaddr_ll to{};
        to.sll_family = AF_PACKET;
        to.sll_ifindex = index_;
        to.sll_halen = 6;
        sendto(wire_, buf.data(), size_t(n), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      } else {
        sockaddr_ll from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(wire_, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0 || from.sll_pkttype == PACKET_OUTGOING) continue;
        [[maybe_unused]] ssize_t w = write(tap_, buf.data(), size_t(n));
      }
    }
  }
  int tap_ = -1, wire_ = -1, stop_ = -1, index_ = 0;
  std::thread up_, down_;
};

double Iperf(const std::string& c, int seconds) {
  std::string out = Out(Exec(c) + "iperf3 -c 10.78.0.2 -p 5202 -t " + std::to_string(seconds) + " -J");
  size_t at = out.find("\"sum_received\"");
  if (at == std::string::npos) return 0;
  at = out.find("\"bits_per_second\":", at);
  if (at == std::string::npos) return 0;
  return std::atof(out.c_str() + at + 18) / 1e6;
}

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
        Floor f;
        if (f.Open("vkt0", "vkw0")) best_floor = std::max(best_floor, Iperf(c, seconds));
      });
      std::unique_ptr<velkor::lwf::host::Loader> loader;
      velkor::tools::netns::InNetns(c, [&] {
        auto l = velkor::lwf::host::Loader::Start({{"vkt0", "vkw0"}});
        if (l.Ok()) loader = std::move(l).Value();
      });
      if (loader) best_driver = std::max(best_driver, Iperf(c, seconds));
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
