/*
 * Drives the router's MatchRule and PreMatch against fake DNS, process search, dialer and
 * selection services, and checks the helpers that choose addresses after a resolve. MatchFixture
 * parses a JSON rule list, puts the fakes into a context, then initializes and starts a router on
 * it. The tests fill the fakes' tables, pass in an InboundContext, and check both the returned
 * result and the fields the match rewrote in that context. The sniffing tests also hand over a
 * pipe or a packet flow, and the bytes read from it must come back in the result's buffers.
 */
#include <gtest/gtest.h>

#include <thread>

#include "common/pipe/pipe.h"
#include "dns/message/message.h"
#include "process/searcher.h"
#include "route/router.h"
#include "route/rule/rule.h"
#include "route/testing.h"
#include "log/factory.h"
#include "log/log.h"
#include "runtime/signal.h"
#include "service/registry.h"

namespace velkor::route {
namespace {

using common::metadata::ParseSocksaddr;
using common::netip::ParseAddr;

// The fakes are shared between the fixture and the context, so a test can fill their tables after
// the router has started and read the recorded calls later. The router is declared last and is
// therefore destroyed first, while the context and fakes still exist.
struct MatchFixture {
  std::shared_ptr<testing::FakeDNSRouter> dns = std::make_shared<testing::FakeDNSRouter>();
  std::shared_ptr<testing::RecordingSelection> selection = std::make_shared<testing::RecordingSelection>();
  std::shared_ptr<testing::FakeSearcher> searcher = std::make_shared<testing::FakeSearcher>();
  runtime::Context ctx;
  std::unique_ptr<Router> router;

  explicit MatchFixture(const std::string& rules_json, bool with_coordinator = true) {
    // ContextWith returns the extended context, so each result is stored back before the next
    // service is added on top. The router is built after the last one, and tests pass this same
    // ctx to MatchRule.
    ctx = service::ContextWith<adapter::DNSRouter>(runtime::Context(), dns);
    if (with_coordinator)
      ctx = service::ContextWith<adapter::Coordinator>(ctx, adapter::testing::CoordinatorOf(selection));
    ctx = service::ContextWith<rule::DirectDialerFactory>(ctx, std::make_shared<testing::FakeDialerFactory>());
    auto host = std::make_shared<HostServices>();
    // The lambda hands out the fixture's own searcher, so entries a test adds to by_source_port
    // are the ones the router finds.
    host->NewSearcher = [s = searcher](LoggerPtr, std::shared_ptr<process::PackageManager>) {
      return Result<std::shared_ptr<process::Searcher>>(s);
    };
    ctx = service::ContextWith<HostServices>(ctx, host);
    option::RouteOptions route;
    route.FindProcess = true;
    // An Error converts to true on failure, so EXPECT_FALSE means success. The ASSERT macros
    // return from the function and cannot be used in a constructor, so a bad rule list is reported
    // here and construction goes on.
    EXPECT_FALSE(json::Unmarshal(rules_json, &route.Rules));
    router = std::make_unique<Router>(ctx, nullptr, route, nullptr);
    EXPECT_FALSE(router->Initialize(route.Rules));
    for (auto stage : adapter::kListStartStages) EXPECT_FALSE(router->Start(stage));
  }
};

// Rules that change the connection have lower orders than the rules relying on the change. opts
// (5) turns port 8080 into 80 before web (70) tests for 80, and res (25) turns a name into an
// address before range (60) tests the CIDR. lan (40) sits between those two, so a private answer
// taken as the destination would show up as lan instead of range.
const char* kRules = R"([
  {"tag":"opts","order":5,"inbound":"tun-in","port":8080,"action":"route-options","override_port":80},
  {"tag":"ssh","order":6,"network":"tcp","port":22,"action":"direct"},
  {"tag":"block","order":10,"domain_suffix":"ads.example","action":"reject"},
  {"tag":"dns","order":20,"port":53,"action":"hijack-dns"},
  {"tag":"res","order":25,"domain":"resolve.example","action":"resolve"},
  {"tag":"game","order":30,"process_name":"game.exe","network":"udp","action":"find-node"},
  {"tag":"lan","order":40,"ip_is_private":true,"outbound":"direct"},
  {"tag":"cdn","order":50,"domain_suffix":"cdn.example","outbound":"proxy"},
  {"tag":"range","order":60,"ip_cidr":"203.0.113.0/24","source_port_range":"1000:2000","outbound":"relay"},
  {"tag":"web","order":70,"inbound":"tun-in","port":80,"outbound":"web"}
])";

TEST(MatchRule, ConnectionTable) {
  MatchFixture f(kRules);
  // The first row carries only an IP. This reverse entry supplies tracker.ads.example, whose
  // suffix satisfies the block rule, while the destination itself stays an address.
  f.dns->reverse[*ParseAddr("198.18.0.5")] = "tracker.ads.example";
  f.dns->names["resolve.example"] = {*ParseAddr("10.0.0.1"), *ParseAddr("203.0.113.7")};
  // Keyed by source port, so both rows from port 4000 belong to this process. Only the udp one
  // selects game, since that rule also requires the network.
  f.searcher->by_source_port[4000] = "C:\\Games\\game.exe";
  struct Case {
    const char* source;
    const char* destination;
    const char* domain;  // sniffed
    const char* network;
    const char* inbound;
    const char* rule;         // selected rule's tag, empty for none
    const char* destination_after;
  } cases[] = {
      {"10.1.1.1:5000", "198.18.0.5:443", "", "tcp", "tun-in", "block", "198.18.0.5:443"},  // reverse-mapped name
      {"10.1.1.1:5000", "1.1.1.1:53", "", "udp", "tun-in", "dns", "1.1.1.1:53"},
      {"10.1.1.1:4000", "8.8.4.4:27015", "", "udp", "tun-in", "game", "8.8.4.4:27015"},  // by process
      {"10.1.1.1:4000", "8.8.4.4:27015", "", "tcp", "tun-in", "", "8.8.4.4:27015"},
      {"10.1.1.1:5000", "192.168.0.10:445", "", "tcp", "tun-in", "lan", "192.168.0.10:445"},
      {"10.1.1.1:5000", "93.184.216.34:443", "img.CDN.example", "tcp", "tun-in", "cdn", "93.184.216.34:443"},
      {"10.1.1.1:1500", "203.0.113.9:443", "", "tcp", "tun-in", "range", "203.0.113.9:443"},
      {"10.1.1.1:2500", "203.0.113.9:443", "", "tcp", "tun-in", "", "203.0.113.9:443"},
      // Route options change the port the later rules see.
      {"10.1.1.1:5000", "93.184.216.34:8080", "", "tcp", "tun-in", "web", "93.184.216.34:80"},
      {"10.1.1.1:5000", "93.184.216.34:8080", "", "tcp", "socks-in", "", "93.184.216.34:8080"},
      // "direct" is matched but never selected.
      {"10.1.1.1:5000", "93.184.216.34:22", "", "tcp", "tun-in", "", "93.184.216.34:22"},
      // Resolved: private answers are dropped, the public one becomes the destination.
      {"10.1.1.1:1500", "resolve.example:443", "", "tcp", "socks-in", "range", "203.0.113.7:443"},
  };
  for (const auto& c : cases) {
    // A new context for each row, because MatchRule writes to it: after the 8080 row a reused one
    // would still hold the rewritten port 80.
    adapter::InboundContext m;
    m.Source = ParseSocksaddr(c.source);
    m.Destination = ParseSocksaddr(c.destination);
    m.Domain = c.domain;
    m.Network = c.network;
    m.Inbound = c.inbound;
    auto result = f.router->MatchRule(f.ctx, m, false, nullptr, nullptr);
    // An unexpected error ends the whole table, whereas the EXPECT checks below let the remaining
    // rows run.
    ASSERT_FALSE(result.Err) << c.destination << ": " << result.Err.String();
    EXPECT_EQ(result.Rule ? result.Rule->Tag() : "", c.rule) << c.source << " -> " << c.destination;
    EXPECT_EQ(m.Destination.String(), c.destination_after) << c.destination;
  }
}

TEST(MatchRule, FindNodeAndRouteOriginalDestination) {
  MatchFixture f(kRules);
  // A path with forward slashes matches process_name game.exe just as the backslash path in the
  // table does, so the comparison is on the last path component.
  f.searcher->by_source_port[4000] = "/opt/game.exe";
  adapter::InboundContext m;
  m.Source = ParseSocksaddr("10.1.1.1:4000");
  m.Destination = ParseSocksaddr("8.8.4.4:27015");
  m.Network = "udp";
  auto r = f.router->MatchRule(f.ctx, m, false, nullptr, nullptr);
  ASSERT_TRUE(r.Rule);
  ASSERT_EQ(f.selection->calls.size(), 1u);
  EXPECT_EQ(f.selection->calls[0], "FindBestNode 8.8.4.4:27015");
  // Finding no relay does not undo the match: the rule is still returned, and the reason is left
  // in the context.
  EXPECT_EQ(m.RelayIssue.Code, "no_relay_available");
  ASSERT_TRUE(m.ProcessInfo);
  EXPECT_EQ(m.ProcessInfo->ProcessPath, "/opt/game.exe");
  // The test never sets IPVersion; the match derives it from the literal IPv4 destination.
  EXPECT_EQ(m.IPVersion, 4);

  adapter::InboundContext o;
  o.Inbound = "tun-in";
  o.Destination = ParseSocksaddr("93.184.216.34:8080");
  (void)f.router->MatchRule(f.ctx, o, false, nullptr, nullptr);
  // The opts rule overrides the port with 80, and this field keeps the destination as it was
  // before that, with 8080.
  EXPECT_EQ(o.RouteOriginalDestination.String(), "93.184.216.34:8080");

  // Without a coordinator the title and profile are still copied and the
  // resolve part runs.
  MatchFixture bare(R"([{"tag":"g","port":1,"action":"find-node"}])", false);
  bare.dns->names["game.example"] = {*ParseAddr("203.0.113.1")};
  adapter::InboundContext g;
  g.Destination = ParseSocksaddr("game.example:1");
  auto gr = bare.router->MatchRule(bare.ctx, g, false, nullptr, nullptr);
  ASSERT_TRUE(gr.Rule);
  // The name is replaced by its looked-up address and the port is kept.
  EXPECT_EQ(g.Destination.String(), "203.0.113.1:1");
  EXPECT_TRUE(bare.selection->calls.empty());
}

TEST(MatchRule, PreMatch) {
  MatchFixture f(R"([
    {"tag":"s","order":1,"port":443,"action":"sniff"},
    {"tag":"r","order":2,"port":[443,444],"action":"reject"}])");
  adapter::InboundContext m;
  m.Destination = ParseSocksaddr("1.2.3.4:443");
  // Port 443 fits both rules, but the sniff rule has the lower order, so the reject behind it is
  // not reached and no error comes back. Port 444 skips the sniff rule and gets the reject's
  // error.
  EXPECT_FALSE(f.router->PreMatch(m));  // the sniff rule ends the pre-match
  m.Destination.Port = 444;
  EXPECT_EQ(f.router->PreMatch(m).Text(), "connection refused");
}

TEST(MatchRule, StreamSniffRestartsThePass) {
  MatchFixture f(R"([
    {"tag":"sniff","order":1,"action":"sniff","network":"tcp"},
    {"tag":"shop","order":2,"domain":"shop.example","outbound":"proxy"},
    {"tag":"addr","order":3,"ip_cidr":"203.0.113.0/24","outbound":"relay"}])");
  f.dns->names["shop.example"] = {*ParseAddr("203.0.113.5")};
  f.selection->dns_server = "remote";
  auto [client, server] = common::pipe::Pipe();
  std::string request = "GET / HTTP/1.1\r\nHost: shop.example\r\n\r\n";
  // The pipe hands bytes over synchronously: the write waits for the sniff's read.
  std::thread writer([&] { (void)client->Write(common::io::AsBytes(request)); });
  adapter::InboundContext m;
  m.Network = "tcp";
  m.Destination = ParseSocksaddr("198.51.100.1:80");
  auto r = f.router->MatchRule(f.ctx, m, false, server, nullptr);
  // Joined before the first ASSERT: a failing one returns from the test, and destroying a thread
  // that is still joinable terminates the program.
  writer.join();
  ASSERT_FALSE(r.Err) << r.Err.String();
  ASSERT_TRUE(r.Rule);
  EXPECT_EQ(r.Rule->Tag(), "shop");
  EXPECT_EQ(m.Protocol, "http");
  EXPECT_EQ(m.Domain, "shop.example");
  ASSERT_EQ(r.StreamBuffers.size(), 1u);  // read once, returned once
  // The buffer holds the whole request, so the bytes consumed by the sniff can still be sent on.
  EXPECT_EQ(r.StreamBuffers[0]->Len(), request.size());
  // The resolve looked like a DNS query to the coordinator and left the
  // destination and protocol as they were.
  EXPECT_EQ(m.Destination.String(), "198.51.100.1:80");
  EXPECT_EQ(m.RouteOriginalDestination.String(), "198.51.100.1:80");
  ASSERT_EQ(m.DestinationAddresses.size(), 1u);
  ASSERT_FALSE(f.selection->calls.empty());
  EXPECT_EQ(f.selection->calls[0], "FindBestNodeForDNS 8.8.8.8:53 dns udp");
  ASSERT_EQ(f.dns->lookups.size(), 1u);
  // The second half of the pair holds the lookup options: the resolve after a sniff asks for an
  // uncached answer.
  EXPECT_TRUE(f.dns->lookups[0].second.DisableCache);
  EXPECT_EQ(f.dns->lookups[0].second.Strategy, 1);
  (void)client->Close();
  (void)server->Close();
}

// The only rule needs a protocol that is unknown during the pass. The sniff that follows fills in
// m.Protocol but starts no further pass, so the rule stays unselected even though it would now
// fit.
TEST(MatchRule, PacketFlowDefaultSniff) {
  MatchFixture f(R"([{"tag":"dns","protocol":"dns","action":"hijack-dns"}])");
  auto flow = std::make_shared<testing::FakePacketConn>();
  dns::message::Msg q;
  q.SetQuestion("printer.local", 1);
  auto packed = *q.Pack();
  flow->queue.emplace_back(packed, ParseSocksaddr("224.0.0.251:5353"));
  adapter::InboundContext m;
  m.Network = "udp";
  m.Destination = ParseSocksaddr("224.0.0.251:5353");
  auto r = f.router->MatchRule(f.ctx, m, false, nullptr, flow);
  ASSERT_FALSE(r.Err) << r.Err.String();
  // The pass found nothing; the default sniff after it learnt the protocol.
  EXPECT_FALSE(r.Rule);
  EXPECT_EQ(m.Protocol, "dns");
  // The packet taken from the flow for sniffing must be returned, or the client's first query
  // would be lost.
  ASSERT_EQ(r.PacketBuffers.size(), 1u);
  EXPECT_EQ(r.PacketBuffers[0]->Buffer->Len(), packed.size());
  EXPECT_EQ(flow->reads, 1);
}

// A flow whose read waits until it is closed.
class BlockingPacketConn : public testing::FakePacketConn {
 public:
  runtime::Signal closed_signal;
  Result<adapter::Socksaddr> ReadPacket(common::buf::Buffer&) override {
    // Nothing but Close ends this wait, so a router that failed to close the flow would hang the
    // test rather than fail a check.
    closed_signal.Wait();
    return common::exceptions::ErrNetClosed();
  }
  Error Close() override {
    closed_signal.Fire();
    return {};
  }
};

// The context is canceled before the match begins. The router has to close the flow to free the
// blocked read, and must report the cancellation, not the closed-connection error the read
// returns.
TEST(MatchRule, PacketSniffEndsWithTheContext) {
  MatchFixture f(R"([{"tag":"s","network":"udp","action":"sniff"}])");
  auto flow = std::make_shared<BlockingPacketConn>();
  auto [ctx, cancel] = runtime::WithCancel(f.ctx);
  cancel();
  adapter::InboundContext m;
  m.Network = "udp";
  m.Destination = ParseSocksaddr("203.0.113.1:3478");
  auto r = f.router->MatchRule(ctx, m, false, nullptr, flow);
  EXPECT_TRUE(common::exceptions::IsCanceled(r.Err)) << r.Err.String();
  EXPECT_TRUE(flow->closed_signal.Fired());
  EXPECT_TRUE(r.PacketBuffers.empty());
}

TEST(MatchRule, MatchLines) {
  auto factory = std::make_shared<testing::LinesFactory>();
  option::RouteOptions route;
  ASSERT_FALSE(json::Unmarshal(R"([{"tag":"a","order":1,"port":[53,443],"action":"route-options","udp_connect":true},
                                   {"tag":"b","order":2,"geoip":"cn","action":"reject"}])",
                               &route.Rules));
  Router router(runtime::Context(), factory, route, nullptr);
  ASSERT_FALSE(router.Initialize(route.Rules));
  adapter::InboundContext m;
  m.Destination = ParseSocksaddr("1.2.3.4:443");
  (void)router.MatchRule(runtime::Context(), m, false, nullptr, nullptr);
  // The bracketed number is the rule's index from zero, not its order. A route-options rule logs
  // its line and the pass goes on to the next rule.
  EXPECT_EQ(factory->logger->lines,
            (std::vector<std::string>{"match[0] port=[53 443] => route-options(udp-connect)", "match[1] => reject"}));
  // Quiet: DNS lines muted and port 53; only reject rules, as pre-match lines.
  factory->logger->lines.clear();
  log::SetSuppressDNSNoise(true);
  m = {};
  m.Destination = ParseSocksaddr("1.2.3.4:53");
  (void)router.MatchRule(runtime::Context(), m, false, nullptr, nullptr);
  // The switch is not tied to this router, so it is put back before the test ends; left on, it
  // would mute lines in later tests.
  log::SetSuppressDNSNoise(false);
  EXPECT_EQ(factory->logger->lines, (std::vector<std::string>{"pre-match[1] => reject"}));
}

TEST(ResolveSteps, SelectAndPoison) {
  auto A = [](const char* s) { return *ParseAddr(s); };
  EXPECT_EQ(SelectResolveAddresses({A("10.0.0.1"), A("203.0.113.7")}, 1), std::vector{A("203.0.113.7")});
  // The same two addresses give only the IPv4 one with 0 and both, in their given order, with 2.
  EXPECT_EQ(SelectResolveAddresses({A("2001:db8::1"), A("203.0.113.7")}, 0), std::vector{A("203.0.113.7")});
  EXPECT_EQ(SelectResolveAddresses({A("2001:db8::1"), A("203.0.113.7")}, 2),
            (std::vector{A("2001:db8::1"), A("203.0.113.7")}));
  // A mapped address comes out as plain IPv4.
  EXPECT_EQ(SelectResolveAddresses({A("::ffff:203.0.113.7")}, 3), std::vector{A("203.0.113.7")});
  // When all answers are private the list is empty; there is no falling back to a private address.
  EXPECT_TRUE(SelectResolveAddresses({A("10.0.0.1"), A("192.168.1.1")}, 1).empty());
  for (const char* poisoned : {"0.0.0.0", "::", "127.0.0.1", "169.254.1.1", "fc00::1", "fe80::1", "::1",
                               "::ffff:10.1.1.1", "2001:db8::a00:1", "2001:4188::1", "2001:db8::a:0:0:1"}) {
    EXPECT_TRUE(IsPoisonedResolveAddress(A(poisoned))) << poisoned;
  }
  for (const char* fine : {"203.0.113.7", "2606:4700::1111", "2001:db8::1"}) {
    EXPECT_FALSE(IsPoisonedResolveAddress(A(fine))) << fine;
  }
  // A default-constructed address is invalid and is refused like a poisoned one.
  EXPECT_TRUE(IsPoisonedResolveAddress(common::netip::Addr()));

  adapter::InboundContext m;
  m.Destination = ParseSocksaddr("example.com:0");
  m.RouteOriginalDestination = ParseSocksaddr("1.2.3.4:443");
  m.DestinationAddresses = {A("2001:db8::1"), A("203.0.113.7")};
  // The destination has port 0, so 443 comes from RouteOriginalDestination. Of the two addresses
  // the IPv4 one is taken, and the name is cleared because the destination is now an address.
  ApplySniffResolvedDestination(m, 0);
  EXPECT_EQ(m.Destination.String(), "203.0.113.7:443");
  EXPECT_TRUE(m.Destination.Fqdn.empty());
}

}  // namespace
}  // namespace velkor::route
