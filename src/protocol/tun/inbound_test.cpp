/*
 * Exercises the TUN inbound without opening a real device: options go in through Inbound::New, and
 * the checks read back the device options, the error texts, or what reached a recording router.
 * The fakes join the code under test in two places, the context's service registry, which supplies
 * the network manager, and the router pointer, which also supplies the country reader. Each test
 * builds its own inbound and fakes, so no state passes between tests. The last test runs the fuzz
 * entry over fixed seeds, where a broken rule aborts the process instead of failing an
 * expectation.
 */
#include "protocol/tun/inbound.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "dialer/testing_fakes.h"
#include "common/exceptions/exceptions.h"
#include "common/logger/logger_testing.h"
#include "service/registry.h"

// The definition comes from the fuzz target, which must be linked into this test. C linkage has to
// match on both sides or the seed test at the end would not resolve it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace velkor::protocol::tun {
namespace {

using namespace std::chrono_literals;
namespace exceptions = common::exceptions;
namespace netip = common::netip;
using common::logger::Level;
using common::metadata::Socksaddr;

// Records what the inbound hands over; PreMatch answers with `verdict`.
class RecordingRouter final : public adapter::Router {
 public:
  Error Start(adapter::StartStage) override { return {}; }
  Error Close() override { return {}; }
  Error PreMatch(adapter::InboundContext md) override {
    std::lock_guard lock(mu);
    // The metadata is stored before the verdict is returned, so a refused connection is recorded
    // too.
    prematched.push_back(md);
    return verdict;
  }
  Error UpsertRule(std::shared_ptr<adapter::Rule>) override { return {}; }
  Error RemoveRule(std::string_view) override { return {}; }
  void AppendTracker(std::shared_ptr<adapter::ConnectionTracker>) override {}
  void ResetNetwork() override {}
  bool NeedWIFIState() override { return false; }
  // Reads the field at every call, so a test can set the reader after the inbound has been built.
  std::shared_ptr<geoip::Reader> GeoIPReader() override { return reader; }
  std::shared_ptr<process::Searcher> GetProcessSearcher() override { return nullptr; }
  // The connection and the close handler are dropped without being used, which is why the tests
  // can pass nullptr for both.
  void RouteConnectionEx(const runtime::Context&, std::shared_ptr<adapter::Conn>, adapter::InboundContext md,
                         adapter::CloseHandler) override {
    std::lock_guard lock(mu);
    streams.push_back(md);
  }
  void RoutePacketConnectionEx(const runtime::Context&, std::shared_ptr<adapter::PacketConn>,
                               adapter::InboundContext md, adapter::CloseHandler) override {
    std::lock_guard lock(mu);
    flows.push_back(md);
  }

  // Guards the recorded vectors while the router is called. The tests read them without it right
  // after a call, which relies on the inbound calling the router before it returns.
  std::mutex mu;
  // A default Error means success, so PreMatch accepts until a test assigns something else.
  Error verdict;
  std::shared_ptr<geoip::Reader> reader;
  std::vector<adapter::InboundContext> prematched, streams, flows;
};

// Knows one address; its country record is an opaque token compared by
// identity.
class OneCountryReader final : public geoip::Reader {
 public:
  Result<std::shared_ptr<const geoip::Geo>> Lookup(const netip::Addr& address) override {
    if (address != known) return exceptions::New("not found");
    return country;
  }
  Error Close() override { return {}; }

  netip::Addr known = *netip::ParseAddr("8.8.8.8");
  // Only the address of this field matters. It gives the record below a unique, non-null pointer
  // value.
  int token = 0;
  // The aliasing constructor over an empty shared_ptr yields a pointer that owns nothing and
  // deletes nothing. It does not point at a real Geo, so it may be compared but never
  // dereferenced, and it is valid only while this reader lives.
  std::shared_ptr<const geoip::Geo> country{std::shared_ptr<void>(), reinterpret_cast<const geoip::Geo*>(&token)};
};

// Each call makes a new registry and a new fake network manager, so inbounds built from separate
// calls share no services.
runtime::Context Base() {
  runtime::Context ctx = service::ContextWithDefaultRegistry(runtime::Background());
  return service::ContextWith<adapter::NetworkManager>(
      ctx, std::make_shared<dialer::testing::FakeNetworkManager>());
}

// The parse result is dereferenced unchecked, so the text must be a valid prefix literal.
json::badoption::Prefix P(const char* text) { return {*netip::ParsePrefix(text)}; }

TEST(TunInbound, OptionsBecomeDeviceOptions) {
  option::TunInboundOptions o;
  o.Address = {P("172.18.0.1/30"), P("fd4c:5a7a:9d3e::1/126")};
  // The IPv6 prefix sits between two IPv4 ones to show that the split by family keeps the order
  // within each family.
  o.RouteAddress = {P("10.0.0.0/8"), P("2001:db8::/32"), P("192.168.0.0/16")};
  o.RouteExcludeAddress = {P("fc00::/7")};
  o.IncludeUID = {1000};
  o.IncludeUIDRange = {std::string("2000:2999")};
  // Each bound carries its own base prefix: 0x10 and 0o20 are both 16, 010 is octal 8, and 0b11 is
  // 3.
  o.ExcludeUIDRange = {std::string("0x10:0o20"), std::string("010:0b11")};
  o.IncludeInterface = {std::string("eth0")};
  auto made = Inbound::New(Base(), std::make_shared<RecordingRouter>(), nullptr, "tun", o);
  ASSERT_TRUE(made.Ok()) << made.Err().Text();
  const auto& d = made.Value()->TunOptions();
  EXPECT_EQ(made.Value()->Type(), "tun");
  // The MTU and the UDP timeout were left unset above, so this line and the next pin their
  // defaults.
  EXPECT_EQ(d.MTU, 65535u);
  EXPECT_EQ(made.Value()->UDPTimeout(), runtime::Duration(10s));
  EXPECT_EQ(d.Inet4Address, (std::vector<netip::Prefix>{*netip::ParsePrefix("172.18.0.1/30")}));
  EXPECT_EQ(d.Inet6Address, (std::vector<netip::Prefix>{*netip::ParsePrefix("fd4c:5a7a:9d3e::1/126")}));
  EXPECT_EQ(d.Inet4RouteAddress,
            (std::vector<netip::Prefix>{*netip::ParsePrefix("10.0.0.0/8"), *netip::ParsePrefix("192.168.0.0/16")}));
  EXPECT_EQ(d.Inet6RouteAddress, (std::vector<netip::Prefix>{*netip::ParsePrefix("2001:db8::/32")}));
  EXPECT_TRUE(d.Inet4RouteExcludeAddress.empty());
  EXPECT_EQ(d.Inet6RouteExcludeAddress, (std::vector<netip::Prefix>{*netip::ParsePrefix("fc00::/7")}));
  using R = ::velkor::tun::options::UIDRange;
  // Single UIDs come first, each widened to a range of one, so 1000 becomes {1000, 1000}; the
  // parsed ranges follow.
  EXPECT_EQ(d.IncludeUID, (std::vector<R>{{1000, 1000}, {2000, 2999}}));
  // The bounds are kept in the order written, so 010:0b11 arrives as {8, 3} and is not swapped.
  EXPECT_EQ(d.ExcludeUID, (std::vector<R>{{16, 16}, {8, 3}}));
  EXPECT_EQ(d.IncludeInterface, (std::vector<std::string>{"eth0"}));
  // None of the table index, rule index and marks was set, so these four checks pin default values
  // that routing rules outside the program may depend on.
  EXPECT_EQ(d.IPRoute2TableIndex, 2022);
  EXPECT_EQ(d.IPRoute2RuleIndex, 9000);
  EXPECT_EQ(d.AutoRedirectInputMark, 0x2023u);
  EXPECT_EQ(d.AutoRedirectOutputMark, 0x2024u);
  EXPECT_FALSE(d.GSO);
  EXPECT_NE(d.InterfaceMonitor, nullptr);

  // Clearing everything first means the second inbound sees just the four overrides below, each of
  // which must win over its default.
  o = {};
  o.MTU = 1400;
  o.UDPTimeout.ns = std::chrono::nanoseconds(30s).count();
  o.IPRoute2TableIndex = 7;
  o.AutoRedirectOutputMark.value = 5;
  made = Inbound::New(Base(), std::make_shared<RecordingRouter>(), nullptr, "tun", o);
  ASSERT_TRUE(made.Ok()) << made.Err().Text();
  EXPECT_EQ(made.Value()->TunOptions().MTU, 1400u);
  EXPECT_EQ(made.Value()->UDPTimeout(), runtime::Duration(30s));
  EXPECT_EQ(made.Value()->TunOptions().IPRoute2TableIndex, 7);
  EXPECT_EQ(made.Value()->TunOptions().AutoRedirectOutputMark, 5u);
}

TEST(TunInbound, BadOptionsFailConstruction) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*set)(option::TunInboundOptions&);
    std::string want;
  };
  // The range is cut at the first colon, so 1:2:3 gives the start 1 and the end 2:3, which then
  // fails as a number. In 09 the leading zero selects octal, where 9 is no digit. 4294967296 is
  // 2^32, one more than 32 bits hold. The last two rows differ in auto_route alone: without it the
  // options are refused, with it construction gets as far as setting up the redirect.
  const Case cases[] = {
      {"no colon", [](auto& o) { o.IncludeUIDRange = {std::string("2000")}; },
       "parse include_uid_range: missing ':' in range: 2000"},
      {"no start", [](auto& o) { o.IncludeUIDRange = {std::string(":5")}; },
       "parse include_uid_range: missing range start: :5"},
      {"no end", [](auto& o) { o.ExcludeUIDRange = {std::string("5:")}; },
       "parse exclude_uid_range: missing range end: 5:"},
      {"second colon", [](auto& o) { o.IncludeUIDRange = {std::string("1:2:3")}; },
       "parse include_uid_range: parse range end: strconv.ParseUint: parsing \"2:3\": invalid syntax"},
      {"bad start", [](auto& o) { o.IncludeUIDRange = {std::string("x:3")}; },
       "parse include_uid_range: parse range start: strconv.ParseUint: parsing \"x\": invalid syntax"},
      {"octal digit", [](auto& o) { o.IncludeUIDRange = {std::string("09:3")}; },
       "parse include_uid_range: parse range start: strconv.ParseUint: parsing \"09\": invalid syntax"},
      {"too large", [](auto& o) { o.IncludeUIDRange = {std::string("1:4294967296")}; },
       "parse include_uid_range: parse range end: strconv.ParseUint: parsing \"4294967296\": value out of range"},
      {"redirect without route", [](auto& o) { o.AutoRedirect = true; },
       "`auto_route` is required by `auto_redirect`"},
      {"redirect", [](auto& o) { o.AutoRedirect = true, o.AutoRoute = true; },
       "initialize auto-redirect: invalid argument"},
  };
  for (const auto& c : cases) {
    // Fresh options for every row keep one row's bad value from causing the next row's error.
    option::TunInboundOptions o;
    c.set(o);
    auto made = Inbound::New(Base(), std::make_shared<RecordingRouter>(), nullptr, "tun", o);
    ASSERT_FALSE(made.Ok()) << c.name;
    // The whole text is compared, so the prefix naming the option at fault is part of what callers
    // can rely on.
    EXPECT_EQ(made.Err().Text(), c.want) << c.name;
  }
  // Each bound is checked against 32 bits by itself: the largest UID passes as a start even with 0
  // as the end.
  EXPECT_EQ(ParseUIDRange("4294967295:0").Value(), (::velkor::tun::options::UIDRange{4294967295u, 0}));
}

TEST(TunInbound, HandsConnectionsAndFlowsToTheRouter) {
  auto router = std::make_shared<RecordingRouter>();
  auto reader = std::make_shared<OneCountryReader>();
  router->reader = reader;
  auto logger = std::make_shared<common::logger::testing::RecordingLogger>();
  auto made = Inbound::New(Base(), router, logger, "tun-in", {});
  ASSERT_TRUE(made.Ok()) << made.Err().Text();
  auto in = made.Value();
  Socksaddr src{*netip::ParseAddr("172.18.0.2"), 40000, ""};
  Socksaddr dns{*netip::ParseAddr("8.8.8.8"), 53, ""};
  Socksaddr other{*netip::ParseAddr("1.1.1.1"), 443, ""};

  EXPECT_FALSE(in->PrepareConnection("tcp", src, dns));
  router->verdict = exceptions::New("rejected");
  EXPECT_EQ(in->PrepareConnection("udp", src, other).Text(), "rejected");
  // Both calls must be recorded, the refused one included, before the entries are indexed below.
  ASSERT_EQ(router->prematched.size(), 2u);
  EXPECT_EQ(router->prematched[0].Inbound, "tun-in");
  EXPECT_EQ(router->prematched[0].InboundType, "tun");
  EXPECT_EQ(router->prematched[0].Network, "tcp");
  EXPECT_EQ(router->prematched[1].Network, "udp");
  EXPECT_EQ(router->prematched[1].Destination, other);
  EXPECT_EQ(router->prematched[1].Source, src);

  in->NewConnectionEx(runtime::Background(), nullptr, src, dns, nullptr);
  in->NewPacketConnectionEx(runtime::Background(), nullptr, src, other, nullptr);
  // One entry in each list shows that streams and packet flows take separate router calls;
  // asserting the sizes also guards the indexing that follows.
  ASSERT_EQ(router->streams.size(), 1u);
  ASSERT_EQ(router->flows.size(), 1u);
  const auto& s = router->streams[0];
  EXPECT_EQ(s.Inbound, "tun-in");
  EXPECT_EQ(s.InboundType, "tun");
  EXPECT_EQ(s.Source, src);
  EXPECT_EQ(s.Destination, dns);
  EXPECT_EQ(s.GeoIPCode, reader->country);
  // An address the reader does not know leaves the country empty.
  EXPECT_EQ(router->flows[0].GeoIPCode, nullptr);
  EXPECT_EQ(router->flows[0].Destination, other);
  // The list must match in full and in order, two lines per connection, so it also shows that the
  // PrepareConnection calls log nothing at this level.
  EXPECT_EQ(logger->Messages(Level::kInfo),
            (std::vector<std::string>{"inbound connection from 172.18.0.2:40000", "inbound connection to 8.8.8.8:53",
                                      "inbound packet connection from 172.18.0.2:40000",
                                      "inbound packet connection to 1.1.1.1:443"}));
}

TEST(TunInbound, StartWithoutAMonitorOpensNothing) {
  auto manager = std::make_shared<dialer::testing::FakeNetworkManager>();
  // With no monitor the start has to fail early, which keeps the test from touching a real
  // interface.
  manager->monitor = nullptr;
  runtime::Context ctx = service::ContextWith<adapter::NetworkManager>(
      service::ContextWithDefaultRegistry(runtime::Background()), manager);
  option::TunInboundOptions o;
  o.InterfaceName = "velkor";
  auto made = Inbound::New(ctx, std::make_shared<RecordingRouter>(), nullptr, "tun", o);
  ASSERT_TRUE(made.Ok()) << made.Err().Text();
  EXPECT_EQ(made.Value()->Start(adapter::StartStateStart).Text(),
            "configure tun interface: no default interface monitor");
  // A failed start leaves no device behind, and the later stage then reports an error instead of
  // carrying on without one.
  EXPECT_EQ(made.Value()->Device(), nullptr);
  EXPECT_EQ(made.Value()->Start(adapter::StartStatePostStart).Text(), "tun inbound not started");
}

// An inbound of the configuration file is built before the router opens
// its country tables at its start: the inbound takes them at its own.
TEST(TunInbound, TakesTheCountryTablesTheRouterOpensAtItsStart) {
  auto router = std::make_shared<RecordingRouter>();
  auto manager = std::make_shared<dialer::testing::FakeNetworkManager>();
  manager->monitor = nullptr;  // the start ends before a device is opened
  runtime::Context ctx = service::ContextWith<adapter::NetworkManager>(
      service::ContextWithDefaultRegistry(runtime::Background()), manager);
  auto made = Inbound::New(ctx, router, nullptr, "tun", {});
  ASSERT_TRUE(made.Ok()) << made.Err().Text();
  auto reader = std::make_shared<OneCountryReader>();
  // Set after construction and before Start: an inbound that kept the reader it saw in New would
  // hold null and fail the last check.
  router->reader = reader;
  (void)made.Value()->Start(adapter::StartStateStart);
  // The start has failed by now, yet the connection still reaches the router with its country, so
  // the reader must be taken before the monitor is needed.
  made.Value()->NewConnectionEx(runtime::Background(), nullptr, {*netip::ParseAddr("172.18.0.2"), 1, ""},
                                {*netip::ParseAddr("8.8.8.8"), 53, ""}, nullptr);
  ASSERT_EQ(router->streams.size(), 1u);
  EXPECT_EQ(router->streams[0].GeoIPCode, reader->country);
}

TEST(TunInbound, NoReaderNoCountry) {
  auto router = std::make_shared<RecordingRouter>();
  auto made = Inbound::New(Base(), router, nullptr, "tun", {});
  ASSERT_TRUE(made.Ok());
  made.Value()->NewConnectionEx(runtime::Background(), nullptr, {*netip::ParseAddr("172.18.0.2"), 1, ""},
                                {*netip::ParseAddr("8.8.8.8"), 53, ""}, nullptr);
  ASSERT_EQ(router->streams.size(), 1u);
  // With the router's reader left null, the connection is still routed and just carries no
  // country.
  EXPECT_EQ(router->streams[0].GeoIPCode, nullptr);
  // Closing what was never opened is clean.
  EXPECT_FALSE(made.Value()->Close());
}

// Seeds for the fuzz entry; they also run here so CI covers them.
TEST(TunInbound, UIDRangeFuzzSeeds) {
  // Mixes accepted and rejected texts. For 0x10:0o20 the entry parses {16, 16}, writes 16:16 and
  // must read the same range again.
  for (const std::string s : {"1000:2000", "0x10:0o20", "010:0b11", "4294967295:0", ":", "1:", ":1", "1:2:3", "0x:1",
                              "00:0", ""}) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
}

}  // namespace
}  // namespace velkor::protocol::tun
