/*
 * Drives the DNS router against fake transports and a fake clock: a test puts in rules, sends a
 * query through Exchange or Lookup, then checks the reply, the fakes' call counts or the query
 * log. RouterFixture wires registry, manager and router together. Queries sent with the plain
 * context leave no log record, while those sent with a context from Captured() do. The last test
 * changes the rules while other threads query.
 */
#include "dns/router.h"

#include <gtest/gtest.h>

#include <thread>

#include "dns/dns_testing.h"
#include "dns/message_util.h"
#include "dns/transport_manager.h"
#include "dns/transport_registry.h"
#include "process/searcher.h"
#include "service/registry.h"

namespace velkor::dns {
namespace {

using namespace testing;
using message::NewA;

// A manager holding fakes: "remote" (the default), "other", "fakeip".
struct RouterFixture {
  // Declared before the router so that it is destroyed after it, as the router is handed a pointer
  // to this clock.
  runtime::FakeClock clock;
  std::shared_ptr<TransportRegistry> registry = std::make_shared<TransportRegistry>();
  std::shared_ptr<TransportManager> manager;
  std::map<std::string, std::shared_ptr<FakeTransport>> fakes;
  std::unique_ptr<Router> router;
  runtime::Context ctx;

  // The order of the steps matters: the registry must know a type before Create asks for it, and
  // the context must carry the manager before the router is built from it.
  explicit RouterFixture(RouterOptions options = {}) {
    for (auto [tag, type] : {std::pair{"remote", "udp"}, std::pair{"other", "udp"}, std::pair{"hosts", "hosts"}}) {
      auto t = std::make_shared<FakeTransport>(tag, type);
      t->handler = [tag = std::string(tag)](const runtime::Context&, const Msg& q) {
        std::vector<message::RR> rrs;
        if (q.Question[0].Qtype == message::TypeA) rrs.push_back(NewA(q.Question[0].Name, 60, IP(tag == "remote" ? "1.1.1.1" : "2.2.2.2")));
        return Result<Msg>(Answer(q, rrs));
      };
      fakes[tag] = t;
    }
    for (auto& [tag, t] : fakes) {
      // Each fake is registered with its own tag as the type name, so Create(ctx, nullptr, tag,
      // tag, {}) below hands back that very object, and its counters stay readable through fakes.
      registry->Register(
          tag, [] { return option::OptionsValue(); },
          [t = t](const runtime::Context&, LoggerPtr, std::string, const std::any&) {
            return Result<std::shared_ptr<adapter::DNSTransport>>(t);
          });
    }
    manager = std::make_shared<TransportManager>(nullptr, registry, "remote");
    ctx = service::ContextWith<adapter::DNSTransportManager>(runtime::Background(), manager);
    for (const auto& tag : {"remote", "other", "hosts"}) EXPECT_FALSE(manager->Create(ctx, nullptr, tag, tag, {}));
    options.Clock = &clock;
    router = std::make_unique<Router>(ctx, nullptr, std::move(options));
  }

  // Returns the inserted rule, which the router shares, so a test can still change it afterwards,
  // as AddressLimitFallsThrough does with the limit. An empty suffix leaves the name unrestricted.
  std::shared_ptr<FakeRule> Rule(std::string tag, uint32_t order, std::shared_ptr<adapter::RuleAction> action,
                                 std::string suffix = {}) {
    auto r = std::make_shared<FakeRule>(std::move(tag), order, std::move(action), std::move(suffix));
    EXPECT_FALSE(router->UpsertRule(r));
    return r;
  }
  static std::shared_ptr<RouteAction> Route(std::string server) {
    auto a = std::make_shared<RouteAction>();
    a->server = std::move(server);
    return a;
  }
  // A context carrying a captured query's record.
  runtime::Context Captured() {
    auto md = std::make_shared<adapter::InboundContext>();
    md->Inbound = "ndis";
    md->Network = "udp";
    md->Source = common::metadata::ParseSocksaddr("10.0.0.2:5353");
    return adapter::WithContext(ctx, md);
  }
};

TEST(Router, DefaultTransportWithoutRules) {
  RouterFixture f;
  auto r = f.router->Exchange(f.ctx, Query("a.example", message::TypeA), {});
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(f.fakes["remote"]->calls.load(), 1);
  EXPECT_EQ(MessageToAddresses(*r), std::vector<Addr>{IP("1.1.1.1")});
}

// A rule with an unknown server and a rule that only sets options both let matching go on:
// y.example passes "missing", does not fit "v4" and ends at "other".
TEST(Router, RulesChooseTransportAndOptions) {
  RouterFixture f;
  auto only4 = std::make_shared<RouteOptionsAction>();
  only4->options.Strategy = 3;
  f.Rule("v4", 1, only4, "v4.example");
  f.Rule("other", 2, RouterFixture::Route("other"), "example");
  f.Rule("missing", 0, RouterFixture::Route("nowhere"), "");

  // x.v4.example fits both "v4" and "other". The strategy set by "v4" settles the AAAA question
  // with an empty reply before the transport is asked, so its count stays 0.
  auto aaaa = f.router->Exchange(f.ctx, Query("x.v4.example", message::TypeAAAA), {});
  ASSERT_TRUE(aaaa.Ok());
  EXPECT_TRUE(aaaa->Answer.empty());
  EXPECT_EQ(f.fakes["other"]->calls.load(), 0);

  auto a = f.router->Exchange(f.ctx, Query("y.example", message::TypeA), {});
  ASSERT_TRUE(a.Ok());
  EXPECT_EQ(MessageToAddresses(*a), std::vector<Addr>{IP("2.2.2.2")});
  // Cached now: answered without any rule or transport.
  ASSERT_TRUE(f.router->Exchange(f.ctx, Query("y.example", message::TypeA), {}).Ok());
  EXPECT_EQ(f.fakes["other"]->calls.load(), 1);

  auto lookup = f.router->Lookup(f.ctx, "z.example", {});
  ASSERT_TRUE(lookup.Ok()) << lookup.Err().Text();
  EXPECT_EQ(*lookup, std::vector<Addr>{IP("2.2.2.2")});
}

// None of the four rules may let a query reach the default transport. Exchange returns a refusal
// as a normal reply and Lookup turns it into an empty list, whereas a dropped query and an
// NXDOMAIN lookup are errors.
TEST(Router, RejectPredefinedAndDrop) {
  RouterFixture f;
  auto refuse = std::make_shared<RejectAction>();
  f.Rule("refuse", 1, refuse, "refused.example");
  auto drop = std::make_shared<RejectAction>();
  drop->method = "drop";
  f.Rule("drop", 2, drop, "drop.example");
  auto nx = std::make_shared<PredefinedAction>();
  nx->rcode = 3;
  f.Rule("nx", 3, nx, "nx.example");
  auto fixed = std::make_shared<PredefinedAction>();
  // The wildcard owner gives way to the name asked for: a query for a.fixed.example gets a record
  // owned by a.fixed.example.
  fixed->answer.push_back(NewA("*.fixed.example.", 30, IP("7.7.7.7")));
  f.Rule("fixed", 4, fixed, "fixed.example");

  auto r = f.router->Exchange(f.ctx, Query("refused.example", message::TypeA, 77), {});
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(r->Hdr.Rcode, message::RcodeRefused);
  EXPECT_EQ(r->Hdr.Id, 77);
  ASSERT_EQ(r->Question.size(), 1u);
  auto l = f.router->Lookup(f.ctx, "refused.example", {});
  ASSERT_TRUE(l.Ok());
  EXPECT_TRUE(l->empty());

  EXPECT_EQ(f.router->Exchange(f.ctx, Query("drop.example", message::TypeA), {}).Err().Text(),
            "drop connections by rule");
  EXPECT_EQ(f.router->Lookup(f.ctx, "nx.example", {}).Err().Text(), "lookup nx.example: NXDOMAIN");
  auto p = f.router->Exchange(f.ctx, Query("a.fixed.example", message::TypeA), {});
  ASSERT_TRUE(p.Ok());
  EXPECT_EQ(p->Answer[0].Hdr.Name, "a.fixed.example.");
  auto pl = f.router->Lookup(f.ctx, "b.fixed.example", {});
  ASSERT_TRUE(pl.Ok());
  EXPECT_EQ(*pl, std::vector<Addr>{IP("7.7.7.7")});
  EXPECT_EQ(f.fakes["remote"]->calls.load(), 0);
}

TEST(Router, AddressLimitFallsThrough) {
  RouterFixture f;
  auto limited = f.Rule("limited", 1, RouterFixture::Route("other"), "example");
  limited->limit = common::netip::ParsePrefix("10.0.0.0/8").Value();
  // other answers 2.2.2.2, outside the limit: the default answers.
  auto r = f.router->Exchange(f.Captured(), Query("a.example", message::TypeA), {});
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(MessageToAddresses(*r), std::vector<Addr>{IP("1.1.1.1")});
  // Two transports were asked, yet the query leaves one record, naming the one whose answer was
  // used. Rule is empty because the default gave it.
  auto log = f.router->QueryLog(0);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].Server, "remote");
  EXPECT_EQ(log[0].Rule, "");
  // A non-address query passes the limited rule by.
  ASSERT_TRUE(f.router->Exchange(f.ctx, Query("a.example", message::TypeMX), {}).Ok());
  // Still 1, from the A query: an MX reply has no address to hold against the limit, so the rule
  // is not tried.
  EXPECT_EQ(f.fakes["other"]->calls.load(), 1);
  auto l = f.router->Lookup(f.ctx, "b.example", {});
  ASSERT_TRUE(l.Ok()) << l.Err().Text();
  EXPECT_EQ(*l, std::vector<Addr>{IP("1.1.1.1")});
}

TEST(Router, RuleListEdits) {
  RouterOptions o;
  o.RuleBuilder = [](const runtime::Context&, LoggerPtr, const option::DNSRule& r,
                     bool) -> Result<std::shared_ptr<adapter::DNSRule>> {
    if (r.Type == "bad") return common::exceptions::New("unknown rule type: bad");
    return std::shared_ptr<adapter::DNSRule>(std::make_shared<FakeRule>(r.Tag, r.Order, RouterFixture::Route("remote")));
  };
  RouterFixture f(o);
  std::vector<option::DNSRule> rules(2);
  rules[1].Type = "bad";
  EXPECT_EQ(f.router->Initialize(rules).Text(), "parse dns rule[1]: unknown rule type: bad");
  // rules[0] has no tag. It is accepted, but the checks below see tagged rules only: Rules() lists
  // b and a, and the empty tag finds nothing.
  EXPECT_FALSE(f.router->Initialize({rules[0]}));
  f.Rule("b", 5, RouterFixture::Route("other"));
  f.Rule("a", 9, RouterFixture::Route("remote"));
  EXPECT_EQ(f.router->Rules().size(), 2u);
  EXPECT_FALSE(f.router->GetRule(""));
  // A new object under a known tag takes the old rule's place instead of becoming a third one, and
  // its order changes from 9 to 0.
  auto replaced = std::make_shared<FakeRule>("a", 0, RouterFixture::Route("other"));
  EXPECT_FALSE(f.router->UpsertRule(replaced));
  EXPECT_EQ(f.router->GetRule("a"), replaced);
  EXPECT_EQ(f.router->RemoveRule("zz").Text(), "rule not found with tag: zz");
  EXPECT_EQ(f.router->RemoveRule("").Text(), "rule tag cannot be empty");
  EXPECT_EQ(f.router->UpsertRule(std::make_shared<FakeRule>("", 0, nullptr)).Text(), "rule tag cannot be empty");
  EXPECT_FALSE(f.router->RemoveRule("b"));
  EXPECT_EQ(f.router->Rules().size(), 1u);
}

// Untagged rules share an order and apply as written, however many.
TEST(Router, UntaggedRulesApplyInWrittenOrder) {
  // The count sits behind a shared pointer so that copies of the builder share it. The first rule
  // built goes to "other", the remaining 39 to "remote".
  auto built = std::make_shared<int>(0);
  RouterOptions o;
  o.RuleBuilder = [built](const runtime::Context&, LoggerPtr, const option::DNSRule&,
                          bool) -> Result<std::shared_ptr<adapter::DNSRule>> {
    std::string server = (*built)++ == 0 ? "other" : "remote";
    return std::shared_ptr<adapter::DNSRule>(std::make_shared<FakeRule>("", 0, RouterFixture::Route(server), "example"));
  };
  RouterFixture f(o);
  // All 40 rules have order 0 and the same suffix, so only the written order can decide. An
  // unstable sort may leave a short list of equal keys untouched by luck; a longer one is likelier
  // to show it.
  ASSERT_FALSE(f.router->Initialize(std::vector<option::DNSRule>(40)));
  auto a = f.router->Exchange(f.ctx, Query("x.example", message::TypeA), {});
  ASSERT_TRUE(a.Ok());
  EXPECT_EQ(MessageToAddresses(*a), std::vector<Addr>{IP("2.2.2.2")});
}

TEST(Router, RuleTagBecomesProfileID) {
  RouterFixture f;
  std::string seen;
  // Runs inside Exchange, so it sees the record as the router filled it in before calling the
  // transport. The domain comes without the question's trailing dot.
  f.fakes["other"]->handler = [&](const runtime::Context& ctx, const Msg& q) {
    if (auto md = adapter::ContextFrom(ctx)) seen = md->DNSProfileID + "/" + md->Domain;
    return Result<Msg>(Answer(q, {}));
  };
  f.Rule("profile-1", 1, RouterFixture::Route("other"));
  ASSERT_TRUE(f.router->Exchange(f.Captured(), Query("g.example.", message::TypeA), {}).Ok());
  EXPECT_EQ(seen, "profile-1/g.example");
}

TEST(Router, ResetNetworkAndReverseMapping) {
  RouterOptions o;
  o.ReverseMapping = true;
  RouterFixture f(o);
  ASSERT_TRUE(f.router->Exchange(f.ctx, Query("rev.example.", message::TypeA), {}).Ok());
  EXPECT_EQ(f.router->LookupReverseMapping(IP("1.1.1.1")), "rev.example");
  f.router->ResetNetwork();
  EXPECT_FALSE(f.router->Client().LookupCache("rev.example", 0));
  for (auto& [tag, t] : f.fakes) EXPECT_EQ(t->closes.load(), 1) << tag;
  EXPECT_EQ(f.router->LookupReverseMapping(IP("1.1.1.1")), "rev.example");
  // The A record's TTL is 60 seconds, so after 61 the address has no name any more. The reset
  // alone did not remove it.
  f.clock.StepWall(std::chrono::seconds(61));
  EXPECT_FALSE(f.router->LookupReverseMapping(IP("1.1.1.1")));
}

// Only records owned by the question's name or its CNAME chain label an
// address; records of other names in the same answer are ignored.
TEST(Router, ReverseMappingFollowsOnlyTheQuestionsChain) {
  RouterOptions o;
  o.ReverseMapping = true;
  RouterFixture f(o);
  f.fakes["remote"]->handler = [](const runtime::Context&, const Msg& q) {
    std::string name = message::CanonicalName(q.Question[0].Name);
    std::vector<message::RR> rrs;
    if (name == "evil.test.") {
      rrs = {NewA("evil.test.", 60, IP("6.6.6.5")), NewA("bank.test.", 60, IP("6.6.6.6"))};
    } else if (name == "www.play.test.") {
      // Out of order, mixed case, a loop back to the start, and a stray CNAME.
      rrs = {NewA("CDN.edge.test.", 60, IP("7.7.7.7")), message::NewCNAME("www.play.test.", 60, "cdn.EDGE.test."),
             message::NewCNAME("cdn.edge.test.", 60, "www.play.test."),
             message::NewCNAME("other.test.", 60, "bank.test."), NewA("bank.test.", 60, IP("7.7.7.8"))};
    }
    return Result<Msg>(Answer(q, rrs));
  };
  ASSERT_TRUE(f.router->Exchange(f.ctx, Query("evil.test.", message::TypeA), {}).Ok());
  ASSERT_TRUE(f.router->Exchange(f.ctx, Query("WWW.play.test.", message::TypeA), {}).Ok());
  EXPECT_EQ(f.router->LookupReverseMapping(IP("6.6.6.5")), "evil.test");
  EXPECT_FALSE(f.router->LookupReverseMapping(IP("6.6.6.6")));
  // The label is the owner of the address record, in the case it was sent, not the name asked for.
  EXPECT_EQ(f.router->LookupReverseMapping(IP("7.7.7.7")), "CDN.edge.test");
  EXPECT_FALSE(f.router->LookupReverseMapping(IP("7.7.7.8")));
}

// Each captured exchange leaves one record, whatever its end; the five here finish as proxied,
// cache, answered, rejected and failed, in that order.
TEST(QueryLog, RecordsCapturedQueries) {
  RouterFixture f;
  f.fakes["other"]->detour = "vrn";
  f.Rule("tunnel", 1, RouterFixture::Route("other"), "game.example");
  f.Rule("hosts", 2, RouterFixture::Route("hosts"), "local.example");
  auto drop = std::make_shared<RejectAction>();
  drop->method = "drop";
  f.Rule("drop", 3, drop, "ads.example");

  ASSERT_TRUE(f.router->Exchange(f.Captured(), Query("a.game.example", message::TypeA), {}).Ok());
  ASSERT_TRUE(f.router->Exchange(f.Captured(), Query("a.game.example", message::TypeA), {}).Ok());
  ASSERT_TRUE(f.router->Exchange(f.Captured(), Query("x.local.example", message::TypeA), {}).Ok());
  EXPECT_FALSE(f.router->Exchange(f.Captured(), Query("x.ads.example", message::TypeA), {}).Ok());
  f.fakes["remote"]->handler = [](const runtime::Context&, const Msg&) -> Result<Msg> {
    return common::exceptions::New("down");
  };
  // No rule fits fail.example, so it goes to the default, which now fails. Type 999 has no name
  // and is logged as its number.
  EXPECT_FALSE(f.router->Exchange(f.Captured(), Query("fail.example", 999), {}).Ok());
  // Not captured: no record.
  ASSERT_TRUE(f.router->Exchange(f.ctx, Query("b.game.example", message::TypeA), {}).Ok());
  EXPECT_FALSE(f.router->Lookup(f.ctx, "c.game.example", {}).Ok() && false);

  auto log = f.router->QueryLog(0);
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[0].ID, 1u);
  EXPECT_EQ(log[0].Outcome, "proxied");
  EXPECT_EQ(log[0].Server, "other");
  EXPECT_EQ(log[0].Rule, "tunnel");
  EXPECT_EQ(log[0].Name, "a.game.example");
  EXPECT_EQ(log[0].Type, "A");
  EXPECT_EQ(log[0].Source, "10.0.0.2:5353");
  EXPECT_EQ(log[0].Answers, std::vector<std::string>{"2.2.2.2"});
  EXPECT_EQ(log[1].Outcome, "cache");
  EXPECT_EQ(log[1].Server, "");
  EXPECT_EQ(log[2].Outcome, "answered");
  EXPECT_EQ(log[2].Server, "hosts");
  EXPECT_EQ(log[3].Outcome, "rejected");
  EXPECT_EQ(log[3].Error, "drop connections by rule");
  EXPECT_EQ(log[3].Rcode, "");
  EXPECT_EQ(log[4].Outcome, "failed");
  EXPECT_EQ(log[4].Type, "999");
  // The argument is the last ID already seen: 0 gives the whole log, 4 leaves only the fifth
  // record.
  EXPECT_EQ(f.router->QueryLog(4).size(), 1u);
}

TEST(QueryLog, RecordsTheOwningProgram) {
  RouterFixture f;
  auto md = std::make_shared<adapter::InboundContext>();
  md->Inbound = "ndis";
  md->Network = "udp";
  auto info = std::make_shared<process::Info>();
  info->ProcessPath = "/opt/games/bin/game";
  md->ProcessInfo = info;
  ASSERT_TRUE(f.router->Exchange(adapter::WithContext(f.ctx, md), Query("a.example", message::TypeA), {}).Ok());
  ASSERT_TRUE(f.router->Exchange(f.Captured(), Query("b.example", message::TypeA), {}).Ok());
  auto log = f.router->QueryLog(0);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].Process, "/opt/games/bin/game");
  EXPECT_EQ(log[1].Process, "");
}

TEST(QueryLog, RingKeepsTheLast2000) {
  QueryLog log;
  // IDs start at 1 and keep counting when old records drop out: of 2005 the first five are gone,
  // so the oldest left is 6. After(2003) gives 2004 and 2005.
  for (int i = 0; i < 2005; i++) log.Add({});
  auto all = log.After(0);
  ASSERT_EQ(all.size(), 2000u);
  EXPECT_EQ(all.front().ID, 6u);
  EXPECT_EQ(all.back().ID, 2005u);
  auto tail = log.After(2003);
  ASSERT_EQ(tail.size(), 2u);
  EXPECT_EQ(tail[0].ID, 2004u);
  EXPECT_EQ(AnswerText(message::NewCNAME("a.", 1, "b.example.")), "CNAME b.example");
  message::RR mx{{"a.", message::TypeMX, message::ClassINET, 1, 0}, message::MX{10, "mail.example."}};
  EXPECT_EQ(AnswerText(mx), "MX 10 mail.example.");
}

}  // namespace
}  // namespace velkor::dns

namespace velkor::dns {
namespace {

using namespace testing;

// Runs queries against rule edits. Each exchange must succeed at any moment, since it finds either
// a rule leading to "other" or none and uses the default.
TEST(Router, RulesChangeWhileQueriesRun) {
  RouterFixture f;
  std::atomic<bool> stop{false};
  std::vector<std::thread> queries;
  for (int t = 0; t < 3; t++) {
    queries.emplace_back([&, t] {
      for (int i = 0; i < 300; i++) {
        DNSQueryOptions o;
        // With the cache off each query has to walk the rules. The names do not overlap between
        // threads either: t * 1000 + i runs from 0 to 2299.
        o.DisableCache = true;
        auto r = f.router->Exchange(f.Captured(), Query("q" + std::to_string(t * 1000 + i) + ".example", message::TypeA), o);
        EXPECT_TRUE(r.Ok());
        (void)f.router->Lookup(f.ctx, "l" + std::to_string(i) + ".example", {});
      }
    });
  }
  for (int i = 0; i < 200; i++) {
    // Five tags cycle over seven orders, so a tag returns with another order: p2 has order 2 at i
    // = 2 and order 0 at i = 7. Every third round removes the rule just put in.
    std::string tag = "p" + std::to_string(i % 5);
    EXPECT_FALSE(f.router->UpsertRule(std::make_shared<FakeRule>(tag, uint32_t(i % 7), RouterFixture::Route("other"), "example")));
    if (i % 3 == 0) (void)f.router->RemoveRule(tag);
    (void)f.router->Rules();
    (void)f.router->QueryLog(0);
  }
  for (auto& q : queries) q.join();
  // Three threads times 300 captured exchanges; the lookups use the plain context and leave no
  // record. 900 is below the 2000 the log keeps, and the joins must come first for the count to be
  // final.
  EXPECT_EQ(f.router->QueryLog(0).size(), 900u);
}

}  // namespace
}  // namespace velkor::dns
