// The system and mixed stacks with the kernel as the peer: a client
// namespace holds the TUN device, the stack and its listeners, and routes
// the server subnet into the device; the handler dials from a second
// namespace over veth to servers in a third. Needs root; skipped otherwise.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "runtime/clock.h"
#include "tun/internal/winipcfg/winipcfg.h"
#include "tun/mixed.h"
#include "tun/native_tun.h"
#include "tun/netns_peers_test.h"
#include "tun/system_stack.h"
#include "tun/tun_stack.h"

namespace velkor::tun {
namespace {

using namespace std::chrono_literals;
using namespace netnstest;
namespace netip = common::netip;

class StackNetns : public PeerNamespaces<::testing::TestWithParam<std::string>> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_NO_FATAL_FAILURE(MakeNamespaces("vk-sy"));
    ASSERT_TRUE(Sh("ip -n " + h_ + " addr add fd99::1/64 dev vkh0 nodad && ip -n " + s_ +
                   " addr add fd99::2/64 dev vks0 nodad"));
    ASSERT_TRUE(Sh("ip -n " + c_ + " link set lo up"));
    home_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    internal::winipcfg::SetDNSStatePath(dir_ + "/dns");
    handler_->dial_netns = h_;

    o_.Name = "velkor";
    o_.Inet4Address = {*netip::ParsePrefix("172.18.0.1/30")};
    o_.MTU = 1500;
    o_.AutoRoute = true;
    o_.Inet4RouteAddress = {*netip::ParsePrefix("10.99.0.0/24")};
    o_.Inet6Address = {*netip::ParsePrefix("fdfe:dcba:9876::1/126")};
    o_.Inet6RouteAddress = {*netip::ParsePrefix("fd99::/64")};
    o_.EXP_DisableDNSHijack = true;
    o_.InterfaceMonitor = std::make_shared<NoMonitor>();
    // Device, stack and listeners all live in the client namespace: the
    // host's TCP there terminates the flows.
    Enter(c_);
    auto t = NativeTun::New(o_);
    ASSERT_TRUE(t.Ok()) << t.Err().Text();
    tun_ = t.Value();
  }
  void StartStack(const std::string& name) {
    StackSettings st;
    st.Device = tun_;
    st.DeviceOptions = o_;
    st.Handler = handler_;
    auto s = NewStack(name, st);
    ASSERT_TRUE(s.Ok()) << s.Err().Text();
    stack_ = s.Value();
    ASSERT_FALSE(stack_->Start());
    ASSERT_FALSE(tun_->Start());
  }
  SystemStack* System() {
    if (auto* m = dynamic_cast<Mixed*>(stack_.get())) return dynamic_cast<SystemStack*>(&m->SystemStack());
    return dynamic_cast<SystemStack*>(stack_.get());
  }

  options::Options o_;
};

TEST_P(StackNetns, KernelTCPAndUDPThroughTheDevice) {
  if (!Have("curl") || !Have("dig") || !Have("dnsmasq")) GTEST_SKIP() << "no curl, dig or dnsmasq";
  StartStack(GetParam());
  ASSERT_TRUE(RandomFile(dir_ + "/big", 20000000));
  Serve(VELKOR_PYTHON " -m http.server 8000 --bind 10.99.0.2 --directory " + dir_, "8000");
  std::string got = InClient("sh -c 'curl -sS --max-time 30 http://10.99.0.2:8000/big | sha256sum'");
  std::string want = Out("sha256sum < " + dir_ + "/big");
  EXPECT_EQ(got.substr(0, 64), want.substr(0, 64)) << got;
  // The first flow got the first NAT port and kept its real endpoints.
  auto session = System()->NAT()->LookupBack(kNatPortFirst);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->Source.Addr.String(), "172.18.0.1");
  EXPECT_EQ(session->Destination.ToSocksaddr().String(), "10.99.0.2:8000");

  // Refusals: the kernel takes the reset as "refused" only when its
  // numbers acknowledge the SYN; a drop by rule leaves the connect waiting.
  const char* tcp_probe =
      VELKOR_PYTHON " -c \"import socket,sys; s=socket.socket(); s.settimeout(1.5);\n"
      "try:\n s.connect(('10.99.0.2',int(sys.argv[1]))); print('open')\n"
      "except ConnectionRefusedError: print('refused')\n"
      "except ConnectionResetError: print('reset')\n"
      "except socket.timeout: print('silent')\" ";
  EXPECT_EQ(InClient(std::string(tcp_probe) + "9"), "refused\n");
  EXPECT_EQ(InClient(std::string(tcp_probe) + "10"), "silent\n");
  // The host's TCP answers before the handler dials: a failed dial only
  // closes the connection afterwards. When the handler's reset follows the
  // SYN-ACK closely, the kernel may report it from connect itself (a reset,
  // never a refusal).
  std::string late = InClient(std::string(tcp_probe) + "7002");
  EXPECT_TRUE(late == "open\n" || late == "reset\n") << late;

  Serve("dnsmasq -k --no-resolv --no-hosts --bind-interfaces --listen-address=10.99.0.2 --port=53 "
        "--pid-file= --address=/probe.velkor.test/10.1.2.3",
        "53", true);
  EXPECT_EQ(InClient("dig +short +time=2 +tries=2 @10.99.0.2 probe.velkor.test A"), "10.1.2.3\n");
  const char* udp_probe =
      VELKOR_PYTHON " -c \"import socket,sys; s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); s.settimeout(1); "
      "s.connect(('10.99.0.2',int(sys.argv[1]))); s.send(b'x');\n"
      "try:\n s.recv(10); print('reply')\n"
      "except ConnectionRefusedError: print('refused')\n"
      "except socket.timeout: print('silent')\" ";
  EXPECT_EQ(InClient(std::string(udp_probe) + "9"), "refused\n");
  EXPECT_EQ(InClient(std::string(udp_probe) + "10"), "silent\n");

  // Echo answered in place, even for an address nobody holds.
  std::string ping = InClient("ping -c 1 -W 2 10.99.0.77");
  EXPECT_NE(ping.find("1 received"), std::string::npos) << ping;
}

// The client's TCP sends merged 64 KiB segments with partial checksums
// through the device (the system stack turns the offloads on; the mixed
// stack reads plain packets); the listener's data comes back the same way.
TEST_P(StackNetns, UploadAndDownloadByteExactWithTheDevicesOffloads) {
  if (!Have("socat") || !Have("curl")) GTEST_SKIP() << "no socat or curl";
  StartStack(GetParam());
  ASSERT_TRUE(RandomFile(dir_ + "/up", 30000000));
  for (const char* host : {"10.99.0.2", "[fd99::2]"}) {
    Sh("rm -f " + dir_ + "/got");
    Serve("socat -u TCP6-LISTEN:8001,reuseaddr,ipv6only=0 CREATE:" + dir_ + "/got", "8001");
    std::string r = InClient("sh -c 'socat -u FILE:" + dir_ + "/up TCP:" + host + ":8001; echo rc=$?'");
    EXPECT_NE(r.find("rc=0"), std::string::npos) << host << ": " << r;
    // The server's socat ends once it has written everything.
    for (int i = 0; i < 100 && Bound(s_, "8001"); i++)
      std::this_thread::sleep_for(50ms);
    EXPECT_EQ(Out("sha256sum < " + dir_ + "/got").substr(0, 64), Out("sha256sum < " + dir_ + "/up").substr(0, 64))
        << host;
  }
  Serve(VELKOR_PYTHON " -m http.server 8000 --bind :: --directory " + dir_, "8000");
  std::string got = InClient("sh -c 'curl -sS --max-time 30 http://10.99.0.2:8000/up | sha256sum'");
  EXPECT_EQ(got.substr(0, 64), Out("sha256sum < " + dir_ + "/up").substr(0, 64)) << got;
  const bool offload = GetParam() == "system";
  EXPECT_EQ(tun_->Offload(), offload);
  if (offload) {
    EXPECT_GT(tun_->SegmentedRead(), 0u);
    EXPECT_GT(tun_->SegmentedWritten(), 0u);
  } else {
    EXPECT_EQ(tun_->SegmentedRead(), 0u);
    EXPECT_EQ(tun_->SegmentedWritten(), 0u);
  }
}

TEST_P(StackNetns, IPv6AndTheDevicesOwnPrefix) {
  if (!Have("curl")) GTEST_SKIP() << "no curl";
  StartStack(GetParam());
  ASSERT_TRUE(RandomFile(dir_ + "/mid", 3000000));
  Serve(VELKOR_PYTHON " -m http.server 8000 --bind fd99::2 --directory " + dir_, "8000");
  std::string got = InClient("sh -c 'curl -sS -g --max-time 20 http://[fd99::2]:8000/mid | sha256sum'");
  std::string want = Out("sha256sum < " + dir_ + "/mid");
  EXPECT_EQ(got.substr(0, 64), want.substr(0, 64)) << got;
  auto session = System()->NAT()->LookupBack(kNatPortFirst);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->Destination.ToSocksaddr().String(), "[fd99::2]:8000");
  std::string ping = InClient("ping -6 -c 1 -W 2 fd99::77");
  EXPECT_NE(ping.find("1 received"), std::string::npos) << ping;

  // A connection to the device's second address reaches the handler as
  // one to 127.0.0.1 on the same port (here served in the dialing namespace).
  std::string pidfile = dir_ + "/lo.pid";
  Sh("ip netns exec " + h_ + " sh -c 'echo $$ > " + pidfile + "; exec " VELKOR_PYTHON
     " -m http.server 8080 --bind 127.0.0.1 --directory " + dir_ + "' >/dev/null 2>&1 &");
  for (int i = 0; i < 100 && !Bound(h_, "8080"); i++)
    std::this_thread::sleep_for(50ms);
  pids_.push_back(Out("cat " + pidfile).substr(0, Out("cat " + pidfile).find('\n')));
  got = InClient("sh -c 'curl -sS --max-time 20 http://172.18.0.2:8080/mid | sha256sum'");
  EXPECT_EQ(got.substr(0, 64), want.substr(0, 64)) << got;
}

INSTANTIATE_TEST_SUITE_P(Stacks, StackNetns, ::testing::Values("system", "mixed"),
                         [](const auto& info) { return info.param; });

// The listener's address appears only after the stack started: the attempt
// after the address came succeeds; when it never comes the start fails after
// three attempts. The pauses between attempts run on a fake clock.
TEST_F(StackNetns, ListenRetriesUntilTheAddressExists) {
  // A clock each: the first stack's flows keep timers of their own.
  runtime::FakeClock clock, never_clock;
  StackSettings st;
  st.Device = tun_;
  st.DeviceOptions = o_;
  st.DeviceOptions.Inet4Address = {*netip::ParsePrefix("10.98.0.1/30")};
  st.Handler = handler_;
  st.Clock = &clock;
  // Bounded wait for a start to pause on its clock after a failed attempt;
  // false once it has ended instead.
  auto pausing = [](runtime::FakeClock& c, std::future<Error>& starting) {
    for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
      if (c.PendingTimers() > 0) return true;
      if (starting.wait_for(5ms) == std::future_status::ready) return false;
    }
    return false;
  };
  std::future<Error> start, failing;
  // A check that fails leaves no start waiting on a clock that stands.
  struct Release {
    std::vector<std::pair<runtime::FakeClock*, std::future<Error>*>> starts;
    ~Release() {
      for (auto [c, f] : starts)
        for (int i = 0; i < 100 && f->valid() && f->wait_for(10ms) != std::future_status::ready; i++) c->Advance(1s);
    }
  } release{{{&clock, &start}, {&never_clock, &failing}}};

  auto s = SystemStack::New(st);
  ASSERT_TRUE(s.Ok());
  start = std::async(std::launch::async, [&] { return s.Value()->StartStep(); });
  ASSERT_TRUE(pausing(clock, start));
  ASSERT_TRUE(Sh("ip -n " + c_ + " addr add 10.98.0.1/30 dev lo"));
  clock.Advance(1s);
  ASSERT_EQ(start.wait_for(60s), std::future_status::ready);
  Error err = start.get();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_FALSE(s.Value()->Close());

  st.DeviceOptions.Inet4Address = {*netip::ParsePrefix("10.97.0.1/30")};
  st.Clock = &never_clock;
  auto never = SystemStack::New(st);
  ASSERT_TRUE(never.Ok());
  failing = std::async(std::launch::async, [&] { return never.Value()->StartStep(); });
  int pauses = 0;
  while (pauses < 10 && pausing(never_clock, failing)) {
    never_clock.Advance(1s);
    pauses++;
  }
  ASSERT_EQ(failing.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(failing.get());
  EXPECT_EQ(pauses, 3);
}

}  // namespace
}  // namespace velkor::tun
