// Our device against Debian's wireguard-go across two namespaces joined by
// a veth pair: wireguard-go on "wga" in one, our system device "wgb" in the
// other (the test thread moves into it). Ping and iperf3 both ways, IPv4
// and IPv6 inside the tunnel, with either side starting the handshake, and
// one re-key seen live with our side's timers on a fake clock, and dials
// through our userspace stack to kernel peers behind wireguard-go. Needs root,
// wireguard-go, wg and iperf3; skipped otherwise.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "common/base64/base64.h"
#include "transport/wireguard/device.h"
#include "transport/wireguard/devices.h"
#include "transport/wireguard/socket_bind.h"
#include "transport/wireguard/system_device.h"
#include "runtime/context.h"
#include "tun/internal/winipcfg/winipcfg.h"
#include "tun/monitor/monitor.h"
#include "netns/netns.h"

extern char** environ;

namespace velkor::transport::wireguard {
namespace {

using namespace std::chrono_literals;
namespace netip = common::netip;

std::string Out(const std::string& cmd) {
  std::string out;
  FILE* f = popen((cmd + " 2>&1").c_str(), "r");
  if (!f) return out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  pclose(f);
  return out;
}
using tools::netns::Sh;

std::string HexKey(const Key& k) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t b : k) s += {d[b >> 4], d[b & 15]};
  return s;
}

class QuietMonitor final : public tun::monitor::DefaultInterfaceMonitor {
 public:
  bool AndroidVPNEnabled() override { return false; }
  Error Close() override { return {}; }
  std::shared_ptr<const common::control::Interface> DefaultInterface() override { return nullptr; }
  std::string MyInterface() override { return ""; }
  bool OverrideAndroidVPN() override { return false; }
  common::x::list::ElementRef<tun::monitor::DefaultInterfaceUpdateCallback> RegisterCallback(
      tun::monitor::DefaultInterfaceUpdateCallback) override {
    return {};
  }
  void RegisterMyInterface(std::string) override {}
  Error Start() override { return {}; }
  void UnregisterCallback(const common::x::list::ElementRef<tun::monitor::DefaultInterfaceUpdateCallback>&) override {}
};

class WireGuardNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    if (!Sh("command -v wireguard-go") || !Sh("command -v wg") || !Sh("command -v iperf3"))
      GTEST_SKIP() << "needs wireguard-go, wg and iperf3";
    static int counter = 0;
    std::string id = std::to_string(getpid()) + "-" + std::to_string(counter++);
    nsA_ = "velkor-wga-" + id;
    nsB_ = "velkor-wgb-" + id;
    dir_ = "/tmp/velkor-wg-" + id;
    ASSERT_TRUE(Sh("mkdir -p " + dir_));
    ASSERT_TRUE(Sh("ip netns add " + nsA_));
    madeA_ = true;
    ASSERT_TRUE(Sh("ip netns add " + nsB_));
    madeB_ = true;
    ASSERT_TRUE(Sh("ip link add va netns " + nsA_ + " type veth peer name vb netns " + nsB_));
    ASSERT_TRUE(Sh("ip -n " + nsA_ + " addr add 192.168.77.1/24 dev va"));
    ASSERT_TRUE(Sh("ip -n " + nsB_ + " addr add 192.168.77.2/24 dev vb"));
    for (auto& ns : {nsA_, nsB_}) {
      ASSERT_TRUE(Sh("ip -n " + ns + " link set lo up"));
      ASSERT_TRUE(Sh("ip -n " + ns + " link set " + (ns == nsA_ ? "va" : "vb") + " up"));
    }
    keyA_ = NewPrivateKey();
    keyB_ = NewPrivateKey();
  }

  void TearDown() override {
    if (device_) device_->Close();
    device_.reset();
    if (stack_) (void)stack_->Close();
    stack_.reset();
    if (home_ >= 0) {
      (void)setns(home_, CLONE_NEWNET);
      close(home_);
    }
    if (wgPid_ > 0) {
      kill(wgPid_, SIGTERM);
      waitpid(wgPid_, nullptr, 0);
    }
    for (auto* ns : {&nsA_, &nsB_}) {
      if ((ns == &nsA_ && !madeA_) || (ns == &nsB_ && !madeB_)) continue;
      // Whatever the test started in its namespaces (iperf3 servers) ends with it.
      std::stringstream pids(Out("ip netns pids " + *ns));
      for (pid_t p; pids >> p;) kill(p, SIGKILL);
      Sh("ip netns del " + *ns);
    }
    if (!dir_.empty()) Sh("rm -rf " + dir_);
  }

  // wireguard-go on "wga" in namespace A; with an endpoint it may start handshakes.
  void StartWireguardGo(bool withEndpoint) {
    std::string ns = nsA_;
    const char* argv[] = {"ip", "netns", "exec", ns.c_str(), "wireguard-go", "-f", wga_.c_str(), nullptr};
    std::string logPath = dir_ + "/wga.log";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    ASSERT_EQ(posix_spawnp(&wgPid_, "ip", &fa, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    bool up = false;
    for (auto end = std::chrono::steady_clock::now() + 90s; !up && std::chrono::steady_clock::now() < end;) {
      // The device comes up before its configuration socket: wait for both.
      up = Sh("ip -n " + nsA_ + " link show " + wga_) && Sh("ip netns exec " + nsA_ + " wg show " + wga_);
      if (!up) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(up) << Out("cat " + logPath);
    std::string keyFile = dir_ + "/a.key";
    std::ofstream(keyFile) << common::base64::Encode(keyA_) << "\n";
    std::string cmd = "ip netns exec " + nsA_ + " wg set " + wga_ + " private-key " + keyFile + " listen-port 51820 peer " +
                      common::base64::Encode(PublicKey(keyB_)) + " allowed-ips 10.9.0.2/32,fd09::2/128";
    if (withEndpoint) cmd += " endpoint 192.168.77.2:51821";
    ASSERT_TRUE(Sh(cmd)) << Out(cmd);
    ASSERT_TRUE(Sh("ip -n " + nsA_ + " addr add 10.9.0.1/24 dev " + wga_));
    ASSERT_TRUE(Sh("ip -n " + nsA_ + " addr add fd09::1/64 dev " + wga_ + " nodad"));
    ASSERT_TRUE(Sh("ip -n " + nsA_ + " link set " + wga_ + " up"));
  }

  // Our device "wgb" in namespace B, the test thread moved there.
  void StartOurs(bool withEndpoint, runtime::Clock* clock = nullptr) {
    home_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int fd = open(("/var/run/netns/" + nsB_).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
    close(fd);
    tun::internal::winipcfg::SetDNSStatePath(dir_ + "/dns");
    DeviceOptions o;
    o.Name = "wgb";
    o.MTU = 1420;
    o.Address = {*netip::ParsePrefix("10.9.0.2/24"), *netip::ParsePrefix("fd09::2/64")};
    o.InterfaceMonitor = std::make_shared<QuietMonitor>();
    auto tun = std::make_shared<SystemDevice>(o);
    Error err = tun->Start();
    ASSERT_FALSE(err) << err.Text();
    WireGuardDeviceOptions d;
    d.clock = clock;
    device_ = WireGuardDevice::New(tun, std::make_shared<SocketBind>(), d);
    std::string conf = "private_key=" + HexKey(keyB_) + "\nlisten_port=51821\npublic_key=" +
                       HexKey(PublicKey(keyA_)) + "\nallowed_ip=10.9.0.1/32\nallowed_ip=fd09::1/128\n";
    if (withEndpoint) conf += "endpoint=192.168.77.1:51820\n";
    err = device_->IpcSet(conf);
    ASSERT_FALSE(err) << err.Text();
    bool up = false;
    for (int i = 0; i < 100 && !(up = device_->IsUp()); i++) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(up);
  }

  // Our stack device on a WireGuard device in namespace B (the test thread
  // moved there): dials leave from 10.9.0.2 through the userspace stack.
  void StartOursOnStack() {
    home_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int fd = open(("/var/run/netns/" + nsB_).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
    close(fd);
    DeviceOptions o;
    o.MTU = 1420;
    o.Address = {*netip::ParsePrefix("10.9.0.2/32")};
    auto tun = NewStackDevice(o);
    ASSERT_TRUE(tun.Ok()) << tun.Err().Text();
    stack_ = tun.Value();
    device_ = WireGuardDevice::New(stack_, std::make_shared<SocketBind>());
    Error err = device_->IpcSet("private_key=" + HexKey(keyB_) + "\npublic_key=" + HexKey(PublicKey(keyA_)) +
                                "\nallowed_ip=0.0.0.0/0\nendpoint=192.168.77.1:51820\n");
    ASSERT_FALSE(err) << err.Text();
    ASSERT_FALSE(stack_->Start());
    bool up = false;
    for (int i = 0; i < 100 && !(up = device_->IsUp()); i++) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(up);
  }

  bool Ping(const std::string& ns, const std::string& addr) {
    return Sh("ip netns exec " + ns + " ping -n -c 3 -i 0.2 -W 2 " + addr);
  }

  // A single-stream iperf3 of a fixed 1 MiB from the client namespace to the
  // server address (reverse: from the server to the client): true once the
  // receiver has it all. How fast is bench/run wireguard's question.
  bool Carries(const std::string& serverNs, const std::string& clientNs, const std::string& addr, bool reverse) {
    std::string out;
    for (int attempt = 0; attempt < 3; attempt++) {  // the daemon may not listen yet
      Sh("ip netns exec " + serverNs + " iperf3 -s -1 -D -B " + addr);
      std::this_thread::sleep_for(300ms);
      out = Out("ip netns exec " + clientNs + " timeout 120 iperf3 -c " + addr + " -n 1M -f m" +
                (reverse ? " -R" : ""));
      if (out.find("receiver") != std::string::npos && out.find("iperf Done") != std::string::npos) return true;
    }
    ADD_FAILURE() << out;
    return false;
  }

  runtime::FakeClock fakeClock_;  // outlives the device, whose timers it holds
  std::string nsA_, nsB_, dir_;
  // wireguard-go's control socket is named by the device outside every
  // namespace: a name of this process's own.
  const std::string wga_ = "wga" + std::to_string(::getpid() % 100000);
  bool madeA_ = false, madeB_ = false;
  int home_ = -1;
  pid_t wgPid_ = -1;
  Key keyA_{}, keyB_{};
  std::shared_ptr<WireGuardDevice> device_;
  std::shared_ptr<Device> stack_;
};

TEST_F(WireGuardNetns, OursInitiates) {
  StartWireguardGo(false);
  StartOurs(true);
  EXPECT_TRUE(Ping(nsB_, "10.9.0.1"));
  EXPECT_TRUE(Ping(nsB_, "fd09::1"));
  EXPECT_TRUE(Ping(nsA_, "10.9.0.2"));
  EXPECT_EQ(device_->counters.handshakesCompleted.load(), 1u);
  EXPECT_TRUE(Carries(nsA_, nsB_, "10.9.0.1", false));
  EXPECT_TRUE(Carries(nsA_, nsB_, "10.9.0.1", true));
  EXPECT_TRUE(Carries(nsA_, nsB_, "fd09::1", false));
  std::string show = Out("ip netns exec " + nsA_ + " wg show " + wga_ + " latest-handshakes");
  EXPECT_NE(show.find(common::base64::Encode(PublicKey(keyB_))), std::string::npos) << show;
}

TEST_F(WireGuardNetns, WireguardGoInitiates) {
  StartWireguardGo(true);
  StartOurs(false);  // we learn the endpoint from its initiation
  EXPECT_TRUE(Ping(nsA_, "10.9.0.2"));
  EXPECT_TRUE(Ping(nsA_, "fd09::2"));
  EXPECT_TRUE(Ping(nsB_, "10.9.0.1"));
  EXPECT_TRUE(Carries(nsB_, nsA_, "fd09::2", false));
  EXPECT_TRUE(Carries(nsB_, nsA_, "fd09::2", true));
  EXPECT_TRUE(Carries(nsB_, nsA_, "10.9.0.2", false));
  auto got = device_->IpcGet();
  ASSERT_TRUE(got.Ok());
  EXPECT_NE(got.Value().find("endpoint=192.168.77.1:51820\n"), std::string::npos) << got.Value();
}

TEST_F(WireGuardNetns, RekeysAfterRekeyAfterTimeOnOurClock) {
  runtime::FakeClock& clock = fakeClock_;
  StartWireguardGo(false);
  StartOurs(true, &clock);
  ASSERT_TRUE(Ping(nsB_, "10.9.0.1"));
  ASSERT_EQ(device_->counters.handshakesCompleted.load(), 1u);
  // Our side initiated: 120 s on its clock later its next packet starts a
  // new handshake, which wireguard-go answers, and traffic continues.
  clock.Advance(121s);
  EXPECT_TRUE(Ping(nsB_, "10.9.0.1"));
  EXPECT_EQ(device_->counters.handshakesCompleted.load(), 2u);
  EXPECT_TRUE(Ping(nsA_, "fd09::2"));
}

TEST_F(WireGuardNetns, StackDialsReachKernelPeersFromTheTunnelAddress) {
  if (!Sh("command -v socat")) GTEST_SKIP() << "needs socat";
  StartWireguardGo(false);
  // Kernel peers behind wireguard-go: a TCP server that tells the address it
  // was reached from, and a UDP echo.
  ASSERT_TRUE(Sh("ip netns exec " + nsA_ +
                 " socat TCP-LISTEN:7001,bind=10.9.0.1,reuseaddr,fork SYSTEM:'echo $SOCAT_PEERADDR' & "
                 "ip netns exec " + nsA_ + " socat UDP-RECVFROM:7002,bind=10.9.0.1,fork PIPE &"));
  bool listening = false;
  for (int i = 0; i < 100 && !listening; i++) {
    listening = Out("ip netns exec " + nsA_ + " ss -ltnu").find("10.9.0.1:7002") != std::string::npos &&
                Out("ip netns exec " + nsA_ + " ss -ltn").find("10.9.0.1:7001") != std::string::npos;
    if (!listening) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(listening);
  StartOursOnStack();
  auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), 20s);
  auto tcp = stack_->DialContext(ctx, "tcp", common::metadata::SocksaddrFrom(netip::Addr::V4(10, 9, 0, 1), 7001));
  ASSERT_TRUE(tcp.Ok()) << tcp.Err().Text();
  std::string said;
  std::vector<uint8_t> buf(2048);
  for (int i = 0; i < 100; i++) {
    auto r = tcp.Value()->Read(buf);
    if (r.n == 0) break;  // the server closes after its line
    said.append(reinterpret_cast<char*>(buf.data()), r.n);
  }
  EXPECT_EQ(said, "10.9.0.2\n");
  (void)tcp.Value()->Close();
  // Nothing listens on 7003: the kernel's reset refuses the open.
  auto refused = stack_->DialContext(ctx, "tcp", common::metadata::SocksaddrFrom(netip::Addr::V4(10, 9, 0, 1), 7003));
  ASSERT_FALSE(refused.Ok());
  EXPECT_NE(refused.Err().Text().find("connection refused"), std::string::npos) << refused.Err().Text();

  auto udp = stack_->DialContext(ctx, "udp", common::metadata::SocksaddrFrom(netip::Addr::V4(10, 9, 0, 1), 7002));
  ASSERT_TRUE(udp.Ok()) << udp.Err().Text();
  ASSERT_FALSE(udp.Value()->SetDeadline(runtime::SystemClock().Now() + 10s));
  ASSERT_FALSE(udp.Value()->Write(common::io::AsBytes("through the tunnel")).err);
  auto r = udp.Value()->Read(buf);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), r.n), "through the tunnel");
  (void)udp.Value()->Close();
  cancel();
}

}  // namespace
}  // namespace velkor::transport::wireguard
