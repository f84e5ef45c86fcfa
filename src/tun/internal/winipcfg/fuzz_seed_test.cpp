/*
 * Builds sample inputs, namely netlink messages laid out as the kernel does and texts from netsh
 * and resolv.conf, and runs them through the fuzz entry point as a plain test. A second test
 * parses chosen samples and checks the rows, so that the seeds are known to reach past the first
 * length checks. Both take their samples from Seeds, and the second picks them by position.
 */
#include <linux/if_arp.h>
#include <linux/if_link.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tun/internal/winipcfg/linux_rtnl.h"

// The entry point libFuzzer would call, declared here so that the test can call it without that
// driver.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace velkor::tun::internal::winipcfg {
namespace {

// Builds one message the way the kernel lays it out.
std::vector<uint8_t> Message(uint16_t type, const void* header, size_t headerSize,
                             const std::vector<std::pair<uint16_t, std::vector<uint8_t>>>& attrs) {
  // mnl_attr_put does not check for room, so header and attributes together must fit this buffer.
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = type;
  std::memcpy(mnl_nlmsg_put_extra_header(nlh, headerSize), header, headerSize);
  for (const auto& [t, v] : attrs) mnl_attr_put(nlh, t, v.size(), v.data());
  // Each put call raised nlmsg_len, padding included, so it marks the end of the message and the
  // unused rest of the buffer is left out.
  return {buf.data(), buf.data() + nlh->nlmsg_len};
}

// SeedRowsParse refers to these by index, for example 1 for the route, 8 for the far interface and
// 11 for the unreachable answer. Add new seeds at the end.
std::vector<std::vector<uint8_t>> Seeds() {
  ifinfomsg ifi{};
  ifi.ifi_index = 3;
  ifi.ifi_type = ARPHRD_NONE;
  rtmsg rtm{};
  rtm.rtm_family = AF_INET;
  rtm.rtm_table = RT_TABLE_MAIN;
  rtm.rtm_type = RTN_UNICAST;
  rtm.rtm_dst_len = 0;
  ifaddrmsg ifa{};
  ifa.ifa_family = AF_INET6;
  ifa.ifa_prefixlen = 64;
  ifa.ifa_index = 3;
  // Interface and metric are host-order integers written for a little-endian machine, so 25, 0, 0,
  // 0 reads as 25. The gateway is in network order.
  std::vector<uint8_t> oif = {3, 0, 0, 0}, gw = {10, 0, 0, 1}, metric = {25, 0, 0, 0};
  std::vector<uint8_t> v6(16, 0);
  v6[0] = 0xfe, v6[1] = 0x80, v6[15] = 1;
  auto link = Message(RTM_NEWLINK, &ifi, sizeof ifi, {{IFLA_IFNAME, {'v', 't', '0', 0}}, {IFLA_MTU, {0xdc, 5, 0, 0}}});
  auto route = Message(RTM_NEWROUTE, &rtm, sizeof rtm, {{RTA_OIF, oif}, {RTA_GATEWAY, gw}, {RTA_PRIORITY, metric}});
  auto addr = Message(RTM_NEWADDR, &ifa, sizeof ifa, {{IFA_ADDRESS, v6}});
  rtm.rtm_dst_len = 40;  // longer than the family allows
  auto bad = Message(RTM_NEWROUTE, &rtm, sizeof rtm, {{RTA_OIF, oif}});
  // Several messages back to back, as one read of a dump delivers them. This works because each is
  // padded to the netlink alignment.
  std::vector<uint8_t> all = link;
  all.insert(all.end(), route.begin(), route.end());
  all.insert(all.end(), addr.begin(), addr.end());
  // Keeps the 16-byte netlink header and 4 bytes of the route header, while the length field still
  // claims the whole message.
  std::vector<uint8_t> truncated(route.begin(), route.begin() + 20);
  // The closing backquote and control character lead the quoting code into its escaped form.
  std::string netsh = "netsh>\r\nnetsh>There are no Domain Name Servers (DNS) configured on this computer.\r\nok`\x01";
  // A length above 2^31, which libmnl's own walk takes as negative.
  std::vector<uint8_t> huge = {0x01, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x1e, 0x07, 0x07, 0x00, 0x01, 0x07, 0x07, 0x5b};
  // An interface index beyond what a LUID carries.
  std::vector<uint8_t> far = {0, 0, 0, 1};
  // Undoes the bad length, so that the interface index is the only thing wrong with the next
  // message. The IPv6 route copied from rtm below needs the 0 too, to be a default route.
  rtm.rtm_dst_len = 0;
  auto farRoute = Message(RTM_NEWROUTE, &rtm, sizeof rtm, {{RTA_OIF, far}});
  // A route lookup's answer, and a default route through a link-local IPv6
  // gateway.
  rtmsg get{};
  get.rtm_family = AF_INET;
  get.rtm_dst_len = 32;
  get.rtm_table = RT_TABLE_MAIN;
  get.rtm_type = RTN_UNICAST;
  std::vector<uint8_t> dst = {198, 51, 100, 7};
  auto lookup = Message(RTM_NEWROUTE, &get, sizeof get, {{RTA_DST, dst}, {RTA_OIF, oif}, {RTA_GATEWAY, gw}});
  rtmsg v6rt = rtm;
  v6rt.rtm_family = AF_INET6;
  auto v6Default = Message(RTM_NEWROUTE, &v6rt, sizeof v6rt, {{RTA_OIF, oif}, {RTA_GATEWAY, v6}});
  get.rtm_type = RTN_UNREACHABLE;
  auto unreachable = Message(RTM_NEWROUTE, &get, sizeof get, {{RTA_DST, dst}, {RTA_OIF, oif}});
  std::string resolv = "nameserver 192.0.2.1\nnameserver fe80::1%eth0 # x\nsearch a.test b.test\noptions ndots:2\nsearch";
  return {link, route, addr, bad, all, truncated, {netsh.begin(), netsh.end()}, huge, farRoute,
          lookup, v6Default, unreachable, {resolv.begin(), resolv.end()}};
}

TEST(WinipcfgFuzz, Seeds) {
  // Nothing is compared here: a seed passes if the call returns without a crash.
  for (const auto& s : Seeds()) LLVMFuzzerTestOneInput(s.data(), s.size());
}

TEST(WinipcfgFuzz, SeedRowsParse) {
  auto seeds = Seeds();
  std::map<uint32_t, rtnl::Link> links;
  rtnl::Link link;
  ASSERT_TRUE(rtnl::ParseLink(reinterpret_cast<const nlmsghdr*>(seeds[0].data()), &link));
  EXPECT_EQ(link.name, "vt0");
  // The bytes dc 05 00 00 read as 0x05dc, which is 1500.
  EXPECT_EQ(link.mtu, 1500u);
  EXPECT_EQ(link.Type(), IfTypePropVirtual);
  // Routes and addresses carry only an interface index. The parsers find the link under it here,
  // and its type goes into the LUID checked below.
  links[3] = link;
  MibIPforwardRow2 route;
  ASSERT_TRUE(rtnl::ParseRoute(reinterpret_cast<const nlmsghdr*>(seeds[1].data()), links, &route));
  EXPECT_EQ(route.DestinationPrefix.Prefix().String(), "0.0.0.0/0");
  EXPECT_EQ(route.NextHop.Addr().String(), "10.0.0.1");
  EXPECT_EQ(route.Metric, 25u);
  EXPECT_EQ(route.InterfaceLUID, LUID::FromIndex(3, IfTypePropVirtual));
  MibUnicastIPAddressRow addr;
  ASSERT_TRUE(rtnl::ParseAddress(reinterpret_cast<const nlmsghdr*>(seeds[2].data()), links, &addr));
  // The message holds no zone; the 3 comes from the interface index, as a link-local address means
  // nothing without its interface.
  EXPECT_EQ(addr.Address.Addr().String(), "fe80::1%3");
  // A 40-bit prefix exceeds the 32 bits of an IPv4 address.
  EXPECT_FALSE(rtnl::ParseRoute(reinterpret_cast<const nlmsghdr*>(seeds[3].data()), links, &route));
  // The index bytes 0, 0, 0, 1 read as 16777216, one more than 24 bits can hold.
  EXPECT_FALSE(rtnl::ParseRoute(reinterpret_cast<const nlmsghdr*>(seeds[8].data()), links, &route));
  // Parsed again so that the gateway check does not depend on what the refused parses left in
  // route.
  ASSERT_TRUE(rtnl::ParseRoute(reinterpret_cast<const nlmsghdr*>(seeds[1].data()), links, &route));
  EXPECT_EQ(rtnl::DefaultGateway(route).String(), "10.0.0.1");
  uint32_t oif = 0;
  ASSERT_TRUE(rtnl::ParseRouteLookup(reinterpret_cast<const nlmsghdr*>(seeds[9].data()), &oif));
  EXPECT_EQ(oif, 3u);
  ASSERT_TRUE(rtnl::ParseRoute(reinterpret_cast<const nlmsghdr*>(seeds[10].data()), links, &route));
  EXPECT_EQ(rtnl::DefaultGateway(route).String(), "fe80::1%3");
  // The answer names interface 3 and is still refused, since an unreachable route leads nowhere.
  EXPECT_FALSE(rtnl::ParseRouteLookup(reinterpret_cast<const nlmsghdr*>(seeds[11].data()), &oif));
  // A route lookup's answer is no main-table route of a dump when it names
  // a /32: it still reads as a route, never as a default gateway.
  ASSERT_TRUE(rtnl::ParseRoute(reinterpret_cast<const nlmsghdr*>(seeds[9].data()), links, &route));
  EXPECT_FALSE(rtnl::DefaultGateway(route).IsValid());
}

}  // namespace
}  // namespace velkor::tun::internal::winipcfg
