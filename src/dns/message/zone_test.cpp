/*
 * Exercises the zone text reader through its two entry points, NewRR for single records and
 * ZoneParser for texts whose lines depend on each other. Most tests parse a short text and compare
 * header fields or typed data with literal values; one prints and packs the records again. The
 * error cases match a fragment of the message along with its line number, so rewording an error in
 * the reader can break them.
 */
#include <gtest/gtest.h>

#include "dns/message/message.h"

namespace velkor::dns::message {
namespace {

using common::netip::Addr;

// For literals known to be valid: the parse result is unwrapped without a check.
Addr ZoneIP(std::string_view s) { return common::netip::ParseAddr(s).Value(); }

// Returns the first record of the text. A failure is recorded with EXPECT and a blank record comes
// back, so the calling test goes on and std::get on that record may then throw.
RR One(std::string_view text) {
  auto got = NewRR(text);
  EXPECT_TRUE(got.Ok()) << text << ": " << got.Err().Text();
  if (!got.Ok() || !got->has_value()) return RR{};
  return **got;
}

TEST(Zone, OwnerTtlClassAndDefaults) {
  RR a = One("example.com A 1.2.3.4");
  EXPECT_EQ(a.Hdr, (RRHeader{"example.com.", TypeA, ClassINET, 3600, 0}));
  EXPECT_EQ(std::get<A>(a.Data).Addr, ZoneIP("1.2.3.4"));
  // This line and the next show that TTL and class are accepted in either order.
  EXPECT_EQ(One("x. 60 IN AAAA ::1").Hdr.Ttl, 60u);
  EXPECT_EQ(One("x. IN 60 AAAA ::1").Hdr.Ttl, 60u);
  // 1h30m is 3600 + 1800 = 5400 seconds.
  EXPECT_EQ(One("x. CH 1h30m TXT \"a\"").Hdr, (RRHeader{"x.", TypeTXT, ClassCHAOS, 5400, 0}));
  EXPECT_EQ(One("x. CLASS7 TYPE999 \\# 2 abcd").Hdr, (RRHeader{"x.", 999, 7, 3600, 0}));
  // NewRR sets no origin, so @ stands for the root.
  EXPECT_EQ(One("@ A 1.2.3.4").Hdr.Name, ".");
  // Names are kept in one escaped form whatever escapes the text used.
  EXPECT_EQ(One("a\\065\\.b\\$ A 1.2.3.4").Hdr.Name, "aA\\.b\\$.");
  // Comment lines, empty lines and an indented comment yield no tokens and are passed over before
  // the record is found.
  EXPECT_EQ(One("; a comment\n\n   ; another\nhost A 1.2.3.4").Hdr.Name, "host.");
  // Records are written back with tabs between owner, TTL, class and type.
  EXPECT_EQ(One("www.example.com. CNAME example.com.").String(), "www.example.com.\t3600\tIN\tCNAME\texample.com.");
}

TEST(Zone, EveryTypeReadsAndPrintsBack) {
  // Each line must already be in printed form, with tabs between header fields, TTLs in seconds
  // and service parameters in ascending key order, since the output is compared character by
  // character.
  const char* lines[] = {
      "a.example.\t300\tIN\tA\t192.0.2.1",
      "a.example.\t300\tIN\tAAAA\t2001:db8::1",
      "a.example.\t300\tIN\tCNAME\tb.example.",
      "a.example.\t300\tIN\tNS\tns.example.",
      "4.3.2.1.in-addr.arpa.\t300\tIN\tPTR\thost.example.",
      "a.example.\t300\tIN\tMX\t10 mx.example.",
      "a.example.\t300\tIN\tTXT\t\"hello world\" \"semi;colon\" \"\\\"q\\\"\"",
      "a.example.\t300\tIN\tSOA\tns.example. admin.example. 1 7200 3600 1209600 300",
      "_x._tcp.a.example.\t300\tIN\tSRV\t0 5 443 t.example.",
      "a.example.\t300\tIN\tHTTPS\t1 . alpn=h2,h3 port=443 ipv4hint=1.2.3.4 ech=AQID ipv6hint=2001:db8::2",
      "a.example.\t300\tIN\tSVCB\t0 alias.example.",
      "a.example.\t300\tIN\tTYPE4000\t\\# 3 010203",
  };
  for (const char* line : lines) {
    RR rr = One(line);
    EXPECT_EQ(rr.String(), line);
    // The buffer is exactly Len() bytes, so packing also fails if Len() comes out too small.
    std::vector<uint8_t> wire(rr.Len());
    ASSERT_TRUE(PackRR(rr, wire).Ok()) << line;
  }
}

TEST(Zone, MultiLineAndDirectives) {
  // Later lines lean on earlier ones here: the origin completes ns1 and mail, $TTL sets the
  // default, and the MX line borrows its owner. The SOA spans three lines by its parentheses.
  ZoneParser p(
      "$ORIGIN example.com.\n"
      "$TTL 1d\n"
      "@ IN SOA ns1 hostmaster (\n"
      "    2024 ; serial\n"
      "    2h 1h 1w 5m )\n"
      "  MX 10 mail\n"
      "www 60 A 192.0.2.1\n"
      "txt TXT \"a\" b\\032c \"\\065\"\n");
  auto soa = p.Next();
  ASSERT_TRUE(soa.Ok()) << soa.Err().Text();
  EXPECT_EQ((*soa)->Hdr.Name, "example.com.");
  // 1d is 86400 seconds, taken from $TTL because the record has no TTL of its own.
  EXPECT_EQ((*soa)->Hdr.Ttl, 86400u);
  EXPECT_EQ(std::get<SOA>((*soa)->Data),
            (SOA{"ns1.example.com.", "hostmaster.example.com.", 2024, 7200, 3600, 604800, 300}));
  auto mx = p.Next();
  ASSERT_TRUE(mx.Ok()) << mx.Err().Text();
  EXPECT_EQ((*mx)->Hdr.Name, "example.com.");  // a blank owner repeats the last one
  EXPECT_EQ(std::get<MX>((*mx)->Data), (MX{10, "mail.example.com."}));
  auto www = p.Next();
  ASSERT_TRUE(www.Ok());
  EXPECT_EQ((*www)->Hdr.Name, "www.example.com.");
  auto txt = p.Next();
  ASSERT_TRUE(txt.Ok()) << txt.Err().Text();
  // Quoted and bare strings are decoded alike. The escapes are decimal, so \032 is a space and
  // \065 is A.
  EXPECT_EQ(std::get<TXT>((*txt)->Data).Txt, (std::vector<std::string>{"a", "b c", "A"}));
  // The end is a success without a value, which is how callers tell it from an error.
  auto end = p.Next();
  ASSERT_TRUE(end.Ok());
  EXPECT_FALSE(end->has_value());
}

TEST(Zone, GenericDataOfAKnownTypeTakesItsForm) {
  RR a = One("x. A \\# 4 C0000201");
  EXPECT_EQ(std::get<A>(a.Data).Addr, ZoneIP("192.0.2.1"));
  // CAA is recognised by name but has no data form in the reader, so its bytes stay opaque. The
  // hex is split into three words on purpose.
  RR opaque = One("x. CAA \\# 3 00 01 02");
  EXPECT_EQ(std::get<RFC3597>(opaque.Data).Rdata, (std::vector<uint8_t>{0, 1, 2}));
}

TEST(Zone, OnlyTheFirstRecordIsRead) {
  // The second line has an open parenthesis and would fail if it were read.
  RR a = One("a. A 1.2.3.4\nthis is ( not a record");
  EXPECT_EQ(a.Hdr.Name, "a.");
  auto none = NewRR("; only a comment");
  ASSERT_TRUE(none.Ok());
  EXPECT_FALSE(none->has_value());
  auto empty = NewRR("");
  ASSERT_TRUE(empty.Ok());
  EXPECT_FALSE(empty->has_value());
}

TEST(Zone, Errors) {
  struct Case {
    std::string text;
    // A fragment expected in the message; an empty one marks a text that must parse.
    const char* error;
  } cases[] = {
      {"$INCLUDE /etc/passwd", "$INCLUDE is not allowed"},
      {"x. A 1.2.3", "bad A address"},
      {"x. A ::1", "bad A address"},
      {"x. AAAA 1.2.3.4", "bad AAAA address"},
      {"x. AAAA fe80::1%eth0", "bad AAAA address"},
      {"x. MX 70000 m.", "bad MX preference"},
      {"x. MX 10", "missing MX exchange"},
      {"x. A 1.2.3.4 extra", "extra text"},
      {"x. FOO 1", "unknown record type"},
      {"x. aaaa ::1", "unknown record type"},
      {"x. 60", "missing record type"},
      {"  A 1.2.3.4", "without owner"},
      {"x. TXT \"open", "unterminated"},
      {"x. SOA a. b. ( 1 2 3 4 5", "unbalanced"},
      {"x. A 1.2.3.4 )", "unbalanced"},
      {"x. HTTPS 1 . alpn", "needs a value"},
      {"x. HTTPS 1 . port=99999", "bad svcb port"},
      {"x. HTTPS 1 . port=1 port=2", "repeated svcb key"},
      {"x. HTTPS 1 . ipv4hint=::1", "bad ipv4hint"},
      {"x. HTTPS 1 . frob=1", "unknown svcb key"},
      {"x. HTTPS 1 . ech=***", "bad ech"},
      {"x. OPT \\# 0", ""},
      {"x. OPT 1", "no master-file form"},
      {"x. CAA 0 issue \"ca\"", "\\# length hex"},
      {"x. TYPE5000 \\# 3 0102", "not 3 bytes"},
      {"x. A \\# 3 010203", "bad generic data"},
      {"x. TXT \"\\999\"", "bad escape"},
      {std::string(64, 'a') + " A 1.2.3.4", "bad name"},
      {"$FOO bar", "unknown directive"},
      {"\"x\" A 1.2.3.4", "not quoted"},
      {"x. CNAME \"y.\"", "not quoted"},
  };
  for (const auto& c : cases) {
    auto got = NewRR(c.text);
    if (std::string_view(c.error).empty()) {
      EXPECT_TRUE(got.Ok()) << c.text;  // OPT in generic form is opaque data
      continue;
    }
    ASSERT_FALSE(got.Ok()) << c.text;
    EXPECT_NE(got.Err().Text().find(c.error), std::string::npos) << c.text << ": " << got.Err().Text();
    EXPECT_NE(got.Err().Text().find("line 1"), std::string::npos) << got.Err().Text();
  }
  ZoneParser p("a. A 1.2.3.4\n\nb. A 1.2.3\n");
  ASSERT_TRUE(p.Next().Ok());
  auto bad = p.Next();
  ASSERT_FALSE(bad.Ok());
  EXPECT_NE(bad.Err().Text().find("line 3"), std::string::npos) << bad.Err().Text();
}

}  // namespace
}  // namespace velkor::dns::message
