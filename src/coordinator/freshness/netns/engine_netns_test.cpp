// Probe figures and a rebuild reaching a live session, through a whole
// engine in the multi-leg topology: the client's eth0 (10 ms each way) and
// wlan0 (25 ms) reach the relay namespace, where velkor-relay listens on
// the relay's address 10.76.0.1; two entry namespaces behind it run
// velkor-relay as edges, E1 10.75.1.2 and E2 10.75.2.2, each with an echo
// responder for the probes (the relay has one too). The engine (a TUN
// inbound with its auto route, the direct outbound and the relay tunnel
// "vrn") runs in this process inside the client namespace; its coordinator
// is connected to the test coordination server, which serves the relay and
// the two edges, the server legs E1 -> relay and E2 -> relay, and a
// multipath profile whose rule names the game server (the TCP echo behind
// the relay namespace, at a public address) and whose state asks for two
// TCP legs on eth0. The game's connection rides one relay session with a leg
// through each entry. Once E2's link is 40 ms longer a round trip, the
// coordinator's own route monitoring puts the figure in the relay route
// store and publishes it to the tracked connection. A rebuild of the
// relay's routes (the background re-measurement's, forced) reaches the
// tracked connection and the tunnel's session, whose legs follow the new
// route. Needs root; skipped otherwise.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "adapter/coordinator.h"
#include "cmd/engine_run_testing.h"
#include "common/base64/base64.h"
#include "common/control/finder.h"
#include "coordinator/coordinator.h"
#include "coordinator/coordserver_testing.h"
#include "coordinator/freshness/relayrefresh.h"
#include "data/records.h"
#include "impair/legs.h"
#include "impair/relay_entries_testing.h"
#include "netns/netns.h"
#include "protocol/vrn/wire/testing.h"
#include "responder.h"
#include "tun/internal/winipcfg/winipcfg.h"

namespace velkor::coordinator {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace netns = tools::netns;
using tools::impair::LegTopology;
using tools::impair::RelayEntries;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kPort = 7443;
constexpr const char* kRelay = "10.76.0.1";
const std::string kE1 = RelayEntries::EntryAddr(1);
const std::string kE2 = RelayEntries::EntryAddr(2);
// A public address on the game server's loopback (the relay choice leaves
// private destinations alone); its TCP echo listens on every address.
const std::string kGame = "198.51.100.20";
constexpr const char* kTag = "relayA";

template <class Pred>
bool WaitFor(Pred pred, int tenths = 300) {
  for (int i = 0; i < tenths; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return pred();
}

std::string Base64(const std::string& s) {
  return common::base64::Encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

std::string EntryOf(const data::NodeRoute& p) { return p.hops_size() > 0 ? p.hops(0).ip() : ""; }

// The path's average through the entry, 0 when the route has none.
float AvgThrough(const data::RelayRoute* r, const std::string& entry) {
  if (!r) return 0;
  for (const auto& p : r->routes()) {
    if (EntryOf(p) == entry) return p.avg_latency();
  }
  return 0;
}

std::vector<std::string> Entries(const data::RelayRoute* r) {
  std::vector<std::string> out;
  if (r) {
    for (const auto& p : r->routes()) out.push_back(EntryOf(p));
  }
  return out;
}

// The game's TCP connection to the server's echo through the TUN device.
class GameConn {
 public:
  bool Open() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(LegTopology::kEchoPort);
    ::inet_pton(AF_INET, kGame.c_str(), &a.sin_addr);
    return fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~GameConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Sends msg and reads it back within 5 s.
  bool Echo(const std::string& msg) {
    if (::send(fd_, msg.data(), msg.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(msg.size())) return false;
    std::string got;
    char buf[512];
    for (int i = 0; i < 50 && got.size() < msg.size(); i++) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      got.append(buf, static_cast<size_t>(n));
    }
    return got == msg;
  }

 private:
  int fd_ = -1;
};

class FreshnessEngineNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    for (const char* tool : {"ip", "ss", "ethtool", "socat", "python3", "protoc"}) {
      if (!netns::Have(tool)) GTEST_SKIP() << tool << " missing";
    }
    if (!netns::Sh("/usr/bin/python3 -c 'import google.protobuf'")) GTEST_SKIP() << "python3 protobuf missing";
    const std::string id = std::to_string(::getpid() % 100000);
    dir_ = fs::temp_directory_path() / ("velkor-freshness-engine-" + id);
    fs::create_directories(dir_);
    tools::impair::LegTopologyOptions o;
    o.prefix = "vkfre";
    o.legs = {{"eth0", 10}, {"wlan0", 25}};
    auto t = LegTopology::Create(o);
    ASSERT_TRUE(t.Ok()) << t.Err().Text();
    topo_ = std::move(*t);
    const std::string failed = entries_->Build(*topo_, kRelay, 2, id, dir_, VELKOR_RELAY_BINARY, kPort,
                                              protocol::vrn::wire::testing::kUser,
                                              protocol::vrn::wire::testing::kSession);
    ASSERT_TRUE(failed.empty()) << failed;
    const std::pair<std::string, std::string> probed[] = {
        {topo_->RelayNs(0), kRelay}, {entries_->EntryNs(1), kE1}, {entries_->EntryNs(2), kE2}};
    for (const auto& [ns, addr] : probed) {
      std::string err;
      ASSERT_TRUE(netns::InNetns(ns, [&, addr = addr] {
        tools::echoresponder::Options ro;
        ro.listen = addr;
        auto r = tools::echoresponder::Responder::Start(ro);
        if (!r.Ok()) {
          err = r.Err().Text();
          return;
        }
        responders_.push_back(std::move(*r));
      }));
      ASSERT_TRUE(err.empty()) << addr << ": " << err;
    }
    // The game server through the TUN device only; the host's own uplink
    // below the default route the TUN inbound adds.
    const std::string cmds[] = {
        "ip -n " + topo_->ServerNs() + " addr add " + kGame + "/32 dev lo",
        "ip -n " + topo_->RelayNs(0) + " route add " + kGame + "/32 via 10.78.0.2",
        "ip -n " + topo_->ClientNs() + " route add default via " + topo_->RelayAddr(0, false) + " dev eth0 metric 100",
    };
    for (const auto& c : cmds) ASSERT_TRUE(netns::Sh(c)) << c;
    // From here on this thread, and every thread the engine makes, is in the
    // client namespace; the coordination server is forked into it too.
    ASSERT_TRUE(visit_.Enter(topo_->ClientNs()));
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    tun::internal::winipcfg::SetDNSStatePath((dir_ / "interface-dns").string());
    server_ = std::make_unique<testing::CoordServer>();
    ASSERT_NE(server_->ws, 0);
    const std::string relay_flags = std::to_string(data::NODE_FLAG_ACTIVE | data::NODE_FLAG_ENABLED |
                                                   data::NODE_FLAG_PUBLIC | data::NODE_FLAG_RELAY);
    const std::string edge_flags = std::to_string(data::NODE_FLAG_ACTIVE | data::NODE_FLAG_ENABLED |
                                                  data::NODE_FLAG_PUBLIC | data::NODE_FLAG_EDGE);
    const std::string rule = Base64(R"({"version":1,"rules":[{"ip_cidr":[")" + kGame + R"(/32"]}]})");
    ASSERT_EQ(server_->Control(
                  "POST", "/catalog",
                  R"({"nodes":[{"id":"relayA","name":"relay-a","ipv4":")" + std::string(kRelay) +
                      R"(","country":"NL","latitude":52.37,"longitude":4.9,"flags":)" + relay_flags + R"(},)" +
                      R"({"id":"e1","name":"e1","ipv4":")" + kE1 + R"(","flags":)" + edge_flags + R"(},)" +
                      R"({"id":"e2","name":"e2","ipv4":")" + kE2 + R"(","flags":)" + edge_flags + R"(}],)"
                      R"("titles":[{"id":"t1","enabled":true}],)"
                      R"("profiles":[{"id":"p1","title_id":"t1","route_action":"route","flags":2,)"
                      R"("name":{"en":"Game"},"rule":")" +
                      rule +
                      R"("}],)"
                      R"("user_data":{"title_states":{"t1":{"titleId":"t1","active":true}},)"
                      R"("profile_states":{"p1":{"profileId":"p1","titleId":"t1","active":true,)"
                      R"("networkInterfaces":["eth0"],"udpConnections":0,"tcpConnections":2}}}})"),
              "{}");
    ASSERT_EQ(server_->Control(
                  "POST", "/answer",
                  "{" + testing::CoordServer::RelayVersionAnswer(7443) + "," +
                  R"("UPDATE_ROUTES_DATA":{"type":"CMD_ROUTES_DATA","record":"RoutesPayload","json":{"routes":[)"
                  R"({"node_id":"relayA","edge_id":"e1","ip_version":"IPV4","avg_latency":2,"udp":true,)"
                  R"("tcp":true},{"node_id":"relayA","edge_id":"e2","ip_version":"IPV4","avg_latency":2,)"
                  R"("udp":true,"tcp":true}]}}})"),
              "{}");

    cmd::testing::TunConfig config;
    config.log_output = (dir_ / "engine.log").string();
    config.tun_name = "vkfre0";
    config.address = "172.19.6.1/30";
    config.outbounds = R"([{"type": "direct", "tag": "direct-out"}, {"type": "vrn", "tag": "vrn"}])";
    const std::string up =
        cmd::testing::StartTun(run_, dir_, config, cmd::testing::ServerSession(server_->ws, "freshness-engine-token"));
    ASSERT_TRUE(up.empty()) << up << "; the server received " << server_->Control("GET", "/received");
  }
  void TearDown() override {
    game_.reset();
    if (run_.Started()) {
      Error err = run_.Stop();
      EXPECT_FALSE(err) << err.Text();
    }
    server_.reset();
    for (auto& r : responders_) r->Stop();
    visit_.Return();
    entries_.reset();
    topo_.reset();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
    ::unsetenv("XDG_CONFIG_HOME");
  }

  std::shared_ptr<Coordinator> Coord() { return std::dynamic_pointer_cast<Coordinator>(run_.Coordinator()); }
  // The engine log's end, what the route monitoring watches and its last probes.
  std::string Log() {
    std::string out = netns::Out("tail -40 " + (dir_ / "engine.log").string());
    auto c = Coord();
    if (!c) return out;
    for (const auto& r : c->Monitoring().GetRouteMonitoringData().Routes)
      out += "watched " + r.RouteTag + " paths=" + std::to_string(r.NodeRoutes) + " " + r.Status + "\n";
    for (const auto& e : c->Monitoring().GetLatestRouteProbes()) {
      for (const auto& sl : e.Slots)
        out += "probe " + e.RouteTag + " " + sl.PathKey + " " + sl.Iface + " " + sl.Network + " " +
               std::to_string(sl.Latency) + "\n";
    }
    return out;
  }
  // The tracked game connection's relay route, else null.
  std::shared_ptr<const data::RelayRoute> TrackedRoute() {
    std::shared_ptr<const data::RelayRoute> out;
    Coord()->Parts().trackers->Range([&](const std::shared_ptr<trackers::Tracker>& t) {
      auto md = t->Metadata().Metadata;
      if (md.Destination.Addr.String() == kGame && md.Destination.Port == LegTopology::kEchoPort && md.Node &&
          md.Node->id() == kTag) {
        out = md.RelayRoute.load();
        return false;
      }
      return true;
    });
    return out;
  }
  // The entries the engine's relay legs are connected to (its sockets to
  // the relay port, bound to an uplink).
  static std::set<std::string> LegEntries() {
    std::set<std::string> out;
    std::istringstream lines(netns::Out("ss -Htun state established"));
    std::string word;
    const std::string port = ":" + std::to_string(kPort);
    while (lines >> word) {
      if (word.size() > port.size() && word.ends_with(port)) out.insert(word.substr(0, word.size() - port.size()));
    }
    return out;
  }

  fs::path dir_;
  std::unique_ptr<LegTopology> topo_;
  std::optional<RelayEntries> entries_{std::in_place};
  std::vector<std::unique_ptr<tools::echoresponder::Responder>> responders_;
  netns::Visit visit_;
  std::unique_ptr<testing::CoordServer> server_;
  cmd::testing::EngineRun run_;
  std::unique_ptr<GameConn> game_;
};

TEST_F(FreshnessEngineNetns, DelayedEntryAndRebuildReachTheLiveSession) {
  auto c = Coord();
  ASSERT_TRUE(WaitFor([&] { return c->Catalogue().GetNodes().size() == 3 && c->UserAccount().GetServerVersion() && c->Data().GetProfileState("p1"); }))
      << server_->Control("GET", "/received");
  auto creds = std::make_shared<data::CredentialsPayload>();
  creds->set_user_id(std::string(protocol::vrn::wire::testing::kUser));
  creds->set_session_id(std::string(protocol::vrn::wire::testing::kSession));
  creds->set_routes(4);
  c->Parts().session->SetCredentials(creds);
  // Both uplinks' internet answers: what the interface probe, off in tests,
  // would have found.
  auto finder = common::control::NewDefaultInterfaceFinder();
  ASSERT_FALSE(finder->Update());
  std::vector<common::control::Interface> ifaces;
  for (const char* n : {"eth0", "wlan0"}) {
    auto i = finder->ByName(n);
    ASSERT_TRUE(i.Ok()) << n;
    ifaces.push_back(*i);
  }
  c->Parts().interfaces->SetAvailableInterfaces(ifaces, {});
  // The routes an optimisation would have stored: a path through each entry.
  for (const char* transport : {"tcp", "udp"}) {
    auto r = std::make_shared<data::RelayRoute>();
    r->set_tag(kTag);
    r->set_addr(kRelay);
    for (const auto& e : {kE1, kE2}) {
      auto* p = r->add_routes();
      p->add_hops()->set_ip(e);
      p->add_hops()->set_ip(kRelay);
      p->set_avg_latency(30);
      p->set_packet_sent(4);
      p->set_packet_received(4);
      p->set_score(50);
      p->set_tcp_available(true);
      p->set_udp_available(true);
    }
    c->Parts().relay_routes.Store(std::string(kTag) + "-ipv4-" + transport, r);
  }

  // A connection made before the profile's rule reaches the router goes
  // direct: the game connects again.
  bool relayed = false;
  for (int k = 0; k < 10 && !relayed; k++) {
    game_ = std::make_unique<GameConn>();
    ASSERT_TRUE(game_->Open()) << Log();
    ASSERT_TRUE(game_->Echo("through the relay")) << Log();
    relayed = WaitFor([&] { return TrackedRoute() != nullptr; }, 20);
  }
  ASSERT_TRUE(relayed) << Log();
  ASSERT_TRUE(WaitFor([&] { return LegEntries() == std::set<std::string>{kE1, kE2}; }))
      << netns::Out("ss -Htun") << Log();

  // E2's link 20 ms each way: eth0's 20 ms round trip plus 40 ms to the
  // entry; a probe of the whole path crosses the link again to the relay
  // behind it, 100 ms. Either may be the first figure stored.
  entries_->SetEntryDelay(2, 20);
  const std::string key = std::string(kTag) + "-ipv4-tcp";
  float stored = 0;
  int i = 0;
  for (; i < 300 && stored < 60; i++) {
    EXPECT_TRUE(game_->Echo("tick " + std::to_string(i)));
    std::this_thread::sleep_for(100ms);
    stored = AvgThrough(c->Parts().relay_routes.Load(key).get(), kE2);
  }
  ASSERT_GE(stored, 60) << Log();
  const auto in_store = Clock::now();
  // E1 keeps its own figure, below E2's: the delay is put on the entry whose
  // link has it. A loaded host only ever adds to a figure, so the least
  // within a few rounds counts; how close the figures come to the links'
  // delays is bench/run optimize's.
  float e1 = AvgThrough(c->Parts().relay_routes.Load(key).get(), kE1);
  for (int k = 0; k < 50 && !(e1 > 0 && e1 < stored); k++) {
    EXPECT_TRUE(game_->Echo("e1 " + std::to_string(k)));
    std::this_thread::sleep_for(100ms);
    const float now = AvgThrough(c->Parts().relay_routes.Load(key).get(), kE1);
    if (now > 0) e1 = e1 > 0 ? std::min(e1, now) : now;
  }
  EXPECT_GT(e1, 0);
  EXPECT_LT(e1, stored) << "E1's figure " << e1 << " against E2's " << stored;
  // The once-a-second publication gives the connection its copy.
  ASSERT_TRUE(WaitFor([&] {
    (void)game_->Echo("published?");
    return AvgThrough(TrackedRoute().get(), kE2) >= 60;
  })) << Log();
  const auto later = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - in_store);
  std::printf("E2's figure: in the store after %d ticks, at the connection %lld ms later\n", i,
              static_cast<long long>(later.count()));

  // The tunnel's session is the relay route session of its store key.
  const auto registered = c->Parts().relay_health->Sessions().RouteSessions().keys();
  EXPECT_NE(std::find(registered.begin(), registered.end(), key), registered.end())
      << ::testing::PrintToString(registered);

  // The rebuild measures the relay and both entries: the relay's own
  // address and E1 answer fastest, E2 slowest, so E2's path leaves the two slots.
  // The relay's own address and E1 are close; either may come first. A
  // loaded host can stall one probe by more than E2's 40 ms: a rebuild
  // measures anew, so up to five are made; one whose paths come out in the
  // stored order stores nothing.
  const auto top_two = [](const std::vector<std::string>& e) {
    return e.size() < 2 ? std::set<std::string>{} : std::set<std::string>(e.begin(), e.begin() + 2);
  };
  std::vector<std::string> now;
  for (int rebuild = 0; rebuild < 5 && top_two(now) != std::set<std::string>{kRelay, kE1}; rebuild++) {
    refreshWatchedRelayRoute(c->Parts(), kTag, freshness::kRefreshLimit, true);
    now = Entries(c->Parts().relay_routes.Load(key).get());
  }
  ASSERT_GE(now.size(), 2u);
  EXPECT_EQ(top_two(now), (std::set<std::string>{kRelay, kE1})) << ::testing::PrintToString(now);
  // The connection ends on the stored route, whose slots hold the relay and
  // E1. A probe round that overlapped the rebuild's publication may add the
  // E2 path it probed behind them, so what is stored now is compared.
  std::vector<std::string> stored_now, tracked_now;
  EXPECT_TRUE(WaitFor([&] {
    stored_now = Entries(c->Parts().relay_routes.Load(key).get());
    tracked_now = Entries(TrackedRoute().get());
    return tracked_now == stored_now && top_two(tracked_now) == std::set<std::string>{kRelay, kE1};
  })) << "stored "
      << ::testing::PrintToString(stored_now) << ", at the connection " << ::testing::PrintToString(tracked_now)
      << ", after the rebuild " << ::testing::PrintToString(now) << "\n"
      << Log();
  // The session keeps carrying the game on the legs it has.
  EXPECT_TRUE(game_->Echo("after the rebuild"));
  // A re-plan of the profile runs the session's refresh on this task. The
  // new route still offers two paths, so the session keeps two legs: the
  // relay's own address may serve slot 1 through the leg it has there.
  NotifyRelayProfileUpdated(c->Parts(), "p1");
  EXPECT_EQ(LegEntries().size(), 2u) << netns::Out("ss -Htun") << Log();
  EXPECT_TRUE(game_->Echo("after the re-plan"));
}

}  // namespace
}  // namespace velkor::coordinator
