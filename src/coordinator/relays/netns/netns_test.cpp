// Relay service checks and diagnoses against velkor-relay in the multi-leg
// topology: the client's eth0 (5 ms each way) and wlan0 (40 ms) both reach
// the relay's address 10.76.0.1, where velkor-relay listens on 7443 and an
// echo responder answers 9998 (the chain's echo probes and, through the
// relay, its service check). The failure report goes to tools/coordserver
// on loopback through a coordinator linked to it.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "coordinator/coordinator.h"
#include "coordinator/coordserver_testing.h"
#include "coordinator/linked_testing.h"
#include "coordinator/optimize/probing.h"
#include "coordinator/relays/health.h"
#include "coordinator/relays/testing.h"
#include "data/records.h"
#include "impair/legs.h"
#include "impair/relay_process.h"
#include "netns/netns.h"
#include "responder.h"

namespace velkor::coordinator {
namespace {

using namespace std::chrono_literals;
using namespace testing;
namespace netns = tools::netns;
using common::control::Interface;
using common::logger::Level;
using tools::impair::LegTopology;

constexpr uint16_t kRelayPort = 7443;
// The relay's config and the credentials handed to the health object both use this user id and the
// session id below, so the two sides have to change together.
constexpr std::string_view kUser = "6f1c2a3b-4d5e-4f60-8172-839405a6b7c8";
constexpr std::string_view kSession = "00112233-4455-6677-8899-aabbccddeeff";
const std::string kRelayIP = "10.76.0.1";

// Polls on the real steady clock, even in tests that also have a fake one. The condition is
// evaluated once more after the loop, so one that came true during the last sleep still counts; it
// must therefore tolerate being called again after it has returned true.
bool WaitFor(const std::function<bool()>& cond, runtime::Duration limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  return cond();
}

// Builds the two-leg topology, the echo responder and the relay process for each test, then hands
// out health objects through Health(). Sockets have to be opened inside RunInClient or RunInRelay
// to belong to the right namespace; the test body itself runs outside both.
class RelayHealthNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here still leads to TearDown, which therefore has to cope with members that were not
    // set up yet.
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    std::tie(sys_ctx_, sys_cancel_) = runtime::WithCancel(runtime::Background());
    // The process id keeps test processes running at the same time out of each other's config and
    // log files.
    dir_ = std::filesystem::temp_directory_path() / ("velkor-relayhealth-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    tools::impair::LegTopologyOptions o;
    o.prefix = "vkrhl";
    o.legs = {{"eth0", 5}, {"wlan0", 40}};
    o.services = false;
    auto t = LegTopology::Create(o);
    ASSERT_TRUE(t.Ok()) << t.Err().Text();
    topo_ = std::move(*t);
    relay_ns_ = "ip netns exec " + topo_->RelayNs(0) + " ";
    const std::string client = "ip netns exec " + topo_->ClientNs() + " ";
    // The relay address sits on the relay's loopback device, so it belongs to neither leg, and the
    // client gets a /32 route to it over each one. Metric 10 makes eth0 the choice for unbound
    // sockets, while the wlan0 route at metric 20 is there for sockets bound to that interface.
    const std::string cmds[] = {
        relay_ns_ + "ip addr add " + kRelayIP + "/32 dev lo",
        client + "ip route add " + kRelayIP + "/32 via " + topo_->RelayAddr(0, false) + " dev eth0 metric 10",
        client + "ip route add " + kRelayIP + "/32 via " + topo_->RelayAddr(1, false) + " dev wlan0 metric 20",
    };
    for (const auto& c : cmds) ASSERT_TRUE(netns::Sh(c)) << c;
    topo_->RunInRelay(0, [&] {
      tools::echoresponder::Options ro;
      ro.listen = "0.0.0.0";
      ro.port = protocol::vrn::client::kRelayEchoPort;
      auto r = tools::echoresponder::Responder::Start(ro);
      ASSERT_TRUE(r.Ok()) << r.Err().Text();
      responder_ = std::move(*r);
    });
    // A failed ASSERT inside the lambda returns from the lambda only, so SetUp has to check the
    // result again here before it goes on.
    ASSERT_TRUE(responder_);
    std::ofstream(dir_ / "relay.json") << tools::impair::RelayConfig(kRelayPort, kUser, kSession, 4);
    relay_ = std::make_unique<tools::impair::NetnsProcess>(
        topo_->RelayNs(0), std::vector<std::string>{VELKOR_RELAY_BINARY, "-c", (dir_ / "relay.json").string()},
        dir_ / "relay.log");
    // Starting the process doesn't mean it listens yet. Dialling from the client namespace tests
    // the listener and the route to it together, with up to 1 s for each try and about 90 s in
    // all.
    bool up = false;
    for (auto end = std::chrono::steady_clock::now() + 90s; !up && std::chrono::steady_clock::now() < end;) {
      topo_->RunInClient([&] {
        auto a = common::socket::Address::Parse(kRelayIP, kRelayPort).Value();
        up = common::socket::DialTCP(a, runtime::SystemClock().Now() + 1s).Ok();
      });
      if (!up) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(up) << "relay did not listen";
    // The finder is created and updated inside the client namespace so that it lists that
    // namespace's eth0 and wlan0 and not the host's interfaces.
    topo_->RunInClient([&] {
      finder_ = common::control::NewDefaultInterfaceFinder();
      // An Error converts to true when it holds one, so false means that the update worked.
      EXPECT_FALSE(finder_->Update());
      for (const char* n : {"eth0", "wlan0"}) {
        auto i = finder_->ByName(n);
        ASSERT_TRUE(i.Ok()) << n;
        ifaces_.push_back(*i);
      }
    });
    // The hooks capture this and read ifaces_ and finder_ when they are called. Both members are
    // declared before prober_, so they outlive it on destruction.
    ProbeHooks ph;
    ph.available_interfaces = [this](bool) { return ifaces_; };
    ph.lookup_usable_interface = [this](std::string_view name) -> std::optional<Interface> {
      for (const auto& i : ifaces_)
        if (i.Name == name) return i;
      return std::nullopt;
    };
    ph.interface_finder = [this] { return finder_; };
    prober_ = std::make_unique<EntryProber>(std::move(ph));
  }
  void TearDown() override {
    // Cancelling comes first so that work on sys_ctx_ is told to stop before the relay, the
    // responder and finally the namespaces they run in are taken away.
    sys_cancel_();
    relay_.reset();
    if (responder_) responder_->Stop();
    topo_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Relay health whose checks and chain probes run in the client namespace
  // through the production code (bound dials, the tunnel's relay check,
  // the entry prober's chain verification); on the system clock unless the
  // world's fake one is asked for.
  std::shared_ptr<RelayHealth> Health(World& w, bool fake_clock,
                                      std::function<ReportOutcome(const data::RelayFailureReport&)> send = nullptr,
                                      std::function<bool()> can_sync = nullptr) {
    RelayHealthHooks h = w.Hooks();
    // The clock and the context are switched together: with real time, work hangs on sys_ctx_,
    // which TearDown cancels. With the fake clock both stay as the world supplied them.
    if (!fake_clock) {
      h.clock = &runtime::SystemClock();
      h.ctx = sys_ctx_;
    }
    h.available_interfaces = [](bool) { return std::vector<std::string>{"eth0", "wlan0"}; };
    h.interface_finder = [this] { return finder_; };
    h.verify_chain = [this](const runtime::Context& ctx, const data::NodeRoute* path, std::string_view transport,
                            int count, std::string_view iface) {
      return prober_->verifyRelayChainOnInterface(ctx, path, transport, count, iface);
    };
    // The check hook has to call the RelayHealth that is built from these very hooks, so it goes
    // through a holder filled in after construction. The holder is weak because the object owns
    // its hooks, and a strong reference would form a cycle that keeps it alive for good.
    auto self = std::make_shared<std::weak_ptr<RelayHealth>>();
    h.check_relay_on = [this, self](const runtime::Context& ctx, const std::string& iface,
                                    const data::NodeRoute* path, uint16_t port, bool tcp,
                                    CredentialsPtr creds) -> Result<runtime::Duration> {
      // Starts as an error, so a check whose health object is already gone reports a failure
      // instead of an unset result.
      Result<runtime::Duration> r = common::exceptions::New("not run");
      auto health = self->lock();
      if (health) topo_->RunInClient([&] { r = health->checkRelayOnDirect(ctx, iface, path, port, tcp, creds); });
      return r;
    };
    h.chain_verify = [this](RelayHealth& health, const runtime::Context& ctx, std::string_view iface,
                            const data::NodeRoute* path, std::string_view transport) {
      // Stays false unless the chain check ran in the client namespace and succeeded.
      bool ok = false;
      topo_->RunInClient([&] { ok = chainVerifyHook(health, ctx, iface, path, transport); });
      return ok;
    };
    if (send) h.send_report = std::move(send);
    if (can_sync) h.can_sync = std::move(can_sync);
    auto creds = std::make_shared<data::CredentialsPayload>();
    creds->set_user_id(std::string(kUser));
    creds->set_session_id(std::string(kSession));
    w.creds = creds;
    auto health = std::make_shared<RelayHealth>(std::move(h));
    *self = health;
    return health;
  }

  runtime::Context sys_ctx_;
  // The empty default lets TearDown call it even when SetUp skipped before creating the context.
  runtime::CancelFunc sys_cancel_ = [] {};
  std::filesystem::path dir_;
  std::unique_ptr<LegTopology> topo_;
  std::string relay_ns_;
  std::unique_ptr<tools::echoresponder::Responder> responder_;
  std::unique_ptr<tools::impair::NetnsProcess> relay_;
  std::shared_ptr<common::control::InterfaceFinder> finder_;
  std::vector<Interface> ifaces_;
  std::unique_ptr<EntryProber> prober_;
};

// A path with a single hop, the relay itself, so no other server lies between the client and the
// relay.
std::vector<std::shared_ptr<const data::NodeRoute>> DirectPath() {
  return {std::make_shared<const data::NodeRoute>(MakePath({kRelayIP}, 10))};
}

// Moves a fake clock while fn runs on a thread of its own (bounded).
template <class F>
void WhileAdvancing(runtime::FakeClock& clock, F fn, runtime::Duration step = 500ms) {
  std::atomic<bool> done{false};
  std::thread run([&] {
    fn();
    done = true;
  });
  // With the default step, 4000 rounds cover at most 2000 s of fake time and take at least 8 s of
  // real time. When they run out, the join below still waits for fn to return.
  for (int i = 0; i < 4000 && !done; i++) {
    // Time moves only while something waits on the clock; otherwise it could run ahead before fn
    // has set its first timer, and measured durations would grow by chance.
    if (clock.PendingTimers() > 0) clock.Advance(step);
    std::this_thread::sleep_for(2ms);
  }
  run.join();
}

// Takes one relay through three stages: answering, stopped and confirmed silent on fake time, then
// diagnosed after a traffic failure on real time. The order matters, because the last two stages
// need the relay process gone while its echo responder keeps running.
TEST_F(RelayHealthNetns, ServiceCheckConfirmationAndDiagnosis) {
  // Declared before the health object whose hooks capture linked by reference, so both are still
  // there when that object is destroyed.
  CoordServer server;
  Linked linked(server);
  ASSERT_FALSE(linked.err) << linked.err.Text();
  linked.c->Parts().stats->SetStatisticsEnabled(true);

  // Real time: the relay answers on the first internet; the second's probes
  // go on and prove the check there too.
  World live;
  auto h = Health(
      live, false,
      [&](const data::RelayFailureReport& r) { return SendRelayFailureReport((*linked.c->Parts().requests), r); },
      [&] { return linked.c->Parts().session->CanSyncWithServer(); });
  // A server banned as suspect that answers as a relay is noted alive in
  // the dead-entry memory, which lifts its ban.
  live.dead.banServer(kRelayIP, live.clock.Now());
  EXPECT_EQ(h->relayServiceCheck(sys_ctx_, "r1", kRelayIP, 4, "udp", DirectPath()), ServiceCheck::kAnswered);
  // The test doesn't advance live.clock, so the ban and both of these queries use the same instant
  // however long the real check took.
  EXPECT_FALSE(live.dead.serverBanned(kRelayIP, live.clock.Now()));
  EXPECT_TRUE(live.dead.aliveWithin({kRelayIP}, 1s, live.clock.Now()));
  // The first answer wins: eth0's as a rule, wlan0's when a loaded host
  // runs eth0's probe late.
  EXPECT_EQ(live.log->Containing(Level::kDebug, "relay 10.76.0.1 IPV4-udp: relay service answered on ").size(), 1u);
  EXPECT_TRUE(h->Marks().relayCheckProven("eth0", 4, "udp", 1h));
  // The check returns on the first answer, so the proof for the slower leg can arrive later and
  // has to be waited for. The 1 h window makes its age irrelevant.
  EXPECT_TRUE(WaitFor([&] { return h->Marks().relayCheckProven("wlan0", 4, "udp", 1h); }));
  // Lets the remaining probes finish before the relay is stopped, so none of them meets a relay
  // that vanished halfway.
  EXPECT_TRUE(WaitFor([&] { return h->RunningTasks() == 0; }));

  // The relay service stops; its host still answers echo probes.
  relay_.reset();

  // On a fake clock: silent, then confirmed down after three rounds.
  {
    World fake;
    auto fh = Health(fake, true);
    // Starts at a value the test doesn't expect, so a check that failed to set it can't pass as
    // silent.
    ServiceCheck silent = ServiceCheck::kUnknown;
    WhileAdvancing(fake.clock, [&] { silent = fh->relayServiceCheck(fake.ctx, "r1", kRelayIP, 4, "udp", DirectPath()); });
    EXPECT_EQ(silent, ServiceCheck::kSilent);
    // This health object has marks of its own, so the proofs gathered by the live one don't count
    // here and are entered by hand.
    for (const char* i : {"eth0", "wlan0"}) fh->Marks().noteRelayCheckWorks(i, 4, "udp");  // other relays answer there
    std::vector<runtime::MonoTime> confirmed;
    auto start = fake.clock.Now();
    auto route = MakeRelayRoute("r1", kRelayIP, {MakePath({kRelayIP}, 10)});
    WhileAdvancing(fake.clock, [&] {
      fh->confirmSilentRelay("r1-ipv4-udp", kRelayIP, 4, "udp", route,
                             [&](const std::string&, const std::string&, int, const std::string&, RelayRoutePtr) {
                               confirmed.push_back(fake.clock.Now());
                             });
    });
    // An ASSERT because the next line reads element 0; it also catches a confirmation that is
    // reported twice.
    ASSERT_EQ(confirmed.size(), 1u);
    // Both times come from the fake clock. At 500 ms a step, 60 s takes 120 advances, which is
    // roughly a quarter of a second of real sleeping.
    EXPECT_GE(confirmed[0] - start, 60s);
    EXPECT_EQ(fake.log->Containing(Level::kDebug, "full verify round 3: silent on all 1 paths on 2 internet(s)").size(),
              1u);
    // The world belongs to this block, so tasks that may still use it have to end before the block
    // does.
    EXPECT_TRUE(WaitFor([&] { return fh->RunningTasks() == 0; }));
  }

  // A data-plane failure: the diagnosis finds echo but no service.
  {
    // Only the IPv4 UDP route is stored, yet the verdict is later expected to mark both IP
    // versions and both transports of r1.
    std::lock_guard lock(live.mu);
    live.store["r1-ipv4-udp"] = MakeRelayRoute("r1", kRelayIP, {MakePath({kRelayIP}, 10)});
  }
  h->MarkRelayDataPlaneUnreachable("r1", common::metadata::ParseSocksaddr("10.79.0.1:7"), "udp", "dial-timeout");
  // Checked without waiting: the route that failed is marked before the call returns, whereas the
  // diagnosis and its wider marks come later.
  EXPECT_TRUE(h->Marks().isRelayRouteUnavailable("r1-ipv4-udp"));
  ASSERT_TRUE(WaitFor([&] {
    return !live.log->Containing(Level::kWarn, "relay r1: echo answers but this version's relay service does not "
                                               "(after dial-timeout) — avoiding it for 2m0s")
                .empty();
  })) << "no service-down verdict";
  // The verdict is logged just before its routes are marked.
  for (auto key : {"r1-ipv4-udp", "r1-ipv4-tcp", "r1-ipv6-udp", "r1-ipv6-tcp"})
    EXPECT_TRUE(WaitFor([&] { return h->Marks().isRelayRouteUnavailable(key); })) << key;
  // Declared outside the wait so that a failure message can show the last reply from the server.
  std::string received;
  ASSERT_TRUE(WaitFor([&] {
    received = server.Control("GET", "/received");
    return received.find("REPORT_RELAY_FAILURE") != std::string::npos;
  })) << received;
  // Once no task is running, a second report would already have been sent, so the fresh copy
  // fetched next is fit for counting them.
  EXPECT_TRUE(WaitFor([&] { return h->RunningTasks() == 0; }));
  received = server.Control("GET", "/received");
  size_t at = received.find("\"REPORT_RELAY_FAILURE\"");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(received.find("\"REPORT_RELAY_FAILURE\"", at + 1), std::string::npos) << "one report";
  // Cuts off whatever was received before the report, so a field of an earlier message can't
  // satisfy the checks below. An answered echo with one checked path is what sets this verdict
  // apart from the unreachable one in the next test.
  std::string report = received.substr(at);
  for (const char* field :
       {"\"relay_id\": \"r1\"", "\"relay_addr\": \"10.76.0.1\"", "\"kind\": \"RELAY_FAILURE_SERVICE_DOWN\"",
        "\"trigger\": \"dial-timeout\"", "\"echo_answered\": true", "\"paths_checked\": 1", "\"os\": \"windows\"",
        "\"server_version_port\": 7443", "\"server_version_id\": 7", "\"device_hash\": \"dev-1\"",
        "\"app_version\": \"1.2.3\""}) {
    EXPECT_NE(report.find(field), std::string::npos) << field << " in " << report;
  }
}

TEST_F(RelayHealthNetns, EverythingDroppedIsUnreachable) {
  // Added after SetUp, which needs a reachable relay to finish. A drop policy without rules
  // discards whatever enters the relay namespace, so echo and relay service fall silent although
  // both processes still run.
  ASSERT_TRUE(netns::Sh(relay_ns_ + "nft add table inet vkrhd"));
  ASSERT_TRUE(netns::Sh(relay_ns_ + "nft add chain inet vkrhd in '{ type filter hook input priority 0; policy drop; }'"));
  World w;
  auto h = Health(w, false);
  // Written without the world's mutex because nothing has been asked of h yet that could read the
  // store at the same time.
  w.store["r1-ipv4-udp"] = MakeRelayRoute("r1", kRelayIP, {MakePath({kRelayIP}, 10)});
  // Calls the diagnosis directly, without a preceding traffic failure, and bounds it in real time
  // by the production timeout.
  auto [ctx, cancel] = runtime::WithTimeout(sys_ctx_, kDiagnosisTimeout);
  DiagnosisResult r = h->diagnoseRelay(ctx, "r1");
  cancel();
  EXPECT_EQ(VerdictText(r.verdict), "unreachable");
  EXPECT_FALSE(r.echo_answered);
  EXPECT_EQ(r.paths_checked, 1);
  EXPECT_TRUE(WaitFor([&] { return h->RunningTasks() == 0; }));
}

}  // namespace
}  // namespace velkor::coordinator
