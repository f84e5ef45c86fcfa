// Whole-coordinator optimisation runs over real probes: the relay's address
// is one of this run's own on loopback (127.P.Q.1, from the pid), answered
// by an echo responder, and nothing listens on the relay service port, so
// the relay's service is silent. On the coordinator's fake clock the run's
// full verify confirms the relay down and the dead-servers view shows its
// "relay" row; an entry banned everywhere and the lag fix start the relay
// refresh's committing scoped run, which stores the relay's routes.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "common/logger/logger_testing.h"
#include "common/socket/socket.h"
#include "coordinator/coordinator.h"
#include "data/records.h"
#include "responder.h"

namespace velkor::coordinator {
namespace {

using namespace std::chrono_literals;
using common::logger::Level;

// Real time, bounded; a loaded host runs sanitizer builds slowly.
template <class F>
bool Within(runtime::Duration limit, F done) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::string OwnLoopback() {
  const int pid = ::getpid();
  return "127." + std::to_string(1 + pid % 250) + "." + std::to_string(pid / 250 % 250) + ".1";
}

struct RunOnLoopback : ::testing::Test {
  void SetUp() override {
    tools::echoresponder::Options ro;
    ro.listen = relay_ip;
    ro.delay_ms = 3;  // a probe's answer under 1 ms counts as lost
    auto r = tools::echoresponder::Responder::Start(ro);
    ASSERT_TRUE(r.Ok()) << r.Err().Text();
    responder = std::move(*r);

    CoordinatorOptions o;
    o.clock = &clock;
    o.logger = log;
    o.startup_out = nullptr;
    o.hardware_root = "/nonexistent";
    std::tie(ctx, cancel) = runtime::WithCancel(runtime::Background());
    c = Coordinator::New(ctx, o);
    c->Listen([this](std::string_view event, const std::any&) {
      std::lock_guard lock(mu);
      if (event == "relay-routes") relay_routes_events++;
    });
    data::Node n;
    n.set_id("r1");
    n.set_name("Relay One");
    n.set_ipv4(relay_ip);
    n.set_flags(data::NODE_FLAG_RELAY);
    data::SMCMessage m;
    m.set_success(true);
    m.set_payload(n.SerializeAsString());
    ASSERT_FALSE(c->Stores().HandleNodeUpdate(m));
    auto creds = std::make_shared<data::CredentialsPayload>();
    creds->set_user_id("u1");
    creds->set_session_id("s1");
    c->SetCredentials(creds);
    auto version = std::make_shared<data::ServerVersion>();
    version->set_id(7);
    version->set_port(7443);  // nothing listens there on the relay's address
    ASSERT_TRUE(c->ApplyServerVersion(version, "test"));
  }
  void TearDown() override {
    cancel();
    if (c) {
      (void)c->Close();
      EXPECT_TRUE(Within(30s, [&] { return c->RunningTasks() == 0; }));
    }
    if (responder) responder->Stop();
  }
  int RelayRoutesEvents() {
    std::lock_guard lock(mu);
    return relay_routes_events;
  }
  // Whether the stored route of key has the relay's direct path.
  bool StoredDirect(const std::string& key) {
    auto all = c->GetRelayRoutes();
    auto it = all.find(key);
    if (it == all.end() || !it->second) return false;
    for (const auto& p : it->second->routes())
      if (p.hops_size() == 1 && p.hops(0).ip() == relay_ip) return true;
    return false;
  }

  const std::string relay_ip = OwnLoopback();
  runtime::FakeClock clock;
  std::shared_ptr<common::logger::testing::RecordingLogger> log =
      std::make_shared<common::logger::testing::RecordingLogger>();
  std::unique_ptr<tools::echoresponder::Responder> responder;
  runtime::Context ctx;
  runtime::CancelFunc cancel = [] {};
  std::shared_ptr<Coordinator> c;
  std::mutex mu;
  int relay_routes_events = 0;  // under mu
};

TEST_F(RunOnLoopback, SilentRelayConfirmedDownShowsItsRelayRow) {
  data::OptimizeRequest req;
  req.set_protocol(data::OPTIMIZE_PROTOCOL_TCP_UDP);
  req.set_accuracy(data::OPTIMIZE_ACCURACY_LOW);
  auto routes = c->Optimize(ctx, std::make_shared<data::OptimizeRequest>(req), nullptr);
  ASSERT_TRUE(routes.count("r1-ipv4-udp")) << "the run assembled no udp route";
  // Other relays answer over both transports here: the silence is this relay's.
  for (const char* t : {"udp", "tcp"}) c->Relays().noteRelayCheckWorks("", 4, t);

  // The full verify's rounds wait 15 s and 45 s on the coordinator's clock.
  auto row = [&]() -> std::optional<adapter::DeadServerRecord> {
    for (const auto& r : c->DeadServers())
      if (r.Kind == "relay" && r.Key == "r1-ipv4-udp") return r;
    return std::nullopt;
  };
  ASSERT_TRUE(Within(60s, [&] {
    if (clock.PendingTimers() > 0) clock.Advance(1s);
    return row().has_value();
  })) << "no relay row";
  auto r = *row();
  EXPECT_EQ(r.Relay, "r1");
  EXPECT_EQ(r.RelayName, "Relay One");
  EXPECT_EQ(r.Server, relay_ip);
  EXPECT_EQ(r.Network, "udp");
  EXPECT_EQ(r.Paths, 1);
  EXPECT_EQ(r.Reason, "relay service silent on every path in every round of the full verify, while other relays answered");
  EXPECT_EQ(log->Containing(Level::kWarn, "relay " + relay_ip + " IPV4-udp: relay service did not answer — not using it")
                .size(),
            1u);
  // Its server is suspect too, and the dropped route is no longer stored.
  bool server_row = false;
  for (const auto& s : c->DeadServers()) server_row |= s.Kind == "server" && s.Key == relay_ip;
  EXPECT_TRUE(server_row);
  EXPECT_FALSE(c->GetRelayRoutes().count("r1-ipv4-udp"));
}

TEST_F(RunOnLoopback, DeadEntryAndLagFixRemeasureThroughCommittingRuns) {
  // The stored route runs only through an entry that is about to die.
  auto route = std::make_shared<data::RelayRoute>();
  route->set_tag("r1");
  route->set_addr(relay_ip);
  auto* p = route->add_routes();
  p->add_hops()->set_ip("10.7.0.1");
  p->add_hops()->set_ip(relay_ip);
  p->set_udp_available(true);
  c->RelayRoutes().Store("r1-ipv4-udp", route);

  // No connected internet: two sessions ban the entry everywhere, and a
  // fresh run of the relay starts on a task of its own.
  c->ReportDeadEntry("r1-ipv4-udp", "10.7.0.1", "eth0|conn-a");
  c->ReportDeadEntry("r1-ipv4-udp", "10.7.0.1", "eth0|conn-b");
  EXPECT_EQ(log->Containing(Level::kInfo, "routes: entry 10.7.0.1 carries nothing to relay r1 on every internet").size(),
            1u);
  ASSERT_TRUE(Within(60s, [&] { return StoredDirect("r1-ipv4-udp") && StoredDirect("r1-ipv4-tcp"); }))
      << "the fresh run stored no direct path";
  for (const auto& path : c->GetRelayRoutes().at("r1-ipv4-udp")->routes())
    for (const auto& hop : path.hops()) EXPECT_NE(hop.ip(), "10.7.0.1");
  EXPECT_TRUE(Within(10s, [&] { return RelayRoutesEvents() >= 1; }));
  ASSERT_TRUE(Within(30s, [&] { return !c->optimizeRunning(); }));

  // The lag fix of a profile whose connection rides the relay: the stored
  // routes go, and its fresh run stores them again before it returns.
  ASSERT_TRUE(c->RelayRoutes().Delete("r1-ipv4-udp"));
  ASSERT_TRUE(c->RelayRoutes().Delete("r1-ipv4-tcp"));
  auto profile = std::make_shared<data::Profile>();
  profile->set_id("p1");
  adapter::InboundContext m;
  m.Network = "udp";
  m.Profile = profile;
  auto riding = std::make_shared<data::RelayRoute>();
  riding->set_tag("r1-ipv4-udp");
  riding->add_routes()->add_hops()->set_ip(relay_ip);
  m.RelayRoute = std::shared_ptr<const data::RelayRoute>(riding);
  auto pair = common::socket::StreamPair();
  ASSERT_TRUE(pair.Ok());
  auto tracked = c->RoutedConnection(ctx, pair->first, m, nullptr, nullptr);
  c->FixProfileLag("p1");
  EXPECT_TRUE(StoredDirect("r1-ipv4-udp"));
  EXPECT_TRUE(StoredDirect("r1-ipv4-tcp"));
  EXPECT_EQ(c->ProfileReplanGeneration("p1"), 1u);
  (void)tracked->Close();
}

// A draft carried by a relay measures that relay: its fresh run stores the
// relay's routes, with nothing stored before.
TEST_F(RunOnLoopback, ADraftCarriedByARelayMeasuresIt) {
  ASSERT_TRUE(c->GetRelayRoutes().empty());
  const std::string rule = R"({"version":1,"rules":[{"process_path":["/usr/bin/curl"]}]})";
  ASSERT_FALSE(c->StartDraftCapture({"d1", rule, "relay", "", "r1"}));
  EXPECT_TRUE(Within(60s, [&] { return StoredDirect("r1-ipv4-udp") && StoredDirect("r1-ipv4-tcp"); }))
      << "the draft's relay was not measured";
  c->StopDraftCapture();
  ASSERT_TRUE(Within(30s, [&] { return !c->optimizeRunning(); }));
}

}  // namespace
}  // namespace velkor::coordinator
