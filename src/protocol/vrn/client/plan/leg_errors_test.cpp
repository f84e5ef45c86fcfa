/*
 * Tests the error classes and the planning decisions that rest on them: when the primary relay is
 * given up, when a leg flips its transport or takes another entry, and how demoted legs and their
 * routes are written into the plan. The first tests work on plain values. The AlternateDials
 * fixture makes real loopback dials, with one address that refuses TCP and one that accepts it.
 * The last tests check the plan and the order of specs without dialing.
 */
#include "protocol/vrn/client/plan/leg_errors.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "common/exceptions/exceptions.h"
#include "common/socket/socket.h"
#include "data/records.h"
#include "protocol/vrn/client/plan/leg_dial.h"
#include "protocol/vrn/client/plan/testing.h"

namespace velkor::protocol::vrn::client::plan {
namespace {

namespace ex = common::exceptions;
using common::metadata::ParseSocksaddr;
using testing::FakeCoordinator;
using testing::Ref;
using testing::Relay;

// Each error is put to all five checks, so a row also proves which classes must not match. Local
// and refused rows are hard as well; resets and closes are not.
TEST(LegErrors, ClassesByKindAndByText) {
  // Rows come both as codes, bare or wrapped, and as plain texts with mixed case such as \"Broken
  // Pipe\", which match only once lowered.
  struct Case {
    const char* name;
    Error err;
    bool local, refused, hard, reset, closed;
  } cases[] = {
      {"none", Error{}, false, false, false, false, false},
      {"unrelated", ex::New("relay frame too large"), false, false, false, false, false},
      {"ENETUNREACH", ex::Cause(ex::Errno(ENETUNREACH), "dial udp"), true, false, true, false, false},
      {"ENETDOWN by kind", ex::Cause(ex::Errno(ENETDOWN), "dial tcp"), true, false, true, false, false},
      {"EHOSTUNREACH", ex::Errno(EHOSTUNREACH), true, false, true, false, false},
      {"EHOSTDOWN", ex::Errno(EHOSTDOWN), true, false, true, false, false},
      {"EADDRNOTAVAIL", ex::Errno(EADDRNOTAVAIL), true, false, true, false, false},
      {"ENODEV", ex::Errno(ENODEV), true, false, true, false, false},
      {"foreign unreachable", ex::New("wsasend: The network location cannot be reached."), true, false, true, false,
       false},
      {"ECONNREFUSED", ex::Cause(ex::Errno(ECONNREFUSED), "dial tcp 127.0.0.2:443"), false, true, true, false, false},
      {"connectex refused", ex::New("dial tcp 203.0.113.9:443: connectex: No connection could be made because the "
                                    "target machine actively refused it."),
       false, true, true, false, false},
      {"deadline wrapped", ex::Cause(ex::ErrDeadlineExceeded(), "dial tcp"), false, false, true, false, false},
      {"socket time-out", ex::ErrIOTimeout(), false, false, true, false, false},
      {"ETIMEDOUT", ex::Errno(ETIMEDOUT), false, false, true, false, false},
      {"timed out text", ex::New("read: operation timed out"), false, false, true, false, false},
      {"ECONNRESET", ex::Errno(ECONNRESET), false, false, false, true, false},
      {"EPIPE", ex::Cause(ex::Errno(EPIPE), "write"), false, false, false, true, false},
      {"broken pipe text", ex::New("write tcp: Broken Pipe"), false, false, false, true, false},
      {"forcibly closed", ex::New("An existing connection was forcibly closed by the remote host."), false, false,
       false, true, false},
      {"closed sentinel wrapped", ex::Cause(ex::ErrNetClosed(), "read leg"), false, false, false, false, true},
      {"closed file text", ex::New("read |0: use of closed file"), false, false, false, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isLocalIfaceDialError(c.err), c.local) << c.name;
    EXPECT_EQ(isRefusedRelayDialError(c.err), c.refused) << c.name;
    EXPECT_EQ(isHardRelayDialError(c.err), c.hard) << c.name;
    EXPECT_EQ(isRemoteResetRelayError(c.err), c.reset) << c.name;
    EXPECT_EQ(isLocalClosedRelayError(c.err), c.closed) << c.name;
  }
}

// The entry is compared with the route's address as an address, not as text, and the port plays no
// part.
TEST(PrimaryEntry, AddressesOnly) {
  adapter::InboundContext md;
  // Without a relay route there is no primary entry.
  EXPECT_FALSE(relayEntryIsPrimary(&md, ParseSocksaddr("203.0.113.9:443")));
  md.RelayRoute = Relay("R", "203.0.113.9", {});
  // An IPv4-mapped IPv6 address equals its IPv4 form.
  EXPECT_TRUE(relayEntryIsPrimary(&md, ParseSocksaddr("[::ffff:203.0.113.9]:443")));
  // A host name is not resolved for the comparison, so it does not match.
  EXPECT_FALSE(relayEntryIsPrimary(&md, ParseSocksaddr("relay.example.net:443")));
  EXPECT_FALSE(relayEntryIsPrimary(&md, ParseSocksaddr("203.0.113.8:443")));
  // The brackets around the route's IPv6 address must not get in the way.
  md.RelayRoute = Relay("R", "[2001:db8::9]", {});
  EXPECT_TRUE(relayEntryIsPrimary(&md, ParseSocksaddr("[2001:db8::9]:1")));
}

// Only a refusal or a time-out at the primary entry leads to a report; the three other calls
// return false and leave no trace in the book.
TEST(PrimaryEntry, AbandonedOnHardDialsOnly) {
  auto coord = std::make_shared<FakeCoordinator>();
  relayPlanner p({.coordinator = coord});
  adapter::InboundContext md;
  md.RelayRoute = Relay("R", "203.0.113.9", {});
  md.Destination = ParseSocksaddr("198.18.0.1:3074");
  auto node = std::make_shared<data::Node>();
  node->set_id("relayA");
  md.Node = node;
  auto primary = ParseSocksaddr("203.0.113.9:443");
  // Network is still empty here, which is reported as \"tcp\".
  EXPECT_TRUE(p.dialing().abandonPrimaryRelayOnHardDial(&md, primary, ex::Errno(ECONNREFUSED)));
  md.Network = "udp";
  EXPECT_TRUE(p.dialing().abandonPrimaryRelayOnHardDial(&md, primary, ex::ErrIOTimeout()));
  // Unreachable is hard, but it is the interface's own failure, so the relay is not blamed.
  EXPECT_FALSE(p.dialing().abandonPrimaryRelayOnHardDial(&md, primary, ex::Errno(ENETUNREACH)));
  // A reset is not a hard dial error.
  EXPECT_FALSE(p.dialing().abandonPrimaryRelayOnHardDial(&md, primary, ex::Errno(ECONNRESET)));
  // The right kind of error, at an entry that is not the primary one.
  EXPECT_FALSE(p.dialing().abandonPrimaryRelayOnHardDial(&md, ParseSocksaddr("198.51.100.4:443"), ex::Errno(ECONNREFUSED)));
  // Exactly two records for five calls, each with the network and the reason that its error gave.
  EXPECT_EQ(testing::CallsOf(*coord->book, "MarkRelayDataPlaneUnreachable"),
            (std::vector<std::string>{"MarkRelayDataPlaneUnreachable relayA 198.18.0.1:3074 tcp dial-refused",
                                      "MarkRelayDataPlaneUnreachable relayA 198.18.0.1:3074 udp dial-timeout"}));
}

// The two specs differ in port, 4000 and 443, and still count as one entry because hosts are
// compared.
TEST(OtherTransport, SameEntryHostOnTheSameInterface) {
  relayPathSpec udp{.entry = ParseSocksaddr("203.0.113.9:4000"), .isTCP = false, .iface = "eth0"};
  relayPathSpec tcp{.entry = ParseSocksaddr("203.0.113.9:443"), .isTCP = true, .iface = "eth0"};
  EXPECT_TRUE(otherTransportPlanned({tcp}, udp));
  auto standby = tcp;
  standby.backup = true;
  auto other = tcp;
  other.iface = "wlan0";
  // A standby does not count as planned, nor does the same host on another interface.
  EXPECT_FALSE(otherTransportPlanned({standby, other}, udp));
}

// Collects the keys and interfaces of the session's primary legs, plus those of the other legs
// whose ids are listed.
TEST(SessionPathKeys, PrimaryLegsAndIncludedOthers) {
  relayPath a{.hops = {ParseSocksaddr("192.0.2.9:1")}, .entry = ParseSocksaddr("192.0.2.1:1"), .iface = "eth0", .id = 1};
  relayPath standby = a;
  standby.backup = true;
  // The standby shares a's path key, so the different interface is what would give it away in the
  // result.
  standby.iface = "usb0";
  relayPath b{.hops = {ParseSocksaddr("192.0.2.2:1")}, .entry = ParseSocksaddr("192.0.2.2:1"), .iface = "wlan0",
              .isTCP = true, .id = 7};
  relayPath c = b;
  c.id = 8;
  // Leg 8 gets its own entry, so its key would be a third one if the id filter let it through.
  c.entry = ParseSocksaddr("192.0.2.3:1");
  auto [keys, ifaces] = sessionPathKeys({a, standby}, {b, c}, {7});
  EXPECT_EQ(keys, (std::set<std::string>{"192.0.2.1->192.0.2.9|udp", "192.0.2.2->192.0.2.2|tcp"}));
  EXPECT_EQ(ifaces, (std::set<std::string>{"eth0", "wlan0"}));
}

// Legs dialed on loopback: 127.0.0.3 listens for TCP on the relay port,
// 127.0.0.2 refuses it; UDP "dials" connect at once.
class AlternateDials : public ::testing::Test {
 protected:
  // Builds one planner and one carrier over the same failure memory, so both see what a test notes
  // there.
  void SetUp() override {
    // Port 0 lets the system choose a free port, which is then used for every relay address of the
    // fixture.
    auto l = common::socket::ListenTCP(common::socket::Address::Parse("127.0.0.3", 0).Value());
    ASSERT_TRUE(l.Ok()) << l.Err().Text();
    listener_ = *l;
    port_ = listener_->LocalAddress().Port();
    auto sv = std::make_shared<data::ServerVersion>();
    // Gives routes from the pool the listener's port, so an alternate found there reaches it.
    sv->set_port(port_);
    md_.ServerVersion = sv;
    md_.Network = "udp";
    md_.RelayRoute = Relay("R-ipv4-udp", "127.0.0.2", {{"127.0.0.2"}, {"127.0.0.3"}});
    // The fallback is on by default; tests that want the first error to stand switch it off.
    coord_->Script([](adapter::testing::FakeTable& t) { t.transport_fallback = true; });
    relayPlanner::Options o;
    o.coordinator = coord_;
    o.logger = logger_;
    o.failed = memory_;
    // Records failures in order and puts nothing into the memory, so a failed dial is not turned
    // into a cooldown by this hook.
    o.noteDialFailed = [this](entryCooldowns*, const Error& err, const relayPathSpec& s) {
      failures_.push_back(std::string(s.isTCP ? "tcp " : "udp ") + s.entry.String() + " " + err.Text());
    };
    planner_ = std::make_unique<relayPlanner>(o);
    entryCooldowns::Options co;
    co.failed = memory_;
    carrier_ = std::make_unique<entryCooldowns>(co);
  }
  void TearDown() override {
    (void)listener_->Close();
    (void)clearSharedSilentEntries();
  }
  // Builds a one-hop spec in slot 0 with no interface, which is why the expected log lines show an
  // empty iface.
  relayPathSpec Spec(std::string host, bool tcp) {
    auto route = Ref({host});
    return relayPathSpecFromRoute(route, &md_, port_, tcp, "", 0, false);
  }
  std::string At(std::string host) { return host + ":" + std::to_string(port_); }

  std::shared_ptr<common::socket::TCPListener> listener_;
  uint16_t port_ = 0;
  adapter::InboundContext md_;
  std::shared_ptr<FakeCoordinator> coord_ = std::make_shared<FakeCoordinator>();
  std::shared_ptr<testing::LineLogger> logger_ = std::make_shared<testing::LineLogger>();
  std::shared_ptr<entryMemory> memory_ = std::make_shared<entryMemory>();
  std::vector<std::string> failures_;
  std::unique_ptr<relayPlanner> planner_;
  std::unique_ptr<entryCooldowns> carrier_;
};

TEST_F(AlternateDials, RefusedTCPFallsBackToUDPInTheSameSlot) {
  runtime::Context ctx;
  auto leg = planner_->dialing().dialNoting(ctx, md_, carrier_.get(), true, Spec("127.0.0.2", true));
  ASSERT_TRUE(leg.Ok()) << leg.Err().Text();
  EXPECT_FALSE(leg->isTCP);
  EXPECT_EQ(leg->entry.String(), At("127.0.0.2"));
  // One failure, from the TCP attempt; the successful flip is not noted.
  EXPECT_EQ(failures_.size(), 1u);
  EXPECT_TRUE(logger_->Has("relay path transport fallback tcp->udp entry=" + At("127.0.0.2") + " iface= slot=0"));
  (void)leg->conn->Close();

  // Not allowed by the caller, or switched off in the profile state although
  // the client settings allow it: the first error stands.
  EXPECT_FALSE(planner_->dialing().dialNoting(ctx, md_, carrier_.get(), false, Spec("127.0.0.2", true)).Ok());
  auto st = std::make_shared<data::ProfileState>();
  // Set explicitly to false, which outweighs the coordinator's true from the fixture.
  st->set_relay_transport_fallback(false);
  md_.ProfileState = st;
  auto denied = planner_->dialing().dialNoting(ctx, md_, carrier_.get(), true, Spec("127.0.0.2", true));
  ASSERT_FALSE(denied.Ok());
  // The error is the refusal of the first dial, since no second one was made.
  EXPECT_TRUE(isRefusedRelayDialError(denied.Err())) << denied.Err().Text();
  // One failure from each of the three calls: the first that was rescued, the one the caller kept
  // from falling back, and the one the profile denied.
  EXPECT_EQ(failures_.size(), 3u);
}

// With the fallback off, the refused TCP dial goes straight to the other entry, still over TCP,
// where the listener accepts it.
TEST_F(AlternateDials, FailedDialTriesAnotherEntry) {
  runtime::Context ctx;
  coord_->Script([](adapter::testing::FakeTable& t) { t.transport_fallback = false; });
  auto r = planner_->dialing().dialRelayPathSpecAllowingAlternateOpt(ctx, md_, carrier_.get(), nullptr, nullptr, false, true,
                                                           Spec("127.0.0.2", true));
  ASSERT_TRUE(r.path.has_value()) << r.err.Text();
  EXPECT_TRUE(r.path->isTCP);
  // The result's spec is the alternate's, not the one passed in.
  EXPECT_EQ(r.spec.entry.String(), At("127.0.0.3"));
  EXPECT_TRUE(logger_->Has("relay path dial failed, trying alternate entry=" + At("127.0.0.3") + " iface= was=" +
                           At("127.0.0.2") + " err="));
  (void)r.path->conn->Close();
}

// Walks through the cooled cases over UDP, where a connect needs no listener, so each outcome
// depends on the choice of entry alone.
TEST_F(AlternateDials, CooledEntries) {
  runtime::Context ctx;
  auto spec = Spec("127.0.0.2", false);
  // Cools the entry in this carrier only; the shared failure memory does not know of it yet.
  carrier_->coolEntry("", spec.entry, false, std::chrono::seconds(30));

  // The alternate is dialed instead.
  auto r = planner_->dialing().dialRelayPathSpecAllowingAlternateOpt(ctx, md_, carrier_.get(), nullptr, nullptr, false, true, spec);
  ASSERT_TRUE(r.path.has_value()) << r.err.Text();
  EXPECT_EQ(r.spec.entry.String(), At("127.0.0.3"));
  EXPECT_TRUE(logger_->Has("relay path cooled, trying alternate entry=" + At("127.0.0.3") + " iface= was=" +
                           At("127.0.0.2")));
  (void)r.path->conn->Close();

  // Its path is taken: only a retry without the keys finds it.
  std::set<std::string> keys{legPathKey(r.spec.entry, r.spec.hops, false)};
  // retryWithoutKeys is false, so the search ends empty and the cooled entry is refused rather
  // than dialed.
  auto refused = planner_->dialing().dialRelayPathSpecAllowingAlternateOpt(ctx, md_, carrier_.get(), nullptr, &keys, false, true, spec);
  EXPECT_FALSE(refused.path.has_value());
  EXPECT_EQ(refused.err.Text(), "relay entry cooled: 127.0.0.2");
  auto retried = planner_->dialing().dialRelayPathSpecAllowingAlternateOpt(ctx, md_, carrier_.get(), nullptr, &keys, true, true, spec);
  ASSERT_TRUE(retried.path.has_value()) << retried.err.Text();
  (void)retried.path->conn->Close();

  // No other entry: fails without a dial; without a carrier it is dialed anyway.
  md_.RelayRoute = Relay("R-ipv4-udp", "127.0.0.2", {{"127.0.0.2"}});
  (void)memory_->failed("", spec.entry, false, planner_->now());
  // The pool now has just the cooled entry, so the retry cannot help and the carrier's cooldown
  // decides.
  auto cooled = planner_->dialing().dialRelayPathSpecAllowingAlternateOpt(ctx, md_, carrier_.get(), nullptr, nullptr, true, true, spec);
  EXPECT_EQ(cooled.err.Text(), "relay entry cooled: 127.0.0.2");
  EXPECT_TRUE(failures_.empty()) << "nothing was dialed";
  // Without a carrier the failure noted in the memory above marks the entry as cooled, but with no
  // alternate it is still dialed.
  auto anyway = planner_->dialing().dialRelayPathSpecAllowingAlternateOpt(ctx, md_, nullptr, nullptr, nullptr, true, true, spec);
  ASSERT_TRUE(anyway.path.has_value()) << anyway.err.Text();
  (void)anyway.path->conn->Close();
}

// Three demoted legs on one interface: the first moves to its target, the second wants the same
// target and the third wants a route it may not take.
TEST(DemotedLegs, ReAimedAtTheMoveTargetOnce) {
  auto coord = std::make_shared<FakeCoordinator>();
  relayPlanner p(testing::Planner(coord));
  adapter::InboundContext md;
  md.RelayRoute = Relay("R", "203.0.113.9", {{"198.51.100.4", "203.0.113.9"},
                                             {"198.51.100.5", "203.0.113.9"},
                                             {"198.51.100.6", "198.51.100.7", "203.0.113.9"},
                                             {"198.51.100.8", "203.0.113.9"},
                                             {"198.51.100.9", "203.0.113.9"}});
  auto pool = p.expandRelayRoutePool(&md);
  // Indexes start at 0: pool[2] is the route with three hops, pool[3] the one both of the first
  // two legs are sent to.
  const std::string r3 = nodeRoutePathKey(pool[2]), r4 = nodeRoutePathKey(pool[3]);
  // Slot 0 on route 1, slot 1 on route 2, slot 2 on route 5 and kept off three hops.
  std::vector<relayPathSpec> specs;
  std::vector<relayPath> legs;
  // Pairs of slot and pool index. The leg ids follow the slot, 10 + slot, giving 10, 11 and 12.
  for (auto [slot, route] : {std::pair{0, 0}, {1, 1}, {2, 4}}) {
    specs.push_back(relayPathSpecFromRoute(pool[route], &md, 0, false, "eth0", slot, false));
    legs.push_back(testing::LegOf(specs.back(), uint64_t(10 + slot)));
  }
  // Set after the legs were made: the restriction is read from the spec, not from the leg.
  specs[2].noTwoHop = true;
  // The form in which the fake coordinator looks up paths: interface, route key and transport.
  auto key = [](const relayPath& l) { return "eth0|" + legRouteKey(l) + "|udp"; };
  coord->Script([&](adapter::testing::FakeTable& t) {
    for (const auto& l : legs) t.demoted.insert(key(l));
    t.move_targets[key(legs[0])] = r4;
    t.move_targets[key(legs[1])] = r4;
    t.move_targets[key(legs[2])] = r3;
  });

  relaySessionPlan plan;
  // The specs are copied in, so the originals can be passed again below.
  auto [out, aimed] = p.dialing().aimDemotedLegs(&md, &plan, legs, specs);
  EXPECT_EQ(nodeRoutePathKey(out[0].route), r4);
  EXPECT_EQ(out[0].entry.AddrString(), "198.51.100.8");
  // The move is written into the plan too, not just into the returned spec.
  EXPECT_EQ(slotPathKey(&plan, false, "eth0", 0).first, r4);
  EXPECT_EQ(nodeRoutePathKey(out[1].route), "198.51.100.5->203.0.113.9") << "its target is owned by slot 0 now";
  EXPECT_EQ(nodeRoutePathKey(out[2].route), "198.51.100.9->203.0.113.9") << "noTwoHop keeps it off three hops";
  // Only leg 10 may be replaced; 11 and 12 could not be moved and keep running as they are.
  EXPECT_EQ(aimed, std::set<uint64_t>{10});

  // Without a move target a demoted leg is replaced on its own planned path.
  coord->Script([](adapter::testing::FakeTable& t) { t.move_targets.clear(); });
  // With no target, each demoted leg is aimed at its own planned path, so all three ids come back.
  EXPECT_EQ(p.dialing().aimDemotedLegs(&md, &plan, legs, specs).second, (std::set<uint64_t>{10, 11, 12}));
  relayPlanner alone(testing::Planner(nullptr));
  // Without a coordinator there is no demoter, so no leg counts as demoted.
  EXPECT_TRUE(alone.dialing().aimDemotedLegs(&md, &plan, legs, specs).second.empty());
}

// Legs are matched to pool routes by their entry and hops, and the route's key is stored under
// transport, interface and slot.
TEST(LegRoutes, BoundIntoThePlan) {
  relayPlanner p({});
  adapter::InboundContext md;
  md.RelayRoute = Relay("R", "", {{"192.0.2.1"}, {"192.0.2.1", "192.0.2.7"}});
  relayPath two{.hops = {ParseSocksaddr("192.0.2.7:0")}, .entry = ParseSocksaddr("192.0.2.1:0"), .iface = "eth0",
                .isTCP = true, .slot = 1};
  // The only hop equals the entry, which stands for the one-hop route.
  relayPath one{.hops = {ParseSocksaddr("192.0.2.1:0")}, .entry = ParseSocksaddr("192.0.2.1:0"), .iface = "eth0"};
  relayPath standby = one;
  standby.backup = true;
  standby.slot = kStandbySlot;
  relaySessionPlan plan;
  p.dialing().bindLegRoutes(&md, &plan, {two, one, standby});
  EXPECT_EQ(slotPathKey(&plan, true, "eth0", 1).first, "192.0.2.1->192.0.2.7");
  EXPECT_EQ(slotPathKey(&plan, false, "eth0", 0).first, "192.0.2.1");
  // The standby was skipped, so its slot has no binding.
  EXPECT_FALSE(slotPathKey(&plan, false, "eth0", kStandbySlot).second);
  // A null plan must be accepted without effect.
  p.dialing().bindLegRoutes(&md, nullptr, {two});
}

// A failure noted for one entry moves it behind the others, and the memory holds it per transport
// and for a limited time.
TEST(KnownBadLast, SkippedEntriesMoveBack) {
  auto mem = std::make_shared<entryMemory>();
  relayPlanner p({.failed = mem});
  relayPathSpec a{.entry = ParseSocksaddr("192.0.2.1:1"), .iface = "eth0"};
  relayPathSpec b{.entry = ParseSocksaddr("192.0.2.2:1"), .iface = "eth0"};
  relayPathSpec c{.entry = ParseSocksaddr("192.0.2.3:1"), .iface = "eth0"};
  (void)mem->failed("eth0", a.entry, false, p.now());
  // Neither spec is dropped nor the rest reordered: b and c keep their order and a follows.
  auto out = p.dialing().knownBadLast({a, b, c});
  EXPECT_EQ(out[0].entry, b.entry);
  EXPECT_EQ(out[1].entry, c.entry);
  EXPECT_EQ(out[2].entry, a.entry);
  // The failure was noted with port 1 and is asked for without a port, so the port is not part of
  // the match.
  EXPECT_TRUE(p.dialing().entryFailedOn("eth0", "192.0.2.1", false, p.now()));
  // The failed dial was UDP; TCP to the same entry is unaffected.
  EXPECT_FALSE(p.dialing().entryFailedOn("eth0", "192.0.2.1", true, p.now()));
  // Asked for a time ten minutes ahead, when the entry is no longer left out.
  EXPECT_FALSE(p.dialing().entryFailedOn("eth0", "192.0.2.1", false, p.now() + std::chrono::minutes(10)));
}

}  // namespace
}  // namespace velkor::protocol::vrn::client::plan
