// The endpoint adapter over fakes of the router and the DNS router: option
// conflicts and dependencies, stages, destinations from peers (our own
// addresses reach loopback only on ports the user opened), dials with
// names resolved (an empty answer is a named failure), and the upstream
// dialer that cannot resolve peer names.
#include <gtest/gtest.h>

#include "adapter/adapter_testing.h"
#include "adapter/dns_router_testing.h"
#include "common/base64/base64.h"
#include "common/exceptions/exceptions.h"
#include "service/registry.h"
#include "protocol/wireguard/endpoint.h"
#include "runtime/context.h"
#include "transport/wireguard/crypto.h"
#include "transport/wireguard/test_peers.h"

namespace velkor::protocol::wireguard {
namespace {

namespace netip = common::netip;
namespace metadata = common::metadata;
using transport::wireguard::fakes::LoopbackDialer;

// Stands in for the router by recording the metadata it is handed. The connection and close
// handler given to a route call are dropped, so on a routed path the handler does not run from
// here and tests judge success by `routed` alone.
class FakeRouter final : public adapter::testing::NopRouter {
 public:
  Error PreMatch(adapter::InboundContext md) override {
    prematched.push_back(md);
    // No objection to any match, so when PrepareConnection fails in these tests the refusal came
    // from the endpoint itself.
    return {};
  }
  void RouteConnectionEx(const runtime::Context&, std::shared_ptr<common::network::Conn>, adapter::InboundContext md,
                         common::network::CloseHandler) override {
    routed.push_back(md);
  }
  void RoutePacketConnectionEx(const runtime::Context&, std::shared_ptr<common::network::PacketConn>,
                               adapter::InboundContext md, common::network::CloseHandler) override {
    routed.push_back(md);
  }
  std::vector<adapter::InboundContext> prematched, routed;
};

// Answers each lookup with whatever `answer` holds at that moment, whatever the name, and logs the
// name in `asked`. Tests can change `answer` between calls to steer the next lookup.
class FakeDNS final : public adapter::testing::NoopDNSRouter {
 public:
  Result<adapter::Msg> Exchange(const runtime::Context&, const adapter::Msg&, adapter::DNSQueryOptions) override {
    // Lookups are expected to go through Lookup; a path that used Exchange instead would surface
    // this text in its error.
    return common::exceptions::New("unused");
  }
  Result<std::vector<netip::Addr>> Lookup(const runtime::Context&, std::string_view domain,
                                          adapter::DNSQueryOptions) override {
    asked.push_back(std::string(domain));
    // While `answer` is still empty this is a success with no addresses, not an error. The "no
    // addresses" failures the tests expect must therefore be made by the code that asked.
    return answer;
  }
  std::vector<netip::Addr> answer;
  std::vector<std::string> asked;
};

// A connection that only records that it was closed.
class ClosedConn final : public common::network::Conn {
 public:
  common::io::IoResult Read(common::io::Bytes) override { return {0, common::exceptions::ErrEOF()}; }
  common::io::IoResult Write(common::io::ConstBytes p) override { return {p.size(), {}}; }
  Error Close() override {
    closed = true;
    return {};
  }
  metadata::Socksaddr LocalAddr() const override { return {}; }
  metadata::Socksaddr RemoteAddr() const override { return {}; }
  Error SetDeadline(common::network::MonoTime) override { return {}; }
  Error SetReadDeadline(common::network::MonoTime) override { return {}; }
  Error SetWriteDeadline(common::network::MonoTime) override { return {}; }
  bool closed = false;
};

option::WireGuardEndpointOptions Options() {
  option::WireGuardEndpointOptions o;
  o.Address = {json::badoption::Prefix{*netip::ParsePrefix("10.0.0.2/32")},
               json::badoption::Prefix{*netip::ParsePrefix("fd00::2/128")}};
  o.PrivateKey = common::base64::Encode(transport::wireguard::NewPrivateKey());
  option::WireGuardPeer peer;
  // An IP literal, so the tunnel can start at StartStateStart; a name here would put that off
  // until post-start.
  peer.Address = "127.0.0.1";
  peer.Port = 9;
  // The peer's private key is discarded at once, so nothing can complete a handshake as this peer.
  peer.PublicKey = common::base64::Encode(transport::wireguard::PublicKey(transport::wireguard::NewPrivateKey()));
  peer.AllowedIPs = {json::badoption::Prefix{*netip::ParsePrefix("0.0.0.0/0")}};
  o.Peers = {peer};
  return o;
}

struct Fixture {
  std::shared_ptr<FakeRouter> router = std::make_shared<FakeRouter>();
  std::shared_ptr<FakeDNS> dns = std::make_shared<FakeDNS>();
  // Members initialize in declaration order, so `dns` has to stay above this line: the context
  // takes the pointer here.
  runtime::Context ctx = service::ContextWith<adapter::DNSRouter>(runtime::Background(), dns);
  Result<std::shared_ptr<Endpoint>> Make(const option::WireGuardEndpointOptions& o, EndpointDeps deps = {}) {
    // `deps` is a copy, so filling in the dialer leaves the caller's record alone. A dialer set by
    // the test is kept.
    if (!deps.DefaultDialer) deps.DefaultDialer = std::make_shared<LoopbackDialer>();
    return Endpoint::New(ctx, router, nullptr, "wg-out", o, deps);
  }
};

TEST(WireGuardEndpoint, ConflictsDependenciesAndStages) {
  Fixture f;
  auto o = Options();
  o.Detour = "relay";
  // Either option is accepted alone; together they make New fail, before there is an endpoint to
  // start.
  o.ListenPort = 51820;
  auto bad = f.Make(o);
  ASSERT_FALSE(bad.Ok());
  EXPECT_EQ(bad.Err().Text(), "`listen_port` is conflict with `detour`");
  // Zero counts as not set, so the same record with its detour still in place is now accepted.
  o.ListenPort = 0;
  auto e = f.Make(o);
  ASSERT_TRUE(e.Ok()) << e.Err().Text();
  EXPECT_EQ(e.Value()->Dependencies(), std::vector<std::string>{"relay"});
  EXPECT_EQ(e.Value()->Type(), "wireguard");
  EXPECT_EQ(e.Value()->Network(), (std::vector<std::string>{"tcp", "udp"}));
  e.Value()->InterfaceUpdated();  // before the start: nothing happens
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means the stage
  // succeeded.
  ASSERT_FALSE(e.Value()->Start(adapter::StartStateInitialize));
  EXPECT_EQ(e.Value()->Transport().WireGuard(), nullptr);
  ASSERT_FALSE(e.Value()->Start(adapter::StartStateStart));  // IP peers: starts here
  EXPECT_NE(e.Value()->Transport().WireGuard(), nullptr);
  EXPECT_FALSE(e.Value()->Close());
  o.Detour.clear();
  EXPECT_TRUE(f.Make(o).Value()->Dependencies().empty());
}

// Runs each destination through both entry points, PrepareConnection and then NewConnectionEx,
// which must agree on what is refused. The endpoint is never started: these decisions need only
// its options and the open ports.
TEST(WireGuardEndpoint, DestinationsFromPeers) {
  Fixture f;
  EndpointDeps deps;
  deps.OpenLocalPorts = {8080};
  auto e = f.Make(Options(), deps).Value();
  struct Case {
    const char* dst;
    uint16_t port;
    bool refused;
    const char* routedTo;  // empty: not routed
    const char* origin;
  } cases[] = {
      {"10.0.0.2", 8080, false, "127.0.0.1:8080", "10.0.0.2:8080"},
      {"10.0.0.2", 22, true, "", ""},  // never opened: not reachable
      {"1.1.1.1", 443, false, "1.1.1.1:443", ":0"},
      {"fd00::2", 8080, false, "[::1]:8080", "[fd00::2]:8080"},
  };
  auto src = metadata::SocksaddrFrom(netip::Addr::V4(10, 0, 0, 1), 40000);
  for (auto& c : cases) {
    auto dst = metadata::SocksaddrFrom(*netip::ParseAddr(c.dst), c.port);
    Error prep = e->PrepareConnection("tcp", src, dst);
    EXPECT_EQ(bool(prep), c.refused) << c.dst << ":" << c.port;
    // `routed` is judged per case and so is emptied here, while `prematched` keeps growing for the
    // count after the loop.
    f.router->routed.clear();
    auto conn = std::make_shared<ClosedConn>();
    Error closedWith;
    // `closedWith` is checked right after this call, so a refusal has to run the handler before
    // NewConnectionEx returns.
    e->NewConnectionEx(runtime::Background(), conn, src, dst, [&](const Error& err) { closedWith = err; });
    // An empty `routedTo` starts with its terminator, which marks the refused case: the connection
    // must be closed and the handler given an error.
    if (!*c.routedTo) {
      EXPECT_TRUE(f.router->routed.empty());
      EXPECT_TRUE(conn->closed);
      EXPECT_TRUE(closedWith);
      continue;
    }
    ASSERT_EQ(f.router->routed.size(), 1u) << c.dst;
    auto& md = f.router->routed[0];
    EXPECT_EQ(md.Inbound, "wg-out");
    EXPECT_EQ(md.InboundType, "wireguard");
    EXPECT_EQ(md.Source.String(), "10.0.0.1:40000");
    EXPECT_EQ(md.Destination.String(), c.routedTo);
    EXPECT_EQ(md.OriginDestination.String(), c.origin);
  }
  ASSERT_EQ(f.router->prematched.size(), 3u);  // the refused one never reaches the router
  EXPECT_EQ(f.router->prematched[0].Network, "tcp");
  (void)e->Close();
}

TEST(WireGuardEndpoint, DialsResolveNamesAndRefuseBadDestinations) {
  Fixture f;
  auto e = f.Make(Options()).Value();
  ASSERT_FALSE(e->Start(adapter::StartStateStart));
  // The name is rejected before any lookup, which the `asked` list below confirms by not holding
  // it.
  auto bad = e->DialContext(runtime::Background(), "tcp", metadata::Socksaddr{{}, 80, "bad name!"});
  ASSERT_FALSE(bad.Ok());
  EXPECT_EQ(bad.Err().Text(), "invalid destination: bad name!:80");
  // An answer with no address is a named failure, never an empty list used.
  auto empty = e->DialContext(runtime::Background(), "tcp", metadata::Socksaddr{{}, 80, "example.org"});
  ASSERT_FALSE(empty.Ok());
  EXPECT_EQ(empty.Err().Text(), "lookup example.org: no addresses");
  auto emptyListen = e->ListenPacket(runtime::Background(), metadata::Socksaddr{{}, 53, "example.org"});
  ASSERT_FALSE(emptyListen.Ok());
  EXPECT_EQ(emptyListen.Err().Text(), "lookup example.org: no addresses");
  // One lookup from DialContext and one from ListenPacket: the empty answer is neither retried nor
  // remembered.
  EXPECT_EQ(f.dns->asked, (std::vector<std::string>{"example.org", "example.org"}));
  // Names resolved: each address is tried. No peer answers, so the stack
  // device's connect would retry for a minute: the context's second ends it.
  f.dns->answer = {netip::Addr::V4(10, 0, 0, 7), netip::Addr::V4(10, 0, 0, 8)};
  auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), std::chrono::seconds(1));
  auto dialed = e->DialContext(ctx, "tcp", metadata::Socksaddr{{}, 80, "example.org"});
  cancel();
  ASSERT_FALSE(dialed.Ok());
  // The error has to name both addresses, so the failure of the first must not hide the attempt on
  // the second.
  EXPECT_NE(dialed.Err().Text().find("dial 10.0.0.7:80"), std::string::npos) << dialed.Err().Text();
  EXPECT_NE(dialed.Err().Text().find("dial 10.0.0.8:80"), std::string::npos) << dialed.Err().Text();
  (void)e->Close();
}

TEST(WireGuardEndpoint, UpstreamDialerCannotResolvePeerNames) {
  Fixture f;
  auto o = Options();
  o.Peers[0].Address = "wg.example";
  // Takes the place of the fixture's default dialer, so the peer's name goes to a dialer that
  // accepts only IP addresses and the DNS router is not asked.
  o.UpstreamDialer = std::make_shared<LoopbackDialer>();
  auto e = f.Make(o).Value();
  ASSERT_FALSE(e->Start(adapter::StartStateStart));  // waits for post-start
  Error err = e->Start(adapter::StartStatePostStart);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "resolve endpoint domain for peer[0]: wg.example:9: peer must be an IP address: wg.example");
  // The engine's own dialer resolves it through the DNS router; an empty
  // answer is a named failure.
  o.UpstreamDialer.reset();
  auto g = f.Make(o).Value();
  // Goes straight to post-start, the stage at which a peer given by name is resolved.
  err = g->Start(adapter::StartStatePostStart);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "resolve endpoint domain for peer[0]: wg.example:9: lookup wg.example: no addresses");
  // Endpoints of one fixture share this fake, so the answer must be set before the start below,
  // which performs the lookup.
  f.dns->answer = {netip::Addr::V4(127, 0, 0, 1)};
  auto h = f.Make(o).Value();
  EXPECT_FALSE(h->Start(adapter::StartStatePostStart));
  EXPECT_NE(h->Transport().WireGuard(), nullptr);
  (void)e->Close();
  (void)g->Close();
  (void)h->Close();
}

}  // namespace
}  // namespace velkor::protocol::wireguard
