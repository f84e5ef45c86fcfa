/*
 * Pins down how addresses are parsed, printed, compared and converted to and from the system-style
 * address records. Table-driven cases cover the parsing and syntax rules, with the input as the
 * failure message where several rows share a check. The remaining tests deal with mapped IPv6
 * addresses and zones, which are kept or dropped depending on the conversion.
 */
#include "common/metadata/addr.h"

#include <gtest/gtest.h>

#include <unordered_map>
#include <vector>

#include "common/exceptions/error.h"

namespace velkor::common::metadata {
namespace {

netip::Addr IP(std::string_view s) { return netip::ParseAddr(s).Value(); }

TEST(Socksaddr, ZeroValue) {
  Socksaddr z;
  EXPECT_FALSE(z.IsValid());
  EXPECT_FALSE(z.IsIP());
  // No address and no domain gives an empty host, and the port is still printed.
  EXPECT_EQ(z.String(), ":0");
  EXPECT_EQ(z.Network(), "socks");
}

TEST(Socksaddr, Parse) {
  struct Case {
    const char* text;
    const char* ip;    // nullptr: no IP
    const char* fqdn;  // expected domain text
    uint16_t port;
  };
  std::vector<Case> cases = {
      {"1.2.3.4:80", "1.2.3.4", "", 80},
      {"[::1]:53", "::1", "", 53},
      {"example.com:443", nullptr, "example.com", 443},
      {"example.com", nullptr, "example.com", 0},
      {"[::1]", "::1", "", 0},
      {"example.com:http", nullptr, "example.com", 0},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "", 80},
      {"::1", "::1", "", 0},  // does not split (too many colons): the whole text is the host
      {"1.2.3.4:70000", "1.2.3.4", "", 0},  // out of range: no port, not 4464
      {"1.2.3.4:-1", "1.2.3.4", "", 0},     // not 65535
      {"1.2.3.4:65535", "1.2.3.4", "", 65535},
      {"1.2.3.4:+80", "1.2.3.4", "", 80},
      {"1.2.3.4:0080", "1.2.3.4", "", 80},
      {"1.2.3.4:", "1.2.3.4", "", 0},
      {"[::ffff:1.2.3.4]:1", "::ffff:1.2.3.4", "", 1},  // no unmapping while parsing
      {"a:b:c", nullptr, "a:b:c", 0},
      {"[a]b:1", nullptr, "[a]b:1", 0},
      {":80", nullptr, "", 80},
  };
  for (const auto& c : cases) {
    Socksaddr s = ParseSocksaddr(c.text);
    EXPECT_EQ(s.Port, c.port) << c.text;
    EXPECT_EQ(s.Fqdn, c.fqdn) << c.text;
    // A null ip means the host must have landed in Fqdn or be empty, so the address has to be
    // absent.
    if (c.ip != nullptr) {
      EXPECT_EQ(s.Addr, IP(c.ip)) << c.text;
    } else {
      EXPECT_FALSE(s.IsIP()) << c.text;
    }
  }
}

TEST(Socksaddr, HostPortForms) {
  Socksaddr s = ParseSocksaddrHostPort("[not-an-ip]", 5);
  EXPECT_EQ(s.Fqdn, "[not-an-ip]");  // brackets kept
  // A port alone does not make a value valid; it needs an address or a domain.
  EXPECT_FALSE(ParseSocksaddrHostPort("", 5).IsValid());
  EXPECT_EQ(ParseSocksaddrHostPort("Example.COM", 5).Fqdn, "Example.COM");  // unchanged
  EXPECT_EQ(ParseSocksaddrHostPortStr("h", "99999").Port, 0);
  EXPECT_EQ(ParseSocksaddrHostPortStr("h", "65536").Port, 0);
  // The sign is accepted and the value is 0, whereas the space in the next case is refused as a
  // non-digit. Both end as port 0.
  EXPECT_EQ(ParseSocksaddrHostPortStr("h", "-0").Port, 0);
  EXPECT_EQ(ParseSocksaddrHostPortStr("h", " 1").Port, 0);
  // Two bytes is not longer than 2, so the brackets stay.
  EXPECT_EQ(unwrapIPv6Address("[]"), "[]");
  EXPECT_EQ(unwrapIPv6Address("[x]"), "x");
  // A leading zero in an IPv4 part is refused, so such a host would become a domain.
  EXPECT_FALSE(ParseAddr("01.2.3.4").IsValid());
  EXPECT_TRUE(ParseAddr("::ffff:1.2.3.4").Is6());
}

TEST(Socksaddr, PrintAndUnwrap) {
  EXPECT_EQ(SocksaddrFrom(IP("fe80::1%eth0"), 80).String(), "[fe80::1%eth0]:80");
  EXPECT_EQ((Socksaddr{{}, 0, "example.com"}).String(), "example.com:0");
  EXPECT_EQ(SocksaddrFrom(IP("1.2.3.4"), 8).String(), "1.2.3.4:8");
  Socksaddr mapped = SocksaddrFrom(IP("::ffff:1.2.3.4"), 9);
  // A mapped address counts as IPv6 until Unwrap turns it into IPv4; the port survives that step.
  EXPECT_TRUE(mapped.IsIPv6());
  EXPECT_FALSE(mapped.IsIPv4());
  Socksaddr u = mapped.Unwrap();
  EXPECT_EQ(u.Addr, IP("1.2.3.4"));
  EXPECT_EQ(u.Port, 9);
  Socksaddr plain = SocksaddrFrom(IP("::1"), 1);
  // An address that is not mapped comes back unchanged.
  EXPECT_EQ(plain.Unwrap(), plain);
  EXPECT_EQ(mapped.AddrString(), "::ffff:1.2.3.4");
}

TEST(Socksaddr, CheckBadAddr) {
  // The two ways to be out of canonical form: a mapped address, then an address together with a
  // domain.
  EXPECT_THROW(SocksaddrFrom(IP("::ffff:1.2.3.4"), 1).CheckBadAddr(), PanicException);
  EXPECT_THROW((Socksaddr{IP("1.2.3.4"), 1, "x"}).CheckBadAddr(), PanicException);
  // A plain IPv4 address is canonical, so this call must return without throwing.
  SocksaddrFrom(IP("1.2.3.4"), 1).CheckBadAddr();
  // The throw itself is asserted above; this block looks at the message text.
  try {
    Socksaddr{IP("1.2.3.4"), 1, "x"}.CheckBadAddr();
  } catch (const PanicException& e) {
    EXPECT_STREQ(e.what(), "bad socksaddr");
  }
}

TEST(Socksaddr, EqualityAndHash) {
  // The keys differ in zone, in port, or in holding the same text as a domain instead of an
  // address. Five entries show that none of them merge.
  std::unordered_map<Socksaddr, int> m;
  m[SocksaddrFrom(IP("fe80::1%eth0"), 1)] = 1;
  m[SocksaddrFrom(IP("fe80::1%eth1"), 1)] = 2;
  m[SocksaddrFrom(IP("fe80::1"), 1)] = 3;
  m[Socksaddr{{}, 1, "fe80::1"}] = 4;
  m[SocksaddrFrom(IP("fe80::1"), 2)] = 5;
  EXPECT_EQ(m.size(), 5u);
  // The key is built anew, so this finds the entry by value; a miss would insert 0 and fail.
  EXPECT_EQ(m[SocksaddrFrom(IP("fe80::1%eth1"), 1)], 2);
}

TEST(Socksaddr, IsFqdn) {
  struct Case {
    std::string name;
    bool ok;
  };
  std::vector<Case> cases = {
      {"", false},         {"1.2.3.4", false},     {"a..b", false},
      {"-a.com", false},   {"a.com-", false},      {".", true},
      {"a_b.com", true},   {"a1", true},           {"a-.com", false},
      {"example.com.", true}, {".a", false},       {std::string(63, 'a') + ".com", true},
      {std::string(64, 'a') + ".com", false},      {"a b", false},
      {std::string(253, 'a'), false},  // label too long, though the length passes
  };
  // 25 labels of 9 letters with their dots make 250 bytes, and "abc" brings it to 253, the longest
  // name without a final dot.
  std::string long_ok;
  for (int i = 0; i < 25; i++) long_ok += "abcdefghi.";
  long_ok += "abc";  // 253 bytes
  cases.push_back({long_ok, true});
  // 254 bytes without a final dot is one too many.
  cases.push_back({long_ok + "a", false});
  cases.push_back({long_ok + ".", true});  // 254 with the final dot
  for (const auto& c : cases) {
    EXPECT_EQ((Socksaddr{{}, 0, c.name}).IsFqdn(), c.ok) << c.name;
  }
}

TEST(NetAddr, Conversions) {
  // The 16-byte mapped form of 10.0.0.1.
  std::vector<uint8_t> mapped10 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
  EXPECT_FALSE(AddrFromIP(mapped10).Is4());
  EXPECT_TRUE(AddrFromIP(mapped10).Is6());
  // Three bytes fit neither IPv4 nor IPv6, so the address is absent.
  EXPECT_FALSE(AddrFromIP(std::vector<uint8_t>(3)).IsValid());

  // A UDP record keeps a mapped address mapped; zones of records are dropped.
  Socksaddr s = SocksaddrFromNet(UDPAddr{mapped10, 53, "eth0"});
  EXPECT_TRUE(s.Addr.Is4In6());
  EXPECT_EQ(s.Addr.Zone(), "");
  EXPECT_EQ(s.Port, 53);

  // A TCP record without bytes parses its text form ":80".
  Socksaddr t = SocksaddrFromNet(TCPAddr{{}, 80, ""});
  EXPECT_FALSE(t.IsValid());
  EXPECT_EQ(t.Port, 80);

  // An empty record gives the zero value.
  EXPECT_EQ(SocksaddrFromNet(NetAddr{}), Socksaddr{});
  Socksaddr d{{}, 7, "example.com"};
  EXPECT_EQ(SocksaddrFromNet(d), d);
  // An IP record carries no port, so 0 is filled in.
  EXPECT_EQ(AddrPortFromNet(IPAddr{{1, 2, 3, 4}, ""}).port, 0);
  // A network is not accepted as an address with a port, while AddrFromNet below does take its IP.
  EXPECT_EQ(AddrPortFromNet(IPNet{{1, 2, 3, 4}, {255, 0, 0, 0}}).addr, netip::Addr());
  EXPECT_EQ(AddrFromNet(IPNet{{1, 2, 3, 4}, {255, 0, 0, 0}}), IP("1.2.3.4"));

  std::vector<uint8_t> mapped_net = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 0};
  netip::Prefix p = PrefixFromNet(IPNet{mapped_net, {255, 0, 0, 0}});
  EXPECT_EQ(p.String(), "10.0.0.0/8");
  EXPECT_EQ(PrefixFromNet(IPNet{mapped_net, {255, 0, 255, 0}}).Bits(), 0);
  // A TCP record has no mask to build a prefix from.
  EXPECT_FALSE(PrefixFromNet(TCPAddr{{1, 2, 3, 4}, 1, ""}).IsValid());
  // A 16-byte mask longer than the unmapped IPv4 address is refused.
  std::vector<uint8_t> mask128(16, 0xff);
  EXPECT_FALSE(PrefixFromNet(IPNet{mapped_net, mask128}).IsValid());

  Socksaddr z = SocksaddrFrom(IP("fe80::1%eth0"), 80);
  // Converting from Socksaddr to a record keeps the zone, unlike the UDP conversion in the other
  // direction above.
  TCPAddr rec = z.TCPAddr();
  EXPECT_EQ(rec.IP.size(), 16u);
  EXPECT_EQ(rec.Zone, "eth0");
  EXPECT_EQ(rec.Port, 80);
  EXPECT_EQ(rec.String(), "[fe80::1%eth0]:80");
  // An absent address becomes an empty byte list, not four or sixteen zeros.
  EXPECT_TRUE(Socksaddr{}.IPAddr().IP.empty());
  // IPv4 is stored in 4 bytes, not in the 16-byte mapped form.
  EXPECT_EQ(SocksaddrFrom(IP("1.2.3.4"), 1).UDPAddr().IP.size(), 4u);

  // The unspecified IPv4 address narrows the network to "udp4"; the IPv6 one leaves the name as
  // given.
  EXPECT_EQ(NetworkFromNetAddr("udp", IP("0.0.0.0")), "udp4");
  EXPECT_EQ(NetworkFromNetAddr("udp", IP("::")), "udp");
}

TEST(SplitHostPort, Rules) {
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    const char* port;
  };
  // "::1:2" fails because the part before its last colon still holds colons. ":" splits into two
  // empty parts and is accepted.
  for (auto c : std::vector<Case>{{"a:1", true, "a", "1"},
                                  {"[::1]:2", true, "::1", "2"},
                                  {"[fe80::1%eth0]:3", true, "fe80::1%eth0", "3"},
                                  {"::1:2", false, "", ""},
                                  {"[::1]", false, "", ""},
                                  {"[::1]x:2", false, "", ""},
                                  {"a]:1", false, "", ""},
                                  {"a[:1", false, "", ""},
                                  {"", false, "", ""},
                                  {":", true, "", ""}}) {
    std::string_view h, p;
    EXPECT_EQ(SplitHostPort(c.in, &h, &p), c.ok) << c.in;
    // Host and port are compared after a successful split alone, since a failed one may leave them
    // partly set.
    if (c.ok) {
      EXPECT_EQ(h, c.host);
      EXPECT_EQ(p, c.port);
    }
  }
}

}  // namespace
}  // namespace velkor::common::metadata
