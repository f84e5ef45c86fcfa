/*
 * Pins the JSON form of the generated records by comparing exact strings, so member order, number
 * format and error wording are part of what is checked. Records are filled through their setters,
 * written with WriteJSON and parsed back by ReadJSON, whose result converts to true on failure.
 * The last test goes through the general codec instead, where a shared pointer stands for a
 * record. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "data/records.h"
#include "json/json.h"

namespace data {
namespace {

TEST(DataJSON, WritesSchemaNamesAndLeavesZeroValuesOut) {
  struct Case {
    std::string name;
    std::function<std::string()> write;
    std::string want;
  };
  std::vector<Case> cases = {
      {"optional present false is written, plain false is not",
       [] {
         ProfileState s;
         // Presence decides here: active set to false vanishes, while allow_local_routes and
         // tcp_connections are written although they hold false and zero.
         s.set_active(false);
         s.set_allow_local_routes(false);
         s.set_titleid("t1");
         s.set_profileid("p1");
         s.set_tcp_connections(0);
         return WriteJSON(s);
       },
       R"({"titleId":"t1","profileId":"p1","tcp_connections":0,"allow_local_routes":false})"},
      {"enums as numbers, 64-bit integers plain, bytes as Base64",
       [] {
         CMSMessage m;
         m.set_type(UPDATE_GET_NODES);
         // The explicit length 2 is needed because the text starts with a zero byte, which would
         // otherwise end it. The bytes 00 ff become AP8= in Base64.
         m.set_payload(std::string("\x00\xff", 2));
         // Too large for a double to hold exactly, so a detour through floating point would change
         // the last digits.
         m.set_timestamp(1700000000123456789);
         return WriteJSON(m);
       },
       R"({"type":4353,"payload":"AP8=","timestamp":1700000000123456789})"},
      {"maps as objects sorted by key, nested records as objects",
       [] {
         // Key b is inserted before a, so insertion order alone cannot produce the expected text.
         UserData u;
         (*u.mutable_title_states())["b"].set_titleid("b");
         (*u.mutable_title_states())["a"].set_active(true);
         u.mutable_update()->mutable_last_update_at()->set_seconds(5);
         return WriteJSON(u);
       },
       R"({"title_states":{"a":{"active":true},"b":{"titleId":"b"}},"update":{"last_update_at":{"seconds":5}}})"},
      {"capitalised names as they stand",
       [] {
         ClientInfo c;
         c.set_isp("Net");
         c.set_asn(64500);
         c.set_latitude(1.5);
         return WriteJSON(c);
       },
       R"({"ISP":"Net","Latitude":1.5,"ASN":64500})"},
      {"an empty record is an empty object", [] { return WriteJSON(Title()); }, "{}"},
      {"JSON has no NaN: a singular one is left out like a zero",
       [] {
         Node n;
         // NaN compares unequal to zero, so a plain test against zero would not leave it out.
         n.set_latitude(std::numeric_limits<double>::quiet_NaN());
         n.set_longitude(-0.5);
         return WriteJSON(n);
       },
       R"({"longitude":-0.5})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.write(), c.want) << c.name;
}

TEST(DataJSON, ReadsBackWhatItWritesAndNotesListKeys) {
  ClientSettings s;
  s.set_route_accuracy(OPTIMIZE_ACCURACY_HIGH);
  s.add_multi_internet_interfaces("eth0");
  s.set_dualstack(false);
  auto* irs = s.add_interface_route_settings();
  irs->set_interface("wlan0");
  irs->set_udp_routes(2);
  ClientSettings back;
  std::set<std::string> keys;
  ASSERT_FALSE(ReadJSON(WriteJSON(s), &back, &keys));
  // Comparing the serialised bytes covers the nested route settings as well as the plain fields.
  EXPECT_EQ(back.SerializeAsString(), s.SerializeAsString());
  // The two lists are noted, while set scalars such as route_accuracy are not.
  EXPECT_EQ(keys, (std::set<std::string>{"interface_route_settings", "multi_internet_interfaces"}));

  // An empty list differs from a missing one only in the noted keys.
  ClientSettings empty;
  keys.clear();
  // A null leaves theme unset, and an unknown member is skipped without an error even when it
  // holds an object.
  ASSERT_FALSE(ReadJSON(R"({"backup_interfaces":[],"theme":null,"unknown":{"x":1}})", &empty, &keys));
  EXPECT_EQ(keys, std::set<std::string>{"backup_interfaces"});
  EXPECT_FALSE(empty.has_theme());
  EXPECT_EQ(empty.backup_interfaces_size(), 0);

  Node n;
  ASSERT_FALSE(ReadJSON(R"({"id":"n1","city":{"en":"Oslo"},"flags":39,"ipv6":""})", &n));
  EXPECT_EQ(n.city().at("en"), "Oslo");
  EXPECT_EQ(static_cast<int>(n.flags()), 39);  // a bit set, not one enumeration value
  // An empty string still counts as present and is written back below, where flags comes last
  // although the input had it before ipv6.
  EXPECT_TRUE(n.has_ipv6());
  EXPECT_EQ(WriteJSON(n), R"({"id":"n1","city":{"en":"Oslo"},"ipv6":"","flags":39})");
}

TEST(DataJSON, BadInputIsAClearErrorAndLosesNothingAlreadyRead) {
  struct Case {
    std::string text;
    std::string want;
  };
  // The error names the record, then the field, then the index inside a list, as in regions[0].
  // Text that is no object or ends early is reported against the record alone.
  std::vector<Case> cases = {
      {R"({"active":"yes"})",
       "read data.ProfileState: active: json: cannot unmarshal string where true or false is expected (type bool)"},
      {R"({"tcp_connections":-1})",
       "read data.ProfileState: tcp_connections: json: cannot unmarshal number -1 into type uint32"},
      {R"({"regions":"eu"})", "read data.ProfileState: regions: a list is expected"},
      {R"({"regions":[1]})",
       "read data.ProfileState: regions[0]: json: cannot unmarshal number where a string is expected (type string)"},
      {R"([1])", "read data.ProfileState: an object is expected"},
      {R"({"titleId":)", "read data.ProfileState: unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    ProfileState s;
    auto err = ReadJSON(c.text, &s);
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err.Text(), c.want) << c.text;
  }
  CMSMessage m;
  auto err = ReadJSON(R"({"payload":"**"})", &m);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "read data.CMSMessage: payload: illegal base64 data");
}

TEST(DataNames, EnumerationsPrintTheirNamesOrNumbers) {
  EXPECT_EQ(Name(UPDATE_SESSION), "UPDATE_SESSION");
  EXPECT_EQ(Name(BROADCAST_PROFILE_DELETE), "BROADCAST_PROFILE_DELETE");
  EXPECT_EQ(Name(UPDATE_TYPE_NODE_GROUPS), "UPDATE_TYPE_NODE_GROUPS");
  // Open enumerations: an unlisted number survives a round trip.
  SMCMessage m;
  // The cast puts a number into the field that the enumeration does not list; Name then falls back
  // to its decimal digits.
  m.set_type(static_cast<ServerMessage>(9999));
  SMCMessage back;
  ASSERT_TRUE(back.ParseFromString(m.SerializeAsString()));
  EXPECT_EQ(static_cast<int>(back.type()), 9999);
  EXPECT_EQ(Name(back.type()), "9999");
  EXPECT_NE(Text(back).find("9999"), std::string::npos);
}

TEST(DataJSON, RecordsTravelThroughTheCodecAsReferences) {
  auto profile = std::make_shared<Profile>();
  profile->set_id("p1");
  profile->set_rule("{}");
  // The rule field holds bytes, so the two characters {} come out as the Base64 text e30= and not
  // as a nested object.
  std::string text = *velkor::json::Marshal(profile);
  EXPECT_EQ(text, R"({"id":"p1","rule":"e30="})");
  std::shared_ptr<ProfileState> state;
  // The pointer starts out null, so the codec has to create the record before filling it.
  ASSERT_FALSE(velkor::json::Unmarshal(R"({"profileId":"p2","mode":10})", &state));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->profileid(), "p2");
  EXPECT_EQ(state->mode(), ROUTING_MODE_DIRECT);
  std::shared_ptr<ProfileState> none;
  // A null pointer is written as null, unlike an empty record, which gives {}.
  EXPECT_EQ(*velkor::json::Marshal(none), "null");
}

}  // namespace
}  // namespace data
