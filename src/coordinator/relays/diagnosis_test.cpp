// The relay service check, its confirmation rounds and the relay diagnosis
// with scripted checks on a fake clock (the namespace test runs them against
// the relay server).
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "common/exceptions/exceptions.h"
#include "coordinator/optimize/paths.h"
#include "coordinator/relays/testing.h"

namespace velkor::coordinator {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using common::logger::Level;
using PathPtr = std::shared_ptr<const data::NodeRoute>;

// Replaces the network with two sets of strings and records each service check. A test fills
// service and chain, builds an object with Health() and reads the outcome from the marks, the log
// and the recorded checks.
struct DiagnosisTest : ::testing::Test {
  World w;
  std::mutex mu;
  // What answers: "iface|path key" for the service, "iface" for the chain.
  std::set<std::string> service, chain;
  std::vector<std::string> checks;  // "iface|path key" in call order
  std::vector<runtime::MonoTime> check_times;
  std::function<void(const std::string& iface)> before_check;
  std::function<void()> before_chain;
  std::vector<std::string> confirmed;

  // Each call builds a new RelayHealth with marks of its own on the shared World. A test that sets
  // marks first and looks at them later must therefore keep the returned pointer.
  std::shared_ptr<RelayHealth> Health() {
    RelayHealthHooks h = w.Hooks();
    h.check_relay_on = [this](const runtime::Context&, const std::string& iface, const data::NodeRoute* path,
                              uint16_t port, bool, CredentialsPtr) -> Result<runtime::Duration> {
      EXPECT_EQ(port, 7443);
      // Runs before mu is taken, because some scripts lock mu themselves and a std::mutex cannot
      // be locked twice by one thread.
      if (before_check) before_check(iface);
      std::string k = iface + "|" + nodeRoutePathKey(path);
      std::lock_guard lock(mu);
      checks.push_back(k);
      // Written under the same lock as checks, so both vectors have the same index for the same
      // check.
      check_times.push_back(w.clock.Now());
      // The fixed 12 ms shows up in the log lines the tests look for as "in 12ms".
      if (service.count(k)) return runtime::Duration(12ms);
      return Result<runtime::Duration>(common::exceptions::New("relay service did not answer"));
    };
    h.chain_verify = [this](RelayHealth&, const runtime::Context&, std::string_view iface, const data::NodeRoute*,
                            std::string_view) {
      // Called without the lock for the same reason as before_check.
      if (before_chain) before_chain();
      std::lock_guard lock(mu);
      // The path is ignored: an internet echoes either for all paths or for none. With fewer than
      // two interfaces its name is "".
      return chain.count(std::string(iface)) > 0;
    };
    return std::make_shared<RelayHealth>(std::move(h));
  }
  std::vector<std::string> Checks() {
    std::lock_guard lock(mu);
    return checks;
  }
  RelayHealth::ConfirmFunc Confirm() {
    // Puts the callback's arguments into one string, so a test can compare the key, address,
    // family and transport at once.
    return [this](const std::string& key, const std::string& addr, int ver, const std::string& transport,
                  RelayRoutePtr) {
      std::lock_guard lock(mu);
      confirmed.push_back(key + " " + addr + " " + std::to_string(ver) + " " + transport);
    };
  }
};

TEST_F(DiagnosisTest, RouteTagsAndAddresses) {
  // The last two rows are the edge cases: a marker at the very start leaves the key whole, and
  // with two markers the cut is made at "-ipv4-".
  const std::pair<const char*, const char*> tags[] = {
      {"R-ipv4-udp", "R"}, {"R-ipv6-tcp", "R"}, {"R", "R"}, {"-ipv4-udp", "-ipv4-udp"}, {"a-ipv4-b-ipv6-tcp", "a"}};
  for (const auto& [key, want] : tags) EXPECT_EQ(relayIDFromRouteTag(key), want) << key;
  const std::pair<const char*, bool> v4[] = {
      {"10.0.0.1", true}, {"::ffff:10.0.0.1", true}, {"2001:db8::1", false}, {"name", false}, {"", false}};
  for (const auto& [a, want] : v4) EXPECT_EQ(isIPv4Addr(a), want) << a;
  // A value outside the enum must end in the default branch.
  EXPECT_EQ(VerdictText(static_cast<RelayVerdict>(9)), "unknown");
}

TEST_F(DiagnosisTest, DiagnosisPathsPutDirectOnesFirst) {
  // Stores a two-hop path and one without hops under the first family row, so the expected order
  // below cannot come from the storage order alone: the two-hop path moves to the end, and the
  // empty one disappears.
  w.store["r1-ipv4-udp"] = MakeRelayRoute("r1", "", {MakePath({"10.0.0.1", "10.9.0.1"}, 30), MakePath({}, 0)});
  w.store["r1-ipv4-tcp"] = MakeRelayRoute("r1", "", {MakePath({"10.9.0.1"}, 30)});
  w.store["r1-ipv6-udp"] = MakeRelayRoute("r1", "", {MakePath({"fd09::1"}, 30)});
  auto paths = Health()->relayDiagnosisPaths("r1");
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_EQ(nodeRoutePathKey(paths[0].route.get()), "10.9.0.1");
  EXPECT_EQ(paths[0].proto, "tcp");
  EXPECT_EQ(nodeRoutePathKey(paths[1].route.get()), "fd09::1");
  EXPECT_EQ(paths[1].ver, 6);
  EXPECT_EQ(nodeRoutePathKey(paths[2].route.get()), "10.0.0.1->10.9.0.1");
  // Five direct paths are one more than the limit of four.
  w.store["r2-ipv4-udp"] = MakeRelayRoute("r2", "", std::vector<data::NodeRoute>(5, MakePath({"10.8.0.1"}, 1)));
  EXPECT_EQ(Health()->relayDiagnosisPaths("r2").size(), 4u);
}

TEST_F(DiagnosisTest, InternetsToCheckOn) {
  auto h = Health();
  // A single interface and none at all both lead to one unbound check.
  w.ifaces = {"eth0"};
  EXPECT_EQ(h->relayCheckInternets(4), std::vector<std::string>{""});
  w.ifaces = {};
  EXPECT_EQ(h->relayCheckInternets(6), std::vector<std::string>{""});
  RelayHealthHooks hooks = w.Hooks();
  std::set<std::string> down;
  hooks.ordered_interfaces = [](std::vector<std::string> v) {
    std::reverse(v.begin(), v.end());
    return v;
  };
  hooks.interface_internet_down = [&](std::string_view n) { return down.count(std::string(n)) > 0; };
  auto ordered = std::make_shared<RelayHealth>(std::move(hooks));
  // The empty name is dropped before the ordering; two names are left, just enough for bound
  // checks.
  w.ifaces = {"eth0", "", "wlan0"};
  EXPECT_EQ(ordered->relayCheckInternets(4), (std::vector<std::string>{"wlan0", "eth0"}));
  down = {"wlan0"};
  EXPECT_EQ(ordered->relayCheckInternets(4), (std::vector<std::string>{"eth0"}));
  // With both internets reported down the ordered list comes back in full, instead of an empty
  // one.
  down = {"wlan0", "eth0"};
  EXPECT_EQ(ordered->relayCheckInternets(4), (std::vector<std::string>{"wlan0", "eth0"}));
}

// Two workers share the queue p1/eth0, p1/wlan0, p2/eth0, p2/wlan0. eth0 answers on p1 and the
// call returns, while wlan0 is held back and must still be checked to its own answer on p2.
TEST_F(DiagnosisTest, FirstAnswerReturnsWhileTheOtherInternetGoesOn) {
  auto h = Health();
  auto p1 = std::make_shared<const data::NodeRoute>(MakePath({"10.0.0.1", "10.9.0.1"}, 30));
  auto p2 = std::make_shared<const data::NodeRoute>(MakePath({"10.0.0.2", "10.9.0.1"}, 30));
  service = {"eth0|10.0.0.1->10.9.0.1", "wlan0|10.0.0.2->10.9.0.1"};
  std::atomic<bool> returned{false};
  before_check = [&](const std::string& iface) {
    // Holds the wlan0 checks until the call has returned, which shows that it does not wait for
    // them. The loop is bounded to about 5 s of real time, so a call that does wait fails the test
    // instead of hanging it.
    for (int i = 0; i < 1000 && iface == "wlan0" && !returned; i++) std::this_thread::sleep_for(5ms);
  };
  // The timeout of 1500 ms runs on the fake clock, which stands still here, so the real sleeps
  // above cannot use it up.
  auto answer = h->askRelayService(w.ctx, "relay 10.9.0.1 IPV4-udp", {p1, p2}, 3, 2, 1500ms, {"eth0", "wlan0"},
                                   7443, 4, "udp", w.creds);
  returned = true;
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->iface, "eth0");
  // Compares pointers: the answer carries the caller's own path object and not a copy.
  EXPECT_EQ(answer->path, p1);
  ASSERT_TRUE(w.Settle(*h));
  auto calls = Checks();
  // The answer on p1 cancelled eth0's context, so the queued p2/eth0 is skipped without a check.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "eth0|10.0.0.2->10.9.0.1"), 0);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "wlan0|10.0.0.2->10.9.0.1"), 1);
  // The late answer was not returned, but it must still leave its marks: wlan0 is proven for udp
  // and the edge server of p2 is alive. tcp was not checked and stays unproven.
  EXPECT_TRUE(h->Marks().relayCheckProven("wlan0", 4, "udp", 1s));
  EXPECT_TRUE(h->Servers().serverAlive("10.0.0.2"));
  EXPECT_FALSE(h->Marks().relayCheckProven("wlan0", 4, "tcp", 1s));
}

TEST_F(DiagnosisTest, ServiceCheckResults) {
  auto paths = std::vector<PathPtr>{std::make_shared<const data::NodeRoute>(MakePath({"10.9.0.1"}, 30))};
  {
    auto h = Health();
    // Nothing stands before the bar, since with no choice of interfaces the check is unbound.
    service = {"|10.9.0.1"};
    EXPECT_EQ(h->relayServiceCheck(w.ctx, "r1", "10.9.0.1", 4, "udp", paths), ServiceCheck::kAnswered);
    EXPECT_EQ(w.log->Containing(Level::kDebug, "relay 10.9.0.1 IPV4-udp: relay service answered in 12ms path=10.9.0.1")
                  .size(),
              1u);
    EXPECT_TRUE(h->Marks().relayCheckProven("", 4, "udp", 1s));  // the unbound check's key begins with "|"
  }
  service.clear();
  // Silence with a live context is a result of its own, unlike the kUnknown cases that follow.
  EXPECT_EQ(Health()->relayServiceCheck(w.ctx, "r1", "10.9.0.1", 4, "udp", paths), ServiceCheck::kSilent);
  // The unbound check's lines carry no " on " part.
  EXPECT_EQ(w.log->Containing(Level::kDebug, "relay 10.9.0.1 IPV4-udp: relay service check failed path=10.9.0.1: "
                                             "relay service did not answer")
                .size(),
            1u);
  // The remaining cases each take away one condition: paths, a quiet relay, a valid port and a
  // live context. In each of them silence would prove nothing.
  EXPECT_EQ(Health()->relayServiceCheck(w.ctx, "r1", "10.9.0.1", 4, "udp", {}), ServiceCheck::kUnknown);
  w.conns = {{"r1", false, 10, nullptr, w.clock.Now()}};
  EXPECT_EQ(Health()->relayServiceCheck(w.ctx, "r1", "10.9.0.1", 4, "udp", paths), ServiceCheck::kUnknown);
  w.conns.clear();
  // Port 0 fails the range test, so the prerequisites are missing although the credentials are
  // there.
  w.version->set_port(0);
  EXPECT_EQ(Health()->relayServiceCheck(w.ctx, "r1", "10.9.0.1", 4, "udp", paths), ServiceCheck::kUnknown);
  w.version->set_port(7443);
  auto [ended, cancel] = runtime::WithCancel(w.ctx);
  // Cancelled before the call, so no check starts and the silence must not count against the
  // relay.
  cancel();
  EXPECT_EQ(Health()->relayServiceCheck(ended, "r1", "10.9.0.1", 4, "udp", paths), ServiceCheck::kUnknown);
}

// Runs the confirmation on a thread of its own, moving the fake clock until
// it ends (bounded).
void RunConfirm(DiagnosisTest& t, const std::shared_ptr<RelayHealth>& h, RelayRoutePtr route) {
  std::atomic<bool> done{false};
  std::thread run([&] {
    h->confirmSilentRelay("r1-ipv4-udp", "10.9.0.1", 4, "udp", route, t.Confirm());
    done = true;
  });
  for (int i = 0; i < 2000 && !done; i++) {
    // Moves the clock only while something waits on it. The pauses of 15 s and 45 s thus take
    // about 60 steps of a millisecond each, well within the 2000 allowed.
    if (t.w.clock.PendingTimers() > 0) t.w.clock.Advance(1s);
    std::this_thread::sleep_for(1ms);
  }
  run.join();
  // Workers may outlast the confirmation itself, so they are given time to finish before the test
  // reads what they recorded.
  ASSERT_TRUE(t.w.Settle(*h));
}

TEST_F(DiagnosisTest, SilentRelayConfirmedDownAfterThreeRounds) {
  auto route = MakeRelayRoute("r1", "10.9.0.1", {MakePath({"10.9.0.1"}, 30), MakePath({"10.0.0.1", "10.9.0.1"}, 30)});
  auto h = Health();
  auto start = w.clock.Now();
  // Without this mark the check would be unproven and the relay kept. The three rounds take a
  // little over a minute, so the mark is still within the two minutes the confirmation looks back.
  h->Marks().noteRelayCheckWorks("", 4, "udp");  // another relay answered lately
  RunConfirm(*this, h, route);
  ASSERT_EQ(confirmed.size(), 1u);
  EXPECT_EQ(confirmed[0], "r1-ipv4-udp 10.9.0.1 4 udp");
  // One check for each path and round on the single unbound internet: 2 * 1 * 3 = 6.
  ASSERT_EQ(check_times.size(), 6u);  // two paths, three rounds
  // The driver may move the clock by a second before the first round reads it.
  EXPECT_LE(check_times[0] - start, 2s) << "the first round at once";
  // Index 2 is the first check of round two and index 4 the first of round three. The pauses add
  // up, 15 + 45 = 60 s, and the bounds are lower limits because the driver moves the clock in
  // whole seconds.
  EXPECT_GE(check_times[2] - start, 15s);
  EXPECT_GE(check_times[4] - start, 60s);
  EXPECT_EQ(w.log->Containing(Level::kDebug, "relay 10.9.0.1 IPV4-udp: full verify round 3: silent on all 2 paths "
                                             "on 1 internet(s)")
                .size(),
            1u);
  EXPECT_EQ(w.log->Containing(Level::kWarn, "relay 10.9.0.1 IPV4-udp: relay service silent on all 2 paths on 1 "
                                            "internet(s) in 3 rounds while other relays answer over udp on each — "
                                            "confirmed down")
                .size(),
            1u);
}

// The same silence as in the test before, but no relay has answered over this internet. The log
// then says "this internet" in place of the empty name.
TEST_F(DiagnosisTest, SilentRelayKeptWhenTheCheckIsUnproven) {
  auto route = MakeRelayRoute("r1", "10.9.0.1", {MakePath({"10.9.0.1"}, 30)});
  RunConfirm(*this, Health(), route);
  EXPECT_TRUE(confirmed.empty());
  EXPECT_EQ(w.log->Containing(Level::kWarn, "relay 10.9.0.1 IPV4-udp: relay service silent on all 1 paths in 3 "
                                            "rounds, but no relay answered over IPV4-udp on [this internet] in the "
                                            "last 2m0s — kept: the check may be what fails there")
                .size(),
            1u);
}

TEST_F(DiagnosisTest, SilentRelayAnsweringInRoundTwoStays) {
  auto route = MakeRelayRoute("r1", "10.9.0.1", {MakePath({"10.9.0.1"}, 30)});
  before_check = [&](const std::string&) {
    std::lock_guard lock(mu);
    // One recorded check means that round one, with its single path, is over. The service thus
    // begins to answer with the first check of round two.
    if (checks.size() == 1) service = {"|10.9.0.1"};
  };
  RunConfirm(*this, Health(), route);
  EXPECT_TRUE(confirmed.empty());
  EXPECT_EQ(w.log->Containing(Level::kInfo, "relay 10.9.0.1 IPV4-udp: relay service answered in round 2 of its full "
                                            "verify in 12ms path=10.9.0.1 — kept")
                .size(),
            1u);
}

TEST_F(DiagnosisTest, SilentRelayWhoseServerCarriedAnotherPathStays) {
  auto route = MakeRelayRoute("r1", "10.9.0.1", {MakePath({"10.9.0.1"}, 30)});
  auto h = Health();
  auto other = MakePath({"10.9.0.1", "10.8.0.1"}, 30);
  h->Servers().noteRouteServersAlive(&other);
  RunConfirm(*this, h, route);
  EXPECT_TRUE(confirmed.empty());
  // The alive server is looked up after the first silent round, so rounds two and three do not
  // take place.
  EXPECT_EQ(Checks().size(), 1u);
  EXPECT_EQ(w.log->Containing(Level::kInfo, "silent as a relay, but its server just carried another relay's path as "
                                            "an edge (one container) — kept")
                .size(),
            1u);
}

TEST_F(DiagnosisTest, Verdicts) {
  const auto direct = MakePath({"10.9.0.1"}, 30);
  const auto edge1 = MakePath({"10.0.0.1", "10.9.0.1"}, 30);
  const auto edge2 = MakePath({"10.0.0.2", "10.9.0.1"}, 30);
  // chain lists the internets that echo, service the checks that answer, and proven the internets
  // where some relay answered before. checked and edges are the expected path counts, edges being
  // those with more than one hop.
  struct Case {
    const char* name;
    std::vector<data::NodeRoute> paths;
    std::vector<std::string> ifaces;
    std::set<std::string> chain, service, proven;
    bool receiving, creds;
    RelayVerdict verdict;
    bool echo;
    int checked, edges;
  };
  // A row with one interface uses "" in its sets, because the check is then unbound; rows with two
  // use the interface names. In "service answers" the edge path is stored first, yet checked is 1
  // and edges is 0: the direct path goes first and its answer ends the diagnosis.
  const Case cases[] = {
      {"receiving connections", {direct}, {"eth0"}, {}, {}, {}, true, true, RelayVerdict::kFine, false, 0, 0},
      {"no credentials", {direct}, {"eth0"}, {}, {}, {}, false, false, RelayVerdict::kUnknown, false, 0, 0},
      {"service answers", {edge1, direct}, {"eth0"}, {""}, {"|10.9.0.1"}, {}, false, true, RelayVerdict::kFine, true,
       1, 0},
      {"direct failure where proven", {direct}, {"eth0"}, {""}, {}, {""}, false, true, RelayVerdict::kServiceDown,
       true, 1, 0},
      {"failure where unproven", {direct}, {"eth0"}, {""}, {}, {}, false, true, RelayVerdict::kUnknown, true, 1, 0},
      {"one edge failure", {edge1}, {"eth0"}, {""}, {}, {""}, false, true, RelayVerdict::kUnknown, true, 1, 1},
      {"two edge failures", {edge1, edge2}, {"eth0"}, {""}, {}, {""}, false, true, RelayVerdict::kServiceDown, true,
       2, 2},
      {"no echo", {direct, edge1}, {"eth0"}, {}, {}, {""}, false, true, RelayVerdict::kUnreachable, false, 2, 1},
      {"nothing stored", {}, {"eth0"}, {}, {}, {}, false, true, RelayVerdict::kUnknown, false, 0, 0},
      {"one internet failed, one weak", {direct}, {"eth0", "wlan0"}, {"eth0", "wlan0"}, {}, {"eth0"}, false, true,
       RelayVerdict::kUnknown, true, 1, 0},
      {"failed where it echoed", {direct}, {"eth0", "wlan0"}, {"eth0"}, {}, {"eth0"}, false, true,
       RelayVerdict::kServiceDown, true, 1, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    w.store.clear();
    if (!tc.paths.empty()) w.store["r1-ipv4-udp"] = MakeRelayRoute("r1", "10.9.0.1", tc.paths);
    w.ifaces = tc.ifaces;
    chain = tc.chain;
    service = tc.service;
    w.conns.clear();
    if (tc.receiving) w.conns.push_back({"r1", false, 100, nullptr, w.clock.Now()});
    // Restored after the diagnosis, so that a row without credentials does not affect the next
    // one.
    auto saved = w.creds;
    if (!tc.creds) w.creds = nullptr;
    // A new object for each row keeps a mark noted by an earlier row from making a later one
    // proven.
    auto h = Health();
    // Noted for IPv4 udp, matching the one route key stored above; a mark for another transport
    // would not make the failures count.
    for (const auto& i : tc.proven) h->Marks().noteRelayCheckWorks(i, 4, "udp");
    DiagnosisResult r = h->diagnoseRelay(w.ctx, "r1");
    w.creds = saved;
    // Comparing the texts makes a mismatch readable in the output, for example "unknown" against
    // "service-down".
    EXPECT_EQ(VerdictText(r.verdict), VerdictText(tc.verdict));
    EXPECT_EQ(r.echo_answered, tc.echo);
    EXPECT_EQ(r.paths_checked, tc.checked);
    EXPECT_EQ(r.edge_paths_checked, tc.edges);
    ASSERT_TRUE(w.Settle(*h));
  }
  // "unreachable" needs the context alive.
  w.store["r1-ipv4-udp"] = MakeRelayRoute("r1", "10.9.0.1", {direct});
  w.ifaces = {"eth0"};
  chain.clear();
  // Nothing echoes here either, as in the "no echo" row. The cancelled context stops the loop
  // before its first path, and the verdict stays unknown.
  auto [ended, cancel] = runtime::WithCancel(w.ctx);
  auto h = Health();
  chain.clear();
  cancel();
  EXPECT_EQ(h->diagnoseRelay(ended, "r1").verdict, RelayVerdict::kUnknown);
}

TEST_F(DiagnosisTest, DownMarksDoubleUpTo1800s) {
  auto h = Health();
  // Each mark is noted at the very moment the one before ends, and that still continues the
  // streak: 120 doubles to 960, and the next step, 1920, is cut to 1800.
  const int want[] = {120, 240, 480, 960, 1800, 1800};
  for (int s : want) {
    auto [d, fresh] = h->Marks().noteRelayDown("r1", w.clock.Now());
    EXPECT_EQ(d, std::chrono::seconds(s));
    EXPECT_TRUE(fresh);
    w.clock.Advance(d);
  }
  h->Marks().forgetRelayDown("r1");
  // Forgetting resets the streak, so the next mark is the first length again and not 1800 s.
  EXPECT_EQ(h->Marks().noteRelayDown("r1", w.clock.Now()).first, 120s);
  // 40 s left: kept; 20 s left: a new doubled mark.
  w.clock.Advance(80s);
  // 80 s into a mark of 120 s the rest of 40 s is returned, and false tells the caller not to
  // schedule another recheck.
  auto kept = h->Marks().noteRelayDown("r1", w.clock.Now());
  EXPECT_EQ(kept.first, 40s);
  EXPECT_FALSE(kept.second);
  w.clock.Advance(20s);
  // With 20 s left the mark is renewed at double length, 2 * 120 = 240 s. The recheck depends on
  // this, as it comes while the old mark is still running.
  auto next = h->Marks().noteRelayDown("r1", w.clock.Now());
  EXPECT_EQ(next.first, 240s);
  EXPECT_TRUE(next.second);
}

TEST_F(DiagnosisTest, ServiceDownMarksReportsAndRechecks) {
  auto h = Health();
  // Routes without paths are enough here, since applying a verdict reads only their address. The
  // first family row, IPv4 udp, is not stored, so the address comes from the second.
  w.store["r1-ipv6-tcp"] = MakeRelayRoute("r1", "", {});
  w.store["r1-ipv4-tcp"] = MakeRelayRoute("r1", "10.9.0.1", {});
  w.creds = nullptr;  // the recheck's diagnosis ends "unknown" at once
  // Built by hand with two checked paths, one of them over an edge, to test the consequences
  // without running a diagnosis.
  DiagnosisResult down{RelayVerdict::kServiceDown, true, 2, 1};
  h->applyRelayDiagnosis("r1", "dial-timeout", down);
  // The four family keys are marked although two of them are stored: a route that appears during
  // the mark must not bring the relay back.
  for (auto key : {"r1-ipv4-udp", "r1-ipv4-tcp", "r1-ipv6-udp", "r1-ipv6-tcp"})
    EXPECT_TRUE(h->Marks().isRelayRouteUnavailable(key));
  EXPECT_EQ(w.log->Containing(Level::kWarn, "relay r1: echo answers but this version's relay service does not "
                                            "(after dial-timeout) — avoiding it for 2m0s")
                .size(),
            1u);
  // Reports are sent in the background, so they have to settle before they are counted.
  ASSERT_TRUE(w.Settle(*h));
  auto sent = w.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind(), data::RELAY_FAILURE_SERVICE_DOWN);
  EXPECT_EQ(sent[0].relay_addr(), "10.9.0.1");
  EXPECT_EQ(sent[0].trigger(), "dial-timeout");
  EXPECT_EQ(sent[0].paths_checked(), 2u);
  auto events = w.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Kind, "relay-service-down");
  EXPECT_EQ(events[0].Destination, "dial-timeout");
  EXPECT_EQ(w.problems, std::vector<std::string>{"r1|relay-service-down"});

  // A second verdict with 40 s left changes neither end nor streak.
  w.clock.Advance(80s);
  // 120 - 80 = 40 s are left. The verdict is reported with its new trigger, but starts no second
  // recheck.
  h->applyRelayDiagnosis("r1", "lost-session", down);
  EXPECT_EQ(w.log->Containing(Level::kWarn, "(after lost-session) — avoiding it for 40s").size(), 1u);
  // The recheck comes 15 s before the first mark ends, once.
  w.clock.Advance(24s);
  // 80 + 24 = 104 s since the first verdict, one second before the recheck is due at 120 - 15 =
  // 105 s.
  ASSERT_TRUE(w.Settle(*h));
  EXPECT_TRUE(w.log->Containing(Level::kDebug, "diagnosis after recheck").empty());
  w.clock.Advance(1s);
  ASSERT_TRUE(w.Settle(*h));
  // Exactly one line proves that the repeated verdict added no timer of its own.
  EXPECT_EQ(w.log->Containing(Level::kDebug, "relay r1: diagnosis after recheck: unknown").size(), 1u);

  // Fine clears the marks and the streak.
  h->applyRelayDiagnosis("r1", "recheck", {RelayVerdict::kFine, true, 1, 0});
  EXPECT_FALSE(h->Marks().isRelayRouteUnavailable("r1-ipv6-udp"));
  EXPECT_EQ(w.log->Containing(Level::kInfo, "relay r1: relay service answers (after recheck) — the relay is fine")
                .size(),
            1u);
  EXPECT_EQ(h->Marks().noteRelayDown("r1", w.clock.Now()).first, 120s);

  h->applyRelayDiagnosis("r2", "lost-session", {RelayVerdict::kUnreachable, false, 1, 0});
  // An unreachable relay is reported but not marked, because the fault may lie on this side of the
  // path.
  EXPECT_FALSE(h->Marks().isRelayRouteUnavailable("r2-ipv4-udp"));
  ASSERT_TRUE(w.Settle(*h));
  sent = w.Sent();
  ASSERT_EQ(sent.size(), 3u);  // the second verdict's trigger differs: reported too
  EXPECT_EQ(sent[1].trigger(), "lost-session");
  EXPECT_EQ(sent[2].kind(), data::RELAY_FAILURE_UNREACHABLE);
  EXPECT_EQ(w.problems.back(), "r2|relay-unreachable");
}

// A relay whose service stops and comes back: the lost session's verdict
// keeps it out for its mark, whatever answers meanwhile, and the recheck 15 s
// before the mark ends finds it fine and gives it back at once. Still down
// at the recheck, it is kept out for twice as long.
TEST_F(DiagnosisTest, AServiceBackBeforeItsRecheckIsChoosableAtTheRecheck) {
  w.store["r1-ipv4-udp"] = MakeRelayRoute("r1", "10.9.0.1", {MakePath({"10.9.0.1"}, 30)});
  // The chain echoes throughout, so the service set alone decides between fine and down.
  chain = {""};
  auto h = Health();
  // Makes the failures count as proven. The mark has to last for the recheck 105 s later too,
  // which is expected to end in a second down verdict.
  h->Marks().noteRelayCheckWorks("", 4, "udp");
  // Moves to one second before the recheck and then onto it. For a mark of 120 s that is 120 - 15
  // - 1 = 104 s and then 1 s. The service is switched beforehand, which shows that a recovered
  // relay stays out until the recheck looks.
  auto recheck_at = [&](runtime::Duration mark, bool answers) {
    {
      std::lock_guard lock(mu);
      service = answers ? std::set<std::string>{"|10.9.0.1"} : std::set<std::string>{};
    }
    w.clock.Advance(mark - kRecheckBefore - 1s);
    ASSERT_TRUE(w.Settle(*h));
    EXPECT_TRUE(h->Marks().isRelayRouteUnavailable("r1-ipv4-udp")) << "kept out until the recheck";
    w.clock.Advance(1s);
    ASSERT_TRUE(w.Settle(*h));
  };
  // The service set is empty and the direct path echoes, so this diagnosis ends in the first down
  // mark, 120 s long.
  ASSERT_TRUE(h->scheduleRelayDiagnosis("r1", "lost-session"));
  ASSERT_TRUE(w.Settle(*h));
  ASSERT_TRUE(h->Marks().isRelayRouteUnavailable("r1-ipv4-udp"));

  // Still silent at 105 s: the mark is renewed with 15 s left and doubles to 240 s, counted from
  // this moment.
  recheck_at(120s, false);
  EXPECT_EQ(w.log->Containing(Level::kWarn, "(after recheck) — avoiding it for 4m0s").size(), 1u);
  EXPECT_TRUE(h->Marks().isRelayRouteUnavailable("r1-ipv4-udp"));

  // The next recheck therefore comes 240 - 15 = 225 s after the renewal, and this time it finds an
  // answer.
  recheck_at(240s, true);
  EXPECT_EQ(w.log->Containing(Level::kInfo, "relay r1: relay service answers (after recheck) — the relay is fine")
                .size(),
            1u);
  for (auto key : {"r1-ipv4-udp", "r1-ipv4-tcp", "r1-ipv6-udp", "r1-ipv6-tcp"})
    EXPECT_FALSE(h->Marks().isRelayRouteUnavailable(key)) << key;
  EXPECT_EQ(h->Marks().noteRelayDown("r1", w.clock.Now()).first, 120s) << "the streak starts again";
}

TEST_F(DiagnosisTest, OneDiagnosisPer10s) {
  auto h = Health();
  // Without credentials the diagnosis ends as unknown at once, so the test sees nothing but the
  // time limit.
  w.creds = nullptr;
  EXPECT_FALSE(h->scheduleRelayDiagnosis("", "x"));
  EXPECT_TRUE(h->scheduleRelayDiagnosis("r1", "lost-session"));
  w.clock.Advance(5s);
  EXPECT_FALSE(h->scheduleRelayDiagnosis("r1", "lost-session"));
  // 5 + 5 = 10 s reach the limit exactly, and that is enough: only a shorter gap is refused.
  w.clock.Advance(5s);
  EXPECT_TRUE(h->scheduleRelayDiagnosis("r1", "lost-session"));
  ASSERT_TRUE(w.Settle(*h));
}

// A session gave up on r1: until the verdict the relay is out of new
// choices (the game's next flow comes at once); the verdict then decides.
// The session itself, quiet for 30 s, does not count as receiving.
TEST_F(DiagnosisTest, LostSessionHoldsTheRelayUntilTheVerdict) {
  auto direct = MakePath({"10.9.0.1"}, 30);
  struct Case {
    const char* name;
    // Whether the chain echoes separates "service down" from "no echo"; the hold itself must look
    // the same in both until the verdict.
    std::set<std::string> chain, service;
    // The value is subtracted from the current time below, so 30 s makes the tracked connection a
    // silent one.
    runtime::Duration quiet;  // since the tracked connection's last download; 0: it receives now
    const char* trigger;
    bool held_during, held_after;
  };
  // "another trigger" shows that a recheck takes no hold, yet its down verdict marks the relay
  // afterwards.
  const Case cases[] = {
      {"service down", {""}, {}, 30s, "lost-session", true, true},
      {"service answers", {""}, {"|10.9.0.1"}, 30s, "lost-session", true, false},
      {"no echo", {}, {}, 30s, "lost-session", true, false},
      {"another connection receives", {""}, {}, 0s, "lost-session", false, false},
      {"another trigger", {""}, {}, 30s, "recheck", false, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    w.store.clear();
    w.store["r1-ipv4-udp"] = MakeRelayRoute("r1", "10.9.0.1", {direct});
    chain = tc.chain;
    service = tc.service;
    w.conns = {{"r1", false, 4096, nullptr, w.clock.Now() - tc.quiet}};
    auto h = Health();
    h->Marks().noteRelayCheckWorks("", 4, "udp");
    // -1 means that the chain check was not reached; 0 and 1 are what it saw of the mark in the
    // middle of the diagnosis.
    std::atomic<int> seen{-1};
    before_chain = [&] { seen = h->Marks().isRelayRouteUnavailable("r1-ipv4-udp") ? 1 : 0; };
    ASSERT_TRUE(h->scheduleRelayDiagnosis("r1", tc.trigger));
    ASSERT_TRUE(w.Settle(*h));
    before_chain = nullptr;
    if (tc.quiet == 0s) {
      EXPECT_EQ(seen.load(), -1) << "a relay that carries live traffic is not diagnosed";
    } else {
      EXPECT_EQ(seen.load(), tc.held_during ? 1 : 0);
    }
    EXPECT_EQ(h->Marks().isRelayRouteUnavailable("r1-ipv4-udp"), tc.held_after);
    // This key has no stored route, but the hold and the verdict cover the four family keys alike.
    EXPECT_EQ(h->Marks().isRelayRouteUnavailable("r1-ipv6-tcp"), tc.held_after);
    w.clock.Advance(kDiagnosisEvery);
  }
}

TEST_F(DiagnosisTest, BansAndRevivals) {
  RelayHealthHooks hooks = w.Hooks();
  std::set<std::string> banned;
  std::vector<std::string> republished;
  // Checks the ban time and keeps the set of banned addresses, which the unban hook below empties
  // again while telling whether there was a ban to lift.
  hooks.ban_server = [&](std::string_view a, runtime::Duration d) {
    EXPECT_EQ(d, 10min);
    banned.insert(std::string(a));
  };
  hooks.unban_server = [&](std::string_view a) { return banned.erase(std::string(a)) > 0; };
  hooks.republish_relay_routes = [&](std::string_view r) { republished.emplace_back(r); };
  hooks.nodes = [] {
    // s1 has one address in each family and s2 two IPv4 addresses. The expectations below show
    // that only the two of the same family are listed together.
    return NodeMap{{"s1", MakeNode("s1", "10.0.0.1", "fd00::1")}, {"s2", MakeNode("s2", "10.0.0.2", "10.0.0.9")}};
  };
  w.store["r1-ipv4-udp"] = MakeRelayRoute("r1", "", {MakePath({"10.0.0.2", "10.9.0.1"}, 30)});
  w.store["r2-ipv4-udp"] = MakeRelayRoute("r2", "", {MakePath({"10.8.0.1", "10.0.0.2"}, 30)});
  auto h = std::make_shared<RelayHealth>(std::move(hooks));
  EXPECT_EQ(h->Servers().serverAddrs("10.0.0.1"), std::vector<std::string>{"10.0.0.1"});
  EXPECT_EQ(h->Servers().serverAddrs("10.0.0.2"), (std::vector<std::string>{"10.0.0.2", "10.0.0.9"}));
  h->Servers().banDeadServer("10.0.0.2");
  EXPECT_TRUE(banned.count("10.0.0.2"));
  EXPECT_EQ(republished, std::vector<std::string>{"r1"});  // r2's path ends there
  EXPECT_EQ(w.log->Containing(Level::kInfo, "routes: server 10.0.0.2 answers as no relay; paths through it as an edge "
                                            "are tried last for 10m0s")
                .size(),
            1u);
  auto path = MakePath({"10.0.0.2"}, 1);
  // An answer over a path containing the banned server lifts its ban.
  h->Servers().noteRouteServersAlive(&path);
  EXPECT_TRUE(banned.empty());
  EXPECT_EQ(w.log->Containing(Level::kInfo, "routes: server 10.0.0.2 works again; its paths may be used").size(), 1u);
  // Its sibling address answered lately: no ban.
  auto sibling = MakePath({"10.0.0.9"}, 1);
  h->Servers().noteRouteServersAlive(&sibling);
  h->Servers().banDeadServer("10.0.0.2");
  EXPECT_TRUE(banned.empty());
  // After 120 s the signs of life no longer protect the server, and the same call bans it again.
  w.clock.Advance(120s);
  h->Servers().banDeadServer("10.0.0.2");
  EXPECT_TRUE(banned.count("10.0.0.2"));
}

}  // namespace
}  // namespace velkor::coordinator
