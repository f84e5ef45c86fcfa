/*
 * Tests the configuration parser and its helpers SplitWireGuardEndpoint and ParsePrefixList. One
 * test reads back every field of a full text, one runs a table of unusual but accepted texts with
 * a check function per case, and one runs a table of bad texts with the exact error each must
 * give. Config, from the testing header, builds a complete text around an endpoint; the cases pass
 * extra [Peer] lines as its second argument and extra [Interface] lines as its third.
 */
#include "coordinator/dedicated/config.h"

#include <gtest/gtest.h>

#include "coordinator/dedicated/testing.h"

namespace velkor::coordinator::dedicated {
namespace {

using testing::Config;
using testing::kPeerPublicKey;
using testing::kPresharedKey;
using testing::kPrivateKey;

// Joins the list into one string, so a single comparison covers values, order and count, and a
// failure prints the whole list.
std::string Prefixes(const std::vector<common::netip::Prefix>& list) {
  std::string out;
  for (const auto& p : list) out += (out.empty() ? "" : ",") + p.String();
  return out;
}

// Mixes upper and lower case names, a comment line, a comment after a value, repeated lines and
// settings the parser ignores in one text, so that their combination is covered too.
TEST(ParseWireGuardConfig, FullConfig) {
  std::string text = std::string("# home server\n[INTERFACE]\nPRIVATEKEY = ") + kPrivateKey +
                     " ; mine\nAddress = 10.66.66.2/24, fd00::2/64\nAddress=10.66.66.3\nMTU = 1420\nDNS = 1.1.1.1\n"
                     "ListenPort = 51820\n\n[peer]\npublickey=" +
                     kPeerPublicKey + "\nPresharedKey = " + kPresharedKey +
                     "\nEndpoint = [2001:db8::1]:51820\nAllowedIPs = 0.0.0.0/0, ::/0\nAllowedIPs = 10.0.0.1\n"
                     "PersistentKeepalive = 15\nReserved = 1, 2, 3\n";
  auto cfg = ParseWireGuardConfig(text);
  // ASSERT rather than EXPECT, because the lines below read the parsed config.
  ASSERT_TRUE(cfg.Ok()) << cfg.Err().String();
  EXPECT_EQ(cfg->PrivateKey, kPrivateKey);
  EXPECT_EQ(Prefixes(cfg->Addresses), "10.66.66.2/32,fd00::2/128,10.66.66.3/32");
  EXPECT_EQ(cfg->MTU, 1420u);
  EXPECT_EQ(cfg->Peer.PublicKey, kPeerPublicKey);
  EXPECT_EQ(cfg->Peer.PresharedKey, kPresharedKey);
  EXPECT_EQ(cfg->Peer.Host, "2001:db8::1");
  EXPECT_EQ(cfg->Peer.Port, 51820);
  EXPECT_EQ(Prefixes(cfg->Peer.AllowedIPs), "0.0.0.0/0,::/0,10.0.0.1/32");
  EXPECT_EQ(cfg->Peer.Keepalive, 15);
  EXPECT_EQ(cfg->Peer.Reserved, (std::vector<uint8_t>{1, 2, 3}));
}

TEST(ParseWireGuardConfig, AcceptedVariants) {
  struct Case {
    const char* what;
    std::string text;
    // Holds just the expectations that matter to the case; the loop has already asserted that the
    // parse succeeded.
    std::function<void(const WireGuardConfig&)> check;
  };
  // Puts [Peer] first, which works only while the parser leaves the search for missing fields to
  // the end.
  std::string peer_first = std::string("[Peer]\nPublicKey = ") + kPeerPublicKey +
                           "\nEndpoint = vpn.example.test:51820\nAllowedIPs = 0.0.0.0/0\n[Interface]\nPrivateKey = " +
                           kPrivateKey + "\nAddress = 10.0.0.2/32\n";
  // Several cases pin behaviour that is easy to break: "OFF" and 0 both end as keepalive 0, MTU
  // 9000 passes because only a lower bound is checked, and a second Reserved line appends three
  // bytes instead of replacing the first three.
  std::vector<Case> cases = {
      {"keepalive off", Config("198.51.100.7:51820", "PersistentKeepalive = OFF\n"),
       [](const WireGuardConfig& c) { EXPECT_EQ(c.Peer.Keepalive, 0); }},
      {"keepalive 0", Config("198.51.100.7:51820", "PersistentKeepalive = 0\n"),
       [](const WireGuardConfig& c) { EXPECT_EQ(c.Peer.Keepalive, 0); }},
      {"MTU 9000 kept for the tunnel to lower", Config("198.51.100.7:51820", "", "MTU = 9000\n"),
       [](const WireGuardConfig& c) { EXPECT_EQ(c.MTU, 9000u); }},
      {"two Reserved lines give six bytes", Config("198.51.100.7:51820", "Reserved = 1,2,3\nReserved=4,5,6\n"),
       [](const WireGuardConfig& c) { EXPECT_EQ(c.Peer.Reserved.size(), 6u); }},
      {"peer before interface", peer_first,
       [](const WireGuardConfig& c) {
         EXPECT_EQ(c.Peer.Host, "vpn.example.test");
         EXPECT_EQ(Prefixes(c.Addresses), "10.0.0.2/32");
       }},
      {"a value cut at a comment character", Config("198.51.100.7:51820#comment"),
       [](const WireGuardConfig& c) { EXPECT_EQ(c.Peer.Port, 51820); }},
      {"unbracketed IPv6 splits at its last colon", Config("2001:db8::9:51820"),
       [](const WireGuardConfig& c) {
         EXPECT_EQ(c.Peer.Host, "2001:db8::9");
         EXPECT_EQ(c.Peer.Port, 51820);
       }},
      {"CRLF lines", "[Interface]\r\nPrivateKey = " + std::string(kPrivateKey) +
                         "\r\nAddress = 10.0.0.2\r\n[Peer]\r\nPublicKey = " + kPeerPublicKey +
                         "\r\nEndpoint = h:1\r\nAllowedIPs = 10.0.0.0/8\r\n",
       [](const WireGuardConfig& c) { EXPECT_EQ(Prefixes(c.Peer.AllowedIPs), "10.0.0.0/8"); }},
  };
  for (const auto& c : cases) {
    // Names the case in a failure message, since all cases fail at the same source lines.
    SCOPED_TRACE(c.what);
    auto cfg = ParseWireGuardConfig(c.text);
    ASSERT_TRUE(cfg.Ok()) << cfg.Err().String();
    c.check(*cfg);
  }
}

// Compares the full message, line number included, so a reworded parser error must be changed here
// as well.
TEST(ParseWireGuardConfig, Errors) {
  std::string iface = std::string("[Interface]\nPrivateKey = ") + kPrivateKey + "\nAddress = 10.0.0.2\n";
  std::string peer = std::string("[Peer]\nPublicKey = ") + kPeerPublicKey + "\nEndpoint = h:1\nAllowedIPs = ::/0\n";
  struct Case {
    std::string text;
    std::string want;
  };
  std::vector<Case> cases = {
      {"", "no [Interface] section"},
      {"Address = 10.0.0.1\n[Interface]\n", "line 1: a setting before [Interface]"},
      {"\n# c\n[Wat ]\n", "line 3: unknown section [Wat ]"},
      {"[Interface]\njunk\n", "line 2: expected key = value"},
      {iface, "no [Peer] section"},
      {iface + peer + "[Peer]\n", "only one [Peer] is supported, this config has 2"},
      {iface + peer + "[Peer]\nnot a pair\n", "line 9: expected key = value"},
      {iface + peer + "[Peer]\nBogus = 1\n", "only one [Peer] is supported, this config has 2"},
      {"[Interface]\nAddress = 10.0.0.2\n" + peer, "[Interface] has no PrivateKey"},
      {"[Interface]\nPrivateKey = " + std::string(kPrivateKey) + "\n" + peer, "[Interface] has no Address"},
      {iface + "[Peer]\nEndpoint = h:1\nAllowedIPs = ::/0\n", "[Peer] has no PublicKey"},
      {iface + "[Peer]\nPublicKey = " + kPeerPublicKey + "\nAllowedIPs = ::/0\n", "[Peer] has no Endpoint"},
      {iface + "[Peer]\nPublicKey = " + kPeerPublicKey + "\nEndpoint = h:1\n", "[Peer] has no AllowedIPs"},
      {"[Interface]\nPrivateKey = AAAA\n", "line 2: PrivateKey is not a WireGuard key"},
      {"[Interface]\nPrivateKey = " + std::string(kPrivateKey).substr(0, 43) + "\n",
       "line 2: PrivateKey is not a WireGuard key"},
      {"[Interface]\nAddress = 10.0.0.2, nope\n", "line 2: Address: 'nope' is not an address"},
      {"[Interface]\nMTU = 575\n", "line 2: MTU is not a valid size"},
      {"[Interface]\nMTU = -1500\n", "line 2: MTU is not a valid size"},
      {"[Interface]\nMTU = 4294967296\n", "line 2: MTU is not a valid size"},
      {"[Interface]\nPostUp = iptables -A\nWho = me\n", "line 3: unknown [Interface] setting who"},
      {"[Peer]\nPublicKey = x\n", "line 2: PublicKey is not a WireGuard key"},
      {"[Peer]\nPresharedKey = x\n", "line 2: PresharedKey is not a WireGuard key"},
      {"[Peer]\nEndpoint = server:0\n", "line 2: Endpoint port is not valid"},
      {"[Peer]\nEndpoint = :51820\n", "line 2: Endpoint needs host:port"},
      {"[Peer]\nEndpoint = server\n", "line 2: Endpoint needs host:port"},
      {"[Peer]\nEndpoint = server:\n", "line 2: Endpoint needs host:port"},
      {"[Peer]\nEndpoint = server:65536\n", "line 2: Endpoint port is not valid"},
      {"[Peer]\nAllowedIPs = 10.0.0.0/33\n", "line 2: AllowedIPs: '10.0.0.0/33' is not an address"},
      {"[Peer]\nPersistentKeepalive = 65536\n", "line 2: PersistentKeepalive is not a number of seconds"},
      {"[Peer]\nReserved = 1,2\n", "line 2: Reserved needs three numbers"},
      {"[Peer]\nReserved = 1,2,3,4\n", "line 2: Reserved needs three numbers"},
      {"[Peer]\nReserved = 1,2,256\n", "line 2: Reserved needs three numbers 0-255"},
      {"[Peer]\nReserved = 1,,2\n", "line 2: Reserved needs three numbers 0-255"},
      {"[Peer]\nKey = v\n", "line 2: unknown [Peer] setting key"},
      {"[Interface]\n" + std::string(kMaxConfigLine + 1, 'a') + "\n", "line 2: line too long"},
  };
  for (const auto& c : cases) {
    // Cut to 200 characters because the case for an overlong line holds more than 64 KiB.
    SCOPED_TRACE(c.text.substr(0, 200));
    auto cfg = ParseWireGuardConfig(c.text);
    ASSERT_FALSE(cfg.Ok());
    EXPECT_EQ(cfg.Err().Text(), c.want);
  }
}

// The brackets must be gone from the IPv6 host. Port 1 is the lowest one accepted, as 0 is
// refused.
TEST(SplitWireGuardEndpoint, Forms) {
  auto v6 = SplitWireGuardEndpoint("[2001:db8::1]:51820");
  ASSERT_TRUE(v6.Ok());
  EXPECT_EQ(v6->host, "2001:db8::1");
  EXPECT_EQ(v6->port, 51820);
  auto name = SplitWireGuardEndpoint("vpn.example.test:1");
  ASSERT_TRUE(name.Ok());
  EXPECT_EQ(name->host, "vpn.example.test");
}

// The two trailing commas must add neither items nor an error.
TEST(ParsePrefixList, HostsOnlyAndSkipsEmptyItems) {
  auto hosts = ParsePrefixList("10.66.66.2/24, fd00::2/64,,", true);
  ASSERT_TRUE(hosts.Ok());
  EXPECT_EQ(Prefixes(*hosts), "10.66.66.2/32,fd00::2/128");
  auto kept = ParsePrefixList(" 10.66.66.2/24 ", false);
  ASSERT_TRUE(kept.Ok());
  EXPECT_EQ(Prefixes(*kept), "10.66.66.2/24");
  // An address with a zone is refused as a whole, not accepted with the zone dropped.
  EXPECT_FALSE(ParsePrefixList("fe80::1%eth0", false).Ok());
}

}  // namespace
}  // namespace velkor::coordinator::dedicated
