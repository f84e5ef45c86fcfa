/*
 * Exercises the router through its public calls: rules parsed from JSON go into the table, and the
 * resulting order, snapshots and error texts are compared. The start-up tests register host
 * services in a context, either fakes or the built-in ones, and then run the start stages. A fake
 * clock lets the slow-step warning be tested without waiting.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "common/exceptions/exceptions.h"
#include "geoip/reader.h"
#include "route/router.h"
#include "route/testing.h"
#include "route/rule/rule.h"
#include "service/registry.h"

namespace velkor::route {
namespace {

namespace exceptions = common::exceptions;

// Expects a JSON array of rules. A parse failure is recorded but does not stop the test, so look
// for it before trusting later failures.
option::RouteOptions Route(const std::string& rules_json) {
  option::RouteOptions r;
  Error err = json::Unmarshal(rules_json, &r.Rules);
  EXPECT_FALSE(err) << err.String();
  return r;
}

// Dereferences the build result unchecked, so the JSON must describe a valid rule.
RulePtr Rule(const std::string& json) {
  option::Rule o;
  EXPECT_FALSE(o.UnmarshalJSON(json));
  return *rule::NewRule(runtime::Context(), nullptr, o, false);
}

std::vector<std::string> Tags(const RuleList& rules) {
  std::vector<std::string> out;
  for (const auto& r : rules) out.push_back(r->Tag());
  return out;
}

TEST(Router, TableSortedByOrder) {
  Router router(runtime::Context(), nullptr, {}, nullptr);
  EXPECT_TRUE(router.GetRules()->empty());
  ASSERT_FALSE(router.Initialize(Route(R"([{"tag":"a","order":10,"port":1},{"tag":"b","order":5,"port":2},
                                          {"tag":"c","order":5,"port":3}])").Rules));
  auto tags = Tags(*router.GetRules());
  ASSERT_EQ(tags.size(), 3u);
  EXPECT_EQ(tags[2], "a");  // b and c in either order before it
  // Holds the list from before the upsert, which moves "a" from last to first by changing its
  // order from 10 to 1.
  auto before = router.GetRules();
  EXPECT_FALSE(router.UpsertRule(Rule(R"({"tag":"a","order":1,"port":9})")));
  EXPECT_EQ(Tags(*router.GetRules())[0], "a");
  EXPECT_EQ(Tags(*before)[2], "a");  // a pass keeps the snapshot it took
  EXPECT_FALSE(router.RemoveRule("b"));
  // The first removal also dropped the tag from the index, so the second finds nothing.
  EXPECT_EQ(router.RemoveRule("b").Text(), "rule not found with tag: b");
  EXPECT_EQ(router.GetRules()->size(), 2u);
}

// Rules without tags never collide and, like all rules of one order, keep
// the order they were written in (enough of them that an unstable sort
// would mix them up); a rule replaced by tag keeps its place.
TEST(Router, UntaggedRulesKeepTheirWrittenOrder) {
  Router router(runtime::Context(), nullptr, {}, nullptr);
  // The array is left open here; the loop appends to it and the "early" and "late" rules close it.
  std::string rules = R"([{"port":53,"action":"hijack-dns"},{"port":25,"action":"reject"})";
  std::vector<std::string> want = {"port=53", "port=25"};
  for (int i = 0; i < 40; i++) {
    std::string port = std::to_string(1000 + i);
    // Every third rule is tagged, starting with t1000 and t1003, so tagged and untagged rules are
    // mixed within one order.
    rules += i % 3 ? R"(,{"port":)" + port + "}" : R"(,{"tag":"t)" + port + R"(","port":)" + port + "}";
    want.push_back("port=" + port);
  }
  // "early" states order 0 and still lands behind the rules that state none, which shows they
  // share that order; only "late" sorts after it.
  rules += R"(,{"tag":"early","order":0,"port":7},{"tag":"late","order":1,"port":8}])";
  want.push_back("port=7");
  ASSERT_FALSE(router.Initialize(Route(rules).Rules));
  auto texts = [&] {
    std::vector<std::string> out;
    for (const auto& r : *router.GetRules()) out.push_back(r->String());
    return out;
  };
  auto got = texts();
  // want holds 2 + 40 + 1 = 43 texts; the extra one is "late", checked on its own below.
  ASSERT_EQ(got.size(), want.size() + 1);
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.end() - 1), want);
  EXPECT_EQ(got.back(), "port=8");

  EXPECT_FALSE(router.UpsertRule(Rule(R"({"tag":"t1003","port":9})")));
  EXPECT_FALSE(router.UpsertRule(Rule(R"({"port":10})")));
  got = texts();
  // t1003 was added at i = 3 behind the two opening rules, hence index 5; its replacement shows up
  // in the same slot.
  EXPECT_EQ(got[5], "port=9");
  // The new untagged rule gets the highest sequence of its order, which puts it after "early" and
  // just before "late".
  EXPECT_EQ(got[got.size() - 2], "port=10");
  // Untagged rules are in the table, yet an empty tag must not match one of them.
  EXPECT_EQ(router.RemoveRule("").Text(), "rule not found with tag: ");
}

// The second rule fails to build, so the error names index 1. The first rule must still be
// published and its tag still taken when the same router is initialized again.
TEST(Router, InitializeErrors) {
  Router router(runtime::Context(), nullptr, {}, nullptr);
  Error err = router.Initialize(Route(R"([{"tag":"a","port":1},{"tag":"b","ip_version":5}])").Rules);
  EXPECT_EQ(err.Text(), "parse rule[1]: invalid ip version: 5");
  EXPECT_EQ(router.GetRules()->size(), 1u);  // the rule before the failure stays
  EXPECT_EQ(router.Initialize(Route(R"([{"tag":"a","port":2}])").Rules).Text(), "duplicate rule tag: a");
}

TEST(Router, NeedsFromTheOptions) {
  // Only the second nested rule names a process, so the scan has to descend into the logical rule
  // and go past its first child.
  auto route = Route(R"([{"type":"logical","mode":"or","rules":[{"type":"default","port":1},
                          {"type":"default","process_path":"/bin/x"}]}])");
  EXPECT_TRUE(Router(runtime::Context(), nullptr, route, nullptr).NeedFindProcess());
  // A rule with an empty type word is not inspected.
  option::RouteOptions untyped;
  untyped.Rules.resize(1);
  untyped.Rules[0].DefaultOptions.ProcessName = {"x.exe"};
  EXPECT_FALSE(Router(runtime::Context(), nullptr, untyped, nullptr).NeedFindProcess());
  option::DNSOptions dns;
  // A user condition is not among the fields that call for the process searcher.
  EXPECT_FALSE(json::Unmarshal(R"([{"user":"bob","server":"s"}])", &dns.Rules));
  EXPECT_FALSE(Router(runtime::Context(), nullptr, {}, &dns).NeedFindProcess());
  EXPECT_FALSE(json::Unmarshal(R"([{"wifi_ssid":"home","server":"s"}])", &dns.Rules));
  Router wifi(runtime::Context(), nullptr, {}, &dns);
  EXPECT_TRUE(wifi.NeedWIFIState());
  wifi.ResetNetwork();
  EXPECT_FALSE(wifi.NeedWIFIState());
}

// Counts its closes and answers no lookup, since the test using it checks only opening, identity
// and closing.
class FakeReader : public geoip::Reader {
 public:
  int closes = 0;
  Result<std::shared_ptr<const geoip::Geo>> Lookup(const common::netip::Addr&) override {
    return exceptions::New("none");
  }
  Error Close() override {
    closes++;
    return {};
  }
};

TEST(Router, StartOpensHostServices) {
  option::RouteOptions geo;
  geo.GeoIP = true;
  // No host services are in this context, so turning geo on must fail the start instead of leaving
  // a null reader.
  Router missing(runtime::Context(), nullptr, geo, nullptr);
  EXPECT_EQ(missing.Start(adapter::StartStateStart).Text(), "open geoip database: geoip reader is not initialized");

  auto reader = std::make_shared<FakeReader>();
  auto host = std::make_shared<HostServices>();
  host->OpenGeoIP = [reader] { return Result<std::shared_ptr<geoip::Reader>>(reader); };
  // EINVAL is the error the router takes to mean that no process search is available.
  host->NewSearcher = [](LoggerPtr, std::shared_ptr<process::PackageManager>) {
    return Result<std::shared_ptr<process::Searcher>>(exceptions::Errno(EINVAL));
  };
  auto ctx = service::ContextWith<HostServices>(runtime::Context(), host);
  geo.FindProcess = true;
  Router router(ctx, nullptr, geo, nullptr);
  // All stages are needed: the reader opens at the start stage, while Started turns true only at
  // the post-start stage.
  for (auto stage : adapter::kListStartStages) ASSERT_FALSE(router.Start(stage));
  EXPECT_EQ(router.GeoIPReader(), reader);
  EXPECT_EQ(router.GetProcessSearcher(), nullptr);  // no process search here: quietly none
  EXPECT_TRUE(router.Started());
  EXPECT_FALSE(router.Close());
  EXPECT_EQ(reader->closes, 1);

  // The same context offers an opener, but with geo off it must not be used, and closing without a
  // reader succeeds.
  Router off(ctx, nullptr, {}, nullptr);
  ASSERT_FALSE(off.Start(adapter::StartStateStart));
  EXPECT_EQ(off.GeoIPReader(), nullptr);
  EXPECT_FALSE(off.Close());
}

// Uses the real services, so it needs a platform where the searcher factory succeeds.
TEST(Router, HostServicesOpenTheBuiltInTables) {
  option::RouteOptions geo;
  geo.GeoIP = true;
  geo.FindProcess = true;
  auto ctx = service::ContextWith<HostServices>(runtime::Context(), NewHostServices());
  Router router(ctx, nullptr, geo, nullptr);
  ASSERT_FALSE(router.Start(adapter::StartStateStart));
  EXPECT_NE(router.GetProcessSearcher(), nullptr);
  auto au = router.GeoIPReader()->Lookup(common::netip::Addr::V4(1, 0, 0, 1));
  // Checks both the result and the pointer inside it, as the next line dereferences the two.
  ASSERT_TRUE(au.Ok() && *au);
  EXPECT_EQ((*au)->Country, "AU");
  EXPECT_FALSE(router.Close());
}

TEST(Router, SlowStepsAreReported) {
  runtime::FakeClock clock;
  auto factory = std::make_shared<testing::LinesFactory>();
  auto host = std::make_shared<HostServices>();
  host->NewSearcher = [&clock](LoggerPtr, std::shared_ptr<process::PackageManager>) {
    // Moves 11 seconds past a 10 second limit while the factory is still running, so the timer
    // fires before it can be stopped.
    clock.Advance(std::chrono::seconds(11));
    return Result<std::shared_ptr<process::Searcher>>(exceptions::New("no tables"));
  };
  auto ctx = service::ContextWith<HostServices>(runtime::WithClock(runtime::Context(), clock), host);
  option::RouteOptions route;
  route.FindProcess = true;
  Router router(ctx, factory, route, nullptr);
  ASSERT_FALSE(router.Start(adapter::StartStateStart));  // the searcher does not fail the start
  // The slow-step line comes first because it is logged during the call; the failure is logged
  // after the call returns, and only because it is not EINVAL.
  EXPECT_EQ(factory->logger->lines, (std::vector<std::string>{
                                        "initialize process searcher take too much time to finish!",
                                        "create process searcher: no tables"}));
}

}  // namespace
}  // namespace velkor::route
