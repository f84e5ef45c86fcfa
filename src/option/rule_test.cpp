// Route rules, rule actions, DNS rules and headless rules: reading (strict
// where the action says so), writing back and validity.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "option/rule.h"
#include "option/rule_dns.h"
#include "option/rule_set.h"

namespace velkor::option {
namespace {

// A failed read is reported but does not stop the test, and the partly filled record is returned.
// Several tests call this without using the result, just to assert that a document is accepted.
template <class T>
T ReadRule(std::string_view text) {
  T r;
  Error err = json::Unmarshal(text, &r);
  EXPECT_FALSE(err) << text << ": " << err.Text();
  return r;
}

// Returns an empty string when the document was accepted by mistake, so the caller's comparison
// with the expected message fails as well.
template <class T>
std::string ReadError(std::string_view text) {
  T r;
  Error err = json::Unmarshal(text, &r);
  EXPECT_TRUE(err) << text;
  return err ? err.Text() : "";
}

// The checks on Ok() keep a failed write from being dereferenced; the test goes on with an empty
// string.
template <class T>
std::string WriteRule(const T& r) {
  auto out = json::Marshal(r);
  EXPECT_TRUE(out.Ok()) << (out.Ok() ? "" : out.Err().Text());
  return out.Ok() ? *out : "";
}

// Documents that read and write back byte for byte.
TEST(Rule, RoundTripsByteForByte) {
  // These texts must already be in the form the writer produces: keys in described order,
  // one-element lists as a bare value, no "type" for a default rule, and "tag" and "order" present
  // even when empty, down to the sub-rules.
  for (const char* doc : {
           R"({"tag":"a","order":3,"domain":"example.com"})",
           R"({"tag":"","order":0,"port":[53,853],"network_type":"wifi","action":"hijack-dns"})",
           R"({"tag":"t","order":1,"type":"logical","mode":"or","rules":[{"tag":"","order":0,"port":53},)"
           R"({"tag":"","order":0,"protocol":"dns"}],"action":"hijack-dns"})",
           R"({"tag":"r","order":2,"ip_cidr":["10.0.0.0/8","::1"],"invert":true,"outbound":"vrn",)"
           R"("override_port":8080,"fallback_delay":300,"udp_timeout":"1m30s"})",
           R"({"tag":"s","order":4,"action":"sniff","sniffer":["tls","quic"],"timeout":"300ms"})",
           R"({"tag":"x","order":5,"action":"reject","method":"drop"})",
           R"({"tag":"x","order":5,"action":"reject","method":"default","no_drop":true})",
           R"({"tag":"d","order":6,"action":"direct","bind_interface":"eth0","routing_mark":"0x10"})",
           R"({"tag":"v","order":7,"action":"resolve","server":"local","strategy":"ipv4_only","rewrite_ttl":60})",
           R"({"tag":"o","order":8,"action":"route-options","udp_connect":true})",
       }) {
    Rule r = ReadRule<Rule>(doc);
    EXPECT_EQ(WriteRule(r), doc);
    // Compares the records too, which catches a difference in a field that the text does not show.
    EXPECT_EQ(ReadRule<Rule>(WriteRule(r)), r) << doc;
  }
}

// Covers what reading fills in for missing keys and where the line runs between a rule with
// content and an empty one.
TEST(Rule, ReadsDefaultsAndChecksValidity) {
  Rule domain = ReadRule<Rule>(R"({"tag":"a","order":1,"domain":"example.com"})");
  EXPECT_EQ(domain.Type, "default");
  EXPECT_EQ(domain.DefaultOptions.Action, "route");
  EXPECT_EQ(domain.DefaultOptions.RouteOptions.Outbound, "");
  EXPECT_TRUE(*domain.IsValid());

  // A route rule with neither condition nor outbound is empty even though its action was read as
  // "route". The next line shows that an outbound alone is enough.
  EXPECT_FALSE(*ReadRule<Rule>(R"({"tag":"a","order":1})").IsValid());
  EXPECT_TRUE(*ReadRule<Rule>(R"({"tag":"a","order":1,"outbound":"vrn"})").IsValid());
  EXPECT_FALSE(*ReadRule<Rule>(R"({"tag":"a","order":1,"type":"logical","mode":"and"})").IsValid());
  // A present empty list (only possible in code) counts as content.
  Rule built;
  // Type and Action are set as reading would set them, so the list assigned below is the one thing
  // that changes the answer.
  built.Type = "default";
  built.DefaultOptions.Action = "route";
  EXPECT_FALSE(*built.IsValid());
  built.DefaultOptions.Domain = std::vector<std::string>{};
  EXPECT_TRUE(*built.IsValid());

  Rule logical = ReadRule<Rule>(R"({"tag":"t","order":1,"type":"logical","mode":"or",)"
                            R"("rules":[{"port":53},{"protocol":"dns"}],"action":"hijack-dns"})");
  EXPECT_EQ(logical.LogicalOptions.Action, "hijack-dns");
  ASSERT_EQ(logical.LogicalOptions.Rules.size(), 2u);
  for (const Rule& sub : logical.LogicalOptions.Rules) {
    EXPECT_EQ(sub.Type, "default");
    EXPECT_EQ(sub.DefaultOptions.Action, "route");
  }
  EXPECT_TRUE(*logical.IsValid());
  // The first sub-rule still passes, so the error must come from the second one and travel up
  // through the logical rule. The message ends after the colon because the type is empty.
  logical.LogicalOptions.Rules[1].Type = "";
  EXPECT_EQ(logical.IsValid().Err().Text(), "unknown rule type: ");
}

// Whether an unknown key is refused depends on the action: route, hijack-dns and sniff refuse it,
// while reject, direct and route-options let it pass.
TEST(Rule, RefusesUnknownKeysByAction) {
  EXPECT_THAT(ReadError<Rule>(R"({"tag":"a","order":1,"domain":"x","bogus":1})"),
              testing::HasSubstr("json: unknown field \"bogus\""));
  ReadRule<Rule>(R"({"tag":"a","order":1,"domain":"x","action":"reject","bogus":1})");
  ReadRule<Rule>(R"({"tag":"a","order":1,"action":"reject","methd":"drop"})");
  ReadRule<Rule>(R"({"tag":"a","order":1,"action":"direct","bogus":1})");
  ReadRule<Rule>(R"({"tag":"a","order":1,"action":"route-options","udp_connect":true,"bogus":1})");
  // "outbound" is no match key of a route rule, so it is handed to the action, and hijack-dns does
  // not know it.
  EXPECT_THAT(ReadError<Rule>(R"({"tag":"a","order":1,"action":"hijack-dns","outbound":"x"})"),
              testing::HasSubstr("json: unknown field \"outbound\""));
  EXPECT_THAT(ReadError<Rule>(R"({"tag":"a","order":1,"action":"sniff","timout":"1s"})"),
              testing::HasSubstr("json: unknown field \"timout\""));
  // Sub-rules are read strictly too.
  EXPECT_THAT(ReadError<Rule>(R"({"tag":"a","order":1,"type":"logical","mode":"or","rules":[{"bogus":1}]})"),
              testing::HasSubstr("json: unknown field \"bogus\""));
}

// The messages are compared whole, so a prefix added on the way up would fail here. The documents
// leave out "tag" and "order", which reading does not require.
TEST(Rule, ActionChecks) {
  struct Case {
    const char* doc;
    const char* error;
  } cases[] = {
      {R"({"action":"route-options"})", "empty route option action"},
      {R"({"action":"direct","detour":"x"})", "detour is not available in the current context"},
      {R"({"action":"reject","method":"drop","no_drop":true})", "no_drop is not available in current context"},
      {R"({"action":"reject","method":"silent"})", "unknown reject method: silent"},
      {R"({"action":"teleport"})", "unknown rule action: teleport"},
      {R"({"type":"weird"})", "unknown rule type: weird"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadError<Rule>(c.doc), c.error) << c.doc;

  // Reading turns a missing method into "default", and a reject rule is valid without any
  // condition.
  Rule reject = ReadRule<Rule>(R"({"tag":"","order":0,"action":"reject"})");
  EXPECT_EQ(reject.DefaultOptions.RejectOptions.Method, "default");
  EXPECT_TRUE(*reject.IsValid());
  EXPECT_EQ(WriteRule(ReadRule<Rule>(R"({"action":"hijack-dns"})")), R"({"tag":"","order":0,"action":"hijack-dns"})");

  // The descriptions come in a fixed order, not in the document's: routing_mark precedes
  // reuse_addr although it is read after it. The mark 16 is shown in hex as 0x10, and an explicit
  // false for udp_fragment is kept.
  Rule direct = ReadRule<Rule>(R"({"action":"direct","bind_interface":"eth0","reuse_addr":true,"routing_mark":16,)"
                           R"("connect_timeout":"5s","udp_fragment":false,"fallback_delay":"300ms"})");
  EXPECT_EQ(direct.DefaultOptions.DirectOptions.Descriptions(),
            (std::vector<std::string>{"bind_interface=eth0", "routing_mark=0x10", "reuse_addr", "connect_timeout=5s",
                                      "udp_fragment=false", "fallback_delay=300ms"}));
}

// Reading fills in the type but a rule built in code starts without one, and writing refuses that.
// The match is on the end of the message because the JSON layer puts its own text in front.
TEST(Rule, WriteNeedsAType) {
  Rule r;
  EXPECT_THAT(json::Marshal(r).Err().Text(), testing::EndsWith(": unknown rule type: "));
  r.Type = "default";
  r.DefaultOptions.Action = "";  // empty action: nothing written, read back as "route"
  EXPECT_EQ(WriteRule(r), R"({"tag":"","order":0})");
  // An unknown action is refused on writing as it is on reading.
  r.DefaultOptions.Action = "teleport";
  EXPECT_FALSE(json::Marshal(r).Ok());
}

TEST(DNSRule, ReadsAndChecks) {
  DNSRule server = ReadRule<DNSRule>(R"({"tag":"a","order":1,"server":"remote"})");
  EXPECT_EQ(server.DefaultOptions.Action, "route");
  EXPECT_EQ(server.DefaultOptions.RouteOptions.Server, "remote");
  EXPECT_TRUE(*server.IsValid());
  // Differs from route rules: with no condition and no server this is still valid, because the
  // "route" action filled in by reading counts as content.
  EXPECT_TRUE(*ReadRule<DNSRule>(R"({"tag":"a","order":1})").IsValid());
  EXPECT_FALSE(*ReadRule<DNSRule>(R"({"tag":"a","order":1,"type":"logical","mode":"or"})").IsValid());

  // Type names are stored as their DNS numbers, A as 1 and AAAA as 28.
  DNSRule qtype = ReadRule<DNSRule>(R"({"tag":"q","order":0,"query_type":["A","AAAA"]})");
  ASSERT_EQ(qtype.DefaultOptions.QueryType.size(), 2u);
  EXPECT_EQ(qtype.DefaultOptions.QueryType.Values()[0].value, 1);
  EXPECT_EQ(qtype.DefaultOptions.QueryType.Values()[1].value, 28);

  // The reject action accepts unknown keys, so a successful read alone would prove nothing; the
  // value in Outbound shows that the match half took the key.
  DNSRule both = ReadRule<DNSRule>(R"({"tag":"b","order":0,"outbound":"vrn","action":"reject"})");
  EXPECT_EQ(both.DefaultOptions.Outbound.Values(), std::vector<std::string>{"vrn"});
  EXPECT_EQ(both.DefaultOptions.Action, "reject");

  EXPECT_EQ(ReadError<DNSRule>(R"({"action":"sniff"})"), "unknown DNS rule action: sniff");
  // The action needs at least one option of its own.
  EXPECT_EQ(ReadError<DNSRule>(R"({"action":"route-options"})"), "empty DNS route option action");
  EXPECT_THAT(ReadError<DNSRule>(R"({"server":"x","bogus":1})"), testing::HasSubstr("unknown field \"bogus\""));
  ReadRule<DNSRule>(R"({"action":"reject","bogus":1})");

  // NXDOMAIN is stored as response code 3, and a single string for "answer" becomes a list of one
  // record. Sections that are absent stay unset rather than set and empty.
  DNSRule predefined = ReadRule<DNSRule>(
      R"({"tag":"p","order":0,"domain":"a.example","action":"predefined","rcode":"NXDOMAIN",)"
      R"("answer":"a.example. 300 IN A 10.0.0.1"})");
  const auto& p = predefined.DefaultOptions.PredefinedOptions;
  ASSERT_TRUE(p.Rcode.has_value());
  EXPECT_EQ(p.Rcode->value, 3);
  EXPECT_EQ(p.Answer.size(), 1u);
  EXPECT_FALSE(p.Ns.IsSet());
  EXPECT_FALSE(p.Extra.IsSet());
}

// The last document keeps "rewrite_ttl":0, so a zero that was given must stay distinct from one
// that was left out.
TEST(DNSRule, RoundTripsByteForByte) {
  for (const char* doc : {
           R"({"tag":"a","order":1,"server":"remote"})",
           R"({"tag":"u","order":2,"auth_user":"bob","user":"alice","user_id":[1000,1001],"server":"x"})",
           R"({"tag":"l","order":3,"type":"logical","mode":"and","rules":[{"tag":"","order":0,"domain":"a"}],)"
           R"("invert":true,"action":"reject","method":"drop"})",
           R"({"tag":"o","order":4,"action":"route-options","disable_cache":true,"rewrite_ttl":0})",
       }) {
    DNSRule r = ReadRule<DNSRule>(doc);
    EXPECT_EQ(WriteRule(r), doc);
    EXPECT_EQ(ReadRule<DNSRule>(WriteRule(r)), r) << doc;
  }
}

TEST(RuleSet, Versions) {
  EXPECT_EQ(ReadError<PlainRuleSetCompat>(R"({"rules":[]})"), "missing rule-set version");
  // The version is refused before the strict pass over the remaining keys.
  EXPECT_EQ(ReadError<PlainRuleSetCompat>(R"({"version":2,"rules":[]})"), "unknown rule-set version: 2");
  EXPECT_THAT(ReadError<PlainRuleSetCompat>(R"({"version":1,"rules":[],"name":"x"})"),
              testing::HasSubstr("unknown field \"name\""));
  // Strictness reaches into the list: headless rules have no action, so an action key such as
  // "outbound" is unknown there.
  EXPECT_THAT(ReadError<PlainRuleSetCompat>(R"({"version":1,"rules":[{"domain":"a","outbound":"x"}]})"),
              testing::HasSubstr("unknown field \"outbound\""));

  // The document is in the writer's own form, so the kept text and the rebuilt text can both be
  // compared with it.
  const char* doc = R"({"version":1,"rules":[{"domain_suffix":".example"},{"network":"tcp","port":[80,443]}]})";
  auto set = ReadRule<PlainRuleSetCompat>(doc);
  EXPECT_EQ(set.RawMessage, doc);
  EXPECT_EQ(WriteRule(set), doc);
  auto rules = set.Options.ToRules();
  ASSERT_TRUE(rules.Ok());
  ASSERT_EQ(rules->size(), 2u);
  // Conversion does not go through JSON reading, so the action stays empty here instead of
  // becoming "route".
  for (const Rule& r : *rules) {
    EXPECT_EQ(r.Tag, "");
    EXPECT_EQ(r.Order, 0u);
    EXPECT_EQ(r.DefaultOptions.Action, "");
  }
  EXPECT_EQ((*rules)[0].DefaultOptions.DomainSuffix.Values(), std::vector<std::string>{".example"});
  EXPECT_EQ((*rules)[1].DefaultOptions.Port.Values(), (std::vector<uint16_t>{80, 443}));
}

// Follows headless rules into route and DNS rules, including conditions that the target kind does
// not take over.
TEST(RuleSet, HeadlessConversions) {
  auto qtype = ReadRule<HeadlessRule>(R"({"query_type":"A"})");
  EXPECT_TRUE(*qtype.IsValid());
  EXPECT_FALSE(*qtype.ToRule()->IsValid());  // no route condition left, no action
  EXPECT_EQ(qtype.ToDNSRule()->DefaultOptions.QueryType.size(), 1u);

  auto cidr = ReadRule<HeadlessRule>(R"({"ip_cidr":"10.0.0.0/8"})");
  DNSRule dns = *cidr.ToDNSRule();
  // The cast limits the comparison to the match half, so the action has no part in the result.
  EXPECT_EQ(static_cast<const RawDefaultDNSRule&>(dns.DefaultOptions), RawDefaultDNSRule());

  auto logical = ReadRule<HeadlessRule>(R"({"type":"logical","mode":"or","rules":[{"domain":"a"},{"port":53}]})");
  Rule converted = *logical.ToRule();
  EXPECT_EQ(converted.Type, "logical");
  EXPECT_EQ(converted.LogicalOptions.Mode, "or");
  ASSERT_EQ(converted.LogicalOptions.Rules.size(), 2u);
  EXPECT_EQ(converted.LogicalOptions.Rules[0].Type, "default");
  EXPECT_EQ(converted.LogicalOptions.Rules[1].DefaultOptions.Port.Values(), std::vector<uint16_t>{53});
  // Flattening gives one plain rule per leaf, two here, where ToRule above gave a single logical
  // rule holding both.
  EXPECT_EQ(logical.ToDefaultRule()->size(), 2u);
  EXPECT_EQ(WriteRule(logical), R"({"type":"logical","mode":"or","rules":[{"domain":"a"},{"port":53}]})");

  auto plain = ReadRule<HeadlessRule>(R"({"domain":"a"})");
  // Reading sets the type, yet writing leaves the key out again, so the text comes back unchanged.
  EXPECT_EQ(plain.Type, "default");
  EXPECT_EQ(WriteRule(plain), R"({"domain":"a"})");
  EXPECT_FALSE(*ReadRule<HeadlessRule>(R"({"invert":true})").IsValid());
  // Type stays empty on purpose of the setup: a headless rule accepts that as default, and the
  // matcher pointer alone counts as content.
  HeadlessRule prebuilt;
  prebuilt.DefaultOptions.DomainMatcher = std::make_shared<common::domain::Matcher>(
      std::vector<std::string>{"a"}, std::vector<std::string>{}, false);
  EXPECT_TRUE(*prebuilt.IsValid());
  EXPECT_EQ(ReadError<HeadlessRule>(R"({"type":"odd"})"), "unknown rule type: odd");
}

// A file's find-node rule keeps its records' JSON text; the router's
// action reads them (route/rule's tests).
TEST(Rule, FindNodeIsBuiltInCodeAndWrittenUnderFieldNames) {
  Rule r;
  r.Type = "default";
  r.Tag = "profile";
  r.DefaultOptions.Action = "find-node";
  r.DefaultOptions.FindNodeOptions.Title = json::RawMessage("{}");
  r.DefaultOptions.FindNodeOptions.Tunnel = "wg0";
  // A list of one, written below as a bare string.
  r.DefaultOptions.ProcessName = {"game.exe"};
  // An empty schema record is an empty object, which the
  // merged form leaves out.
  EXPECT_EQ(WriteRule(r), R"({"tag":"profile","order":0,"process_name":"game.exe","action":"find-node",)"
                      R"("Profile":null,"TitleState":null,"ProfileState":null,"Tunnel":"wg0"})");
  EXPECT_TRUE(*r.IsValid());
  // JSON reading of the action leaves the route settings alone.
  Rule read = ReadRule<Rule>(R"({"action":"find-node","Tunnel":"t"})");
  EXPECT_EQ(read.DefaultOptions.FindNodeOptions.Tunnel, "t");
  // A key that was not given leaves the raw JSON field null, not an empty object.
  EXPECT_TRUE(read.DefaultOptions.FindNodeOptions.Profile.IsNull());
  read = ReadRule<Rule>(R"({"action":"find-node","Profile":{"id":"p1","flags":2}})");
  // The nested object is kept as raw text, so its bytes can be compared directly.
  EXPECT_EQ(read.DefaultOptions.FindNodeOptions.Profile.Bytes(), R"({"id":"p1","flags":2})");
  EXPECT_EQ(read.DefaultOptions.RouteOptions, RouteActionOptions());
  EXPECT_THAT(ReadError<Rule>(R"({"action":"find-node","outbound":"vrn"})"),
              testing::HasSubstr("unknown field \"outbound\""));
}

// The list must count as non-empty because it has one element, whatever that element's value is.
// Otherwise the condition would vanish on writing and the rule would match more than it should.
TEST(Rule, SingleZeroValuedNetworkTypeStaysACondition) {
  Rule r = ReadRule<Rule>(R"({"tag":"w","order":0,"network_type":"wifi","outbound":"direct"})");
  ASSERT_EQ(r.DefaultOptions.NetworkType.size(), 1u);
  EXPECT_EQ(WriteRule(r), R"({"tag":"w","order":0,"network_type":"wifi","outbound":"direct"})");
}

}  // namespace
}  // namespace velkor::option
