// iperf3, one TCP stream from the host namespace through the filter driver in
// mode 3 with the queued filter reading, passing and re-injecting every
// packet, side by side with the floor: a plain bridge over the same TAP and
// AF_PACKET descriptors that only copies frames. Rounds alternate so both see
// the same machine; the best round of each counts. Heap allocations are
// counted over the filtered runs and divided by the packets the filter saw.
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
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "filterapi/driver/queued_filter.h"
#include "filterapi/filterapi.h"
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
  std::string out = Out(Exec(c) + "iperf3 -c 10.79.0.2 -p 5203 -t " + std::to_string(seconds) + " -J");
  size_t at = out.find("\"sum_received\"");
  if (at == std::string::npos) return 0;
  at = out.find("\"bits_per_second\":", at);
  if (at == std::string::npos) return 0;
  return std::atof(out.c_str() + at + 18) / 1e6;
}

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
  run.mbps = Iperf(c, seconds);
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
        Floor f;
        if (f.Open("vkt0", "vkw0")) best_floor = std::max(best_floor, Iperf(c, seconds));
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
