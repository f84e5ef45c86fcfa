/*
 * Checks the JSON object, array and typed map containers, and the merging of an outer record and a
 * body into one object. Expected output is compared byte for byte, spacing included: these object
 * containers put a space after each of their own colons and commas, while the values inside are
 * written compactly.
 */
#include <gtest/gtest.h>

#include "json/badjson/merge.h"
#include "json/badjson/typed_map.h"
#include "json/badoption/listable.h"

namespace velkor::json::badjson {
namespace {

// Shares the key "tag" with Body, which lets the merge tests show which record wins.
struct Outer {
  std::string type;
  std::string tag;
  int order = 0;
};
void JSONDescribe(Record<Outer>& r) {
  r.Field("Type", &Outer::type, "type");
  r.Field("Tag", &Outer::tag, "tag,omitempty");
  r.Field("Order", &Outer::order, "order,omitempty");
}

// Extra, List and Note lack omitempty, so when they vanish from a result it is the merge that
// dropped them, not the record's own encoding.
struct Body {
  std::string outbound;
  std::string tag;
  std::map<std::string, int> extra;
  std::vector<int> list;
  std::optional<std::string> note;
  int64_t big = 0;
};
void JSONDescribe(Record<Body>& r) {
  r.Field("Outbound", &Body::outbound, "outbound");
  r.Field("Tag", &Body::tag, "tag,omitempty");
  r.Field("Extra", &Body::extra, "extra");
  r.Field("List", &Body::list, "list");
  r.Field("Note", &Body::note, "note");
  r.Field("Big", &Body::big, "big,omitempty");
}

TEST(JSONObject, OrderDuplicatesAndEmptiness) {
  JSONObject o;
  ASSERT_FALSE(o.UnmarshalJSON("{\"b\":1,\"a\":{\"x\":[true,null]},\"b\":\"two\",\"e\":{},\"f\":[[],{}]}"));
  // The repeated "b" keeps its first place but takes its last value. "e" and "f" count as keys,
  // yet are left out of the written text because they hold nothing but empty containers.
  EXPECT_EQ(o.Keys(), (std::vector<std::string>{"b", "a", "e", "f"}));
  EXPECT_EQ(*o.MarshalJSON(), "{\"b\": \"two\", \"a\": {\"x\":[true,null]}}");
  EXPECT_FALSE(o.IsEmpty());
  JSONObject empty;
  ASSERT_FALSE(empty.UnmarshalJSON("{\"e\":{},\"f\":[{}]}"));
  EXPECT_TRUE(empty.IsEmpty());
  EXPECT_EQ(*empty.MarshalJSON(), "{}");
  JSONObject scalars;
  ASSERT_FALSE(scalars.UnmarshalJSON("{\"n\":null,\"f\":false,\"z\":0,\"s\":\"\"}"));
  // Null, false, zero and the empty string are values; only containers without content count as
  // empty.
  EXPECT_FALSE(scalars.IsEmpty());
  EXPECT_EQ(*scalars.MarshalJSON(), "{\"n\": null, \"f\": false, \"z\": 0, \"s\": \"\"}");
}

TEST(JSONObject, Errors) {
  JSONObject o;
  EXPECT_EQ(o.UnmarshalJSON("[1]").Text(), "expected json object start, but starts with [");
  // The message names the token that was read, so the string appears without its quotes.
  EXPECT_EQ(o.UnmarshalJSON("\"x\"").Text(), "expected json object start, but starts with x");
  EXPECT_EQ(o.UnmarshalJSON("5").Text(), "expected json object start, but starts with 5");
  Error nested = o.UnmarshalJSON("{\"a\":{\"b\":[1,}]}}");
  ASSERT_TRUE(nested);
  // Each level adds the key it was decoding, "a" and then "b"; the parser's own text after that is
  // not compared.
  EXPECT_EQ(nested.Text().rfind("decode json object content: decode value for a: decode value for b: ", 0), 0u)
      << nested.Text();
  JSONArray a;
  EXPECT_EQ(a.UnmarshalJSON("{}").Text(), "excepted array start, but got {");
  ASSERT_FALSE(a.UnmarshalJSON("[1,\"x\",{}]"));
  // An array keeps its empty object, where an object would drop such a member.
  EXPECT_EQ(*a.MarshalJSON(), "[1,\"x\",{}]");
}

TEST(Merge, OuterAndBodyShareOneObject) {
  Outer outer{"default", "t1", 3};
  Body body{"direct", "", {}, {}, std::nullopt, 0};
  auto merged = MarshallObjectsContext(Context(), outer, body);
  ASSERT_TRUE(merged.Ok()) << merged.Err().Text();
  // The body's empty tag is omitted, so the outer "t1" stays. The empty extra and list are
  // dropped, but a null note is kept.
  EXPECT_EQ(*merged, "{\"type\": \"default\", \"tag\": \"t1\", \"order\": 3, \"outbound\": \"direct\", \"note\": null}");
  Body second{"direct", "t2", {}, {}, std::string("n"), 0};
  auto again = MarshallObjectsContext(Context(), outer, second);
  // The body's tag replaces the outer value, while the key stays in second place.
  EXPECT_EQ(*again, "{\"type\": \"default\", \"tag\": \"t2\", \"order\": 3, \"outbound\": \"direct\", \"note\": \"n\"}");
  // One record alone is written plainly, with nothing dropped.
  EXPECT_EQ(*MarshallObjectsContext(Context(), body),
            "{\"outbound\":\"direct\",\"extra\":{},\"list\":[],\"note\":null}");
  // Integers above 2^53 pass as 64-bit floats.
  Body big{"d", "", {}, {}, std::nullopt, (int64_t(1) << 53) + 1};
  auto through = MarshallObjectsContext(Context(), outer, big);
  Body back;
  ASSERT_FALSE(UnmarshallExcludedContext(Context(), *through, &outer, &back));
  // 2^53 + 1 is 9007199254740993, which a double cannot hold; it is rounded to 9007199254740992,
  // and that comes back.
  EXPECT_EQ(back.big, int64_t(1) << 53);
}

TEST(Merge, ExcludedKeys) {
  Outer outer;
  Body body;
  ASSERT_FALSE(UnmarshallExcludedContext(Context(), "{\"type\":\"x\",\"tag\":\"a\",\"outbound\":\"o\"}", &outer, &body));
  EXPECT_EQ(body.outbound, "o");
  EXPECT_EQ(body.tag, "");  // claimed by the outer record
  // A key that neither record knows is an error.
  EXPECT_TRUE(UnmarshallExcludedContext(Context(), "{\"type\":\"x\",\"frob\":1}", &outer, &body));
  // With no body, a key the outer record does not claim is refused, and the first one is named.
  EXPECT_EQ(UnmarshallExcludedContext(Context(), "{\"type\":\"x\",\"frob\":1,\"zz\":2}", &outer, nullptr).Text(),
            "unexpected key: frob");
  // Keys with empty containers are dropped before that check, so they pass.
  EXPECT_FALSE(UnmarshallExcludedContext(Context(), "{\"type\":\"x\",\"e\":{},\"f\":[]}", &outer, nullptr));
  // Keys are removed by exact name: "Tag" reaches the body.
  Body cased;
  ASSERT_FALSE(UnmarshallExcludedContext(Context(), "{\"Tag\":\"b\",\"outbound\":\"o\"}", &outer, &cased));
  EXPECT_EQ(cased.tag, "b");
}

TEST(TypedMap, HostsEntries) {
  TypedMap<std::string, badoption::Listable<std::string>> hosts;
  ASSERT_FALSE(hosts.UnmarshalJSON("{\"a.example\":\"1.2.3.4\",\"b.example\":[\"::1\",\"5.6.7.8\"]}"));
  EXPECT_EQ(hosts.Keys(), (std::vector<std::string>{"a.example", "b.example"}));
  EXPECT_EQ(hosts.Get("b.example").first.size(), 2u);
  // A single string is written back as a string and a list as a list.
  EXPECT_EQ(*hosts.MarshalJSON(), "{\"a.example\": \"1.2.3.4\", \"b.example\": [\"::1\",\"5.6.7.8\"]}");
  EXPECT_EQ(hosts.UnmarshalJSON("[]").Text(), "expected json object start, but starts with [");
}

}  // namespace
}  // namespace velkor::json::badjson
