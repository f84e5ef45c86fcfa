/*
 * Checks how a session picks the interfaces to bind, what a failed dial leaves behind, and how
 * planned legs are opened or fail, without network namespaces. The interface tests feed profile
 * flags and state through the opener, with a fake coordinator and with none. The failure test
 * compares two separate stores, the running carrier's cooldowns and the planner's entry memory.
 * The loopback tests dial a port without a listener, so TCP legs are refused while UDP legs come
 * up, and then read the legs, the plan, the log and the coordinator's call book.
 */
#include <gtest/gtest.h>

#include "common/exceptions/exceptions.h"
#include "common/socket/socket.h"
#include "data/records.h"
#include "protocol/vrn/client/plan/plan.h"
#include "protocol/vrn/client/plan/testing.h"

namespace velkor::protocol::vrn::client::plan {
namespace {

using testing::FakeCoordinator;
using testing::Relay;
using testing::SpecAt;
namespace socket = common::socket;

// Builds metadata with a profile and its state but no node or relay route, which is enough to
// choose interfaces. The list goes in unchanged, with its empty and repeated names, because
// several cases turn on them.
adapter::InboundContext OpenMD(uint32_t flags, std::string def, std::vector<std::string> list) {
  adapter::InboundContext md;
  auto profile = std::make_shared<data::Profile>();
  profile->set_id("p1");
  profile->set_flags(flags);
  md.Profile = profile;
  auto state = std::make_shared<data::ProfileState>();
  state->set_profileid("p1");
  // An empty default leaves the field unset, so the cases without a default test a missing value
  // and not an empty one.
  if (!def.empty()) state->set_default_interface(def);
  for (auto& n : list) state->add_network_interfaces(n);
  md.ProfileState = state;
  return md;
}

constexpr uint32_t kPlain = 0, kMulti = data::PROFILE_MULTIPATH, kPrevent = data::PROFILE_PREVENT_DISCONNECT;

TEST(BindInterfaces, WithACoordinator) {
  auto coord = std::make_shared<FakeCoordinator>();
  coord->Script([](adapter::testing::FakeTable& t) {
    // Six interfaces are on offer so that the limit shows: multipath and prevent-disconnect take
    // the first four in this order, a plain profile takes just the first.
    t.profile_interfaces["p1"] = {"eth0", "wlan0", "usb0", "eth1", "wlan1", "usb1"};
  });
  relayPlanner p(testing::Planner(coord));
  struct {
    uint32_t flags;
    std::vector<std::string> want;
  } cases[] = {
      {kMulti, {"eth0", "wlan0", "usb0", "eth1"}},
      {kPrevent, {"eth0", "wlan0", "usb0", "eth1"}},
      {kPlain, {"eth0"}},
  };
  for (const auto& c : cases) {
    auto md = OpenMD(c.flags, "", {});
    EXPECT_EQ(p.opening().relayBindInterfaces(&md), c.want) << c.flags;
  }
  // The list is set but empty, so no interface is ready. The answer is then one empty name, which
  // still gives the session a leg, just not one tied to an interface.
  coord->Script([](adapter::testing::FakeTable& t) { t.relay_ready = std::vector<std::string>{}; });
  auto md = OpenMD(kMulti, "", {});
  EXPECT_EQ(p.opening().relayBindInterfaces(&md), (std::vector<std::string>{""})) << "nothing ready: not bound";
}

TEST(BindInterfaces, WithoutACoordinator) {
  relayPlanner p(testing::Planner(nullptr));
  struct {
    const char* name;
    uint32_t flags;
    std::string def;
    std::vector<std::string> list, want;
  } cases[] = {
      {"prevent-disconnect: default first", kPrevent, "wlan0", {"eth0", "wlan0", ""}, {"wlan0", "eth0"}},
      {"prevent-disconnect: nothing", kPrevent, "", {""}, {""}},
      {"prevent-disconnect: four at most", kPrevent, "a", {"b", "c", "d", "e"}, {"a", "b", "c", "d"}},
      {"multipath: the list as it is", kMulti, "eth0", {"wlan0", "wlan0", "", "usb0", "eth1"}, {"wlan0", "wlan0", "", "usb0"}},
      {"multipath: first name empty", kMulti, "eth0", {"", "wlan0"}, {"eth0"}},
      {"multipath: nothing", kMulti, "", {}, {""}},
      {"plain: the default", kPlain, "eth0", {"wlan0"}, {"eth0"}},
      {"plain: no default", kPlain, "", {"wlan0"}, {""}},
  };
  // The two modes treat the list differently. Prevent-disconnect puts the default first and drops
  // blanks and repeats: wlan0 with {eth0, wlan0, ""} gives {wlan0, eth0}. Multipath keeps blanks
  // and repeats and cuts after four names, but falls back to the default when the first name is
  // empty.
  for (const auto& c : cases) {
    auto md = OpenMD(c.flags, c.def, c.list);
    EXPECT_EQ(p.opening().relayBindInterfaces(&md), c.want) << c.name;
  }
  adapter::InboundContext bare;
  EXPECT_EQ(p.opening().relayBindInterfaces(&bare), (std::vector<std::string>{""}));
}

// Two separate signs call for a new plan: the bound interfaces differ from the present choice, in
// names or in order, or the replan generation of an interface has moved past the one the plan
// recorded.
TEST(BindInterfaces, PlanOutOfDateAndReplanned) {
  auto coord = std::make_shared<FakeCoordinator>();
  relayPlanner p(testing::Planner(coord));
  auto md = OpenMD(kMulti, "", {});
  coord->Script([](adapter::testing::FakeTable& t) { t.profile_interfaces["p1"] = {"eth0", "wlan0"}; });
  relaySessionPlan plan;
  plan.bindInterfaces = {"eth0"};
  EXPECT_TRUE(p.opening().sessionPlanIfacesOutOfDate(&plan, &md));
  plan.bindInterfaces = {"wlan0", "eth0"};
  EXPECT_TRUE(p.opening().sessionPlanIfacesOutOfDate(&plan, &md)) << "another order";
  plan.bindInterfaces = {"eth0", "wlan0"};
  EXPECT_FALSE(p.opening().sessionPlanIfacesOutOfDate(&plan, &md));
  EXPECT_TRUE(p.opening().sessionPlanIfacesOutOfDate(nullptr, &md));

  // The generations are recorded first, so nothing counts as replanned until one changes. Raising
  // wlan0 to 2 then reports wlan0 and leaves eth0 out.
  plan.ifaceReplan = p.opening().ifaceReplanGenerations(&md, plan.bindInterfaces);
  EXPECT_TRUE(p.opening().replannedIfaces(&plan, &md).empty());
  coord->Script([](adapter::testing::FakeTable& t) { t.replan_generation["p1|wlan0"] = 2; });
  EXPECT_EQ(p.opening().replannedIfaces(&plan, &md), (std::vector<std::string>{"wlan0"}));
  plan.ifaceReplan.clear();  // a missing record counts as 0
  EXPECT_EQ(p.opening().replannedIfaces(&plan, &md), (std::vector<std::string>{"wlan0"}));
}

// Each case feeds one error to noteDialFailed and checks three effects: whether the carrier skips
// the entry, whether the planner's memory leaves it out, and whether a recheck is asked for.
TEST(DialFailures, Recorded) {
  auto timeout = common::exceptions::New("dial tcp 10.0.0.1:443: i/o timeout");
  // An error of the local interface says nothing about the entry. The memory therefore stays clear
  // in both cases that use it, while a running carrier still skips the entry and asks for a
  // recheck.
  auto local = common::exceptions::New("dial udp 10.0.0.1:443: connect: network is unreachable");
  auto entry = common::metadata::ParseSocksaddr("10.0.0.1:443");
  struct {
    const char* name;
    Error err;
    bool carrier, internetFault;
    bool carrierSkips, memoryLeavesOut;
    size_t rechecks;
  } cases[] = {
      {"running session", timeout, true, false, true, true, 1},
      {"running session, internet at fault", timeout, true, true, true, false, 1},
      {"first open", timeout, false, false, false, true, 1},
      {"first open, interface error", local, false, false, false, false, 0},
      {"running session, interface error", local, true, false, true, false, 1},
      {"not a hard error", common::exceptions::New("tls: bad record"), true, false, false, false, 0},
  };
  for (const auto& c : cases) {
    auto coord = std::make_shared<FakeCoordinator>();
    // When the interface's internet access is at fault, the timeout must not count against the
    // entry in the shared memory. The carrier skips it all the same.
    if (c.internetFault) coord->Script([](adapter::testing::FakeTable& t) { t.internet_fault = {"eth0"}; });
    auto memory = std::make_shared<entryMemory>();
    relayPlanner p(testing::Planner(coord, memory));
    entryCooldowns::Options co;
    co.coordinator = coord;
    co.failed = std::make_shared<entryMemory>();  // the carrier's own view, apart from the planner's memory
    entryCooldowns carrier(co);
    auto spec = SpecAt("10.0.0.1:443", true, "eth0");
    // A first open has no carrier yet and passes null, so the carrier built above stays untouched
    // and must not skip the entry.
    p.opening().noteDialFailed(c.carrier ? &carrier : nullptr, c.err, spec);
    EXPECT_EQ(carrier.shouldSkipEntry("eth0", entry, true), c.carrierSkips) << c.name;
    EXPECT_EQ(memory->leftOut(relayEntryCoolKey("eth0", entry, true), p.now()), c.memoryLeavesOut) << c.name;
    EXPECT_EQ(coord->Count("RecheckEntry"), c.rechecks) << c.name;
  }
}

// Legs on loopback: UDP legs are made at once, TCP to a closed port is refused.
class OpenLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    auto o = testing::Planner(coord_);
    o.logger = logger_;
    planner_ = std::make_unique<relayPlanner>(o);
    // Port 0 lets the system choose a free port. Once the listener is closed nothing accepts
    // there, so a TCP dial is refused at once, with no wait for a timeout.
    auto closed = socket::ListenTCP(socket::Address::Loopback4(0)).Value();
    closedPort_ = closed->LocalAddress().Port();
    (void)closed->Close();
    auto node = std::make_shared<data::Node>();
    node->set_id("relayA");
    md_.Node = node;
    md_.Network = "udp";
    md_.Destination = common::metadata::ParseSocksaddr("192.0.2.7:3074");
    // The relay's own address equals the entry, so a refused dial counts as the relay's refusal.
    // FailuresNameTheirCause later changes the address to undo this.
    md_.RelayRoute = Relay("relayA-ipv4-udp", "127.0.0.1", {{"127.0.0.1"}});
  }
  relayPathSpec At(bool tcp, int slot, bool backup) {
    return SpecAt("127.0.0.1:" + std::to_string(closedPort_), tcp, "", slot, backup);
  }

  std::shared_ptr<FakeCoordinator> coord_ = std::make_shared<FakeCoordinator>();
  std::shared_ptr<testing::LineLogger> logger_ = std::make_shared<testing::LineLogger>();
  std::unique_ptr<relayPlanner> planner_;
  adapter::InboundContext md_;
  uint16_t closedPort_ = 0;
};

// The one active leg is TCP and is refused, which leaves two UDP backups. The first is promoted:
// it loses its backup mark and moves from slot 100 to 0, while the second stays a backup.
TEST_F(OpenLoopback, OnlyBackupsUpMakesTheFirstActive) {
  auto plan = std::make_shared<relaySessionPlan>();
  // The promoted leg is on the unbound interface "", so that name becomes the active one and
  // wlan0, the other bound name, becomes the backup.
  plan->bindInterfaces = {"", "wlan0"};
  auto res = planner_->opening().openPlannedPaths(runtime::Background(), md_, plan,
                                        {At(true, 0, false), At(false, 100, true), At(false, 101, true)}, false, {1, 0});
  ASSERT_FALSE(res.err) << res.err.Text();
  ASSERT_EQ(res.legs.size(), 2u);
  EXPECT_FALSE(res.legs[0].backup);
  EXPECT_EQ(res.legs[0].slot, 0);
  EXPECT_TRUE(res.legs[1].backup);
  EXPECT_EQ(res.late, nullptr) << "no active leg started the window: every dial had reported";
  EXPECT_EQ(plan->activeIface, "");
  EXPECT_EQ(plan->backupIface, "wlan0");
  for (auto& l : res.legs) (void)l.conn->Close();
  EXPECT_TRUE(logger_->Has("relay tcp path dial failed entry=127.0.0.1:" + std::to_string(closedPort_) + " iface= err="));
  // The line sets what came up against what was asked for: two UDP legs are open although one TCP
  // leg and no UDP leg were requested.
  EXPECT_TRUE(logger_->Has("relay paths opened relay=relayA tcp=0 udp=2 requested_tcp=1 requested_udp=0 routes=1"));
}

TEST_F(OpenLoopback, FailuresNameTheirCause) {
  auto res = planner_->opening().openPlannedPaths(runtime::Background(), md_, std::make_shared<relaySessionPlan>(),
                                        {At(true, 0, false), At(true, 1, false)}, false, {2, 0});
  EXPECT_EQ(res.err.Text(), "relay data plane unreachable");
  ASSERT_NE(res.plan, nullptr) << "the plan comes back on failure too";
  // The mark says udp although the refused legs were TCP, because it names the session's network
  // and not the transport of the leg.
  EXPECT_EQ(testing::CallsOf(*coord_->book, "MarkRelayDataPlaneUnreachable"),
            (std::vector<std::string>{"MarkRelayDataPlaneUnreachable relayA 192.0.2.7:3074 udp dial-refused"}));

  // The entry is refused as before, but it is no longer the relay's address, so the error falls
  // back to the general text. The null plan shows that a caller may open legs without one.
  md_.RelayRoute = Relay("relayA-ipv4-udp", "127.0.0.2", {{"127.0.0.1"}});  // not the relay's own address
  res = planner_->opening().openPlannedPaths(runtime::Background(), md_, nullptr, {At(true, 0, false)}, true, {1, 0});
  EXPECT_EQ(res.err.Text(), "no vrn relay paths");
  res = planner_->opening().openPlannedPaths(runtime::Background(), md_, nullptr, {}, false, {0, 1});
  EXPECT_EQ(res.err.Text(), "no vrn relay paths") << "nothing planned";

  adapter::InboundContext none;
  EXPECT_EQ(planner_->opening().openRelayPaths(runtime::Background(), none, false).err.Text(), "no relay route");
}

}  // namespace
}  // namespace velkor::protocol::vrn::client::plan
