/*
 * Builds rules from JSON text with the helpers and matches them against small connection records,
 * so each test covers both the builder and the matcher. Route, DNS and headless rules have their
 * own tests; errors are compared by text and built rules by their result or printed form. A match
 * leaves memo flags in the record it is given, and these decide what a later match on the same
 * record looks at. Tests that don't care about the flags go through the local Match helper, while
 * the memo and answer-time tests call the rule directly and reset the flags themselves where
 * needed.
 */
#include <gtest/gtest.h>

#include "route/rule/rule.h"
#include "route/rule/testing.h"

namespace velkor::route::rule {
namespace {

using testing::Addr;
using testing::BuildDNSRule;
using testing::BuildHeadless;
using testing::BuildRule;

// The name in the destination is not copied into Domain: To("a.com:53") leaves Domain empty and
// carries a.com as the destination alone.
InboundContext To(const char* destination, const char* domain = "") {
  InboundContext m;
  m.Destination = Addr(destination);
  m.Domain = domain;
  return m;
}

// Takes the record by value, so neither the reset nor the flags set while matching reach the
// caller, and one record can be matched repeatedly. A test that presets or inspects flags must
// call rule.Match itself.
bool Match(adapter::HeadlessRule& rule, InboundContext m) {
  m.ResetRuleCache();
  return rule.Match(m);
}

// A condition that yields no item still counts as given when the rule is built. That is why geoip
// alone is accepted here, while a bare invert is refused in BuildErrors.
TEST(Rule, GroupsAndInversion) {
  // Conditions without items match everything, inverted or not.
  for (const char* json : {R"({"geoip":"cn"})", R"({"rule_set":"x","invert":true})", R"({"ip_version":-1})",
                           R"({"action":"route","outbound":"direct"})"}) {
    auto r = BuildRule(json);
    ASSERT_TRUE(r.Ok()) << json << r.Err().String();
    EXPECT_TRUE(Match(**r, To("1.2.3.4:80"))) << json;
  }
  // Domain or address passes the destination test.
  auto both = *BuildRule(R"({"domain":"game.example","ip_cidr":"10.0.0.0/8"})");
  EXPECT_TRUE(Match(*both, To("203.0.113.1:80", "game.example")));
  EXPECT_TRUE(Match(*both, To("10.1.1.1:80", "other.example")));
  EXPECT_FALSE(Match(*both, To("203.0.113.1:80", "other.example")));

  auto inverted = *BuildRule(R"({"port":443,"invert":true})");
  EXPECT_FALSE(Match(*inverted, To("1.2.3.4:443")));
  EXPECT_TRUE(Match(*inverted, To("1.2.3.4:80")));
  // Inversion shows in the printed form as a wrapper around the whole item list.
  EXPECT_EQ(inverted->String(), "!(port=443)");

  // Groups and other items must all hold.
  auto all = *BuildRule(R"({"network":"udp","port":[27015,27016],"ip_cidr":"10.0.0.0/8"})");
  InboundContext m = To("10.0.0.1:27016");
  m.Network = "udp";
  // Network, address and the second listed port all fit; changing the network alone to tcp then
  // breaks the match.
  EXPECT_TRUE(Match(*all, m));
  m.Network = "tcp";
  EXPECT_FALSE(Match(*all, m));
  // Items print in the rule's own order, not that of the JSON: ip_cidr comes before port here. A
  // single value prints bare, several in brackets.
  EXPECT_EQ(all->String(), "network=udp ip_cidr=10.0.0.0/8 port=[27015 27016]");
}

TEST(Rule, MatchingMemo) {
  // The DNS pass's flag leaves the address group out entirely.
  auto cidr = *BuildRule(R"({"ip_cidr":"10.0.0.0/8"})");
  auto cidr_inverted = *BuildRule(R"({"ip_cidr":"10.0.0.0/8","invert":true})");
  for (auto* r : {cidr.get(), cidr_inverted.get()}) {
    InboundContext m = To("8.8.8.8:53");
    m.IgnoreDestinationIPCIDRMatch = true;
    EXPECT_TRUE(r->Match(m));
  }
  // Every group already satisfied and nothing evaluated: true, even inverted.
  auto port = *BuildRule(R"({"port":443,"invert":true})");
  InboundContext m = To("1.2.3.4:80");
  // The result alone would prove little, as port 80 against an inverted 443 is true anyway.
  // DidMatch staying false shows that the preset flag kept the port from being evaluated.
  m.DestinationPortMatch = true;
  EXPECT_TRUE(port->Match(m));
  EXPECT_FALSE(m.DidMatch);
}

TEST(Rule, Logical) {
  auto r = BuildRule(R"({"type":"logical","mode":"and","invert":true,"rules":[
      {"type":"default","port":443},
      {"type":"logical","mode":"or","rules":[{"type":"default","domain":"a.com"},{"type":"default","network":"udp"}]}]})");
  ASSERT_TRUE(r.Ok()) << r.Err().String();
  // The nested "or" prints without parentheses of its own; the outer pair comes from the
  // inversion.
  EXPECT_EQ((*r)->String(), "!(port=443 && domain=a.com || network=udp)");
  EXPECT_EQ((*r)->Type(), "logical");
  EXPECT_FALSE(Match(**r, To("1.2.3.4:443", "a.com")));  // inner and holds, inverted
  // Neither b.com nor the empty network satisfies the inner "or", so the "and" fails and inversion
  // makes it true. The next case fails on the port instead.
  EXPECT_TRUE(Match(**r, To("1.2.3.4:443", "b.com")));
  EXPECT_TRUE(Match(**r, To("1.2.3.4:80", "a.com")));
}

TEST(Rule, BuildErrors) {
  struct Case {
    const char* json;
    // Passed on to NewRule: the same route action without an outbound is accepted when this is
    // false and refused when it is true.
    bool check_outbound;
    const char* error;  // empty: accepted
  } cases[] = {
      {R"({"ip_version":5})", false, "invalid ip version: 5"},
      {R"({"type":"logical","mode":"xor","rules":[{"type":"default","port":1}]})", false,
       "unknown logical mode: xor"},
      {R"({"type":"logical","mode":"and","rules":[]})", false, "missing conditions"},
      {R"({"invert":true})", false, "missing conditions"},
      {R"({"port":1,"action":"route"})", false, ""},
      {R"({"port":1,"action":"route"})", true, "missing outbound field"},
      {R"({"port":1,"action":"reject"})", true, ""},
      {R"({"port":1,"action":"find-node"})", true, ""},
      {R"({"type":"logical","mode":"or","rules":[{"type":"default","port":1},{"type":"default","port_range":"80"}]})",
       false, "sub rule[1]: port_range: bad port range: 80"},
      {R"({"ip_cidr":"bad"})", false, "ipcidr: parse [0]: "},
      {R"({"source_ip_cidr":"bad"})", false, "source_ip_cidr: parse [0]: "},
      {R"({"domain_regex":"("})", false, "domain_regex: parse expression 0: "},
      {R"({"port":1,"action":"sniff","sniffer":["tls","nope"]})", false, "action: unknown sniffer: nope"},
  };
  for (const auto& c : cases) {
    auto r = BuildRule(c.json, c.check_outbound);
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(r.Ok()) << c.json << ": " << r.Err().String();
    } else {
      ASSERT_FALSE(r.Ok()) << c.json;
      // rfind with position 0 tests for a prefix, so the table can stop at "parse [0]: " and leave
      // the parser's own wording open. Indexes count from zero: sub rule[1] is the second one.
      EXPECT_EQ(r.Err().Text().rfind(c.error, 0), 0u) << c.json << ": " << r.Err().Text();
    }
  }
  // Filled by hand so that the type reaches NewRule without passing through the JSON reader.
  option::Rule bad;
  bad.Type = "headless";
  EXPECT_EQ(NewRule(runtime::Context(), nullptr, bad, false).Err().Text(), "unknown rule type: headless");
  // Empty rules print as nothing.
  EXPECT_EQ((*BuildRule(R"({"geoip":"cn"})"))->String(), "");
  EXPECT_EQ((*BuildRule(R"({"geoip":"cn","invert":true})"))->String(), "!()");
}

TEST(DNSRule, QueryAndAnswerTime) {
  auto only_action = BuildDNSRule(R"({"action":"reject"})");
  ASSERT_TRUE(only_action.Ok()) << only_action.Err().String();
  EXPECT_TRUE(Match(**only_action, To("1.2.3.4:53")));
  EXPECT_TRUE(BuildDNSRule(R"({"user":"bob","server":"s"})").Ok());
  EXPECT_EQ(BuildDNSRule(R"({"invert":true})").Err().Text(), "missing conditions");
  // A domain rule with no action given needs a server, unless its action is one like predefined or
  // the check is switched off, as the next lines show.
  EXPECT_EQ(BuildDNSRule(R"({"domain":"a.com"})").Err().Text(), "missing server field");
  EXPECT_TRUE(BuildDNSRule(R"({"domain":"a.com","action":"predefined"})").Ok());
  EXPECT_TRUE(BuildDNSRule(R"({"domain":"a.com"})", false).Ok());
  EXPECT_EQ(BuildDNSRule(R"({"ip_version":5,"server":"s"})").Err().Text(), "invalid ip version: 5");
  EXPECT_EQ(BuildDNSRule(R"({"ip_cidr":"x","server":"s"})").Err().Text().rfind("ip_cidr: parse [0]", 0), 0u);

  auto cidr = *BuildDNSRule(R"({"ip_cidr":"203.0.113.0/24","server":"s"})");
  EXPECT_TRUE(cidr->WithAddressLimit());
  InboundContext m = To("example.com:53");
  m.ResetRuleCache();
  // No answer exists yet at query time, so the address condition is left out and the rule matches.
  // The ignore flag must be down again afterwards, or the answer check would skip the addresses
  // too.
  EXPECT_TRUE(cidr->Match(m));
  EXPECT_FALSE(m.IgnoreDestinationIPCIDRMatch);
  EXPECT_FALSE(cidr->MatchAddressLimit(m));  // no addresses in the answer
  m.ResetRuleCache();
  m.DestinationAddresses = {*common::netip::ParseAddr("203.0.113.9")};
  EXPECT_TRUE(cidr->MatchAddressLimit(m));

  auto both = *BuildDNSRule(R"({"domain":"a.com","ip_cidr":"203.0.113.0/24","server":"s"})");
  InboundContext q = To("a.com:53");
  q.ResetRuleCache();
  EXPECT_TRUE(both->Match(q));
  q.DestinationAddresses = {*common::netip::ParseAddr("8.8.8.8")};
  EXPECT_TRUE(both->MatchAddressLimit(q));  // the memo of the query-time match holds
  q = To("b.com:53");
  EXPECT_FALSE(both->Match(q));

  auto any = *BuildDNSRule(R"({"ip_accept_any":true,"server":"s"})");
  InboundContext a = To("a.com:53");
  EXPECT_FALSE(any->MatchAddressLimit(a));
  a.DestinationAddresses = {*common::netip::ParseAddr("8.8.8.8")};
  a.ResetRuleCache();
  EXPECT_TRUE(any->MatchAddressLimit(a));

  auto logical = *BuildDNSRule(R"({"type":"logical","mode":"or","server":"s","rules":[
      {"type":"default","domain":"a.com"},{"type":"default","ip_cidr":"10.0.0.0/8"}]})");
  // One sub rule with an address condition is enough to give the whole logical rule an address
  // limit.
  EXPECT_TRUE(logical->WithAddressLimit());
  auto outbound = *BuildDNSRule(R"({"outbound":"any","server":"s"})");
  InboundContext o = To("a.com:53");
  o.Outbound = "vrn";
  EXPECT_TRUE(Match(*outbound, o));
}

TEST(HeadlessRule, BuildAndMatch) {
  auto q = BuildHeadless(R"({"query_type":"A"})");
  ASSERT_TRUE(q.Ok()) << q.Err().String();
  // The record's QueryType is left at its default, and the rule still matches.
  EXPECT_TRUE(Match(**q, To("1.2.3.4:1")));
  EXPECT_EQ((*q)->Tag(), "");
  EXPECT_EQ((*q)->Order(), 0u);
  EXPECT_EQ((*q)->Action(), nullptr);
  EXPECT_EQ(BuildHeadless(R"({"invert":true})").Err().Text(), "missing conditions");
  EXPECT_EQ(BuildHeadless(R"({"type":"logical","mode":"xor","rules":[{"type":"default","port":1}]})").Err().Text(),
            "unknown logical mode: xor");
  auto nested = BuildHeadless(R"({"type":"logical","mode":"and","rules":[
      {"type":"default","port":1},{"type":"default","port":2},{"type":"default","ip_cidr":"x"}]})");
  // The third sub rule is the bad one, hence index 2. The prefix reads "ipcidr" as for route
  // rules, while DNS rules report "ip_cidr".
  EXPECT_EQ(nested.Err().Text().rfind("sub rule[2]: ipcidr: parse [0]: ", 0), 0u) << nested.Err().Text();

  // The network-state keys need a network manager in the context.
  auto bare = *BuildHeadless(R"({"network_type":"wifi","port":1})");
  // Without a manager the network_type key is dropped rather than refused, leaving the port as the
  // sole item.
  EXPECT_EQ(bare->String(), "port=1");
  auto ctx = service::ContextWith<adapter::NetworkManager>(runtime::Context(),
                                                           std::make_shared<testing::FakeNetworkManager>());
  auto with = *BuildHeadless(R"({"network_type":"wifi","port":1})", ctx);
  EXPECT_EQ(with->String(), "port=1 network_type=wifi");
  // Port 1 fits, but the fake's default_interface is unset, so network_type has nothing to compare
  // with and the rule fails.
  EXPECT_FALSE(Match(*with, To("1.2.3.4:1")));  // no default interface
}

}  // namespace
}  // namespace velkor::route::rule
