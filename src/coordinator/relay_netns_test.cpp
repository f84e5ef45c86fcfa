// The relay choice through a whole engine, in namespaces of this test's own:
// the engine (a TUN inbound with its auto route, the direct outbound, and a
// direct outbound standing under the tunnel's tag "vrn") runs in this
// process inside a client namespace whose default route leads over a veth
// link to a server namespace holding the game servers' addresses. Its
// coordinator is connected to the test coordination server, which serves
// the relays, a title with two profiles whose rules name the servers, the
// user's states and position (Amsterdam), the relay service version and
// GeoIP overrides placing three of the servers. Connections through the TUN
// device reach the router's find-node action; the metadata it hands on (kept
// by the coordinator's trackers) carries the relay near each server, the
// server version and the relay route, or the relay issue. Needs root;
// skipped otherwise.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "adapter/coordinator.h"
#include "cmd/engine_run_testing.h"
#include "cmd/run.h"
#include "common/base64/base64.h"
#include "coordinator/coordinator.h"
#include "coordinator/coordserver_testing.h"
#include "data/records.h"
#include "geoip/reader.h"
#include "netns/netns.h"
#include "runtime/context.h"
#include "service/registry.h"
#include "tun/internal/winipcfg/winipcfg.h"

namespace velkor::coordinator {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tools::netns::Have;
using tools::netns::Out;
using tools::netns::Sh;

constexpr const char* kClientIP = "10.207.0.2";
constexpr const char* kGatewayIP = "10.207.0.1";
// Game servers behind the server namespace's end: public addresses, so the
// relay choice takes them. .10 is placed in Germany, .11 in Japan, .12 is
// unknown; .13 belongs to the second profile (country mode, "US").
constexpr const char* kFrankfurt = "198.51.100.10";
constexpr const char* kTokyo = "198.51.100.11";
constexpr const char* kUnknown = "198.51.100.12";
constexpr const char* kUS = "198.51.100.13";
// Placed in Irkutsk: Tokyo's relay is the nearest to it, but far off the
// way from the user in Amsterdam.
constexpr const char* kIrkutsk = "198.51.100.14";
// The third profile's (city mode: Frankfurt, then Cologne), placed west of
// Frankfurt, nearer the airport's relay than the city's.
constexpr const char* kCity = "198.51.100.15";

template <class Pred>
bool WaitFor(Pred pred) {
  for (int i = 0; i < 200; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return pred();
}

std::string Base64(const std::string& s) {
  return common::base64::Encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

std::string RuleOf(std::initializer_list<const char*> ips) {
  std::string list;
  for (const char* ip : ips) list += std::string(list.empty() ? "" : ",") + "\"" + ip + "/32\"";
  return Base64(R"({"version":1,"rules":[{"ip_cidr":[)" + list + "]}]}");
}

class RelayNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    for (const char* tool : {"ip", "ss", "bash", "protoc", "timeout"}) {
      if (!Have(tool)) GTEST_SKIP() << tool << " missing";
    }
    if (!Sh("/usr/bin/python3 -c 'import google.protobuf'")) GTEST_SKIP() << "python3 protobuf missing";
    if (auto r = geoip::New(); !r.Ok()) GTEST_SKIP() << "no country tables: " << r.Err().Text();
    const std::string id = std::to_string(::getpid() % 100000);
    c_ = "vkrl-" + id + "-c";
    s_ = "vkrl-" + id + "-s";
    dir_ = fs::temp_directory_path() / ("velkor-relay-choice-" + id);
    fs::create_directories(dir_);
    // The engine's saved state (offline cache, dedicated-IP tunnels) of its
    // own, not the user's.
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    for (const auto& n : {c_, s_}) {
      ASSERT_TRUE(Sh("ip netns add " + n)) << n;
      made_.push_back(n);
    }
    const std::string link_c = "vr" + id + "c", link_s = "vr" + id + "s";
    ASSERT_TRUE(Sh("ip link add " + link_c + " netns " + c_ + " type veth peer name " + link_s + " netns " + s_));
    ASSERT_TRUE(Sh("ip -n " + c_ + " addr add " + kClientIP + "/24 dev " + link_c + " && ip -n " + c_ +
                   " link set " + link_c + " up && ip -n " + c_ + " link set lo up"));
    ASSERT_TRUE(Sh("ip -n " + s_ + " addr add " + kGatewayIP + "/24 dev " + link_s + " && ip -n " + s_ +
                   " link set " + link_s + " up && ip -n " + s_ + " link set lo up"));
    for (const char* ip : {kFrankfurt, kTokyo, kUnknown, kUS, kIrkutsk, kCity}) {
      ASSERT_TRUE(Sh("ip -n " + s_ + " addr add " + ip + "/32 dev lo"));
    }
    ASSERT_TRUE(Sh("ip -n " + c_ + " route add default via " + kGatewayIP + " metric 100"));

    ASSERT_TRUE(visit_.Enter(c_));
    tun::internal::winipcfg::SetDNSStatePath((dir_ / "interface-dns").string());
    server_ = std::make_unique<testing::CoordServer>();
    ASSERT_NE(server_->ws, 0);
    // Relays: Frankfurt and Tokyo slower than Amsterdam, so only the choice
    // near the server picks them; Cologne, 150 km from Frankfurt, and a
    // second Frankfurt relay at the airport have routes only where a test
    // stores them.
    const std::string relay_flags = std::to_string(data::NODE_FLAG_ACTIVE | data::NODE_FLAG_ENABLED |
                                                   data::NODE_FLAG_PUBLIC | data::NODE_FLAG_RELAY);
    ASSERT_EQ(server_->Control(
                  "POST", "/catalog",
                  R"({"nodes":[)"
                  R"({"id":"r-ams","name":"ams01","country":"NL","latitude":52.37,"longitude":4.9,"flags":)" +
                      relay_flags + R"(,"city":{"en":"Amsterdam"}},)"
                      R"({"id":"r-fra","name":"fra01","country":"DE","latitude":50.11,"longitude":8.68,"flags":)" +
                      relay_flags + R"(,"city":{"en":"Frankfurt"}},)"
                      R"({"id":"r-tyo","name":"tyo01","country":"JP","latitude":35.68,"longitude":139.69,"flags":)" +
                      relay_flags + R"(,"city":{"en":"Tokyo"}},)"
                      R"({"id":"r-cgn","name":"cgn01","country":"DE","latitude":50.94,"longitude":6.96,"flags":)" +
                      relay_flags + R"(,"city":{"en":"Cologne"}},)"
                      R"({"id":"r-fra2","name":"fra02","country":"DE","latitude":50.03,"longitude":8.56,"flags":)" +
                      relay_flags + R"(,"city":{"en":"Frankfurt"}}],)"
                      R"("titles":[{"id":"t1","enabled":true}],)"
                      R"("profiles":[{"id":"p1","title_id":"t1","route_action":"route","name":{"en":"Game"},"rule":")" +
                      RuleOf({kFrankfurt, kTokyo, kUnknown, kIrkutsk}) +
                      R"("},{"id":"p2","title_id":"t1","route_action":"route","order":1,"rule":")" + RuleOf({kUS}) +
                      R"("},{"id":"p3","title_id":"t1","route_action":"route","order":2,"rule":")" + RuleOf({kCity}) +
                      R"("}],)"
                      R"("user_data":{"client_info":{"Latitude":52.37,"Longitude":4.9},)"
                      R"("title_states":{"t1":{"titleId":"t1","active":true}},)"
                      R"("profile_states":{"p1":{"profileId":"p1","titleId":"t1","active":true},)"
                      R"("p2":{"profileId":"p2","titleId":"t1","active":true,"mode":"ROUTING_MODE_COUNTRY",)"
                      R"("countries":["US"]},)"
                      R"("p3":{"profileId":"p3","titleId":"t1","active":true,"mode":"ROUTING_MODE_CITY",)"
                      R"("cities":["Frankfurt","Cologne"]}}}})"),
              "{}");
    ASSERT_EQ(server_->Control(
                  "POST", "/answer",
                  "{" + testing::CoordServer::RelayVersionAnswer(443) + "," +
                  R"("UPDATE_GET_GEOIP_OVERRIDES":{"type":"CMD_GEOIP_OVERRIDES_DATA",)"
                  R"("record":"GeoipOverridesDataPayload","json":{"update":{},"overrides":[)"
                  R"({"id":"o1","cidr":"198.51.100.10/32","country":"DE","latitude":50.0,"longitude":8.5},)"
                  R"({"id":"o2","cidr":"198.51.100.11/32","country":"JP","latitude":35.6,"longitude":139.8},)"
                  R"({"id":"o3","cidr":"198.51.100.14/32","country":"RU","latitude":52.3,"longitude":104.3},)"
                  R"({"id":"o4","cidr":"198.51.100.15/32","country":"DE","latitude":50.0,"longitude":8.4}]}}})"),
              "{}");

    cmd::testing::TunConfig config;
    config.log_output = (dir_ / "engine.log").string();
    config.tun_name = "vkrl0";
    config.address = "172.19.4.1/30";
    config.outbounds = R"([{"type": "direct", "tag": "direct-out"}, {"type": "direct", "tag": "vrn"}])";
    config.route_extra = R"(, "geoip": true)";
    const std::string up =
        cmd::testing::StartTun(run_, dir_, config, cmd::testing::ServerSession(server_->ws, "relay-netns-token"));
    ASSERT_TRUE(up.empty()) << up << "; the server received " << server_->Control("GET", "/received");
  }
  void TearDown() override {
    if (run_.Started()) {
      Error err = run_.Stop();
      EXPECT_FALSE(err) << err.Text();
    }
    server_.reset();
    for (const auto& pid : pids_) Sh("kill " + pid);
    visit_.Return();
    for (const auto& n : made_) Sh("ip netns pids " + n + " | xargs -r kill -9; ip netns del " + n);
    if (!dir_.empty()) fs::remove_all(dir_);
    ::unsetenv("XDG_CONFIG_HOME");
  }

  std::shared_ptr<Coordinator> Coord() { return std::dynamic_pointer_cast<Coordinator>(run_.Coordinator()); }
  // Runs cmd in the server namespace in the background.
  void Serve(const std::string& cmd) {
    std::string pidfile = (dir_ / ("pid" + std::to_string(pids_.size()))).string();
    Sh("ip netns exec " + s_ + " sh -c 'echo $$ > " + pidfile + "; exec " + cmd + "' >>" +
       (dir_ / "srv.log").string() + " 2>&1 &");
    std::string pid;
    for (int i = 0; i < 50 && pid.empty(); ++i) {
      std::this_thread::sleep_for(20ms);
      std::ifstream(pidfile) >> pid;
    }
    if (!pid.empty()) pids_.push_back(pid);
  }
  // The relay's stored routes for both transports: one path of that latency.
  void StoreRoutes(const std::string& id, float ms) {
    for (const char* transport : {"tcp", "udp"}) {
      auto r = std::make_shared<data::RelayRoute>();
      r->set_tag(id);
      r->set_addr("203.0.113." + std::to_string(id.size() + 10 * (id[2] - 'a')));
      auto* path = r->add_routes();
      path->set_avg_latency(ms);
      path->set_tcp_available(true);
      path->set_udp_available(true);
      path->add_hops()->set_ip(r->addr());
      Coord()->Parts().relay_routes.Store(id + "-ipv4-" + transport, r);
    }
  }
  // Waits until the overrides reach the country reader.
  bool Placed(const char* ip, const char* country) {
    return WaitFor([&] {
      auto reader = geoip::New();
      auto geo = reader.Ok() ? (*reader)->Lookup(*common::netip::ParseAddr(ip))
                             : Result<std::shared_ptr<const geoip::Geo>>(nullptr);
      return geo.Ok() && *geo && (*geo)->Country == country;
    });
  }
  // The metadata of the tracked connection to the address and port.
  std::optional<adapter::InboundContext> Tracked(const std::string& ip, uint16_t port) {
    std::optional<adapter::InboundContext> out;
    Coord()->Parts().trackers->Range([&](const std::shared_ptr<trackers::Tracker>& t) {
      auto md = t->Metadata().Metadata;
      if (md.Destination.Addr.String() == ip && md.Destination.Port == port) {
        out = md;
        return false;
      }
      return true;
    });
    return out;
  }

  std::string c_, s_;
  fs::path dir_;
  std::vector<std::string> made_, pids_;
  tools::netns::Visit visit_;
  std::unique_ptr<testing::CoordServer> server_;
  cmd::testing::EngineRun run_;
};

TEST_F(RelayNetns, ProfileConnectionsGetTheirRelay) {
  auto c = Coord();
  ASSERT_TRUE(WaitFor([&] { return c->Catalogue().GetNodes().size() == 5 && c->UserAccount().GetServerVersion() && c->Data().GetProfileState("p2"); }))
      << server_->Control("GET", "/received");
  ASSERT_TRUE(WaitFor([&] {
    auto reader = geoip::New();
    auto geo = reader.Ok() ? (*reader)->Lookup(*common::netip::ParseAddr(kTokyo)) : Result<std::shared_ptr<const geoip::Geo>>(nullptr);
    return geo.Ok() && *geo && (*geo)->Country == "JP";
  })) << "the GeoIP overrides did not reach the reader";
  // The routes the optimisation would have stored: Amsterdam the fastest.
  for (auto [id, ms] : std::vector<std::pair<std::string, float>>{{"r-ams", 10}, {"r-fra", 40}, {"r-tyo", 35}}) {
    for (const char* transport : {"tcp", "udp"}) {
      auto r = std::make_shared<data::RelayRoute>();
      r->set_tag(id);
      r->set_addr("203.0.113." + std::to_string(id.size() + ms));
      auto* path = r->add_routes();
      path->set_avg_latency(ms);
      path->set_tcp_available(true);
      path->set_udp_available(true);
      path->add_hops()->set_ip(r->addr());
      c->Parts().relay_routes.Store(id + "-ipv4-" + transport, r);
    }
  }

  // Servers that accept and hold a TCP connection, and a DNS server that
  // only reads; clients that hold their connections open.
  std::ofstream(dir_ / "hold.py") << R"(import socket, sys, time
ip, port, kind = sys.argv[1], int(sys.argv[2]), sys.argv[3]
if kind == "tcp":
    s = socket.socket()
    s.bind((ip, port))
    s.listen(4)
    c, _ = s.accept()
else:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((ip, port))
    s.recvfrom(2048)
time.sleep(30)
)";
  const std::string hold = "/usr/bin/python3 " + (dir_ / "hold.py").string();
  for (const char* ip : {kFrankfurt, kTokyo, kUnknown, kUS, kIrkutsk}) Serve(hold + " " + ip + " 8080 tcp");
  Serve(hold + " " + kFrankfurt + " 53 udp");
  ASSERT_TRUE(WaitFor([&] {
    return Sh("test $(ip netns exec " + s_ + " ss -H -ltn | grep -c ':8080 ') -eq 5") &&
           Sh("ip netns exec " + s_ + " ss -H -lun | grep -q ':53 '");
  })) << Out("ip netns exec " + s_ + " ss -H -ltun");
  for (const char* ip : {kFrankfurt, kTokyo, kUnknown, kUS, kIrkutsk}) {
    Sh("ip netns exec " + c_ + " timeout 25 bash -c 'exec 3<>/dev/tcp/" + ip + "/8080; sleep 20' >/dev/null 2>&1 &");
  }
  std::ofstream(dir_ / "query.py") << R"(import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
q = b"\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x04game\x07example\x00\x00\x01\x00\x01"
s.sendto(q, (sys.argv[1], 53))
)";
  ASSERT_TRUE(Sh("ip netns exec " + c_ + " timeout 10 /usr/bin/python3 " + (dir_ / "query.py").string() + " " +
                 kFrankfurt));

  struct Want {
    const char* ip;
    uint16_t port;
    const char* node;
    const char* issue;
  };
  const Want wants[] = {
      {kFrankfurt, 53, "r-ams", ""},  // the profile's DNS relay: the first loss-free one
      {kFrankfurt, 8080, "r-fra", ""},  // the relay near the server, not the fastest
      {kTokyo, 8080, "r-tyo", ""},
      {kUnknown, 8080, "r-ams", ""},  // no location: the lowest latency
      {kIrkutsk, 8080, "r-ams", ""},  // Tokyo, nearest the server, is off the way from the user
      {kUS, 8080, nullptr, "no_relay_available"},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(std::string(w.ip) + ":" + std::to_string(w.port));
    std::optional<adapter::InboundContext> md;
    ASSERT_TRUE(WaitFor([&] { return (md = Tracked(w.ip, w.port)).has_value(); }))
        << "not tracked; engine log:\n" << Out("tail -50 " + (dir_ / "engine.log").string());
    EXPECT_EQ(md->RelayIssue.Code, w.issue);
    if (!w.node) {
      EXPECT_EQ(md->Node, nullptr);
      EXPECT_EQ(md->RelayIssue.Detail, "US");
      continue;
    }
    ASSERT_NE(md->Node, nullptr);
    EXPECT_EQ(md->Node->id(), w.node);
    ASSERT_NE(md->ServerVersion, nullptr);
    EXPECT_EQ(md->ServerVersion->port(), 443);
    ASSERT_NE(md->RelayRoute, nullptr);
    EXPECT_EQ(md->RelayRoute->tag(), w.node);
    EXPECT_EQ(md->RelayRoute->routes_size(), 1);
  }
}

// A UDP game flow to the Frankfurt server while only Amsterdam and Tokyo have
// routes rides Amsterdam; once Frankfurt's routes are stored, the 10 s
// correction closes the tracked flow and its next datagrams, from the same
// socket, are routed afresh to the relay near the server.
TEST_F(RelayNetns, AFarUDPFlowIsClosedAndRoutedAfresh) {
  auto c = Coord();
  ASSERT_TRUE(WaitFor([&] { return c->Catalogue().GetNodes().size() == 5 && c->UserAccount().GetServerVersion() && c->Data().GetProfileState("p1"); }))
      << server_->Control("GET", "/received");
  ASSERT_TRUE(Placed(kFrankfurt, "DE")) << "the GeoIP overrides did not reach the reader";
  StoreRoutes("r-ams", 10);
  StoreRoutes("r-tyo", 35);

  // The game server echoes; the game sends from one socket five times a
  // second for at most 60 s.
  std::ofstream(dir_ / "udpecho.py") << R"(import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], int(sys.argv[2])))
s.settimeout(60)
try:
    for _ in range(1000):
        b, a = s.recvfrom(2048)
        s.sendto(b, a)
except socket.timeout:
    pass
)";
  std::ofstream(dir_ / "game.py") << R"(import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(0.2)
for i in range(300):
    s.sendto(b"tick %d" % i, (sys.argv[1], int(sys.argv[2])))
    try:
        s.recvfrom(2048)
        time.sleep(0.2)
    except socket.timeout:
        pass
)";
  Serve("/usr/bin/python3 " + (dir_ / "udpecho.py").string() + " " + kFrankfurt + " 9000");
  ASSERT_TRUE(WaitFor([&] { return Sh("ip netns exec " + s_ + " ss -H -lun | grep -q ':9000 '"); }))
      << Out("ip netns exec " + s_ + " ss -H -lun");
  Sh("ip netns exec " + c_ + " timeout 70 /usr/bin/python3 " + (dir_ / "game.py").string() + " " + kFrankfurt +
     " 9000 >/dev/null 2>&1 &");

  // The relays of the game's tracked flows.
  const auto relays = [&] {
    std::set<std::string> out;
    c->Parts().trackers->Range([&](const std::shared_ptr<trackers::Tracker>& t) {
      auto md = t->Metadata().Metadata;
      if (md.Destination.Addr.String() == kFrankfurt && md.Destination.Port == 9000 && md.Node) {
        out.insert(md.Node->id());
      }
      return true;
    });
    return out;
  };
  ASSERT_TRUE(WaitFor([&] { return relays() == std::set<std::string>{"r-ams"}; }))
      << "engine log:\n" << Out("tail -50 " + (dir_ / "engine.log").string());
  StoreRoutes("r-fra", 40);
  // The correction runs every 10 s; the flow's next datagram after its run
  // makes a new flow.
  ASSERT_TRUE(WaitFor([&] { return relays() == std::set<std::string>{"r-fra"}; }))
      << "engine log:\n" << Out("tail -50 " + (dir_ / "engine.log").string());
  EXPECT_TRUE(Sh("grep -qF 'relay-correct: udp " + std::string(kFrankfurt) +
                 ":9000 moves from ams01 to fra01 (nearer the game server)' " + (dir_ / "engine.log").string()))
      << Out("grep -i relay " + (dir_ / "engine.log").string() + " | tail -30");
}

// The sticky relay near the Frankfurt server: the pick stays while it is
// within max(20 ms, 20 %) of the best relay there, and gives way beyond.
TEST_F(RelayNetns, TheStickyRelayIsKeptWithinItsAllowance) {
  auto c = Coord();
  ASSERT_TRUE(WaitFor([&] { return c->Catalogue().GetNodes().size() == 5 && c->UserAccount().GetServerVersion() && c->Data().GetProfileState("p1"); }))
      << server_->Control("GET", "/received");
  ASSERT_TRUE(Placed(kFrankfurt, "DE")) << "the GeoIP overrides did not reach the reader";
  std::ofstream(dir_ / "hold.py") << R"(import socket, sys, time
s = socket.socket()
s.bind((sys.argv[1], int(sys.argv[2])))
s.listen(4)
c, _ = s.accept()
time.sleep(30)
)";
  struct Step {
    uint16_t port;
    float fra, cgn;
    const char* want;
  };
  const Step steps[] = {
      {8081, 40, 60, "r-fra"},  // the best near the server, picked
      {8082, 45, 40, "r-fra"},  // 45 within 40 + 20: stays
      {8083, 61, 40, "r-cgn"},  // 61 beyond 40 + 20: gives way
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.port);
    StoreRoutes("r-fra", st.fra);
    StoreRoutes("r-cgn", st.cgn);
    const std::string port = std::to_string(st.port);
    Serve("/usr/bin/python3 " + (dir_ / "hold.py").string() + " " + kFrankfurt + " " + port);
    ASSERT_TRUE(WaitFor([&] { return Sh("ip netns exec " + s_ + " ss -H -ltn | grep -q ':" + port + " '"); }));
    Sh("ip netns exec " + c_ + " timeout 25 bash -c 'exec 3<>/dev/tcp/" + kFrankfurt + "/" + port +
       "; sleep 20' >/dev/null 2>&1 &");
    std::optional<adapter::InboundContext> md;
    ASSERT_TRUE(WaitFor([&] { return (md = Tracked(kFrankfurt, st.port)).has_value(); }))
        << "engine log:\n" << Out("tail -30 " + (dir_ / "engine.log").string());
    ASSERT_NE(md->Node, nullptr);
    EXPECT_EQ(md->Node->id(), st.want);
  }
}

// A city selection none of whose relays is ready: its relays are tried in
// the order of the selected cities, Frankfurt's before Cologne's (whose id
// sorts first), and within Frankfurt the airport's, nearer the server, first.
TEST_F(RelayNetns, ACitySelectionIsTriedInTheOrderOfItsCities) {
  auto c = Coord();
  ASSERT_TRUE(WaitFor([&] { return c->Catalogue().GetNodes().size() == 5 && c->UserAccount().GetServerVersion() && c->Data().GetProfileState("p3"); }))
      << server_->Control("GET", "/received");
  ASSERT_TRUE(Placed(kCity, "DE")) << "the GeoIP overrides did not reach the reader";
  StoreRoutes("r-ams", 10);  // ready, but outside the selection
  std::ofstream(dir_ / "hold.py") << R"(import socket, sys, time
s = socket.socket()
s.bind((sys.argv[1], int(sys.argv[2])))
s.listen(4)
c, _ = s.accept()
time.sleep(30)
)";
  Serve("/usr/bin/python3 " + (dir_ / "hold.py").string() + " " + kCity + " 8080");
  ASSERT_TRUE(WaitFor([&] { return Sh("ip netns exec " + s_ + " ss -H -ltn | grep -q ':8080 '"); }));
  Sh("ip netns exec " + c_ + " timeout 25 bash -c 'exec 3<>/dev/tcp/" + kCity + "/8080; sleep 20' >/dev/null 2>&1 &");
  const std::string log = (dir_ / "engine.log").string();
  ASSERT_TRUE(WaitFor([&] { return Sh("grep -qF 'is ready for tcp; measuring 3 in the background' " + log); }))
      << Out("grep find-node " + log + " | tail -20");
  EXPECT_TRUE(Sh("grep -F 'is ready for tcp; measuring 3 in the background' " + log +
                 " | grep -qF 'trying them in order (fra02: no routes stored for r-fra2-ipv4-tcp; fra01: no routes "
                 "stored for r-fra-ipv4-tcp; cgn01: no routes stored for r-cgn-ipv4-tcp)'"))
      << Out("grep find-node " + log + " | tail -20");
}

}  // namespace
}  // namespace velkor::coordinator
