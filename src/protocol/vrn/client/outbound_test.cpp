#include <gtest/gtest.h>

#include "common/exceptions/exceptions.h"
#include "common/qos/qos.h"
#include "common/socket/socket.h"
#include "data/records.h"
#include "protocol/vrn/client/client.h"
#include "protocol/vrn/client/client_testing.h"
#include "service/registry.h"

namespace velkor::protocol::vrn::client {
namespace {

using namespace testing;
namespace ex = common::exceptions;
using wire::testing::Addr;

// The failover contract with scripted answers; a true answer may hand the
// connection a new route.
struct ScriptedFailover : relayFailoverCoordinator {
  std::vector<bool> answers;
  bool give_route = false;
  int next_calls = 0, rejects = 0;
  bool NextRelay(InboundContext& m) override {
    bool a = next_calls < static_cast<int>(answers.size()) && answers[next_calls];
    next_calls++;
    if (a && give_route) {
      m.RelayRoute = MakeRelayRoute("r2", {MakeNodeRoute({"10.0.0.2"})});
      m.RelayIssue = {};
    }
    return a;
  }
  Error RejectConnection(InboundContext&) override {
    rejects++;
    return ex::New("rejected by Velkor: no server can carry this connection");
  }
};

TEST(Failover, Table) {
  struct Case {
    const char* name;
    bool dns, issue, node, route, cancelled;
    std::vector<bool> dials;  // each dial's success
    std::vector<bool> answers;
    bool give_route;
    int want_dials, want_next;
    bool want_ok, want_reject;
  };
  const Case cases[] = {
      {"dns failure returns at once", true, false, true, true, false, {false}, {true}, false, 1, 0, false, false},
      {"issue without route, no next relay: rejected", false, true, true, false, false, {}, {false}, false, 0, 1,
       false, true},
      {"issue without route, next relay: dialled", false, true, true, false, false, {true}, {true}, true, 1, 1, true,
       false},
      {"issue with a usable route still dials", false, true, true, true, false, {true}, {}, false, 1, 0, true, false},
      {"three moves then the fourth dial's failure", false, false, true, true, false, {false, false, false, false},
       {true, true, true, true}, false, 4, 3, false, false},
      {"three moves then the fourth dial's success", false, false, true, true, false, {false, false, false, true},
       {true, true, true}, false, 4, 3, true, false},
      {"cancelled context ends after the attempt", false, false, true, true, true, {false}, {true}, false, 1, 0, false,
       false},
      {"no node: one dial", false, false, false, true, false, {false}, {true}, false, 1, 0, false, false},
      {"issue that stays: three moves, then rejected", false, true, true, false, false, {}, {true, true, true, true},
       false, 0, 3, false, true},
      {"dns never moves, even with an issue", true, true, true, false, false, {}, {true}, false, 0, 0, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InboundContext m;
    if (c.issue) m.RelayIssue = {"no_route", ""};
    if (c.node) m.Node = Node("n1");
    if (c.route) m.RelayRoute = MakeRelayRoute("r1", {MakeNodeRoute({"10.0.0.1"})});
    ScriptedFailover f;
    f.answers = c.answers;
    f.give_route = c.give_route;
    auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
    if (c.cancelled) cancel();
    int dials = 0;
    auto r = dialRelayFailover(ctx, &f, m, c.dns, DialFunc<std::shared_ptr<network::Conn>>([&]() -> Result<std::shared_ptr<network::Conn>> {
      bool ok = dials < static_cast<int>(c.dials.size()) && c.dials[dials];
      dials++;
      if (!ok) return ex::New("dial ", dials, " failed");
      return std::shared_ptr<network::Conn>();
    }));
    EXPECT_EQ(dials, c.want_dials);
    EXPECT_EQ(f.next_calls, c.want_next);
    EXPECT_EQ(r.Ok(), c.want_ok);
    EXPECT_EQ(f.rejects, c.want_reject ? 1 : 0);
    if (!r.Ok() && !c.want_reject) EXPECT_EQ(r.Err().String(), "dial " + std::to_string(dials) + " failed");
  }
}

TEST(Outbound, ConnectionIDsAreKeptOrMadeVersion6) {
  InboundContext fresh;
  ensureConnectionID(&fresh);
  EXPECT_EQ(fresh.ConnectionID.Version(), 6);
  InboundContext kept;
  kept.ConnectionID = wire::testing::MustUUID(wire::testing::kConn);
  ensureConnectionID(&kept);
  EXPECT_EQ(kept.ConnectionID.String(), wire::testing::kConn);
  ensureConnectionID(nullptr);
}

// Hands every connection back to the test with the metadata it got.
struct RecordingManager : adapter::ConnectionManager {
  std::vector<InboundContext> seen;
  std::shared_ptr<common::network::Dialer> dialer;
  Error Start(adapter::StartStage) override { return {}; }
  Error Close() override { return {}; }
  void NewConnection(const runtime::Context&, std::shared_ptr<common::network::Dialer> d, std::shared_ptr<adapter::Conn>,
                     InboundContext m, adapter::CloseHandler) override {
    dialer = d;
    seen.push_back(std::move(m));
  }
  void NewPacketConnection(const runtime::Context&, std::shared_ptr<common::network::Dialer> d,
                           std::shared_ptr<adapter::PacketConn>, InboundContext m, adapter::CloseHandler) override {
    dialer = d;
    seen.push_back(std::move(m));
  }
};

TEST(Outbound, HandsRoutedConnectionsOverWithAnIDAndLogsDials) {
  auto manager = std::make_shared<RecordingManager>();
  runtime::Context ctx = service::ContextWith<adapter::ConnectionManager>(runtime::Background(), manager);
  auto log = std::make_shared<LogSink>();
  auto out = Outbound::NewOutbound(ctx, nullptr, log, "vrn-out");
  EXPECT_EQ(out->Type(), "vrn");
  EXPECT_EQ(out->Network(), (std::vector<std::string>{"tcp", "udp"}));

  InboundContext m;
  out->NewConnectionEx(ctx, nullptr, m, nullptr);
  InboundContext kept;
  kept.ConnectionID = wire::testing::MustUUID(wire::testing::kConn);
  out->NewPacketConnectionEx(ctx, nullptr, kept, nullptr);
  ASSERT_EQ(manager->seen.size(), 2u);
  EXPECT_EQ(manager->seen[0].ConnectionID.Version(), 6);
  EXPECT_EQ(manager->seen[1].ConnectionID.String(), wire::testing::kConn);
  EXPECT_EQ(manager->dialer.get(), static_cast<common::network::Dialer*>(out.get()));
  manager->dialer.reset();  // the outbound holds the manager

  // Without a coordinator and without a relay route the dial is direct, and
  // a connection without a profile state is refused before any dial.
  auto r = out->DialContext(ctx, "tcp6", Addr("192.0.2.1:443"));
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.Err().String(), "dial early connection: no profile-state");
  EXPECT_TRUE(log->Has("outbound connection to 192.0.2.1:443"));
  EXPECT_TRUE(log->Has("outbound relay=none dest=192.0.2.1:443"));
  auto ip = out->DialContext(ctx, "ip", Addr("192.0.2.1:443"));
  ASSERT_FALSE(ip.Ok());
  EXPECT_EQ(ip.Err().String(), "unknown network: ip");
}

TEST(Outbound, DNSDialsGetCredentialsAndTheDNSRelayAndAreNeverMoved) {
  auto fake = std::make_shared<FakeCoordinator>();
  fake->Script([](FakeTable& t) {
    t.credentials = wire::testing::Creds(wire::testing::kUser, wire::testing::kSession);
    t.next_relay = {true, true, true};
  });
  runtime::Context ctx = service::ContextWith<adapter::Coordinator>(runtime::Background(), fake);
  auto log = std::make_shared<LogSink>();
  auto out = Outbound::NewOutbound(ctx, nullptr, log, "vrn-out");
  out->multipath()->setDialerFactoryForTesting(
      [](const runtime::Context&, const LegDialerOptions&) -> Result<std::shared_ptr<network::Dialer>> {
        return ex::New("offline");
      });
  // No DNS relay found: direct, with a profile state, logged as relay=none.
  auto r = out->DialContext(ctx, "tcp", Addr("127.0.0.1:53"));
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.Err().String(), "dial early connection: failed to create dialer: offline");
  EXPECT_EQ(fake->Count("GetCredentials"), 1u);
  EXPECT_EQ(fake->Count("FindBestNodeForDNS"), 1u);
  EXPECT_EQ(fake->Count("NextRelay"), 0u);
  EXPECT_TRUE(log->Has("outbound relay=none dest=127.0.0.1:53"));
  // A DNS relay: its failed dial is returned at once.
  fake->Script([](FakeTable& t) {
    t.dns_node = Node("dns1");
    t.dns_relay_route = MakeRelayRoute("dns1-ipv4-tcp", {MakeNodeRoute({"127.0.0.1"})});
  });
  r = out->DialContext(ctx, "tcp", Addr("127.0.0.1:53"));
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(fake->Count("NextRelay"), 0u);
  EXPECT_TRUE(log->Has("outbound relay=relay-a id=dns1"));
}

class WithFake : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = std::make_shared<FakeCoordinator>();
    ctx = runtime::WithClock(runtime::Background(), clock);
    mp = std::make_shared<Multipath>(ctx, log, fake);
    mp->setDialerFactoryForTesting(dialers.Factory());
  }
  InboundContext Routed() {
    InboundContext m;
    m.Network = "udp";
    m.Destination = Addr("203.0.113.7:27015");
    m.ConnectionID = common::uuid::NewV6();
    m.Node = Node("n1");
    m.Profile = Profile("p1");
    m.RelayRoute = MakeRelayRoute("n1-ipv4-udp", {MakeNodeRoute({"10.0.0.1"}), MakeNodeRoute({"10.0.0.2", "10.9.9.9"})},
                                  "198.51.100.9");
    return m;
  }
  runtime::FakeClock clock;
  runtime::Context ctx;
  std::shared_ptr<LogSink> log = std::make_shared<LogSink>();
  std::shared_ptr<FakeCoordinator> fake;
  std::shared_ptr<Multipath> mp;
  RecordingDialers dialers;
};

TEST_F(WithFake, RefreshRegistration) {
  InboundContext none = Routed();
  none.Node = nullptr;
  auto u1 = mp->registerRelayRouteRefresh(none, [](Ref<data::RelayRoute>) {});
  InboundContext zero = Routed();
  zero.ConnectionID = {};
  auto u2 = mp->registerRelayRouteRefresh(zero, [](Ref<data::RelayRoute>) {});
  u1();
  u2();
  EXPECT_EQ(fake->Count("RegisterRelayRouteSession"), 0u);
  EXPECT_EQ(fake->Count("UnregisterRelayRouteSession"), 0u);

  InboundContext m = Routed();
  std::vector<Ref<data::RelayRoute>> got;
  auto u = mp->registerRelayRouteRefresh(m, [&](Ref<data::RelayRoute> r) { got.push_back(r); });
  auto calls = fake->Calls("RegisterRelayRouteSession");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"n1-ipv4-udp", "p1", m.ConnectionID.String()}));

  // An unshrunk route arrives as the very same record; a shrunk one as a new
  // record with the same tag and address; a profile update as no route.
  auto same = MakeRelayRoute("n1-ipv4-udp", {MakeNodeRoute({"10.0.0.3"})}, "198.51.100.9");
  fake->selection->PublishRoute("n1-ipv4-udp", same);
  fake->Script([](FakeTable& t) {
    t.domestic_filter = [](adapter::RefList<data::NodeRoute> routes, Ref<data::ProfileState>, const Socksaddr&) {
      routes.pop_back();
      return routes;
    };
  });
  auto two = MakeRelayRoute("n1-ipv4-udp", {MakeNodeRoute({"10.0.0.3"}), MakeNodeRoute({"10.0.0.4"})}, "198.51.100.9");
  fake->selection->PublishRoute("n1-ipv4-udp", two);
  fake->selection->PublishProfile("p1");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], same);
  ASSERT_NE(got[1], two);
  EXPECT_EQ(got[1]->tag(), "n1-ipv4-udp");
  EXPECT_EQ(got[1]->addr(), "198.51.100.9");
  ASSERT_EQ(got[1]->routes_size(), 1);
  EXPECT_EQ(got[2], nullptr);
  u();
  EXPECT_EQ(fake->selection->Registrations(), 0u);
}

TEST_F(WithFake, LabelsAndModeLines) {
  EXPECT_EQ(relaySelectionLabel(nullptr), "relay=none");
  InboundContext m = Routed();
  EXPECT_EQ(relaySelectionLabel(&m), "relay=relay-a id=n1 relay_ip=198.51.100.9 path=10.0.0.1");
  mp->logRelayMode(ctx, &m, "udp-multipath", 0, 2, 1360);
  mp->logRelayMode(ctx, &m, "tcp-stream", 1, 0, 0);
  mp->logRelayHopsUpdated(ctx, &m, "tcp-stream", 0);
  auto lines = log->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "relay mode=udp-multipath relay=relay-a id=n1 relay_ip=198.51.100.9 path=10.0.0.1 "
                      "destination=203.0.113.7:27015 connUUID=" + m.ConnectionID.String() +
                      " tcp_paths=0 udp_paths=2 vrn_mtu=1360");
  EXPECT_TRUE(lines[1].ends_with(" tcp_paths=1 udp_paths=0"));
}

TEST(PlainLegs, PathKeys) {
  struct Case {
    std::vector<std::string> hops;
    std::string entry, want;
  };
  const Case cases[] = {
      {{"10.0.0.1:7443"}, "10.0.0.1:7443", "10.0.0.1"},
      {{"10.0.0.2:7443", "10.0.0.3:7443"}, "10.0.0.1:7443", "10.0.0.1->10.0.0.2->10.0.0.3"},
      {{"10.0.0.9:7443"}, "10.0.0.1:7443", "10.0.0.1->10.0.0.9"},
      {{}, "edge.example:7443", "edge.example"},
  };
  for (const auto& c : cases) {
    std::vector<Socksaddr> hops;
    for (const auto& h : c.hops) hops.push_back(Addr(h));
    auto leg = plainRelayLeg("eth0", "udp", hops, Addr(c.entry));
    EXPECT_EQ(leg.PathKey, c.want);
    EXPECT_EQ(leg.Iface, "eth0");
    EXPECT_FALSE(leg.Backup);
  }
}

TEST_F(WithFake, PlainLegReportsRepeatEveryFiveSecondsUntilNoneIsLeft) {
  InboundContext m = Routed();
  InboundContext never = Routed();
  mp->plainLegs().clear(&never);  // never reported: nothing is called
  EXPECT_EQ(fake->Count("SetRelaySessionLegs"), 0u);
  InboundContext noprofile = Routed();
  noprofile.Profile = nullptr;
  mp->plainLegs().report(&noprofile, {plainRelayLeg("eth0", "udp", {}, Addr("10.0.0.1:1"))});
  EXPECT_EQ(fake->Count("SetRelaySessionLegs"), 0u);

  mp->plainLegs().report(&m, {plainRelayLeg("eth0", "udp", {}, Addr("10.0.0.1:1"))});
  EXPECT_EQ(fake->Count("SetRelaySessionLegs"), 1u);
  clock.Advance(std::chrono::seconds(5));
  clock.Advance(std::chrono::seconds(5));
  EXPECT_EQ(fake->Count("SetRelaySessionLegs"), 3u);
  mp->plainLegs().clear(&m);
  auto last = fake->Calls("SetRelaySessionLegs").back();
  EXPECT_EQ(last.args, (std::vector<std::string>{"p1", "", m.ConnectionID.String(), ""}));
  clock.Advance(std::chrono::seconds(5));  // the task finds none and ends
  clock.Advance(std::chrono::seconds(20));
  EXPECT_EQ(fake->Count("SetRelaySessionLegs"), 4u);
  EXPECT_EQ(clock.PendingTimers(), 0u);
  // A later report starts it again.
  mp->plainLegs().report(&m, {});
  clock.Advance(std::chrono::seconds(5));
  EXPECT_EQ(fake->Count("SetRelaySessionLegs"), 6u);
}

TEST_F(WithFake, GamingLegsAreMarkedOnlyForGameProfilesWithPriorityOn) {
  auto conn = common::socket::DialUDP(common::socket::Address::Loopback4(9));
  ASSERT_TRUE(conn.Ok());
  std::shared_ptr<network::Conn> leg = conn.Value();
  InboundContext game = Routed();
  game.Profile = Profile("p1", data::PROFILE_GAME_PACKET);
  InboundContext plain = Routed();

  uint64_t loads = common::qos::LoadsForTesting();
  common::qos::FailLoadForTesting(Error());  // a fresh handle: the first mark below loads it
  loads = common::qos::LoadsForTesting();
  EXPECT_EQ(mp->markGamingLeg(leg, &game), leg);  // priority off
  fake->Script([](FakeTable& t) { t.gaming_priority = true; });
  EXPECT_EQ(mp->markGamingLeg(leg, &plain), leg);  // not a game profile
  EXPECT_EQ(common::qos::LoadsForTesting(), loads);

  auto marked = mp->markGamingLeg(leg, &game);
  ASSERT_NE(marked, leg);
  EXPECT_NE(common::Cast<common::qos::QosConn>(marked.get()), nullptr);
  EXPECT_FALSE(marked->Close());

  // No system socket under the leg: a debug line, the leg unwrapped.
  struct Memory : network::Conn {
    io::IoResult Read(io::Bytes) override { return {0, ex::ErrEOF()}; }
    io::IoResult Write(io::ConstBytes p) override { return {p.size(), {}}; }
    Error Close() override { return {}; }
    Socksaddr LocalAddr() const override { return {}; }
    Socksaddr RemoteAddr() const override { return {}; }
    Error SetDeadline(runtime::MonoTime) override { return {}; }
    Error SetReadDeadline(runtime::MonoTime) override { return {}; }
    Error SetWriteDeadline(runtime::MonoTime) override { return {}; }
  };
  std::shared_ptr<network::Conn> mem = std::make_shared<Memory>();
  EXPECT_EQ(mp->markGamingLeg(mem, &game), mem);
  EXPECT_TRUE(log->Has("debug: gaming priority: relay leg mark: no socket under the leg"));
}

TEST_F(WithFake, DirectDialing) {
  fake->Script([](FakeTable& t) { t.default_interface = "eth7"; });
  // A DNS query without profile state gets one with the default interface.
  InboundContext dns;
  dns.Destination = Addr("127.0.0.1:53");
  EXPECT_EQ(mp->bindInterfaceForDirect(dns), "eth7");
  ASSERT_TRUE(dns.ProfileState);
  EXPECT_EQ(dns.ProfileState->default_interface(), "eth7");

  InboundContext web;
  web.Destination = Addr("127.0.0.1:443");
  auto r = mp->DialEarlyConn(ctx, std::make_shared<InboundContext>(web));
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.Err().String(), "no profile-state");
  EXPECT_TRUE(dialers.Ifaces().empty());

  // A direct UDP flow: every write goes to the connected peer, every reply is
  // reported from the route's original destination.
  auto peer = common::socket::ListenUDP(common::socket::Address::Loopback4(0));
  ASSERT_TRUE(peer.Ok());
  auto m = std::make_shared<InboundContext>();
  m->Destination = common::socket::ToSocksaddr(peer.Value()->LocalAddress());
  m->RouteOriginalDestination = Addr("198.51.100.1:3074");
  m->ProfileState = std::make_shared<data::ProfileState>();
  m->Profile = Profile("p1");
  fake->Script([](FakeTable& t) { t.profile_interface["p1"] = "wlan3"; });
  auto pc = mp->DialPacketConn(ctx, m);
  ASSERT_TRUE(pc.Ok()) << pc.Err().String();
  EXPECT_EQ(dialers.Ifaces().back(), "wlan3");
  EXPECT_EQ(fake->Calls("RecordConnectionInterface").back().args[1], "wlan3");
  ASSERT_TRUE((*pc)->WriteTo(wire::testing::Bytes("ping"), Addr("192.0.2.99:1")).Ok());
  std::vector<uint8_t> buf(64);
  auto got = peer.Value()->ReadFrom(buf);
  ASSERT_FALSE(got.err);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + got.n), "ping");
  ASSERT_TRUE(peer.Value()->WriteTo(wire::testing::Bytes("pong"), got.addr).Ok());
  auto reply = (*pc)->ReadFrom(buf);
  ASSERT_FALSE(reply.err);
  EXPECT_EQ(reply.addr.String(), "198.51.100.1:3074");
  (void)(*pc)->Close();
}

TEST(ReplyDestination, Table) {
  Socksaddr remote = Addr("192.0.2.7:53");
  InboundContext domain;
  domain.Destination = common::metadata::ParseSocksaddrHostPort("dns.example", 53);
  InboundContext original = domain;
  original.RouteOriginalDestination = Addr("198.51.100.1:53");
  InboundContext ip;
  ip.Destination = Addr("203.0.113.5:53");
  EXPECT_EQ(replyDestination(&domain, &remote).String(), "192.0.2.7:53");
  EXPECT_EQ(replyDestination(&original, &remote).String(), "198.51.100.1:53");
  EXPECT_EQ(replyDestination(&ip, &remote).String(), "203.0.113.5:53");
  EXPECT_EQ(replyDestination(&domain, nullptr).String(), "dns.example:53");
  EXPECT_FALSE(replyDestination(nullptr, nullptr).IsValid());
}

}  // namespace
}  // namespace velkor::protocol::vrn::client
