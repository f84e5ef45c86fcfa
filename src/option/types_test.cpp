/*
 * Checks the option types through the JSON codec, the way a configuration would reach them. Three
 * helpers carry most cases: one reads a value, one returns the text of a reading error and one
 * writes a value back. The cases pin accepted spellings, exact error texts, the form chosen for
 * writing and what a failed reading leaves behind. The last test puts the same types inside a list
 * wrapper that also takes a single element.
 */
#include "option/types.h"

#include <gtest/gtest.h>

#include "common/base64/base64.h"
#include "json/badoption/listable.h"
#include "json/json.h"

namespace velkor::option {
namespace {

// Returns the error's text, which the tests expect to be non-empty for refused input. The target
// is a local copy, so what the reading stored is not visible to the caller.
template <class T>
std::string ReadErr(std::string_view text, T v = T()) {
  Error err = json::Unmarshal(text, &v);
  return err.Text();
}

// A failed reading is recorded but does not stop the test; the caller goes on with whatever v then
// holds.
template <class T>
T Read(std::string_view text) {
  T v{};
  Error err = json::Unmarshal(text, &v);
  EXPECT_FALSE(err) << text << ": " << err.Text();
  return v;
}

// The streamed message is evaluated only when the expectation fails, so Err() is not asked of a
// good result.
template <class T>
std::string Write(const T& v) {
  auto got = json::Marshal(v);
  EXPECT_TRUE(got.Ok()) << got.Err().Text();
  return got.Ok() ? *got : "";
}

TEST(DomainStrategy, NamesAndErrors) {
  EXPECT_EQ(Read<DomainStrategy>("\"as_is\"").value, 0);
  EXPECT_EQ(Read<DomainStrategy>("\"\"").value, 0);
  EXPECT_EQ(Read<DomainStrategy>("\"ipv6_only\"").value, 4);
  EXPECT_EQ(Write(DomainStrategy{0}), "\"\"");
  EXPECT_EQ(Write(DomainStrategy{1}), "\"prefer_ipv4\"");
  EXPECT_EQ(ReadErr<DomainStrategy>("\"IPv4_only\""), "unknown domain strategy: IPv4_only");
  EXPECT_FALSE(ReadErr<DomainStrategy>("3").empty());  // the codec's type error
  // Called directly, the method gives its bare text; through the codec, on the next line, only a
  // substring is required, which leaves room for words added around it.
  EXPECT_EQ(DomainStrategy{9}.MarshalJSON().Err().Text(), "unknown domain strategy: 9");
  EXPECT_NE(json::Marshal(DomainStrategy{9}).Err().Text().find("unknown domain strategy: 9"), std::string::npos);
  EXPECT_THROW((void)DomainStrategy{9}.String(), PanicException);
  // A failed reading keeps the previous value.
  DomainStrategy d{2};
  // An Error tests true when reading failed, so EXPECT_TRUE here demands the refusal.
  EXPECT_TRUE(json::Unmarshal("\"nope\"", &d));
  EXPECT_EQ(d.value, 2);
}

TEST(NetworkList, NamesOrderAndDefaults) {
  EXPECT_EQ(Read<NetworkList>("\"tcp\"").Build(), (std::vector<std::string>{"tcp"}));
  // The repeated "udp" must survive: the list is stored as given, neither sorted nor reduced to
  // distinct names.
  NetworkList both = Read<NetworkList>("[\"udp\",\"tcp\",\"udp\"]");
  EXPECT_EQ(both.value, "udp\ntcp\nudp");
  // Writing gives the stored text as one string with escaped line feeds, not the list that was
  // read.
  EXPECT_EQ(Write(both), "\"udp\\ntcp\\nudp\"");
  EXPECT_EQ(ReadErr<NetworkList>("\"TCP\""), "unknown network: TCP");
  // An empty string counts as one unknown name, while null and an empty list below give no names
  // and so lead to both defaults.
  EXPECT_EQ(ReadErr<NetworkList>("\"\""), "unknown network: ");
  EXPECT_EQ(Read<NetworkList>("null").Build(), (std::vector<std::string>{"tcp", "udp"}));
  EXPECT_EQ(Read<NetworkList>("[]").value, "");
}

TEST(DNSQueryType, NumbersNamesAndErrors) {
  EXPECT_EQ(Read<DNSQueryType>("28").value, 28);
  EXPECT_EQ(Read<DNSQueryType>("\"AAAA\"").value, 28);
  EXPECT_EQ(Read<DNSQueryType>("\"HTTPS\"").value, 65);
  // The quotes belong to the expected text because this error repeats the raw JSON, unlike the
  // name errors of the other types.
  EXPECT_EQ(ReadErr<DNSQueryType>("\"aaaa\""), "unknown DNS query type: \"aaaa\"");
  EXPECT_EQ(ReadErr<DNSQueryType>("70000"), "unknown DNS query type: 70000");
  EXPECT_EQ(ReadErr<DNSQueryType>("-1"), "unknown DNS query type: -1");
  EXPECT_EQ(Write(DNSQueryType{999}), "999");
  EXPECT_EQ(Write(DNSQueryType{28}), "\"AAAA\"");
  EXPECT_EQ(DNSQueryType{999}.String(), "999");
  EXPECT_EQ(DNSQueryType{65}.String(), "HTTPS");
}

TEST(NetworkAndInterface, NamesAndErrors) {
  EXPECT_EQ(Read<NetworkStrategy>("\"hybrid\"").value, constant::NetworkStrategyHybrid);
  EXPECT_FALSE(ReadErr<NetworkStrategy>("2").empty());
  EXPECT_EQ(ReadErr<NetworkStrategy>("\"Hybrid\""), "unknown network strategy: Hybrid");
  // A strategy without a name is written as its number inside a string, since the writer marshals
  // String() and not the number.
  EXPECT_EQ(Write(NetworkStrategy{constant::NetworkStrategy{7}}), "\"7\"");
  EXPECT_EQ(Read<InterfaceType>("\"wifi\"").Build(), constant::InterfaceTypeWIFI);
  EXPECT_EQ(Read<InterfaceType>("\"ethernet\"").Build(), constant::InterfaceTypeEthernet);
  EXPECT_EQ(ReadErr<InterfaceType>("\"Wifi\""), "unknown interface type: Wifi");
  EXPECT_EQ(Write(InterfaceType{constant::InterfaceTypeCellular}), "\"cellular\"");
}

TEST(DNSRCode, NumbersNamesAndErrors) {
  EXPECT_EQ(Read<DNSRCode>("3").value, 3);
  EXPECT_EQ(Read<DNSRCode>("\"NXDOMAIN\"").value, 3);
  EXPECT_EQ(Read<DNSRCode>("\"NOTIMPL\"").value, 4);
  EXPECT_EQ(Write(DNSRCode{4}), "\"NOTIMP\"");
  // Unlike the strategy above, a response code without a name is written as a bare JSON number.
  EXPECT_EQ(Write(DNSRCode{4095}), "4095");
  EXPECT_EQ(ReadErr<DNSRCode>("\"nxdomain\""), "unknown rcode: nxdomain");
  EXPECT_FALSE(ReadErr<DNSRCode>("true").empty());
  EXPECT_EQ(Build(std::nullopt), 0);
  EXPECT_EQ(Build(DNSRCode{5}), 5);
}

TEST(DNSRecordOptions, TextForm) {
  auto rec = Read<DNSRecordOptions>("\"example.com. IN A 1.2.3.4\"");
  ASSERT_TRUE(rec.Build());
  EXPECT_EQ(rec.Build()->Hdr.Ttl, 3600u);
  EXPECT_FALSE(rec.FromBase64());
  // The TTL missing from the input appears as 3600, and tabs separate the fields. Reading this
  // text back must give an equal value, and equality includes the base64 flag.
  EXPECT_EQ(Write(rec), "\"example.com.\\t3600\\tIN\\tA\\t1.2.3.4\"");
  EXPECT_EQ(Read<DNSRecordOptions>(Write(rec)), rec);
  auto none = Read<DNSRecordOptions>("\"; only a comment\"");
  EXPECT_FALSE(none.Build());
  EXPECT_NE(ReadErr<DNSRecordOptions>("\"x. A 1.2.3\""), "");
  EXPECT_FALSE(ReadErr<DNSRecordOptions>("5").empty());
}

TEST(DNSRecordOptions, BinaryForm) {
  // The codec's own packing is the oracle for the base64 form.
  auto rr = dns::message::NewRR("a.example. 60 IN AAAA 2001:db8::1").Value().value();
  // Len gives the size to pack into; the whole vector is then encoded, so the packed record is
  // expected to fill it.
  std::vector<uint8_t> wire(rr.Len());
  ASSERT_TRUE(dns::message::PackRR(rr, wire).Ok());
  std::string text = "\"" + common::base64::Encode(wire) + "\"";
  auto rec = Read<DNSRecordOptions>(text);
  ASSERT_TRUE(rec.Build());
  EXPECT_TRUE(rec.FromBase64());
  EXPECT_EQ(*rec.Build(), rr);
  EXPECT_EQ(Write(rec), text);  // written back in base64
  EXPECT_EQ(ReadErr<DNSRecordOptions>("\"AAAA\""), "parse binary DNS record");  // one base64 word: always binary
  EXPECT_EQ(ReadErr<DNSRecordOptions>("\"\""), "parse binary DNS record");
  DNSRecordOptions keep = rec;
  // The refused text decodes as base64 but does not unpack, and both the record and its flag must
  // stay as they were.
  EXPECT_TRUE(json::Unmarshal("\"AAAA\"", &keep));
  EXPECT_EQ(keep, rec);
}

TEST(UDPOverTCPOptions, BoolAndObjectForms) {
  auto t = Read<UDPOverTCPOptions>("true");
  EXPECT_TRUE(t.Enabled);
  EXPECT_EQ(t.Version, 0);
  EXPECT_EQ(Write(t), "true");
  EXPECT_EQ(Write(Read<UDPOverTCPOptions>("{\"enabled\":true,\"version\":2}")), "true");
  auto v1 = Read<UDPOverTCPOptions>("{\"enabled\":true,\"version\":1}");
  EXPECT_EQ(Write(v1), "{\"enabled\":true,\"version\":1}");
  // A false enabled is left out by omitempty, so only the version remains in the object.
  EXPECT_EQ(Write(UDPOverTCPOptions{false, 1}), "{\"version\":1}");
  // Unknown keys are refused even when the known ones are good.
  EXPECT_FALSE(ReadErr<UDPOverTCPOptions>("{\"enabled\":true,\"other\":1}").empty());
}

TEST(Listable, ZeroValuedNamesAreConditions) {
  // "wifi" is InterfaceType 0 and "None" DNSQueryType 0: alone they still
  // make a one-element list, else the rule would match every network.
  json::badoption::Listable<InterfaceType> types;
  ASSERT_FALSE(json::Unmarshal("\"wifi\"", &types));
  ASSERT_EQ(types.size(), 1u);
  EXPECT_EQ(types.Values()[0].Build(), constant::InterfaceTypeWIFI);
  ASSERT_FALSE(json::Unmarshal("[\"wifi\",\"ethernet\"]", &types));
  EXPECT_EQ(types.size(), 2u);
  EXPECT_EQ(*json::Marshal(types), "[\"wifi\",\"ethernet\"]");
  json::badoption::Listable<DNSQueryType> qtypes;
  // Names and numbers may be mixed in one list; 28 is written back under its name.
  ASSERT_FALSE(json::Unmarshal("[\"A\", 28, \"HTTPS\"]", &qtypes));
  EXPECT_EQ(*json::Marshal(qtypes), "[\"A\",\"AAAA\",\"HTTPS\"]");
  ASSERT_FALSE(json::Unmarshal("\"None\"", &qtypes));
  EXPECT_EQ(qtypes.size(), 1u);
  json::badoption::Listable<DNSRecordOptions> answers;
  // Each record holds spaces but is one JSON string, so two strings must give two elements.
  ASSERT_FALSE(json::Unmarshal("[\"a. A 1.2.3.4\", \"a. AAAA ::1\"]", &answers));
  EXPECT_EQ(answers.size(), 2u);
}

}  // namespace
}  // namespace velkor::option
