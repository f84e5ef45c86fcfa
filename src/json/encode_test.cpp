/*
 * Compares the text and errors from Marshal, MarshalContext and Encoder with exact expected
 * strings. Record inputs are paired with a JSONDescribe overload that lists their fields and tag
 * options, while hook types supply their own output. Many cases go through M, which turns success
 * and failure alike into one string. Encoder cases write to a StringWriter or a failing writer,
 * then check what reached it.
 */
#include "json/encode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/exceptions/exceptions.h"
#include "json/decode.h"
#include "json/scanner.h"

namespace velkor::json::encode_test {

using common::exceptions::Cast;
using common::exceptions::New;

struct Opt {
  std::string name;
  int port = 0;
};
inline void JSONDescribe(Record<Opt>& r) {
  r.Name("Opt");
  r.Field("Name", &Opt::name, "name,omitempty");
  r.Field("Port", &Opt::port, "port");
}

// Failures become "ERR " plus the error text, so one table row can expect either outcome. The
// const reference selects the Marshal overload that passes addressable as false.
std::string M(const auto& v) {
  Result<std::string> out = Marshal(v);
  return out.Ok() ? *out : "ERR " + out.Err().Text();
}

TEST(Encode, Table) {
  EXPECT_EQ(M(Opt{}), R"({"port":0})");
  EXPECT_EQ(M(std::map<std::string, int>{{"b", 1}, {"a", 2}, {"10", 3}}), R"({"10":3,"a":2,"b":1})");
  // Integer keys are ordered by their text, not their number: "-1", "10", "9", since '1' sorts
  // before '9'.
  EXPECT_EQ(M(std::map<int, bool>{{10, true}, {9, false}, {-1, true}}), R"({"-1":true,"10":true,"9":false})");
  EXPECT_EQ(M(std::string("a<b")), R"("a\u003cb")");
  EXPECT_EQ(M(std::string("\b\f\n\r\t\x01\"\\")), R"("\u0008\u000c\n\r\t\u0001\"\\")");
  EXPECT_EQ(M(std::string("\xe2\x80\xa8\xe2\x80\xa9")), R"("\u2028\u2029")");
  EXPECT_EQ(M(std::string("a\xff\x7f\xc3\xa9")), "\"a\\ufffd\x7f\xc3\xa9\"");
  // Exponent form starts at 1e21 for large values and is used for 1e-7, while 0.000001 is still
  // written out in full.
  EXPECT_EQ(M(1e21), "1e+21");
  EXPECT_EQ(M(1e-7), "1e-7");
  EXPECT_EQ(M(0.000001), "0.000001");
  EXPECT_EQ(M(123456789.0), "123456789");
  EXPECT_EQ(M(-0.0), "-0");
  // A float is shortened at its own width; widened to double first, 0.1f would print as
  // 0.10000000149011612.
  EXPECT_EQ(M(0.1f), "0.1");
  EXPECT_EQ(M(1e21f), "1e+21");
  EXPECT_EQ(M(1.5e-7f), "1.5e-7");
  EXPECT_EQ(M(5e-324), "5e-324");
  EXPECT_EQ(M(std::numeric_limits<double>::quiet_NaN()), "ERR json: unsupported value: NaN");
  EXPECT_EQ(M(-std::numeric_limits<float>::infinity()), "ERR json: unsupported value: -Inf");
  EXPECT_EQ(M(int8_t(-5)), "-5");
  EXPECT_EQ(M(uint64_t(18446744073709551615ull)), "18446744073709551615");
  EXPECT_EQ(M(std::optional<std::vector<uint8_t>>()), "null");
  // Byte vectors are written as base64. Four bytes make one full group, "aGkh", and a last group
  // holding one byte, "AA==".
  EXPECT_EQ(M(std::vector<uint8_t>{'h', 'i', '!', 0}), R"("aGkhAA==")");
  EXPECT_EQ(M(std::vector<int>{}), "[]");
  EXPECT_EQ(M(std::array<int, 2>{1, 2}), "[1,2]");
  EXPECT_EQ(M(std::unique_ptr<int>()), "null");
  EXPECT_EQ(M(Any()), "null");
  EXPECT_EQ(M(Any(std::string("x"))), R"("x")");
  EXPECT_EQ(M(Number("1.50")), "1.50");
  EXPECT_EQ(M(Number("")), "0");
  EXPECT_EQ(M(Number("1.")), "ERR json: invalid number literal \"1.\"");
  EXPECT_EQ(M(RawMessage()), "null");
  EXPECT_EQ(M(RawMessage(" [ 1 , 2 ] ")), "[1,2]");
  struct Unknown {};
  EXPECT_EQ(M(Unknown{}).rfind("ERR json: unsupported type: ", 0), 0u);
  // The map is empty and still fails, so the key type itself is refused, not a particular key.
  EXPECT_EQ(M(std::map<std::array<int, 1>, int>{}), "ERR json: unsupported type: map[[1]int32]int32");
}

struct QuotedRec {
  bool b = true;
  int i = 3;
  double f = 1.5;
  std::string s = "a";
  std::unique_ptr<int> p = std::make_unique<int>(4);
  std::vector<int> l{1};
};
inline void JSONDescribe(Record<QuotedRec>& r) {
  r.Name("QuotedRec");
  r.Field("B", &QuotedRec::b, "b,string");
  r.Field("I", &QuotedRec::i, "i,string");
  r.Field("F", &QuotedRec::f, "f,string");
  r.Field("S", &QuotedRec::s, "s,string");
  r.Field("P", &QuotedRec::p, "p,string");
  r.Field("L", &QuotedRec::l, "l,string");
}

// The string option wraps the finished JSON text in quotes, so the string a becomes "a" and is
// then quoted again with escapes. It reaches the int behind the reference, but the list ignores it
// and stays [1].
TEST(Encode, StringOption) {
  EXPECT_EQ(M(QuotedRec{}), R"({"b":"true","i":"3","f":"1.5","s":"\"a\"","p":"4","l":[1]})");
}

struct Empties {
  bool b = false;
  int i = 0;
  double f = -0.0;
  std::string s;
  std::vector<int> l;
  std::map<std::string, int> m;
  std::unique_ptr<int> p;
  Any a;
  Opt rec;
  std::optional<std::vector<int>> present = std::vector<int>{};
};
inline void JSONDescribe(Record<Empties>& r) {
  r.Name("Empties");
  r.Field("B", &Empties::b, ",omitempty");
  r.Field("I", &Empties::i, ",omitempty");
  r.Field("F", &Empties::f, ",omitempty");
  r.Field("S", &Empties::s, ",omitempty");
  r.Field("L", &Empties::l, ",omitempty");
  r.Field("M", &Empties::m, ",omitempty");
  r.Field("P", &Empties::p, ",omitempty");
  r.Field("A", &Empties::a, ",omitempty");
  r.Field("Rec", &Empties::rec, ",omitempty");
  r.Field("Present", &Empties::present, ",omitempty");
}

// Negative zero counts as empty. A record does not, even when its own fields are zero, and neither
// does an optional that holds an empty list. The tags start with a comma and give no name, so the
// keys are the declared names, such as "Rec".
TEST(Encode, OmitEmpty) { EXPECT_EQ(M(Empties{}), R"({"Rec":{"port":0},"Present":[]})"); }

struct JSONHook {
  std::string out;
  Error err;
  // Returns the text unchecked, which lets a test hand the encoder malformed JSON.
  Result<std::string> MarshalJSON() const {
    if (err) return err;
    return out;
  }
};

const runtime::ContextKey<std::string> kTag;

struct CtxHook {
  Result<std::string> MarshalJSONContext(const Context& ctx) const {
    const std::string* tag = ctx.Get(kTag);
    if (tag == nullptr) return New("no tag");
    return "\"" + *tag + "\"";
  }
};

// The hook returns plain text; quoting and escaping are left to the encoder. The operator< is what
// lets this type be a std::map key.
struct TextHook {
  std::string v;
  Result<std::string> MarshalText() const {
    if (v == "bad") return New("bad text");
    return "t<" + v + ">";
  }
  bool operator<(const TextHook& o) const { return v < o.v; }
};

TEST(Encode, Hooks) {
  EXPECT_EQ(M(JSONHook{" { \"a\" : [ 1 , \"<\" ] } ", {}}), R"({"a":[1,"\u003c"]})");
  // The hook itself succeeds, but its text is cut short. The syntax error is wrapped in a
  // MarshalerError, and Cast finds both through the chain.
  Result<std::string> out = Marshal(JSONHook{"{", {}});
  ASSERT_FALSE(out.Ok());
  const auto* me = Cast<MarshalerError>(out.Err());
  ASSERT_NE(me, nullptr);
  EXPECT_NE(Cast<SyntaxError>(out.Err()), nullptr);
  EXPECT_EQ(out.Err().Text(),
            "json: error calling MarshalJSON for type " + TypeOf<JSONHook>()->name + ": unexpected end of JSON input");
  EXPECT_EQ(M(CtxHook{}), "ERR json: error calling MarshalJSONContext for type " + TypeOf<CtxHook>()->name +
                              ": no tag");
  EXPECT_EQ(M(TextHook{"a&b"}), R"("t\u003ca\u0026b\u003e")");
  EXPECT_EQ(M(TextHook{"bad"}),
            "ERR json: error calling MarshalText for type " + TypeOf<TextHook>()->name + ": bad text");
  using TextMap = std::map<TextHook, int>;
  EXPECT_EQ(M(TextMap{{{"b"}, 1}, {{"a"}, 2}}), R"({"t\u003ca\u003e":2,"t\u003cb\u003e":1})");
  // A failing key hook is reported against the map type, with the hook's message in quotes, unlike
  // a failing value.
  EXPECT_EQ(M(TextMap{{{"bad"}, 1}}),
            "ERR json: encoding error for type \"" + TypeOf<TextMap>()->name +
                "\": \"bad text\"");
}

// The same vector is encoded under two contexts, so output that depends on the context must not be
// remembered per type or value.
TEST(Encode, ContextPerCall) {
  Context a = runtime::WithValue(Context(), kTag, std::string("one"));
  Context b = runtime::WithValue(Context(), kTag, std::string("two"));
  std::vector<CtxHook> v(2);
  EXPECT_EQ(*MarshalContext(a, v), R"(["one","one"])");
  EXPECT_EQ(*MarshalContext(b, v), R"(["two","two"])");
  StringWriter w;
  Encoder enc(b, &w);
  // Encode returns an Error, which tests true on failure, so ASSERT_FALSE means success.
  ASSERT_FALSE(enc.Encode(v));
  EXPECT_EQ(w.out, "[\"two\",\"two\"]\n");
}

// A hook declared only on the reference (non-const) form.
struct RefHook {
  int v = 0;
  Result<std::string> MarshalJSON() { return std::string("\"hooked\""); }
};
inline void JSONDescribe(Record<RefHook>& r) {
  r.Name("RefHook");
  r.Field("V", &RefHook::v, "v");
}
struct HasRefHook {
  RefHook h;
};
inline void JSONDescribe(Record<HasRefHook>& r) {
  r.Name("HasRefHook");
  r.Field("H", &HasRefHook::h, "h");
}

// Modifiability passes down from the outer value: through &rec the field's non-const hook runs,
// while a const rec falls back to the plain fields. Map values take that fallback too, so list
// elements are the exception.
TEST(Encode, ReferenceOnlyHooks) {
  HasRefHook rec;
  EXPECT_EQ(*Marshal(&rec), R"({"h":"hooked"})");
  EXPECT_EQ(*Marshal(rec), R"({"h":{"v":0}})");
  EXPECT_EQ(*Marshal(RefHook{}), R"({"v":0})");
  std::vector<RefHook> list(1);
  EXPECT_EQ(*Marshal(list), R"(["hooked"])");  // list elements are modifiable
  std::map<std::string, RefHook> map{{"k", {}}};
  EXPECT_EQ(*Marshal(map), R"({"k":{"v":0}})");
}

TEST(Encode, EncoderIndentAndEscape) {
  StringWriter w;
  Encoder enc(&w);
  enc.SetIndent("", "  ");
  std::map<std::string, std::vector<int>> v{{"a", {1, 2}}};
  ASSERT_FALSE(enc.Encode(v));
  EXPECT_EQ(w.out, "{\n  \"a\": [\n    1,\n    2\n  ]\n}\n");
  StringWriter w2;
  Encoder plain(&w2);
  ASSERT_FALSE(plain.Encode(std::string("a<b")));
  EXPECT_EQ(w2.out, "\"a\\u003cb\"\n");
}

struct FailingWriter : Writer {
  int calls = 0;
  Error Write(std::string_view) override {
    calls++;
    return New("disk full");
  }
};

// A write error is kept: the second Encode returns it without calling the writer, which is why
// calls stays at 1. An encoding error is not kept, so the same encoder can go on to write 1 after
// refusing NaN.
TEST(Encode, WriteErrorIsStickyEncodingErrorIsNot) {
  FailingWriter fw;
  Encoder enc(&fw);
  EXPECT_EQ(enc.Encode(1).Text(), "disk full");
  EXPECT_EQ(enc.Encode(2).Text(), "disk full");
  EXPECT_EQ(fw.calls, 1);
  StringWriter w;
  Encoder ok(&w);
  EXPECT_TRUE(ok.Encode(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_EQ(w.out, "");  // no partial output
  EXPECT_FALSE(ok.Encode(1));
  EXPECT_EQ(w.out, "1\n");
}

struct Node {
  int v = 0;
  std::shared_ptr<Node> next;
};
inline void JSONDescribe(Record<Node>& r) {
  r.Name("Node");
  r.Field("V", &Node::v, "v");
  r.Field("Next", &Node::next, "next,omitempty");
}

TEST(Encode, CycleIsRefused) {
  auto a = std::make_shared<Node>();
  // The node now owns itself, so its reference count cannot reach zero until next is reset.
  a->next = a;
  Result<std::string> out = Marshal(a);
  ASSERT_FALSE(out.Ok());
  EXPECT_EQ(out.Err().Text(), "json: unsupported value: encountered a cycle via *Node");
  a->next.reset();  // break the cycle
  // Two distinct nodes in a chain must still encode, so meeting the Node type again is not by
  // itself a cycle.
  auto b = std::make_shared<Node>();
  b->next = std::make_shared<Node>();
  EXPECT_EQ(*Marshal(b), R"({"v":0,"next":{"v":0}})");
}

}  // namespace velkor::json::encode_test

namespace velkor::json::encode_test {

// Each round opens an array and an object, giving 4000 nested levels. The input has no spaces and
// one key per object, so the output must equal it exactly.
TEST(Encode, DeepValuesDoNotOverflowTheStack) {
  std::string doc;
  for (int i = 0; i < 2000; i++) doc += "[{\"a\":";
  doc += "1";
  for (int i = 0; i < 2000; i++) doc += "}]";
  Any v;
  ASSERT_FALSE(Unmarshal(doc, &v));
  Result<std::string> out = Marshal(v);
  ASSERT_TRUE(out.Ok()) << out.Err().Text();
  EXPECT_EQ(*out, doc);
}

// Values written through their hooks count as empty when they equal their
// zero value, or when they say so themselves.
struct Span {
  int64_t ns = 0;
  // The extra "0" makes hook output recognisable: ns of 3 gives 30, where the plain number would
  // be 3.
  Result<std::string> MarshalJSON() const { return std::to_string(ns) + "0"; }
  bool operator==(const Span&) const = default;
};
struct Few {
  std::vector<int> v;
  bool Empty() const { return v.empty(); }
  Result<std::string> MarshalJSON() const { return std::string("\"few\""); }
};
struct HookedEmpties {
  Span span;
  Few few;
};
inline void JSONDescribe(Record<HookedEmpties>& r) {
  r.Field("Span", &HookedEmpties::span, "span,omitempty");
  r.Field("Few", &HookedEmpties::few, "few,omitempty");
}

TEST(Encode, OmitEmptyHookedValues) {
  // A zero Span would write "00", which is not valid JSON, so the emptiness check has to drop the
  // field before its hook output is used.
  EXPECT_EQ(M(HookedEmpties{}), "{}");
  EXPECT_EQ(M(HookedEmpties{Span{3}, Few{{1}}}), R"({"span":30,"few":"few"})");
}

}  // namespace velkor::json::encode_test
