/*
 * Checks the pure parts of server name resolution and tunnel probing with literal inputs, so no
 * network is needed. The resolver is driven through fake lookups that record who was asked, which
 * lets the tests check the order of calls as well as the chosen address. The probe cases sit on
 * both sides of the handshake and grace limits, so a moved limit or a swapped comparison shows up
 * as a changed state.
 */
#include "coordinator/dedicated/probes.h"

#include <gtest/gtest.h>

#include "data/records.h"

namespace velkor::coordinator::dedicated {
namespace {

namespace netip = common::netip;
using namespace std::chrono_literals;

// Takes valid literals only, because the parse result is dereferenced without a check.
netip::Addr A(std::string_view s) { return *netip::ParseAddr(s); }

// Joins the addresses with commas, so one comparison covers content, order and the unmapped
// spelling.
std::string Texts(const std::vector<netip::Addr>& list) {
  std::string out;
  for (const auto& a : list) out += (out.empty() ? "" : ",") + a.String();
  return out;
}

TEST(ParseDoHAnswer, Records) {
  EXPECT_EQ(Texts(ParseDoHAnswer(R"({"Status":0,"Answer":[{"type":5,"data":"vpn.example.test."},)"
                                 R"({"type":1,"data":"203.0.113.5"},{"type":28,"data":"2001:db8::5"},)"
                                 R"({"type":28,"data":"::ffff:198.51.100.1"},{"type":1,"data":"bogus"}]})")),
            "203.0.113.5,2001:db8::5,198.51.100.1");
  // A usable record does not count when the status is not 0, and a missing status is treated the
  // same way.
  EXPECT_TRUE(ParseDoHAnswer(R"({"Status":3,"Answer":[{"type":1,"data":"203.0.113.5"}]})").empty());
  EXPECT_TRUE(ParseDoHAnswer(R"({"Answer":[{"type":1,"data":"203.0.113.5"}]})").empty()) << "no Status";
  EXPECT_TRUE(ParseDoHAnswer("<html>").empty());
  EXPECT_EQ(DoHQueryURL({"192.0.2.53", "/dns-query"}, "vpn.example.test", "AAAA"),
            "https://192.0.2.53/dns-query?name=vpn.example.test&type=AAAA");
  // The name is escaped, so "&" and "=" inside it cannot start another query parameter.
  EXPECT_EQ(DoHQueryURL({"192.0.2.53", "/resolve"}, "a&b=c", "A"), "https://192.0.2.53/resolve?name=a%26b%3Dc&type=A");
}

TEST(PublicAddrs, DropsPrivateAndSpecial) {
  EXPECT_EQ(Texts(PublicAddrs({A("10.1.2.3"), A("172.16.0.1"), A("192.168.1.1"), A("fd00::1"), A("127.0.0.1"),
                               A("::1"), A("169.254.1.1"), A("fe80::1"), A("0.0.0.0"), A("::"), A("224.0.0.1"),
                               A("ff02::1"), A("::ffff:10.0.0.1"), A("::ffff:203.0.113.9"), A("2001:db8::1"),
                               A("203.0.113.1")})),
            "203.0.113.9,2001:db8::1,203.0.113.1");
  EXPECT_EQ(PreferIPv4({A("2001:db8::1"), A("203.0.113.1"), A("203.0.113.2")}).String(), "203.0.113.1");
  // With no IPv4 in the list the stable sort moves nothing, so the first entry wins although ::1
  // is numerically lower than ::2.
  EXPECT_EQ(PreferIPv4({A("2001:db8::2"), A("2001:db8::1")}).String(), "2001:db8::2");
}

TEST(ResolveWireGuardHost, Order) {
  std::vector<std::string> asked;
  // Builds a lookup that notes its name and returns a fixed list. The name and list are captured
  // by value because the lambda outlives this call; asked is shared by reference.
  auto answer = [&](std::string who, std::vector<netip::Addr> addrs) -> AddrLookup {
    return [&asked, who, addrs](const runtime::Context&, std::string_view) {
      asked.push_back(who);
      return addrs;
    };
  };
  auto ctx = runtime::Background();
  auto literal = ResolveWireGuardHost(ctx, "10.0.0.1", {answer("doh1", {})}, answer("system", {}));
  ASSERT_TRUE(literal.Ok());
  EXPECT_EQ(literal->String(), "10.0.0.1");
  EXPECT_TRUE(asked.empty()) << "a literal is never looked up";

  // doh1 answers with a private address only, which counts as no answer, so doh2 decides. Its IPv4
  // address is preferred over the IPv6 one listed first, and the system lookup is not reached.
  auto second = ResolveWireGuardHost(
      ctx, "vpn.example.test", {answer("doh1", {A("10.0.0.1")}), answer("doh2", {A("2001:db8::1"), A("203.0.113.7")})},
      answer("system", {A("198.51.100.1")}));
  ASSERT_TRUE(second.Ok());
  EXPECT_EQ(second->String(), "203.0.113.7");
  EXPECT_EQ(asked, (std::vector<std::string>{"doh1", "doh2"}));

  auto system = ResolveWireGuardHost(ctx, "vpn.example.test", {answer("doh1", {})}, answer("system", {A("::1"), A("2001:db8::3")}));
  ASSERT_TRUE(system.Ok());
  EXPECT_EQ(system->String(), "2001:db8::3");

  // Private answers are not a last resort: when both sources give nothing else, the result is an
  // error.
  auto none = ResolveWireGuardHost(ctx, "vpn.example.test", {answer("doh1", {A("192.168.0.1")})},
                                   answer("system", {A("10.0.0.2")}));
  ASSERT_FALSE(none.Ok());
  EXPECT_EQ(none.Err().Text(), "the WireGuard server's name does not resolve");
}

TEST(ParseIPAPIAnswer, Cases) {
  auto ok = ParseIPAPIAnswer(R"({"status":"success","query":"203.0.113.5","countryCode":"de","city":"Berlin"})", "geo.test");
  ASSERT_TRUE(ok.Ok());
  EXPECT_EQ(ok->Query, "203.0.113.5");
  EXPECT_EQ(ok->CountryCode, "de");
  EXPECT_EQ(ok->City, "Berlin");
  auto fail = ParseIPAPIAnswer(R"({"status":"fail","message":"reserved range"})", "geo.test");
  ASSERT_FALSE(fail.Ok());
  EXPECT_EQ(fail.Err().Text(), "geo.test: fail");
  auto noquery = ParseIPAPIAnswer(R"({"status":"success"})", "geo.test");
  ASSERT_FALSE(noquery.Ok());
  // The error text carries the status as received, so an answer that lacks only its query reads
  // "geo.test: success".
  EXPECT_EQ(noquery.Err().Text(), "geo.test: success");
  EXPECT_FALSE(ParseIPAPIAnswer("nope", "geo.test").Ok());
}

TEST(RelayEchoAddr, Forms) {
  EXPECT_EQ(RelayEchoAddr(nullptr), "");
  data::Node n;
  EXPECT_EQ(RelayEchoAddr(&n), "");
  n.set_ipv6("2001:db8::7");
  EXPECT_EQ(RelayEchoAddr(&n), "[2001:db8::7]:9998");
  // The IPv6 address is still set, so this also shows that IPv4 takes precedence. IPv6 needs
  // brackets before the port, IPv4 does not.
  n.set_ipv4("192.0.2.7");
  EXPECT_EQ(RelayEchoAddr(&n), "192.0.2.7:9998");
  n.set_ipv4("192.0.2.7:7000");
  EXPECT_EQ(RelayEchoAddr(&n), "192.0.2.7:7000");
}

TEST(ApplyProbe, Verdicts) {
  struct Case {
    std::optional<runtime::Duration> handshake, echo;
    runtime::Duration since;
    const char* state;
    int64_t ping;
    const char* error;
  };
  // An echo of 300us is raised to a ping of 1. A handshake aged 179s is still fresh, but at 180s
  // it is not, and then even a returned echo gives no ping. Without a fresh handshake, 19s since
  // the start is within the grace time and 20s is a failure.
  std::vector<Case> cases = {
      {10s, 300us, 1s, "working", 1, ""},
      {10s, 42ms, 1s, "working", 42, ""},
      {179s, std::nullopt, 1s, "no_internet", 0, "nothing comes back through the WireGuard server"},
      {180s, 5ms, 19s, "connecting", 0, ""},
      {std::nullopt, std::nullopt, 19s, "connecting", 0, ""},
      {std::nullopt, std::nullopt, 20s, "failed", 0,
       "the WireGuard server does not answer: check the config, or that the server is up"},
  };
  for (const auto& c : cases) {
    adapter::WireGuardStatus s;
    // Stale values are planted first, so a verdict that forgets to reset the ping or the error
    // fails the case.
    s.Ping = 99;
    s.Error = "old";
    ApplyProbe(s, "relay-1", 1700000000, c.handshake, c.echo, c.since);
    EXPECT_EQ(s.State, c.state);
    EXPECT_EQ(s.Ping, c.ping);
    EXPECT_EQ(s.Error, c.error);
    EXPECT_EQ(s.Relay, "relay-1");
    // The handshake time is reported even when it is too old to count as fresh; it is 0 only when
    // there was none.
    EXPECT_EQ(s.Handshake, c.handshake ? 1700000000 : 0);
  }
  EXPECT_TRUE(ProbeWantsLocation(10s, 1ms));
  EXPECT_FALSE(ProbeWantsLocation(10s, std::nullopt));
  // Both a fresh handshake and an echo are needed; either one alone is not enough.
  EXPECT_FALSE(ProbeWantsLocation(200s, 1ms));
}

}  // namespace
}  // namespace velkor::coordinator::dedicated
