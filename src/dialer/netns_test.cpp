// Real links in network namespaces: a client namespace with two uplinks to a
// server namespace, for interface choice (packet counters of the links) and
// the address-family race; and a fast-open listener whose counters show the
// data carried in the SYN.
#include <net/if.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "dialer/default.h"
#include "dialer/network.h"
#include "dialer/testing_fakes.h"
#include "common/exceptions/exceptions.h"
#include "listener/listener.h"
#include "service/registry.h"
#include "netns/netns.h"

namespace velkor::dialer {
namespace {

using namespace std::chrono_literals;
using testing::FakeNetworkManager;
using testing::Iface;

namespace netns = tools::netns;
using netns::Sh;
using netns::TxPackets;

// Threads that fn starts are in the namespace too.
void InNetns(const std::string& ns, const std::function<void()>& fn) { ASSERT_TRUE(netns::InNetns(ns, fn)); }

// A TcpExt counter of the calling thread's namespace.
uint64_t TcpExt(const std::string& name) {
  // The thread-self path follows the calling thread into its namespace. The self path would show
  // the namespace of the process's main thread, which a thread that switched by itself does not
  // share.
  std::ifstream in("/proc/thread-self/net/netstat");
  return netns::ProcNetCounter(std::string(std::istreambuf_iterator<char>(in), {}), "TcpExt", name);
}

// Polls 600 times at 5 ms, so it gives up after about 3 s of real time, with one last check after
// the final sleep.
bool WaitForInNetns(const std::function<bool()>& cond) {
  for (int i = 0; i < 600; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// The parse result is dereferenced without a check, so ip has to be a valid address literal, not a
// host name.
Socksaddr Dest(const char* ip, uint16_t port) { return common::metadata::SocksaddrFrom(*common::netip::ParseAddr(ip), port); }

class TwoUplinks : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here still runs TearDown, which is why TearDown checks each member before using it.
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    // The process id in the names keeps test processes running side by side from using the same
    // namespaces.
    std::string id = std::to_string(getpid());
    a_ = "vkdia" + id + "a";
    b_ = "vkdia" + id + "b";
    const std::string A = "ip -n " + a_ + " ";
    bool ok = netns::TwoUplinks(a_, b_, true) &&
              // A gateway that never answers: IPv6 dials to fd09::1 hang.
              Sh(A + "-6 route add fd09::/64 via fd01::99 dev va1") && Sh(A + "-6 route add unreachable fd0a::/64");
    ASSERT_TRUE(ok) << "namespace set-up failed";
    // A socket stays in the namespace it was created in, so the listener has to be opened inside
    // b_, while the acceptor thread below can run outside it.
    InNetns(b_, [&] {
      auto ln = common::socket::ListenTCP(*common::socket::Address::Parse("10.9.0.1", 7000));
      ASSERT_TRUE(ln.Ok());
      server_ = *ln;
    });
    // The loop ends when Accept fails, which TearDown brings about by closing the listener.
    acceptor_ = std::thread([this] {
      for (;;) {
        auto c = server_->Accept();
        if (!c.Ok()) return;
        accepted_++;
        std::lock_guard lock(mu_);
        conns_.push_back(*c);
      }
    });
    // Interface indexes belong to a namespace, so the links are looked up from inside a_. The
    // types are assigned here by hand; both links are virtual.
    InNetns(a_, [&] {
      auto finder = common::control::NewDefaultInterfaceFinder();
      ASSERT_FALSE(finder->Update());
      auto va1 = finder->ByName("va1");
      auto va2 = finder->ByName("va2");
      ASSERT_TRUE(va1.Ok() && va2.Ok());
      va1_ = Iface("va1", va1->Index, constant::InterfaceTypeEthernet);
      va2_ = Iface("va2", va2->Index, constant::InterfaceTypeWIFI);
    });
    nm_ = std::make_shared<FakeNetworkManager>();
    nm_->interfaces = {va1_, va2_};
    nm_->SetDefault(va1_);
    // The dialer gets its view of the interfaces and its time through this context. A dialer built
    // on a plain background context sees neither fake.
    ctx_ = runtime::WithClock(service::ContextWith<adapter::NetworkManager>(runtime::Background(), nm_), clock_);
  }
  // The order matters: closing the listener releases the acceptor from Accept, and without that
  // the join would wait forever. The namespaces go last, once the thread is done.
  void TearDown() override {
    if (server_) (void)server_->Close();
    if (acceptor_.joinable()) acceptor_.join();
    if (!a_.empty()) Sh("ip netns del " + a_);
    if (!b_.empty()) Sh("ip netns del " + b_);
  }
  std::shared_ptr<DefaultDialer> NewDialer() {
    auto d = NewDefault(ctx_, {});
    EXPECT_TRUE(d.Ok());
    return d.Ok() ? *d : nullptr;
  }

  std::string a_, b_;
  std::shared_ptr<common::socket::TCPListener> server_;
  std::thread acceptor_;
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  // Guarded by mu_, as the acceptor thread appends while a test may be reading.
  std::vector<std::shared_ptr<common::socket::StreamConn>> conns_;
  adapter::NetworkInterface va1_, va2_;
  std::shared_ptr<FakeNetworkManager> nm_;
  // Declared before ctx_, so it is destroyed after the context that was built with it.
  runtime::FakeClock clock_;
  runtime::Context ctx_;
};

// Sends ten writes of 2000 bytes per case and tells from the growth of the transmit counters which
// link carried them. The bound of fewer than 3 on the other link leaves room for up to two
// unrelated packets, such as neighbour discovery.
TEST_F(TwoUplinks, DialLeavesThroughTheChosenInterface) {
  InNetns(a_, [&] {
    auto d = NewDialer();
    auto send = [&](std::optional<constant::NetworkStrategy> strategy, std::vector<constant::InterfaceType> types) {
      auto conn = d->DialParallelInterface(ctx_, "tcp", Dest("10.9.0.1", 7000), strategy, types, {}, {});
      ASSERT_TRUE(conn.Ok()) << (conn.Ok() ? "" : conn.Err().String());
      std::string data(2000, 'x');
      for (int i = 0; i < 10; i++) {
        ASSERT_FALSE((*conn)->Write(common::io::ConstBytes(reinterpret_cast<const uint8_t*>(data.data()), data.size())).err);
      }
      (void)(*conn)->Close();
    };
    uint64_t v1 = TxPackets("va1"), v2 = TxPackets("va2");
    // Asking for the Wi-Fi type has to override the default interface, which is va1.
    send(constant::NetworkStrategyDefault, {constant::InterfaceTypeWIFI});
    EXPECT_GE(TxPackets("va2") - v2, 10u);
    EXPECT_LT(TxPackets("va1") - v1, 3u);
    // The default interface is dialled without a bind: the routing table's choice.
    v1 = TxPackets("va1"), v2 = TxPackets("va2");
    send(constant::NetworkStrategyDefault, {});
    EXPECT_GE(TxPackets("va1") - v1, 10u);
    EXPECT_LT(TxPackets("va2") - v2, 3u);
    // Hybrid over the Ethernet type only: the first link, bound.
    v1 = TxPackets("va1"), v2 = TxPackets("va2");
    send(constant::NetworkStrategyHybrid, {constant::InterfaceTypeEthernet});
    EXPECT_GE(TxPackets("va1") - v1, 10u);
    EXPECT_LT(TxPackets("va2") - v2, 3u);
  });
}

TEST_F(TwoUplinks, FailingPrimaryFallsBackAtOnceAndStampsTheFallback) {
  // No link has this index, so a dial bound to it fails straight away instead of hanging.
  auto bogus = Iface("vk-gone", 99999, constant::InterfaceTypeCellular);
  nm_->interfaces = {bogus, va1_, va2_};
  InNetns(a_, [&] {
    auto d = NewDialer();
    uint64_t v2 = TxPackets("va2");
    // Primary: the cellular interface, which is gone; the fallbacks are the
    // other two, started at once (the fake clock never reaches the delay).
    auto conn = d->DialParallelInterface(ctx_, "tcp", Dest("10.9.0.1", 7000), constant::NetworkStrategyFallback,
                                         {constant::InterfaceTypeCellular}, {constant::InterfaceTypeWIFI}, {});
    ASSERT_TRUE(conn.Ok()) << (conn.Ok() ? "" : conn.Err().String());
    // Opening a TCP connection takes at least two packets from the client, the SYN and the ACK
    // that completes the handshake.
    EXPECT_GE(TxPackets("va2") - v2, 2u);
    // The clock has not moved since the test began, so equality shows that the stamp was set from
    // the fake clock.
    EXPECT_EQ(d->LastFallback(), clock_.Now());
    (void)(*conn)->Close();
    // Every interface failing: one error naming each.
    nm_->interfaces = {bogus, Iface("vk-gone2", 99998, constant::InterfaceTypeCellular)};
    auto failed = d->DialParallelInterface(ctx_, "tcp", Dest("10.9.0.1", 7000), constant::NetworkStrategyHybrid, {},
                                           {}, {});
    ASSERT_FALSE(failed.Ok());
    std::string text = failed.Err().String();
    // In arrival order, joined.
    EXPECT_NE(text.find("dial vk-gone (99999): "), std::string::npos) << text;
    // Both names are searched for separately because the order of arrival can differ from run to
    // run.
    EXPECT_NE(text.find("dial vk-gone2 (99998): "), std::string::npos) << text;
    EXPECT_NE(text.find(" | "), std::string::npos) << text;
  });
}

TEST_F(TwoUplinks, HangingPrimaryFallsBackAfterTheDelayThenRacesAtOnce) {
  // Frames to the second link's gateway go to a MAC nobody has: dials over
  // it hang.
  ASSERT_TRUE(Sh("ip -n " + a_ + " neigh replace 10.2.0.2 lladdr 02:00:00:00:00:01 dev va2 nud permanent"));
  InNetns(a_, [&] {
    auto d = NewDialer();
    auto dial = [&] {
      return d->DialParallelInterface(ctx_, "tcp", Dest("10.9.0.1", 7000), constant::NetworkStrategyFallback,
                                      {constant::InterfaceTypeWIFI}, {constant::InterfaceTypeEthernet}, {});
    };
    // Atomic because this thread reads it while the racer runs; the result itself is used after
    // the join.
    std::atomic<bool> finished{false};
    Result<std::shared_ptr<Conn>> result = Error(common::exceptions::ErrCanceled());
    std::thread racer([&] {
      result = dial();
      finished = true;
    });
    // Real time for the racer to start the primary and arm its timer. If the clock moved before
    // the timer was armed, the 299 ms would not count towards the delay and the join below could
    // block.
    std::this_thread::sleep_for(100ms);
    clock_.Advance(299ms);
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(finished);
    // 299 ms plus 1 ms reaches the 300 ms delay exactly, so the fallback starts at this step and
    // not before.
    clock_.Advance(1ms);
    racer.join();
    ASSERT_TRUE(result.Ok()) << (result.Ok() ? "" : result.Err().String());
    // This is the client's address on va1, which shows that the Ethernet fallback won and not the
    // hanging Wi-Fi primary.
    EXPECT_EQ((*result)->LocalAddr().Addr, *common::netip::ParseAddr("10.1.0.1"));
    EXPECT_EQ(d->LastFallback(), clock_.Now());
    (void)(*result)->Close();
    // Within 15 s of that, both start at once: no clock advance is needed.
    clock_.Advance(1s);
    // Runs on this thread with nobody left to advance the clock, so a dial that waited for the
    // delay would hang the test.
    auto again = dial();
    ASSERT_TRUE(again.Ok()) << again.Err().String();
    EXPECT_EQ((*again)->LocalAddr().Addr, *common::netip::ParseAddr("10.1.0.1"));
    (void)(*again)->Close();
  });
}

// Returns what the command prints on standard output without trailing newlines and spaces, or an
// empty string if it could not be started. The exit status is not looked at.
std::string Output(const std::string& cmd) {
  std::string out;
  if (FILE* f = popen(cmd.c_str(), "r")) {
    char buf[128];
    while (fgets(buf, sizeof buf, f)) out += buf;
    pclose(f);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// A fast-open first write whose dial is still under way when the connection
// is closed: the connection it opens afterwards is closed at once.
TEST_F(TwoUplinks, FastOpenConnectionOpenedAfterCloseIsClosed) {
  // The real address is read first, because the permanent neighbour entry set next hides it and
  // the test has to put it back later.
  std::string mac = Output("ip netns exec " + b_ + " cat /sys/class/net/vb1/address");
  ASSERT_FALSE(mac.empty());
  ASSERT_TRUE(Sh("ip -n " + a_ + " neigh replace 10.1.0.2 lladdr 02:00:00:00:00:01 dev va1 nud permanent"));
  InNetns(a_, [&] {
    option::DialerOptions o;
    o.TCPFastOpen = true;
    // A background context gives real time here, since the test depends on the kernel resending
    // the SYN, which the fake clock cannot drive.
    auto d = NewDefault(runtime::Background(), o);
    ASSERT_TRUE(d.Ok());
    auto conn = (*d)->DialContext(runtime::Background(), "tcp", Dest("10.9.0.1", 7000));
    // The dial succeeds although no packet can reach the server yet: with fast open, connecting is
    // put off until the first write.
    ASSERT_TRUE(conn.Ok());
    // Starts out as an error, so the check after the join passes only if Write has stored a
    // successful result.
    common::io::IoResult written{0, common::exceptions::ErrCanceled()};
    std::thread writer([&] { written = (*conn)->Write(common::io::ConstBytes(reinterpret_cast<const uint8_t*>("late"), 4)); });
    std::this_thread::sleep_for(200ms);  // the SYN is lost; the dial waits for its retry
    EXPECT_FALSE((*conn)->Close());
    // With the right address back, the kernel's next SYN retry gets through and the pending write
    // completes after the close.
    ASSERT_TRUE(Sh("ip -n " + a_ + " neigh replace 10.1.0.2 lladdr " + mac + " dev va1 nud permanent"));
    writer.join();
    EXPECT_FALSE(written.err);
    ASSERT_TRUE(WaitForInNetns([&] { return accepted_ == 1; }));
    std::shared_ptr<common::socket::StreamConn> peer;
    {
      std::lock_guard lock(mu_);
      peer = conns_[0];
    }
    (void)peer->SetReadDeadline(runtime::SystemClock().Now() + 3s);
    std::string got;
    uint8_t buf[16];
    // The data and the end of the stream may arrive in separate reads, hence a loop that stops at
    // the first error.
    for (int i = 0; i < 8; i++) {
      auto r = peer->Read(common::io::Bytes(buf, sizeof buf));
      got.append(reinterpret_cast<char*>(buf), r.n);
      if (r.err) {
        EXPECT_TRUE(common::exceptions::Is(r.err, common::exceptions::ErrEOF())) << r.err.String();  // closed by us, not timed out
        break;
      }
    }
    EXPECT_EQ(got, "late");
  });
}

TEST_F(TwoUplinks, AddressFamilyRaceFallsBackAfterTheDelay) {
  InNetns(a_, [&] {
    auto d = NewDialer();
    // IPv6 preferred; its gateway never answers, so it hangs.
    std::atomic<bool> finished{false};
    Result<std::shared_ptr<Conn>> result = Error(common::exceptions::ErrCanceled());
    std::thread racer([&] {
      result = DialParallelNetwork(ctx_, d, "tcp", Dest("10.9.0.1", 7000),
                                   {*common::netip::ParseAddr("fd09::1"), *common::netip::ParseAddr("10.9.0.1")}, true, {}, {}, {},
                                   {});
      finished = true;
    });
    std::this_thread::sleep_for(100ms);
    clock_.Advance(299ms);
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(finished) << (result.Ok() ? "connected" : result.Err().String());
    // Nothing accepted yet shows that IPv4 was not even tried during the first 299 ms.
    EXPECT_EQ(accepted_, 0);
    clock_.Advance(1ms);  // the 300 ms default delay has passed: IPv4 starts
    racer.join();
    ASSERT_TRUE(result.Ok()) << result.Err().String();
    EXPECT_EQ((*result)->RemoteAddr().Addr, *common::netip::ParseAddr("10.9.0.1"));
    (void)(*result)->Close();

    // An unreachable IPv6 route fails at once: IPv4 starts without waiting.
    auto fast = DialParallelNetwork(ctx_, d, "tcp", Dest("10.9.0.1", 7000),
                                    {*common::netip::ParseAddr("fd0a::1"), *common::netip::ParseAddr("10.9.0.1")}, true, {}, {}, {}, {});
    // The clock was not advanced for this dial, so success means the failed IPv6 attempt released
    // IPv4 early.
    ASSERT_TRUE(fast.Ok()) << fast.Err().String();
    (void)(*fast)->Close();
  });
}

// Collects what each accepted connection sends.
class Collect final : public adapter::ConnectionHandlerEx {
 public:
  void NewConnectionEx(const runtime::Context&, std::shared_ptr<Conn> conn, adapter::InboundContext,
                       common::network::CloseHandler) override {
    uint8_t buf[64];
    // A single read is enough for the short texts sent here, 5 and 6 bytes against a 64-byte
    // buffer.
    auto r = conn->Read(common::io::Bytes(buf, sizeof buf));
    std::lock_guard lock(mu);
    received.emplace_back(reinterpret_cast<char*>(buf), r.n);
    (void)conn->Close();
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return received.size();
  }
  // Guards received, which handlers append to while the test polls Count.
  std::mutex mu;
  std::vector<std::string> received;
};

TEST(FastOpenNetns, DataRidesInTheSynToAFastOpenListener) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  std::string ns = "vktfo" + std::to_string(getpid());
  // A new namespace starts with its loopback link down. In the sysctl, 3 is bit 1 for fast open on
  // the client side plus bit 2 for the server side.
  ASSERT_TRUE(Sh("ip netns add " + ns) && Sh("ip -n " + ns + " link set lo up") &&
              Sh("ip netns exec " + ns + " sysctl -q -w net.ipv4.tcp_fastopen=3"));
  InNetns(ns, [&] {
    auto handler = std::make_shared<Collect>();
    listener::Options lo;
    lo.Context = runtime::Background();
    lo.Network = {"tcp"};
    lo.Listen.TCPFastOpen = true;
    lo.ConnectionHandler = handler;
    auto ln = listener::Listener::New(lo);
    ASSERT_FALSE(ln->Start());
    // No port was asked for, so the one in use is read back from the running listener.
    uint16_t port = ln->TCPListener()->LocalAddress().Port();
    option::DialerOptions o;
    o.TCPFastOpen = true;
    auto d = NewDefault(runtime::Background(), o);
    ASSERT_TRUE(d.Ok());
    auto send = [&](const std::string& text) {
      auto conn = (*d)->DialContext(runtime::Background(), "tcp", Dest("127.0.0.1", port));
      ASSERT_TRUE(conn.Ok());
      auto w = (*conn)->Write(common::io::ConstBytes(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
      EXPECT_EQ(w.n, text.size());
      EXPECT_FALSE(w.err);
      // Waiting for the handler's close makes the sends strictly sequential: the first text is
      // recorded before the second connection starts, which the ordered comparison below relies
      // on.
      uint8_t b;
      (void)(*conn)->Read(common::io::Bytes(&b, 1));  // the handler closes after reading
      (void)(*conn)->Close();
    };
    uint64_t passive = TcpExt("TCPFastOpenPassive");
    send("first");  // asks for the cookie
    send("second");  // carries its data in the SYN
    // Waits at most 200 times 5 ms, about 1 s, for both texts.
    for (int i = 0; i < 200 && handler->Count() < 2; i++) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(handler->received, (std::vector<std::string>{"first", "second"}));
    EXPECT_GE(TcpExt("TCPFastOpenPassive") - passive, 1u);
    // Needs no earlier reading to subtract, because the counters of a new namespace start at zero.
    EXPECT_GE(TcpExt("TCPFastOpenActive"), 1u);
    (void)ln->Close();
  });
  Sh("ip netns del " + ns);
}

}  // namespace
}  // namespace velkor::dialer
