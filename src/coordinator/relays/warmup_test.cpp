// Interface warm-up marks, their timers on a fake clock and the interface
// list filters.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "coordinator/relays/testing.h"
#include "coordinator/relays/warmup.h"

namespace velkor::coordinator {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using common::logger::Level;
using V = std::vector<std::string>;

// Runs IfaceWarmup against hooks that read and write the fixture's own members, so a test changes
// available, down, states or settings and the next call sees it. Time moves only when a test
// advances w.clock, which is how the 12 s limit is reached without waiting. A re-plan is started
// on a task, so the tests call w.Settle before they read the replans counter. The last test swaps
// in its own logger and notify hook to stop a promotion halfway while the coordinator goes away.
struct WarmupTest : ::testing::Test {
  World w;
  V available{"eth0", "wlan0"};
  std::set<std::string> down;
  // Atomic because the notify hook raises it from a task while the test body reads it.
  std::atomic<int> replans{0};
  std::map<std::string, std::shared_ptr<const data::Profile>> profiles;
  std::map<std::string, std::shared_ptr<const data::ProfileState>> states;
  V live;
  // Null until a test sets it, so the client_settings hook also covers the case of no stored
  // settings.
  std::shared_ptr<data::ClientSettings> settings;

  // The lambdas capture the fixture, so a warm-up built from them must not run past the test. The
  // two watched route hooks stay empty; a test that probes watched routes has to fill them first.
  WarmupHooks Hooks() {
    WarmupHooks h;
    h.ctx = w.ctx;
    h.clock = &w.clock;
    h.logger = w.log;
    h.available_interfaces = [this] { return available; };
    h.interface_internet_down = [this](std::string_view n) { return down.count(std::string(n)) > 0; };
    h.notify_multipath_relay_profiles = [this] { replans++; };
    h.live_session_profiles = [this] { return live; };
    // Uses find, not operator[], so asking for an unknown id gives null and adds no entry.
    h.profile = [this](std::string_view id) -> std::shared_ptr<const data::Profile> {
      auto it = profiles.find(std::string(id));
      return it == profiles.end() ? nullptr : it->second;
    };
    h.profile_state = [this](std::string_view id) -> std::shared_ptr<const data::ProfileState> {
      auto it = states.find(std::string(id));
      return it == states.end() ? nullptr : it->second;
    };
    // Compares by pointer, not by content: the swap succeeds only while the slot still holds the
    // very record the caller read. A caller that built its copy from an older record gets false
    // and the newer one stays.
    h.replace_profile_state = [this](const std::shared_ptr<const data::ProfileState>& prev,
                                     std::shared_ptr<const data::ProfileState> next) {
      auto& slot = states[next->profileid()];
      if (slot != prev) return false;
      slot = std::move(next);
      return true;
    };
    h.client_settings = [this] { return settings; };
    return h;
  }
  std::shared_ptr<IfaceWarmup> Warmup() { return std::make_shared<IfaceWarmup>(Hooks()); }
  // Stores a profile and its state under one id and lists that id as having a live session, so a
  // profile added here is always a candidate for ensureWarmingIfaceOnLiveProfiles.
  void AddProfile(const std::string& id, uint32_t flags, V ifaces) {
    auto p = std::make_shared<data::Profile>();
    p->set_id(id);
    p->set_flags(flags);
    profiles[id] = p;
    auto s = std::make_shared<data::ProfileState>();
    s->set_profileid(id);
    for (auto& i : ifaces) s->add_network_interfaces(i);
    states[id] = s;
    live.push_back(id);
  }
  // Reads the state stored at the moment of the call, so it shows a replaced record. The id must
  // have been added before, since a missing one would yield a null state here.
  V Bound(const std::string& id) { return V(states[id]->network_interfaces().begin(), states[id]->network_interfaces().end()); }
};

charts::ProbedRouteSlot Slot(std::string iface, float latency, float loss) {
  charts::ProbedRouteSlot s;
  s.Iface = std::move(iface);
  s.Latency = latency;
  s.PacketLoss = loss;
  return s;
}

TEST_F(WarmupTest, MarksTimersAndPromotion) {
  auto wu = Warmup();
  // An empty name gets neither a mark nor a timer: the one pending timer counted below belongs to
  // wlan0.
  wu->markIfaceRouteWarming("");
  wu->markIfaceRouteWarming("wlan0");
  auto since = wu->WarmingSince("wlan0");
  w.clock.Advance(3s);
  wu->markIfaceRouteWarming("wlan0");  // the first since stays, one timer
  EXPECT_EQ(wu->WarmingSince("wlan0"), since);
  EXPECT_EQ(w.clock.PendingTimers(), 1u);
  EXPECT_TRUE(wu->InterfaceRouteWarming("wlan0"));
  EXPECT_FALSE(wu->InterfaceReadyForRelayLegs("wlan0"));
  EXPECT_TRUE(wu->InterfaceReadyForRelayLegs(""));

  // Failed probes promote nothing; an answer does, at once.
  wu->considerPromoteWarmedInterfaces({Slot("wlan0", 0, 0), Slot("wlan0", 25, 100), Slot("", 25, 0)});
  // Each slot fails for its own reason: latency 0 is no answer even without loss, 100 percent loss
  // outweighs a latency of 25, and an answer with no interface name matches no mark.
  EXPECT_TRUE(wu->InterfaceRouteWarming("wlan0"));
  // Two good answers for one interface in the same batch promote it once: the first removes the
  // mark, so there is one log line and one re-plan.
  wu->considerPromoteWarmedInterfaces({Slot("wlan0", 25, 0), Slot("wlan0", 30, 0)});
  EXPECT_FALSE(wu->InterfaceRouteWarming("wlan0"));
  ASSERT_TRUE(w.Settle(*wu));
  EXPECT_EQ(replans.load(), 1);
  EXPECT_EQ(w.log->Containing(Level::kInfo, "interface route warm done (probed): wlan0").size(), 1u);
  // The mark was set at 0 s and the clock stands at 3 s, so this passes the timer's due time of 12
  // s. The mark is already gone and the count stays at 1.
  w.clock.Advance(12s);  // its timer does nothing
  ASSERT_TRUE(w.Settle(*wu));
  EXPECT_EQ(replans.load(), 1);

  // Marked at 15 s: still warming at 26 s, promoted at exactly 27 s, so the limit itself already
  // counts as expired.
  wu->markIfaceRouteWarming("eth0");
  w.clock.Advance(11s);
  EXPECT_TRUE(wu->InterfaceRouteWarming("eth0"));
  w.clock.Advance(1s);
  EXPECT_FALSE(wu->InterfaceRouteWarming("eth0"));
  ASSERT_TRUE(w.Settle(*wu));
  EXPECT_EQ(replans.load(), 2);
  EXPECT_EQ(w.log->Containing(Level::kInfo, "interface route warm done (timeout): eth0").size(), 1u);
}

// A mark cleared and set again runs its own 12 s; the old timer leaves it.
TEST_F(WarmupTest, TimerPromotesOnlyItsOwnMark) {
  auto wu = Warmup();
  // Timeline: marked at 0 s, cleared and marked again at 8 s. The first timer is due at 12 s and
  // must leave the new mark alone; the second is due at 20 s, so the mark holds at 19 s and goes
  // at 20 s.
  wu->markIfaceRouteWarming("wlan0");
  w.clock.Advance(8s);
  wu->clearIfaceRouteWarming("wlan0");
  wu->markIfaceRouteWarming("wlan0");
  w.clock.Advance(4s);  // the first timer fires
  EXPECT_TRUE(wu->InterfaceRouteWarming("wlan0"));
  w.clock.Advance(7s);
  EXPECT_TRUE(wu->InterfaceRouteWarming("wlan0"));
  w.clock.Advance(1s);
  EXPECT_FALSE(wu->InterfaceRouteWarming("wlan0"));
  // Cleared at the same instant it was set: still the new mark's own timer.
  wu->markIfaceRouteWarming("eth0");
  // Both eth0 marks carry the same since, so only the generation in the entry can tell the first
  // timer that its mark is gone.
  wu->clearIfaceRouteWarming("eth0");
  wu->markIfaceRouteWarming("eth0");
  w.clock.Advance(12s);
  EXPECT_FALSE(wu->InterfaceRouteWarming("eth0"));
  ASSERT_TRUE(w.Settle(*wu));
  // One re-plan for wlan0 and one for eth0, although each was marked twice.
  EXPECT_EQ(replans.load(), 2);
  // Clearing gives neither a log line nor a re-plan.
  wu->markIfaceRouteWarming("usb0");
  wu->markIfaceRouteWarming("eth0");
  // A name mapped to false counts as missing just like a name that is not in the map, so usb0
  // loses its mark and eth0 keeps it.
  wu->clearIfaceRouteWarmingMissing({{"eth0", true}, {"usb0", false}});
  EXPECT_EQ(wu->warmingInterfaceNames(), V{"eth0"});
  EXPECT_TRUE(w.log->Containing(Level::kInfo, "warm done (timeout): usb0").empty());
}

TEST_F(WarmupTest, InterfaceLists) {
  auto wu = Warmup();
  struct Case {
    const char* name;
    V warming, available;
    std::set<std::string> down;
    V in, want;
  };
  // Warming interfaces are dropped first, even if that leaves nothing, as in the case where both
  // are warming. An interface without internet is dropped only while a healthy one remains: wlan0
  // goes when eth0 is up, but eth0 stays when it is down and the only one not warming.
  const Case ready[] = {
      {"ready has no internet", {"wlan0"}, {"eth0", "wlan0"}, {"eth0"}, {"eth0", "wlan0"}, {"eth0"}},
      {"ready and healthy", {"wlan0"}, {"eth0", "wlan0"}, {}, {"eth0", "wlan0"}, {"eth0"}},
      {"both warming", {"eth0", "wlan0"}, {"eth0", "wlan0"}, {}, {"eth0", "wlan0"}, {}},
      {"one down, one up", {}, {"eth0", "wlan0"}, {"wlan0"}, {"eth0", "wlan0"}, {"eth0"}},
      {"empty list", {}, {"eth0"}, {}, {}, {}},
  };
  for (const auto& tc : ready) {
    SCOPED_TRACE(tc.name);
    // An empty map means nothing is present, so this clears all marks and no case inherits those
    // of the one before.
    wu->clearIfaceRouteWarmingMissing({});
    for (const auto& n : tc.warming) wu->markIfaceRouteWarming(n);
    available = tc.available;
    down = tc.down;
    EXPECT_EQ(wu->FilterRelayReadyInterfaces(tc.in), tc.want);
  }
  wu->clearIfaceRouteWarmingMissing({});
  // Names that are not available are dropped only if at least one named interface is available.
  // Otherwise the list comes back unchanged, so a caller is not left with an empty list. The blank
  // entry is kept in both cases.
  const Case present[] = {
      {"only eth available", {}, {"eth0"}, {}, {"", "eth0", "gone"}, {"", "eth0"}},
      {"another available", {}, {"usb0"}, {}, {"", "eth0", "gone"}, {"", "eth0", "gone"}},
      {"none available", {}, {}, {}, {"eth0", "gone"}, {"eth0", "gone"}},
  };
  for (const auto& tc : present) {
    SCOPED_TRACE(tc.name);
    available = tc.available;
    EXPECT_EQ(wu->presentInterfaces(tc.in), tc.want);
  }
  // With nothing warming the list is returned as it came, blank and duplicate included. Once wlan0
  // is marked the list is rebuilt: the blank and the second eth0 go and wlan0 is appended, but not
  // repeated if already listed.
  EXPECT_EQ(wu->MergeWarmingProbeInterfaces({"eth0", "", "eth0"}), (V{"eth0", "", "eth0"}));
  available = {"eth0", "wlan0"};
  wu->markIfaceRouteWarming("wlan0");
  EXPECT_EQ(wu->MergeWarmingProbeInterfaces({"eth0", "", "eth0"}), (V{"eth0", "wlan0"}));
  EXPECT_EQ(wu->MergeWarmingProbeInterfaces({"wlan0"}), (V{"wlan0"}));
}

TEST_F(WarmupTest, LiveMultipathProfilesGetTheInterfaceBack) {
  AddProfile("plain", 0, {"eth0"});
  EXPECT_FALSE(Warmup()->hasLiveMultipathRelaySession());
  AddProfile("mp", data::PROFILE_MULTIPATH, {"eth0"});
  // This list and the next two must stay untouched: a bind list that holds "-", is empty or has a
  // blank entry does not get the interface added.
  AddProfile("pd", data::PROFILE_PREVENT_DISCONNECT, {"eth0", "-"});
  AddProfile("empty", data::PROFILE_MULTIPATH, {});
  AddProfile("blank", data::PROFILE_MULTIPATH, {"", "eth0"});
  auto wu = Warmup();
  EXPECT_TRUE(wu->hasLiveMultipathRelaySession());
  // Keeps the old record alive to show that the change is made on a copy; others may still be
  // reading the shared record.
  auto before = states["mp"];
  wu->ensureWarmingIfaceOnLiveProfiles("wlan0");
  EXPECT_EQ(Bound("mp"), (V{"eth0", "wlan0"}));
  EXPECT_NE(states["mp"], before);  // a new record; the old one is unchanged
  EXPECT_EQ(before->network_interfaces_size(), 1);
  EXPECT_EQ(Bound("plain"), V{"eth0"});
  EXPECT_EQ(Bound("pd"), (V{"eth0", "-"}));
  EXPECT_TRUE(Bound("empty").empty());
  EXPECT_EQ(Bound("blank"), (V{"", "eth0"}));
  EXPECT_EQ(w.log->Containing(Level::kInfo, "interface restored to profile bind list: wlan0 profile=mp").size(), 1u);
  wu->ensureWarmingIfaceOnLiveProfiles("wlan0");  // already there
  EXPECT_EQ(Bound("mp"), (V{"eth0", "wlan0"}));

  // With null settings wlan0 was let in above. Once settings exist they decide: wwan0 is not in
  // them and is refused, while usb0 is listed as a backup and is added.
  settings = std::make_shared<data::ClientSettings>();
  settings->add_backup_interfaces("usb0");
  wu->ensureWarmingIfaceOnLiveProfiles("wwan0");  // not allowed
  EXPECT_EQ(Bound("mp"), (V{"eth0", "wlan0"}));
  wu->ensureWarmingIfaceOnLiveProfiles("usb0");
  EXPECT_EQ(Bound("mp"), (V{"eth0", "wlan0", "usb0"}));
}

// Holds whoever logs a line with the text until the gate opens.
class HeldLogger final : public common::logger::Logger {
 public:
  HeldLogger(Gate& gate, std::string text) : gate_(gate), text_(std::move(text)) {}
  // Blocks the logging thread itself, which stops a promotion between removing its mark and asking
  // for the re-plan. Promotion logs outside mu_, so other calls on the warm-up still get through
  // meanwhile.
  void Log(Level, std::string message) override {
    if (message.find(text_) != std::string::npos) gate_.Hold();
  }

 private:
  Gate& gate_;
  std::string text_;
};

// A promotion under way when the coordinator's context ends (its timer
// looked before the end, then was held) and one asked after the end start
// no re-plan: the coordinator may be gone by then.
TEST_F(WarmupTest, NoReplanOnceTheContextEnded) {
  auto owner = std::make_unique<ClosingCoordinator>();
  std::atomic<int> reached{0};  // counted before the coordinator is touched
  Gate promoting;
  WarmupHooks h = Hooks();
  h.logger = std::make_shared<HeldLogger>(promoting, "warm done (timeout): wlan0");
  h.notify_multipath_relay_profiles = [o = owner.get(), &reached] {
    reached++;
    o->calls++;
  };
  auto wu = std::make_shared<IfaceWarmup>(std::move(h));
  wu->markIfaceRouteWarming("wlan0");
  // Sets the timers one second apart: wlan0 is due at 12 s and eth0 at 13 s. The single 12 s
  // advance below covers both, and eth0's turn comes only after the held wlan0 promotion is let
  // go.
  w.clock.Advance(1s);
  wu->markIfaceRouteWarming("eth0");
  // Needs its own thread, because the advance does not return while the promotion it triggered is
  // held at the gate.
  std::thread timers([&] { w.clock.Advance(kIfaceWarmLimit); });
  ASSERT_TRUE(promoting.WaitHeld());
  w.cancel();
  ASSERT_TRUE(w.Settle(*wu));  // the close finds nothing running
  // The coordinator must be gone before the gate opens, so that a re-plan started by the resumed
  // promotion would reach a destroyed object. The reached counter lives outside it and would still
  // record the call.
  owner.reset();
  promoting.Open();
  timers.join();
  EXPECT_FALSE(wu->InterfaceRouteWarming("wlan0"));
  EXPECT_TRUE(wu->InterfaceRouteWarming("eth0"));  // its timer came after the end
  // After the end an answered probe still removes the mark, but asks for no re-plan.
  wu->considerPromoteWarmedInterfaces({Slot("eth0", 25, 0)});
  EXPECT_FALSE(wu->InterfaceRouteWarming("eth0"));
  ASSERT_TRUE(w.Settle(*wu));
  EXPECT_EQ(reached.load(), 0);
}

}  // namespace
}  // namespace velkor::coordinator
