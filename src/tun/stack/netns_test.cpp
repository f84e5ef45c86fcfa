// The stack behind a real TUN device inside a network namespace of its own:
// the kernel's ping and a socat UDP client in the namespace talk to
// addresses that only the stack answers for. Needs root; skipped otherwise.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <random>
#include <string>
#include <thread>

#include "tun/internal/gtcpip/header/view.h"
#include "tun/stack/stack.h"
#include "tun/stack/udp.h"

namespace velkor::tun::stack {
namespace {

// Runs a shell command and returns its exit status and standard output.
std::pair<int, std::string> Shell(const std::string& cmd) {
  std::string out;
  FILE* f = popen((cmd + " 2>&1").c_str(), "r");
  if (!f) return {-1, ""};
  std::array<char, 512> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), f)) > 0) out.append(buf.data(), n);
  int st = pclose(f);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

// A link endpoint over a TUN file descriptor (IFF_TUN | IFF_NO_PI: plain IP
// packets). One reading task polls with a short timeout so Stop is prompt.
class FdEndpoint final : public LinkEndpoint {
 public:
  FdEndpoint(int fd, uint32_t mtu) : fd_(fd), mtu_(mtu) {}
  ~FdEndpoint() override { Stop(); }

  // May be called repeatedly, as TearDown and the destructor both do, because a joined thread is
  // no longer joinable. It must not run on the reader thread, which cannot join itself. An idle
  // reader notices the flag within about 50 ms.
  void Stop() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
  }

  uint32_t MTU() const override { return mtu_; }
  void SetMTU(uint32_t) override {}
  uint16_t MaxHeaderLength() const override { return 0; }
  LinkAddress GetLinkAddress() const override { return {}; }
  void SetLinkAddress(const LinkAddress&) override {}
  uint32_t Capabilities() const override { return kCapabilityNone; }  // verify everything
  void Attach(std::shared_ptr<NetworkDispatcher> d) override {
    // The reader loads this pointer while another thread may replace it, hence the atomic access.
    // Detaching leaves the reader running, and it discards packets until a dispatcher is set
    // again.
    std::atomic_store(&dispatcher_, d);
    if (d && !reader_.joinable()) reader_ = std::thread([this] { ReadLoop(); });
  }
  bool IsAttached() const override { return std::atomic_load(&dispatcher_) != nullptr; }
  void Wait() override {}
  uint16_t ARPHardwareType() const override { return 0; }
  void AddHeader(PacketBuffer&) override {}
  bool ParseHeader(PacketBuffer&) override { return true; }
  // A TUN device takes one packet per write, so packets are not joined together. On failure n
  // counts those already written, as WriteResult requires.
  WriteResult WritePackets(std::span<const PacketBufferPtr> pkts) override {
    size_t n = 0;
    for (const auto& p : pkts) {
      auto s = p->AsSpan();
      if (write(fd_, s.data(), s.size()) < 0) return {n, common::exceptions::Errno(errno)};
      n++;
    }
    return {n, {}};
  }
  void Close() override {}
  void SetOnCloseAction(std::function<void()>) override {}

 private:
  void ReadLoop() {
    std::array<uint8_t, 65536> buf;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // A timeout or a poll error goes back to the loop condition, which is where stop_ is seen.
      if (poll(&p, 1, 50) <= 0) continue;
      ssize_t n = read(fd_, buf.data(), buf.size());
      if (n <= 0) continue;
      std::span<const uint8_t> pkt(buf.data(), size_t(n));
      int v = internal::gtcpip::header::IPVersion(pkt);
      // Holding a shared_ptr for the length of the call keeps the dispatcher alive even if it is
      // detached meanwhile.
      auto d = std::atomic_load(&dispatcher_);
      if (!d || (v != 4 && v != 6)) continue;
      d->DeliverNetworkPacket(v == 4 ? kIPv4ProtocolNumber : kIPv6ProtocolNumber, PacketBuffer::New(0, pkt));
    }
  }

  int fd_;
  uint32_t mtu_;
  std::atomic<bool> stop_{false};
  std::shared_ptr<NetworkDispatcher> dispatcher_;
  std::thread reader_;
};

// Opens a TUN device inside the namespace: setns affects only the calling
// thread, so a short-lived thread does it and hands back the descriptor.
int OpenTunIn(const std::string& ns, const char* name) {
  int fd = -1;
  std::thread t([&] {
    int nsfd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0) return;
    if (setns(nsfd, CLONE_NEWNET) == 0) {
      int tfd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
      ifreq ifr{};
      // IFF_NO_PI leaves out the 4-byte prefix the kernel would otherwise put before each packet;
      // the reader takes the IP version from the first byte.
      ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
      std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name);
      if (tfd >= 0 && ioctl(tfd, TUNSETIFF, &ifr) == 0) {
        fd = tfd;
      } else if (tfd >= 0) {
        close(tfd);
      }
    }
    close(nsfd);
  });
  // The join comes before fd is read, so the lambda's write through the reference is finished by
  // then.
  t.join();
  return fd;
}

Subnet Any(int len) {
  uint8_t zero[16] = {};
  return AddressWithPrefix{Address::FromBytes({zero, size_t(len)}), 0}.ToSubnet();
}

class NetnsTest : public ::testing::Test {
 protected:
  // A skip or a failed ASSERT leaves this function early and TearDown still runs, so each resource
  // is recorded in a member as soon as it exists.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    std::random_device rd;
    // Process id and random number keep parallel runs, or remains of an aborted one, from clashing
    // over the namespace name.
    ns_ = "velkor-stack-" + std::to_string(getpid()) + "-" + std::to_string(rd() % 100000);
    ASSERT_EQ(Shell("ip netns add " + ns_).first, 0);
    created_ = true;
    fd_ = OpenTunIn(ns_, "vtun0");
    ASSERT_GE(fd_, 0) << "cannot open a TUN device in the namespace";
    for (const char* c : {"link set lo up", "link set vtun0 mtu 1500 up",
                          "addr add 10.9.0.1/24 dev vtun0",
                          "-6 addr add fd09::1/64 dev vtun0 nodad",
                          "route add 198.51.100.0/24 dev vtun0",
                          "-6 route add 2001:db8:9::/64 dev vtun0"}) {
      auto [rc, out] = Shell("ip -n " + ns_ + " " + c);
      ASSERT_EQ(rc, 0) << c << ": " << out;
    }
    ep_ = std::make_shared<FdEndpoint>(fd_, 1500);
    stack_ = Stack::New();
    ASSERT_FALSE(stack_->CreateNIC(1, ep_));
    stack_->SetRouteTable({{Any(4), {}, 1}, {Any(16), {}, 1}});
    // The fixture gives the NIC no address of its own, so it has to accept foreign destinations
    // and also send from them.
    ASSERT_FALSE(stack_->SetSpoofing(1, true));
    ASSERT_FALSE(stack_->SetPromiscuousMode(1, true));
    // Echo every datagram back with a prefix, from the address it was sent to.
    std::weak_ptr<Stack> weak = stack_;
    // The stack holds this handler, so capturing a shared_ptr to it would form a cycle and keep it
    // alive; the weak pointer is locked for each datagram.
    stack_->SetTransportProtocolHandler(kUDPProtocolNumber, [weak](const TransportEndpointID& id,
                                                                   const PacketBufferPtr& pkt) {
      auto s = weak.lock();
      if (!s) return false;
      auto d = pkt->Data();
      std::string reply = "reply:" + std::string(d.begin(), d.end());
      // The local side of id is the address the client sent to. Using it as the source lets the
      // reply match the client's connected socket.
      auto route = s->FindRoute(1, id.LocalAddress, id.RemoteAddress, pkt->network_protocol, false);
      if (route.Ok()) {
        (void)WriteUDP(*s, *route, id.LocalPort, id.RemotePort,
                       {reinterpret_cast<const uint8_t*>(reply.data()), reply.size()});
      }
      return true;
    });
  }

  // The order counts: the reader must be joined before its descriptor is closed, or it could poll
  // a number the system has already given to something else. The namespace goes last, and only if
  // this run created it.
  void TearDown() override {
    if (stack_) stack_->CloseAndAbort();
    if (ep_) ep_->Stop();
    if (fd_ >= 0) close(fd_);
    if (created_) Shell("ip netns del " + ns_);
  }

  // The time limit keeps a command that gets no answer from hanging the test run.
  std::string InNs(const std::string& cmd) { return "timeout 20 ip netns exec " + ns_ + " " + cmd; }

  std::string ns_;
  bool created_ = false;
  int fd_ = -1;
  std::shared_ptr<FdEndpoint> ep_;
  std::shared_ptr<Stack> stack_;
};

// Two echoes go to an address nobody configured. The counters show that the stack sent the
// replies, while ping's own count shows that the kernel accepted them.
TEST_F(NetnsTest, PingIsAnsweredForAnyAddress) {
  auto [rc4, out4] = Shell(InNs("ping -n -c 2 -i 0.2 -W 2 198.51.100.7"));
  EXPECT_EQ(rc4, 0) << out4;
  EXPECT_NE(out4.find("2 received"), std::string::npos) << out4;
  auto [rc6, out6] = Shell(InNs("ping -6 -n -c 2 -i 0.2 -W 2 2001:db8:9::7"));
  EXPECT_EQ(rc6, 0) << out6;
  EXPECT_NE(out6.find("2 received"), std::string::npos) << out6;
  EXPECT_GE(stack_->GetStats().ICMPv4.EchoReplySent.Value(), 2u);
  EXPECT_GE(stack_->GetStats().ICMPv6.EchoReplySent.Value(), 2u);
}

TEST_F(NetnsTest, UDPReachesDefaultHandlerAndReplyReturnsToSocket) {
  // Only socat runs inside the namespace; echo just feeds its input. After that input ends, -t 1
  // leaves a second for the reply to arrive. The exact comparison also fails on anything socat
  // prints as an error.
  auto [rc4, out4] = Shell("echo -n hello4 | " + InNs("socat -t 1 - UDP4:198.51.100.7:5353"));
  EXPECT_EQ(rc4, 0) << out4;
  EXPECT_EQ(out4, "reply:hello4");
  auto [rc6, out6] = Shell("echo -n hello6 | " + InNs("socat -t 1 - 'UDP6:[2001:db8:9::7]:5353'"));
  EXPECT_EQ(rc6, 0) << out6;
  EXPECT_EQ(out6, "reply:hello6");
  // FdEndpoint claims no checksum offload, so received sums are not taken as already verified.
  EXPECT_EQ(stack_->GetStats().UDP.ChecksumErrors.Value(), 0u);  // the kernel's sums check out

  // Without a handler the socket hears a port-unreachable.
  stack_->SetTransportProtocolHandler(kUDPProtocolNumber, nullptr);
  auto [rc, out] = Shell("echo -n x | " + InNs("socat -t 2 - UDP4:198.51.100.7:9"));
  // socat's UDP4 address connects its socket, so the kernel reports the ICMP error to it as a
  // refused connection.
  EXPECT_NE(rc, 0);
  EXPECT_NE(out.find("Connection refused"), std::string::npos) << out;
}

}  // namespace
}  // namespace velkor::tun::stack
