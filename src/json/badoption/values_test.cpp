/*
 * Checks configuration value types by round trip: JSON text is read through a small helper, then
 * the stored value, the text written back, or both are compared with what is expected. An Error
 * converts to true when it holds a failure, so ASSERT_FALSE around a read means success. Variables
 * are reused between reads, so several checks depend on what the previous read left behind, such
 * as the list that null must not change. Header names and fallback values are checked on the built
 * results instead.
 */
#include <gtest/gtest.h>

#include "json/badoption/addr.h"
#include "json/badoption/listable.h"

namespace velkor::json::badoption {
namespace {

using common::netip::ParseAddr;
using common::netip::ParsePrefix;

template <class T>
Error Read(std::string_view text, T* v) {
  return json::Unmarshal(text, v);
}

TEST(Listable, OneOrMany) {
  Listable<std::string> s;
  ASSERT_FALSE(Read("\"a\"", &s));
  EXPECT_EQ(s.Values(), (std::vector<std::string>{"a"}));
  EXPECT_EQ(*json::Marshal(s), "\"a\"");  // one element goes out without brackets
  ASSERT_FALSE(Read("[\"a\",\"b\"]", &s));
  EXPECT_EQ(s.Values(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*json::Marshal(s), "[\"a\",\"b\"]");
  ASSERT_FALSE(Read("null", &s));
  EXPECT_EQ(s.size(), 2u);  // null leaves the list as it was
  ASSERT_FALSE(Read("[\"\"]", &s));
  EXPECT_EQ(s.Values(), (std::vector<std::string>{""}));
  // A number is neither a string nor a list of strings. The expected " | " shows that the text
  // joins the failures of both attempts.
  Error both = Read("5", &s);
  ASSERT_TRUE(both);
  EXPECT_NE(both.Text().find(" | "), std::string::npos) << both.Text();
  // Never given, given empty, given with values.
  Listable<uint16_t> ports;
  EXPECT_EQ(*json::Marshal(ports), "null");
  ASSERT_FALSE(Read("[]", &ports));
  EXPECT_TRUE(ports.IsSet());
  EXPECT_EQ(*json::Marshal(ports), "[]");
  // Reading "[]" back must give a list equal to one that was set but empty, so that state survives
  // a round trip.
  Listable<uint16_t> again;
  ASSERT_FALSE(Read(*json::Marshal(ports), &again));
  EXPECT_EQ(again, ports);
}

TEST(Listable, ZeroValueIsStillAValue) {
  // A single zero value is a condition, not nothing.
  Listable<uint16_t> ports;
  ASSERT_FALSE(Read("0", &ports));
  EXPECT_EQ(ports.Values(), (std::vector<uint16_t>{0}));
  Listable<std::string> s;
  ASSERT_FALSE(Read("\"\"", &s));
  EXPECT_EQ(s.Values(), (std::vector<std::string>{""}));
}

TEST(Addresses, ReadWriteAndDefaults) {
  Addr a;
  ASSERT_FALSE(Read("\"fe80::1%eth0\"", &a));
  EXPECT_EQ(*json::Marshal(a), "\"fe80::1%eth0\"");
  ASSERT_FALSE(Read("\"::ffff:1.2.3.4\"", &a));
  EXPECT_EQ(*json::Marshal(a), "\"::ffff:1.2.3.4\"");
  EXPECT_TRUE(Read("\"1.2.3\"", &a));
  EXPECT_TRUE(Read("7", &a));
  Prefix p;
  ASSERT_FALSE(Read("\"10.1.2.3/8\"", &p));
  EXPECT_EQ(*json::Marshal(p), "\"10.1.2.3/8\"");  // host bits kept
  EXPECT_TRUE(Read("\"10.1.2.3\"", &p));
  Prefixable q;
  // A bare IPv4 address becomes a /32 prefix, and that full length is dropped again on writing.
  ASSERT_FALSE(Read("\"192.168.1.1\"", &q));
  EXPECT_EQ(q.prefix, ParsePrefix("192.168.1.1/32").Value());
  EXPECT_EQ(*json::Marshal(q), "\"192.168.1.1\"");
  ASSERT_FALSE(Read("\"10.0.0.0/8\"", &q));
  EXPECT_EQ(*json::Marshal(q), "\"10.0.0.0/8\"");
  // The zone "%3" is lost here, as the result equals plain fe80::1/128.
  ASSERT_FALSE(Read("\"fe80::1%3\"", &q));
  EXPECT_EQ(q.prefix, ParsePrefix("fe80::1/128").Value());
  Prefixable r;
  Error err = Read("\"nonsense\"", &r);
  EXPECT_EQ(err.Text(), ParsePrefix("nonsense").Err().Text());
  auto def = ParseAddr("127.0.0.1").Value();
  EXPECT_EQ(Build(std::optional<Addr>(), def), def);
  EXPECT_EQ(Build(std::optional<Addr>(Addr{ParseAddr("::1").Value()}), def), ParseAddr("::1").Value());
  EXPECT_EQ(Build(std::optional<Prefixable>(), ParsePrefix("0.0.0.0/0").Value()), ParsePrefix("0.0.0.0/0").Value());
}

TEST(HTTPHeader, CanonicalNames) {
  HTTPHeader h;
  ASSERT_FALSE(json::Unmarshal("{\"content-type\":\"a\",\"Content-Type\":[\"b\",\"c\"],\"x y\":\"z\"}", &h));
  auto built = BuildHeader(h);
  ASSERT_EQ(built.size(), 2u);
  // Both spellings fold into one key, giving 1 + 2 = 3 values. The name with a space stays as
  // written.
  EXPECT_EQ(built["Content-Type"].size(), 3u);
  EXPECT_EQ(built["x y"], (std::vector<std::string>{"z"}));
  EXPECT_EQ(CanonicalHeaderKey("x-FORWARDED-for"), "X-Forwarded-For");
  EXPECT_TRUE(BuildHeader(HTTPHeader()).empty());
}

}  // namespace
}  // namespace velkor::json::badoption
