// The multi-leg topology, over IPv4 and IPv6: every leg's round trip has its
// own delay, loss follows the rule, the game server answers directly, and
// each failure of a leg is seen by a real socket.
#include "impair/legs.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "common/socket/socket.h"
#include "runtime/clock.h"

namespace velkor::tools::impair {
namespace {

using namespace std::chrono_literals;
using common::socket::Address;
using common::socket::StreamConn;
using common::socket::UDPConn;

// Socket deadlines are points in time, not durations, so one deadline covers every read made until
// it is set again.
runtime::MonoTime In(runtime::Duration d) { return runtime::SystemClock().Now() + d; }

Address At(const std::string& ip, uint16_t port) { return Address::Parse(ip, port).Value(); }

// A UDP echo on the relay end of a leg, served by its own task until closed.
class RelayEcho {
 public:
  // Only the socket has to be made inside the relay namespace. The echo task runs outside it, yet
  // its traffic stays there, because a socket keeps the namespace it was created in.
  RelayEcho(const LegTopology& t, size_t k, bool v6) {
    t.RunInRelay(k, [&] { conn_ = common::socket::ListenUDP(At(t.RelayAddr(k, v6), 9)).Value(); });
    task_ = std::thread([c = conn_] {
      std::vector<uint8_t> buf(2048);
      for (;;) {
        Address from;
        auto r = c->ReadFromAddress(buf, &from);
        // Close in the destructor ends the blocked read with an error, which is the task's normal
        // way out.
        if (r.err) return;
        (void)c->WriteToAddress({buf.data(), r.n}, from);
      }
    });
  }
  ~RelayEcho() {
    (void)conn_->Close();
    // The join must follow the close, since the task would otherwise sit in its read and the join
    // would never return.
    task_.join();
  }

 private:
  std::shared_ptr<UDPConn> conn_;
  std::thread task_;
};

// The parameter chooses the address family, true for IPv6, so each test body runs once per family.
class LegTopologyTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so a host without root or the tools
    // reports a skip and not a failure.
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    for (const char* tool : {"socat", "python3", "nft", "ethtool"}) {
      if (!netns_have(tool)) GTEST_SKIP() << tool << " missing";
    }
  }
  static bool netns_have(const std::string& tool) { return std::system(("command -v " + tool + " >/dev/null").c_str()) == 0; }

  bool v6() const { return GetParam(); }

  // A client socket bound to leg k's address.
  std::shared_ptr<UDPConn> ClientSocket(const LegTopology& t, size_t k) {
    std::shared_ptr<UDPConn> c;
    // Binding to the leg's own client address ties the socket to that leg's subnet; port 0 lets
    // the kernel pick a free port.
    t.RunInClient([&] { c = common::socket::ListenUDP(At(t.ClientAddr(k, v6()), 0)).Value(); });
    return c;
  }

  // One datagram out and its echo back within the wait; the round trip, or
  // nothing.
  std::optional<runtime::Duration> Ping(UDPConn& c, const Address& to, runtime::Duration wait) {
    uint8_t out[32] = {1};
    auto start = runtime::SystemClock().Now();
    // A refused send and a missing echo both come back as nothing. Tests that must tell them apart
    // call WriteToAddress themselves.
    if (c.WriteToAddress(out, to).err) return std::nullopt;
    (void)c.SetReadDeadline(In(wait));
    uint8_t in[64];
    Address from;
    if (c.ReadFromAddress(in, &from).err) return std::nullopt;
    return runtime::SystemClock().Now() - start;
  }
};

TEST_P(LegTopologyTest, RoundTripsFollowEachLegsDelayAndLossItsRule) {
  LegTopologyOptions o;
  o.prefix = "vklg";
  o.legs = {{"eth0", 5}, {"wlan0", 30}, {"usb0", 60}};
  auto t = LegTopology::Create(o);
  ASSERT_TRUE(t.Ok()) << t.Err().Text();
  LegTopology& topo = **t;

  std::vector<runtime::Duration> best;
  for (size_t k = 0; k < topo.Legs(); k++) {
    RelayEcho echo(topo, k, v6());
    auto c = ClientSocket(topo, k);
    // The fastest of five tries is kept, because load on the host can only lengthen a round trip.
    auto best_k = runtime::Duration::max();
    for (int i = 0; i < 5; i++) {
      auto rtt = Ping(*c, At(topo.RelayAddr(k, v6()), 9), 2s);
      ASSERT_TRUE(rtt) << topo.LegName(k);
      best_k = std::min(best_k, *rtt);
    }
    // The delay applies in each direction, so the floors are 10, 60 and 120 ms for the three legs.
    // There is no fixed ceiling, only the ordering checked below.
    EXPECT_GE(best_k, std::chrono::milliseconds(2 * o.legs[k].delay_ms)) << topo.LegName(k);
    best.push_back(best_k);
  }
  EXPECT_LT(best[0], best[1]);
  EXPECT_LT(best[1], best[2]);

  // 50 % on both ends' inputs: a quarter of the round trips survive.
  ASSERT_FALSE(topo.SetLoss(1, 50));
  // Leg 0 serves as the control: it has no loss rule, so a rule that leaked from leg 1 would show
  // in its count.
  for (size_t k : {0, 1}) {
    RelayEcho echo(topo, k, v6());
    auto c = ClientSocket(topo, k);
    constexpr int kSent = 200;
    uint8_t out[16] = {2};
    for (int i = 0; i < kSent; i++) ASSERT_FALSE(c->WriteToAddress(out, At(topo.RelayAddr(k, v6()), 9)).err);
    int back = 0;
    (void)c->SetReadDeadline(In(1s));
    uint8_t in[64];
    // The deadline was set once for the whole loop, so counting ends when all 200 are back or one
    // second has passed.
    for (Address from; back < kSent && !c->ReadFromAddress(in, &from).err;) back++;
    if (k == 0) {
      EXPECT_GE(back, kSent - 5) << "the other legs keep their own rule";
    } else {
      // Half survive each way, so 200 * 0.5 * 0.5 = 50 echoes are expected. The limits of 20 and
      // 90 lie several standard deviations (about 6) away, so chance rarely fails the test.
      EXPECT_GE(back, kSent * 10 / 100);
      EXPECT_LE(back, kSent * 45 / 100);
    }
  }
  ASSERT_FALSE(topo.SetLoss(1, 0));

  // The game server's UDP echo and HTTP server, directly over leg 0.
  // Each datagram comes back, from the address it was sent to: a reply from
  // another of the server's addresses makes the echo lose some.
  auto c = ClientSocket(topo, 0);
  const auto echo = At(LegTopology::ServerAddr(v6()), LegTopology::kEchoPort);
  int answered = 0;
  std::string other;
  for (int i = 0; i < 50; i++) {
    uint8_t out[2] = {uint8_t(i), 7}, in[64];
    ASSERT_FALSE(c->WriteToAddress(out, echo).err);
    (void)c->SetReadDeadline(In(1s));
    Address from;
    auto r = c->ReadFromAddress(in, &from);
    // The first byte carries the round's number, so an echo of another round does not count as
    // this round's answer.
    if (r.err || r.n != 2 || in[0] != uint8_t(i)) continue;
    if (from.String() == echo.String()) {
      answered++;
    } else {
      other = from.String();
    }
  }
  EXPECT_EQ(answered, 50) << "answers from " << other;
  std::shared_ptr<StreamConn> http;
  topo.RunInClient([&] {
    auto d = common::socket::DialTCP(At(LegTopology::ServerAddr(v6()), LegTopology::kHTTPPort), In(5s));
    ASSERT_TRUE(d.Ok()) << d.Err().Text();
    http = *d;
  });
  // An ASSERT inside the lambda only leaves the lambda, so the test itself has to stop here when
  // the dial failed.
  ASSERT_TRUE(http);
  std::string req = "GET / HTTP/1.0\r\n\r\n";
  ASSERT_FALSE(http->Write(common::io::AsBytes(req)).err);
  (void)http->SetReadDeadline(In(5s));
  // Twelve bytes are exactly the length of "HTTP/1.0 200"; the rest of the response is left
  // unread.
  uint8_t head[12];
  ASSERT_FALSE(common::io::ReadFull(*http, head).err);
  EXPECT_EQ(std::string(head, head + 12), "HTTP/1.0 200");
}

TEST_P(LegTopologyTest, EachLegFailureIsSeenByARealSocket) {
  LegTopologyOptions o;
  o.prefix = "vklf";
  o.legs = {{"eth0", 2}, {"wlan0", 2}};
  // With a relay namespace for each leg, the echo started on leg 1 cannot answer for leg 0, which
  // a check further down relies on.
  o.relay_per_leg = true;
  o.services = false;
  auto t = LegTopology::Create(o);
  ASSERT_TRUE(t.Ok()) << t.Err().Text();
  LegTopology& topo = **t;
  const size_t k = 1;
  RelayEcho echo(topo, k, v6());
  auto c = ClientSocket(topo, k);
  const Address relay = At(topo.RelayAddr(k, v6()), 9);
  // A working round trip first, so that the failures below can be put down to the impairment.
  ASSERT_TRUE(Ping(*c, relay, 2s));
  EXPECT_NE(topo.RelayNs(0), topo.RelayNs(1));

  struct Case {
    const char* name;
    std::function<Error(bool)> set;  // on = the failure
  };
  // SetLinkUp and SetRoute take the healthy state, hence the negation: set(true) causes the
  // failure and set(false) repairs it.
  std::vector<Case> unreachable = {
      {"link down", [&](bool on) { return topo.SetLinkUp(k, !on); }},
      {"route removed", [&](bool on) { return topo.SetRoute(k, !on); }},
  };
  uint8_t out[8] = {3};
  for (const auto& f : unreachable) {
    ASSERT_FALSE(f.set(true)) << f.name;
    // Here the kernel has no way to the relay and the send call itself reports it, unlike the
    // blackhole below, where only the silence shows.
    EXPECT_TRUE(c->WriteToAddress(out, relay).err) << f.name << ": the send fails";
    ASSERT_FALSE(f.set(false)) << f.name;
    EXPECT_TRUE(Ping(*c, relay, 2s)) << f.name << ": back after repair";
  }

  ASSERT_FALSE(topo.SetBlackhole(k, true));
  EXPECT_FALSE(c->WriteToAddress(out, relay).err) << "a blackhole takes the send";
  (void)c->SetReadDeadline(In(300ms));
  uint8_t in[16];
  Address from;
  EXPECT_TRUE(c->ReadFromAddress(in, &from).err) << "and returns nothing";
  ASSERT_FALSE(topo.SetBlackhole(k, false));
  EXPECT_TRUE(Ping(*c, relay, 2s));
  EXPECT_TRUE(Ping(*ClientSocket(topo, 0), At(topo.RelayAddr(0, v6()), 9), 300ms) == std::nullopt)
      << "leg 0's relay runs no echo: the legs end in different relays";

  // A stream to the relay end, then resets injected on that leg.
  std::shared_ptr<common::socket::TCPListener> ln;
  topo.RunInRelay(k, [&] { ln = common::socket::ListenTCP(At(topo.RelayAddr(k, v6()), 9000)).Value(); });
  std::shared_ptr<StreamConn> client, server;
  topo.RunInClient([&] { client = common::socket::DialTCP(At(topo.RelayAddr(k, v6()), 9000), In(5s)).Value(); });
  // Accept may run outside the namespace, as the listener was made inside it. Holding server keeps
  // the relay end open, so the error read later does not come from a close by the peer.
  server = ln->Accept().Value();
  ASSERT_FALSE(topo.SetTCPReset(k, true));
  (void)client->Write(common::io::AsBytes("x"));
  (void)client->SetReadDeadline(In(5s));
  // The byte written above gives the relay end a segment to answer with a reset; an idle
  // connection would send nothing to reject.
  auto r = client->Read(in);
  ASSERT_TRUE(r.err);
  // A read that ran into its deadline would be an error too, so the text is checked as well.
  EXPECT_NE(r.err.Text().find("reset"), std::string::npos) << r.err.Text();
  topo.RunInClient([&] {
    auto again = common::socket::DialTCP(At(topo.RelayAddr(k, v6()), 9000), In(5s));
    EXPECT_FALSE(again.Ok()) << "a new connection is refused";
  });
  ASSERT_FALSE(topo.SetTCPReset(k, false));
  // The listener is still open, and the kernel completes the handshake from its backlog, so no
  // Accept is needed for the dial to succeed.
  topo.RunInClient([&] { EXPECT_TRUE(common::socket::DialTCP(At(topo.RelayAddr(k, v6()), 9000), In(5s)).Ok()); });
}

INSTANTIATE_TEST_SUITE_P(Families, LegTopologyTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "IPv6" : "IPv4"; });

}  // namespace
}  // namespace velkor::tools::impair
