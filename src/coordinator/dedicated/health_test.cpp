/*
 * Drives WireGuardHealth with fake hosts, a fake endpoint and a fake clock, so no packet leaves
 * the process. The fixture stacks a store, the tunnels over it and the health object over both. A
 * test usually joins profile "p1" to get an endpoint tag, sets the handshake and echo the endpoint
 * will report, and runs ProbeOnce. It then reads the state from the tunnels and the location from
 * the store. Handshake ages and the probe interval follow the fake clock, but the location runs on
 * a task of its own, so tests poll for it in real time.
 */
#include "coordinator/dedicated/health.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "coordinator/dedicated/testing.h"

namespace velkor::coordinator::dedicated {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Knows every profile and ignores the other calls, so the store works without a coordinator behind
// it.
class HealthStoreHost : public StoreHost {
 public:
  bool ProfileKnown(std::string_view) override { return true; }
  void ReapplyProfile(std::string_view) override {}
  int CloseProfileUDP(std::string_view) override { return 0; }
  void ClaimWireGuardOwner(std::string_view) override {}
  void StopProfileWireGuard(std::string_view) override {}
  Server WireGuardServer(std::string_view) override { return {"198.51.100.7", "NL"}; }
  void LogInfo(std::string_view) override {}
};

// Tunnels that never start their endpoints (the gate stays shut): the probes
// are driven by the test.
class GateShutHost : public TunnelHost {
 public:
  // Not owned and without an initial value: set it before the host is handed to WireGuardTunnels,
  // because Clock() dereferences it.
  runtime::FakeClock* clock;
  std::mutex mu;
  std::vector<adapter::WireGuardStatus> statuses;
  runtime::Clock& Clock() override { return *clock; }
  runtime::Context BaseContext() override { return runtime::Background(); }
  bool HasEndpointManager() override { return true; }
  Error CreateEndpoint(const std::string&, option::WireGuardEndpointOptions) override { return {}; }
  bool HasEndpoint(const std::string&) override { return false; }
  void RemoveEndpoint(const std::string&) override {}
  Result<common::netip::Addr> ResolveHost(const runtime::Context&, std::string_view) override {
    return common::netip::Addr::V4(198, 51, 100, 7);
  }
  std::shared_ptr<common::network::Dialer> Upstream(std::string_view) override { return nullptr; }
  void EmitStatus(const adapter::WireGuardStatus& s) override {
    std::lock_guard lock(mu);
    statuses.push_back(s);
  }
  void FollowOwner(std::string_view) override {}
  void ProbeLoop(const runtime::Context&, std::string_view, std::string_view) override {}
  void LogDebug(std::string_view) override {}
};

class FakeProbeEndpoint : public ProbeEndpoint {
 public:
  std::atomic<int> echoes{0}, locates{0};
  // Empty means that the echo times out; a value is returned at once as the round trip. An empty
  // handshake likewise means that none has completed. Neither is guarded, so tests set them while
  // no probe is running.
  std::optional<runtime::Duration> echo;
  std::optional<runtime::WallTime> handshake;
  std::mutex mu;  // the answer is read on the location's task
  Result<IPAPIAnswer> answer = IPAPIAnswer{"success", "203.0.113.50", "se", "Stockholm"};
  void SetAnswer(Result<IPAPIAnswer> a) {
    std::lock_guard lock(mu);
    answer = std::move(a);
  }
  std::string last_target;
  Result<runtime::Duration> Echo(const runtime::Context&, const std::string& addr) override {
    // Counted before the outcome is known, so echoes that time out count too;
    // ProbeLoopEveryFiveSeconds relies on that, as it never sets echo.
    ++echoes;
    last_target = addr;
    if (!echo) return common::exceptions::ErrIOTimeout();
    return *echo;
  }
  std::optional<runtime::WallTime> LastHandshake() override { return handshake; }
  Result<IPAPIAnswer> Locate(const runtime::Context&) override {
    // The lock covers both the count and the copy of the answer. A test that has seen the count
    // rise can call SetAnswer and change only later answers.
    std::lock_guard lock(mu);
    ++locates;
    return answer;
  }
};

class FakeHealthHost : public HealthHost {
 public:
  std::shared_ptr<FakeProbeEndpoint> endpoint = std::make_shared<FakeProbeEndpoint>();
  std::mutex mu;
  std::vector<std::string> pinged, emitted;
  std::shared_ptr<ProbeEndpoint> Endpoint(const std::string&) override { return endpoint; }
  // The target for a tunnel without a session of its own; a relay noted by NoteSession is used
  // instead of it.
  Result<EchoTarget> FindEchoTarget(const std::string&) override { return EchoTarget{"192.0.2.9:9998", "relay-9"}; }
  int64_t PingServer(const SavedWireGuard& c) override {
    std::lock_guard lock(mu);
    pinged.push_back(c.ID);
    // Configuration "a" answers in 12 ms and any other gives 0, the value for no answer, so one
    // call to Pings shows both cases.
    return c.Name == "a" ? 12 : 0;
  }
  void EmitConfigs(const std::string& id) override {
    std::lock_guard lock(mu);
    emitted.push_back(id);
  }
  void LogDebug(std::string_view) override {}
};

// The clock and the hosts are declared before the objects that point to them, so they are
// destroyed after them.
class HealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fresh ID gives each test a directory of its own, so tests running side by side do not
    // share a store file.
    dir_ = fs::temp_directory_path() / ("velkor-wgh-" + NewWireGuardID());
    tunnel_host_.clock = &clock_;
    store_ = std::make_unique<WireGuardStoreState>(&store_host_, (dir_ / "wireguard.json").string());
    tunnels_ = std::make_unique<WireGuardTunnels>(store_.get(), &tunnel_host_);
    health_ = std::make_unique<WireGuardHealth>(store_.get(), tunnels_.get(), &host_, clock_, runtime::Background());
    auto listed = store_->Add("p1", "a", testing::Config());
    ASSERT_TRUE(listed.Ok());
    // A copy taken once: it does not follow later changes in the store, which is why tests call
    // Selected again to see Located or Country.
    config_ = *store_->Selected("p1");
  }
  void TearDown() override {
    // The reverse of SetUp's order, because health_ holds raw pointers to the tunnels and the
    // store, and tunnels_ one to the store.
    health_.reset();
    tunnels_.reset();
    fs::remove_all(dir_);
  }
  fs::path dir_;
  runtime::FakeClock clock_;
  HealthStoreHost store_host_;
  GateShutHost tunnel_host_;
  FakeHealthHost host_;
  std::unique_ptr<WireGuardStoreState> store_;
  std::unique_ptr<WireGuardTunnels> tunnels_;
  std::unique_ptr<WireGuardHealth> health_;
  SavedWireGuard config_;
};

TEST_F(HealthTest, WorkingTunnelIsLocatedOnce) {
  std::string tag = tunnels_->Join("p1", config_);
  host_.endpoint->handshake = clock_.Wall() - 10s;
  // 300 us truncates to 0 ms, which would read as no answer, so the expected ping is the floor of
  // 1.
  host_.endpoint->echo = 300us;
  health_->ProbeOnce(runtime::Background(), config_.ID, tag, clock_.Now());
  auto st = tunnels_->Status("p1");
  EXPECT_EQ(st.State, "working");
  EXPECT_EQ(st.Ping, 1);
  EXPECT_EQ(st.Relay, "relay-9");
  EXPECT_EQ(host_.endpoint->last_target, "192.0.2.9:9998");
  // The location's task finishes before the next probe asks again.
  for (int i = 0; i < 500 && !store_->Selected("p1")->Located; ++i) std::this_thread::sleep_for(10ms);
  health_->ProbeOnce(runtime::Background(), config_.ID, tag, clock_.Now());
  // Gives an unwanted second location time to show up in the count before it is checked.
  std::this_thread::sleep_for(50ms);
  auto saved = *store_->Selected("p1");
  EXPECT_TRUE(saved.Located);
  EXPECT_EQ(saved.IP, "203.0.113.50");
  // The service answered "se"; the country is saved in upper case.
  EXPECT_EQ(saved.Country, "SE");
  EXPECT_EQ(saved.City, "Stockholm");
  EXPECT_EQ(host_.endpoint->locates.load(), 1);
  std::lock_guard lock(host_.mu);
  EXPECT_EQ(host_.emitted, std::vector<std::string>{config_.ID});
}

// A probe that began before the carrier dialed ends after it and writes its
// own empty relay: the next probe echoes through the session's relay and
// names it again.
TEST_F(HealthTest, TheNextProbeNamesTheSessionsRelay) {
  std::string tag = tunnels_->Join("p1", config_);
  adapter::InboundContext md;
  auto node = std::make_shared<data::Node>();
  node->set_id("r-de");
  md.Node = node;
  md.ConnectionID = common::uuid::NewV6();
  tunnels_->NoteSession(config_.ID, md, "10.0.3.2:9998");
  EXPECT_EQ(tunnels_->Status("p1").Relay, "r-de");
  tunnels_->SetStatus(config_.ID, [](adapter::WireGuardStatus& s) { s.Relay.clear(); });

  host_.endpoint->handshake = clock_.Wall() - 1s;
  host_.endpoint->echo = 2ms;
  health_->ProbeOnce(runtime::Background(), config_.ID, tag, clock_.Now());
  EXPECT_EQ(host_.endpoint->last_target, "10.0.3.2:9998");
  EXPECT_EQ(tunnels_->Status("p1").Relay, "r-de");
  EXPECT_EQ(tunnels_->Status("p1").State, "working");
}

TEST_F(HealthTest, FailedLocationIsRetriedByTheNextProbe) {
  std::string tag = tunnels_->Join("p1", config_);
  host_.endpoint->handshake = clock_.Wall() - 1s;
  host_.endpoint->echo = 5ms;
  host_.endpoint->SetAnswer(common::exceptions::New("geo.test: fail"));
  health_->ProbeOnce(runtime::Background(), config_.ID, tag, clock_.Now());
  // Waits on the count, since Located stays false after a failure. The short sleep that follows
  // lets the failed task end before the next probe wants to start another.
  for (int i = 0; i < 500 && host_.endpoint->locates.load() < 1; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(20ms);
  // An empty city does not stop the answer from being saved as the location.
  host_.endpoint->SetAnswer(IPAPIAnswer{"success", "203.0.113.51", "fi", ""});
  health_->ProbeOnce(runtime::Background(), config_.ID, tag, clock_.Now());
  for (int i = 0; i < 500 && !store_->Selected("p1")->Located; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(store_->Selected("p1")->Country, "FI");
  EXPECT_EQ(host_.endpoint->locates.load(), 2);
}

TEST_F(HealthTest, NoInternetConnectingAndFailed) {
  std::string tag = tunnels_->Join("p1", config_);
  // A handshake 30 s old still counts as fresh, so the missing echo alone decides the state.
  host_.endpoint->handshake = clock_.Wall() - 30s;
  health_->ProbeOnce(runtime::Background(), config_.ID, tag, clock_.Now());
  EXPECT_EQ(tunnels_->Status("p1").State, "no_internet");
  EXPECT_EQ(tunnels_->Status("p1").Error, "nothing comes back through the WireGuard server");

  // Without a handshake even an answered echo does not make the tunnel work; only the time since
  // started counts. At 0 s it is still connecting, at 20 s it has failed.
  host_.endpoint->handshake.reset();
  host_.endpoint->echo = 1ms;
  runtime::MonoTime started = clock_.Now();
  health_->ProbeOnce(runtime::Background(), config_.ID, tag, started);
  EXPECT_EQ(tunnels_->Status("p1").State, "connecting");
  clock_.Advance(20s);
  health_->ProbeOnce(runtime::Background(), config_.ID, tag, started);
  EXPECT_EQ(tunnels_->Status("p1").State, "failed");
  EXPECT_EQ(tunnels_->Status("p1").Handshake, 0);
  // A location needs both a fresh handshake and an echo, and no probe here had the two together.
  EXPECT_EQ(host_.endpoint->locates.load(), 0);
}

TEST_F(HealthTest, ProbeLoopEveryFiveSeconds) {
  std::string tag = tunnels_->Join("p1", config_);
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  std::thread loop([&, ctx = ctx] { health_->ProbeLoop(ctx, config_.ID, tag); });
  // A pending timer shows that the first probe is over and the loop is asleep. Advancing the clock
  // earlier would be lost on a timer not yet set.
  for (int i = 0; i < 500 && clock_.PendingTimers() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(host_.endpoint->echoes.load(), 1);
  clock_.Advance(5s);
  for (int i = 0; i < 500 && host_.endpoint->echoes.load() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(host_.endpoint->echoes.load(), 2);
  // Must come before the join: the fake clock no longer moves, so only the cancelled context ends
  // the loop.
  cancel();
  loop.join();
}

TEST_F(HealthTest, CheckAndPings) {
  // An unknown ID gives 0 and reaches no server.
  EXPECT_EQ(health_->Check("0000000000000000"), 0);
  EXPECT_TRUE(host_.pinged.empty());
  EXPECT_EQ(health_->Check(config_.ID), 12) << "without a tunnel it only pings";
  EXPECT_EQ(host_.endpoint->echoes.load(), 0);
  ASSERT_TRUE(store_->Add("p2", "b", testing::Config("203.0.113.8:1")).Ok());
  auto pings = health_->Pings();
  ASSERT_EQ(pings.size(), 2u);
  EXPECT_EQ(pings[config_.ID], 12);
  // A server that does not answer keeps its entry in the map, with 0.
  EXPECT_EQ(pings[store_->Selected("p2")->ID], 0);
}

TEST(HealthEmpty, PingsWithNothingSaved) {
  HealthStoreHost sh;
  GateShutHost th;
  runtime::FakeClock clock;
  th.clock = &clock;
  FakeHealthHost hh;
  WireGuardStoreState store(&sh, "");
  WireGuardTunnels tunnels(&store, &th);
  WireGuardHealth health(&store, &tunnels, &hh, clock, runtime::Background());
  EXPECT_TRUE(health.Pings().empty());
}

}  // namespace
}  // namespace velkor::coordinator::dedicated
