// The transport endpoint: option checks and their error texts, the
// configuration text, the allowed-address union, the two start stages
// with peer resolving, a tunnel to a server device over loopback sockets
// (handshake time, pause and wake), and what Close releases.
#include <gtest/gtest.h>

#include "common/base64/base64.h"
#include "service/pause/pause.h"
#include "service/registry.h"
#include "transport/wireguard/device.h"
#include "transport/wireguard/endpoint.h"
#include "transport/wireguard/socket_bind.h"
#include "transport/wireguard/test_peers.h"

namespace velkor::transport::wireguard {
namespace {

using namespace fakes;

std::string B64(const Key& k) { return common::base64::Encode(k); }
netip::Prefix P(const char* s) { return *netip::ParsePrefix(s); }

EndpointOptions Base() {
  EndpointOptions o;
  o.Context = runtime::Background();
  o.PrivateKey = B64(NewPrivateKey());
  o.Address = {P("10.0.0.2/32")};
  o.Dialer = std::make_shared<LoopbackDialer>();
  PeerOptions peer;
  peer.PublicKey = B64(PublicKey(NewPrivateKey()));
  peer.AllowedIPs = {P("10.0.0.0/24")};
  peer.Endpoint = common::metadata::SocksaddrFrom(netip::Addr::V4(127, 0, 0, 1), 9);
  o.Peers = {peer};
  return o;
}

TEST(Endpoint, OptionErrors) {
  struct Case {
    const char* what;
    std::function<void(EndpointOptions&)> change;
    std::string error;
  } cases[] = {
      {"no key", [](auto& o) { o.PrivateKey.clear(); }, "missing private key"},
      {"bad key", [](auto& o) { o.PrivateKey = "***"; }, "decode private key: illegal base64 data"},
      {"bad peer key", [](auto& o) { o.Peers.push_back(o.Peers[0]), o.Peers[1].PublicKey = "AAAA"; },
       "decode public key for peer 1: key must be 32 bytes, got 3"},
      {"bad psk", [](auto& o) { o.Peers[0].PreSharedKey = "%"; }, "decode pre shared key for peer 0: illegal base64 data"},
      {"no allowed ips", [](auto& o) { o.Peers[0].AllowedIPs.clear(); }, "missing allowed ips for peer 0"},
      {"reserved of 2", [](auto& o) { o.Peers[0].Reserved = {1, 2}; },
       "invalid reserved value for peer 0, required 3 bytes, got 2"},
  };
  for (auto& c : cases) {
    auto o = Base();
    c.change(o);
    auto e = Endpoint::New(o);
    ASSERT_FALSE(e.Ok()) << c.what;
    EXPECT_EQ(e.Err().Text(), c.error) << c.what;
  }
}

TEST(Endpoint, ConfigTextMTUAndAllowedAddress) {
  auto o = Base();
  o.ListenPort = 51820;
  o.Peers[0].PreSharedKey = B64(NewPrivateKey());
  o.Peers[0].AllowedIPs = {P("10.0.0.0/25"), P("fd00::/64")};
  o.Peers[0].PersistentKeepaliveInterval = 25;
  auto second = o.Peers[0];
  second.Endpoint = common::metadata::SocksaddrFrom(*netip::ParseAddr("fd00::9"), 51821);
  second.PreSharedKey.clear();
  second.PersistentKeepaliveInterval = 0;
  second.AllowedIPs = {P("10.0.0.128/25"), P("10.0.0.5/32")};
  o.Peers.push_back(second);
  auto e = Endpoint::New(o);
  ASSERT_TRUE(e.Ok()) << e.Err().Text();
  auto hex = [](const std::string& b64) {
    auto raw = common::base64::Decode(b64).value();
    Key k{};
    std::copy(raw.begin(), raw.end(), k.begin());
    return HexKey(k);
  };
  std::string want = "private_key=" + hex(o.PrivateKey) + "\nlisten_port=51820\npublic_key=" +
                     hex(o.Peers[0].PublicKey) + "\nendpoint=127.0.0.1:9\npreshared_key=" +
                     hex(o.Peers[0].PreSharedKey) +
                     "\nallowed_ip=10.0.0.0/25\nallowed_ip=fd00::/64\npersistent_keepalive_interval=25"
                     "\npublic_key=" + hex(second.PublicKey) +
                     "\nendpoint=[fd00::9]:51821\nallowed_ip=10.0.0.128/25\nallowed_ip=10.0.0.5/32";
  EXPECT_EQ(e.Value()->ConfigText(), want);  // no line feed after the last line
  // The union of the peers' prefixes, shortest form.
  std::vector<std::string> allowed;
  for (auto& p : e.Value()->AllowedAddress()) allowed.push_back(p.String());
  EXPECT_EQ(allowed, (std::vector<std::string>{"10.0.0.0/24", "fd00::/64"}));
  EXPECT_EQ(e.Value()->TunDevice()->MTU(), 1408u);
  EXPECT_FALSE(e.Value()->Close());
}

TEST(Endpoint, StartStagesAndResolving) {
  // A peer given by name: the "start" stage does nothing, "post-start"
  // resolves it and starts.
  auto o = Base();
  o.Peers[0].Endpoint = common::metadata::Socksaddr{{}, 51820, "wg.example"};
  std::vector<std::string> asked;
  o.ResolvePeer = [&](const std::string& name) -> Result<netip::Addr> {
    asked.push_back(name);
    return netip::Addr::V4(127, 0, 0, 1);
  };
  auto e = Endpoint::New(o).Value();
  ASSERT_FALSE(e->Start(false));
  EXPECT_EQ(e->WireGuard(), nullptr);
  ASSERT_FALSE(e->Start(true));
  EXPECT_EQ(asked, (std::vector<std::string>{"wg.example"}));
  ASSERT_NE(e->WireGuard(), nullptr);
  EXPECT_NE(e->ConfigText().find("\nendpoint=127.0.0.1:51820"), std::string::npos);
  (void)e->Close();
  EXPECT_EQ(e->WireGuard(), nullptr);

  // A failing resolver names the peer and its destination.
  o.ResolvePeer = [](const std::string&) -> Result<netip::Addr> { return common::exceptions::New("no such host"); };
  auto f = Endpoint::New(o).Value();
  Error err = f->Start(true);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "resolve endpoint domain for peer[0]: wg.example:51820: no such host");

  // Only IP peers: "post-start" does nothing, "start" does the work.
  auto g = Endpoint::New(Base()).Value();
  ASSERT_FALSE(g->Start(true));
  EXPECT_EQ(g->WireGuard(), nullptr);
  ASSERT_FALSE(g->Start(false));
  EXPECT_NE(g->WireGuard(), nullptr);
  auto dial = g->DialContext(runtime::Background(), "tcp", common::metadata::Socksaddr{{}, 80, "example.org"});
  ASSERT_FALSE(dial.Ok());
  EXPECT_EQ(dial.Err().Text(), "invalid non-IP destination: invalid argument");
  EXPECT_EQ(g->LastHandshake(), runtime::WallTime{});  // no handshake yet
}

TEST(Endpoint, TunnelToAServerOverLoopbackThenPauseAndClose) {
  // The server: a WireGuard device on a loopback UDP port.
  Key serverKey = NewPrivateKey(), clientKey = NewPrivateKey();
  auto serverTun = std::make_shared<MemTun>();
  auto server = WireGuardDevice::New(serverTun, std::make_shared<SocketBind>());
  ASSERT_FALSE(server->IpcSet("private_key=" + HexKey(serverKey) + "\npublic_key=" + HexKey(PublicKey(clientKey)) +
                              "\nallowed_ip=10.0.0.2/32\n"));
  ASSERT_FALSE(server->Up());
  uint16_t port = server->ListenPort();
  ASSERT_NE(port, 0);

  auto ctx = service::pause::WithDefaultManager(runtime::Background());
  auto pause = service::FromContext<service::pause::Manager>(ctx);
  ASSERT_NE(pause, nullptr);
  auto o = Base();
  o.Context = ctx;
  o.PrivateKey = B64(clientKey);
  o.Peers[0].PublicKey = B64(PublicKey(serverKey));
  o.Peers[0].Endpoint = common::metadata::SocksaddrFrom(netip::Addr::V4(127, 0, 0, 1), port);
  o.Peers[0].PersistentKeepaliveInterval = 25;  // a keepalive at once, so a handshake
  auto e = Endpoint::New(o).Value();
  ASSERT_FALSE(e->Start(false));
  ASSERT_TRUE(Eventually([&] { return e->LastHandshake() != runtime::WallTime{}; }));
  // At least one: on a loaded host the initiation may be sent again after its
  // 5 s retry time and the server completes both.
  EXPECT_GE(server->counters.handshakesCompleted.load(), 1u);

  pause->DevicePause();
  EXPECT_TRUE(Eventually([&] { return !e->WireGuard()->IsUp(); }));
  pause->DeviceWake();
  EXPECT_TRUE(Eventually([&] { return e->WireGuard()->IsUp(); }));
  EXPECT_FALSE(e->BindUpdate());

  auto device = e->WireGuard();
  EXPECT_FALSE(e->Close());
  EXPECT_FALSE(e->Close());
  EXPECT_FALSE(device->IsUp());
  // The device with its stack is gone: reads fail as closed.
  std::vector<uint8_t> buf(64);
  std::span<uint8_t> bufs[] = {std::span<uint8_t>(buf)};
  size_t sizes[1];
  EXPECT_FALSE(e->TunDevice()->Read(bufs, sizes, 0).Ok());
  server->Close();
}

TEST(Endpoint, CloseWithoutStartReleasesTheDevice) {
  auto e = Endpoint::New(Base()).Value();
  EXPECT_FALSE(e->Close());
  std::vector<uint8_t> buf(64);
  std::span<uint8_t> bufs[] = {std::span<uint8_t>(buf)};
  size_t sizes[1];
  EXPECT_FALSE(e->TunDevice()->Read(bufs, sizes, 0).Ok());
  EXPECT_TRUE(e->Start(false));  // closed: nothing starts any more
}

}  // namespace
}  // namespace velkor::transport::wireguard
