// Game traffic through the engine: 1, 10 and 50 UDP flows of 1,000
// datagrams a second each (96-byte payloads) for 10 s, from a client
// namespace to a UDP echo in a server namespace, once straight over veth
// (a middle namespace routing in the kernel) and once through the TUN
// inbound, the connection manager and the direct outbound (dialing from the
// middle namespace). The load and the echo run as child processes of this
// program, so its own threads and CPU time are the engine's. Prints loss and
// the round trip's p50/p99/p999 for both paths, the engine's threads and its
// CPU per datagram; ratio: (straight p99 + 1 ms) over the engine's p99 at 50
// flows (goal: at least 1).
//
// Then the floor, at each flow count (and load) again: a bare forwarder in
// the engine's place, a child process of this program that opens a TUN
// device in the client namespace with the engine's address and route and
// forwards each datagram with one device read and one send on a connected
// socket per flow (made in the middle namespace), each reply with one recv
// and one device write, on one thread over epoll. Its CPU per datagram is
// its own rusage over the load's received datagrams, as the engine's is
// this process's; its loss and round trip are printed too, and "engine cpu
// over the floor" at 50 flows (or the one count run). --no-floor skips it.
//
// --busy adds, at each flow count, both paths again beside a bounded CPU
// load: one spinning thread per core this process may run on (its affinity
// mask), in a child process with a time limit (the game that keeps the
// machine busy), at the same priority as everything else. Its figures carry "busy_" in their keys, and the last
// line is then the busy ratio: (straight p99 under load + 2 ms) over the
// engine's p99 under load at 10 flows (or the one count run), 0 when the
// engine loses more than 0.5 % more than the straight path there.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "adapter/adapter_testing.h"
#include "adapter/inbound/manager.h"
#include "common/exceptions/exceptions.h"
#include "common/logger/logger.h"
// After exceptions.h, which it uses without including.
#include "dialer/testing_fakes.h"
#include "common/network/handshake.h"
#include "include/registries.h"
#include "netns/netns.h"
#include "option/inbound.h"
#include "protocol/direct/outbound.h"
#include "route/connection/manager.h"
#include "service/registry.h"
#include "tun/internal/winipcfg/winipcfg.h"

namespace {

using namespace velkor;
using namespace std::chrono_literals;
using tools::netns::Out;
using tools::netns::Sh;

constexpr int kPayload = 96;
constexpr int kRate = 1000;
constexpr int kSeconds = 10;

uint64_t NowNs() {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

// --echo ADDR...: one echo socket on port 7 per address, until killed.
int Echo(int argc, char** argv) {
  std::vector<std::thread> threads;
  for (int i = 2; i < argc; i++) {
    threads.emplace_back([addr = std::string(argv[i])] {
      int fd = socket(AF_INET, SOCK_DGRAM, 0);
      int big = 4 << 20;
      (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(7);
      inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
      if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::exit(1);
      uint8_t buf[2048];
      for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) continue;
        (void)sendto(fd, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  for (auto& t : threads) t.join();
  return 0;
}

// --load HOST FLOWS: FLOWS connected sockets, each sent kRate datagrams a
// second for kSeconds on one paced schedule; echoes are timed by the send
// time they carry. Prints "sent received p50 p99 p999" (microseconds).
int Load(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::string host = argv[2];
  const int flows = std::atoi(argv[3]);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(7);
  inet_pton(AF_INET, host.c_str(), &to.sin_addr);
  std::vector<pollfd> fds;
  for (int i = 0; i < flows; i++) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    int big = 1 << 20;
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return 1;
    fds.push_back({fd, POLLIN, 0});
  }
  std::vector<double> rtts;
  rtts.reserve(size_t(flows) * kRate * kSeconds);
  std::atomic<bool> stop{false};
  std::thread rx([&] {
    uint8_t buf[2048];
    while (!stop.load()) {
      if (poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (auto& p : fds) {
        if (!(p.revents & POLLIN)) continue;
        for (;;) {
          ssize_t n = recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
          if (n < 16) break;
          uint64_t sent_at;
          std::memcpy(&sent_at, buf + 8, 8);
          rtts.push_back(double(NowNs() - sent_at) / 1000.0);
        }
      }
    }
  });
  uint64_t sent = 0;
  uint8_t msg[kPayload] = {};
  const auto start = std::chrono::steady_clock::now();
  const auto period = std::chrono::nanoseconds(1000000000 / kRate);
  for (uint32_t k = 0; k < uint32_t(kRate * kSeconds); k++) {
    std::this_thread::sleep_until(start + k * period);
    for (uint32_t f = 0; f < uint32_t(flows); f++) {
      uint64_t now = NowNs();
      std::memcpy(msg, &k, 4);
      std::memcpy(msg + 4, &f, 4);
      std::memcpy(msg + 8, &now, 8);
      if (send(fds[f].fd, msg, sizeof msg, 0) == kPayload) sent++;
    }
  }
  std::this_thread::sleep_for(1s);  // late echoes
  stop = true;
  rx.join();
  std::sort(rtts.begin(), rtts.end());
  auto pct = [&](double p) { return rtts.empty() ? 0.0 : rtts[std::min(rtts.size() - 1, size_t(p * double(rtts.size())))]; };
  std::printf("%llu %zu %.1f %.1f %.1f\n", (unsigned long long)sent, rtts.size(), pct(0.5), pct(0.99), pct(0.999));
  return 0;
}

// --spin THREADS SECONDS: the busy load, spinning threads that end by themselves.
int Spin(int argc, char** argv) {
  if (argc < 4) return 2;
  const int threads = std::max(1, std::atoi(argv[2]));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(std::max(1, std::atoi(argv[3])));
  std::vector<std::thread> ts;
  for (int i = 0; i < threads; i++) {
    ts.emplace_back([until] {
      volatile uint64_t x = 0;
      while (std::chrono::steady_clock::now() < until) {
        for (int k = 0; k < 10000; k++) x = x + 1;
      }
    });
  }
  for (auto& t : ts) t.join();
  return 0;
}

uint16_t Fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(~sum);
}

uint32_t Sum(const uint8_t* p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
  if (n & 1) sum += uint32_t(p[n - 1] << 8);
  return sum;
}

// --floor MIDDLE DIR: the bare forwarder the engine's CPU is set against,
// started in the client namespace: a TUN device with the engine's address
// and route there, one connected UDP socket per flow (by source port) made
// in the middle namespace, one thread, and per round trip only the device
// read, the socket send, the socket recv and the device write. Writes
// DIR/floor.ready once it forwards; on SIGTERM removes its device, then
// writes its own CPU time (µs) to DIR/floor.cpu.
int Floor(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::string dir = argv[3];
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigprocmask(SIG_BLOCK, &term, nullptr);
  int sig = signalfd(-1, &term, SFD_CLOEXEC);
  int tun = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, "vkfloor", IFNAMSIZ - 1);
  if (sig < 0 || tun < 0 || ioctl(tun, TUNSETIFF, &ifr) != 0) return 1;
  if (!Sh("ip addr add 172.18.0.1/30 dev vkfloor && ip link set vkfloor up && "
          "ip route add 10.99.0.0/24 dev vkfloor") ||
      !tools::netns::Enter(argv[2]))
    return 1;
  int ep = epoll_create1(EPOLL_CLOEXEC);
  auto watch = [&](int fd, uint64_t key) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = key;
    return epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e) == 0;
  };
  constexpr uint64_t kTun = ~0ull, kSig = ~1ull;
  if (!watch(tun, kTun) || !watch(sig, kSig)) return 1;
  struct Flow {
    int fd = -1;
    uint8_t client[4], server[4];  // the game's address and the one it sent to
    uint16_t client_port = 0, server_port = 0;
  };
  std::vector<Flow> flows;
  std::vector<int> by_port(65536, -1);  // source port -> index in flows
  { int f = open((dir + "/floor.ready").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644); if (f >= 0) close(f); }
  uint8_t pkt[2048];
  epoll_event events[64];
  for (;;) {
    int n = epoll_wait(ep, events, 64, -1);
    if (n < 0) continue;
    for (int i = 0; i < n; i++) {
      const uint64_t key = events[i].data.u64;
      if (key == kSig) {
        close(tun);  // the device and its route go with it
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        double us = double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
        std::string tmp = dir + "/floor.cpu.tmp";
        if (FILE* f = std::fopen(tmp.c_str(), "w")) {
          std::fprintf(f, "%.0f\n", us);
          std::fclose(f);
          std::rename(tmp.c_str(), (dir + "/floor.cpu").c_str());
        }
        return 0;
      }
      if (key == kTun) {
        for (int k = 0; k < 64; k++) {  // the queue, not one wake-up per packet
          ssize_t len = read(tun, pkt, sizeof pkt);
          if (len < 0) break;
          if (len < 28 || pkt[0] >> 4 != 4 || pkt[9] != IPPROTO_UDP) continue;
          const size_t ihl = size_t(pkt[0] & 15) * 4;
          if (ihl < 20 || size_t(len) < ihl + 8 || (pkt[6] & 0x3f) || pkt[7]) continue;  // fragments
          const uint8_t* udp = pkt + ihl;
          const uint16_t sport = uint16_t(udp[0] << 8 | udp[1]);
          const size_t ulen = std::min(size_t(len) - ihl, size_t(udp[4] << 8 | udp[5]));
          if (ulen < 8) continue;
          int idx = by_port[sport];
          if (idx < 0) {
            Flow f;
            std::memcpy(f.client, pkt + 12, 4);
            std::memcpy(f.server, pkt + 16, 4);
            f.client_port = sport;
            f.server_port = uint16_t(udp[2] << 8 | udp[3]);
            f.fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(f.server_port);
            std::memcpy(&to.sin_addr, f.server, 4);
            if (f.fd < 0 || connect(f.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
                !watch(f.fd, flows.size())) {
              if (f.fd >= 0) close(f.fd);
              continue;
            }
            idx = by_port[sport] = int(flows.size());
            flows.push_back(f);
          }
          (void)send(flows[size_t(idx)].fd, udp + 8, ulen - 8, MSG_DONTWAIT);
        }
        continue;
      }
      Flow& f = flows[size_t(key)];
      ssize_t len = recv(f.fd, pkt + 28, sizeof pkt - 28, MSG_DONTWAIT);
      if (len < 0) continue;
      const size_t total = 28 + size_t(len);
      uint8_t* ip = pkt;
      std::memset(ip, 0, 28);
      ip[0] = 0x45;
      ip[2] = uint8_t(total >> 8);
      ip[3] = uint8_t(total);
      ip[6] = 0x40;  // don't fragment
      ip[8] = 64;
      ip[9] = IPPROTO_UDP;
      std::memcpy(ip + 12, f.server, 4);
      std::memcpy(ip + 16, f.client, 4);
      const uint16_t ipsum = Fold(Sum(ip, 20));
      ip[10] = uint8_t(ipsum >> 8);
      ip[11] = uint8_t(ipsum);
      uint8_t* udp = ip + 20;
      const size_t ulen = total - 20;
      udp[0] = uint8_t(f.server_port >> 8);
      udp[1] = uint8_t(f.server_port);
      udp[2] = uint8_t(f.client_port >> 8);
      udp[3] = uint8_t(f.client_port);
      udp[4] = uint8_t(ulen >> 8);
      udp[5] = uint8_t(ulen);
      uint32_t pseudo = Sum(ip + 12, 8) + IPPROTO_UDP + uint32_t(ulen);
      uint16_t usum = Fold(Sum(udp, ulen, pseudo));
      if (usum == 0) usum = 0xffff;
      udp[6] = uint8_t(usum >> 8);
      udp[7] = uint8_t(usum);
      (void)write(tun, pkt, total);
    }
  }
}

// The engine's router for the bench: every flow goes to the connection
// manager with the direct outbound, dialing from the middle namespace.
class BenchRouter final : public adapter::testing::NopRouter {
 public:
  void RouteConnectionEx(const runtime::Context&, std::shared_ptr<adapter::Conn> conn, adapter::InboundContext,
                         adapter::CloseHandler on_close) override {
    (void)common::network::CloseOnHandshakeFailure(conn.get(), on_close, common::exceptions::New("udp only"));
  }
  void RoutePacketConnectionEx(const runtime::Context& ctx, std::shared_ptr<adapter::PacketConn> flow,
                               adapter::InboundContext md, adapter::CloseHandler on_close) override {
    (void)tools::netns::Enter(dial_netns);  // this call's own task
    manager->NewPacketConnection(ctx, std::shared_ptr<adapter::Outbound>(outbound), flow, md, on_close);
  }
  std::shared_ptr<adapter::ConnectionManager> manager;
  std::shared_ptr<protocol::direct::Outbound> outbound;
  std::string dial_netns;
};

struct LoadResult {
  unsigned long long sent = 0, received = 0;
  double p50 = 0, p99 = 0, p999 = 0;
  double LossPct() const { return sent ? 100.0 * double(sent - std::min(sent, received)) / double(sent) : 100.0; }
};

LoadResult RunLoad(const std::string& exe, const std::string& ns, const char* host, int flows) {
  LoadResult r;
  std::string out = Out("ip netns exec " + ns + " " + exe + " --load " + host + " " + std::to_string(flows));
  if (std::sscanf(out.c_str(), "%llu %llu %lf %lf %lf", &r.sent, &r.received, &r.p50, &r.p99, &r.p999) != 5)
    std::fprintf(stderr, "udp-game: load to %s: %s\n", host, out.c_str());
  return r;
}

size_t Threads() {
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task"); it != std::filesystem::directory_iterator();
       ++it)
    n++;
  return n;
}

double CpuUs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--echo") return Echo(argc, argv);
  if (argc > 1 && std::string(argv[1]) == "--load") return Load(argc, argv);
  if (argc > 1 && std::string(argv[1]) == "--spin") return Spin(argc, argv);
  if (argc > 1 && std::string(argv[1]) == "--floor") return Floor(argc, argv);
  std::string stack = "userspace";
  std::vector<int> counts = {1, 10, 50};
  int txqueuelen = 0;
  bool busy = false;
  bool floor = true;
  for (int i = 1; i < argc; i++) {
    if (std::string(argv[i]) == "--busy") busy = true;
    if (std::string(argv[i]) == "--no-floor") floor = false;
  }
  for (int i = 1; i + 1 < argc; i++) {
    if (std::string(argv[i]) == "--stack") stack = argv[i + 1];
    // --flows N runs only that flow count (the ratio is then at N flows).
    if (std::string(argv[i]) == "--flows") counts = {std::max(1, std::atoi(argv[i + 1]))};
    // --txqueuelen N: the TUN device's queue, in packets, for a trial.
    if (std::string(argv[i]) == "--txqueuelen") txqueuelen = std::max(1, std::atoi(argv[i + 1]));
  }
  if (geteuid() != 0) {
    std::fprintf(stderr, "udp-game needs root\n");
    return 1;
  }
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string base = "vk-ugb-" + std::to_string(getpid());
  std::string c = base + "-c", h = base + "-h", s = base + "-s", dir = "/tmp/" + base;
  int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  // h <-> s: 10.99.0.1 / 10.99.0.2 (and 10.97.0.2, the server on the
  // kernel-routed path); c <-> h: 10.98.0.2 / 10.98.0.1.
  bool ok = Sh("mkdir -p " + dir) && Sh("ip netns add " + c) && Sh("ip netns add " + h) && Sh("ip netns add " + s) &&
            Sh("ip link add vkh0 netns " + h + " type veth peer name vks0 netns " + s) &&
            Sh("ip link add vkc0 netns " + c + " type veth peer name vkh1 netns " + h) &&
            Sh("ip -n " + h + " addr add 10.99.0.1/24 dev vkh0") &&
            Sh("ip -n " + h + " addr add 10.98.0.1/24 dev vkh1") &&
            Sh("ip -n " + s + " addr add 10.99.0.2/24 dev vks0") &&
            Sh("ip -n " + s + " addr add 10.97.0.2/24 dev vks0") &&
            Sh("ip -n " + c + " addr add 10.98.0.2/24 dev vkc0");
  for (const auto& [ns, dev] : std::vector<std::pair<std::string, std::string>>{
           {c, "lo"}, {c, "vkc0"}, {h, "lo"}, {h, "vkh0"}, {h, "vkh1"}, {s, "lo"}, {s, "vks0"}})
    ok = ok && Sh("ip -n " + ns + " link set " + dev + " up");
  ok = ok && Sh("ip netns exec " + h + " sysctl -qw net.ipv4.ip_forward=1") &&
       Sh("ip -n " + h + " route add 10.97.0.0/24 dev vkh0") &&
       Sh("ip -n " + s + " route add 10.98.0.0/24 via 10.99.0.1") &&
       Sh("ip -n " + c + " route add 10.97.0.0/24 via 10.98.0.1");
  ok = ok && Sh("ip netns exec " + s + " " + exe + " --echo 10.99.0.2 10.97.0.2 >" + dir + "/echo.log 2>&1 & echo $! >" +
                dir + "/echo.pid");
  std::this_thread::sleep_for(300ms);

  tun::internal::winipcfg::SetDNSStatePath(dir + "/dns");
  auto logger = common::logger::NOP();
  runtime::Context ctx = service::ContextWith<adapter::NetworkManager>(
      service::ContextWithDefaultRegistry(runtime::Background()),
      std::make_shared<dialer::testing::FakeNetworkManager>());
  auto router = std::make_shared<BenchRouter>();
  router->dial_netns = h;
  router->manager = route::connection::NewConnectionManager(logger);
  std::shared_ptr<adapter::inbound::Manager> inbounds;
  if (ok) {
    auto out = protocol::direct::Outbound::New(ctx, router, logger, "direct", {});
    ok = out.Ok();
    if (ok) router->outbound = out.Value();
  }
  if (ok) {
    option::TunInboundOptions o;
    o.InterfaceName = "velkor";
    o.Address = {json::badoption::Prefix{*common::netip::ParsePrefix("172.18.0.1/30")}};
    o.RouteAddress = {json::badoption::Prefix{*common::netip::ParsePrefix("10.99.0.0/24")}};
    o.AutoRoute = true;
    o.Stack = stack;
    inbounds = adapter::inbound::NewManager(logger, include::InboundRegistry(), nullptr);
    for (auto stage : adapter::kListStartStages) ok = ok && !inbounds->Start(stage);
    ok = ok && tools::netns::Enter(c);
    Error err = ok ? inbounds->Create(ctx, router, logger, "tun", "tun", adapter::OptionsValue(o)) : Error{};
    ok = ok && !err && tools::netns::Enter(h);
    if (err) std::fprintf(stderr, "udp-game: tun inbound: %s\n", err.Text().c_str());
  }

  struct Row {
    int flows = 0;
    bool busy = false;
    LoadResult straight, engine, floor;
    size_t threads = 0;
    double cpu_us_per_datagram = 0;
    double floor_cpu_us_per_datagram = 0;
    long long device_drops = 0;  // packets the TUN device dropped while the engine fell behind
    long long floor_device_drops = 0;
    std::string load;            // the load average while it ran
  };
  // The cores this process may run on: one spinner each keeps them all busy.
  long cores = sysconf(_SC_NPROCESSORS_ONLN);
  if (cpu_set_t set; sched_getaffinity(0, sizeof set, &set) == 0) cores = CPU_COUNT(&set);
  auto device_drops = [&] {
    return std::atoll(Out("ip netns exec " + c + " cat /sys/class/net/velkor/statistics/tx_dropped").c_str());
  };
  std::vector<Row> rows;
  if (ok && txqueuelen > 0)
    ok = Sh("ip -n " + c + " link set velkor txqueuelen " + std::to_string(txqueuelen));
  if (ok) {
    (void)RunLoad(exe, c, "10.99.0.2", 1);  // warm both paths' first flows
    for (int flows : counts) {
     for (int load = 0; load <= (busy ? 1 : 0); load++) {
      Row row;
      row.flows = flows;
      row.busy = load == 1;
      // Two runs of 11 s, with room: the spinners end by themselves.
      if (row.busy)
        Sh(exe + " --spin " + std::to_string(cores) + " 40 >/dev/null 2>&1 & echo $! >" + dir + "/spin.pid");
      row.straight = RunLoad(exe, c, "10.97.0.2", flows);
      std::atomic<bool> sampling{true};
      std::atomic<size_t> most{0};
      std::thread sampler([&] {
        while (sampling.load()) {
          most = std::max(most.load(), Threads() - 1);  // less the sampler
          std::this_thread::sleep_for(100ms);
        }
      });
      double cpu0 = CpuUs();
      long long drops0 = device_drops();
      row.engine = RunLoad(exe, c, "10.99.0.2", flows);
      double cpu = CpuUs() - cpu0;
      row.device_drops = device_drops() - drops0;
      sampling = false;
      sampler.join();
      row.threads = most.load();
      // Each datagram crosses the engine twice (out and back).
      row.cpu_us_per_datagram = row.engine.received ? cpu / double(row.engine.received) : 0;
      row.load = Out("cut -d' ' -f1-3 /proc/loadavg");
      while (!row.load.empty() && row.load.back() == '\n') row.load.pop_back();
      if (row.busy) Sh("kill $(cat " + dir + "/spin.pid) 2>/dev/null");
      rows.push_back(row);
     }
    }
  }
  if (inbounds) (void)inbounds->Close();
  (void)router->manager->Close();
  // The floor takes the engine's place (its device's address and route) once
  // the engine's device is gone, at each row's flow count and load. It runs
  // as a child process whose own CPU time it reports, over the same load.
  auto wait_for = [](const std::string& path) {
    for (int i = 0; i < 500; i++) {  // 5 s
      if (std::filesystem::exists(path)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  bool floor_ok = ok && floor;
  for (Row& row : rows) {
    if (!floor_ok) break;
    Sh("rm -f " + dir + "/floor.ready " + dir + "/floor.cpu");
    if (row.busy)
      Sh(exe + " --spin " + std::to_string(cores) + " 20 >/dev/null 2>&1 & echo $! >" + dir + "/spin.pid");
    Sh("ip netns exec " + c + " " + exe + " --floor " + h + " " + dir + " >" + dir + "/floor.log 2>&1 & echo $! >" +
       dir + "/floor.pid");
    floor_ok = wait_for(dir + "/floor.ready");
    if (floor_ok) {
      row.floor = RunLoad(exe, c, "10.99.0.2", row.flows);
      row.floor_device_drops =
          std::atoll(Out("ip netns exec " + c + " cat /sys/class/net/vkfloor/statistics/tx_dropped").c_str());
    }
    Sh("kill $(cat " + dir + "/floor.pid) 2>/dev/null");
    floor_ok = floor_ok && wait_for(dir + "/floor.cpu");
    if (row.busy) Sh("kill $(cat " + dir + "/spin.pid) 2>/dev/null");
    if (floor_ok) {
      const double cpu = std::atof(Out("cat " + dir + "/floor.cpu").c_str());
      row.floor_cpu_us_per_datagram = row.floor.received ? cpu / double(row.floor.received) : 0;
    } else {
      std::fprintf(stderr, "udp-game: floor: %s\n", Out("cat " + dir + "/floor.log").c_str());
    }
  }
  floor = floor && floor_ok;
  Sh("kill $(cat " + dir + "/echo.pid)");
  (void)setns(home, CLONE_NEWNET);
  for (const auto& n : {c, h, s}) Sh("ip netns pids " + n + " | xargs -r kill; ip netns del " + n);
  Sh("rm -rf " + dir);
  if (!ok) {
    std::fprintf(stderr, "udp-game: set-up failed\n");
    return 1;
  }
  std::printf("stack: %s\n", stack.c_str());
  std::printf("cores: %ld\n", cores);
  for (const Row& r : rows) {
    std::string k = "flows_" + std::to_string(r.flows) + "_" + (r.busy ? "busy_" : "");
    std::printf("%sload_average: %s\n", k.c_str(), r.load.c_str());
    for (const auto& [name, res] : {std::pair{"straight", &r.straight}, std::pair{"engine", &r.engine}}) {
      std::printf("%s%s_loss_pct: %.3f\n", k.c_str(), name, res->LossPct());
      std::printf("%s%s_p50_us: %.1f\n", k.c_str(), name, res->p50);
      std::printf("%s%s_p99_us: %.1f\n", k.c_str(), name, res->p99);
      std::printf("%s%s_p999_us: %.1f\n", k.c_str(), name, res->p999);
    }
    std::printf("%sengine_added_p99_us: %.1f\n", k.c_str(), r.engine.p99 - r.straight.p99);
    std::printf("%sengine_threads: %zu\n", k.c_str(), r.threads);
    std::printf("%sengine_device_drops: %lld\n", k.c_str(), r.device_drops);
    std::printf("%sengine_cpu_us_per_datagram: %.2f\n", k.c_str(), r.cpu_us_per_datagram);
    if (!floor) continue;
    std::printf("%sfloor_loss_pct: %.3f\n", k.c_str(), r.floor.LossPct());
    std::printf("%sfloor_p50_us: %.1f\n", k.c_str(), r.floor.p50);
    std::printf("%sfloor_p99_us: %.1f\n", k.c_str(), r.floor.p99);
    std::printf("%sfloor_p999_us: %.1f\n", k.c_str(), r.floor.p999);
    std::printf("%sfloor_device_drops: %lld\n", k.c_str(), r.floor_device_drops);
    std::printf("%sfloor_cpu_us_per_datagram: %.2f\n", k.c_str(), r.floor_cpu_us_per_datagram);
  }
  const Row* last = nullptr;
  const Row* judged = nullptr;  // the busy row at 10 flows, or of the one count run
  for (const Row& r : rows) {
    if (!r.busy) last = &r;
    if (r.busy && (r.flows == 10 || counts.size() == 1)) judged = &r;
  }
  if (floor && last && last->floor_cpu_us_per_datagram > 0)
    std::printf("engine cpu over the floor at %d flows: %.2f\n", last->flows,
                last->cpu_us_per_datagram / last->floor_cpu_us_per_datagram);
  const double quiet = last && last->engine.p99 > 0 ? (last->straight.p99 + 1000.0) / last->engine.p99 : 0.0;
  if (!busy) {
    std::printf("ratio: %.3f\n", quiet);
    return 0;
  }
  std::printf("quiet_ratio: %.3f\n", quiet);
  double r = 0;
  if (judged && judged->engine.p99 > 0 && judged->engine.LossPct() <= judged->straight.LossPct() + 0.5)
    r = (judged->straight.p99 + 2000.0) / judged->engine.p99;
  std::printf("busy_extra_loss_pct: %.3f\n", judged ? judged->engine.LossPct() - judged->straight.LossPct() : 100.0);
  std::printf("ratio: %.3f\n", r);
  return 0;
}
