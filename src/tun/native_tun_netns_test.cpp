// NativeTun in a namespace of its own: the adapter "velkor" with
// 172.18.0.1/30 and fd4c:5a7a:9d3e::1/126, its routes, and the kernel's
// ping answered through the session (by hand) and by the userspace stack
// over WintunEndpoint. Needs root; skipped otherwise.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <sys/socket.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "common/exceptions/exceptions.h"
#include "common/winerror/winerror.h"
#include "tun/internal/tschecksum/checksum.h"
#include "tun/internal/wintun/linux_wintun.h"
#include "tun/internal/winipcfg/winipcfg.h"
#include "tun/internal/winsys/fwpm.h"
#include "tun/link_filter.h"
#include "tun/monitor/monitor.h"
#include "tun/native_tun.h"
#include "tun/userspace_stack.h"
#include "tun/wintun_endpoint.h"
#include "netns/netns.h"

namespace velkor::tun {
namespace {

using namespace std::chrono_literals;
namespace netip = common::netip;
namespace exceptions = common::exceptions;

using tools::netns::Out;
using tools::netns::Sh;

class FakeMonitor final : public monitor::DefaultInterfaceMonitor {
 public:
  bool AndroidVPNEnabled() override { return false; }
  Error Close() override { return {}; }
  std::shared_ptr<const common::control::Interface> DefaultInterface() override { return nullptr; }
  std::string MyInterface() override { return mine; }
  bool OverrideAndroidVPN() override { return false; }
  common::x::list::ElementRef<monitor::DefaultInterfaceUpdateCallback> RegisterCallback(
      monitor::DefaultInterfaceUpdateCallback) override {
    return {};
  }
  void RegisterMyInterface(std::string name) override { mine = std::move(name); }
  Error Start() override { return {}; }
  void UnregisterCallback(const common::x::list::ElementRef<monitor::DefaultInterfaceUpdateCallback>&) override {}
  std::string mine;
};

netip::Prefix P(const char* s) { return *netip::ParsePrefix(s); }

// The test thread moves into a fresh namespace for the test's length.
class NativeTunNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    static int counter = 0;
    ns_ = "velkor-nt-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    ASSERT_TRUE(Sh("ip netns add " + ns_));
    made_ns_ = true;
    home_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int fd = open(("/var/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
    close(fd);
    dns_path_ = "/tmp/" + ns_ + "-dns";
    internal::winipcfg::SetDNSStatePath(dns_path_);
    ASSERT_TRUE(Sh("ip link set lo up"));
    monitor_ = std::make_shared<FakeMonitor>();
    opts_.Name = "velkor";
    opts_.Inet4Address = {P("172.18.0.1/30")};
    opts_.Inet6Address = {P("fd4c:5a7a:9d3e::1/126")};
    opts_.MTU = 1500;
    opts_.AutoRoute = true;
    opts_.InterfaceMonitor = monitor_;
  }
  void TearDown() override {
    if (stack_) stack_->CloseAndAbort();
    stack_.reset();
    if (tun_) (void)tun_->Close();
    tun_.reset();
    if (home_ >= 0) {
      (void)setns(home_, CLONE_NEWNET);
      close(home_);
    }
    if (made_ns_) Sh("ip netns del " + ns_);
    std::remove(dns_path_.c_str());
  }
  void Open() {
    auto t = NativeTun::New(opts_);
    ASSERT_TRUE(t.Ok()) << t.Err().Text();
    tun_ = t.Value();
  }
  // The userspace stack on a new link endpoint of the device.
  void StartStack() {
    auto ep = tun_->NewEndpoint();
    ASSERT_TRUE(ep.Ok());
    endpoint_ = ep.Value();
    auto filter = std::make_shared<LinkEndpointFilter>(endpoint_, netip::Addr::V4(172, 18, 0, 3), tun_);
    auto s = NewUserspaceStack(filter);
    ASSERT_TRUE(s.Ok()) << s.Err().Text();
    stack_ = s.Value();
  }
  std::future<bool> Ping(const std::string& addr, int count = 1) {
    std::string cmd = "ip netns exec " + ns_ + " ping -n -c " + std::to_string(count) + " -W 1 " + addr;
    return std::async(std::launch::async, [cmd] { return Sh(cmd); });
  }

  std::string ns_, dns_path_;
  bool made_ns_ = false;
  int home_ = -1;
  std::shared_ptr<FakeMonitor> monitor_;
  options::Options opts_;
  std::shared_ptr<NativeTun> tun_;
  std::shared_ptr<stack::Stack> stack_;
  std::shared_ptr<stack::LinkEndpoint> endpoint_;
};

TEST_F(NativeTunNetns, AdapterAddressesRoutesAndDNS) {
  Open();
  std::string link = Out("ip -d link show velkor");
  EXPECT_NE(link.find("tun"), std::string::npos) << link;
  std::string addrs = Out("ip addr show dev velkor");
  EXPECT_NE(addrs.find("172.18.0.1/30"), std::string::npos) << addrs;
  EXPECT_NE(addrs.find("fd4c:5a7a:9d3e::1/126"), std::string::npos) << addrs;
  // The LUID carries the ifindex in the Windows layout (type 53 above it).
  internal::winipcfg::LUID luid{tun_->LUID()};
  EXPECT_EQ(Out("ip -o link show velkor").rfind(std::to_string(luid.Index()) + ": velkor:", 0), 0u);
  EXPECT_EQ(tun_->LUID() >> 48, 53u);
  // No DNS servers configured: the address after the adapter's own.
  auto dns = luid.DNS();
  ASSERT_TRUE(dns.Ok()) << dns.Err().Text();
  ASSERT_FALSE(dns.Value().empty());
  EXPECT_EQ(dns.Value()[0].String(), "172.18.0.2");

  EXPECT_TRUE(Out("ip route show dev velkor").find("default") == std::string::npos);
  ASSERT_FALSE(tun_->Start());
  EXPECT_EQ(monitor_->mine, "velkor");
  std::string r4 = Out("ip route show dev velkor");
  std::string r6 = Out("ip -6 route show dev velkor");
  EXPECT_NE(r4.find("via 172.18.0.2"), std::string::npos) << r4;
  EXPECT_NE(r6.find("via fd4c:5a7a:9d3e::2"), std::string::npos) << r6;
  // Route updates replace the routes.
  auto o = opts_;
  o.Inet4RouteAddress = {P("198.18.0.0/15")};
  Error err = tun_->UpdateRouteOptions(o);
  ASSERT_FALSE(err) << err.Text();
  r4 = Out("ip route show dev velkor");
  EXPECT_NE(r4.find("198.18.0.0/15 via 172.18.0.2"), std::string::npos) << r4;
  EXPECT_EQ(r4.find("0.0.0.0/1"), std::string::npos) << r4;
}

TEST_F(NativeTunNetns, StrictRouteSetLivesUntilClose) {
  opts_.StrictRoute = true;
  Open();
  EXPECT_TRUE(internal::winsys::engine::Filters().empty());
  ASSERT_FALSE(tun_->Start());
  EXPECT_EQ(internal::winsys::engine::Filters().size(), 6u);
  EXPECT_FALSE(tun_->Close());
  EXPECT_TRUE(internal::winsys::engine::Filters().empty());
  EXPECT_EQ(internal::winsys::engine::OpenEngines(), 0u);
}

TEST_F(NativeTunNetns, DNSServersByRouteSettings) {
  internal::winipcfg::LUID luid;
  // The adapter's IPv4 DNS servers after New, starting from 198.18.0.53.
  auto dnsAfter = [&](options::Options o) -> std::string {
    auto t = NativeTun::New(o);
    if (!t.Ok()) return "error: " + t.Err().Text();
    luid = internal::winipcfg::LUID{t.Value()->LUID()};
    std::string out;
    auto d = luid.DNS();
    if (d.Ok())
      for (const auto& a : d.Value()) out += (out.empty() ? "" : " ") + a.String();
    (void)t.Value()->Close();
    return out;
  };
  struct Case {
    const char* what;
    bool autoRoute, noHijack;
    const char* prefix;
    std::vector<netip::Addr> servers;
    const char* want;
  };
  // First: the state of a fresh store, which "left as it was" keeps.
  const Case cases[] = {
      {"no next address: left as it was", true, false, "172.18.0.1/32", {}, ""},
      {"next address", true, false, "172.18.0.1/30", {}, "172.18.0.2"},
      {"configured servers win", true, false, "172.18.0.1/30", {netip::Addr::V4(9, 9, 9, 9)}, "9.9.9.9"},
      {"auto route off: cleared", false, false, "172.18.0.1/30", {netip::Addr::V4(9, 9, 9, 9)}, ""},
      {"hijack off: cleared", true, true, "172.18.0.1/30", {netip::Addr::V4(9, 9, 9, 9)}, ""},
  };
  for (const auto& c : cases) {
    auto o = opts_;
    o.Inet6Address.clear();
    o.Inet4Address = {P(c.prefix)};
    o.AutoRoute = c.autoRoute;
    o.EXP_DisableDNSHijack = c.noHijack;
    o.DNSServers = c.servers;
    EXPECT_EQ(dnsAfter(o), c.want) << c.what;
  }
}

TEST_F(NativeTunNetns, AutoRouteOffInstallsNothing) {
  opts_.AutoRoute = false;
  opts_.StrictRoute = true;  // needs auto route as well: no engine
  Open();
  std::string before = Out("ip route show dev velkor") + Out("ip -6 route show dev velkor");
  ASSERT_FALSE(tun_->Start());
  EXPECT_EQ(monitor_->mine, "velkor");
  EXPECT_EQ(Out("ip route show dev velkor") + Out("ip -6 route show dev velkor"), before);
  EXPECT_EQ(Out("ip route show dev velkor").find("via"), std::string::npos);
  EXPECT_EQ(internal::winsys::engine::OpenEngines(), 0u);
  // Without auto route an update only stores the options.
  auto o = opts_;
  o.Inet4RouteAddress = {P("198.18.0.0/15")};
  o.MTU = 1400;
  ASSERT_FALSE(tun_->UpdateRouteOptions(o));
  EXPECT_EQ(tun_->MTU(), 1400u);
  EXPECT_EQ(tun_->Options().Inet4RouteAddress.size(), 1u);
  EXPECT_EQ(Out("ip route show dev velkor").find("198.18"), std::string::npos);
}

TEST_F(NativeTunNetns, RefusesDescriptorAndCreatesNothing) {
  opts_.FileDescriptor = 3;
  auto t = NativeTun::New(opts_);
  ASSERT_FALSE(t.Ok());
  EXPECT_EQ(t.Err().Text(), "invalid argument");
  EXPECT_FALSE(Sh("ip link show velkor"));
}

// Echo reply to an IPv4 echo request, in place.
void ToEchoReply(std::span<uint8_t> p) {
  size_t ihl = (p[0] & 0xF) * 4;
  for (int i = 0; i < 4; ++i) std::swap(p[12 + i], p[16 + i]);
  auto icmp = p.subspan(ihl);
  icmp[0] = 0;
  icmp[2] = icmp[3] = 0;
  uint16_t sum = ~internal::tschecksum::Checksum(icmp, 0);
  icmp[2] = uint8_t(sum >> 8);
  icmp[3] = uint8_t(sum);
}

bool IsEchoRequestTo(std::span<const uint8_t> p, std::array<uint8_t, 4> dst) {
  return p.size() >= 28 && (p[0] >> 4) == 4 && p[9] == 1 && std::equal(dst.begin(), dst.end(), p.begin() + 16) &&
         p[(p[0] & 0xF) * 4] == 8;
}

TEST_F(NativeTunNetns, KernelPingAnsweredThroughSession) {
  Open();
  ASSERT_FALSE(tun_->Start());
  auto ping = Ping("172.18.0.2");
  // The kernel may send other packets first (IPv6 router solicitations).
  bool answered = false;
  for (int i = 0; i < 20 && !answered; ++i) {
    auto lent = tun_->ReadPacket();
    ASSERT_TRUE(lent.Ok()) << lent.Err().Text();
    std::vector<uint8_t> pkt(lent.Value().bytes.begin(), lent.Value().bytes.end());
    lent.Value().release();
    if (!IsEchoRequestTo(pkt, {172, 18, 0, 2})) continue;
    ToEchoReply(pkt);
    auto n = tun_->Write(pkt);
    ASSERT_TRUE(n.Ok()) << n.Err().Text();
    EXPECT_EQ(n.Value(), pkt.size());
    answered = true;
  }
  EXPECT_TRUE(answered);
  EXPECT_TRUE(ping.get());
}

// A reader that looks on its own before it sleeps: an empty ring answers at
// once with nothing lent, a waiting packet comes lent as from ReadPacket.
TEST_F(NativeTunNetns, TryReadPacketNeverWaits) {
  Open();
  ASSERT_FALSE(tun_->Start());
  auto ping = Ping("172.18.0.2");
  bool empty = false, answered = false;
  for (int i = 0; i < 5000 && !(answered && empty); ++i) {
    auto lent = tun_->TryReadPacket();
    ASSERT_TRUE(lent.Ok()) << lent.Err().Text();
    if (!lent.Value().release) {
      EXPECT_TRUE(lent.Value().bytes.empty());
      empty = true;
      std::this_thread::sleep_for(1ms);
      continue;
    }
    std::vector<uint8_t> pkt(lent.Value().bytes.begin(), lent.Value().bytes.end());
    lent.Value().release();
    if (answered || !IsEchoRequestTo(pkt, {172, 18, 0, 2})) continue;
    ToEchoReply(pkt);
    ASSERT_TRUE(tun_->Write(pkt).Ok());
    answered = true;
  }
  EXPECT_TRUE(empty);
  EXPECT_TRUE(answered);
  EXPECT_TRUE(ping.get());
  EXPECT_FALSE(tun_->Close());  // an empty look holds nothing open
  EXPECT_TRUE(exceptions::Is(tun_->TryReadPacket().Err(), exceptions::ErrFileClosed()));
}

TEST_F(NativeTunNetns, ShortBufferIsAnErrorNotATruncatedPacket) {
  Open();
  ASSERT_FALSE(tun_->Start());
  auto ping = Ping("172.18.0.2");
  bool refused = false;
  for (int i = 0; i < 20 && !refused; ++i) {
    std::array<uint8_t, 20> small{};
    auto n = tun_->Read(small);
    if (n.Ok()) continue;  // a packet of 20 bytes or fewer
    EXPECT_TRUE(exceptions::Is(n.Err(), exceptions::ErrShortBuffer())) << n.Err().Text();
    refused = true;
  }
  EXPECT_TRUE(refused);
  (void)ping.get();
}

TEST_F(NativeTunNetns, LentPacketHoldsCloseUntilReleased) {
  Open();
  ASSERT_FALSE(tun_->Start());
  auto ping = Ping("172.18.0.2");
  auto lent = tun_->ReadPacket();
  ASSERT_TRUE(lent.Ok()) << lent.Err().Text();
  auto closed = std::async(std::launch::async, [t = tun_] { return t->Close(); });
  EXPECT_EQ(closed.wait_for(200ms), std::future_status::timeout);
  lent.Value().release();
  ASSERT_EQ(closed.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(closed.get());
  (void)ping.get();
}

TEST_F(NativeTunNetns, CloseWakesReaderAndRefusesLaterCalls) {
  opts_.Inet6Address.clear();  // no router solicitations to read
  opts_.AutoRoute = false;
  Open();
  ASSERT_FALSE(tun_->Start());
  auto reader = std::async(std::launch::async, [t = tun_] {
    std::array<uint8_t, 2048> buf;
    for (int i = 0; i < 100; ++i) {
      auto n = t->Read(buf);
      if (!n.Ok()) return n.Err();
    }
    return Error();
  });
  EXPECT_EQ(reader.wait_for(100ms), std::future_status::timeout);
  EXPECT_FALSE(tun_->Close());
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(exceptions::Is(reader.get(), exceptions::ErrFileClosed()));
  EXPECT_FALSE(tun_->Close());  // twice: nothing more
  std::array<uint8_t, 20> pkt{0x45};
  EXPECT_TRUE(exceptions::Is(tun_->Write(pkt).Err(), exceptions::ErrFileClosed()));
  EXPECT_TRUE(exceptions::Is(tun_->Read(pkt).Err(), exceptions::ErrFileClosed()));
  EXPECT_TRUE(exceptions::Is(tun_->ReadPacket().Err(), exceptions::ErrFileClosed()));
  EXPECT_FALSE(Sh("ip link show velkor"));  // the adapter is gone
}

TEST_F(NativeTunNetns, FullSendRingDropsWithoutError) {
  opts_.AutoRoute = false;
  Open();
  auto& s = tun_->SessionForTest();
  std::vector<std::span<uint8_t>> held;
  for (int i = 0; i < 1000; ++i) {
    auto slot = s.AllocateSendPacket(20);
    if (!slot.Ok()) {
      EXPECT_EQ(common::winerror::WinErrorCode(slot.Err()), common::winerror::kErrorBufferOverflow);
      break;
    }
    held.push_back(slot.Value());
  }
  EXPECT_EQ(held.size(), kRingCapacity / internal::wintun::linuxtun::kSlotSize);
  std::array<uint8_t, 20> pkt{0x45};
  auto n = tun_->Write(pkt);
  ASSERT_TRUE(n.Ok()) << n.Err().Text();
  EXPECT_EQ(n.Value(), 0u);
  for (auto h : held) {
    std::fill(h.begin(), h.end(), 0);  // not an IP packet: the kernel drops it
    s.SendPacket(h);
  }
  EXPECT_EQ(tun_->Write(pkt).Value(), pkt.size());
}

// The userspace stack over the device's link endpoint answers the kernel's
// pings, IPv4 and IPv6.
TEST_F(NativeTunNetns, KernelPingReachesStack) {
  Open();
  ASSERT_FALSE(tun_->Start());
  ASSERT_NO_FATAL_FAILURE(StartStack());
  EXPECT_TRUE(endpoint_->IsAttached());
  EXPECT_TRUE(Ping("172.18.0.2", 2).get());
  EXPECT_TRUE(Ping("fd4c:5a7a:9d3e::2", 2).get());
  // Closing the device ends the reading task; the attachment stays.
  EXPECT_FALSE(tun_->Close());
  EXPECT_TRUE(endpoint_->IsAttached());
  endpoint_->Attach(nullptr);
  EXPECT_FALSE(endpoint_->IsAttached());
}

// A second device under a name in use (a second engine, a capture started
// twice) is refused: attached as one more queue of the first, it would take
// a share of the first one's flows.
TEST_F(NativeTunNetns, SecondDeviceOfTheSameNameIsRefused) {
  Open();
  auto second = NativeTun::New(opts_);
  ASSERT_FALSE(second.Ok()) << "a second device attached to the first";
  EXPECT_NE(second.Err().Text().find("the object already exists"), std::string::npos) << second.Err().Text();
  // The first device is whole: its stack answers the kernel.
  ASSERT_FALSE(tun_->Start());
  ASSERT_NO_FATAL_FAILURE(StartStack());
  EXPECT_TRUE(Ping("172.18.0.2", 2).get());
}

// With an uplink whose default routes have metric 100, auto-route puts
// both families' traffic into the device: no IPv6 goes around it.
TEST_F(NativeTunNetns, AutoRouteGoesBeforeUplinkInBothFamilies) {
  ASSERT_TRUE(Sh("ip link add up0 type veth peer name up0p && ip link set up0 up && ip link set up0p up"));
  ASSERT_TRUE(Sh("ip addr add 192.0.2.2/24 dev up0 && ip -6 addr add 2001:db8:ff::2/64 dev up0 nodad"));
  ASSERT_TRUE(Sh("ip route add default via 192.0.2.1 dev up0 metric 100"));
  ASSERT_TRUE(Sh("ip -6 route add default via 2001:db8:ff::1 dev up0 metric 100"));
  Open();
  ASSERT_FALSE(tun_->Start());
  std::string r4 = Out("ip route get 198.51.100.7");
  std::string r6 = Out("ip -6 route get 2001:db8:5::7");
  EXPECT_NE(r4.find("dev velkor"), std::string::npos) << r4;
  EXPECT_NE(r6.find("dev velkor"), std::string::npos) << r6;
  // Real traffic: the stack behind the device answers; the uplink
  // (no one answers behind it) would swallow it.
  ASSERT_NO_FATAL_FAILURE(StartStack());
  EXPECT_TRUE(Ping("198.51.100.7", 2).get());
  EXPECT_TRUE(Ping("2001:db8:5::7", 2).get());
  // A route update keeps the precedence.
  ASSERT_FALSE(tun_->UpdateRouteOptions(opts_));
  r6 = Out("ip -6 route get 2001:db8:5::7");
  EXPECT_NE(r6.find("dev velkor"), std::string::npos) << r6;
}

// An uplink's default route of metric 0, the same prefix and metric as the
// device's own, is no clash: the device starts, its route comes first, and
// the uplink's route is still there once the device is gone.
TEST_F(NativeTunNetns, AutoRouteBesideAnUplinkDefaultRouteOfMetricZero) {
  ASSERT_TRUE(Sh("ip link add up0 type veth peer name up0p && ip link set up0 up && ip link set up0p up"));
  ASSERT_TRUE(Sh("ip addr add 192.0.2.2/24 dev up0 && ip route add default via 192.0.2.1 dev up0"));
  opts_.Inet6Address.clear();
  Open();
  ASSERT_FALSE(tun_->Start());
  std::string r4 = Out("ip route get 198.51.100.7");
  EXPECT_NE(r4.find("dev velkor"), std::string::npos) << r4;
  ASSERT_NO_FATAL_FAILURE(StartStack());
  EXPECT_TRUE(Ping("198.51.100.7", 2).get());
  stack_->CloseAndAbort();
  stack_.reset();
  ASSERT_FALSE(tun_->Close());
  tun_.reset();
  r4 = Out("ip route get 198.51.100.7");
  EXPECT_NE(r4.find("dev up0"), std::string::npos) << r4;
}

struct CountingDispatcher final : stack::NetworkDispatcher {
  void DeliverNetworkPacket(stack::NetworkProtocolNumber, stack::PacketBufferPtr pkt) override {
    n++;
    auto d = pkt->Data();
    if (!d.empty() && (d[0] >> 4) != 4 && (d[0] >> 4) != 6) odd = true;
  }
  std::atomic<int> n{0};
  std::atomic<bool> odd{false};
};

TEST_F(NativeTunNetns, SecondAttachStartsNoSecondTask) {
  opts_.Inet6Address.clear();
  Open();
  ASSERT_FALSE(tun_->Start());
  auto ep = tun_->NewEndpoint().Value();
  auto first = std::make_shared<CountingDispatcher>(), second = std::make_shared<CountingDispatcher>();
  ep->Attach(first);
  ep->Attach(second);
  (void)Ping("172.18.0.2", 2).get();  // nobody answers
  EXPECT_GE(first->n.load(), 2);
  EXPECT_EQ(second->n.load(), 0);
  EXPECT_FALSE(tun_->Close());
}

// A packet of another IP version goes back into the device unchanged and
// never reaches the stack. It is sent into the device with a packet socket;
// the kernel refuses it when it comes back (a TUN device takes only IPv4
// and IPv6), which its receive-drop counter shows.
uint64_t RxDropped(const std::string& dev) {
  std::istringstream in(Out("cat /proc/net/dev"));
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    if (name != dev) continue;
    std::istringstream f(line.substr(colon + 1));
    uint64_t bytes, packets, errs, drop;
    f >> bytes >> packets >> errs >> drop;
    return drop;
  }
  return 0;
}

TEST_F(NativeTunNetns, OtherVersionGoesBackUnchanged) {
  opts_.Inet6Address.clear();
  opts_.AutoRoute = false;
  Open();
  auto ep = tun_->NewEndpoint().Value();
  auto d = std::make_shared<CountingDispatcher>();
  ep->Attach(d);
  int s = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
  ASSERT_GE(s, 0);
  sockaddr_ll sll{};
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = htons(ETH_P_IP);
  sll.sll_ifindex = int(internal::winipcfg::LUID{tun_->LUID()}.Index());
  const uint8_t odd[] = {0x50, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
  uint64_t before = RxDropped("velkor");
  ASSERT_EQ(sendto(s, odd, sizeof odd, 0, reinterpret_cast<sockaddr*>(&sll), sizeof sll), ssize_t(sizeof odd));
  close(s);
  bool back = false;
  for (int i = 0; i < 50 && !back; ++i) {
    back = RxDropped("velkor") > before;
    if (!back) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(back);
  EXPECT_FALSE(d->odd.load());
  EXPECT_FALSE(tun_->Close());
}

TEST_F(NativeTunNetns, EndpointWritesOnClosedDeviceAbort) {
  opts_.AutoRoute = false;
  Open();
  auto ep = tun_->NewEndpoint();
  ASSERT_TRUE(ep.Ok());
  EXPECT_FALSE(ep.Value()->IsAttached());
  EXPECT_EQ(ep.Value()->MaxHeaderLength(), 0);
  EXPECT_EQ(ep.Value()->Capabilities(), stack::kCapabilityRXChecksumOffload);
  EXPECT_FALSE(tun_->Close());
  std::array<uint8_t, 20> bytes{0x45};
  std::vector<stack::PacketBufferPtr> pkts;
  for (int i = 0; i < 3; ++i) pkts.push_back(stack::PacketBuffer::New(0, bytes));
  auto r = ep.Value()->WritePackets(pkts);
  EXPECT_EQ(r.count, 0u);
  EXPECT_TRUE(r.err);
}

// A batch that ends on an empty ring makes the next read wait before it
// reads: datagrams that come one at a time, each after the one before was
// read (so each lands just after a batch or during a wait), are all read,
// in order.
TEST_F(NativeTunNetns, ReadsAfterAnEmptiedRingMissNothing) {
  opts_.Inet6Address.clear();  // no router solicitations to read
  opts_.AutoRoute = false;
  Open();
  ASSERT_FALSE(tun_->Start());
  constexpr uint32_t kCount = 20;
  std::mutex mu;
  std::vector<uint32_t> seen;
  auto count = [&] {
    std::lock_guard lock(mu);
    return seen.size();
  };
  auto reader = std::async(std::launch::async, [&] {
    for (int i = 0; i < 10000 && count() < kCount; ++i) {
      auto r = tun_->ReadBatch(0, 8, [&](std::span<const uint8_t> p, const VnetHeader&) {
        // IPv4 / UDP to 172.18.0.2 port 20000, payload: the number.
        if (p.size() < 32 || p[0] != 0x45 || p[9] != IPPROTO_UDP || (p[22] << 8 | p[23]) != 20000) return;
        uint32_t seq;
        std::memcpy(&seq, p.data() + 28, 4);
        std::lock_guard lock(mu);
        seen.push_back(seq);
      });
      if (!r.Ok()) return;
    }
  });
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(20000);
  inet_pton(AF_INET, "172.18.0.2", &to.sin_addr);
  for (uint32_t seq = 0; seq < kCount; ++seq) {
    ASSERT_EQ(sendto(fd, &seq, sizeof seq, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), ssize_t(sizeof seq));
    for (int i = 0; i < 1000 && count() <= seq; ++i) std::this_thread::sleep_for(10ms);
  }
  close(fd);
  EXPECT_EQ(reader.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(tun_->Close());  // ends a reader still waiting
  reader.wait();
  std::vector<uint32_t> want(kCount);
  for (uint32_t i = 0; i < kCount; ++i) want[i] = i;
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, want);
}

// Several queues, one reader each: the device steers every flow to one
// queue, so each flow arrives whole and in order on it, and the flows
// spread over the queues. 32 flows of 20 numbered datagrams, sent by the
// kernel into the device (the peer address routes there).
TEST_F(NativeTunNetns, QueuesKeepEachFlowOnOneQueueInOrder) {
  opts_.Inet6Address.clear();
  Open();
  ASSERT_FALSE(tun_->Start());
  EXPECT_EQ(tun_->Queues(), 1u);
  ASSERT_FALSE(tun_->SetQueues(4));
  ASSERT_EQ(tun_->Queues(), 4u);
  EXPECT_FALSE(tun_->SetQueues(2)) << "fewer than there are is no change";
  EXPECT_EQ(tun_->Queues(), 4u);
  EXPECT_TRUE(tun_->ReadBatch(4, 1, [](auto, auto&) {}).Err()) << "no such queue";

  constexpr int kFlows = 32, kEach = 20;
  struct Seen {
    int queue, flow;
    uint32_t seq;
  };
  std::mutex mu;
  std::vector<Seen> seen;
  std::vector<std::thread> readers;
  for (uint32_t q = 0; q < 4; ++q) {
    readers.emplace_back([&, q] {
      for (int i = 0; i < 100000; ++i) {
        auto r = tun_->ReadBatch(q, 8, [&](std::span<const uint8_t> p, const VnetHeader&) {
          // IPv4 / UDP to 172.18.0.2, ports 20000 + flow, payload: the number.
          if (p.size() < 32 || p[0] != 0x45 || p[9] != IPPROTO_UDP) return;
          int flow = (p[22] << 8 | p[23]) - 20000;
          uint32_t seq;
          std::memcpy(&seq, p.data() + 28, 4);
          std::lock_guard lock(mu);
          seen.push_back({int(q), flow, seq});
        });
        if (!r.Ok()) return;
        EXPECT_GE(r.Value(), 1u);
        EXPECT_LE(r.Value(), 8u);
      }
    });
  }
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  for (uint32_t seq = 0; seq < kEach; ++seq) {
    for (int f = 0; f < kFlows; ++f) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(uint16_t(20000 + f));
      inet_pton(AF_INET, "172.18.0.2", &to.sin_addr);
      (void)sendto(fd, &seq, sizeof seq, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
  }
  close(fd);
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(mu);
      if (seen.size() >= size_t(kFlows * kEach)) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(tun_->Close());  // wakes every queue's reader
  for (auto& t : readers) t.join();

  ASSERT_EQ(seen.size(), size_t(kFlows * kEach));
  std::vector<int> queue_of(kFlows, -1);
  std::vector<uint32_t> next(kFlows, 0);
  std::set<int> used;
  for (const Seen& s : seen) {
    ASSERT_GE(s.flow, 0);
    ASSERT_LT(s.flow, kFlows);
    if (queue_of[s.flow] < 0) queue_of[s.flow] = s.queue;
    EXPECT_EQ(s.queue, queue_of[s.flow]) << "flow " << s.flow << " on two queues";
    EXPECT_EQ(s.seq, next[s.flow]++) << "flow " << s.flow << " out of order";
    used.insert(s.queue);
  }
  EXPECT_GE(used.size(), 2u) << "every flow on one queue";
}

}  // namespace
}  // namespace velkor::tun
