/*
 * Tests the tunnels with real task threads against a fake engine and a fake clock. The fixture
 * wires a store on a temporary path and the tunnels to FakeEngine, which records endpoints,
 * statuses and rule calls for the tests to check. Work done by a task is awaited with Eventually,
 * while joins, stops and owner changes take effect before the call returns and are checked
 * directly. Retry delays pass only when a test advances the clock. The last tests cover
 * application rules, folder patterns and the pacing wait.
 */
#include "coordinator/dedicated/tunnels.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "coordinator/dedicated/apptunnels.h"
#include "coordinator/dedicated/testing.h"
#include "data/records.h"

namespace velkor::coordinator::dedicated {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Config;

// Polls a condition for up to 5 s of real time (the tunnel tasks are threads).
template <class F>
bool Eventually(F f) {
  for (int i = 0; i < 500; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One more look after the last sleep, so a condition met during it still counts.
  return f();
}

// Knows every profile and does nothing else, so tests can use names such as "p1" without setting
// profiles up.
class NullStoreHost : public StoreHost {
 public:
  bool ProfileKnown(std::string_view) override { return true; }
  void ReapplyProfile(std::string_view) override {}
  int CloseProfileUDP(std::string_view) override { return 0; }
  void ClaimWireGuardOwner(std::string_view) override {}
  void StopProfileWireGuard(std::string_view) override {}
  Server WireGuardServer(std::string_view) override { return {}; }
  void LogInfo(std::string_view) override {}
};

// The engine's endpoint manager and the coordinator's services, faked.
class FakeEngine : public TunnelHost, public AppTunnelHost {
 public:
  runtime::FakeClock clock;
  // Guards what the tunnel tasks and the test thread both touch, such as endpoints, statuses and
  // calls. The two atomics below work without it, so a hanging lookup does not hold the lock.
  std::mutex mu;
  std::map<std::string, option::WireGuardEndpointOptions> endpoints;
  // Counts attempts, failed ones included, which lets the retry test see each try.
  int creations = 0;
  // While not empty, CreateEndpoint fails with this text.
  std::string create_error;
  bool has_manager = true;
  Result<common::netip::Addr> resolved = common::netip::Addr::V4(198, 51, 100, 7);
  std::vector<adapter::WireGuardStatus> statuses;
  std::vector<std::string> followed, calls;
  std::atomic<bool> hang_resolve = false;
  std::atomic<int> hung = 0;

  runtime::Clock& Clock() override { return clock; }
  // This context never ends by itself, so a tunnel's context ends only through the tunnel's own
  // cancel.
  runtime::Context BaseContext() override { return runtime::Background(); }
  bool HasEndpointManager() override { return has_manager; }
  Error CreateEndpoint(const std::string& tag, option::WireGuardEndpointOptions o) override {
    std::lock_guard lock(mu);
    ++creations;
    if (!create_error.empty()) return common::exceptions::New(create_error);
    endpoints[tag] = std::move(o);
    return {};
  }
  bool HasEndpoint(const std::string& tag) override {
    std::lock_guard lock(mu);
    return endpoints.count(tag) > 0;
  }
  void RemoveEndpoint(const std::string& tag) override {
    std::lock_guard lock(mu);
    endpoints.erase(tag);
  }
  Result<common::netip::Addr> ResolveHost(const runtime::Context& ctx, std::string_view) override {
    if (hang_resolve) {
      // A lookup that only ends with its context, as a slow name does.
      ++hung;
      // Gives up after 1000 sleeps of 10 ms, about 10 s, so a context that is never cancelled
      // cannot hang the test run. Either way the lookup ends in an error.
      for (int i = 0; i < 1000 && !ctx.Err(); ++i) std::this_thread::sleep_for(10ms);
      return common::exceptions::New("the WireGuard server's name does not resolve");
    }
    std::lock_guard lock(mu);
    return resolved;
  }
  std::shared_ptr<common::network::Dialer> Upstream(std::string_view) override { return nullptr; }
  void EmitStatus(const adapter::WireGuardStatus& s) override {
    std::lock_guard lock(mu);
    statuses.push_back(s);
  }
  void FollowOwner(std::string_view id) override {
    std::lock_guard lock(mu);
    followed.push_back(std::string(id));
  }
  // Keeps the task running until its tunnel closes, as Run expects of a probe loop. It changes no
  // status, so a tunnel with an endpoint still reads "connecting" in these tests.
  void ProbeLoop(const runtime::Context& ctx, std::string_view, std::string_view) override { ctx.Done().Wait(); }
  void LogDebug(std::string_view) override {}

  bool HasPacketFilter() override { return true; }
  // Rule calls are kept as plain strings in the order they arrive, so a test can compare a whole
  // sequence at once.
  void SetFilterRule(const AppRouterRule& r) override { Note("filter " + r.tag + " " + Match(r)); }
  void RemoveFilterRule(const std::string& tag) override { Note("unfilter " + tag); }
  Error UpsertRouterRule(const AppRouterRule& r) override {
    Note("rule " + r.tag + " " + std::to_string(r.order) + " " + r.outbound);
    return {};
  }
  void RemoveRouterRule(const std::string& tag) override { Note("unrule " + tag); }
  void LogError(std::string_view text) override { Note("error " + std::string(text)); }

  // The first exact path if there is one, otherwise the pattern.
  static std::string Match(const AppRouterRule& r) {
    return r.process_paths.empty() ? r.process_pattern : r.process_paths[0];
  }
  void Note(std::string s) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(s));
  }
  int Creations() {
    std::lock_guard lock(mu);
    return creations;
  }
  size_t Endpoints() {
    std::lock_guard lock(mu);
    return endpoints.size();
  }
  // Searches from the newest status back; empty when none was emitted for the ID.
  std::optional<adapter::WireGuardStatus> LastStatus(const std::string& id) {
    std::lock_guard lock(mu);
    for (auto it = statuses.rbegin(); it != statuses.rend(); ++it) {
      if (it->ConfigID == id) return *it;
    }
    return std::nullopt;
  }
};

class TunnelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A new ID in the name gives each test its own directory.
    dir_ = fs::temp_directory_path() / ("velkor-wgt-" + NewWireGuardID());
    store_ = std::make_unique<WireGuardStoreState>(&store_host_, (dir_ / "wireguard.json").string());
    tunnels_ = std::make_unique<WireGuardTunnels>(store_.get(), &engine_);
  }
  void TearDown() override {
    // Goes first: the destructor closes the tunnels and waits for their tasks, which still use the
    // store and the engine.
    tunnels_.reset();
    fs::remove_all(dir_);
  }
  // Saves a configuration and lets the profile select it.
  SavedWireGuard Save(const std::string& profile, const std::string& text) {
    auto listed = store_->Add(profile, "n", text);
    EXPECT_TRUE(listed.Ok());
    // Add has already made the new configuration the profile's choice, so Selected returns it.
    return *store_->Selected(profile);
  }
  fs::path dir_;
  NullStoreHost store_host_;
  FakeEngine engine_;
  std::unique_ptr<WireGuardStoreState> store_;
  std::unique_ptr<WireGuardTunnels> tunnels_;
};

// Two profiles on one configuration get the same tag and one endpoint. The first to leave passes
// ownership on, and the second closes the tunnel.
TEST_F(TunnelsTest, ProfilesShareOneTunnelAndTheLastLeaveClosesIt) {
  SavedWireGuard a = Save("p1", Config());
  ASSERT_TRUE(store_->Select("p2", a.ID).IsNil());
  EXPECT_EQ(tunnels_->ProfileTunnel("p1", "route"), "wg-" + a.ID);
  EXPECT_EQ(tunnels_->ProfileTunnel("p2", "route"), "wg-" + a.ID);
  EXPECT_EQ(tunnels_->Status("p1").State, "connecting");
  EXPECT_EQ(tunnels_->Status("p1").Owner, "p1");
  // Nothing is created before the shell's first capture start returned.
  std::this_thread::sleep_for(50ms);
  // The pause gives a task that ignored the gate time to show itself.
  EXPECT_EQ(engine_.Creations(), 0);
  tunnels_->Ready();
  ASSERT_TRUE(Eventually([&] { return engine_.Endpoints() == 1; }));
  EXPECT_EQ(engine_.Creations(), 1);

  tunnels_->Stop("p1");
  EXPECT_EQ(tunnels_->Status("p2").State, "connecting");
  EXPECT_EQ(tunnels_->Status("p2").Owner, "p2") << "the remaining profile owns it";
  EXPECT_EQ(tunnels_->Status("p1").State, "off");
  // The tunnel is gone for "p1", but its selection in the store remains, so the "off" status still
  // names the configuration.
  EXPECT_EQ(tunnels_->Status("p1").ConfigID, a.ID);
  EXPECT_EQ(engine_.Endpoints(), 1u);
  tunnels_->Stop("p2");
  // Needs no Eventually: Stop removes the endpoint before it returns.
  EXPECT_EQ(engine_.Endpoints(), 0u);
  auto off = engine_.LastStatus(a.ID);
  ASSERT_TRUE(off);
  EXPECT_EQ(off->State, "off");
  EXPECT_EQ(off->Owner, "");
}

// A profile moves from one configuration to another, then to actions that use no tunnel, and last
// to a disabled choice.
TEST_F(TunnelsTest, SwitchingConfigurationsAndRouteActions) {
  tunnels_->Ready();
  SavedWireGuard a = Save("p1", Config("a.example.test:1"));
  SavedWireGuard b = Save("p1", Config("b.example.test:2"));
  ASSERT_TRUE(store_->Select("p1", a.ID).IsNil());
  EXPECT_EQ(tunnels_->ProfileTunnel("p1", "route"), "wg-" + a.ID);
  ASSERT_TRUE(Eventually([&] { return engine_.Endpoints() == 1; }));
  ASSERT_TRUE(store_->Select("p1", b.ID).IsNil());
  EXPECT_EQ(tunnels_->ProfileTunnel("p1", "route"), "wg-" + b.ID);
  // The old endpoint went away inside ProfileTunnel; the wait is for the new one, which its task
  // creates.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(engine_.mu);
    return engine_.endpoints.size() == 1 && engine_.endpoints.count("wg-" + b.ID) == 1;
  }));
  EXPECT_EQ(engine_.LastStatus(a.ID)->State, "off");
  // Joining the tunnel already in use restarts nothing.
  EXPECT_EQ(tunnels_->ProfileTunnel("p1", "route"), "wg-" + b.ID);
  // One creation for each configuration; the repeated join added none.
  EXPECT_EQ(engine_.Creations(), 2);

  for (const char* action : {"direct", "block"}) {
    EXPECT_EQ(tunnels_->ProfileTunnel("p1", action), "") << action;
    EXPECT_EQ(tunnels_->Status("p1").State, "off") << action;
  }
  EXPECT_EQ(engine_.Endpoints(), 0u);
  ASSERT_TRUE(store_->SetEnabled("p1", false).IsNil());
  EXPECT_EQ(tunnels_->ProfileTunnel("p1", "route"), "") << "a disabled choice joins nothing";
}

TEST_F(TunnelsTest, EndpointOptions) {
  struct Case {
    std::string extra_iface, extra_peer;
    uint32_t mtu;
    uint16_t keepalive;
  };
  // An MTU above the limit, 1420 or 9000, becomes 1280, and so does a missing one; 1000 is kept. A
  // keepalive of 7 is kept, while a missing one and "off" both give 25.
  std::vector<Case> cases = {
      {"MTU = 1420\n", "", 1280, 25},
      {"MTU = 1000\n", "PersistentKeepalive = 7\n", 1000, 7},
      {"", "PersistentKeepalive = off\n", 1280, 25},
      {"MTU = 9000\n", "", 1280, 25},
  };
  for (const auto& c : cases) {
    auto cfg = ParseWireGuardConfig(Config("198.51.100.7:51820", c.extra_peer, c.extra_iface));
    ASSERT_TRUE(cfg.Ok());
    // The address differs from the one in the text, which shows that the peer takes the resolved
    // address and only the port comes from the configuration.
    auto o = WireGuardTunnels::EndpointOptions(*cfg, common::netip::Addr::V4(203, 0, 113, 9), nullptr);
    EXPECT_FALSE(o.System);
    EXPECT_EQ(o.MTU, c.mtu);
    ASSERT_EQ(o.Peers.size(), 1u);
    EXPECT_EQ(o.Peers[0].PersistentKeepaliveInterval, c.keepalive);
    EXPECT_EQ(o.Peers[0].Address, "203.0.113.9");
    EXPECT_EQ(o.Peers[0].Port, 51820);
    EXPECT_EQ(o.PrivateKey, testing::kPrivateKey);
    ASSERT_EQ(o.Address.Values().size(), 1u);
    EXPECT_EQ(o.Address.Values()[0].prefix.String(), "10.66.66.2/32");
  }
}

TEST_F(TunnelsTest, FailedCreationRetriesEveryTenSeconds) {
  {
    std::lock_guard lock(engine_.mu);
    engine_.create_error = "bad reserved bytes";
  }
  tunnels_->Ready();
  SavedWireGuard a = Save("p1", Config());
  tunnels_->ProfileTunnel("p1", "route");
  // The count alone is not enough, since it rises before the status changes. The retry timer is
  // set after that, so a pending timer means the failure can be read and the clock may be
  // advanced.
  ASSERT_TRUE(Eventually([&] { return engine_.Creations() == 1 && engine_.clock.PendingTimers() == 1; }));
  auto failed = tunnels_->Status("p1");
  EXPECT_EQ(failed.State, "failed");
  EXPECT_EQ(failed.Error, "bad reserved bytes");
  // Nine seconds fall short of the ten-second delay, and the short real pause would let a task
  // woken too early make its attempt. One more second completes the delay.
  engine_.clock.Advance(9s);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(engine_.Creations(), 1);
  engine_.clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return engine_.Creations() == 2 && engine_.clock.PendingTimers() == 1; }));
  {
    std::lock_guard lock(engine_.mu);
    engine_.create_error.clear();
  }
  engine_.clock.Advance(10s);
  ASSERT_TRUE(Eventually([&] { return engine_.Endpoints() == 1; }));
  // Two failed attempts and the one that succeeded.
  EXPECT_EQ(engine_.Creations(), 3);
}

// Without a manager the task stops before parsing or resolving anything, and the reason ends up in
// the status.
TEST_F(TunnelsTest, NoEndpointManagerFails) {
  engine_.has_manager = false;
  tunnels_->Ready();
  Save("p1", Config());
  tunnels_->ProfileTunnel("p1", "route");
  ASSERT_TRUE(Eventually([&] { return tunnels_->Status("p1").State == "failed"; }));
  EXPECT_EQ(tunnels_->Status("p1").Error, "WireGuard is not available");
}

TEST_F(TunnelsTest, EndpointAddressFallsBackToTheLastResolved) {
  SavedWireGuard a = Save("p1", Config("vpn.example.test:51820"));
  auto ip = tunnels_->EndpointIP(runtime::Background(), a.ID, "vpn.example.test");
  ASSERT_TRUE(ip.Ok());
  // The successful lookup wrote its address into the saved configuration, and the next, failing
  // lookup returns it.
  EXPECT_EQ(store_->Selected("p1")->EndpointIP, "198.51.100.7");
  engine_.resolved = common::exceptions::New("the WireGuard server's name does not resolve");
  ip = tunnels_->EndpointIP(runtime::Background(), a.ID, "vpn.example.test");
  ASSERT_TRUE(ip.Ok());
  EXPECT_EQ(ip->String(), "198.51.100.7");
  // An ID the store does not hold has no stored address to fall back to, so the lookup's own error
  // comes back.
  auto none = tunnels_->EndpointIP(runtime::Background(), "unknown", "vpn.example.test");
  ASSERT_FALSE(none.Ok());
  EXPECT_EQ(none.Err().Text(), "the WireGuard server's name does not resolve");
}

// Closes a tunnel in the middle of its lookup. The stored address lets the cancelled lookup still
// succeed, so only the context check in StartEndpoint prevents the creation.
TEST_F(TunnelsTest, ATunnelClosedWhileItsPeerResolvesLeavesNoEndpoint) {
  SavedWireGuard a = Save("p1", Config("vpn.example.test:51820"));
  // An address resolved before: the cancelled lookup falls back to it.
  ASSERT_TRUE(tunnels_->EndpointIP(runtime::Background(), a.ID, "vpn.example.test").Ok());
  engine_.hang_resolve = true;
  tunnels_->Ready();
  EXPECT_EQ(tunnels_->ProfileTunnel("p1", "route"), "wg-" + a.ID);
  // Waits until the task is inside the lookup; an earlier Stop would end it before it got there.
  ASSERT_TRUE(Eventually([&] { return engine_.hung.load() == 1; }));
  tunnels_->Stop("p1");
  // Once the task has returned, no late creation can follow, so the counts below are final.
  tunnels_->WaitTasks();
  EXPECT_EQ(engine_.Creations(), 0);
  EXPECT_EQ(engine_.Endpoints(), 0u);
  // The cancelled task must not overwrite "off" with "failed".
  EXPECT_EQ(engine_.LastStatus(a.ID)->State, "off");
  EXPECT_EQ(tunnels_->Status("p1").State, "off");
}

// A rule owns the tunnel while it is alone. A joining profile becomes the owner and makes the
// carrier follow once; when the profile leaves, ownership returns to the rule.
TEST_F(TunnelsTest, AProfileTakesOverAnApplicationTunnel) {
  SavedWireGuard a = Save("p1", Config());
  tunnels_->Join("app:r1", a);
  EXPECT_EQ(tunnels_->Owner(a.ID), "app:r1");
  tunnels_->ProfileTunnel("p1", "route");
  EXPECT_EQ(tunnels_->Owner(a.ID), "p1");
  {
    std::lock_guard lock(engine_.mu);
    EXPECT_EQ(engine_.followed, std::vector<std::string>{a.ID});
  }
  tunnels_->Stop("p1");
  EXPECT_EQ(tunnels_->Owner(a.ID), "app:r1");
}

TEST_F(TunnelsTest, SessionsFeedTheStatusAndRoutedConnections) {
  SavedWireGuard a = Save("p1", Config());
  // Ready is not called, so the task stays at the gate and no endpoint exists. Sessions depend
  // only on the running entry.
  std::string tag = tunnels_->ProfileTunnel("p1", "route");
  adapter::InboundContext carrier;
  auto node = std::make_shared<data::Node>();
  node->set_id("relay-7");
  carrier.Node = node;
  carrier.ConnectionID = common::uuid::UUID{};
  // A nonzero byte sets this ID apart from a default one, so the comparison below proves it was
  // copied.
  carrier.ConnectionID.bytes[0] = 9;
  tunnels_->NoteSession(a.ID, carrier, "192.0.2.1:9998");
  auto st = tunnels_->Status("p1");
  EXPECT_EQ(st.Relay, "relay-7");
  EXPECT_FALSE(st.Direct);
  EXPECT_EQ(st.Session, carrier.ConnectionID.String());
  adapter::InboundContext routed;
  tunnels_->TunnelSession(tag, routed);
  EXPECT_EQ(routed.Node, node);
  EXPECT_EQ(routed.ConnectionID, carrier.ConnectionID);
  // An unknown tag leaves the metadata as it was.
  adapter::InboundContext other;
  tunnels_->TunnelSession("wg-none", other);
  EXPECT_EQ(other.Node, nullptr);
}

TEST_F(TunnelsTest, ApplicationRules) {
  SavedWireGuard a = Save("p1", Config());
  AppTunnels apps(store_.get(), tunnels_.get(), &engine_);
  std::string tag = "wg-" + a.ID;
  // Only r1, r3 and r6 take effect. The other rows are a disabled rule, a second "pc" rule, an
  // "exe" rule with no path, an unknown configuration, an empty ID and the kind "dll".
  apps.Set({
      {"r0", "pc", "", a.ID, false},
      {"r1", "pc", "", a.ID, true},
      {"r2", "pc", "", a.ID, true},
      {"r3", "folder", "C:\\Games\\", a.ID, true},
      {"r4", "exe", "", a.ID, true},
      {"r5", "exe", "/opt/game/run", "missing", true},
      {"", "exe", "/opt/game/run", a.ID, true},
      {"r6", "exe", "/opt/game/Run", a.ID, true},
      {"r7", "dll", "/x", a.ID, true},
  });
  EXPECT_EQ(apps.InForce(), (std::set<std::string>{"r1", "r3", "r6"}));
  {
    std::lock_guard lock(engine_.mu);
    // Each filter is set before its router rule. The "pc" rule matches everything and gets order
    // 1073741824, while the folder and exe rules get 3. The folder's trailing separator is
    // replaced by a class that accepts either slash.
    EXPECT_EQ(engine_.calls, (std::vector<std::string>{
                                 "filter wgapp-r1 .*",
                                 "rule wgapp-r1 1073741824 " + tag,
                                 "filter wgapp-r3 (?i)^C:\\\\Games[/\\\\]",
                                 "rule wgapp-r3 3 " + tag,
                                 "filter wgapp-r6 /opt/game/Run",
                                 "rule wgapp-r6 3 " + tag,
                             }));
    engine_.calls.clear();
  }
  // r1 joined first, and the rules after it do not take ownership from another rule.
  EXPECT_EQ(tunnels_->Owner(a.ID), "app:r1");
  // The configuration's removal leaves the rules until the next list, which drops them.
  ASSERT_TRUE(store_->Remove(a.ID).IsNil());
  // r1 is listed again, but its configuration no longer exists, so it is dropped along with the
  // two rules missing from the list.
  apps.Set({{"r1", "pc", "", a.ID, true}});
  EXPECT_TRUE(apps.InForce().empty());
  {
    std::lock_guard lock(engine_.mu);
    // Taken down in the reverse order of setting up: the router rule goes before its filter.
    EXPECT_EQ(engine_.calls, (std::vector<std::string>{"unrule wgapp-r1", "unfilter wgapp-r1", "unrule wgapp-r3",
                                                       "unfilter wgapp-r3", "unrule wgapp-r6", "unfilter wgapp-r6"}));
  }
  EXPECT_EQ(tunnels_->Owner(a.ID), "") << "the tunnel closed with its last user";
}

// Trailing separators make no difference, and characters special to a regular expression are
// escaped. The final class requires a separator after the folder's name, so the pattern for
// "C:\Games" does not match "C:\Games2".
TEST(FolderPattern, TrailingSeparatorsAndMetacharacters) {
  EXPECT_EQ(FolderPattern("C:\\Games"), FolderPattern("C:\\Games\\"));
  EXPECT_EQ(FolderPattern("/opt/games"), FolderPattern("/opt/games//"));
  EXPECT_EQ(FolderPattern("/opt/a+b (x)"), "(?i)^/opt/a\\+b \\(x\\)[/\\\\]");
}

// A wait of 5 s is cut to 2 s and one of 300 ms passes unchanged. A tag without the "wg-" prefix,
// an empty path or a null function gives no wait.
TEST(TunnelPacingWait, CappedAndOnlyForTunnels) {
  auto five = [](std::string_view, int64_t) -> runtime::Duration { return 5s; };
  auto some = [](std::string_view, int64_t) -> runtime::Duration { return 300ms; };
  EXPECT_EQ(TunnelPacingWait("wg-abc", "/opt/game", 1000, five), 2s);
  EXPECT_EQ(TunnelPacingWait("wg-abc", "/opt/game", 1000, some), 300ms);
  EXPECT_EQ(TunnelPacingWait("vrn", "/opt/game", 1000, five), 0s);
  EXPECT_EQ(TunnelPacingWait("wg-abc", "", 1000, five), 0s);
  EXPECT_EQ(TunnelPacingWait("wg-abc", "/opt/game", 1000, nullptr), 0s);
}

}  // namespace
}  // namespace velkor::coordinator::dedicated
