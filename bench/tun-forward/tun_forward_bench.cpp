// One client namespace, one iperf3 server namespace and two paths between
// them: through the TUN device, a stack and a handler that dials the server
// directly (from a middle namespace), and over veth with the middle
// namespace routing in the kernel. Prints single-stream TCP throughput of
// both (ratio: through the stack over veth) and the added UDP round-trip
// latency p50/p99 of the stack path. Built once per stack: the "userspace"
// stack runs in the middle namespace, the "system" stack beside the device
// in the client namespace, whose own TCP then terminates the flows.
#ifndef VELKOR_BENCH_STACK
#define VELKOR_BENCH_STACK "userspace"
#endif
#ifndef VELKOR_BENCH_NAME
#define VELKOR_BENCH_NAME "tun-forward"
#endif
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/bufio/copy.h"
#include "common/exceptions/exceptions.h"
#include "common/network/handshake.h"
#include "common/socket/socket.h"
#include "tun/internal/winipcfg/winipcfg.h"
#include "tun/monitor/monitor.h"
#include "tun/native_tun.h"
#include "tun/tun_stack.h"
#include "netns/netns.h"

namespace {

using namespace velkor;
using namespace std::chrono_literals;
namespace network = common::network;
namespace socket = common::socket;

using tools::netns::Out;
using tools::netns::Sh;
// Goes on only in the right namespace: a socket or device made in the wrong one would run over a
// different path, so a failed switch ends the program.
void Enter(const std::string& ns) {
  if (!tools::netns::Enter(ns)) std::abort();
}

// A stand-still monitor to fill the device options: no interface is ever reported, callbacks are
// dropped, and Start and Close succeed without doing anything.
class NoMonitor final : public tun::monitor::DefaultInterfaceMonitor {
 public:
  bool AndroidVPNEnabled() override { return false; }
  Error Close() override { return {}; }
  std::shared_ptr<const common::control::Interface> DefaultInterface() override { return nullptr; }
  std::string MyInterface() override { return {}; }
  bool OverrideAndroidVPN() override { return false; }
  common::x::list::ElementRef<tun::monitor::DefaultInterfaceUpdateCallback> RegisterCallback(
      tun::monitor::DefaultInterfaceUpdateCallback) override {
    return {};
  }
  void RegisterMyInterface(std::string) override {}
  Error Start() override { return {}; }
  void UnregisterCallback(const common::x::list::ElementRef<tun::monitor::DefaultInterfaceUpdateCallback>&) override {}
};

// Direct dial of every connection and flow.
class DirectHandler final : public tun::Handler {
 public:
  Error PrepareConnection(std::string_view, const tun::Socksaddr&, const tun::Socksaddr&) override { return {}; }
  void NewConnectionEx(const runtime::Context& ctx, std::shared_ptr<network::Conn> conn, const tun::Socksaddr&,
                       const tun::Socksaddr& destination, network::CloseHandler) override {
    // Has to come before the dial, as a socket stays in the namespace its thread was in when it
    // was made.
    EnterDial();
    auto out = socket::DialTCP(socket::FromSocksaddr(destination).Value());
    if (!out.Ok()) {
      (void)network::CloseOnHandshakeFailure(conn.get(), nullptr, out.Err());
      return;
    }
    (void)network::ReportConnHandshakeSuccess(conn.get(), out.Value().get());
    (void)common::bufio::CopyConn(ctx, conn, out.Value());
  }
  void NewPacketConnectionEx(const runtime::Context&, std::shared_ptr<network::PacketConn> flow,
                             const tun::Socksaddr&, const tun::Socksaddr& destination, network::CloseHandler) override {
    // This call's thread carries client to server while a second thread carries the replies. It
    // returns only when both directions have ended.
    EnterDial();
    auto out = socket::DialUDP(socket::FromSocksaddr(destination).Value());
    if (!out.Ok()) {
      (void)network::CloseOnHandshakeFailure(flow.get(), nullptr, out.Err());
      return;
    }
    auto sock = out.Value();
    {
      // Both ends are listed so that CloseAll can end the blocking reads of either direction from
      // the main thread. The lock is dropped before the copy loops, so CloseAll never waits for a
      // flow to finish.
      std::lock_guard lock(mu);
      open.push_back(sock);
      open.push_back(flow);
    }
    (void)network::ReportPacketConnHandshakeSuccess(flow.get(), sock.get());
    // The captures are shared pointers by value, keeping socket and flow alive for as long as this
    // thread uses them. It ends at the first failed read or write.
    std::thread back([flow, sock, destination] {
      for (;;) {
        // A new buffer for each datagram, since WritePacket is handed the old one. 65535 is the
        // largest length a UDP header can state, so no reply is cut short.
        auto b = common::buf::NewSize(65535);
        auto r = sock->Read(b->FreeBytes());
        if (!r.Ok()) return;
        b->Truncate(r.n);
        if (flow->WritePacket(std::move(b), destination)) return;
      }
    });
    for (;;) {
      auto b = common::buf::NewSize(65535);
      if (!flow->ReadPacket(*b).Ok()) break;
      if (!sock->Write(b->Bytes()).Ok()) break;
    }
    (void)sock->Close();
    // Relies on the close just before it to end the other thread's Read. Leaving without the join
    // would destroy a joinable std::thread, which terminates the program.
    back.join();
  }
  // Each call runs on a thread of its own: its dial leaves from the middle
  // namespace whichever namespace the stack runs in.
  void EnterDial() {
    if (!dial_ns.empty()) Enter(dial_ns);
  }
  // Set by main before the stack is created and not changed after, so the handler's threads read
  // it without the lock.
  std::string dial_ns;
  void CloseAll() {
    std::lock_guard lock(mu);
    for (auto& c : open) (void)c->Close();
    open.clear();
  }
  std::mutex mu;
  // Guarded by mu. Entries stay here after their flow has ended, until CloseAll closes them and
  // drops the references.
  std::vector<std::shared_ptr<common::Closer>> open;
};

// Runs a 5 s iperf3 client in the namespace, cut off after 30 s. Any failure comes back as 0,
// which main prints as a rate of 0.
double IperfMbps(const std::string& ns, const std::string& server) {
  std::string j = Out("timeout 30 ip netns exec " + ns + " iperf3 -c " + server + " -t 5 -J");
  size_t at = j.find("\"sum_received\"");
  if (at == std::string::npos) {
    std::fprintf(stderr, VELKOR_BENCH_NAME ": iperf3 to %s: %s\n", server.c_str(), j.substr(0, 400).c_str());
    return 0;
  }
  // Searches on from the receiver's summary, because the same key also appears earlier in the
  // JSON, for each interval.
  at = j.find("\"bits_per_second\":", at);
  if (at == std::string::npos) return 0;
  // 18 is the length of the quoted key with its colon, so atof starts at the number: 9.41e9 bits
  // per second gives 9410.
  return std::atof(j.c_str() + at + 18) / 1e6;
}

// A UDP echo in the server namespace, one socket per address so that each
// reply leaves from the address it was sent to.
class Echo {
 public:
  // The address strings are captured as bare pointers, so they must outlive the threads; main
  // passes literals.
  Echo(const std::string& ns, std::vector<const char*> addrs) {
    for (const char* a : addrs) {
      threads_.emplace_back([this, ns, a] {
        // Each thread switches for itself before it binds, which leaves the constructor's caller
        // in its own namespace.
        Enter(ns);
        auto l = socket::ListenUDP(
            socket::FromSocksaddr(common::metadata::SocksaddrFrom(*common::netip::ParseAddr(a), 7)).Value());
        // A failed bind ends this thread without a message; round trips to that address then just
        // bring no samples.
        if (!l.Ok()) return;
        {
          std::lock_guard lock(mu_);
          socks_.push_back(l.Value());
        }
        uint8_t buf[2048];
        for (;;) {
          socket::Address from;
          auto r = l.Value()->ReadFromAddress(buf, &from);
          if (!r.Ok()) return;
          (void)l.Value()->WriteToAddress(std::span<const uint8_t>(buf, r.n), from);
        }
      });
    }
    // Gives the threads time to bind and to list their sockets before the first datagram is sent.
    std::this_thread::sleep_for(200ms);
  }
  ~Echo() {
    {
      // Closing the sockets makes the blocked reads fail, which ends the threads; the lock is
      // released before they are joined.
      std::lock_guard lock(mu_);
      for (auto& s : socks_) (void)s->Close();
    }
    for (auto& t : threads_) t.join();
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<socket::UDPConn>> socks_;
  std::vector<std::thread> threads_;
};

// Sequential UDP round trips from the client namespace; microseconds.
std::vector<double> UdpRtts(const std::string& ns, const char* server, int count) {
  std::vector<double> rtts;
  // A thread of its own, so that the namespace switch ends with it and the caller stays where it
  // was.
  std::thread t([&] {
    Enter(ns);
    auto a = socket::FromSocksaddr(common::metadata::SocksaddrFrom(*common::netip::ParseAddr(server), 7));
    auto s = socket::DialUDP(a.Value());
    if (!s.Ok()) return;
    auto sock = s.Value();
    uint8_t buf[64] = {1};
    // Counts misses over the whole run, not in a row. At 200 ms each, a dead path gives up after
    // about 4 s instead of waiting out the full count.
    int misses = 0;
    for (int i = 0; i < count && misses < 20; i++) {
      (void)sock->SetReadDeadline(runtime::MonoTime(runtime::SystemClock().Now() + 200ms));
      auto t0 = std::chrono::steady_clock::now();
      if (!sock->Write(std::span<const uint8_t>(buf, 32)).Ok()) break;
      auto r = sock->Read(buf);
      if (!r.Ok()) {
        misses++;
        continue;
      }
      rtts.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    (void)sock->Close();
  });
  t.join();
  // Pct picks by position and needs ascending order.
  std::sort(rtts.begin(), rtts.end());
  return rtts;
}

// Expects sorted samples: with 2000 of them, p = 0.99 takes index 1980. The cap keeps p = 1 inside
// the vector, and no samples give 0.
double Pct(const std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  // --mtu N: the TUN device's MTU (1500 by default, as on the veth path).
  uint32_t mtu = 1500;
  for (int i = 1; i + 1 < argc; i++)
    if (std::string(argv[i]) == "--mtu") mtu = uint32_t(std::atoi(argv[i + 1]));
  if (geteuid() != 0 || !Sh("command -v iperf3")) {
    std::fprintf(stderr, VELKOR_BENCH_NAME " needs root and iperf3\n");
    return 1;
  }
  std::string base = "vk-tfb-" + std::to_string(getpid());
  std::string c = base + "-c", h = base + "-h", s = base + "-s", dir = "/tmp/" + base;
  // Kept to bring the main thread back at the end, after all its switches.
  int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  // From here each step runs only if those before it worked, while the teardown below runs either
  // way.
  bool ok = Sh("mkdir -p " + dir) && Sh("ip netns add " + c) && Sh("ip netns add " + h) && Sh("ip netns add " + s);
  // h <-> s: 10.99.0.1 / 10.99.0.2 (and 10.97.0.2, the server's address on
  // the kernel-routed path); c <-> h: 10.98.0.2 / 10.98.0.1.
  ok = ok && Sh("ip link add vkh0 netns " + h + " type veth peer name vks0 netns " + s) &&
       Sh("ip link add vkc0 netns " + c + " type veth peer name vkh1 netns " + h) &&
       Sh("ip -n " + h + " addr add 10.99.0.1/24 dev vkh0") && Sh("ip -n " + h + " addr add 10.98.0.1/24 dev vkh1") &&
       Sh("ip -n " + s + " addr add 10.99.0.2/24 dev vks0") && Sh("ip -n " + s + " addr add 10.97.0.2/24 dev vks0") &&
       Sh("ip -n " + c + " addr add 10.98.0.2/24 dev vkc0");
  // Splits the device list at spaces: "lo vkc0" yields "lo" at 0, moves on to 3, yields "vkc0" and
  // stops at 7.
  for (const auto& [ns, devs] : std::vector<std::pair<std::string, std::string>>{
           {c, "lo vkc0"}, {h, "lo vkh0 vkh1"}, {s, "lo vks0"}})
    for (size_t p = 0; p < devs.size();) {
      size_t e = devs.find(' ', p);
      std::string d = devs.substr(p, e == std::string::npos ? std::string::npos : e - p);
      ok = ok && Sh("ip -n " + ns + " link set " + d + " up");
      p = e == std::string::npos ? devs.size() : e + 1;
    }
  ok = ok && Sh("ip netns exec " + h + " sysctl -qw net.ipv4.ip_forward=1") &&
       Sh("ip -n " + h + " route add 10.97.0.0/24 dev vkh0") &&
       Sh("ip -n " + s + " route add 10.98.0.0/24 via 10.99.0.1") &&
       Sh("ip -n " + c + " route add 10.97.0.0/24 via 10.98.0.1");
  // Servers: iperf3 and a UDP echo on port 7.
  ok = ok && Sh("ip netns exec " + s + " iperf3 -s -D -p 5201 --pidfile " + dir + "/iperf.pid");
  std::this_thread::sleep_for(500ms);

  tun::internal::winipcfg::SetDNSStatePath(dir + "/dns");
  tun::options::Options o;
  o.Name = "velkor";
  o.Inet4Address = {*common::netip::ParsePrefix("172.18.0.1/30")};
  o.MTU = mtu;
  o.AutoRoute = true;
  o.Inet4RouteAddress = {*common::netip::ParsePrefix("10.99.0.0/24")};
  o.EXP_DisableDNSHijack = true;
  o.InterfaceMonitor = std::make_shared<NoMonitor>();
  std::shared_ptr<tun::NativeTun> dev;
  std::shared_ptr<tun::Stack> st;
  auto handler = std::make_shared<DirectHandler>();
  if (ok) {
    Enter(c);
    auto t = tun::NativeTun::New(o);
    ok = t.Ok();
    if (ok) dev = t.Value();
    Enter(h);
    if (ok) {
      tun::StackSettings settings;
      settings.Device = dev;
      settings.DeviceOptions = o;
      settings.Handler = handler;
      handler->dial_ns = h;
      // Only the stack's creation and start move to the client namespace here; dials still leave
      // from dial_ns.
      const bool beside_device = std::string(VELKOR_BENCH_STACK) != "userspace";
      if (beside_device) Enter(c);
      auto r = tun::NewStack(VELKOR_BENCH_STACK, settings);
      // Start returns an error value, so the negation means success. st is set only for a stack
      // that did start, and only that one is closed later.
      ok = r.Ok() && !r.Value()->Start();
      if (ok) st = r.Value();
      Enter(c);
      // Started after the stack, so something is there to take packets, and in the client
      // namespace, where the device was made.
      ok = ok && !dev->Start();
      Enter(h);
    }
  }
  double stack_mbps = 0, veth_mbps = 0;
  std::vector<double> via_stack, via_veth;
  std::unique_ptr<Echo> echo;
  if (ok) echo = std::make_unique<Echo>(s, std::vector<const char*>{"10.99.0.2", "10.97.0.2"});
  if (ok) {
    // Warm both paths, then alternate so drift hits both alike.
    via_veth = UdpRtts(c, "10.97.0.2", 50);
    via_stack = UdpRtts(c, "10.99.0.2", 50);
    stack_mbps = IperfMbps(c, "10.99.0.2");
    veth_mbps = IperfMbps(c, "10.97.0.2");
    // Replaces the 50 warm-up samples, so only these 2000 round trips per path are reported.
    via_veth = UdpRtts(c, "10.97.0.2", 2000);
    via_stack = UdpRtts(c, "10.99.0.2", 2000);
  }
  // Read before the device is closed and released; a set-up that failed early has no device and
  // counts 0.
  uint64_t merged_read = dev ? dev->SegmentedRead() : 0, merged_written = dev ? dev->SegmentedWritten() : 0;
  const bool offload = dev && dev->Offload();
  if (st) (void)st->Close();
  handler->CloseAll();
  if (dev) (void)dev->Close();
  echo.reset();
  Sh("kill $(cat " + dir + "/iperf.pid)");
  (void)setns(home, CLONE_NEWNET);
  // The main thread must have left h by now: otherwise this process would be among the listed pids
  // and be killed. What is left, such as a server, is ended before its namespace is deleted.
  for (const auto& n : {c, h, s}) Sh("ip netns pids " + n + " | xargs -r kill; ip netns del " + n);
  Sh("rm -rf " + dir);
  // Checked only after the teardown, so a failed set-up also removes its namespaces and directory.
  if (!ok) {
    std::fprintf(stderr, VELKOR_BENCH_NAME ": set-up failed\n");
    return 1;
  }
  std::printf("tun_mtu: %u\n", mtu);
  std::printf("tun_offload: %s\n", offload ? "on" : "off");
  std::printf("tun_merged_packets_read: %llu\n", (unsigned long long)merged_read);
  std::printf("tun_merged_packets_written: %llu\n", (unsigned long long)merged_written);
  std::printf("tcp_stack_mbit_s: %.1f\n", stack_mbps);
  std::printf("tcp_veth_kernel_mbit_s: %.1f\n", veth_mbps);
  std::printf("udp_rtt_veth_p50_us: %.1f\n", Pct(via_veth, 0.5));
  std::printf("udp_rtt_veth_p99_us: %.1f\n", Pct(via_veth, 0.99));
  std::printf("udp_rtt_stack_p50_us: %.1f\n", Pct(via_stack, 0.5));
  std::printf("udp_rtt_stack_p99_us: %.1f\n", Pct(via_stack, 0.99));
  // A difference between two percentiles, not a percentile of paired differences, so noise can
  // make it negative.
  std::printf("udp_added_p50_us: %.1f\n", Pct(via_stack, 0.5) - Pct(via_veth, 0.5));
  std::printf("udp_added_p99_us: %.1f\n", Pct(via_stack, 0.99) - Pct(via_veth, 0.99));
  std::printf("udp_replies: %zu/%zu\n", via_stack.size(), via_veth.size());
  // A failed veth run has a rate of 0 and gives a ratio of 0 rather than a division by zero.
  std::printf("ratio: %.3f\n", veth_mbps > 0 ? stack_mbps / veth_mbps : 0.0);
  return 0;
}
