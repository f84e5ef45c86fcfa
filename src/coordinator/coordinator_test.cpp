#include "coordinator/coordinator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "common/bufio/copy.h"
#include "dialer/testing_fakes.h"
#include "common/exceptions/exceptions.h"
#include "common/logger/logger_testing.h"
#include "common/socket/socket.h"
#include "coordinator/coordserver_testing.h"
#include "coordinator/observer/testing.h"
#include "coordinator/optimize/ifaceruns.h"
#include "coordinator/testing.h"
#include "log/capture.h"
#include "log/id.h"
#include "process/searcher.h"
#include "route/rule/rule.h"
#include "tls/tls.h"

namespace velkor::coordinator {
namespace {

using namespace fakes;
namespace fs = std::filesystem;

// A scripted server behind fake connections: every envelope a client
// writes is answered by script (no answer when it gives none). Counts the
// requests by type across connections.
class FakeServer {
 public:
  using Script = std::function<std::optional<data::SMCMessage>(const data::CMSMessage&)>;

  explicit FakeServer(runtime::FakeClock& clock) : clock_(clock) {
    thread_ = std::thread([this] { Run(); });
  }
  ~FakeServer() {
    stop_ = true;
    thread_.join();
  }
  void SetScript(Script s) {
    std::lock_guard lock(mu_);
    script_ = std::move(s);
  }
  std::shared_ptr<FakeConn> Accept() {
    auto c = std::make_shared<FakeConn>(clock_);
    c->deadlines = false;
    std::lock_guard lock(mu_);
    conns_.push_back({c, 0});
    return c;
  }
  // One envelope over HTTP: counted, answered by the script.
  SyncResult HTTP(const data::CMSMessage& m) {
    Script s;
    {
      std::lock_guard lock(mu_);
      ++counts_[m.type()];
      ++http_;
      s = script_;
    }
    auto a = s(m);
    return SyncResult{a ? std::make_shared<const data::SMCMessage>(*a) : nullptr, 0};
  }
  // A push on the newest connection.
  void Push(const data::SMCMessage& m) {
    std::lock_guard lock(mu_);
    if (!conns_.empty()) conns_.back().first->Push(m);
  }
  int HTTPCalls() {
    std::lock_guard lock(mu_);
    return http_;
  }
  int Count(data::ClientMessage type) {
    std::lock_guard lock(mu_);
    return counts_[type];
  }

  // Answers every request with success and an empty payload of the
  // matching data type.
  static std::optional<data::SMCMessage> AnswerAll(const data::CMSMessage& m) {
    if (m.handle_id().empty()) return std::nullopt;
    auto type = static_cast<data::ServerMessage>(static_cast<int>(m.type()));
    auto a = AnswerTo(m, type);
    if (m.type() == data::UPDATE_SESSION) {
      data::CredentialsPayload c;
      c.set_session_id("s1");
      a.set_payload(c.SerializeAsString());
    }
    return a;
  }

 private:
  void Run() {
    // Polls in real time; bounded by the test's own end (stop_).
    while (!stop_) {
      std::vector<std::pair<std::shared_ptr<FakeConn>, data::CMSMessage>> todo;
      {
        std::lock_guard lock(mu_);
        for (auto& [conn, seen] : conns_) {
          auto sent = conn->Sent();
          for (; seen < sent.size(); ++seen) {
            ++counts_[sent[seen].type()];
            todo.emplace_back(conn, sent[seen]);
          }
        }
      }
      for (auto& [conn, m] : todo) {
        Script s;
        {
          std::lock_guard lock(mu_);
          s = script_;
        }
        if (auto a = s(m)) conn->Push(*a);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  runtime::FakeClock& clock_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  Script script_ = AnswerAll;
  std::vector<std::pair<std::shared_ptr<FakeConn>, size_t>> conns_;
  std::map<int, int> counts_;
  int http_ = 0;
  std::thread thread_;
};

data::SMCMessage Failed(const data::CMSMessage& m, data::ServerMessage type) {
  auto a = AnswerTo(m, type, false);
  data::ErrorPayload e;
  e.set_message("busy");
  a.set_payload(e.SerializeAsString());
  return a;
}

// The fake clock, also counting what was scheduled for each instant, so a
// test can tell one timer from the others by when it falls due.
class DueClock final : public runtime::Clock {
 public:
  runtime::MonoTime Now() override { return fake.Now(); }
  runtime::WallTime Wall() override { return fake.Wall(); }
  runtime::TimerId Schedule(runtime::MonoTime at, std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      due_[at]++;
    }
    return fake.Schedule(at, std::move(fn));
  }
  bool Cancel(runtime::TimerId id) override { return fake.Cancel(id); }
  void Advance(runtime::Duration d) { fake.Advance(d); }
  size_t PendingTimers() { return fake.PendingTimers(); }
  int ScheduledFor(runtime::MonoTime at) {
    std::lock_guard lock(mu_);
    auto it = due_.find(at);
    return it == due_.end() ? 0 : it->second;
  }

  runtime::FakeClock fake;

 private:
  std::mutex mu_;
  std::map<runtime::MonoTime, int> due_;
};

// A coordinator in mode "websocket" on a fake clock, its dials going to the
// fake server (or failing for the endpoints in down), its HTTP sync
// answered by the same script.
struct Fixture {
  DueClock clock;
  runtime::Context ctx;
  runtime::CancelFunc cancel;
  FakeServer server{clock.fake};
  std::mutex mu;
  std::vector<std::string> dialed;
  std::set<std::string> down;  // endpoints whose dial fails
  std::vector<adapter::SyncState> states;
  std::map<std::string, std::shared_ptr<adapter::Rule>> router;  // under mu
  std::shared_ptr<Coordinator> c;

  bool HasRule(const std::string& tag) {
    std::lock_guard lock(mu);
    return router.count(tag) > 0;
  }

  explicit Fixture(std::vector<std::string> endpoints = {"a.test"},
                   std::shared_ptr<trackers::TrafficMeter> meter = nullptr,
                   const std::function<void(CoordinatorOptions&)>& tweak = nullptr) {
    CoordinatorOptions o;
    o.app_traffic = std::move(meter);
    o.clock = &clock;
    o.startup_out = nullptr;
    o.api_exchange = fakes::NoJSONInterface();
    o.hardware_root = "/nonexistent";
    o.wireguard_path = (std::filesystem::temp_directory_path() /
                        ("velkor-coord-wg-" + std::to_string(::getpid()) + "-" + std::to_string(++fixtures) + ".json"))
                           .string();
    wireguard_path = *o.wireguard_path;
    o.dial_websocket = [this](const runtime::Context&, const std::string& endpoint, const Headers&,
                              runtime::Duration) -> Result<std::shared_ptr<WebSocketConn>> {
      std::lock_guard lock(mu);
      dialed.push_back(endpoint);
      if (down.count(endpoint)) return common::exceptions::New("dial ", endpoint, ": refused");
      return std::shared_ptr<WebSocketConn>(server.Accept());
    };
    o.http_sync = [this](const runtime::Context&, const SyncOrder&, const data::CMSMessage& m,
                         const Headers&) -> Result<SyncResult> { return server.HTTP(m); };
    SinkRulesInto(o.profile_sinks, mu, router);
    if (tweak) tweak(o);
    std::tie(ctx, cancel) = runtime::WithCancel(runtime::Background());
    c = Coordinator::New(ctx, o);
    c->Parts().session->SetSyncTransportMode(kTransportWebSocket);
    c->Messages().Listen([this](std::string_view event, const std::any& value) {
      if (event != "sync-state") return;
      std::lock_guard lock(mu);
      states.push_back(std::any_cast<adapter::SyncState>(value));
    });
    (void)c->Start({1});
    (void)c->Start({2});
    c->Parts().session->AppendDiscoveredEndpoints(std::move(endpoints));
    c->Parts().session->SetToken("token");
  }
  ~Fixture() {
    cancel();
    (void)c->Close();
    EXPECT_TRUE(Eventually([&] { return c->RunningTasks() == 0; }));
    std::filesystem::remove(wireguard_path);
  }
  static inline std::atomic<int> fixtures{0};
  std::string wireguard_path;
  std::vector<std::string> Dialed() {
    std::lock_guard lock(mu);
    return dialed;
  }
  void Push(data::ServerMessage type, const std::string& payload) {
    data::SMCMessage m;
    m.set_type(type);
    m.set_success(true);
    m.set_payload(payload);
    server.Push(m);
  }
  // Connects, switches title t1 on and pushes it, then the default-enabled
  // profile p1 of t1 with the route action, matched by the rule set rule;
  // returns once p1 is a rule.
  std::shared_ptr<adapter::Rule> ServeProfile(const std::string& rule, const std::string& action = "route") {
    EXPECT_FALSE(c->Parts().session->Connect());
    auto ts = std::make_shared<data::TitleState>();
    ts->set_titleid("t1");
    ts->set_active(true);
    c->Parts().user_data->SetTitleState(ts);
    data::Title title;
    title.set_id("t1");
    title.set_enabled(true);
    Push(data::BROADCAST_TITLE_UPDATE, title.SerializeAsString());
    EXPECT_TRUE(Eventually([&] { return c->Catalogue().GetTitle("t1") != nullptr; }));
    data::Profile profile;
    profile.set_id("p1");
    profile.set_title_id("t1");
    profile.set_flags(data::PROFILE_DEFAULT_ENABLED);
    profile.set_route_action(action);
    profile.set_rule(rule);
    Push(data::BROADCAST_PROFILE_UPDATE, profile.SerializeAsString());
    EXPECT_TRUE(Eventually([&] { return HasRule("p1"); }));
    std::lock_guard lock(mu);
    return router["p1"];
  }
};

// The first sync of a session starts the first optimisation, once the
// account load and the start's interface probe are done; without the
// network checks nothing is probed and no run is even shown as pending.
TEST(Coordinator, FirstSyncStartsTheFirstOptimization) {
  {
    // Declared before the coordinator: its listener may still run while it closes.
    std::mutex mu;
    std::vector<std::string> runs;
    Fixture f({"a.test"}, nullptr, [](CoordinatorOptions& o) { o.internet_checks = true; });
    ASSERT_FALSE(f.c->Parts().session->Connect());
    ASSERT_TRUE(Eventually([&] { return initialOptimizeDone(f.c->Parts()) && !optimizeRunning(f.c->Parts()); }));
    auto shown = f.c->Runs().GetOptimize();
    ASSERT_TRUE(shown);
    EXPECT_TRUE(shown->is_complete());
    // The shell's interface retry, once the first run is done: a run of that
    // interface with its progress events.
    f.c->Messages().Listen([&](std::string_view event, const std::any& value) {
      if (event != "iface-optimize") return;
      auto s = std::any_cast<InterfaceOptimizeStatus>(value);
      std::lock_guard lock(mu);
      runs.push_back(s.Name + " " + s.State);
    });
    auto* retry = adapter::OptionalOf(f.c).optimize_retrier;
    ASSERT_TRUE(retry);
    EXPECT_FALSE(retry->RetryInterfaceOptimize(""));
    EXPECT_TRUE(retry->RetryInterfaceOptimize("lo"));
    EXPECT_TRUE(Eventually([&] {
      std::lock_guard lock(mu);
      return std::find(runs.begin(), runs.end(), "lo probing") != runs.end();
    })) << ::testing::PrintToString(runs);
  }
  Fixture quiet;
  ASSERT_FALSE(quiet.c->Parts().session->Connect());
  EXPECT_FALSE(initialOptimizeDone(quiet.c->Parts()));
  EXPECT_FALSE(quiet.c->Runs().GetOptimize());
  // Without the network checks there are no interface runs to retry.
  auto* none = adapter::OptionalOf(quiet.c).optimize_retrier;
  EXPECT_FALSE(none && none->RetryInterfaceOptimize("lo"));
}

// A failed session check must not count as checked: the next connect checks
// again; user data is synced until the first sync succeeded, not longer.
TEST(Coordinator, FailedSessionCheckIsRepeatedOnTheNextConnect) {
  Fixture f;
  f.server.SetScript([](const data::CMSMessage& m) -> std::optional<data::SMCMessage> {
    if (m.type() == data::UPDATE_SESSION) {
      auto a = ErrorAnswer("session store down");
      a.set_handle_id(m.handle_id());
      return a;
    }
    return FakeServer::AnswerAll(m);
  });
  ASSERT_FALSE(f.c->Parts().session->Connect());
  EXPECT_EQ(f.server.Count(data::UPDATE_SESSION), 1);
  EXPECT_EQ(f.server.Count(data::UPDATE_USER_DATA), 1);
  EXPECT_EQ(f.c->Parts().session->GetCredentials(), nullptr);
  EXPECT_FALSE(f.c->Parts().session->SessionChecked());
  EXPECT_TRUE(f.c->Parts().session->Initialized());

  f.c->Parts().session->Disconnect();
  f.server.SetScript(FakeServer::AnswerAll);
  ASSERT_FALSE(f.c->Parts().session->Connect());
  EXPECT_EQ(f.server.Count(data::UPDATE_SESSION), 2);
  EXPECT_EQ(f.server.Count(data::UPDATE_USER_DATA), 1);
  ASSERT_NE(f.c->Parts().session->GetCredentials(), nullptr);
  EXPECT_EQ(f.c->Parts().session->GetCredentials()->session_id(), "s1");
  EXPECT_TRUE(f.c->Parts().session->SessionChecked());

  f.c->Parts().session->Disconnect();
  ASSERT_FALSE(f.c->Parts().session->Connect());
  EXPECT_EQ(f.server.Count(data::UPDATE_SESSION), 2);
}

TEST(Coordinator, ConnectNeedsEndpointsAndToken) {
  Fixture f(std::vector<std::string>{});
  EXPECT_EQ(f.c->Parts().session->Connect().Text(), "no hostnames set for coordinator");
  f.c->Parts().session->AppendDiscoveredEndpoints({"a.test"});
  f.c->Parts().session->SetToken("");
  EXPECT_EQ(f.c->Parts().session->Connect().Text(), "no access token set for coordinator");
  EXPECT_TRUE(f.Dialed().empty());
}

// The first batch races four endpoints from the start index, later batches
// take one; failed dials are blocked and go last next time; with every dial
// failing, mode "auto" connects over HTTP and "websocket" fails.
TEST(Coordinator, EndpointOrderAndFallback) {
  // A raced batch is dialled all at once, in no fixed order.
  auto batches = [](std::vector<std::string> d) {
    if (d.size() >= 4) std::sort(d.begin(), d.begin() + 4);
    return d;
  };
  Fixture f({"e0", "e1", "e2", "e3", "e4"});
  f.down = {"e0", "e1", "e2", "e3", "e4"};
  f.c->Parts().session->SetSyncTransportMode(kTransportAuto);
  ASSERT_FALSE(f.c->Parts().session->Connect());
  EXPECT_EQ(batches(f.Dialed()), (std::vector<std::string>{"e0", "e1", "e2", "e3", "e4"}));
  EXPECT_GT(f.server.HTTPCalls(), 0);
  EXPECT_EQ(f.server.Count(data::UPDATE_SESSION), 1);
  EXPECT_EQ(f.c->Parts().session->Status().value, 1);
  EXPECT_FALSE(f.c->Parts().session->IsConnecting());
  EXPECT_TRUE(f.c->Parts().session->Initialized());
  // Work that the HTTP connection started may still sync over HTTP, which
  // moves the start index to the endpoint that answered: let it finish
  // (bounded) before the index is checked.
  for (int i = 0, last = -1; i < 50 && f.server.HTTPCalls() != last; i++) {
    last = f.server.HTTPCalls();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  // e3 comes back: blocked ones are all, so the rotation order holds.
  {
    std::lock_guard lock(f.mu);
    f.dialed.clear();
    f.down = {"e0", "e1", "e2", "e4"};
  }
  f.c->Parts().session->SetSyncTransportMode(kTransportWebSocket);
  ASSERT_FALSE(f.c->Parts().session->Connect());
  EXPECT_EQ(batches(f.Dialed()), (std::vector<std::string>{"e0", "e1", "e2", "e3"}));
  EXPECT_EQ(f.c->Parts().session->NextEndpointIndex(), 3u);
  EXPECT_TRUE(f.c->Parts().session->IsConnected());

  f.c->Parts().session->Disconnect();
  {
    std::lock_guard lock(f.mu);
    f.dialed.clear();
    f.down = {"e0", "e1", "e2", "e3", "e4"};
  }
  f.c->Parts().session->SetSyncTransportMode(kTransportAuto);
  ASSERT_FALSE(f.c->Parts().session->Connect());
  // e3 worked last: the turn starts there, the blocked ones after it.
  auto d = f.Dialed();
  ASSERT_EQ(d.size(), 5u);
  EXPECT_EQ(std::set<std::string>(d.begin(), d.begin() + 4), (std::set<std::string>{"e3", "e4", "e0", "e1"}));
  EXPECT_EQ(d[4], "e2");
}

// A step that fails three times and then succeeds emits three retrying
// states with tries 1 to 3 after waits of 1, 2 and 4 s, then one done state.
TEST(Coordinator, SyncStepRetries) {
  Fixture f;
  std::atomic<int> regions{0};
  f.server.SetScript([&](const data::CMSMessage& m) -> std::optional<data::SMCMessage> {
    if (m.type() == data::UPDATE_GET_REGIONS && regions++ < 3) return Failed(m, data::CMD_REGIONS_DATA);
    return FakeServer::AnswerAll(m);
  });
  auto connect = std::async(std::launch::async, [&] { return f.c->Parts().session->Connect(); });
  for (int i = 0; i < 100 && connect.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready; ++i) {
    f.clock.Advance(std::chrono::seconds(1));
  }
  ASSERT_EQ(connect.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(connect.get());
  // Each event reaches a listener on a task of its own, in no set order: the
  // retrying states are told apart by their tries. A background sync after
  // the hand-over may add done states of its own.
  const auto retrying_and_done = [&] {
    std::vector<adapter::SyncState> retrying, done;
    std::lock_guard lock(f.mu);
    for (const auto& s : f.states) (s.Done ? done : retrying).push_back(s);
    return std::pair(retrying, done);
  };
  ASSERT_TRUE(Eventually([&] {
    auto [retrying, done] = retrying_and_done();
    return retrying.size() >= 3 && !done.empty();
  }));
  auto [retrying, done] = retrying_and_done();
  ASSERT_EQ(retrying.size(), 3u);
  std::sort(retrying.begin(), retrying.end(), [](const auto& a, const auto& b) { return a.Try < b.Try; });
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(retrying[i].Step, "regions");
    EXPECT_EQ(retrying[i].Try, i + 1);
    EXPECT_TRUE(retrying[i].Retrying);
    EXPECT_EQ(retrying[i].Error, "update regions: busy") << i;
  }
  EXPECT_EQ(done.front().Step, "");
}

// A step failing five times fails the sync with "load <step>", and a
// WebSocket connect goes on to the next endpoint, which it does not block.
TEST(Coordinator, FailingSyncMovesToTheNextEndpoint) {
  Fixture f({"a.test", "b.test"});
  f.server.SetScript([&](const data::CMSMessage& m) -> std::optional<data::SMCMessage> {
    if (m.type() == data::UPDATE_GET_NODES) return Failed(m, data::CMD_NODES_DATA);
    return FakeServer::AnswerAll(m);
  });
  auto connect = std::async(std::launch::async, [&] { return f.c->Parts().session->Connect(); });
  for (int i = 0; i < 200 && connect.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready; ++i) {
    f.clock.Advance(std::chrono::seconds(1));
  }
  ASSERT_EQ(connect.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(connect.get().Text(), "connection to coordinator server failed after several attempts");
  // Both raced and both connected (the later one closed); the winner's sync
  // failed, so the other is tried alone.
  auto d = f.Dialed();
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(std::set<std::string>(d.begin(), d.begin() + 2), (std::set<std::string>{"a.test", "b.test"}));
  EXPECT_EQ(f.server.Count(data::UPDATE_GET_NODES), 10);
  EXPECT_FALSE(f.c->Parts().session->Initialized());
}

// A pushed default-enabled profile of an active title becomes its router
// rule and its saved state at the server; its delete push removes the rule.
TEST(Coordinator, PushedProfileBecomesItsRule) {
  Fixture f;
  ASSERT_TRUE(f.ServeProfile(
      R"({"version":1,"rules":[{"process_name":["game.exe"],"domain_suffix":["game.example"]}]})"));
  EXPECT_TRUE(Eventually([&] { return f.server.Count(data::SAVE_PROFILE_STATE) == 1; }));
  ASSERT_NE(f.c->Data().GetProfileState("p1"), nullptr);
  EXPECT_TRUE(f.c->Data().GetProfileState("p1")->active());

  f.Push(data::BROADCAST_PROFILE_DELETE, "p1");
  EXPECT_TRUE(Eventually([&] { return !f.HasRule("p1"); }));
  EXPECT_EQ(f.c->Data().GetProfileState("p1"), nullptr);
}

// The front end's dedicated-IP edits reach the coordinator's store: a known
// profile only, the listing, the saved file, and the status while no tunnel runs.
TEST(Coordinator, DedicatedIPConfigurations) {
  Fixture f;
  ASSERT_TRUE(f.ServeProfile(R"({"version":1,"rules":[{"process_name":["game.exe"]}]})"));
  const std::string config =
      "[Interface]\nPrivateKey = MBopqR849WzVtXU7h8ut0PLB/ZXZmMNxfyoM9Jj5w24=\nAddress = 10.66.66.2/24\n"
      "[Peer]\nPublicKey = UbMco2T25/78US665CNNQCmzBldZ9kOUcHh6XzHLpDY=\nEndpoint = 198.51.100.7:51820\n"
      "AllowedIPs = 0.0.0.0/0\n";
  auto unknown = f.c->WireGuard().AddProfileWireGuard("nobody", "x", config);
  ASSERT_FALSE(unknown.Ok());
  EXPECT_EQ(unknown.Err().Text(), "profile not found");
  auto added = f.c->WireGuard().AddProfileWireGuard("p1", "home.conf", config);
  ASSERT_TRUE(added.Ok()) << added.Err().String();
  ASSERT_EQ(added->Configs.size(), 1u);
  EXPECT_EQ(added->Configs[0].Name, "home");
  EXPECT_EQ(added->Configs[0].IP, "198.51.100.7");
  EXPECT_EQ(f.c->WireGuard().ProfileWireGuard("p1").Selected, added->Configs[0].ID);
  EXPECT_TRUE(std::filesystem::exists(f.wireguard_path));
  EXPECT_EQ(f.c->WireGuard().WireGuardStatus("p1").ConfigID, added->Configs[0].ID);
  EXPECT_EQ(f.c->WireGuard().CheckWireGuard("0000000000000000"), 0);

  // Application rules become router rules into the tunnel's endpoint: the
  // first "pc" rule only, none without a path; the next list drops them.
  const std::string id = added->Configs[0].ID;
  f.c->Apps().SetAppTunnels({{"r1", "exe", "/opt/game/game", id, true},
                      {"r2", "pc", "", id, true},
                      {"r3", "pc", "", id, true},
                      {"r4", "exe", "", id, true},
                      {"r5", "exe", "/opt/other", id, false}});
  EXPECT_TRUE(f.HasRule("wgapp-r1"));
  EXPECT_TRUE(f.HasRule("wgapp-r2"));
  EXPECT_FALSE(f.HasRule("wgapp-r3"));
  EXPECT_FALSE(f.HasRule("wgapp-r4"));
  EXPECT_FALSE(f.HasRule("wgapp-r5"));
  {
    std::lock_guard lock(f.mu);
    auto r1 = f.router["wgapp-r1"];
    EXPECT_NE(r1->String().find("/opt/game/game"), std::string::npos) << r1->String();
    ASSERT_NE(r1->Action(), nullptr);
    EXPECT_NE(r1->Action()->String().find("wg-" + id), std::string::npos) << r1->Action()->String();
  }
  f.c->Apps().SetAppTunnels({});
  EXPECT_FALSE(f.HasRule("wgapp-r1"));
  EXPECT_FALSE(f.HasRule("wgapp-r2"));
  EXPECT_FALSE(f.c->WireGuard().RemoveWireGuardConfig(added->Configs[0].ID));
  EXPECT_TRUE(f.c->WireGuard().ProfileWireGuard("p1").Configs.empty());
  EXPECT_TRUE(f.c->WireGuard().WireGuardConfigPings().empty());
}

// A load-balanced profile's connections are spread over its interfaces,
// but not while a dedicated tunnel is selected for it: then they leave by
// its default interface. Switched off, or its config removed, the spreading
// is back.
TEST(Coordinator, ASelectedDedicatedTunnelTakesTheProfileOutOfLoadBalancing) {
  // The draw's top end: the spreading takes the profile's last interface.
  Fixture f({"a.test"}, nullptr,
            [](CoordinatorOptions& o) { o.load_balance_random = [] { return (uint64_t(1) << 53) - 1; }; });
  ASSERT_TRUE(f.ServeProfile(R"({"version":1,"rules":[{"process_name":["game.exe"]}]})"));
  auto profile = std::make_shared<data::Profile>();
  profile->set_id("p1");
  profile->set_flags(data::PROFILE_HIGH_TRAFFIC);
  auto state = std::make_shared<data::ProfileState>();
  state->set_profileid("p1");
  state->add_network_interfaces("eth0");
  state->add_network_interfaces("wlan0");
  state->set_default_interface("usb9");
  auto via = [&] { return f.c->Planning().ProfileConnectionInterface(profile, state); };
  ASSERT_EQ(via(), "wlan0");

  const std::string config =
      "[Interface]\nPrivateKey = MBopqR849WzVtXU7h8ut0PLB/ZXZmMNxfyoM9Jj5w24=\nAddress = 10.66.66.2/24\n"
      "[Peer]\nPublicKey = UbMco2T25/78US665CNNQCmzBldZ9kOUcHh6XzHLpDY=\nEndpoint = 198.51.100.7:51820\n"
      "AllowedIPs = 0.0.0.0/0\n";
  auto added = f.c->WireGuard().AddProfileWireGuard("p1", "home.conf", config);
  ASSERT_TRUE(added.Ok()) << added.Err().String();
  EXPECT_EQ(via(), "usb9") << "selected on adding";
  ASSERT_FALSE(f.c->WireGuard().SetProfileWireGuardEnabled("p1", false));
  EXPECT_EQ(via(), "wlan0") << "switched off";
  ASSERT_FALSE(f.c->WireGuard().SetProfileWireGuardEnabled("p1", true));
  EXPECT_EQ(via(), "usb9") << "switched on again";
  ASSERT_FALSE(f.c->WireGuard().RemoveWireGuardConfig(added->Configs[0].ID));
  EXPECT_EQ(via(), "wlan0") << "its config removed";
  // A profile without the high-traffic flag is never spread.
  profile->set_flags(0);
  EXPECT_EQ(via(), "usb9");
}

// A finder whose interface list only the test changes.
class ListedFinder final : public common::control::InterfaceFinder {
 public:
  void Set(const std::vector<std::string>& names) {
    auto l = std::make_shared<std::vector<common::control::Interface>>();
    for (const auto& n : names) {
      common::control::Interface i;
      i.Name = n;
      i.Index = 2 + static_cast<int>(l->size());
      i.Flags = common::control::kFlagUp | common::control::kFlagRunning;
      l->push_back(i);
    }
    std::lock_guard lock(mu_);
    list_ = std::move(l);
  }
  Result<common::control::Interface> ByAddr(const common::netip::Addr&) override {
    return common::exceptions::New("none");
  }
  Result<common::control::Interface> ByIndex(int index) override {
    for (const auto& i : *Interfaces())
      if (i.Index == index) return i;
    return common::exceptions::New("no such interface");
  }
  Result<common::control::Interface> ByName(std::string_view name) override {
    for (const auto& i : *Interfaces())
      if (i.Name == name) return i;
    return common::exceptions::New("no such interface");
  }
  common::control::InterfaceList Interfaces() override {
    std::lock_guard lock(mu_);
    return list_;
  }
  Error Update() override { return {}; }

 private:
  std::mutex mu_;
  common::control::InterfaceList list_ = std::make_shared<const std::vector<common::control::Interface>>();
};

// A changed public address of an uplink re-optimises that uplink. The test
// server tells each uplink's public address (first the request's source,
// then one the test sets). The coordinator looks at a new uplink, and again
// at the others on a change of the uplinks once their last look is 5
// minutes old; a changed address starts a run of that uplink marked as
// caused by it, which the log tells.
TEST(Coordinator, AChangedPublicAddressReoptimizesTheUplink) {
  const fs::path dir = fs::temp_directory_path() / ("velkor-coord-ip-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto pem = tls::GenerateCertificate(nullptr, nullptr, {}, "coord.test",
                                      runtime::WallTime(std::chrono::system_clock::now() + std::chrono::hours(24)));
  ASSERT_TRUE(pem.Ok()) << pem.Err().Text();
  std::ofstream(dir / "cert.pem") << pem->certificate;
  std::ofstream(dir / "key.pem") << pem->key;
  testing::CoordServer info({"--cert", (dir / "cert.pem").string(), "--key", (dir / "key.pem").string()});
  ASSERT_NE(info.http, 0);
  const uint16_t port = info.http;
  auto log = std::make_shared<common::logger::testing::RecordingLogger>();
  auto finder = std::make_shared<ListedFinder>();
  // The coordinator holds the network weakly.
  auto network = std::make_shared<dialer::testing::FakeNetworkManager>();
  network->finder = finder;
  // Held by the listener too: the coordinator may still emit while it closes.
  struct Seen {
    std::mutex mu;
    std::vector<InterfaceOptimizeStatus> runs;
  };
  auto seen = std::make_shared<Seen>();
  {
    Fixture f({"coord.test:" + std::to_string(port)}, nullptr, [&](CoordinatorOptions& o) {
      o.internet_checks = true;
      o.logger = log;
      o.network = network;
      o.ping_target_presets = internet::PingTargetPresets{{"lab", "10.99.0.53", ""}};
      o.ping_dns_target = [](const std::string&, const common::control::Interface&) { return 12.f; };
      o.adapter_info = [](int, const std::string& name) {
        internet::AdapterInfo a{name};
        a.type = 6;  // ethernetCsmacd
        a.hardware = true;
        return a;
      };
      o.dialer.roots = {pem->certificate};
      o.dialer.dial = [port](const runtime::Context& ctx, const std::string&) {
        return SystemDial(ctx, "127.0.0.1:" + std::to_string(port));
      };
    });
    f.c->Messages().Listen([seen](std::string_view event, const std::any& v) {
      if (event != "iface-optimize") return;
      std::lock_guard lock(seen->mu);
      seen->runs.push_back(std::any_cast<InterfaceOptimizeStatus>(v));
    });
    auto changed_runs = [&] {
      std::vector<std::string> out;
      std::lock_guard lock(seen->mu);
      for (const auto& r : seen->runs)
        if (r.IPChanged) out.push_back(r.Name + " " + r.State);
      return out;
    };
    auto address = [&] { return f.c->Parts().adapter_networks->adapterIP("eth0").value_or(""); };
    // No uplink yet: the connect looks at none.
    ASSERT_FALSE(f.c->Parts().session->Connect());
    ASSERT_TRUE(Eventually([&] { return initialOptimizeDone(f.c->Parts()) && !optimizeRunning(f.c->Parts()); }));

    // eth0 comes: it is looked at, the first time.
    finder->Set({"eth0"});
    f.c->Interfaces().FindAvailableInterfaces();  // after the start's own probe, if that still runs
    ASSERT_TRUE(Eventually([&] { return address() == "127.0.0.1"; }))
        << ::testing::PrintToString(log->Messages(common::logger::Level::kDebug));
    ASSERT_TRUE(Eventually([&] { return !optimizeRunning(f.c->Parts()); }));
    EXPECT_TRUE(changed_runs().empty());

    // The server now sees another address; 5 minutes on, a second uplink
    // comes, and eth0 is looked at again.
    ASSERT_EQ(info.Control("POST", "/answer",
                           R"({"GET_CLIENT_INFO":{"type":"SERVER_HEARTBEAT","record":"ClientInfo",)"
                           R"("json":{"IP":"203.0.113.9","ISP":"Test ISP","ASN":64500}}})"),
              "{}");
    f.clock.Advance(std::chrono::minutes(5));
    finder->Set({"eth0", "wlan0"});
    f.c->Interfaces().FindAvailableInterfaces();
    // The run's statuses (its start, and its end without servers to probe)
    // may reach the listener in either order.
    auto started = [&] {
      auto runs = changed_runs();
      return std::find(runs.begin(), runs.end(), "eth0 probing") != runs.end();
    };
    ASSERT_TRUE(Eventually(started)) << ::testing::PrintToString(log->Messages(common::logger::Level::kInfo));
    for (const auto& r : changed_runs()) EXPECT_TRUE(r.starts_with("eth0 ")) << r;
    EXPECT_EQ(address(), "203.0.113.9");
    // The line follows the run's start.
    EXPECT_TRUE(Eventually([&] {
      return log->Containing(common::logger::Level::kInfo,
                             "interface public IP changed on eth0: 127.0.0.1 -> 203.0.113.9; re-optimizing it in "
                             "the background")
                 .size() == 1;
    })) << ::testing::PrintToString(log->Messages(common::logger::Level::kInfo));
  }
  fs::remove_all(dir);
}

// A stream routed by a stored profile's rule passes the coordinator's
// connection hook: it is tracked under that profile over real loopback TCP,
// counted byte-exact both ways, listed, and closed by the profile's close.
TEST(Coordinator, RoutedConnectionsAreTracked) {
  Fixture f;
  auto rule = f.ServeProfile(R"({"version":1,"rules":[{"process_name":["game.exe"]}]})");
  ASSERT_TRUE(rule);

  namespace sock = common::socket;
  auto pair = [] {
    auto l = sock::ListenTCP(sock::Address::Loopback4());
    auto d = sock::DialTCP((*l)->LocalAddress());
    auto a = (*l)->Accept();
    return std::make_pair(*d, *a);
  };
  auto [client, inbound] = pair();
  auto [outbound, server] = pair();
  adapter::InboundContext m;
  m.Network = "tcp";
  m.Inbound = "socks-in";
  auto conn_ctx = log::ContextWithNewID(f.ctx);
  auto tracked = f.c->RoutedConnection(conn_ctx, inbound, m, rule, nullptr);
  ASSERT_NE(tracked, inbound);
  const uint32_t log_id = log::IDFromContext(conn_ctx)->ID;
  log::Captures().Add(log_id, runtime::WallTime(std::chrono::seconds(1700000000)), log::Level::kInfo, "routed");
  std::thread relay([&, t = tracked, o = outbound] { (void)common::bufio::CopyConn(runtime::Background(), t, o); });
  const std::string up(200000, 'u'), down(70001, 'd');
  ASSERT_FALSE(client->Write(common::io::AsBytes(up)).err);
  std::string got(up.size(), '\0');
  size_t have = 0;
  for (int i = 0; i < 10000 && have < up.size(); i++) {
    have += server->Read(common::io::Bytes(reinterpret_cast<uint8_t*>(got.data()) + have, up.size() - have)).n;
  }
  ASSERT_EQ(have, up.size());
  ASSERT_FALSE(server->Write(common::io::AsBytes(down)).err);
  have = 0;
  for (int i = 0; i < 10000 && have < down.size(); i++) {
    have += client->Read(common::io::Bytes(reinterpret_cast<uint8_t*>(got.data()) + have, down.size() - have)).n;
  }
  ASSERT_EQ(have, down.size());

  // A chunk is counted once its write returned, which may be after the peer
  // read it.
  EXPECT_TRUE(Eventually([&] {
    auto l = f.c->Stats().Connections();
    return l.size() == 1 && l[0]->upload() == int64_t(up.size()) && l[0]->download() == int64_t(down.size());
  }));
  auto list = f.c->Stats().Connections();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->profile_id(), "p1");
  EXPECT_EQ(list[0]->title_id(), "t1");
  EXPECT_EQ(list[0]->upload(), int64_t(up.size()));
  EXPECT_EQ(list[0]->download(), int64_t(down.size()));
  EXPECT_EQ(list[0]->type(), "");
  f.c->Stats().CloseByProfile("p1");
  relay.join();
  EXPECT_TRUE(f.c->Stats().Connections().empty());
  EXPECT_EQ(f.c->Stats().CloseConnections({list[0]->id()}), 0);
  EXPECT_EQ(f.c->Stats().GetConnectionLog(list[0]->id()).Err().Text(), "connection logs are for admins");
  EXPECT_EQ(f.c->Stats().GetProfileLog("p1").Err().Text(), "connection logs are for admins");

  // An administrator reads the ended connection's lines by its id, its
  // profile and its title; an empty id matches nothing.
  AccountRecord admin;
  admin.Abilities = std::vector<std::string>{"admin"};
  f.c->Parts().account->Apply(admin);
  for (auto got : {f.c->Stats().GetConnectionLog(list[0]->id()), f.c->Stats().GetProfileLog("p1"),
                   f.c->Stats().GetTitleLog("t1")}) {
    ASSERT_TRUE(got.Ok()) << got.Err().Text();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].Text, "routed");
    EXPECT_EQ((*got)[0].At, 1700000000000);
  }
  ASSERT_TRUE(f.c->Stats().GetProfileLog("").Ok());
  EXPECT_TRUE(f.c->Stats().GetProfileLog("")->empty());
  EXPECT_FALSE(f.c->Stats().GetConnectionLog("not an id").Ok());
}

// A meter that lists one flow and keeps what it was told.
struct OneFlowMeter : trackers::TrafficMeter {
  adapter::AppTrafficSnapshot Snapshot(bool) override { return {}; }
  std::vector<adapter::TrafficConnection> Connections() override {
    adapter::TrafficConnection r;
    r.Network = "udp";
    r.LocalPort = 50123;
    r.RemoteIP = "198.51.100.7";
    return {r};
  }
  void SetGaming(bool g) override { gaming = g; }
  void SetRules(const std::vector<adapter::AppLimitRule>& r) override { limits = r.size(); }
  int64_t ProfileDelay(const std::string&, int64_t) override { return 0; }
  bool Gaming() override { return gaming; }
  std::atomic<bool> gaming{false};
  std::atomic<size_t> limits{0};
};

// The coordinator's application traffic runs on the meter it was given: the
// loop sees a routed game flow and turns gaming on, the all-traffic rows mark
// the flow as routed by its profile, limits reach the meter.
TEST(Coordinator, AppTrafficSeesRoutedFlows) {
  auto meter = std::make_shared<OneFlowMeter>();
  Fixture f({"a.test"}, meter);
  std::atomic<int> gaming_on{0};
  f.c->Messages().Listen([&](std::string_view event, const std::any& value) {
    if (event == "gaming-state" && std::any_cast<bool>(value)) gaming_on++;
  });
  auto profile = std::make_shared<data::Profile>();
  profile->set_id("p1");
  profile->set_flags(data::PROFILE_GAME_PACKET);
  adapter::InboundContext m;
  m.Network = "udp";
  m.Inbound = "tun-in";
  m.Source = common::metadata::SocksaddrFrom(common::netip::Addr::V4(10, 0, 0, 2), 50123);
  m.Profile = profile;
  auto pair = common::socket::StreamPair();
  ASSERT_TRUE(pair.Ok());
  auto tracked = f.c->RoutedConnection(f.ctx, pair->first, m, nullptr, nullptr);

  auto rows = f.c->Apps().SetAllTrafficWatch("w", true);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].Routed);
  EXPECT_EQ(rows[0].ProfileID, "p1");
  EXPECT_EQ(rows[0].Rule, "direct");
  f.c->Apps().SetAppLimits({adapter::AppLimitRule{.ID = "l1"}});
  EXPECT_EQ(meter->limits.load(), 1u);
  EXPECT_TRUE(Eventually([&] {
    f.clock.Advance(std::chrono::seconds(1));
    return gaming_on.load() > 0;
  }));
  EXPECT_TRUE(f.c->GameMode().Gaming());
  auto id = f.c->Stats().Connections().at(0)->id();
  EXPECT_EQ(f.c->Stats().GetConnectionDetails(id)->Mode, "single");

  // The coordinator's own chart store: the chart loop's samples (once a
  // second on its clock) give the connection its traffic series. The loop
  // alone samples, so the data keeps coming until one of its samples after
  // the first has counted some.
  auto chart = f.c->Charts().GetConnectionChart(id, "1m");
  ASSERT_TRUE(chart);
  EXPECT_TRUE(chart->Traffic.Series.empty());
  auto counted = [&] {
    chart = f.c->Charts().GetConnectionChart(id, "1m");
    return chart && chart->Traffic.Series.size() == 1 && chart->Traffic.Stats.PeakDownload > 0;
  };
  for (int i = 0; i < 100 && !counted(); i++) {  // the chart shows a minute: 50 s of fake time at most
    ASSERT_FALSE(tracked->Write(common::io::AsBytes(std::string(1000, 'd'))).err);
    f.clock.Advance(std::chrono::milliseconds(500));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(chart);
  ASSERT_EQ(chart->Traffic.Series.size(), 1u);
  EXPECT_EQ(chart->Traffic.Series[0].Name, "connection");
  EXPECT_GT(chart->Traffic.Stats.PeakDownload, 0);
  (void)tracked->Close();
}

// A meter that counts the throttle's questions.
struct DelayMeter : OneFlowMeter {
  int64_t ProfileDelay(const std::string&, int64_t) override {
    asked++;
    return 0;
  }
  std::atomic<int> asked{0};
};

// The engine's copy tasks may carry a tracked connection after the
// coordinator has gone: its hooks find nothing then, and the tracker still
// counts and closes.
// A relayed connection's tracker hands its route to the route observer:
// watched with its connection while it lives, its traffic reported, gone
// with the last connection.
TEST(Coordinator, RelayedConnectionsAreWatched) {
  runtime::FakeClock clock;
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  CoordinatorOptions o;
  o.clock = &clock;
  o.startup_out = nullptr;
  o.hardware_root = "/nonexistent";
  o.app_traffic = std::make_shared<OneFlowMeter>();
  auto c = Coordinator::New(ctx, o);
  auto profile = std::make_shared<data::Profile>();
  profile->set_id("p1");
  profile->set_flags(data::PROFILE_GAME_PACKET);
  auto route = std::make_shared<data::RelayRoute>();
  route->set_tag("relay1-ipv6-udp");
  route->add_routes()->add_hops()->set_ip("192.0.2.1");
  adapter::InboundContext m;
  m.Network = "udp";
  m.Profile = profile;
  m.RelayRoute = std::shared_ptr<const data::RelayRoute>(route);
  auto pair = common::socket::StreamPair();
  ASSERT_TRUE(pair.Ok());
  auto tracked = c->RoutedConnection(ctx, pair->first, m, nullptr, nullptr);
  auto status = c->Monitoring().GetRouteMonitoringData();
  ASSERT_EQ(status.TotalRoutes, 1);
  EXPECT_EQ(status.Routes[0].RouteTag, "relay1-ipv6-udp");
  EXPECT_EQ(status.Routes[0].NodeId, "relay1");
  EXPECT_EQ(status.Routes[0].Connections, 1);
  EXPECT_EQ(status.Routes[0].NodeRoutes, 1);
  ASSERT_FALSE(tracked->Write(common::io::AsBytes(std::string(300, 'd'))).err);
  auto a = c->Parts().observer.get()->Routes().Activity("relay1-ipv6-udp");
  ASSERT_NE(a, nullptr);
  {
    std::shared_lock lock(a->Mutex);
    EXPECT_EQ(a->LastDownload, 300);
    EXPECT_EQ(a->ProbeInterval, std::chrono::milliseconds(500));
  }
  // A connection whose route is tagged with the bare relay id: its keys by
  // destination family and network (a domain destination counts as IPv4).
  auto bare = std::make_shared<data::RelayRoute>(*route);
  bare->set_tag("relay1");
  adapter::InboundContext d = m;
  d.RelayRoute = std::shared_ptr<const data::RelayRoute>(bare);
  d.Destination = common::metadata::Socksaddr{};
  d.Destination.Fqdn = "game.test";
  auto pair2 = common::socket::StreamPair();
  ASSERT_TRUE(pair2.Ok());
  auto other = c->RoutedConnection(ctx, pair2->first, d, nullptr, nullptr);
  EXPECT_EQ(activeRelayTagsForNode(c->Parts(), "relay1"), (std::vector<std::string>{"relay1-ipv4-udp"}));
  (void)other->Close();
  (void)tracked->Close();
  EXPECT_EQ(c->Monitoring().GetRouteMonitoringData().TotalRoutes, 0);
  EXPECT_TRUE(c->Monitoring().GetLatestRouteProbes().empty());
  cancel();
  (void)c->Close();
}

// A coordinator that builds its own chart store, on a fake clock, its probes
// answered by a scripted peer, eth0 its one verified interface, and one
// tracked connection of multipath game profile p1 on a relay route with one
// path through each entry.
struct TrackedRelayRun {
  const std::string tag = "relayA-ipv4-udp";
  runtime::FakeClock clock;
  runtime::Context ctx;
  runtime::CancelFunc cancel;
  std::shared_ptr<common::logger::testing::RecordingLogger> log =
      std::make_shared<common::logger::testing::RecordingLogger>();
  std::shared_ptr<observer::testing::Peer> peer = std::make_shared<observer::testing::Peer>();
  std::shared_ptr<Coordinator> c;
  std::shared_ptr<adapter::Conn> tracked;
  common::uuid::UUID conn{};

  explicit TrackedRelayRun(const std::vector<std::string>& entries) {
    std::tie(ctx, cancel) = runtime::WithCancel(runtime::Background());
    CoordinatorOptions o;
    o.clock = &clock;
    o.logger = log;
    o.startup_out = nullptr;
    o.hardware_root = "/nonexistent";
    o.app_traffic = std::make_shared<OneFlowMeter>();
    c = Coordinator::New(ctx, o);
    c->Parts().probe_pinger_hook = peer->Hook();
    common::control::Interface eth;
    eth.Name = "eth0";
    eth.Index = 2;
    c->Parts().interfaces->SetAvailableInterfaces({eth}, {});
    auto profile = std::make_shared<data::Profile>();
    profile->set_id("p1");
    profile->set_flags(data::PROFILE_GAME_PACKET | data::PROFILE_MULTIPATH);
    auto state = std::make_shared<data::ProfileState>();
    state->set_profileid("p1");
    state->set_route_connections(2);
    state->add_network_interfaces("eth0");
    auto route = std::make_shared<data::RelayRoute>();
    route->set_tag(tag);
    for (const auto& entry : entries) {
      auto* p = route->add_routes();
      p->add_hops()->set_ip(entry);
      p->set_udp_available(true);
      p->set_tcp_available(true);
    }
    adapter::InboundContext m;
    m.Network = "udp";
    m.Profile = profile;
    m.ProfileState = state;
    m.RelayRoute = std::shared_ptr<const data::RelayRoute>(route);
    auto pair = common::socket::StreamPair();
    if (pair.Ok()) tracked = c->RoutedConnection(ctx, pair->first, m, nullptr, nullptr);
    conn.bytes[0] = 7;
  }
  ~TrackedRelayRun() {
    if (tracked) (void)tracked->Close();
    cancel();
    (void)c->Close();
    // A probe round the lag repair started reads this run's clock: its task
    // ends before the clock goes.
    EXPECT_TRUE(Eventually([&] { return c->RunningTasks() == 0; }));
  }
  void ReportLeg(const char* network, const char* entry) {
    c->Selection().SetRelaySessionLegs("p1", tag, conn,
                                       std::vector<adapter::RelayLeg>{{"eth0", network, entry, false}});
  }
};

// The route observer's probes follow the legs the tunnel reports (one TCP
// leg, where the plan for eth0 would probe both paths) and their results
// reach the coordinator's own charts.
TEST(Coordinator, ProbesFollowTheReportedLegsIntoItsOwnCharts) {
  TrackedRelayRun r({"192.0.2.1", "192.0.2.2"});
  ASSERT_NE(r.tracked, nullptr);
  r.ReportLeg("tcp", "192.0.2.2");

  auto [targets, ok] = r.c->Parts().observer.get()->syncProbePool(r.tag);
  EXPECT_TRUE(ok);
  std::vector<std::string> on_eth0;
  for (const auto& t : targets) {
    if (t.iface == "eth0") on_eth0.push_back(t.network + "|" + t.pathKey + (t.alt ? " alt" : ""));
  }
  EXPECT_EQ(on_eth0, (std::vector<std::string>{"tcp|192.0.2.2"}));

  r.c->Parts().observer.get()->forceProbeRoute(r.tag);
  auto* store = r.c->Parts().options.chart_store.get();
  ASSERT_NE(store, nullptr);
  std::lock_guard lock(store->mu);
  auto route = store->routes.find(r.tag);
  EXPECT_TRUE(route != store->routes.end() && route->second.count(charts::SeriesKey("eth0", "tcp", "192.0.2.2")))
      << "the round's results are not in the route charts";
}

// A live leg that fails every probe for 30 s is repaired: its profile is
// re-planned on that interface only.
TEST(Coordinator, ADeadLegReplansItsProfileThere) {
  TrackedRelayRun r({"192.0.2.2"});
  ASSERT_NE(r.tracked, nullptr);
  r.peer->Set("192.0.2.2", {.fail = true});
  r.ReportLeg("udp", "192.0.2.2");
  r.c->Parts().observer.get()->forceProbeRoute(r.tag);
  r.clock.Advance(29s);
  r.ReportLeg("udp", "192.0.2.2");
  r.c->Parts().observer.get()->forceProbeRoute(r.tag);
  EXPECT_EQ(r.c->Optimization().ProfileReplanGenerationOn("p1", "eth0"), 0u) << "dead for 29 s only";
  r.clock.Advance(1s);
  r.ReportLeg("udp", "192.0.2.2");
  r.c->Parts().observer.get()->forceProbeRoute(r.tag);
  bool replanned = false;
  for (int i = 0; i < 500 && !replanned; i++) {
    replanned = r.c->Optimization().ProfileReplanGenerationOn("p1", "eth0") > 0;
    if (!replanned) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(replanned);
  EXPECT_EQ(r.log->Containing(common::logger::Level::kInfo, "auto route repair: dead leg on " + r.tag + " via eth0").size(),
            1u)
      << ::testing::PrintToString(r.log->Messages(common::logger::Level::kInfo));
}

TEST(Coordinator, TrackersOutliveTheCoordinator) {
  runtime::FakeClock clock;
  auto meter = std::make_shared<DelayMeter>();
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  CoordinatorOptions o;
  o.clock = &clock;
  o.startup_out = nullptr;
  o.hardware_root = "/nonexistent";
  o.app_traffic = meter;
  auto c = Coordinator::New(ctx, o);
  auto profile = std::make_shared<data::Profile>();
  profile->set_id("p1");
  profile->set_flags(data::PROFILE_HIGH_TRAFFIC);
  adapter::InboundContext m;
  m.Network = "tcp";
  m.Profile = profile;
  auto pair = common::socket::StreamPair();
  ASSERT_TRUE(pair.Ok());
  auto tracked = c->RoutedConnection(ctx, pair->first, m, nullptr, nullptr);
  ASSERT_FALSE(tracked->Write(common::io::AsBytes(std::string(100, 'd'))).err);
  EXPECT_EQ(meter->asked.load(), 1) << "the throttle asks the meter while the coordinator lives";

  cancel();
  (void)c->Close();
  ASSERT_TRUE(Eventually([&] { return c->RunningTasks() == 0; }));
  std::weak_ptr<Coordinator> gone = c;
  c.reset();
  ASSERT_TRUE(gone.expired());
  ASSERT_FALSE(tracked->Write(common::io::AsBytes(std::string(100, 'd'))).err);
  EXPECT_EQ(meter->asked.load(), 1);
  auto* t = dynamic_cast<trackers::Tracker*>(tracked.get());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Metadata().Download(), 200);
  EXPECT_FALSE(tracked->Close());
}

// The user's data switches the title on and brings the profile's own state:
// every held title state is applied, so the profile gets its rule; a pushed
// profile state switching it off removes it. Undecodable data changes
// nothing.
TEST(Coordinator, UserDataAndPushedStatesApplyTheirProfiles) {
#if defined(__SANITIZE_THREAD__)
  // Parsing any map field crashes in this build: the uninstrumented
  // libprotobuf and the instrumented generated code disagree.
  GTEST_SKIP() << "map fields do not parse under ThreadSanitizer here";
#endif
  Fixture f;
  ASSERT_FALSE(f.c->Parts().session->Connect());
  auto push = [&](data::ServerMessage type, const google::protobuf::Message& payload) {
    data::SMCMessage m;
    m.set_type(type);
    m.set_success(true);
    m.set_payload(payload.SerializeAsString());
    f.server.Push(m);
  };
  data::Title title;
  title.set_id("t1");
  title.set_enabled(true);
  push(data::BROADCAST_TITLE_UPDATE, title);
  ASSERT_TRUE(Eventually([&] { return f.c->Catalogue().GetTitle("t1") != nullptr; }));
  data::Profile profile;
  profile.set_id("p1");
  profile.set_title_id("t1");
  profile.set_route_action("route");
  profile.set_rule(R"({"version":1,"rules":[{"domain_suffix":["game.example"]}]})");
  push(data::BROADCAST_PROFILE_UPDATE, profile);
  ASSERT_TRUE(Eventually([&] { return f.c->Catalogue().GetProfile("p1") != nullptr; }));
  EXPECT_FALSE(f.HasRule("p1"));

  data::UserData user;
  auto& ts = (*user.mutable_title_states())["t1"];
  ts.set_titleid("t1");
  ts.set_active(true);
  auto& ps = (*user.mutable_profile_states())["p1"];
  ps.set_profileid("p1");
  ps.set_active(true);
  user.mutable_client_info()->set_country("NL");
  user.mutable_update()->mutable_last_update_at()->set_seconds(1700000000);
  push(data::CMD_USER_DATA, user);
  ASSERT_TRUE(Eventually([&] { return f.HasRule("p1"); }));
  ASSERT_NE(f.c->Parts().user_data->GetClientInfo(), nullptr);
  EXPECT_EQ(f.c->Parts().user_data->GetClientInfo()->country(), "NL");
  ASSERT_NE(f.c->Parts().user_data->GetTitleState("t1"), nullptr);
  EXPECT_EQ(f.c->Data().GetProfileState("p1")->titleid(), "t1");
  EXPECT_EQ(f.c->Parts().catalog->Marks().Watermark(data::UPDATE_TYPE_USER_DATA),
            runtime::WallTime(std::chrono::seconds(1700000000)));

  data::SMCMessage bad;
  bad.set_type(data::CMD_USER_DATA);
  bad.set_payload("\xff\xff");
  EXPECT_EQ(f.c->Parts().user_data->HandleUserData(bad).Text(), "unmarshal user data");
  EXPECT_NE(f.c->Parts().user_data->GetClientInfo(), nullptr);

  ps.set_active(false);
  ps.set_titleid("t1");
  push(data::CMD_USER_PROFILE_STATE, ps);
  EXPECT_TRUE(Eventually([&] { return !f.HasRule("p1"); }));
}

// The tunnel finds the dead-entry record and the lag fix through the
// coordinator's contracts: a ban on one of two internets filters legs
// there only, the admin view lists it and clearing it lifts it; the lag
// fix raises the generations the planner reads.
TEST(Coordinator, DeadEntriesAndReplansThroughTheContracts) {
  Fixture f;
  common::control::Interface eth, wlan;
  eth.Name = "eth0";
  wlan.Name = "wlan0";
  f.c->Parts().interfaces->SetAvailableInterfaces({eth, wlan}, {});
  std::shared_ptr<adapter::Coordinator> as_contract = f.c;
  auto* reporter = adapter::OptionalOf(as_contract).dead_entry_reporter;
  auto* filter = adapter::OptionalOf(as_contract).dead_entry_filter;
  ASSERT_NE(reporter, nullptr);
  ASSERT_NE(filter, nullptr);
  reporter->ReportDeadEntry("relayA-ipv4-udp", "10.8.0.1", "wlan0|conn-a");
  reporter->ReportDeadEntry("relayA-ipv4-udp", "10.8.0.1", "wlan0|conn-b");

  auto path = [](std::vector<std::string> hops) {
    auto r = std::make_shared<data::NodeRoute>();
    for (auto& h : hops) r->add_hops()->set_ip(h);
    return std::shared_ptr<const data::NodeRoute>(r);
  };
  adapter::RefList<data::NodeRoute> legs{path({"10.8.0.1", "10.9.0.1"}), path({"10.7.0.1", "10.9.0.1"})};
  EXPECT_EQ(filter->RoutesUsableOn("relayA-ipv4-tcp", "wlan0", legs).size(), 1u);
  EXPECT_EQ(filter->RoutesUsableOn("relayA-ipv4-tcp", "eth0", legs).size(), 2u);
  auto rows = f.c->Selection().DeadServers();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Key, "relayA|10.8.0.1|wlan0");
  EXPECT_EQ(rows[0].Network, "wlan0");
  EXPECT_EQ(rows[0].RelayName, "relayA");  // no node of that id
  EXPECT_EQ(rows[0].Until - rows[0].Since, 600'000);
  EXPECT_EQ(rows[0].Reason, "two sessions saw it carry nothing to this relay on wlan0: left out of legs on wlan0 only");
  EXPECT_TRUE(f.c->Selection().ClearDeadServer("entry", rows[0].Key));
  EXPECT_EQ(filter->RoutesUsableOn("relayA-ipv4-tcp", "wlan0", legs).size(), 2u);
  EXPECT_TRUE(f.c->Selection().DeadServers().empty());

  f.c->Monitoring().FixProfileLag("p1");
  f.c->Monitoring().FixProfileLag("p1");
  EXPECT_EQ(f.c->Optimization().ProfileReplanGeneration("p1"), 2u);
  f.c->Optimization().AutoFixProfileLagOn("p1", {"wlan0"});
  f.c->Optimization().AutoFixProfileLagOn("p1", {"wlan0"});
  EXPECT_EQ(f.c->Optimization().ProfileReplanGenerationOn("p1", "wlan0"), 1u);
  EXPECT_EQ(f.c->Optimization().ProfileReplanGenerationOn("p1", "eth0"), 0u);
}

TEST(Coordinator, LagRepairThroughTheContracts) {
  Fixture f;
  std::vector<adapter::RelayPathEvent> events;
  f.c->Messages().Listen([&](std::string_view event, const std::any& value) {
    if (event != "relay-path") return;
    std::lock_guard lock(f.mu);
    events.push_back(std::any_cast<adapter::RelayPathEvent>(value));
  });
  std::shared_ptr<adapter::Coordinator> as_contract = f.c;
  auto* demoter = adapter::OptionalOf(as_contract).path_demoter;
  auto* mover = adapter::OptionalOf(as_contract).path_mover;
  auto* reporter = adapter::OptionalOf(as_contract).link_quality;
  ASSERT_NE(demoter, nullptr);
  ASSERT_NE(mover, nullptr);
  ASSERT_NE(reporter, nullptr);
  EXPECT_FALSE(demoter->PathDemoted("eth0", "10.8.0.1->10.9.0.1", "udp"));
  f.c->Parts().lag_repair.get()->moveLegsOff("relayA-ipv4-udp", "10.7.0.1->10.9.0.1", f.clock.Now(),
                                             {"eth0", "udp", "10.8.0.1->10.9.0.1", 0, 0, true});
  EXPECT_TRUE(demoter->PathDemoted("eth0", "10.8.0.1->10.9.0.1", "udp"));
  EXPECT_FALSE(demoter->PathDemoted("eth0", "10.8.0.1->10.9.0.1", "tcp"));
  EXPECT_EQ(mover->PathMoveTarget("eth0", "10.8.0.1->10.9.0.1", "udp"), "10.7.0.1->10.9.0.1");

  // A session's leg pings mark its leg as measured for the live rounds.
  common::uuid::UUID conn{};
  conn.bytes[0] = 9;
  f.c->Selection().SetRelaySessionLegs("p1", "relayA-ipv4-udp", conn,
                           std::vector<adapter::RelayLeg>{{"eth0", "udp", "10.8.0.1->10.9.0.1", false}});
  auto q = std::make_shared<adapter::LinkQuality>();
  q->At = std::chrono::duration_cast<std::chrono::milliseconds>(f.clock.Wall().time_since_epoch()).count();
  adapter::LegQuality leg;
  leg.Iface = "eth0";
  leg.Network = "udp";
  leg.PathKey = "10.8.0.1->10.9.0.1";
  leg.Probe = {90, 25, 35, 3, 1};
  q->Legs = {leg};
  reporter->SetRelaySessionQuality("p1", conn, q);
  EXPECT_TRUE(f.c->Parts().leg_probes->fresh("relayA-ipv4-udp", "eth0", "udp", "10.8.0.1->10.9.0.1", q->At + 3000));
  EXPECT_FALSE(f.c->Parts().leg_probes->fresh("relayA-ipv4-udp", "eth0", "udp", "10.8.0.1->10.9.0.1", q->At + 3001));

  adapter::RelayPathEvent e;
  e.Kind = "session-gave-up";
  e.RouteTag = "relayA-ipv4-udp";
  f.c->Selection().NotifyRelayPathEvent(e);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(f.mu);
    return !events.empty();
  }));
  std::lock_guard lock(f.mu);
  EXPECT_EQ(events[0].ID.size(), 36u);
  EXPECT_EQ(events[0].Timestamp.time, f.clock.Wall());
  EXPECT_EQ(events[0].RouteTag, "relayA-ipv4-udp");
}

TEST(Coordinator, HeadersOfEveryRequest) {
  Fixture f;
  auto h = f.c->Parts().session->DeviceHTTPHeaders(std::string("a.test"));
  std::map<std::string, std::string> m(h.begin(), h.end());
  EXPECT_EQ(m["Authorization"], "Bearer token");
  EXPECT_EQ(m["User-Agent"], "Velkor-Desktop/1.0");
  EXPECT_EQ(m["X-Version"], "unknown");
  EXPECT_EQ(m["X-CPU"], "Unknown CPU");
  EXPECT_EQ(m["X-GPU"], "Unknown GPU");
  EXPECT_EQ(m["X-Baseboard"], "");
  EXPECT_EQ(m["Host"], "a.test");
  EXPECT_EQ(m.count("X-Device-Virtual"), 0u);
}

TEST(SystemInfo, FormatMemory) {
  struct {
    int64_t bytes;
    const char* text;
  } cases[] = {{17179869184, "16GB"}, {16000000000, "15GB"}, {1048575, "1024KB"}, {1048576, "1MB"},
               {0, "unknown"},        {-1, "unknown"},       {1, "1KB"},          {1LL << 60, "1EB"}};
  for (const auto& c : cases) EXPECT_EQ(FormatMemory(c.bytes), c.text) << c.bytes;
}

// procfs, sysfs and the PCI names under a fixture root; a missing source
// gives the fallback texts.
TEST(SystemInfo, ReadsUnderARoot) {
  fs::path root = fs::temp_directory_path() / ("velkor-sysinfo-" + std::to_string(getpid()));
  auto put = [&](const std::string& rel, const std::string& text) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << text;
  };
  put("proc/cpuinfo",
      "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Test CPU @ 3.00GHz\n\n"
      "processor\t: 1\nmodel name\t: Other CPU\n");
  put("sys/bus/pci/devices/0000:00:02.0/class", "0x060000\n");
  put("sys/bus/pci/devices/0000:01:00.0/class", "0x030000\n");
  put("sys/bus/pci/devices/0000:01:00.0/vendor", "0x10de\n");
  put("sys/bus/pci/devices/0000:01:00.0/device", "0x2684\n");
  put("usr/share/hwdata/pci.ids",
      "# list\n10de  Test Vendor\n\t1234  Other Card\n\t2684  Test Card 4090\n\t\t1043 889f  Sub\n");
  put("sys/class/dmi/id/board_vendor", "Board Inc.\n");
  put("sys/class/dmi/id/board_serial", "unknown\n");
  put("sys/class/dmi/id/board_version", "Rev 1\n");
  put("sys/class/dmi/id/board_name", "B650\n");
  put("proc/meminfo", "MemTotal:       16303460 kB\nMemFree: 1 kB\n");
  put("sys/devices/system/memory/block_size_bytes", "8000000\n");
  for (int i = 0; i < 128; ++i) put("sys/devices/system/memory/memory" + std::to_string(i) + "/online", "1\n");

  runtime::FakeClock clock;
  auto info = LoadSystemInfo(root.string(), clock);
  EXPECT_EQ(info.cpu, "Test CPU @ 3.00GHz");
  EXPECT_EQ(info.gpu, "Test Card 4090");
  EXPECT_EQ(info.board, "baseboard vendor=Board Inc. version=Rev 1 product=B650");
  EXPECT_EQ(info.memory, "memory (16GB physical, 16GB usable)");

  fs::remove(root / "proc/cpuinfo");
  put("usr/share/hwdata/pci.ids", "10de  Test Vendor\n");
  EXPECT_EQ(ReadCPU(root.string()), std::nullopt);
  EXPECT_EQ(ReadGPU(root.string()), "Test Vendor");
  fs::remove_all(root);
}

// Text the kernel would never write reads as unknown, never as an end of
// the program: numbers past 64 bits, words, and block sizes that overflow.
TEST(SystemInfo, BadNumbersReadAsUnknown) {
  fs::path root = fs::temp_directory_path() / ("velkor-sysinfo-bad-" + std::to_string(getpid()));
  auto put = [&](const std::string& rel, const std::string& text) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << text;
  };
  struct Case {
    std::string meminfo, block;
    int blocks;
    std::string want;
  } cases[] = {
      {"MemTotal: 99999999999999999999 kB\n", "8000000", 0, "memory (unknown physical, unknown usable)"},
      {"MemTotal: 9223372036854775807 kB\n", "", 0, "memory (unknown physical, unknown usable)"},
      {"MemTotal: lots\n", "zz", 2, "memory (unknown physical, unknown usable)"},
      {"MemTotal: 1048576 kB\n", "not hex", 2, "memory (1GB physical, 1GB usable)"},
      {"MemTotal: 1048576 kB\n", "fffffffffffffffffff", 2, "memory (1GB physical, 1GB usable)"},
      {"MemTotal: 1048576 kB\n", "7fffffffffffffff", 2, "memory (1GB physical, 1GB usable)"},
      {"MemTotal: 1048576 kB\n", "0x40000000", 2, "memory (2GB physical, 1GB usable)"},
  };
  for (const auto& c : cases) {
    fs::remove_all(root);
    put("proc/meminfo", c.meminfo);
    if (!c.block.empty()) put("sys/devices/system/memory/block_size_bytes", c.block + "\n");
    for (int i = 0; i < c.blocks; ++i) put("sys/devices/system/memory/memory" + std::to_string(i) + "/online", "1\n");
    EXPECT_EQ(ReadMemory(root.string()), c.want) << c.meminfo << " " << c.block;
  }
  fs::remove_all(root);
}

// The location monitors are emitted on the internet ping loop's tick, one
// emission per tick after its pass; without the checks there is no such
// loop and they keep a 500 ms beat of their own.
TEST(Coordinator, LocationMonitorsBeatWithTheInternetPingLoop) {
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  int passes = 0;
  bool open = false;
  auto passes_now = [&] {
    std::lock_guard lock(gate_mu);
    return passes;
  };
  // A loop's ticker is made by its task: advance until pred holds.
  auto advance_until = [](DueClock& clock, const std::function<bool()>& pred) {
    for (int i = 0; i < 40 && !pred(); i++) {
      clock.Advance(std::chrono::milliseconds(500));
      for (int j = 0; j < 100 && !pred(); j++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
  };
  // Counted by listeners that outlive the fixtures' scopes.
  std::atomic<int> located{0}, quiet_located{0};
  {
    Fixture f({"a.test"}, nullptr, [&](CoordinatorOptions& o) {
      o.internet_checks = true;
      // The pass of the third tick waits for the test: the first two ticks
      // have then ended with every emission they made.
      o.internet_health_ping = [&] {
        std::unique_lock lock(gate_mu);
        if (++passes == 3) gate_cv.wait_for(lock, std::chrono::seconds(10), [&] { return open; });
      };
    });
    f.c->Messages().Listen([&](std::string_view event, const std::any&) {
      if (event == "location-monitor") ++located;
    });
    ASSERT_TRUE(f.c->Charts().SetLocationMonitor("w", "DE|berlin", "1m", "en", false));
    for (int n = 1; n <= 3; n++) ASSERT_TRUE(advance_until(f.clock, [&] { return passes_now() >= n; })) << n;
    EXPECT_TRUE(Eventually([&] { return f.c->Parts().events->Pending() == 0; }));
    EXPECT_EQ(located.load(), 2) << "one emission per finished tick, no beat of their own";
    std::lock_guard lock(gate_mu);
    open = true;
    gate_cv.notify_all();
  }
  Fixture quiet;
  quiet.c->Messages().Listen([&](std::string_view event, const std::any&) {
    if (event == "location-monitor") ++quiet_located;
  });
  ASSERT_TRUE(quiet.c->Charts().SetLocationMonitor("w", "DE|berlin", "1m", "en", false));
  EXPECT_TRUE(advance_until(quiet.clock, [&] { return quiet_located.load() > 0; }));
}

// A connection routed by p1's rule as the router hands it over: the
// program's path given, its far end returned for the test to watch.
struct RoutedStream {
  std::shared_ptr<adapter::Conn> tracked;
  std::shared_ptr<common::socket::StreamConn> peer;

  static RoutedStream Of(Fixture& f, const std::shared_ptr<adapter::Rule>& rule, const std::string& program) {
    auto pair = common::socket::StreamPair();
    EXPECT_TRUE(pair.Ok());
    adapter::InboundContext m;
    m.Network = "tcp";
    m.Inbound = "tun-in";
    auto info = std::make_shared<process::Info>();
    info->ProcessPath = program;
    m.ProcessInfo = info;
    return {f.c->RoutedConnection(f.ctx, pair->first, m, rule, nullptr), pair->second};
  }
  // The coordinator closed it: the far end's read ends with an error that is
  // not the time-out.
  bool Closed() {
    (void)peer->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(30));
    uint8_t b;
    auto r = peer->Read(common::io::Bytes(&b, 1));
    return r.n == 0 && r.err && !common::exceptions::IsTimeout(r.err);
  }
};

// The user's switch as the front end sends it: the own state saved, then
// applied.
void SwitchProfile(Fixture& f, bool on) {
  auto state = std::make_shared<data::ProfileState>();
  state->set_profileid("p1");
  state->set_titleid("t1");
  state->set_active(on);
  EXPECT_FALSE(f.c->Data().SaveProfileState(state));
  EXPECT_FALSE(f.c->Data().ApplyProfileState(state));
}

// Switching a routed profile on again tells its running relay sessions to
// re-plan; switching it off removes its rule and closes its connections.
TEST(Coordinator, SwitchingAProfileTellsItsRelaySessionsAndOffClosesItsConnections) {
  Fixture f;
  auto rule = f.ServeProfile(R"({"version":1,"rules":[{"process_name":["game.exe"]}]})");
  ASSERT_TRUE(rule);
  auto conn = RoutedStream::Of(f, rule, "/opt/games/game.exe");
  ASSERT_EQ(f.c->Stats().Connections().size(), 1u);
  std::atomic<bool> told{false};
  f.c->Selection().RegisterRelayRouteSession("r1-ipv4-udp", "p1", common::uuid::NewV6(),
                                             [&](Ref<data::RelayRoute> route) {
                                               if (!route) told = true;
                                             });

  SwitchProfile(f, true);
  EXPECT_TRUE(told.load());
  EXPECT_EQ(f.c->Stats().Connections().size(), 1u) << "a routed profile switched on keeps its connections";

  SwitchProfile(f, false);
  EXPECT_TRUE(Eventually([&] { return !f.HasRule("p1"); }));
  ASSERT_TRUE(Eventually([&] { return f.c->Stats().Connections().empty(); }));
  EXPECT_TRUE(conn.Closed());
}

// A flow the router sent direct while the profile was off keeps its route
// when the profile is switched on: its relay issue names the profile, so the
// player is told; other direct flows, and the profile's own, carry none.
TEST(Coordinator, ADirectFlowOfAProfileSwitchedOnIsNamed) {
  Fixture f;
  auto rule = f.ServeProfile(R"({"version":1,"rules":[{"process_name":["game.exe"]}]})");
  ASSERT_TRUE(rule);
  SwitchProfile(f, false);
  ASSERT_TRUE(Eventually([&] { return !f.HasRule("p1"); }));
  auto game = RoutedStream::Of(f, nullptr, "/opt/games/game.exe");
  auto chat = RoutedStream::Of(f, nullptr, "/opt/tools/chat.exe");
  ASSERT_EQ(f.c->Stats().Connections().size(), 2u);
  auto id_of = [&](const std::string& program) {  // of the direct one
    for (const auto& c : f.c->Stats().Connections())
      if (c->process() == program && c->profile_id().empty()) return c->id();
    return std::string();
  };
  EXPECT_TRUE(f.c->Stats().ConnectionRelayIssues().empty()) << "off: nothing would carry them";

  SwitchProfile(f, true);
  auto carried = RoutedStream::Of(f, rule, "/opt/games/game.exe");
  auto issues = f.c->Stats().ConnectionRelayIssues();
  ASSERT_EQ(issues.size(), 1u);
  const auto& issue = issues[id_of("/opt/games/game.exe")];
  EXPECT_EQ(issue.Code, "opened_before_profile");
  EXPECT_EQ(issue.Detail, "p1");

  SwitchProfile(f, false);
  EXPECT_TRUE(Eventually([&] { return f.c->Stats().ConnectionRelayIssues().empty(); }));
  for (auto* c : {&game, &chat, &carried}) (void)c->tracked->Close();
}

// A game refused while it sends has each refusal replace the last one to the
// same place, as often as it sends: however the listing meets them, every
// refused connection it names comes with its relay issue (the pages take one
// without as not refused, and show the internet's ping as the game's).
TEST(Coordinator, ARefusedConnectionIsListedWithItsIssueWhileRefusalsReplaceIt) {
  Fixture f;
  auto rule = f.ServeProfile(R"({"version":1,"rules":[{"process_name":["game.exe"]}]})");
  ASSERT_TRUE(rule);
  std::atomic<bool> done{false};
  std::thread refusals([&] {
    for (int i = 0; i < 3000; i++) {
      auto pair = common::socket::StreamPair();
      if (!pair.Ok()) break;
      adapter::InboundContext m;
      m.Network = "tcp";
      m.Inbound = "tun-in";
      m.RelayIssue = {"no_relay_available", ""};
      (void)f.c->RoutedConnection(f.ctx, pair->first, m, rule, nullptr)->Close();
    }
    done = true;
  });
  int refused = 0;
  std::set<std::string> bare;
  while (!done) {
    auto listing = f.c->Stats().ListConnections();
    for (const auto& c : listing.connections) {
      if (c->end() == 0) continue;
      refused++;
      if (!listing.relay_issues.contains(c->id())) bare.insert(c->id());
    }
  }
  refusals.join();
  EXPECT_GT(refused, 0);
  EXPECT_TRUE(bare.empty()) << bare.size() << " of " << refused << " refused connections listed without their issue";
  EXPECT_EQ(f.c->Stats().ListConnections().relay_issues.size(), 1u) << "one place, one refused connection";
}

// A profile whose action is not "route" (its programs go direct) closes,
// when applied, its tracked connections of the programs it names, and only
// those.
TEST(Coordinator, ADirectProfileClosesItsProgramsConnectionsWhenApplied) {
  Fixture f;
  auto rule = f.ServeProfile(R"({"version":1,"rules":[{"process_name":["game.exe"]}]})", "direct");
  ASSERT_TRUE(rule);
  auto game = RoutedStream::Of(f, rule, "/opt/games/game.exe");
  auto other = RoutedStream::Of(f, rule, "/opt/tools/chat.exe");
  // (An application of the profile's push may still be running and close
  // the game's connection first: the same effect.)
  SwitchProfile(f, true);
  EXPECT_TRUE(game.Closed());
  ASSERT_TRUE(Eventually([&] { return f.c->Stats().Connections().size() == 1; }));
  EXPECT_EQ(f.c->Stats().Connections()[0]->process(), "/opt/tools/chat.exe");
  (void)other.tracked->Close();
}

// An account or node-group push makes the coordinator ask for the server
// route table again, once the refetch delay has passed on its clock (and
// before the refresh loop's own period).
TEST(Coordinator, AccountAndNodeGroupPushesRefetchTheRouteTable) {
  static_assert(kRoutesRefetchDelay < kRoutesRefreshPeriod);
  for (auto push : {data::BROADCAST_ACCOUNT_UPDATE, data::BROADCAST_NODE_GROUP_UPDATE}) {
    SCOPED_TRACE(data::ServerMessage_Name(push));
    Fixture f;
    ASSERT_FALSE(f.c->Parts().session->Connect());
    const int before = f.server.Count(data::UPDATE_ROUTES_DATA);
    // The clock stands still until the push has armed its refetch: a timer
    // due one delay from now (the connect's own loops fall due at others).
    const auto due = f.clock.Now() + kRoutesRefetchDelay;
    const int at_due = f.clock.ScheduledFor(due);
    data::NodeGroup group;
    group.set_id("g1");
    f.Push(push, push == data::BROADCAST_NODE_GROUP_UPDATE ? group.SerializeAsString() : "");
    ASSERT_TRUE(Eventually([&] { return f.clock.ScheduledFor(due) > at_due; }));
    const auto period = std::chrono::duration_cast<std::chrono::seconds>(kRoutesRefreshPeriod).count();
    const auto delay = std::chrono::duration_cast<std::chrono::seconds>(kRoutesRefetchDelay).count();
    int64_t asked_at = 0;
    for (int64_t s = 1; s < period && !asked_at; s++) {
      f.clock.Advance(1s);
      if (s < delay) {
        EXPECT_EQ(f.server.Count(data::UPDATE_ROUTES_DATA), before) << "not before the delay, at " << s << " s";
      } else if (Eventually([&] { return f.server.Count(data::UPDATE_ROUTES_DATA) > before; }, 2s)) {
        asked_at = s;
      }
    }
    EXPECT_GE(asked_at, delay);
  }
}

// The admin page's route list is the server's own answer to a fresh ask:
// neither stored nor moving the table's watermark.
TEST(Coordinator, GetRoutesAsksTheServerAndStoresNothing) {
  Fixture f;
  ASSERT_FALSE(f.c->Parts().session->Connect());
  const auto mark = f.c->Parts().catalog->Marks().Watermark(data::UPDATE_TYPE_ROUTES);
  const int asked = f.server.Count(data::UPDATE_ROUTES_DATA);
  f.server.SetScript([](const data::CMSMessage& m) -> std::optional<data::SMCMessage> {
    if (m.type() != data::UPDATE_ROUTES_DATA) return FakeServer::AnswerAll(m);
    data::RoutesPayload table;
    auto* r = table.add_routes();
    r->set_node_id("r1");
    r->set_edge_id("e1");
    r->set_avg_latency(12);
    table.mutable_update()->mutable_last_update_at()->set_seconds(1800000000);
    auto a = AnswerTo(m, data::CMD_ROUTES_DATA);
    a.set_payload(table.SerializeAsString());
    return a;
  });
  auto routes = f.c->Parts().data_sync->GetRoutes();
  ASSERT_TRUE(routes.Ok()) << routes.Err().Text();
  ASSERT_EQ(routes->size(), 1u);
  EXPECT_EQ((*routes)[0]->node_id(), "r1");
  EXPECT_EQ((*routes)[0]->edge_id(), "e1");
  EXPECT_EQ(f.server.Count(data::UPDATE_ROUTES_DATA), asked + 1);
  EXPECT_EQ(f.c->Parts().catalog->Marks().Watermark(data::UPDATE_TYPE_ROUTES), mark);
  EXPECT_TRUE(f.c->Parts().server_routes->serverRoutes().empty());
}

// Every time the link comes up (the first connect and each one after) the
// ticket feed catches up with what changed while it was down.
TEST(Coordinator, EachConnectCatchesTheTicketFeedUp) {
  Fixture f;
  ASSERT_FALSE(f.c->Parts().session->Connect());
  ASSERT_TRUE(Eventually([&] { return f.server.Count(data::POLL_TICKET_CHANGES) >= 1; }));
  const int polled = f.server.Count(data::POLL_TICKET_CHANGES);
  f.c->Parts().session->Disconnect();
  ASSERT_FALSE(f.c->Parts().session->Connect());
  EXPECT_TRUE(Eventually([&] { return f.server.Count(data::POLL_TICKET_CHANGES) > polled; }));
}



// Once connected, the route table's refresh loop looks at the account every
// other tick (each minute on the coordinator's clock); a record that changed
// since its last look is applied: here the administrator ability arrives.
TEST(Coordinator, TheRouteRefreshLoopAppliesAChangedAccount) {
  struct Api {
    std::mutex mu;
    int asked = 0;
    bool admin = false;
  };
  auto api = std::make_shared<Api>();
  Fixture f({"a.test"}, nullptr, [api](CoordinatorOptions& o) {
    o.api_exchange = [api](const runtime::Context&, const std::string&, common::http::Request req, runtime::Duration,
                           bool*) -> Result<common::http::Response> {
      common::http::Response res;
      res.status = 404;
      if (req.target != kDataPath) return res;
      std::lock_guard lock(api->mu);
      ++api->asked;
      res.status = 200;
      res.body = api->admin ? R"({"user":{"id":"u1"},"abilities":["user","admin"]})"
                            : R"({"user":{"id":"u1"},"abilities":["user"]})";
      return res;
    };
  });
  auto asked = [&] {
    std::lock_guard lock(api->mu);
    return api->asked;
  };
  // Second by second on the coordinator's clock, until done.
  auto advance_until = [&](auto done) {
    return Eventually([&] {
      if (done()) return true;
      f.clock.Advance(std::chrono::seconds(1));
      return done();
    });
  };
  ASSERT_FALSE(f.c->Parts().session->Connect());
  ASSERT_FALSE(f.c->Start({3}));
  const int before = asked();
  ASSERT_TRUE(advance_until([&] { return asked() > before; }));
  EXPECT_FALSE(f.c->UserAccount().IsAdmin());
  {
    std::lock_guard lock(api->mu);
    api->admin = true;
  }
  EXPECT_TRUE(advance_until([&] { return f.c->UserAccount().IsAdmin(); }));
  EXPECT_GE(f.server.Count(data::UPDATE_ROUTES_DATA), 2) << "the same loop refetches the route table";
  // The link stayed up throughout: the account's own HTTP-time poll had no part.
  EXPECT_TRUE(f.c->Parts().session->IsConnected());
  EXPECT_EQ(f.server.HTTPCalls(), 0);
}

}  // namespace
}  // namespace velkor::coordinator
