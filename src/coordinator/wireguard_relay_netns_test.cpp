// A dedicated-IP tunnel carried through a real relay: the whole engine (a
// TUN inbound with its auto route, the direct outbound and the real relay
// tunnel outbound "vrn") runs in this process inside a client namespace
// whose only way out leads to an entry namespace, then a relay namespace,
// each running velkor-relay. Neither forwards: only the relay itself reaches
// the WireGuard server's namespace, where wireguard-go forwards and masquerades
// its tunnel's traffic to an internet namespace. The engine's coordinator is
// connected to the test coordination server, which hands out the relay's
// user and session, the relay node, its service version (the relay's port)
// and a title with a route profile for the internet server's address; the
// relay's route (through the entry) is stored on the coordinator. The
// WireGuard server's address is public, so the carrier takes the relay: the
// profile's connections go TUN → router → tunnel endpoint → "vrn" → entry →
// relay → wireguard-go and leave from the WireGuard server's address; the
// carrier's session runs its leg on the client's verified uplink. Needs root,
// wireguard-go, wg and nft; skipped otherwise.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "coordinator/relays/health.h"
#include "coordinator/wireguard_lab_testing.h"
#include "data/records.h"
#include "impair/relay_process.h"
#include "protocol/vrn/client/client.h"
#include "protocol/vrn/wire/testing.h"
#include "responder.h"
#include "tun/internal/winipcfg/winipcfg.h"

namespace velkor::coordinator {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace wgtest = dedicated::testing;
using testing::Base64;
using testing::WaitUntil;
using tools::netns::Out;
using tools::netns::Sh;

constexpr const char* kClientIP = "10.78.0.2";
constexpr const char* kEntryIP = "10.78.0.1";        // the entry, toward the client
constexpr const char* kEntryOut = "10.78.1.1";       // the entry toward the relay
constexpr const char* kRelayIP = "10.78.1.2";        // the relay
constexpr const char* kRelayOut = "198.51.100.1";    // the relay toward the WireGuard server
constexpr const char* kServerIP = "198.51.100.20";   // the WireGuard server: public, so relayed
constexpr const char* kExitIP = "203.0.113.1";       // its address toward the internet
constexpr const char* kWebIP = testing::WireGuardLab::kWebIP;
constexpr uint16_t kRelayPort = 7443;

class WireGuardRelayNetns : public testing::WireGuardLab {
 protected:
  void SetUp() override {
    const std::string id = std::to_string(::getpid() % 100000);
    c_ = "vkwr-" + id + "-c";
    e_ = "vkwr-" + id + "-e";
    r_ = "vkwr-" + id + "-r";
    s_ = "vkwr-" + id + "-s";
    i_ = "vkwr-" + id + "-i";
    Begin("velkor-wg-relay-" + id, {c_, e_, r_, s_, i_});
    if (IsSkipped() || HasFatalFailure()) return;
    cr_ = "wr" + id + "c";
    const std::string ec = "wr" + id + "e", er = "wr" + id + "f", re = "wr" + id + "r", rs = "wr" + id + "t",
                      sr = "wr" + id + "s", si = "wr" + id + "x", is = "wr" + id + "i";
    ASSERT_TRUE(Sh("ip link add " + cr_ + " netns " + c_ + " type veth peer name " + ec + " netns " + e_));
    ASSERT_TRUE(Sh("ip link add " + er + " netns " + e_ + " type veth peer name " + re + " netns " + r_));
    ASSERT_TRUE(Sh("ip link add " + rs + " netns " + r_ + " type veth peer name " + sr + " netns " + s_));
    ASSERT_TRUE(Sh("ip link add " + si + " netns " + s_ + " type veth peer name " + is + " netns " + i_));
    const std::pair<std::string, std::string> addrs[] = {
        {c_, std::string(kClientIP) + "/24 dev " + cr_}, {e_, std::string(kEntryIP) + "/24 dev " + ec},
        {e_, std::string(kEntryOut) + "/24 dev " + er},  {r_, std::string(kRelayIP) + "/24 dev " + re},
        {r_, std::string(kRelayOut) + "/24 dev " + rs},  {s_, std::string(kServerIP) + "/24 dev " + sr},
        {s_, std::string(kExitIP) + "/24 dev " + si},    {i_, std::string(kWebIP) + "/24 dev " + is}};
    for (const auto& [ns, a] : addrs) ASSERT_TRUE(Sh("ip -n " + ns + " addr add " + a)) << a;
    for (auto [ns, dev] : {std::pair{c_, cr_}, {e_, ec}, {e_, er}, {r_, re}, {r_, rs}, {s_, sr}, {s_, si}, {i_, is}}) {
      ASSERT_TRUE(Sh("ip -n " + ns + " link set " + dev + " up"));
    }
    // The client's default route leads to the entry; neither the entry nor
    // the relay forwards, so the WireGuard server is out of the client's own
    // reach.
    ASSERT_TRUE(Sh("ip -n " + c_ + " route add default via " + kEntryIP + " metric 100"));
    for (const auto& n : {e_, r_}) ASSERT_TRUE(Sh("ip netns exec " + n + " sysctl -q -w net.ipv4.ip_forward=0"));
    // Counts what the client sends straight to the WireGuard server.
    ASSERT_TRUE(Sh("ip netns exec " + e_ +
                   " nft 'add table ip straight; add chain ip straight pre { type filter hook prerouting priority 0; "
                   "}; add rule ip straight pre ip daddr " + kServerIP + " counter'"));
    StartServers(si);
    if (HasFatalFailure()) return;

    namespace wire = protocol::vrn::wire::testing;
    std::ofstream(dir_ / "relay.json") << tools::impair::RelayConfig(kRelayPort, wire::kUser, wire::kSession, 4);
    for (const auto& n : {e_, r_}) {
      const fs::path log = dir_ / (n == e_ ? "entry.log" : "relay.log");
      relays_.push_back(std::make_unique<tools::impair::NetnsProcess>(
          n, std::vector<std::string>{VELKOR_RELAY_BINARY, "-c", (dir_ / "relay.json").string()}, log));
      // A sanitizer build of the relay can take seconds to start.
      ASSERT_TRUE(WaitUntil([&] { return Sh("ip netns exec " + n + " ss -H -ln | grep -q ':7443 '"); }, 60s))
          << Out("cat " + log.string());
    }

    // The coordinator checks a chained path with an echo probe to the entry
    // before anything carries on it, as the live servers answer there.
    ASSERT_TRUE(tools::netns::InNetns(e_, [&] {
      tools::echoresponder::Options ro;
      ro.port = protocol::vrn::client::kRelayEchoPort;
      auto r = tools::echoresponder::Responder::Start(ro);
      if (r.Ok()) responder_ = std::move(*r);
    }));
    ASSERT_TRUE(responder_) << "echo responder in the entry's namespace";

    ASSERT_TRUE(visit_.Enter(c_));
    tun::internal::winipcfg::SetDNSStatePath((dir_ / "interface-dns").string());
    server_ = std::make_unique<testing::CoordServer>();
    ASSERT_NE(server_->ws, 0);
    ASSERT_EQ(server_->Control("POST", "/credentials",
                               R"({"user_id":")" + std::string(wire::kUser) + R"(","session_id":")" +
                                   std::string(wire::kSession) + R"(","routes":4})"),
              "{}");
    const std::string relay_flags = std::to_string(data::NODE_FLAG_ACTIVE | data::NODE_FLAG_ENABLED |
                                                   data::NODE_FLAG_PUBLIC | data::NODE_FLAG_RELAY);
    const std::string rule = Base64(std::string(R"({"version":1,"rules":[{"ip_cidr":[")") + kWebIP + R"(/32"]}]})");
    ASSERT_EQ(server_->Control(
                  "POST", "/catalog",
                  R"({"nodes":[{"id":"r-de","name":"fra01","country":"DE","latitude":50.11,"longitude":8.68,)"
                  R"("ipv4":")" + std::string(kRelayIP) + R"(","flags":)" + relay_flags +
                      R"(,"city":{"en":"Frankfurt"}}],)"
                      R"("titles":[{"id":"t1","enabled":true}],)"
                      R"("profiles":[{"id":"p1","title_id":"t1","route_action":"route","name":{"en":"Game"},"rule":")" +
                      rule + R"("}],)"
                      R"("user_data":{"client_info":{"Country":"NL","Latitude":52.37,"Longitude":4.9},)"
                      R"("title_states":{"t1":{"titleId":"t1","active":true}},)"
                      R"("profile_states":{"p1":{"profileId":"p1","titleId":"t1","active":true}}}})"),
              "{}");
    ASSERT_EQ(server_->Control(
                  "POST", "/answer",
                  "{" + testing::CoordServer::RelayVersionAnswer(kRelayPort) + "}"),
              "{}");
    StartEngine("vkwr0", "172.19.7.1/30", "vrn", "wireguard-relay-netns-token");
  }

  void StopPeers() override {
    relays_.clear();
    if (responder_) responder_->Stop();
  }

  // The relay's stored routes for both transports: one path, through the
  // entry.
  void StoreRelayRoutes() {
    for (const char* transport : {"tcp", "udp"}) {
      auto r = std::make_shared<data::RelayRoute>();
      r->set_tag("r-de");
      r->set_addr(kRelayIP);
      auto* path = r->add_routes();
      path->set_avg_latency(5);
      path->set_tcp_available(true);
      path->set_udp_available(true);
      path->add_hops()->set_ip(kEntryIP);
      path->add_hops()->set_ip(kRelayIP);
      Coord()->Parts().relay_routes.Store(std::string("r-de-ipv4-") + transport, r);
    }
  }

  std::string c_, e_, r_, cr_;
  std::vector<std::unique_ptr<tools::impair::NetnsProcess>> relays_;
  std::unique_ptr<tools::echoresponder::Responder> responder_;
};

TEST_F(WireGuardRelayNetns, CarrierDialsThroughTheRelay) {
  auto c = Coord();
  ASSERT_TRUE(WaitUntil([&] { return c->Data().GetProfileState("p1") != nullptr && c->UserAccount().GetServerVersion() != nullptr; }))
      << server_->Control("GET", "/received");
  // The coordinator hands the tunnel the relay's user and session.
  auto creds = c->Parts().session->GetCredentials();
  ASSERT_NE(creds, nullptr);
  EXPECT_EQ(creds->user_id(), protocol::vrn::wire::testing::kUser);
  EXPECT_EQ(creds->session_id(), protocol::vrn::wire::testing::kSession);
  EXPECT_EQ(c->UserAccount().GetServerVersion()->port(), kRelayPort);
  StoreRelayRoutes();
  // The legs run on the client's uplink, the one verified interface.
  auto uplink = c->Parts().interfaces->InterfaceFromFinder(cr_);
  ASSERT_TRUE(uplink);
  c->Parts().interfaces->SetAvailableInterfaces({*uplink}, {});

  const std::string fetch = FetchCommand(c_);
  EXPECT_EQ(Out(fetch), "") << "before a configuration nothing reaches the internet server";

  auto added = c->WireGuard().AddProfileWireGuard("p1", "home", wgtest::Config(std::string(kServerIP) + ":51820"));
  ASSERT_TRUE(added.Ok()) << added.Err().Text();
  const std::string id = added->Configs.at(0).ID;
  c->WireGuard().WireGuardReady();

  std::string seen;
  // A loaded host can lose the relay check's one probe, which marks the
  // relay unavailable for its period; the carrier dials again after it.
  ASSERT_TRUE(WaitUntil([&] { return (seen = Out(fetch)) == std::string(kExitIP) + "\n"; },
                        kDataPlaneUnavailable + 40s))
      << "got '" << seen << "'; status " << c->WireGuard().WireGuardStatus("p1").State << " " << c->WireGuard().WireGuardStatus("p1").Error
      << "\nengine log:\n"
      << Out("grep -v 'DEBUG' " + (dir_ / "engine.log").string() + " | tail -80") << "\nrelay log:\n"
      << Out("tail -30 " + (dir_ / "entry.log").string() + " " + (dir_ / "relay.log").string())
      << Out("ip netns exec " + s_ + " wg show " + wgs_);

  // The status names the relay and the session. A health probe that began
  // before the carrier dialed writes its own (empty) relay when it ends, and
  // the next one, 5 s on, names the carrier's: the later edit wins.
  EXPECT_TRUE(WaitUntil([&] { return c->WireGuard().WireGuardStatus("p1").Relay == "r-de"; }, 30s))
      << c->WireGuard().WireGuardStatus("p1").Relay;
  auto status = c->WireGuard().WireGuardStatus("p1");
  EXPECT_EQ(status.ConfigID, id);
  EXPECT_EQ(status.Owner, "p1");
  EXPECT_FALSE(status.Direct);
  EXPECT_EQ(status.Relay, "r-de");
  EXPECT_FALSE(status.Session.empty());
  // The carrier is tracked through the "vrn" outbound with the relay.
  auto carrier = Tracked([](const trackers::TrackerMetadata& m) { return m.Metadata.InboundType == "wireguard"; });
  ASSERT_TRUE(carrier);
  EXPECT_EQ(carrier->Metadata.Domain, kServerIP);
  EXPECT_EQ(carrier->Outbound, "vrn");
  ASSERT_NE(carrier->Metadata.Node, nullptr);
  EXPECT_EQ(carrier->Metadata.Node->id(), "r-de");
  auto route = carrier->Metadata.RelayRoute.load();
  ASSERT_NE(route, nullptr);
  ASSERT_EQ(route->routes_size(), 1);
  ASSERT_EQ(route->routes(0).hops_size(), 2);
  EXPECT_EQ(route->routes(0).hops(0).ip(), kEntryIP);
  EXPECT_EQ(carrier->Metadata.ConnectionID.String(), status.Session);
  EXPECT_GT(carrier->Download(), 0);
  EXPECT_GT(carrier->Upload(), 0);
  // The carrier's session runs its leg on the verified uplink.
  const auto now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  auto monitor = c->Parts().monitors->NetworkMonitorSnapshot(0, now_ms.count());
  ASSERT_EQ(monitor.Interfaces.size(), 1u);
  EXPECT_EQ(monitor.Interfaces[0].Name, cr_);
  EXPECT_GE(monitor.Interfaces[0].GameLegs, 1);

  // A connection of the profile held open: its tracker shows the tunnel's
  // outbound with the carrier's relay, route and session.
  {
    std::string answer;
    int fd = OpenWeb(&answer);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(answer, std::string(kExitIP) + "\n");
    std::optional<trackers::TrackerMetadata> routed;
    EXPECT_TRUE(WaitUntil([&] {
      routed = Tracked([&](const trackers::TrackerMetadata& m) { return m.Outbound == "wg-" + id; });
      return routed.has_value();
    }, 30s));
    if (routed) {
      ASSERT_NE(routed->Metadata.Profile, nullptr);
      EXPECT_EQ(routed->Metadata.Profile->id(), "p1");
      ASSERT_NE(routed->Metadata.Node, nullptr);
      EXPECT_EQ(routed->Metadata.Node->id(), "r-de");
      // The same route, by its relay and hops: the live chain check may
      // have stored fresh figures for it in between.
      auto used = routed->Metadata.RelayRoute.load();
      ASSERT_NE(used, nullptr);
      EXPECT_EQ(used->tag(), route->tag());
      ASSERT_EQ(used->routes_size(), 1);
      ASSERT_EQ(used->routes(0).hops_size(), 2);
      EXPECT_EQ(used->routes(0).hops(0).ip(), kEntryIP);
      EXPECT_EQ(used->routes(0).hops(1).ip(), route->routes(0).hops(1).ip());
      EXPECT_EQ(routed->Metadata.ConnectionID.String(), status.Session);
    }
    ::close(fd);
  }
  // wireguard-go's peer is the relay, and the client never sent anything
  // straight to it.
  EXPECT_NE(Out("ip netns exec " + s_ + " wg show " + wgs_ + " endpoints").find(std::string(kRelayOut) + ":"),
            std::string::npos);
  const std::string straight = Out("ip netns exec " + e_ + " nft list table ip straight");
  EXPECT_NE(straight.find("counter packets 0 bytes 0"), std::string::npos) << straight;
}

}  // namespace
}  // namespace velkor::coordinator
