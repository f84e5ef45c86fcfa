// Relay legs dialed by the planner in the multi-leg topology against a live
// velkor-relay: the client's eth0 and wlan0 both reach one relay namespace,
// with a default route over each (eth0 first), so only binding sends a leg
// to the relay's eth0-side address through wlan0. Echoes go to the address
// on the leg's own link, which the relay answers from.
#include <gtest/gtest.h>
#include <net/if.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "adapter/fakecoordinator.h"
#include "common/exceptions/exceptions.h"  // before the dialer fakes, which use it
#include "dialer/testing_fakes.h"
#include "common/socket/socket.h"
#include "data/records.h"
#include "impair/legs.h"
#include "impair/relay_process.h"
#include "netns/netns.h"
#include "protocol/vrn/client/plan/leg_dial.h"
#include "protocol/vrn/client/plan/leg_errors.h"
#include "protocol/vrn/client/plan/relay_site.h"
#include "protocol/vrn/client/plan/testing.h"
#include "protocol/vrn/wire/testing.h"
#include "protocol/vrn/wire/wire.h"
#include "service/registry.h"

namespace velkor::protocol::vrn::client::plan {
namespace {

using namespace std::chrono_literals;
using tools::impair::LegTopology;
namespace wire = protocol::vrn::wire;
namespace socket = common::socket;
using protocol::vrn::flow::FlowOf;

// Runs the planner's dials in real network namespaces. The suite builds the topology and relay
// once, and a new planner, scripted coordinator and request metadata serve every test. Dials run
// inside RunInClient, so that interface lookups and sockets see the client's links. The tests
// judge them by packet counters, echoes, error texts and log lines. Faults are set on the shared
// topology before the dials and undone at the end, because the next test uses the same links.
constexpr uint16_t kRelayPort = 7443;

// Always on the system clock: it sets read deadlines of real sockets, which a test's fake clock
// does not move.
runtime::MonoTime In(runtime::Duration d) { return runtime::MonoTime(runtime::SystemClock().Now() + d); }

// Static members belong to the suite. The others are rebuilt with the fixture object gtest makes
// for each test, so an entry that one test marks as failed is not cooled in the next.
class PlanNetns : public ::testing::Test {
 protected:
  // Only records the outcome, for SetUp to turn into a failure or a skip: a null site with an
  // error text fails the tests, a null site without one skips them.
  static void SetUpTestSuite() {
    std::string error;
    site_ = testing::RelaySite::Make("plan", {{"eth0", 2}, {"wlan0", 3}}, kRelayPort, error,
        [](LegTopology& t) -> std::string {
          // The lower metric wins for unbound traffic, so eth0 (10) is preferred to wlan0 (20).
          // The second route is there for sockets bound to wlan0. An empty return means success.
          const std::string c = "ip -n " + t.ClientNs() + " route add default via ";
          if (!tools::netns::Sh(c + "10.77.0.2 dev eth0 metric 10") ||
              !tools::netns::Sh(c + "10.77.1.2 dev wlan0 metric 20")) {
            return "client default routes";
          }
          return "";
        }).release();
    if (site_ != nullptr) topo_ = &site_->topo();
    if (!error.empty()) setup_error_ = new std::string(error);
  }
  static void TearDownTestSuite() {
    delete site_;
    site_ = nullptr;
    topo_ = nullptr;
  }

  // The order matters: without root nothing could be built, so that skips before a recorded setup
  // error can fail the test.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    if (setup_error_ != nullptr) FAIL() << *setup_error_;
    if (topo_ == nullptr) GTEST_SKIP() << "a tool of the topology is missing";
    resetInterfaceRefreshForTesting();
    // The finder reads the interfaces of the namespace its refresh runs in:
    // every dial below runs in the client's.
    auto nm = std::make_shared<dialer::testing::FakeNetworkManager>();
    nm->finder = common::control::NewDefaultInterfaceFinder();
    ctx_ = service::ContextWith<adapter::NetworkManager>(runtime::Background(), nm);
    coord_->Script([](adapter::testing::FakeTable& t) { t.transport_fallback = true; });
    relayPlanner::Options o;
    o.coordinator = coord_;
    o.logger = logger_;
    o.failed = memory_;
    // Keeps the text alone: tests count the noted failures and build an error from the text again
    // when they need to classify one.
    o.noteDialFailed = [this](entryCooldowns*, const Error& err, const relayPathSpec&) { dialFailures_.push_back(err.Text()); };
    planner_ = std::make_unique<relayPlanner>(o);

    md_ = wire::testing::Metadata();
    md_.Destination = wire::testing::Addr(LegTopology::ServerAddr(false) + ":" + std::to_string(LegTopology::kEchoPort));
    auto sv = std::make_shared<data::ServerVersion>();
    sv->set_port(kRelayPort);
    md_.ServerVersion = sv;
    auto profile = std::make_shared<data::Profile>();
    profile->set_id("p1");
    md_.Profile = profile;
    // One entry only, so a cooled entry has no alternate until a test installs a longer route.
    md_.RelayRoute = testing::Relay("relayA-ipv4-udp", "10.77.0.2", {{"10.77.0.2"}});
  }
  void TearDown() override { resetInterfaceRefreshForTesting(); }

  static std::string Log() {
    std::ifstream in(site_->relayLog());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // An empty iface names no interface. A test that needs a slot other than 0 sets it on the
  // returned spec.
  relayPathSpec Spec(const std::string& entry, bool tcp, const std::string& iface) {
    auto s = relayPathSpecFromRoute(testing::Ref({entry}), &md_, kRelayPort, tcp, iface, 0, false);
    s.hops.clear();  // straight to the relay's own service
    return s;
  }

  // One echo through a UDP leg: the payload that came back, empty when none.
  std::string Echo(const relayPath& leg, const std::string& payload) {
    auto pkt = wire::buildRelayPacket(FlowOf(md_), "udp", md_.Destination, leg.hops, common::uuid::NewV6(),
                                      wire::testing::Bytes(payload));
    if (!pkt.Ok() || leg.sendPacket(*pkt)) return {};
    // Derived from the same flow the packet was built with; challenge and reply are both parsed
    // with it.
    const wire::UUID key = wire::downlinkKey(FlowOf(md_)).Value();
    // The relay also asks the new leg whether it receives; unanswered, the
    // reply still comes.
    for (int i = 0; i < 4; i++) {
      (void)leg.conn->SetReadDeadline(In(3s));
      std::vector<uint8_t> b(4096);
      auto r = leg.conn->Read(b);
      if (!r.Ok()) return {};
      // Cut to the datagram's length, or the parsers would take the zeros behind it as data.
      b.resize(r.n);
      // A challenge uses up one of the four reads. Each read has its own 3 s, so an echo waits 12
      // s at the longest.
      if (wire::parseRelayChallenge(b, md_.ConnectionID, key)) continue;
      // New for each datagram, so no reply is dropped here as a duplicate.
      auto dedup = wire::newRelayPacketDedupCache();
      auto buf = common::buf::As(b);
      auto p = wire::parseDownlinkRelayPacket(*buf, *dedup, md_.ConnectionID, key);
      // Returned in place of the payload, so that the caller's comparison prints the reason.
      if (!p.Ok()) return "parse: " + p.Err().Text();
      return std::string(p->payload.begin(), p->payload.end());
    }
    return "only challenges";
  }

  static testing::RelaySite* site_;
  // Points into site_ and owns nothing, so it is cleared together with it.
  static LegTopology* topo_;
  static std::string* setup_error_;

  runtime::Context ctx_;
  std::shared_ptr<adapter::testing::FakeCoordinator> coord_ = std::make_shared<adapter::testing::FakeCoordinator>();
  std::shared_ptr<testing::LineLogger> logger_ = std::make_shared<testing::LineLogger>();
  std::shared_ptr<entryMemory> memory_ = std::make_shared<entryMemory>();
  std::vector<std::string> dialFailures_;
  std::unique_ptr<relayPlanner> planner_;
  adapter::InboundContext md_;
};

testing::RelaySite* PlanNetns::site_ = nullptr;
LegTopology* PlanNetns::topo_ = nullptr;
std::string* PlanNetns::setup_error_ = nullptr;

// Both rounds dial the eth0-side address, which unbound traffic reaches over eth0, so packets
// counted on wlan0 prove the binding. The second round uses a name the kernel does not know, which
// has to be resolved through the coordinator's interface list.
TEST_F(PlanNetns, BoundLegsLeaveThroughTheirInterface) {
  int wlanIndex = 0;
  // Interface indexes belong to a namespace, so this one is looked up in the client's.
  topo_->RunInClient([&] { wlanIndex = static_cast<int>(::if_nametoindex("wlan0")); });
  ASSERT_GT(wlanIndex, 0);
  coord_->Script([&](adapter::testing::FakeTable& t) {
    common::control::Interface uplink;
    uplink.Name = "uplink";  // a name only the coordinator lists
    uplink.Index = wlanIndex;
    uplink.Flags = common::control::kFlagUp | common::control::kFlagRunning;
    t.available = {uplink};
  });
  for (std::string iface : {"wlan0", "uplink"}) {
    topo_->RunInClient([&] {
      // The counters only grow, so the checks below compare against values taken before the dial.
      uint64_t eth0 = tools::netns::TxPackets("eth0"), wlan0 = tools::netns::TxPackets("wlan0");
      auto leg = planner_->dialing().dialRelayPathSpec(ctx_, md_, Spec("10.77.0.2", false, iface));
      ASSERT_TRUE(leg.Ok()) << iface << ": " << leg.Err().Text();
      // The relay answers from the address on the interface it replies through,
      // which this connected socket does not take: the counters tell.
      for (int i = 0; i < 5; i++) {
        auto pkt = wire::buildRelayPacket(FlowOf(md_), "udp", md_.Destination, leg->hops, common::uuid::NewV6(),
                                          wire::testing::Bytes("hello"));
        ASSERT_TRUE(pkt.Ok());
        ASSERT_FALSE(leg->sendPacket(*pkt));
      }
      // Five packets are sent, so wlan0 must grow by at least 5. Fewer than 5 on eth0 leaves room
      // for a few unrelated frames, such as neighbour discovery.
      EXPECT_GE(tools::netns::TxPackets("wlan0") - wlan0, 5u) << iface;
      EXPECT_LT(tools::netns::TxPackets("eth0") - eth0, 5u) << iface;
      (void)leg->conn->Close();
    });
  }
  // Counted under the name the spec carried: uplink has its own count although its packets left
  // through wlan0.
  EXPECT_GT(coord_->selection->CountedUp("p1", "wlan0"), 0);
  EXPECT_GT(coord_->selection->CountedUp("p1", "uplink"), 0);
}

TEST_F(PlanNetns, TCPBehindADroppingRuleTimesOutWhileUDPIsMadeAtOnce) {
  // Legs are numbered as listed in SetUpTestSuite: 0 is eth0, 1 is wlan0. The setters return an
  // error, so false means success.
  ASSERT_FALSE(topo_->SetBlackhole(0, true));
  topo_->RunInClient([&] {
    // The leg's time-outs run on this clock, an hour ahead of the system's,
    // so what ends a dial is which time-out fell due, not how long a loaded
    // host took; the dialer's own 5 s stays on the system clock.
    runtime::FakeClock clock(runtime::SystemClock().Now() + 1h);
    runtime::Context ctx = runtime::WithClock(ctx_, clock);
    // Made without a handshake: no time has to pass.
    auto udp = planner_->dialing().dialRelayPathSpec(ctx, md_, Spec("10.77.0.2", false, "eth0"));
    ASSERT_TRUE(udp.Ok()) << udp.Err().Text();
    (void)udp->conn->Close();

    // A new thread inherits its creator's network namespace, so this dial stays in the client's.
    // The future's destructor waits for the dial, and clock and ctx are declared earlier so that
    // they outlive it.
    auto tcp = std::async(std::launch::async,
                          [&] { return planner_->dialing().dialRelayPathSpec(ctx, md_, Spec("10.77.0.2", true, "eth0")); });
    // Waits up to 30 s of real time for the time-out to be armed. Had the clock moved first, the
    // time-out would be counted from the later time and not fall due.
    for (int i = 0; i < 3000 && clock.PendingTimers() == 0; i++) std::this_thread::sleep_for(10ms);
    ASSERT_GT(clock.PendingTimers(), 0u) << "the connect's time-out was armed";
    ASSERT_EQ(tcp.wait_for(0s), std::future_status::timeout) << "the dropped connect waits for its time-out";
    clock.Advance(kTCPLegConnectTimeout);
    ASSERT_EQ(tcp.wait_for(60s), std::future_status::ready) << "the connect's 3 s ended the dial, not the dialer's 5";
    auto r = tcp.get();
    ASSERT_FALSE(r.Ok());
    EXPECT_TRUE(isHardRelayDialError(r.Err())) << r.Err().Text();
    EXPECT_TRUE(common::exceptions::Is(r.Err(), common::exceptions::ErrDeadlineExceeded())) << r.Err().Text();
  });
  // Reached even after a failed ASSERT above, which returns from the lambda only.
  ASSERT_FALSE(topo_->SetBlackhole(0, false));
}

// The TCP connect is refused, and the same call then brings up a UDP leg. Slot 1 instead of the
// default 0 shows that the slot is carried over.
TEST_F(PlanNetns, ResetTCPFallsBackToUDPInTheSameSlot) {
  ASSERT_FALSE(topo_->SetTCPReset(0, true));
  topo_->RunInClient([&] {
    auto spec = Spec("10.77.0.2", true, "eth0");
    spec.slot = 1;
    auto leg = planner_->dialing().dialNoting(ctx_, md_, nullptr, true, spec);
    ASSERT_TRUE(leg.Ok()) << leg.Err().Text();
    EXPECT_FALSE(leg->isTCP);
    EXPECT_EQ(leg->slot, 1);
    EXPECT_EQ(Echo(*leg, "over udp"), "over udp") << Log();
    (void)leg->conn->Close();
  });
  ASSERT_FALSE(topo_->SetTCPReset(0, false));
  // Just the refused TCP attempt; the UDP leg that came up adds nothing.
  ASSERT_EQ(dialFailures_.size(), 1u);
  EXPECT_TRUE(isRefusedRelayDialError(common::exceptions::New(dialFailures_[0]))) << dialFailures_[0];
  EXPECT_TRUE(logger_->Has("relay path transport fallback tcp->udp entry=10.77.0.2:7443 iface=eth0 slot=1"));
}

TEST_F(PlanNetns, CooledEntriesWithAndWithoutAnAlternate) {
  entryCooldowns::Options co;
  // The same memory the planner uses, so the failure recorded below cools the entry for both.
  co.failed = memory_;
  entryCooldowns carrier(co);
  auto spec = Spec("10.77.0.2", false, "");
  (void)memory_->failed("", spec.entry, false, planner_->now());
  topo_->RunInClient([&] {
    auto cooled = planner_->dialing().dialRelayPathSpecAllowingAlternateOpt(ctx_, md_, &carrier, nullptr, nullptr, true, true, spec);
    EXPECT_FALSE(cooled.path.has_value());
    EXPECT_EQ(cooled.err.Text(), "relay entry cooled: 10.77.0.2");
    EXPECT_TRUE(dialFailures_.empty()) << "nothing was dialed";

    // The spec still names the cooled entry; the alternate is picked from the route in md_.
    md_.RelayRoute = testing::Relay("relayA-ipv4-udp", "10.77.0.2", {{"10.77.0.2"}, {"10.77.1.2"}});
    auto alt = planner_->dialing().dialRelayPathSpecAllowingAlternateOpt(ctx_, md_, &carrier, nullptr, nullptr, true, true, spec);
    ASSERT_TRUE(alt.path.has_value()) << alt.err.Text();
    EXPECT_EQ(alt.spec.entry.String(), "10.77.1.2:7443");
    // Cleared as in Spec: the alternate was built from the route, and the echo goes straight to
    // the relay's own service.
    alt.path->hops.clear();
    EXPECT_EQ(Echo(*alt.path, "alternate"), "alternate") << Log();
    (void)alt.path->conn->Close();
  });
  EXPECT_TRUE(logger_->Has("relay path cooled, trying alternate entry=10.77.1.2:7443 iface= was=10.77.0.2:7443"));
}

TEST_F(PlanNetns, ALinkDownIsNotRunning) {
  ASSERT_FALSE(topo_->SetLinkUp(1, false));
  topo_->RunInClient([&] {
    auto leg = planner_->dialing().dialRelayPathSpec(ctx_, md_, Spec("10.77.0.2", false, "wlan0"));
    ASSERT_FALSE(leg.Ok());
    // The text shows that the interface check refused the leg, not a connect that timed out.
    EXPECT_EQ(leg.Err().Text(), "interface not running: wlan0");
  });
  ASSERT_FALSE(topo_->SetLinkUp(1, true));
}

}  // namespace
}  // namespace velkor::protocol::vrn::client::plan
