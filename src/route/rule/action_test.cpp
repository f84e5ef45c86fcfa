/*
 * Tests the rule actions mostly from the outside: JSON is built into a rule, and the action taken
 * from it is checked for its text, its fields or its answers. Actions are also made directly where
 * a test needs state that is easier to set by hand, such as a sniffer list with an unknown name.
 * Time in the flood test comes from a fake clock carried in the context, so the window's edges can
 * be hit to the nanosecond.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "common/exceptions/exceptions.h"
#include "data/records.h"
#include "route/rule/action.h"
#include "route/rule/testing.h"
#include "tun/tun_stack.h"

namespace velkor::route::rule {
namespace {

using testing::BuildRule;

// A failed build is reported with its JSON but doesn't stop the test, and the result is then null.
// Callers that go on to use the action should assert it first.
std::shared_ptr<adapter::RuleAction> ActionOf(const std::string& json,
                                              const runtime::Context& ctx = runtime::Context()) {
  auto r = BuildRule(json, false, ctx);
  EXPECT_TRUE(r.Ok()) << json << ": " << r.Err().String();
  return r.Ok() ? (*r)->Action() : nullptr;
}

TEST(Action, RejectFloodWindow) {
  // Has to be in the context before the rule is built, since the reject action takes its clock at
  // construction and ignores the one in the context given to Error.
  runtime::FakeClock clock;
  auto ctx = runtime::WithClock(runtime::Context(), clock);
  auto a = std::dynamic_pointer_cast<RuleActionReject>(ActionOf(R"({"port":1,"action":"reject"})", ctx));
  // Built from the same JSON to show that the refusals are counted per action and not per rule
  // text.
  auto other = std::dynamic_pointer_cast<RuleActionReject>(ActionOf(R"({"port":1,"action":"reject"})", ctx));
  ASSERT_TRUE(a && other);
  EXPECT_EQ(a->String(), "reject");
  Error first = a->Error(ctx);
  EXPECT_TRUE(exceptions::Is(first, exceptions::Errno(ECONNREFUSED)));
  EXPECT_EQ(first.Text(), "connection refused");
  // Together with the first call above, these 49 make 50 refusals, the last number still answered
  // with "connection refused".
  for (int i = 1; i < 50; i++) EXPECT_FALSE(tun::IsDropByRule(a->Error(ctx))) << i;
  EXPECT_TRUE(tun::IsDropByRule(a->Error(ctx)));  // the 51st within 30 s
  EXPECT_FALSE(tun::IsDropByRule(other->Error(ctx)));  // its own window
  // A point exactly 30 s old still counts.
  clock.Advance(std::chrono::seconds(30));
  // The 51 earlier points are still in the window, so this call is the 52nd and is dropped.
  EXPECT_TRUE(tun::IsDropByRule(a->Error(ctx)));
  // One point remains, and the next call makes two, far below the limit.
  clock.Advance(std::chrono::nanoseconds(1));
  // The first 51 points are now older than 30 s; the one from the last call stays.
  EXPECT_FALSE(tun::IsDropByRule(a->Error(ctx)));

  auto drop = std::dynamic_pointer_cast<RuleActionReject>(
      ActionOf(R"({"port":1,"action":"reject","method":"drop"})", ctx));
  EXPECT_EQ(drop->String(), "reject(drop)");
  // Dropped from the very first call, so the flood count plays no part.
  for (int i = 0; i < 3; i++) EXPECT_TRUE(tun::IsDropByRule(drop->Error(ctx)));
}

TEST(Action, SniffersAndTexts) {
  RuleActionSniff s;
  // The unknown name sits in the middle: "tls" before it must be kept, and "http" after it must
  // not be reached.
  s.SnifferNames = {"tls", "nope", "http"};
  EXPECT_EQ(s.Build().Text(), "unknown sniffer: nope");
  ASSERT_EQ(s.StreamSniffers.size(), 1u);
  EXPECT_EQ(s.StreamSniffers[0], &sniff::TLSClientHello);
  RuleActionSniff bt;
  bt.SnifferNames = {"bittorrent"};
  // An Error converts to true when it holds a failure, so false here means that Build succeeded.
  EXPECT_FALSE(bt.Build());
  EXPECT_EQ(bt.StreamSniffers.size(), 1u);
  ASSERT_EQ(bt.PacketSniffers.size(), 2u);
  EXPECT_EQ(bt.PacketSniffers[0], &sniff::UTP);
  EXPECT_EQ(bt.PacketSniffers[1], &sniff::UDPTracker);

  // Each text must match in full, which also fixes the order of the options and the rule that
  // unset ones leave no trace.
  struct Case {
    const char* json;
    const char* text;
  } cases[] = {
      {R"({"port":1,"action":"route"})", "route()"},
      {R"({"port":1,"action":"route","outbound":"vrn","udp_connect":true})", "route(vrn,udp-connect)"},
      {R"({"port":1,"action":"route-options","udp_timeout":"1m30s","udp_disable_domain_unmapping":true})",
       "route-options(udp-disable-domain-unmapping,udp-timeout)"},
      {R"({"port":1,"action":"sniff"})", "sniff"},
      {R"({"port":1,"action":"sniff","timeout":"300ms"})", "sniff(300ms)"},
      {R"({"port":1,"action":"sniff","sniffer":["tls","quic"],"timeout":"1s"})", "sniff(tls,quic,1s)"},
      {R"({"port":1,"action":"resolve"})", "resolve"},
      {R"({"port":1,"action":"resolve","server":"dns","strategy":"ipv4_only","rewrite_ttl":60})",
       "resolve(dns,ipv4_only,rewrite_ttl=60)"},
      {R"({"port":1,"action":"hijack-dns"})", "hijack-dns"},
  };
  for (const auto& c : cases) {
    auto a = ActionOf(c.json);
    ASSERT_TRUE(a) << c.json;
    EXPECT_EQ(a->String(), c.text) << c.json;
  }
  // Two separate rules must yield the same pointer, since hijack-dns has a single shared action.
  EXPECT_EQ(ActionOf(R"({"port":1,"action":"hijack-dns"})"), ActionOf(R"({"port":2,"action":"hijack-dns"})"));
}

TEST(Action, RouteOptionsAndFindNode) {
  // A bare number for the delay counts as milliseconds; the text form with a unit is covered by
  // the "1.5s" case below.
  auto a = std::dynamic_pointer_cast<RuleActionRoute>(
      ActionOf(R"({"port":1,"action":"route","outbound":"x","fallback_delay":300,"override_address":"1.2.3.4",
                   "override_port":8443})"));
  ASSERT_TRUE(a);
  // Read in milliseconds.
  EXPECT_EQ(a->Options.FallbackDelay, std::chrono::milliseconds(300));
  // The override port stays out of the address, which keeps port 0.
  EXPECT_EQ(a->Options.OverrideAddress.String(), "1.2.3.4:0");
  EXPECT_EQ(a->Options.OverridePort, 8443);
  auto text = std::dynamic_pointer_cast<RuleActionRouteOptions>(
      ActionOf(R"({"port":1,"action":"route-options","fallback_delay":"1.5s"})"));
  ASSERT_TRUE(text);
  EXPECT_EQ(text->Options.FallbackDelay, std::chrono::milliseconds(1500));
  option::Rule bad;
  // A negative delay is already refused while the JSON is read, before any action is built.
  EXPECT_TRUE(bad.UnmarshalJSON(R"({"port":1,"action":"route","fallback_delay":"-1s"})"));

  auto f = std::dynamic_pointer_cast<RuleActionFindNode>(ActionOf(R"({"port":1,"action":"find-node"})"));
  // Both parts exist although the JSON names no options for them.
  ASSERT_TRUE(f && f->Route && f->Resolve);
  EXPECT_EQ(f->Route->String(), "route()");
  EXPECT_EQ(f->Resolve->String(), "resolve");
  EXPECT_EQ(f->String(), "find-node");
  EXPECT_EQ(f->Title, nullptr);
  // The records it routes for come beside the options, as the coordinator
  // builds a profile's rule.
  adapter::FindNodeSubject subject{.Title = std::make_shared<data::Title>(),
                                   .TitleState = std::make_shared<data::TitleState>(),
                                   .Profile = std::make_shared<data::Profile>(),
                                   .ProfileState = std::make_shared<data::ProfileState>()};
  auto built = NewRule(runtime::Context(), nullptr, testing::RuleOptions(R"({"port":1,"action":"find-node","Tunnel":"wg0"})"),
                       true, subject);
  ASSERT_TRUE(built.Ok()) << built.Err().Text();
  auto g = std::dynamic_pointer_cast<RuleActionFindNode>((*built)->Action());
  ASSERT_TRUE(g);
  // Pointers are compared, so the action must share the given records and not hold copies of them.
  EXPECT_EQ(g->Title, subject.Title);
  EXPECT_EQ(g->TitleState, subject.TitleState);
  EXPECT_EQ(g->Profile, subject.Profile);
  EXPECT_EQ(g->ProfileState, subject.ProfileState);
  EXPECT_EQ(g->Tunnel, "wg0");
  // A configuration file's rule gives them in its JSON; a bad one fails.
  auto file = std::dynamic_pointer_cast<RuleActionFindNode>(
      ActionOf(R"({"port":1,"action":"find-node","Profile":{"id":"p1","flags":2},"ProfileState":{"profileId":"p1"}})"));
  ASSERT_TRUE(file && file->Profile && file->ProfileState);
  EXPECT_EQ(file->Profile->id(), "p1");
  EXPECT_EQ(file->ProfileState->profileid(), "p1");
  // A record the JSON leaves out stays null without making the rule fail.
  EXPECT_EQ(file->Title, nullptr);
  auto unreadable = BuildRule(R"({"port":1,"action":"find-node","Profile":{"flags":"many"}})");
  ASSERT_FALSE(unreadable.Ok());
  // The text must name the record type that could not be read, so that a user can find the faulty
  // part of the configuration.
  EXPECT_NE(unreadable.Err().Text().find("data.Profile"), std::string::npos) << unreadable.Err().Text();
  option::RuleAction empty;
  EXPECT_EQ(NewRuleAction(runtime::Context(), nullptr, empty).first, nullptr);
  option::RuleAction unknown;
  unknown.Action = "teleport";
  // The cast to void discards the result on purpose, as only the exception matters.
  EXPECT_THROW((void)NewRuleAction(runtime::Context(), nullptr, unknown), PanicException);
  // A direct action needs the dialer factory in the context.
  auto direct = BuildRule(R"({"port":1,"action":"direct"})");
  // The rule builder puts "action: " in front of the message that comes from
  // ActionBuilder::Direct.
  EXPECT_EQ(direct.Err().Text(), "action: missing direct dialer factory in context");
}

TEST(Action, PredefinedAnswer) {
  using dns::message::Msg;
  RuleActionPredefined p;
  auto a = *common::netip::ParseAddr("192.0.2.1");
  // Three owners for the three cases: a wildcard with a suffix, a lone star that fits any name,
  // and a fixed name that must stay as it is.
  p.Answer = {dns::message::NewA("*.example.com.", 60, a), dns::message::NewA("*", 60, a),
              dns::message::NewA("fixed.net.", 60, a)};
  // Searching backwards from position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(p.String().rfind("predefined(NOERROR,", 0), 0u);
  Msg q;
  q.SetQuestion("www.example.com", 1);
  q.Hdr.Id = 77;
  // Cleared so that the check below shows the answer's flag to be set regardless of the request.
  q.Hdr.RecursionDesired = false;
  Msg r = p.Response(q);
  EXPECT_EQ(r.Hdr.Id, 77);
  EXPECT_TRUE(r.Hdr.Response && r.Hdr.Authoritative && r.Hdr.RecursionDesired && r.Hdr.RecursionAvailable);
  ASSERT_EQ(r.Answer.size(), 3u);
  // The expected name ends in a dot although the question was given without one; the suffix
  // ".example.com." could not match otherwise.
  EXPECT_EQ(r.Answer[0].Hdr.Name, "www.example.com.");
  EXPECT_EQ(r.Answer[1].Hdr.Name, "www.example.com.");
  EXPECT_EQ(r.Answer[2].Hdr.Name, "fixed.net.");
  EXPECT_EQ(p.Answer[0].Hdr.Name, "*.example.com.");  // stored records stay
  Msg bare;
  bare.SetQuestion("example.com", 1);
  // "example.com." is one character shorter than the suffix ".example.com.", so the wildcard
  // doesn't cover the bare domain and the record keeps its own name.
  EXPECT_EQ(p.Response(bare).Answer[0].Hdr.Name, "*.example.com.");
}

}  // namespace
}  // namespace velkor::route::rule
