// Dial, listen and server records and their small values.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "option/shared.h"
#include "option/tls.h"

namespace velkor::option {
namespace {

// Six spellings of 16 must read alike and be written back in the one hexadecimal form.
TEST(FwMark, ReadsNumbersAndTexts) {
  for (const char* text : {R"("0x10")", R"("16")", R"("0o20")", R"("020")", R"("0b10000")", "16"}) {
    FwMark m;
    ASSERT_FALSE(json::Unmarshal(text, &m)) << text;
    EXPECT_EQ(m.value, 16u) << text;
    EXPECT_EQ(*json::Marshal(m), R"("0x10")");
  }
  // A mark written on its own shows its zero; inside the listen and dial records, omitempty leaves
  // it out.
  EXPECT_EQ(*json::Marshal(FwMark{}), R"("0x0")");
  FwMark m;
  EXPECT_THAT(json::Unmarshal("true", &m).Text(), testing::StartsWith("invalid number or string mark: "));
  // "g" maps to digit 16, which base 16 refuses.
  EXPECT_EQ(json::Unmarshal(R"("0x1g")", &m).Text(), R"(strconv.ParseUint: parsing "0x1g": invalid syntax)");
  // One above the largest 32-bit value, 4294967295.
  EXPECT_EQ(json::Unmarshal(R"("4294967296")", &m).Text(),
            R"(strconv.ParseUint: parsing "4294967296": value out of range)");
}

TEST(UDPTimeoutCompat, SecondsOrDurationText) {
  UDPTimeoutCompat t;
  ASSERT_FALSE(json::Unmarshal("30", &t));
  EXPECT_EQ(t.ns, 30'000'000'000);
  // Seconds are not written back as a number: 30 comes out as duration text, which reads to the
  // same span.
  EXPECT_EQ(*json::Marshal(t), R"("30s")");
  ASSERT_FALSE(json::Unmarshal(R"("5m")", &t));
  EXPECT_EQ(t.ns, 300'000'000'000);
  EXPECT_TRUE(json::Unmarshal(R"("soon")", &t));
}

// One object is reused throughout, so the string form must also clear whatever an earlier read
// left behind.
TEST(DomainResolveOptions, StringOrObject) {
  DomainResolveOptions o;
  ASSERT_FALSE(json::Unmarshal(R"("local")", &o));
  EXPECT_EQ(o.Server, "local");
  EXPECT_EQ(*json::Marshal(o), R"("local")");
  // An empty string is accepted where an object with an empty server is not.
  ASSERT_FALSE(json::Unmarshal(R"("")", &o));
  EXPECT_EQ(o.Server, "");
  EXPECT_EQ(*json::Marshal(o), "{}");
  ASSERT_FALSE(json::Unmarshal("{}", &o));  // what a resolver without a server writes reads back
  EXPECT_EQ(json::Unmarshal(R"({"server":""})", &o).Text(), "empty domain_resolver.server");
  // Setting another field does not excuse a missing server; only the wholly empty object is let
  // through.
  EXPECT_EQ(json::Unmarshal(R"({"strategy":"ipv4_only"})", &o).Text(), "empty domain_resolver.server");
  // The explicit rewrite_ttl of 0 must survive, since an optional that holds zero differs from an
  // unset one. It also forces the object form instead of the bare string.
  ASSERT_FALSE(json::Unmarshal(R"({"server":"a","strategy":"ipv4_only","rewrite_ttl":0})", &o));
  EXPECT_EQ(*json::Marshal(o), R"({"server":"a","strategy":"ipv4_only","rewrite_ttl":0})");
}

// The 64-character label fails and the 63-character one passes, marking the label limit. "123"
// fails for lack of a non-digit, and the IPv6 literal fails on its colons.
TEST(ServerOptions, DomainTestAndBuild) {
  struct Case {
    std::string host;
    bool domain;
  } cases[] = {
      {"8.8.8.8", false},       {"2001:db8::1", false}, {"dns.example", true}, {"a..b", false},
      {"example.com.", true},   {".", true},            {"-a.b", false},       {"a-.b", false},
      {"a_b", true},            {"123", false},         {"", false},           {std::string(64, 'a'), false},
      {"a.b-c.d", true},       {std::string(63, 'a') + ".b", true},
  };
  for (const auto& c : cases) EXPECT_EQ((ServerOptions{c.host, 53}.ServerIsDomain()), c.domain) << c.host;
  EXPECT_EQ(ServerOptions({"8.8.8.8", 53}).Build().String(), "8.8.8.8:53");
  // A port of 0 is carried through unchanged.
  auto domain = ServerOptions({"dns.example", 0}).Build();
  EXPECT_TRUE(domain.IsFqdn());
  EXPECT_EQ(domain.Port, 0);
}

// The comparison is on exact text, so the keys in the sample must stay in the order in which the
// fields are described. A list of one is written as a bare value ("wifi"), a longer one as an
// array, and udp_fragment keeps its explicit false.
TEST(DialerOptions, EmptyWritesNothingAndRoundTrips) {
  EXPECT_EQ(*json::Marshal(DialerOptions{}), "{}");
  EXPECT_EQ(*json::Marshal(ListenOptions{}), "{}");
  const char* doc =
      R"({"detour":"d","bind_interface":"eth0","inet4_bind_address":"10.0.0.2","routing_mark":"0xff",)"
      R"("connect_timeout":"5s","udp_fragment":false,"domain_resolver":"local","network_strategy":"fallback",)"
      R"("network_type":"wifi","fallback_network_type":["cellular","ethernet"],"fallback_delay":"300ms"})";
  DialerOptions d;
  ASSERT_FALSE(json::Unmarshal(doc, &d));
  EXPECT_EQ(*json::Marshal(d), doc);
  // Goes through the container, so the pointer must be filled on reading and its contents written
  // under "tls".
  const char* tls = R"({"tls":{"enabled":true,"server_name":"x","alpn":["h2","http/1.1"]}})";
  OutboundTLSOptionsContainer c;
  ASSERT_FALSE(json::Unmarshal(tls, &c));
  EXPECT_EQ(*json::Marshal(c), tls);
}

}  // namespace
}  // namespace velkor::option
