/*
 * Checks discovery from the inside out: the plain text helpers first, then the parallel collection
 * of TXT answers, then real DNS and HTTP exchanges on loopback. The collection tests replace the
 * lookup with a scripted one on a fake clock, so delays of seconds pass quickly and arrival order
 * is under control. The dnsmasq test runs the real lookup chain and needs root. The probe test
 * joins the pieces, with a resolver port where nothing answers, so discovery has to fall back
 * while its probes still reach two local HTTP servers.
 */
#include "localproxy/discovery.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "adapter/dns_router_testing.h"
#include "common/exceptions/exceptions.h"
#include "dns/message/types.h"
#include "localproxy/testing.h"
#include "runtime/timer.h"

namespace velkor::localproxy {
namespace {

using namespace std::chrono_literals;
namespace ex = common::exceptions;

// The order matters: the first domain also supplies the fallback, which is why the expected lists
// below name prod.one.test when nothing usable was found.
const std::vector<std::string> kDomains = {"one.test", "two.test", "three.test"};

// The label has to match as a whole: "alphabet" starts with "alpha" yet gives prod, as does the
// unknown "rc". Case and surrounding spaces are ignored.
TEST(Discovery, ChannelNames) {
  struct Case {
    std::string version, channel;
  } cases[] = {{"v0.1.3-beta.15", "beta"}, {"1.2.0-ALPHA", "alpha"}, {"1.0.0-rc.2", "prod"}, {"0.0.0-dev", "dev"},
               {" 2.0.0-dev.3 ", "dev"},   {"1.0.0", "prod"},        {"1.0.0-alphabet", "prod"}};
  for (const auto& c : cases) EXPECT_EQ(channelName(c.version), c.channel) << c.version;
  EXPECT_EQ(channelDomains("1.0.0-beta", kDomains),
            (std::vector<std::string>{"beta.one.test", "beta.two.test", "beta.three.test"}));
}

// The host must equal a domain or end in a dot and the domain. "notone.test" ends in the text
// "one.test" but has no dot before it, and "one.test.evil.com" has the domain in front. Upper
// case, a trailing dot and a port do not matter.
TEST(Discovery, TrustsOnlyHTTPSBelowTheDomains) {
  struct Case {
    std::string base;
    bool prod, dev;
  } cases[] = {
      {"https://api.one.test", true, true},
      {"https://one.test:8443", true, true},
      {"https://API.Two.Test.", true, true},
      {"https://evil.test", false, false},
      {"https://one.test.evil.com", false, false},
      {"https://notone.test", false, false},
      {"http://api.one.test", false, true},
      {"http://127.0.0.1:8080", false, true},
      {"https://localhost", false, true},
      {"ftp://api.one.test", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trustedTXTBase(c.base, kDomains, false), c.prod) << c.base;
    EXPECT_EQ(trustedTXTBase(c.base, kDomains, true), c.dev) << c.base;
  }
}

TEST(Discovery, CandidatesAndHostnames) {
  EXPECT_EQ(upstreamCandidates({"api.one.test", "", "https://x.one.test/"}, {"https://x.one.test", "b.two.test"}),
            (std::vector<std::string>{"https://api.one.test", "https://x.one.test", "https://b.two.test"}));
  // Port 443 is cut before repeats are compared, so the first and last entries become one. "://"
  // has no host and yields nothing.
  EXPECT_EQ(endpointHostnames({"https://a.one.test:443", "https://b.one.test:8443", "https://c.one.test", "://",
                               "https://a.one.test"}),
            (std::vector<std::string>{"a.one.test", "b.one.test:8443", "c.one.test"}));
}

// The parallel collection on a fake clock: each name answers after a scripted delay.
class Collect : public ::testing::Test {
 protected:
  // What one name does: wait for the delay on the fake clock, then give the error if one is set,
  // otherwise the endpoints.
  struct Script {
    runtime::Duration after;
    std::vector<std::string> endpoints;
    Error err;
  };
  // Runs the collection on another thread while this one moves the clock. The last argument caps
  // the fake time; the 5s the tests pass lies beyond the default txt_limit of 3s, so a silent name
  // cannot hold the collection up.
  Discovered Run(std::map<std::string, Script> scripts, runtime::Duration advance_to) {
    auto ctx = runtime::WithClock(runtime::Background(), clock_);
    auto lookup = [this, scripts](const runtime::Context& c, const std::string& name) -> Result<std::vector<std::string>> {
      // Lookups outlive the collection; the fixture's clock must outlive them.
      active_.fetch_add(1);
      // A guard object, so the count falls on each way out of the lookup: unscripted name,
      // cancellation, error or answer.
      struct Done {
        std::atomic<int>& n;
        ~Done() { n.fetch_sub(1); }
      } done{active_};
      auto it = scripts.find(name);
      // A name without a script answers at once with an empty list and creates no timer.
      if (it == scripts.end()) return std::vector<std::string>{};
      // Waits on the fake clock, or until the lookup's context ends.
      auto t = runtime::Timer::New(clock_, it->second.after);
      std::optional<runtime::MonoTime> fired;
      runtime::RecvCase<runtime::MonoTime> on_timer(t->C(), fired);
      runtime::SignalCase on_done(c.Done());
      // Index 1 is the second case, the ended context, so a cancelled lookup reports the context's
      // error instead of its scripted result.
      if (runtime::Select({&on_timer, &on_done}) == 1) return c.Err();
      if (it->second.err) return it->second.err;
      return it->second.endpoints;
    };
    DiscoveryOptions o;
    o.domains = kDomains;
    auto result = std::async(std::launch::async, [&] { return channelEndpoints(ctx, lookup, "1.0.0", o); });
    // Three lookup timers, the collector's and the lookups' deadline.
    for (int i = 0; i < 500 && clock_.PendingTimers() < 5; i++) std::this_thread::sleep_for(2ms);
    // Small steps keep timers falling due in their scripted order. One jump of 5s would make them
    // all due together, and the quarter second after the first answer could not be observed.
    for (auto t = runtime::Duration(0); t < advance_to; t += 10ms) {
      clock_.Advance(10ms);
      std::this_thread::sleep_for(1ms);  // let tasks post what fell due
      if (result.wait_for(0ms) == std::future_status::ready) break;
    }
    auto found = result.get();
    // The collection cancelled the lookups' context: they end at once.
    for (int i = 0; i < 1000 && active_.load() != 0; i++) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(active_.load(), 0);
    return found;
  }
  runtime::FakeClock clock_;
  std::atomic<int> active_{0};
};

// Answers arrive at 50, 100 and 120ms, all within 250ms of the first. The name asked first answers
// last but still leads the list, and the base it shares with prod.three.test appears once, at its
// place.
TEST_F(Collect, KeepsNameOrderNotArrivalOrder) {
  auto d = Run({{"prod.three.test", {50ms, {"https://c.three.test"}, {}}},
                {"prod.one.test", {120ms, {"https://a.one.test", "https://c.three.test"}, {}}},
                {"prod.two.test", {100ms, {}, {}}}},
               5s);
  EXPECT_EQ(d.list, (std::vector<std::string>{"https://a.one.test", "https://c.three.test"}));
  EXPECT_FALSE(d.err);
}

// The first answer comes at 100ms, so waiting ends at about 350ms: the one at 120ms is in time,
// the one at 900ms is not.
TEST_F(Collect, GivesSilentNamesAQuarterSecondAfterTheFirstAnswer) {
  auto d = Run({{"prod.one.test", {100ms, {"https://a.one.test"}, {}}},
                // Well after the quarter second, however late a loaded host
                // runs the collector after the first answer.
                {"prod.two.test", {900ms, {"https://b.two.test"}, {}}},
                {"prod.three.test", {120ms, {}, {}}}},
               5s);
  EXPECT_EQ(d.list, (std::vector<std::string>{"https://a.one.test"}));
  EXPECT_FALSE(d.err);  // the time-out error is dropped once something came
}

TEST_F(Collect, FallsBackToTheFirstName) {
  auto empty = Run({{"prod.one.test", {10ms, {}, {}}}}, 5s);
  EXPECT_EQ(empty.list, (std::vector<std::string>{"https://prod.one.test"}));
  EXPECT_FALSE(empty.err);
  // One name fails outright and another would need 3500ms, past the 3s limit. Both errors must be
  // in the text, beside the fallback base.
  auto failed = Run({{"prod.one.test", {10ms, {}, ex::New("refused")}}, {"prod.two.test", {3500ms, {}, {}}}}, 5s);
  EXPECT_EQ(failed.list, (std::vector<std::string>{"https://prod.one.test"}));
  EXPECT_NE(failed.err.Text().find("refused"), std::string::npos) << failed.err.Text();
  // The collector's limit and the lookups' deadline fall on the same instant:
  // either ends the silent name.
  EXPECT_TRUE(failed.err.Text().find("TXT lookup timed out") != std::string::npos ||
              failed.err.Text().find("context deadline exceeded") != std::string::npos)
      << failed.err.Text();
}

TEST_F(Collect, DropsUntrustedBases) {
  // A base may lie under a different discovery domain than the name that returned it: ok.two.test
  // comes from prod.one.test and is kept. The http base goes because "1.0.0" is not a dev version.
  auto d = Run({{"prod.one.test", {10ms, {"http://a.one.test", "https://evil.test", "https://ok.two.test"}, {}}}}, 5s);
  EXPECT_EQ(d.list, (std::vector<std::string>{"https://ok.two.test"}));
}

// A router that answers every query with the given code and no records.
class CodeRouter final : public adapter::testing::NoopDNSRouter {
 public:
  explicit CodeRouter(int rcode) : rcode_(rcode) {}
  Result<dns::message::Msg> Exchange(const runtime::Context&, const dns::message::Msg& m,
                                     adapter::DNSQueryOptions) override {
    calls++;
    dns::message::Msg r;
    r.SetRcode(m, rcode_);
    return r;
  }
  Result<std::vector<common::netip::Addr>> Lookup(const runtime::Context&, std::string_view,
                                                  adapter::DNSQueryOptions) override {
    return ex::New("no");
  }
  int calls = 0;

 private:
  int rcode_;
};

// Against dnsmasq on loopback: the direct resolver, TCP after truncation,
// and the router's answer being final.
TEST(DiscoveryDnsmasq, LooksUpTXT) {
  if (geteuid() != 0) GTEST_SKIP() << "dnsmasq runs as root here";
  int port = testing::FreePort();
  std::string big;
  // Ten names of 11 bytes, thirty of 12 and 39 commas make 509 bytes, cut into 200, 200 and 109
  // since one TXT character-string holds at most 255.
  for (int i = 0; i < 40; i++) big += (i ? "," : "") + std::string("h") + std::to_string(i) + ".one.test";
  // Three character-strings over 512 bytes in all: the UDP answer is truncated.
  std::string part1 = big.substr(0, 200), part2 = big.substr(200, 200), part3 = big.substr(400);
  // A link another local user planted where a configuration named by the
  // process and port would go is not written through.
  char tmpl[] = "/tmp/velkor-victim-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string victim = std::string(tmpl) + "/file";
  std::ofstream(victim) << "victim";
  const std::string planted =
      "/tmp/velkor-localproxy-dnsmasq-" + std::to_string(getpid()) + "-" + std::to_string(port) + ".conf";
  std::filesystem::remove(planted);
  std::filesystem::create_symlink(victim, planted);
  testing::Dnsmasq dns(port, {"prod.one.test,\"a.one.test, https://b.one.test/x\"",
                              "prod.two.test,\"" + part1 + "\",\"" + part2 + "\",\"" + part3 + "\""});
  ASSERT_TRUE(dns.Running());
  runtime::Context ctx;
  auto a = lookupTXTServer(ctx, dns.Address(), "prod.one.test");
  ASSERT_TRUE(a.Ok()) << a.Err().Text();
  EXPECT_EQ(a.Value(), (std::vector<std::string>{"https://a.one.test", "https://b.one.test"}));
  auto b = lookupTXTServer(ctx, dns.Address(), "prod.two.test");
  ASSERT_TRUE(b.Ok()) << b.Err().Text();
  // The cuts fall inside names, the first between "h1" and "6.one.test". Forty bases therefore
  // come out only if the strings are joined before the commas are split.
  ASSERT_EQ(b.Value().size(), 40u);
  EXPECT_EQ(b.Value().front(), "https://h0.one.test");
  auto none = lookupTXTServer(ctx, dns.Address(), "prod.three.test");
  ASSERT_TRUE(none.Ok());
  EXPECT_TRUE(none.Value().empty());

  DiscoveryOptions o;
  o.resolver = dns.Address();
  o.use_system_resolver = false;
  // NXDOMAIN through the router is final: dnsmasq's records are not asked for.
  auto router = std::make_shared<CodeRouter>(3);
  auto via = lookupTXTCDNs(router, o)(ctx, "prod.one.test");
  ASSERT_TRUE(via.Ok());
  EXPECT_TRUE(via.Value().empty());
  std::stringstream kept;
  kept << std::ifstream(victim).rdbuf();
  EXPECT_EQ(kept.str(), "victim");
  std::filesystem::remove(planted);
  std::filesystem::remove_all(tmpl);
  EXPECT_EQ(router->calls, 1);
  auto direct = lookupTXTCDNs(nullptr, o)(ctx, "prod.one.test");
  ASSERT_TRUE(direct.Ok());
  EXPECT_EQ(direct.Value().size(), 2u);
}

TEST(DiscoveryProbe, PutsTheFirstAnsweringCandidateInFront) {
  testing::Upstream down([](common::http::ServerRequest&) { return common::http::ServerResponse{503, {}, "no"}; });
  testing::Upstream missing([](common::http::ServerRequest&) { return common::http::ServerResponse{404, {}, ""}; });
  DiscoveryOptions o;
  o.domains = kDomains;
  o.resolver = "127.0.0.1:" + std::to_string(testing::FreePort());  // nothing answers there
  o.use_system_resolver = false;
  o.probe_limit = 2s;
  runtime::Context ctx;
  auto d = DiscoverUpstream(ctx, nullptr, "1.0.0", {down.Base(), missing.Base()}, o);
  // A 404 is below 500 and passes the probe, a 503 does not, so the second candidate moves to the
  // front. The other keeps its place ahead of the fallback base.
  EXPECT_EQ(d.list, (std::vector<std::string>{missing.Base(), down.Base(), "https://prod.one.test"}));
  EXPECT_TRUE(d.err);  // the TXT lookups all failed
  EXPECT_EQ(missing.Requests(), 1);
  auto hosts = DiscoverCoordinatorHosts(ctx, nullptr, "1.0.0", o);
  EXPECT_EQ(hosts.list, (std::vector<std::string>{"prod.one.test"}));
}

}  // namespace
}  // namespace velkor::localproxy
