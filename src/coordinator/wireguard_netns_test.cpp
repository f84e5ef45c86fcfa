// A dedicated-IP tunnel through a whole engine, in namespaces of this
// test's own: the engine (a TUN inbound with its auto route, the direct
// outbound, and a direct outbound standing under the relay tunnel's tag
// "vrn") runs in this process inside a client namespace whose default route
// leads to a server namespace running wireguard-go, which forwards and
// masquerades its tunnel's traffic to an internet namespace. The engine's
// coordinator is connected to the test coordination server, which serves a
// title with a route profile for the internet server's address and the
// user's states. Once the profile has a WireGuard configuration, its
// connections go through the router into the tunnel's endpoint and leave
// from the WireGuard server's address; the carrier goes direct (the server
// is at a private address). Needs root, wireguard-go, wg and nft; skipped
// otherwise.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>

#include "coordinator/wireguard_lab_testing.h"
#include "data/records.h"
#include "tun/internal/winipcfg/winipcfg.h"

namespace velkor::coordinator {
namespace {

using namespace std::chrono_literals;
namespace wgtest = dedicated::testing;
using testing::Base64;
using testing::WaitUntil;
using tools::netns::Out;
using tools::netns::Sh;

constexpr const char* kClientIP = "192.168.79.2";
constexpr const char* kServerIP = "192.168.79.1";  // the WireGuard server
constexpr const char* kExitIP = "203.0.113.1";     // its address toward the internet
constexpr const char* kWebIP = testing::WireGuardLab::kWebIP;

class WireGuardEngineNetns : public testing::WireGuardLab {
 protected:
  void SetUp() override {
    const std::string id = std::to_string(::getpid() % 100000);
    c_ = "vkwg-" + id + "-c";
    s_ = "vkwg-" + id + "-s";
    i_ = "vkwg-" + id + "-i";
    Begin("velkor-wg-engine-" + id, {c_, s_, i_});
    if (IsSkipped() || HasFatalFailure()) return;
    cs_ = "vw" + id + "c";
    const std::string& cs = cs_;
    const std::string sc = "vw" + id + "s", si = "vw" + id + "x", is = "vw" + id + "i";
    ASSERT_TRUE(Sh("ip link add " + cs + " netns " + c_ + " type veth peer name " + sc + " netns " + s_));
    ASSERT_TRUE(Sh("ip link add " + si + " netns " + s_ + " type veth peer name " + is + " netns " + i_));
    ASSERT_TRUE(Sh("ip -n " + c_ + " addr add " + kClientIP + "/24 dev " + cs));
    ASSERT_TRUE(Sh("ip -n " + s_ + " addr add " + kServerIP + "/24 dev " + sc));
    ASSERT_TRUE(Sh("ip -n " + s_ + " addr add " + kExitIP + "/24 dev " + si));
    ASSERT_TRUE(Sh("ip -n " + i_ + " addr add " + kWebIP + "/24 dev " + is));
    for (auto [ns, dev] : {std::pair{c_, cs}, {s_, sc}, {s_, si}, {i_, is}}) {
      ASSERT_TRUE(Sh("ip -n " + ns + " link set " + dev + " up"));
    }
    ASSERT_TRUE(Sh("ip -n " + c_ + " route add default via " + kServerIP + " metric 100"));
    // Only the tunnel's traffic is forwarded and masqueraded; the internet
    // has no way back to the client's own address.
    StartServers(si);
    if (HasFatalFailure()) return;

    ASSERT_TRUE(visit_.Enter(c_));
    tun::internal::winipcfg::SetDNSStatePath((dir_ / "interface-dns").string());
    server_ = std::make_unique<testing::CoordServer>();
    ASSERT_NE(server_->ws, 0);
    const std::string rule = Base64(std::string(R"({"version":1,"rules":[{"ip_cidr":[")") + kWebIP + R"(/32"]}]})");
    ASSERT_EQ(server_->Control(
                  "POST", "/catalog",
                  R"({"titles":[{"id":"t1","enabled":true}],)"
                  R"("profiles":[{"id":"p1","title_id":"t1","route_action":"route","name":{"en":"Game"},"rule":")" +
                      rule + R"("}],)"
                      R"("user_data":{"title_states":{"t1":{"titleId":"t1","active":true}},)"
                      R"("profile_states":{"p1":{"profileId":"p1","titleId":"t1","active":true}}}})"),
              "{}");
    StartEngine("vkwg0", "172.19.6.1/30", "direct", "wireguard-netns-token");
  }

  std::string c_, cs_;
};

TEST_F(WireGuardEngineNetns, RouteProfileLeavesFromTheServersAddress) {
  auto c = Coord();
  ASSERT_TRUE(WaitUntil([&] { return c->Data().GetProfileState("p1") != nullptr; })) << server_->Control("GET", "/received");
  // Before the profile has a configuration nothing from the client
  // namespace reaches the internet server.
  const std::string fetch = FetchCommand(c_);
  EXPECT_EQ(Out(fetch), "");

  auto added = c->WireGuard().AddProfileWireGuard("p1", "home", wgtest::Config(std::string(kServerIP) + ":51820"));
  ASSERT_TRUE(added.Ok()) << added.Err().Text();
  const std::string id = added->Configs.at(0).ID, tag = "wg-" + id;
  EXPECT_EQ(c->WireGuard().WireGuardStatus("p1").State, "connecting");
  c->WireGuard().WireGuardReady();

  std::string seen;
  ASSERT_TRUE(WaitUntil([&] { return (seen = Out(fetch)) == std::string(kExitIP) + "\n"; }, 30s))
      << "got '" << seen << "'; status " << c->WireGuard().WireGuardStatus("p1").State << " " << c->WireGuard().WireGuardStatus("p1").Error
      << "\nengine log:\n"
      << Out("tail -60 " + (dir_ / "engine.log").string()) << Out("ip netns exec " + s_ + " wg show " + wgs_);

  auto status = c->WireGuard().WireGuardStatus("p1");
  EXPECT_EQ(status.ConfigID, id);
  EXPECT_EQ(status.Owner, "p1");
  EXPECT_TRUE(status.Direct);
  EXPECT_EQ(status.Relay, "");
  EXPECT_FALSE(status.Session.empty());
  // The carrier's own connection is tracked: the server's host as its
  // domain, no profile, through the "vrn" outbound.
  auto carrier = Tracked([](const trackers::TrackerMetadata& m) { return m.Metadata.InboundType == "wireguard"; });
  ASSERT_TRUE(carrier);
  EXPECT_EQ(carrier->Metadata.Domain, kServerIP);
  EXPECT_EQ(carrier->Outbound, "vrn");
  EXPECT_EQ(carrier->Metadata.Profile, nullptr);
  EXPECT_GT(carrier->Download(), 0);
  EXPECT_GT(carrier->Upload(), 0);

  // A connection of the profile held open: its own tracker shows the
  // tunnel's outbound, the profile and the carrier's session.
  {
    std::string answer;
    int fd = OpenWeb(&answer);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(answer, std::string(kExitIP) + "\n");
    std::optional<trackers::TrackerMetadata> routed;
    EXPECT_TRUE(WaitUntil([&] {
      routed = Tracked([&](const trackers::TrackerMetadata& m) { return m.Outbound == tag; });
      return routed.has_value();
    }, 5s));
    if (routed) {
      ASSERT_NE(routed->Metadata.Profile, nullptr);
      EXPECT_EQ(routed->Metadata.Profile->id(), "p1");
      EXPECT_EQ(routed->Metadata.Destination.String(), std::string(kWebIP) + ":8080");
      EXPECT_EQ(routed->Metadata.Node, nullptr) << "the carrier goes direct";
      EXPECT_EQ(routed->Metadata.ConnectionID, carrier->Metadata.ConnectionID);
      EXPECT_EQ(routed->Metadata.ConnectionID.String(), c->WireGuard().WireGuardStatus("p1").Session);
    }
    ::close(fd);
  }

  // The server answers the coordinator's pings on the interface it binds
  // to (which the interface probe would have verified).
  auto uplink = c->Parts().interfaces->InterfaceFromFinder(cs_);
  ASSERT_TRUE(uplink);
  c->Parts().interfaces->SetAvailableInterfaces({*uplink}, {});
  ASSERT_EQ(c->Parts().interfaces->BindInterfaceName(), cs_);
  auto pings = c->WireGuard().WireGuardConfigPings();
  ASSERT_EQ(pings.count(id), 1u);
  EXPECT_GE(pings[id], 1);
}

}  // namespace
}  // namespace velkor::coordinator
