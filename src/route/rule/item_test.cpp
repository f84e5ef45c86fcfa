/*
 * Checks which records the rule items match and how the items print themselves. The domain cases
 * build a whole rule from JSON through Matches, so they also cover what happens to entries while a
 * rule is built; the other tests construct items directly. Dest and WithProcess make records with
 * a single part filled in, which leaves the rest at its defaults and ties each result to that
 * part. Network-state items read a fake manager that the test changes between matches.
 */
#include <gtest/gtest.h>

#include "process/searcher.h"
#include "route/rule/item.h"
#include "route/rule/testing.h"

namespace velkor::route::rule {
namespace {

using testing::Addr;
using testing::BuildRule;

InboundContext Dest(const char* destination) {
  InboundContext m;
  m.Destination = Addr(destination);
  return m;
}

InboundContext WithProcess(const char* path) {
  InboundContext m;
  auto info = std::make_shared<process::Info>();
  info->ProcessPath = path;
  m.ProcessInfo = info;
  return m;
}

// Takes the record by value because the cache reset changes it, so the caller's copy stays as it
// was.
bool Matches(const std::string& json, InboundContext m) {
  auto rule = BuildRule(json);
  // EXPECT_TRUE does not stop the function, hence the separate return before the rule is
  // dereferenced. The message is evaluated only on failure, so Err() is not asked of a good
  // result.
  EXPECT_TRUE(rule.Ok()) << json << ": " << rule.Err().String();
  if (!rule.Ok()) return false;
  m.ResetRuleCache();
  return (*rule)->Match(m);
}

// An entry with a leading dot covers only names below it, one without covers the name itself too,
// and neither covers "badexample.com". Where a sniffed name is given the destination is a bare IP,
// so a match there can only come from the sniffed name.
TEST(Items, DomainKinds) {
  struct Case {
    const char* rule;
    const char* domain;       // sniffed
    const char* destination;  // host:port
    bool want;
  } cases[] = {
      {R"({"domain_suffix":"example.com"})", "", "example.com:443", true},
      {R"({"domain_suffix":"example.com"})", "", "a.example.com:443", true},
      {R"({"domain_suffix":"example.com"})", "", "badexample.com:443", false},
      {R"({"domain_suffix":".example.com"})", "", "a.example.com:443", true},
      {R"({"domain_suffix":".example.com"})", "", "example.com:443", false},
      {R"({"domain":"shop.example.com"})", "Shop.Example.COM", "1.2.3.4:443", true},
      // Entries with capitals are lower-cased when the rule is built.
      {R"({"domain":"Shop.Example.com"})", "shop.example.com", "1.2.3.4:443", true},
      {R"({"domain_keyword":"GAME"})", "", "mygame.net:80", true},
      {R"({"domain":"élan.fr"})", "ÉLAN.fr", "1.2.3.4:443", true},
      {R"({"domain_keyword":"ample"})", "", "1.2.3.4:443", false},  // no name at all
      {R"({"domain_regex":"^api\\d+\\."})", "", "api12.example.com:443", true},
      {R"({"domain_regex":"^api\\d+\\."})", "", "www.api12.com:443", false},
      {R"({"domain_regex":"cdn"})", "", "x.cdn.net:443", true},  // unanchored
      {R"({"domain_suffix":["","b.com"]})", "", "a.com:443", false},  // an empty suffix is no name
  };
  for (const auto& c : cases) {
    InboundContext m = Dest(c.destination);
    m.Domain = c.domain;
    EXPECT_EQ(Matches(c.rule, m), c.want) << c.rule << " " << c.domain << " " << c.destination;
  }
}

// Covers both inclusive ends, the port just past them, open sides and a reversed range.
TEST(Items, PortRanges) {
  struct Case {
    const char* range;
    uint16_t port;
    bool want;
  } cases[] = {
      {"1000:2000", 1000, true}, {"1000:2000", 2000, true}, {"1000:2000", 2001, false},
      {":1024", 0, true},        {":1024", 1025, false},    {"8000:", 65535, true},
      {"8000:", 7999, false},    {":", 1, true},            {"2000:1000", 1500, false},
  };
  for (const auto& c : cases) {
    auto item = NewPortRangeItem(false, {c.range});
    ASSERT_TRUE(item.Ok()) << c.range;
    InboundContext m;
    m.Destination.Port = c.port;
    EXPECT_EQ((*item)->Match(m), c.want) << c.range << " " << c.port;
  }
  EXPECT_EQ(NewPortRangeItem(false, {"80"}).Err().Text(), "bad port range: 80");
  // The doubled colon is no slip: the first belongs to the entry "70000:", the second starts the
  // separator before the number error.
  EXPECT_EQ(NewPortRangeItem(false, {"70000:"}).Err().Text(),
            "bad port range: 70000:: strconv.ParseUint: parsing \"70000\": value out of range");
  EXPECT_EQ(NewPortRangeItem(true, {"1:x"}).Err().Text(),
            "bad port range: 1:x: strconv.ParseUint: parsing \"x\": invalid syntax");
}

TEST(Items, AddressKinds) {
  // The last entry has host bits set after its prefix and must still be accepted.
  auto cidr = NewIPCIDRItem(false, {"10.0.0.0/8", "192.168.1.1", "10.1.2.3/8"});
  ASSERT_TRUE(cidr.Ok());
  EXPECT_TRUE((*cidr)->Match(Dest("10.200.0.1:80")));
  EXPECT_TRUE((*cidr)->Match(Dest("192.168.1.1:80")));
  EXPECT_FALSE((*cidr)->Match(Dest("192.168.1.2:80")));
  // rfind with position 0 can only find the text at the very start, so this checks the prefix and
  // leaves the parser's own wording open.
  EXPECT_EQ(NewIPCIDRItem(false, {"10.0.0.0/8", "nope"}).Err().Text().rfind("parse [1]: ", 0), 0u);

  IPIsPrivateItem is_private(false);
  IPAcceptAnyItem any;
  // A domain destination is judged by its resolved addresses, and fails
  // without them.
  InboundContext m = Dest("example.com:443");
  EXPECT_FALSE((*cidr)->Match(m));
  EXPECT_FALSE(is_private.Match(m));
  EXPECT_FALSE(any.Match(m));
  // Only the second address lies in the listed prefixes, which shows that one fitting address is
  // enough and that its place does not matter.
  m.DestinationAddresses = {*common::netip::ParseAddr("203.0.113.7"), *common::netip::ParseAddr("10.0.0.1")};
  EXPECT_TRUE((*cidr)->Match(m));
  EXPECT_TRUE(is_private.Match(m));
  EXPECT_TRUE(any.Match(m));
  EXPECT_TRUE(is_private.Match(Dest("127.0.0.1:1")));
  EXPECT_FALSE(is_private.Match(Dest("8.8.8.8:53")));

  auto source = NewIPCIDRItem(true, {"fd00::/8"});
  InboundContext s;
  s.Source = Addr("[fd00::5]:1000");
  EXPECT_TRUE((*source)->Match(s));
  // The source of a default record is not an IP, so a source item gives false instead of testing
  // an empty address.
  EXPECT_FALSE((*source)->Match(InboundContext{}));

  IPVersionItem v6(true);
  InboundContext flow = Dest("[2001:db8::1]:443");
  flow.IPVersion = 4;  // disagrees, but the destination is IPv6
  EXPECT_TRUE(v6.Match(flow));
  EXPECT_FALSE(v6.Match(Dest("1.2.3.4:1")));
}

// Process names are compared with their case, after either kind of separator; a record without
// process information does not match.
TEST(Items, ProcessOutboundQueryType) {
  auto name = NewProcessItem({"game.exe"});
  EXPECT_TRUE(name->Match(WithProcess("C:\\Games\\game.exe")));
  EXPECT_TRUE(name->Match(WithProcess("/opt/games/game.exe")));
  EXPECT_FALSE(name->Match(WithProcess("C:\\Games\\Game.exe")));
  EXPECT_FALSE(name->Match(InboundContext{}));
  auto regex = NewProcessPathRegexItem({"\\\\Games\\\\"});
  ASSERT_TRUE(regex.Ok());
  EXPECT_TRUE((*regex)->Match(WithProcess("C:\\Games\\x.exe")));
  EXPECT_EQ(NewProcessPathRegexItem({"ok", "("}).Err().Text().rfind("parse expression 1: ", 0), 0u);

  OutboundItem outbound({"any", "direct"});
  InboundContext m;
  EXPECT_FALSE(outbound.Match(m));
  // This name is not in the list, so the match can only come from "any".
  m.Outbound = "vrn";
  EXPECT_TRUE(outbound.Match(m));
  EXPECT_EQ(outbound.String(), "outbound=[any direct]");

  QueryTypeItem types({0, 1, 28});
  EXPECT_FALSE(types.Match(InboundContext{}));  // 0 is never a query type
  m.QueryType = 28;
  EXPECT_TRUE(types.Match(m));
  // The listed 0 still appears in the text, as "None", although it matches nothing.
  EXPECT_EQ(types.String(), "query_type=[None A AAAA]");
}

// The items are built first and the fake is filled in later, so the second round of checks passes
// only if each match asks the manager anew.
TEST(Items, NetworkState) {
  auto manager = std::make_shared<testing::FakeNetworkManager>();
  NetworkTypeItem type(manager, {constant::InterfaceType{0}});
  NetworkFlagItem expensive(manager, NetworkFlagItem::Flag::kExpensive);
  WIFIItem ssid(manager, WIFIItem::Field::kSSID, {"home"});
  InboundContext m;
  // At this point the fake has neither a default interface nor a Wi-Fi name, so all three items
  // give false.
  EXPECT_FALSE(type.Match(m));
  EXPECT_FALSE(expensive.Match(m));
  EXPECT_FALSE(ssid.Match(m));
  adapter::NetworkInterface wifi;
  wifi.Type = constant::InterfaceType{0};
  wifi.Expensive = true;
  manager->default_interface = wifi;
  manager->wifi.SSID = "home";
  EXPECT_TRUE(type.Match(m));
  EXPECT_TRUE(expensive.Match(m));
  EXPECT_TRUE(ssid.Match(m));
  EXPECT_EQ(type.String(), "network_type=wifi");
  // With no manager at all the item gives false and does not dereference the null pointer.
  EXPECT_FALSE(NetworkTypeItem(nullptr, {constant::InterfaceType{0}}).Match(m));
}

// Pins the exact texts: a single entry without brackets, and lists cut after three.
TEST(Items, TextForms) {
  EXPECT_EQ(DomainItem({"a", "b", "c", "d"}, {}).String(), "domain=[a b c...]");
  EXPECT_EQ(DomainItem({"a"}, {"x", ".y"}).String(), "domain=a domain_suffix=[x .y]");
  EXPECT_EQ(DomainItem({}, {"x"}).String(), "domain_suffix=x");
  // Four expressions are cut to three without dots, unlike the four domains above.
  EXPECT_EQ((*NewDomainRegexItem({"a", "b", "c", "d"}))->String(), "domain_regex=[a b c]");
  EXPECT_EQ(PortItem(false, {443}).String(), "port=443");
  EXPECT_EQ(PortItem(true, {1, 2}).String(), "source_port=[1 2]");
  EXPECT_EQ((*NewIPCIDRItem(true, {"1.0.0.0/8", "2.0.0.0/8", "3.0.0.0/8", "4.0.0.0/8"}))->String(),
            "source_ip_cidr=[1.0.0.0/8 2.0.0.0/8 3.0.0.0/8...]");
  // The text depends on the flag alone, so an item without a manager can still be printed.
  EXPECT_EQ(NetworkFlagItem(nullptr, NetworkFlagItem::Flag::kConstrained).String(), "network_is_constrained=true");
}

}  // namespace
}  // namespace velkor::route::rule
