// The floor of the filter benchmarks: a plain bridge that only copies frames
// both ways between a TAP device and a veth end (AF_PACKET), over the same
// kind of descriptors the driver host uses; and the iperf3 figure of a run.
#pragma once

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

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lwf/host/host.h"
#include "netns/netns.h"
#include "tun/internal/winipcfg/registry.h"

namespace velkor::bench {

class TapFloor {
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
  ~TapFloor() {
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

// Mbit/s received by an iperf3 client run in namespace ns against host:port.
inline double IperfMbps(const std::string& ns, const std::string& host, int port, int seconds) {
  std::string out = tools::netns::Out("ip netns exec " + ns + " iperf3 -c " + host + " -p " + std::to_string(port) +
                                      " -t " + std::to_string(seconds) + " -J");
  size_t at = out.find("\"sum_received\"");
  if (at == std::string::npos) return 0;
  at = out.find("\"bits_per_second\":", at);
  if (at == std::string::npos) return 0;
  return std::atof(out.c_str() + at + 18) / 1e6;
}

// The filter benchmarks' topology: namespace c holds the TAP device vkt0 at
// NET.1 and the veth end vkw0 (offloads off, so frames stay MTU-sized),
// namespace s the peer vks0 at NET.2 with an iperf3 server on the port. All
// of it goes on destruction.
class TapTopology {
 public:
  TapTopology(const std::string& prefix, const std::string& net, int port)
      : id_(prefix + std::to_string(getpid())), c_(id_ + "c"), s_(id_ + "s"), dir_("/tmp/" + id_),
        server_(net + ".2"), port_(port) {
    using tools::netns::Sh;
    std::filesystem::create_directories(dir_);
    tun::internal::winipcfg::registry::SetRoot(dir_ + "/registry");
    const std::string C = "ip -n " + c_ + " ", S = "ip -n " + s_ + " ", off = " tx off tso off gso off gro off";
    const std::string inC = "ip netns exec " + c_ + " ", inS = "ip netns exec " + s_ + " ";
    ok_ = Sh("ip netns add " + c_) && Sh("ip netns add " + s_) && Sh(C + "tuntap add dev vkt0 mode tap") &&
          Sh("ip link add vkw0 netns " + c_ + " type veth peer name vks0 netns " + s_) &&
          Sh(inC + "ethtool -K vkw0" + off) && Sh(inS + "ethtool -K vks0" + off) &&
          Sh(inC + "sysctl -q -w net.ipv6.conf.all.disable_ipv6=1") && Sh(C + "addr add " + net + ".1/24 dev vkt0") &&
          Sh(S + "addr add " + server_ + "/24 dev vks0") && Sh(C + "link set lo up") && Sh(C + "link set vkt0 up") &&
          Sh(C + "link set vkw0 up") && Sh(S + "link set lo up") && Sh(S + "link set vks0 up") &&
          Sh(inS + "iperf3 -s -p " + std::to_string(port_) + " -D -I " + dir_ + "/iperf.pid") && Sh("sleep 0.5");
  }
  ~TapTopology() {
    using tools::netns::Sh;
    Sh("kill $(cat " + dir_ + "/iperf.pid)");
    Sh("ip netns del " + c_);
    Sh("ip netns del " + s_);
    std::filesystem::remove_all(dir_);
  }
  TapTopology(const TapTopology&) = delete;
  TapTopology& operator=(const TapTopology&) = delete;

  bool Ok() const { return ok_; }
  const std::string& Client() const { return c_; }
  const std::string& Server() const { return server_; }
  int Port() const { return port_; }

  // iperf3 from c to the server, over whatever sits between vkt0 and vkw0.
  double Mbps(int seconds) const { return IperfMbps(c_, server_, port_, seconds); }
  // One round over the plain bridge (0 if it could not open).
  double FloorMbps(int seconds) const {
    double mbps = 0;
    tools::netns::InNetns(c_, [&] {
      TapFloor f;
      if (f.Open("vkt0", "vkw0")) mbps = Mbps(seconds);
    });
    return mbps;
  }
  // The driver over vkt0 and vkw0 in c; null if it did not start.
  std::unique_ptr<lwf::host::Loader> StartDriver() const {
    std::unique_ptr<lwf::host::Loader> loader;
    tools::netns::InNetns(c_, [&] {
      auto l = lwf::host::Loader::Start({{"vkt0", "vkw0"}});
      if (l.Ok()) loader = std::move(l).Value();
    });
    return loader;
  }

 private:
  std::string id_, c_, s_, dir_, server_;
  int port_;
  bool ok_ = false;
};

}  // namespace velkor::bench
