/*
 * Checks how a record's key table is built from its description: which members get a key, which
 * ones hide or cancel each other through embedding, and how tag text sets the name and options.
 * Each struct is paired with a JSONDescribe overload that names its members. TypeOf turns that
 * into a field table, which the tests read directly or observe through Marshal and Unmarshal.
 */
#include "json/fields.h"

#include <gtest/gtest.h>

#include "json/decode.h"
#include "json/encode.h"

namespace velkor::json::fields_test {

// Both members claim "x" at the same depth and both by tag, so neither wins and the record ends up
// with no keys.
struct Twin {
  int a = 0;
  int b = 0;
};
inline void JSONDescribe(Record<Twin>& r) {
  r.Name("Twin");
  r.Field("A", &Twin::a, "x");
  r.Field("B", &Twin::b, "x");
}

struct Base {
  std::string name;
  int port = 0;
};
inline void JSONDescribe(Record<Base>& r) {
  r.Name("Base");
  r.Field("Name", &Base::name);
  r.Field("Port", &Base::port);
}

struct Other {
  int port = 0;
};
inline void JSONDescribe(Record<Other>& r) {
  r.Name("Other");
  r.Field("Port", &Other::port);
}

// Differs from Other only in spelling out its key as a tag. At equal depth a tagged name beats an
// untagged one, which decides OuterTagged.
struct TaggedOther {
  int port = 0;
};
inline void JSONDescribe(Record<TaggedOther>& r) {
  r.Name("TaggedOther");
  r.Field("Port", &TaggedOther::port, "Port");
}

// The outer Name hides Base's; Port of Base and Other cancel out.
struct Outer {
  Base base;
  Other other;
  std::string name;
};
inline void JSONDescribe(Record<Outer>& r) {
  r.Name("Outer");
  r.Embed("Base", &Outer::base);
  r.Embed("Other", &Outer::other);
  r.Field("Name", &Outer::name);
}

struct OuterTagged {
  Base base;
  TaggedOther other;
};
inline void JSONDescribe(Record<OuterTagged>& r) {
  r.Name("OuterTagged");
  r.Embed("Base", &OuterTagged::base);
  r.Embed("TaggedOther", &OuterTagged::other);
}

struct Tags {
  int skip = 0;
  int dash = 0;
  int plain = 0;
  std::vector<int> list;
  int quoted = 0;
  std::string bad;
};
inline void JSONDescribe(Record<Tags>& r) {
  r.Name("Tags");
  r.Field("Skip", &Tags::skip, "-");
  // A bare "-" leaves a member out, while the comma here makes "-" the key itself.
  r.Field("Dash", &Tags::dash, "-,");
  r.Field("Plain", &Tags::plain, ",omitempty");
  r.Field("List", &Tags::list, "list,string");
  r.Field("Quoted", &Tags::quoted, "q,string");
  r.Field("Bad", &Tags::bad, "a\\b,omitempty");
}

// Embeds itself through a pointer, so collecting the fields must stop at a type already visited.
// The outer v hides the deeper ones.
struct Self {
  int v = 0;
  std::unique_ptr<Self> self;
};
inline void JSONDescribe(Record<Self>& r) {
  r.Name("Self");
  r.Field("V", &Self::v, "v");
  r.Embed("Self", &Self::self);
}

struct Empty {};
inline void JSONDescribe(Record<Empty>& r) { r.Name("Empty"); }

std::vector<std::string> Keys(const TypeInfo* t) { return ObjectKeys(t); }

TEST(Fields, DominanceAndCancellation) {
  EXPECT_TRUE(Keys(TypeOf<Twin>()).empty());
  EXPECT_EQ(Keys(TypeOf<Outer>()), (std::vector<std::string>{"Name"}));
  EXPECT_EQ(Keys(TypeOf<OuterTagged>()), (std::vector<std::string>{"Name", "Port"}));
  const Field* port = TypeOf<OuterTagged>()->Fields().Lookup("Port");
  ASSERT_NE(port, nullptr);
  // The path counts described members from zero: entry 1 of OuterTagged is TaggedOther, and entry
  // 0 of that is Port.
  EXPECT_EQ(port->index, (std::vector<int>{1, 0}));

  Twin t;
  EXPECT_EQ(*Marshal(t), "{}");
  // A cancelled key is treated as unknown, not as a match for either member.
  Error err = UnmarshalDisallowUnknownFields(R"({"x":1})", &t);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "x: json: unknown field \"x\"");

  Outer o;
  // An Error tests true when it holds a failure, so ASSERT_FALSE means success. The cancelled
  // "Port" is skipped because this decode tolerates unknown keys.
  ASSERT_FALSE(Unmarshal(R"({"Name":"n","Port":5})", &o));
  EXPECT_EQ(o.name, "n");
  EXPECT_EQ(o.base.name, "");
  EXPECT_EQ(o.base.port, 0);
  EXPECT_EQ(o.other.port, 0);

  OuterTagged ot;
  ASSERT_FALSE(Unmarshal(R"({"Name":"n","Port":5})", &ot));
  EXPECT_EQ(ot.base.name, "n");
  EXPECT_EQ(ot.other.port, 5);
  EXPECT_EQ(*Marshal(ot), R"({"Name":"n","Port":5})");
}

TEST(Fields, TagRules) {
  const StructFields& f = TypeOf<Tags>()->Fields();
  std::vector<std::string> keys;
  for (const Field& x : f.list) keys.push_back(x.name);
  EXPECT_EQ(keys, (std::vector<std::string>{"-", "Plain", "list", "q", "Bad"}));
  EXPECT_TRUE(f.Lookup("Plain")->omitEmpty);
  EXPECT_FALSE(f.Lookup("list")->quoted);  // "string" has no effect on a list
  EXPECT_TRUE(f.Lookup("q")->quoted);
  EXPECT_TRUE(f.Lookup("Bad")->omitEmpty);  // invalid name ignored, options kept
  EXPECT_EQ(f.Lookup("Skip"), nullptr);

  Tags t;
  t.dash = 3;
  t.quoted = 7;
  // Plain is 0 and Bad is empty, so omitempty drops both. List lacks that option and is written as
  // [].
  EXPECT_EQ(*Marshal(t), R"({"-":3,"list":[],"q":"7"})");
  ASSERT_FALSE(Unmarshal(R"({"-":4,"Skip":9,"q":"8"})", &t));
  EXPECT_EQ(t.dash, 4);
  EXPECT_EQ(t.skip, 0);
  EXPECT_EQ(t.quoted, 8);
}

TEST(Fields, SelfEmbeddingTerminatesAndEmptyRecord) {
  EXPECT_EQ(Keys(TypeOf<Self>()), (std::vector<std::string>{"v"}));
  EXPECT_TRUE(TypeOf<Empty>()->Fields().list.empty());
  EXPECT_EQ(*Marshal(Empty{}), "{}");
}

TEST(Fields, ObjectKeysFollowsReferences) {
  EXPECT_EQ((ObjectKeys<std::unique_ptr<std::shared_ptr<Base>>>()), (std::vector<std::string>{"Name", "Port"}));
  EXPECT_THROW((ObjectKeys<std::map<std::string, int>>()), PanicException);
  // EXPECT_THROW checks only the exception type, so a second call is needed to compare the text.
  try {
    ObjectKeys<std::map<std::string, int>>();
  } catch (const PanicException& e) {
    EXPECT_STREQ(e.what(), "invalid non-struct input");
  }
}

TEST(Fields, TagNamesAndFolding) {
  EXPECT_TRUE(IsValidTag("a-b_c.d:e"));
  EXPECT_TRUE(IsValidTag("\xc3\xa9t\xc3\xa9 1"));
  EXPECT_FALSE(IsValidTag(""));
  EXPECT_FALSE(IsValidTag("a\"b"));
  EXPECT_FALSE(IsValidTag("a'b"));
  EXPECT_FALSE(IsValidTag("a\\b"));
  TagOptions opts;
  EXPECT_EQ(ParseTag("name,omitempty,string", &opts), "name");
  EXPECT_TRUE(opts.Contains("omitempty"));
  EXPECT_TRUE(opts.Contains("string"));
  // Options match as whole words: "omit" is only a prefix of "omitempty".
  EXPECT_FALSE(opts.Contains("omit"));
}

}  // namespace velkor::json::fields_test
