/*
 * Pins down the values derived from an options record with literal inputs: the gateway and
 * next-address rules, the ranges routed through the device, and the numbering of device names.
 * Within a test one record is edited step by step, so an expectation depends on all the
 * assignments above it and not just the nearest one. Results are compared as text, which fixes the
 * order of the prefixes as well as their values.
 */
#include "tun/options/options.h"

#include <gtest/gtest.h>

namespace velkor::tun::options {
namespace {

// The parse result is dereferenced unchecked, so pass only literals that parse.
netip::Prefix P(const char* t) { return *netip::ParsePrefix(t); }
netip::Addr A(const char* t) { return *netip::ParseAddr(t); }
std::vector<std::string> Texts(const std::vector<netip::Prefix>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.String());
  return out;
}

TEST(Options, Gateways) {
  Options o;
  o.Inet4Address = {P("172.18.0.1/30")};
  o.Inet6Address = {P("fdfe:dcba:9876::1/126")};
  EXPECT_EQ(o.Inet4GatewayAddr(), A("172.18.0.2"));
  EXPECT_EQ(o.Inet6GatewayAddr(), A("fdfe:dcba:9876::2"));
  o.Inet4Address = {P("10.0.0.1/32")};
  // A /32 has no next address, so the device's own address serves as the gateway.
  EXPECT_EQ(o.Inet4GatewayAddr(), A("10.0.0.1"));
  o.InterfaceScope = true;
  EXPECT_EQ(o.Inet4GatewayAddr(), A("0.0.0.0"));
  o.Inet4Gateway = A("10.9.9.9");
  // InterfaceScope is still true here, so an explicit gateway takes precedence over it.
  EXPECT_EQ(o.Inet4GatewayAddr(), A("10.9.9.9"));
  Options empty;
  EXPECT_EQ(empty.Inet6GatewayAddr(), A("::"));

  // The /30 spans .0 to .3: from .1, two steps reach .3 and a third leaves the prefix.
  EXPECT_TRUE(HasNextAddress(P("172.18.0.1/30"), 1));
  EXPECT_TRUE(HasNextAddress(P("172.18.0.1/30"), 2));
  EXPECT_FALSE(HasNextAddress(P("172.18.0.1/30"), 3));
  // Counting past the top of the address space must give false and not wrap round to low
  // addresses.
  EXPECT_FALSE(HasNextAddress(P("255.255.255.254/31"), 2));
  EXPECT_FALSE(HasNextAddress(P("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128"), 1));
}

TEST(Options, RouteRanges) {
  Options o;
  o.Inet4Address = {P("172.18.0.1/30")};
  o.Inet6Address = {P("fdfe::1/126")};
  EXPECT_EQ(Texts(*o.BuildAutoRouteRanges(false)), (std::vector<std::string>{"0.0.0.0/0", "::/0"}));

  o.Inet4RouteAddress = {P("10.0.0.0/8"), P("10.1.0.0/16")};
  o.Inet6Address.clear();
  o.Inet6RouteAddress = {P("2000::/3")};
  // Without exclusions the IPv4 list comes back untouched, nested prefix included. The IPv6 range
  // is left out because the device has no IPv6 address.
  EXPECT_EQ(Texts(*o.BuildAutoRouteRanges(false)), (std::vector<std::string>{"10.0.0.0/8", "10.1.0.0/16"}));
  o.Inet4RouteExcludeAddress = {P("192.168.0.0/16")};
  EXPECT_EQ(Texts(*o.BuildAutoRouteRanges(false)), (std::vector<std::string>{"10.0.0.0/8"}));

  o.Inet4RouteAddress.clear();
  o.Inet4RouteExcludeAddress = {P("10.0.0.0/8")};
  EXPECT_EQ(Texts(*o.BuildAutoRouteRanges(false)),
            (std::vector<std::string>{"0.0.0.0/5", "8.0.0.0/7", "11.0.0.0/8", "12.0.0.0/6", "16.0.0.0/4", "32.0.0.0/3",
                                      "64.0.0.0/2", "128.0.0.0/1"}));

  Options six;
  six.Inet6Address = {P("fdfe::1/126")};
  six.Inet6RouteExcludeAddress = {P("8000::/1")};
  EXPECT_EQ(Texts(*six.BuildAutoRouteRanges(false)), (std::vector<std::string>{"::/1"}));
  six.Inet6RouteExcludeAddress = {P("::/1"), P("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128")};
  auto r = six.BuildAutoRouteRanges(false);
  // Removing the last address from 8000::/1 leaves one sibling for each length from /2 to /128,
  // which makes 127.
  ASSERT_EQ(r->size(), 127u);
  EXPECT_EQ(r->front().String(), "8000::/2");
  EXPECT_EQ(r->back().String(), "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe/128");

  six.Inet6RouteExcludeAddress = {netip::Prefix()};
  auto bad = six.BuildAutoRouteRanges(false);
  ASSERT_FALSE(bad.Ok());
  // Finding the text at position 0 is a starts-with check, so the rest of the message is free to
  // vary.
  EXPECT_EQ(bad.Err().Text().rfind("build IPv6 route address", 0), 0u);
}

TEST(Options, InterfaceNames) {
  // The highest index counts, not the first gap: tun1 is free, yet the answer is tun4.
  EXPECT_EQ(CalculateInterfaceNameFrom("", {"lo", "tun0", "tun3"}), "tun4");
  EXPECT_EQ(CalculateInterfaceNameFrom("", {"tunnel", "tun"}), "tun0");
  EXPECT_EQ(CalculateInterfaceNameFrom("", {"tun-2"}), "tun0");
  // 70000 is not taken as an index, while "+1" is read as 1, so the next is 2.
  EXPECT_EQ(CalculateInterfaceNameFrom("", {"tun70000", "tun+1"}), "tun2");
  EXPECT_EQ(CalculateInterfaceNameFrom("wg", {"tun0"}), "wg0");
  // This one reads the host's real interfaces, so only the base can be asserted.
  EXPECT_EQ(CalculateInterfaceName("velkortest").rfind("velkortest", 0), 0u);
}

}  // namespace
}  // namespace velkor::tun::options
