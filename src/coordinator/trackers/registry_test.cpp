/*
 * Tests how rule text becomes process data and how the registry closes and lists trackers, using
 * fixture trackers over real stream objects and a clock the tests move by hand. Most cases create
 * trackers, call one registry operation, then look ids up again to see which were removed. The
 * fixture logs hook calls as text, and ClearCalls drops those made during setup so that the first
 * entry belongs to the operation under test. The test of the bounded wait also needs a second
 * thread and a connection that blocks on purpose.
 */
#include "coordinator/trackers/registry.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "common/exceptions/exceptions.h"
#include "coordinator/trackers/testing.h"

namespace velkor::coordinator::trackers {
namespace {

using namespace std::chrono_literals;
using testing::Fixture;
using testing::NewStreamTracker;
using testing::Record;

// Wraps comma-separated rule objects in a version 1 rule set; the argument must already be valid
// JSON for the result to be readable.
std::string RuleSet(const std::string& rules) { return R"({"version":1,"rules":[)" + rules + "]}"; }

// The path and the patterns sit inside a logical rule, so finding them also proves that nested
// rules are read.
TEST(ProcessData, Match) {
  // These are raw strings, so only JSON unescapes them: the four backslashes before Launcher
  // become two, which the regular expression reads as one literal backslash.
  auto data = ExtractProcessData(RuleSet(
      R"({"process_name":["game.exe"]},)"
      R"({"type":"logical","mode":"or","rules":[{"process_path":["C:\\Games\\x.exe"]},)"
      R"({"process_path_regex":["(broken", "\\\\Launcher\\\\[a-z]+\\.exe$"]}]})"));
  EXPECT_EQ(data.names, (std::vector<std::string>{"game.exe"}));
  EXPECT_EQ(data.paths, (std::vector<std::string>{"C:\\Games\\x.exe"}));
  EXPECT_EQ(data.patterns.size(), 1u) << "the pattern that does not compile is skipped";
  struct Case {
    const char* path;
    bool match;
  };
  // Each false case breaks one rule. "game.exe.bak" is not equal to the name, "C:/Games/x.exe"
  // shows that separators are not unified for whole paths, "Run.exe" falls outside [a-z], and
  // "run.exe.1" fails at the final $.
  for (const Case& c : {
           Case{"D:\\Steam\\game.exe", true},
           Case{"/opt/steam/game.exe", true},
           Case{"D:\\Steam/game.exe", true},
           Case{"D:\\Steam\\Game.exe", false},
           Case{"game.exe", true},
           Case{"D:\\game.exe.bak", false},
           Case{"C:\\Games\\x.exe", true},
           Case{"c:\\games\\x.exe", false},
           Case{"C:/Games/x.exe", false},
           Case{"E:\\Launcher\\run.exe", true},
           Case{"E:\\Launcher\\Run.exe", false},
           Case{"E:\\Old\\Launcher\\run.exe.1", false},
           Case{"", false},
       }) {
    EXPECT_EQ(data.Matches(c.path), c.match) << c.path;
  }
  // Covers empty text, cut-off JSON, wrong shapes and an unknown rule type. The type case carries
  // a process name, so it would show up if such a rule were collected.
  for (const char* bad : {"", "{", R"({"version":1,"rules":{}})", "[1,2]", R"({"version":2,"rules":[]})",
                          R"({"version":1,"rules":[{"type":"other","process_name":["x.exe"]}]})"}) {
    auto none = ExtractProcessData(bad);
    EXPECT_TRUE(none.names.empty() && none.paths.empty() && none.patterns.empty()) << bad;
  }
}

// Of the three ids only the first counts: the second is well formed but its tracker has already
// left, and the third does not parse.
TEST(Registry, CloseConnectionsCountsLiveOnes) {
  Fixture f;
  auto live = NewStreamTracker(f, Record());
  auto ended = NewStreamTracker(f, Record());
  // Close returns an error value, so false means that it succeeded.
  EXPECT_FALSE(ended.tracker->Close());
  EXPECT_EQ(f.registry->CloseConnections({live.tracker->ID().String(), ended.tracker->ID().String(), "not-a-uuid"}), 1);
  EXPECT_EQ(f.registry->Size(), 0u);
}

// Five trackers, of which two are hit. Each of the other three differs in one condition: network,
// inbound or profile.
TEST(Registry, CloseProfileUDPSparesTCPAndWireGuard) {
  Fixture f;
  auto p1 = testing::Profile("p1");
  auto with = [&](const std::string& network, const std::string& inbound, std::shared_ptr<data::Profile> p) {
    auto m = Record(network);
    m.Inbound = inbound;
    m.Profile = std::move(p);
    return NewStreamTracker(f, m);
  };
  auto udp = with("udp", "tun-in", p1);
  auto udp2 = with("udp", "mixed-in", p1);
  auto tcp = with("tcp", "tun-in", p1);
  auto wg = with("udp", "wireguard", p1);
  auto other = with("udp", "tun-in", testing::Profile("p2"));
  EXPECT_EQ(f.registry->CloseProfileUDP("p1"), 2);
  EXPECT_EQ(f.registry->Size(), 3u);
  for (auto* kept : {&tcp, &wg, &other}) EXPECT_TRUE(f.registry->Connection(kept->tracker->ID()));
}

TEST(Registry, CloseByProfileAndTitleTellTheStatistics) {
  Fixture f;
  auto m1 = Record();
  m1.Profile = testing::Profile("p1");
  m1.Title = testing::Title("t1");
  auto m2 = Record();
  m2.Profile = testing::Profile("p2");
  m2.Title = testing::Title("t2");
  auto a = NewStreamTracker(f, m1);
  auto b = NewStreamTracker(f, m2);
  // Drops the calls made while the trackers joined, so index 0 below is the first call of the
  // close itself.
  f.ClearCalls();
  f.registry->CloseByProfile("p1");
  // Being first in the log shows that the statistics were told before any connection closed.
  EXPECT_EQ(f.Calls()[0], "user-stopped p1:yes p2:no");
  EXPECT_FALSE(f.registry->Connection(a.tracker->ID()));
  EXPECT_TRUE(f.registry->Connection(b.tracker->ID()));
  f.ClearCalls();
  f.registry->CloseByTitle("t2");
  // The title predicate says yes to the p2 entry, so the fixture offers p2 together with t2.
  EXPECT_EQ(f.Calls()[0], "user-stopped p1:no p2:yes");
  EXPECT_EQ(f.registry->Size(), 0u);
}

// A title switched on closes the live connections of its stored profiles
// whose process matches either profile's data; a connection whose profile
// is no longer stored, or without a process, stays.
TEST(Registry, CloseDirectConnectionsByTitle) {
  Fixture f;
  // pa and pb share title t1 and differ in the kind of data they hold, while pc has the same name
  // rule under t2.
  f.profiles["pa"] = testing::Profile("pa", 0, "t1", RuleSet(R"({"process_name":["game.exe"]})"));
  f.profiles["pb"] = testing::Profile("pb", 0, "t1", RuleSet(R"({"process_path_regex":["\\\\Anti\\\\"]})"));
  f.profiles["pc"] = testing::Profile("pc", 0, "t2", RuleSet(R"({"process_name":["game.exe"]})"));
  auto conn = [&](const std::string& profile, const std::string& path) {
    auto m = Record();
    // Every connection claims title t1, even that of pc. Since c_game stays open, it is the stored
    // profile's title that decides.
    m.Profile = testing::Profile(profile, 0, "t1");
    if (!path.empty()) m.ProcessInfo = testing::Process(path);
    return NewStreamTracker(f, m);
  };
  auto a_game = conn("pa", "C:\\G\\game.exe");
  auto b_game = conn("pb", "C:\\G\\game.exe");  // pa's name closes pb's connection too
  auto b_anti = conn("pb", "C:\\Anti\\svc.exe");
  auto a_other = conn("pa", "C:\\G\\other.exe");
  auto gone = conn("px", "C:\\G\\game.exe");
  auto c_game = conn("pc", "C:\\G\\game.exe");
  auto no_process = conn("pa", "");
  f.registry->CloseDirectConnectionsByTitle("t1");
  for (auto* closed : {&a_game, &b_game, &b_anti}) EXPECT_FALSE(f.registry->Connection(closed->tracker->ID()));
  for (auto* kept : {&a_other, &gone, &c_game, &no_process}) EXPECT_TRUE(f.registry->Connection(kept->tracker->ID()));

  // By profile, a whole path must be equal in case too, so the lower-case twin stays.
  f.profiles["pd"] = testing::Profile("pd", 0, "t3", RuleSet(R"({"process_path":["C:\\Games\\x.exe"]})"));
  auto exact = conn("pd", "C:\\Games\\x.exe");
  auto lower = conn("pd", "c:\\games\\x.exe");
  f.registry->CloseDirectConnectionsByProfile("pd");
  EXPECT_FALSE(f.registry->Connection(exact.tracker->ID()));
  EXPECT_TRUE(f.registry->Connection(lower.tracker->ID()));
  // An unknown profile id must simply return.
  f.registry->CloseDirectConnectionsByProfile("missing");
}

// A stream whose Close waits until the test lets it go.
class HangingConn : public common::network::ExtendedConn {
 public:
  // Reads fail at once and writes report every byte as taken; only Close has behaviour that
  // matters here.
  common::io::IoResult Read(common::io::Bytes) override { return {0, common::exceptions::New("no data")}; }
  common::io::IoResult Write(common::io::ConstBytes p) override { return {p.size(), {}}; }
  Error ReadBuffer(common::network::Buffer&) override { return common::exceptions::New("no data"); }
  Error WriteBuffer(common::network::BufferPtr) override { return {}; }
  Error Close() override {
    std::unique_lock lock(mu_);
    // Set and signalled before the wait, so the test knows that a closing task is stuck inside
    // this call.
    entered_ = true;
    cv_.notify_all();
    // The flag is never reset, so once Release has run a further Close returns without blocking.
    cv_.wait(lock, [&] { return released_; });
    return {};
  }
  common::metadata::Socksaddr LocalAddr() const override { return {}; }
  common::metadata::Socksaddr RemoteAddr() const override { return {}; }
  Error SetDeadline(common::network::MonoTime) override { return {}; }
  Error SetReadDeadline(common::network::MonoTime) override { return {}; }
  Error SetWriteDeadline(common::network::MonoTime) override { return {}; }
  // Returns at once if Close was entered earlier, because the flag and not the signal is what is
  // checked.
  void WaitEntered() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false, released_ = false;
};

// One tracker's close hangs: CloseAllConnections returns once 1 s has passed
// on the clock, with the warning, and every other tracker is closed.
TEST(Registry, CloseAllConnectionsWaitsAtMostOneSecond) {
  Fixture f;
  std::vector<testing::StreamTracker> others;
  // With the hanging one this makes 41 trackers for 16 tasks, so the 15 free tasks must empty the
  // rest of the queue.
  for (int i = 0; i < 40; i++) others.push_back(NewStreamTracker(f, Record()));
  auto hanging = std::make_shared<HangingConn>();
  auto stuck = TCPConn::New(hanging, f.registry, 0, nullptr, Record(), nullptr);
  f.ClearCalls();
  // Runs on a thread of its own because the call blocks until this thread moves the fake clock.
  auto done = std::async(std::launch::async, [&] { f.registry->CloseAllConnections(); });
  hanging->WaitEntered();
  // Polls in real time, for 2000 rounds of 1 ms, without touching the fake clock, so the timeout
  // cannot have fired yet.
  for (int i = 0; i < 2000 && f.registry->Size() > 0; i++) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(f.registry->Size(), 0u) << "the hanging tracker left the registry before its connection's close";
  EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout) << "still waiting on the clock";
  // The wait's timer is on the fake clock: move it until the call returns.
  for (int i = 0; i < 200 && done.wait_for(1ms) != std::future_status::ready; i++) f.clock.Advance(10ms);
  // The loop above moves the clock by up to 200 steps of 10 ms, 2 s in all and twice the bound.
  // The 5 s here is real time.
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.Calls()[0], "user-stopped p1:yes p2:yes");
  EXPECT_EQ(f.logger->Messages(common::logger::Level::kWarn),
            (std::vector<std::string>{"stopping: some connections did not close within 1s"}));
  for (auto& o : others) {
    uint8_t one;
    // Reading 0 bytes at the other end shows that the stream itself was closed, not just taken out
    // of the registry.
    EXPECT_EQ(o.peer->Read(common::io::Bytes(&one, 1)).n, 0u);
  }
  // Lets the blocked task finish before the objects it uses go out of scope.
  hanging->Release();
  EXPECT_FALSE(stuck->Close());

  // Nobody moves this fixture's clock, so the call can only return because its task finished, and
  // then no warning may appear.
  Fixture quick;
  auto a = NewStreamTracker(quick, Record());
  quick.registry->CloseAllConnections();
  EXPECT_TRUE(quick.logger->Messages(common::logger::Level::kWarn).empty());
}

// Connections lists the live trackers, amended by the chart store's live
// ping, then the blocked ones of the last 30 s with their end and zero
// speeds; a later blocked connection to the same destination, network and
// profile replaces the earlier.
TEST(Registry, ConnectionsListsBlockedFor30Seconds) {
  Fixture f;
  Hooks hooks = f.WithObserver(f.MakeHooks());
  size_t amended = 0;
  hooks.with_session_ping = [&](const std::vector<data::ConnectionStats*>& list) {
    amended += list.size();
    for (auto* s : list) s->set_avg_latency(42);
  };
  // Must come before the trackers are made, as they join whichever registry the fixture holds at
  // that time.
  f.registry = std::make_shared<Registry>(std::move(hooks));
  auto m = Record();
  m.Profile = testing::Profile("p1");
  m.RelayIssue = {"no_relay_available", "Japan"};
  auto live = NewStreamTracker(f, Record());
  auto first = NewStreamTracker(f, m);
  f.clock.Advance(1100ms);
  first.tracker->Write(common::io::AsBytes(std::string("abc")));
  // Makes sure there is a speed to lose; otherwise the zero checked after the close would prove
  // nothing.
  ASSERT_GT(first.tracker->Metadata().DownloadSpeed(), 0);
  EXPECT_FALSE(first.tracker->Close());
  auto list = f.registry->Connections();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]->id(), live.tracker->ID().String());
  EXPECT_EQ(list[0]->avg_latency(), 42);
  EXPECT_EQ(amended, 1u) << "only the live connections go to the chart store";
  EXPECT_EQ(list[1]->id(), first.tracker->ID().String());
  EXPECT_EQ(list[1]->avg_latency(), 0);
  // The clock has not moved since the close, so its present wall time is the expected end.
  EXPECT_EQ(list[1]->end(), std::chrono::duration_cast<std::chrono::milliseconds>(f.clock.Wall().time_since_epoch()).count());
  EXPECT_EQ(list[1]->download_speed(), 0);
  EXPECT_EQ(list[1]->download(), 3);
  EXPECT_EQ(f.registry->Blocked().List(f.clock.Now()).issues.at(list[1]->id()).Detail, "Japan");

  // Only 10 s have passed, so the first entry has not expired. A list of 2 instead of 3 therefore
  // shows that the second replaced it.
  f.clock.Advance(10s);
  auto second = NewStreamTracker(f, m);
  EXPECT_FALSE(second.tracker->Close());
  list = f.registry->Connections();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1]->id(), second.tracker->ID().String());
  // At 29 s after the second close the entry is still listed, and one more second removes it, so
  // an age of exactly 30 s is already too old.
  f.clock.Advance(29s);
  EXPECT_EQ(f.registry->Connections().size(), 2u);
  f.clock.Advance(1s);
  EXPECT_EQ(f.registry->Connections().size(), 1u);
}

// Interfaces are reported by tracker id while a live tracker carries the
// connection; the next listing after its tracker is gone drops the entry.
TEST(Registry, ConnectionInterfaces) {
  Fixture f;
  auto m = Record();
  // Any byte other than zero will do, since the all-zero id would be ignored.
  m.ConnectionID.bytes[0] = 1;
  auto a = NewStreamTracker(f, m);
  f.registry->RecordConnectionInterface(m.ConnectionID, "eth0");
  // A later record for the same connection wins, hence "wlan0" below.
  f.registry->RecordConnectionInterface(m.ConnectionID, "wlan0");
  f.registry->RecordConnectionInterface(UUID{}, "eth1");
  auto other = m.ConnectionID;
  other.bytes[0] = 2;
  f.registry->RecordConnectionInterface(other, "");
  EXPECT_EQ(f.registry->ConnectionInterfaces(),
            (std::map<std::string, std::string>{{a.tracker->ID().String(), "wlan0"}}));
  EXPECT_FALSE(a.tracker->Close());
  // This listing does the pruning as well as the check.
  EXPECT_TRUE(f.registry->ConnectionInterfaces().empty());
  // Carries the same connection id as the closed tracker, so an entry left behind would reappear
  // here as "wlan0".
  auto b = NewStreamTracker(f, m);
  EXPECT_TRUE(f.registry->ConnectionInterfaces().empty()) << "the entry went with the first listing after";
}

}  // namespace
}  // namespace velkor::coordinator::trackers
