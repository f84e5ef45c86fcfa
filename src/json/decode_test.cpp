/*
 * Runs JSON texts through Unmarshal, UnmarshalContext and UnmarshalDisallowUnknownFields, then
 * compares the filled destination and the exact error text. Record destinations name their keys
 * through a JSONDescribe overload beside the type, while hook types receive the raw text or the
 * decoded string themselves. An Error tests true when it holds a failure, so ASSERT_FALSE around a
 * decode means that it succeeded. Several tests decode repeatedly into one destination, so what an
 * earlier call left there is part of the next check and the statement order matters.
 */
#include "json/decode.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>

#include "common/exceptions/exceptions.h"
#include "json/encode.h"
#include "json/scanner.h"

namespace velkor::json::decode_test {

using common::exceptions::Cast;
using common::exceptions::New;

struct Small {
  int32_t a = 0;
  int64_t b = 0;
};
inline void JSONDescribe(Record<Small>& r) {
  r.Name("Small");
  r.Field("A", &Small::a, "a");
  r.Field("B", &Small::b, "b");
}

TEST(Decode, TypeErrorCarriesPathAndOthersStillFill) {
  Small s;
  Error err = Unmarshal(R"({"a":"x","b":2})", &s);
  ASSERT_TRUE(err);
  // The text before the first colon is the path to the value; the rest is the type error's own
  // message.
  EXPECT_EQ(err.Text(), "a: json: cannot unmarshal string where a number is expected (type int32)");
  // Cast still finds the typed error although the message now starts with a path.
  const auto* te = Cast<UnmarshalTypeError>(err);
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->Value(), "string");
  // Offsets count bytes up to the end of the refused value: "x" fills bytes 5 to 7, so the offset
  // is 8.
  EXPECT_EQ(te->Offset(), 8);
  // A type mismatch is remembered while decoding goes on, so the later key is still stored.
  EXPECT_EQ(s.b, 2);
}

TEST(Decode, UnknownFieldsRefusedOnRequest) {
  Small s;
  Error err = UnmarshalDisallowUnknownFields(R"({"a":1,"b\u0022":2,"zz":3,"b":4})", &s);
  ASSERT_TRUE(err);
  // The path shows the decoded key as it is, while the message quotes and escapes it.
  EXPECT_EQ(err.Text(), "b\": json: unknown field \"b\\\"\"");
  EXPECT_EQ(s.a, 1);
  EXPECT_EQ(s.b, 4);
  // The plain entry point skips unknown keys without an error.
  EXPECT_FALSE(Unmarshal(R"({"a":1,"zz":3})", &s));
}

struct Listen {
  std::string listen;
  int port = 0;
};
inline void JSONDescribe(Record<Listen>& r) {
  r.Name("Listen");
  r.Field("Listen", &Listen::listen, "listen");
  r.Field("Port", &Listen::port, "port");
}

TEST(Decode, FoldedKeyMatch) {
  Listen l;
  // Neither key has the declared case, yet both match their fields, even with unknown fields
  // refused.
  ASSERT_FALSE(UnmarshalDisallowUnknownFields(R"({"Listen":"::","PORT":8})", &l));
  EXPECT_EQ(l.listen, "::");
  EXPECT_EQ(l.port, 8);
}

// A hook that decodes its own content with the codec, passing the context on.
struct Server {
  std::string server;
  int server_port = 0;
};
inline void JSONDescribe(Record<Server>& r) {
  r.Name("Server");
  r.Field("Server", &Server::server, "server");
  r.Field("ServerPort", &Server::server_port, "server_port");
}

// Contexts are looked up by this key object, so the test and the hook must both use it.
const runtime::ContextKey<std::string> kTag;

// Decodes its raw text into options with a nested UnmarshalContext call. The nested error carries
// a path relative to this value, and wrap decides whether the outer decoder sees that error
// directly or behind another message.
struct Outbound {
  Server options;
  bool wrap = false;
  std::string seen;
  Error UnmarshalJSONContext(const Context& ctx, std::string_view raw) {
    // Get returns null when the context has no such key, which leaves seen as it was.
    if (const std::string* tag = ctx.Get(kTag)) seen = *tag;
    Error err = UnmarshalContext(ctx, raw, &options);
    if (err && wrap) return common::exceptions::Cause(err, "bad outbound");
    return err;
  }
};

struct Config {
  std::vector<Outbound> outbounds;
};
inline void JSONDescribe(Record<Config>& r) {
  r.Name("Config");
  r.Field("Outbounds", &Config::outbounds, "outbounds");
}

TEST(Decode, HookErrorsJoinIntoOnePath) {
  const char* doc = R"({"outbounds":[{"server":"a"},{"server":1}]})";
  Config c;
  Context ctx = runtime::WithValue(Context(), kTag, std::string("ctx-1"));
  Error err = UnmarshalContext(ctx, doc, &c);
  ASSERT_TRUE(err);
  // The hook's error began with "server", and the outer decoder put "outbounds[1]" in front with a
  // dot, giving a single path.
  EXPECT_EQ(err.Text(), "outbounds[1].server: json: cannot unmarshal number where a string is expected (type string)");
  ASSERT_EQ(c.outbounds.size(), 2u);
  EXPECT_EQ(c.outbounds[0].seen, "ctx-1");
  EXPECT_EQ(c.outbounds[0].options.server, "a");

  Config w;
  // The elements exist before decoding so that wrap can be set on the second. The expected text
  // depends on the decoder reusing existing list elements instead of replacing them.
  w.outbounds.resize(2);
  w.outbounds[1].wrap = true;
  err = Unmarshal(doc, &w);
  ASSERT_TRUE(err);
  // With a message in between, the two paths cannot merge: the outer path comes first, then the
  // added message, then the inner path.
  EXPECT_EQ(err.Text(),
            "outbounds[1]: bad outbound: server: json: cannot unmarshal number where a string is expected (type string)");
  EXPECT_EQ(w.outbounds[1].seen, "");  // an empty context, never a missing one
}

struct Rules {
  std::vector<std::vector<int>> rules;
};
inline void JSONDescribe(Record<Rules>& r) {
  r.Name("Rules");
  r.Field("Rules", &Rules::rules, "rules");
}

struct Action {
  int action = 0;
};
inline void JSONDescribe(Record<Action>& r) {
  r.Name("Action");
  r.Field("Action", &Action::action, "action");
}

TEST(Decode, PathTexts) {
  Rules r;
  Error err = Unmarshal(R"({"rules":[[],[],[],[1,"x"]]})", &r);
  ASSERT_TRUE(err);
  // Indexes follow a key or another index without a dot; a dot comes only before a key.
  EXPECT_EQ(err.Text(), "rules[3][1]: json: cannot unmarshal string where a number is expected (type int32)");
  std::vector<Action> actions;
  err = Unmarshal(R"([{},{},{"action":true}])", &actions);
  ASSERT_TRUE(err);
  // A path that starts in a list begins with the bracket itself.
  EXPECT_EQ(err.Text(), "[2].action: json: cannot unmarshal bool where a number is expected (type int32)");
  int64_t top = 0;
  err = Unmarshal(R"("x")", &top);
  ASSERT_TRUE(err);
  // A value at the top of the document has no path, so the message stands alone.
  EXPECT_EQ(err.Text(), "json: cannot unmarshal string where a number is expected (type int64)");
  Any any;
  // 1e999 is valid JSON but beyond the range of a double, so it fails on conversion and not as a
  // syntax error.
  err = Unmarshal(R"({"a":[1,1e999]})", &any);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "a[1]: json: cannot unmarshal number 1e999 into type float64");
}

// Keeps the exact text handed to the hook, so a test can see what the decoder passes on.
struct Hooked {
  std::string got;
  int calls = 0;
  Error UnmarshalJSON(std::string_view raw) {
    calls++;
    got.assign(raw);
    return Error();
  }
};

struct Holder {
  std::unique_ptr<Hooked> ref;
  Hooked value;
};
inline void JSONDescribe(Record<Holder>& r) {
  r.Name("Holder");
  r.Field("Ref", &Holder::ref, "ref");
  r.Field("Value", &Holder::value, "value");
}

TEST(Decode, NullAndHooks) {
  Holder h;
  h.ref = std::make_unique<Hooked>();
  ASSERT_FALSE(Unmarshal(R"({"ref":null,"value":null})", &h));
  // For null input FindHook stops at the reference, which is then set to null; the hook behind it
  // is not called.
  EXPECT_EQ(h.ref, nullptr);
  // A hook held by value has no reference to clear, so it receives the text null and decides for
  // itself.
  EXPECT_EQ(h.value.got, "null");
  ASSERT_FALSE(Unmarshal(R"({"ref":{ "x" : [1] },"value":"s\n"})", &h));
  ASSERT_NE(h.ref, nullptr);
  // The hook gets the value's source text with its inner spaces. The reference was null after the
  // first decode, so a new object had to be allocated.
  EXPECT_EQ(h.ref->got, R"({ "x" : [1] })");
  // Strings reach a JSON hook still quoted and escaped, unlike a text hook, which gets the decoded
  // content.
  EXPECT_EQ(h.value.got, R"("s\n")");
}

TEST(Decode, InvalidDocumentLeavesDestinationUntouched) {
  Small s;
  s.a = 7;
  // Only the closing brace is missing. The value for a comes earlier and is well formed, yet s.a
  // stays 7, so syntax is checked before anything is stored.
  Error err = Unmarshal(R"({"a":1,"b":2)", &s);
  ASSERT_TRUE(err);
  EXPECT_NE(Cast<SyntaxError>(err), nullptr);
  EXPECT_EQ(s.a, 7);
  EXPECT_EQ(s.b, 0);
}

TEST(Decode, ListsAndArrays) {
  std::array<int, 2> two{};
  ASSERT_FALSE(Unmarshal("[1,2,3]", &two));
  // Elements beyond a fixed array's length are dropped without an error.
  EXPECT_EQ(two, (std::array<int, 2>{1, 2}));
  std::array<int, 3> three{9, 9, 9};
  ASSERT_FALSE(Unmarshal("[1]", &three));
  // Slots that the document does not reach are zeroed, so the old nines do not survive.
  EXPECT_EQ(three, (std::array<int, 3>{1, 0, 0}));
  std::optional<std::vector<int>> absent;
  ASSERT_FALSE(Unmarshal("[]", &absent));
  // An empty list still makes the optional present; null, tested below, makes it absent.
  ASSERT_TRUE(absent.has_value());
  EXPECT_TRUE(absent->empty());
  std::vector<int> list{5, 5, 5};
  // One trailing comma is accepted in lists, and in objects just below. The old third element is
  // cut off.
  ASSERT_FALSE(Unmarshal("[1,2,]", &list));
  EXPECT_EQ(list, (std::vector<int>{1, 2}));
  Small s;
  ASSERT_FALSE(Unmarshal(R"({"a":1,})", &s));
  EXPECT_EQ(s.a, 1);
  ASSERT_FALSE(Unmarshal("null", &absent));
  EXPECT_FALSE(absent.has_value());
}

TEST(Decode, Numbers) {
  struct Case {
    std::string doc;
    std::string err;
  };
  int32_t i = 0;
  Error err = Unmarshal("1.5", &i);
  EXPECT_EQ(Cast<UnmarshalTypeError>(err)->Value(), "number 1.5");
  uint8_t u = 0;
  err = Unmarshal("300", &u);
  // 300 does not fit 8 bits: FitsUint compares it with 1 << 8, which is 256.
  EXPECT_EQ(err.Text(), "json: cannot unmarshal number 300 into type uint8");
  // from_chars takes no minus sign for unsigned types, so ParseUint already refuses this text.
  err = Unmarshal("-1", &u);
  EXPECT_EQ(Cast<UnmarshalTypeError>(err)->Value(), "number -1");
  int8_t i8 = 0;
  ASSERT_FALSE(Unmarshal("-128", &i8));
  // The lowest value must pass: for 8 bits FitsInt computes a limit of 128 and accepts -128 to
  // 127.
  EXPECT_EQ(i8, -128);
  float f = 0;
  ASSERT_FALSE(Unmarshal("0.1", &f));
  EXPECT_EQ(f, 0.1f);
  // The largest float is about 3.4e38, so this overflows, while the tiny 1e-50 below is accepted
  // and becomes zero.
  err = Unmarshal("1e39", &f);
  EXPECT_EQ(Cast<UnmarshalTypeError>(err)->Value(), "number 1e39");
  ASSERT_FALSE(Unmarshal("1e-50", &f));
  EXPECT_EQ(f, 0.0f);
  double d = 0;
  ASSERT_FALSE(Unmarshal("-2.5e3", &d));
  EXPECT_EQ(d, -2500);
  uint64_t big = 0;
  // This value would be rounded if it went through a double, so it has to be parsed as an integer.
  ASSERT_FALSE(Unmarshal("18446744073709551615", &big));
  EXPECT_EQ(big, UINT64_MAX);

  Number n;
  ASSERT_FALSE(Unmarshal("12.50", &n));
  // Number keeps the literal as written, including the final zero. A quoted string is accepted too
  // if its content is a number.
  EXPECT_EQ(n.String(), "12.50");
  ASSERT_FALSE(Unmarshal("\"-3\"", &n));
  EXPECT_EQ(*n.Int64(), -3);
  err = Unmarshal("\"abc\"", &n);
  EXPECT_EQ(err.Text(), "json: invalid number literal, trying to unmarshal \"\\\"abc\\\"\" into Number");
  // Number holds any literal; range and integer form are checked only on conversion.
  EXPECT_FALSE(Number("1e400").Float64().Ok());
  EXPECT_FALSE(Number("1.5").Int64().Ok());
}

TEST(Decode, UntypedValues) {
  Any v;
  ASSERT_FALSE(Unmarshal(R"({"a":[1,"x",true,null,{"b":2.5}],"n":-0})", &v));
  const Object* obj = v.Get<Object>();
  ASSERT_NE(obj, nullptr);
  const Array* arr = obj->at("a").Get<Array>();
  ASSERT_NE(arr, nullptr);
  ASSERT_EQ(arr->size(), 5u);
  // Untyped numbers arrive as double, even when written as integers.
  EXPECT_EQ(*(*arr)[0].Get<double>(), 1.0);
  EXPECT_EQ(*(*arr)[1].Get<std::string>(), "x");
  EXPECT_EQ(*(*arr)[2].Get<bool>(), true);
  // A null element is kept as an empty value, so the list still has five entries.
  EXPECT_TRUE((*arr)[3].Empty());
  EXPECT_EQ(*(*arr)[4].Get<Object>()->at("b").Get<double>(), 2.5);
  // Minus zero equals zero, so only the sign bit shows that the sign was kept.
  EXPECT_TRUE(std::signbit(*obj->at("n").Get<double>()));
}

// An untyped value holding a reference to itself is decoded into as it
// stands (replacing the reference) instead of being followed round for ever.
TEST(Decode, UntypedValueReferringToItself) {
  struct Case {
    const char* in;
    bool through_reference;  // decode into the reference rather than the value
  } cases[] = {{R"({"a":1})", false}, {R"({"a":1})", true}, {"null", false}, {"null", true}};
  for (const auto& c : cases) {
    auto self = std::make_shared<Any>();
    *self = Any(self);
    // A second owner is needed because decoding null through the reference resets self, and the
    // value must stay reachable to break its cycle at the end.
    std::shared_ptr<Any> keep = self;
    Error err = c.through_reference ? Unmarshal(c.in, &self) : Unmarshal(c.in, self.get());
    ASSERT_FALSE(err) << c.in << ": " << err.String();
    if (std::string_view(c.in) == "null") {
      // null empties the value, or sets the reference itself to null.
      if (c.through_reference) {
        EXPECT_EQ(self, nullptr);
      } else {
        EXPECT_TRUE(self->Empty());
      }
    } else {
      // The existing value is refilled in place; no new one is allocated.
      ASSERT_EQ(self, keep);
      const Object* obj = self->Get<Object>();
      ASSERT_NE(obj, nullptr) << c.through_reference;
      EXPECT_EQ(*obj->at("a").Get<double>(), 1.0);
    }
    keep->Reset();  // no cycle left behind whatever happened
  }
}

TEST(Decode, Strings) {
  std::string s;
  ASSERT_FALSE(Unmarshal(R"("a\u00e9\ud83d\ude00\n\/")", &s));
  EXPECT_EQ(s, "a\xc3\xa9\xf0\x9f\x98\x80\n/");
  ASSERT_FALSE(Unmarshal(R"("\ud800x")", &s));
  // A lone surrogate becomes U+FFFD, bytes ef bf bd, and the x after it is kept. The invalid raw
  // byte below is treated alike.
  EXPECT_EQ(s, "\xef\xbf\xbdx");
  ASSERT_FALSE(Unmarshal("\"a\xff\"", &s));
  EXPECT_EQ(s, "a\xef\xbf\xbd");
  std::vector<uint8_t> bytes;
  ASSERT_FALSE(Unmarshal(R"("aGk=")", &bytes));
  EXPECT_EQ(bytes, (std::vector<uint8_t>{'h', 'i'}));
  Error err = Unmarshal(R"("a*Gk")", &bytes);
  // The position counts from zero within the string's content, so the star is at 1.
  EXPECT_EQ(err.Text(), "illegal base64 data at input byte 1");
  // Byte lists also accept an ordinary list of numbers, not just base64.
  ASSERT_FALSE(Unmarshal("[1,2]", &bytes));
  EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 2}));
}

// The k: prefix proves that a map key went through the hook, and std::map needs the ordering.
struct Key {
  std::string v;
  Error UnmarshalText(std::string_view text) {
    if (text == "bad") return New("bad key");
    v = "k:" + std::string(text);
    return Error();
  }
  bool operator<(const Key& o) const { return v < o.v; }
};

TEST(Decode, Maps) {
  std::map<int, std::string> byint;
  Error err = Unmarshal(R"({"1":"a","x":"b","2":"c"})", &byint);
  ASSERT_TRUE(err);
  // A key that cannot be converted costs only its own entry; the entries before and after it are
  // stored.
  EXPECT_EQ(err.Text(), "x: json: cannot unmarshal number x into type int32");
  EXPECT_EQ(byint, (std::map<int, std::string>{{1, "a"}, {2, "c"}}));
  std::map<Key, int> bykey;
  ASSERT_FALSE(Unmarshal(R"({"a":1,"a":2})", &bykey));
  ASSERT_EQ(bykey.size(), 1u);
  EXPECT_EQ(bykey.begin()->first.v, "k:a");
  // Both keys convert to k:a, and the later value replaces the earlier one.
  EXPECT_EQ(bykey.begin()->second, 2);
  err = Unmarshal(R"({"bad":1})", &bykey);
  EXPECT_EQ(err.Text(), "bad key");  // a text hook error stops decoding, without a path
  std::map<std::string, int> m{{"old", 1}};
  ASSERT_FALSE(Unmarshal("null", &m));
  EXPECT_TRUE(m.empty());
  // The key type is neither a string nor an integer and has no text hook, so the whole object is
  // refused.
  std::map<std::array<int, 1>, int> unsupported;
  err = Unmarshal(R"({"a":1})", &unsupported);
  EXPECT_EQ(err.Text(), "json: cannot unmarshal object into type map[[1]int32]int32");
}

struct Quoted {
  int n = 0;
  bool b = false;
  std::string s;
  std::unique_ptr<double> f;
};
inline void JSONDescribe(Record<Quoted>& r) {
  r.Name("Quoted");
  r.Field("N", &Quoted::n, "n,string");
  r.Field("B", &Quoted::b, "b,string");
  r.Field("S", &Quoted::s, "s,string");
  r.Field("F", &Quoted::f, "f,string");
}

TEST(Decode, StringOption) {
  Quoted q;
  // With the string option the JSON value sits inside a string. For s this means two layers: the
  // outer string holds "hi" with its quotes, and decoding that gives hi.
  ASSERT_FALSE(Unmarshal(R"({"n":"12","b":"true","s":"\"hi\"","f":"2.5"})", &q));
  EXPECT_EQ(q.n, 12);
  EXPECT_TRUE(q.b);
  EXPECT_EQ(q.s, "hi");
  ASSERT_NE(q.f, nullptr);
  EXPECT_EQ(*q.f, 2.5);
  // A bare null is accepted despite the option and clears the reference.
  ASSERT_FALSE(Unmarshal(R"({"f":null})", &q));
  EXPECT_EQ(q.f, nullptr);
  Error err = Unmarshal(R"({"n":12})", &q);
  EXPECT_EQ(err.Text(),
            "n: json: invalid use of ,string struct tag, trying to unmarshal unquoted value into int32");
  err = Unmarshal(R"({"b":"maybe"})", &q);
  // Content that does not parse as the field's type is reported without a path, unlike the
  // unquoted value above.
  EXPECT_EQ(err.Text(), "json: invalid use of ,string struct tag, trying to unmarshal \"maybe\" into bool");
  err = Unmarshal(R"({"s":"plain"})", &q);
  EXPECT_EQ(err.Text(), "json: invalid use of ,string struct tag, trying to unmarshal \"plain\" into string");
}

struct Inner {
  int x = 0;
};
inline void JSONDescribe(Record<Inner>& r) {
  r.Name("Inner");
  r.Field("X", &Inner::x, "x");
}
struct Embeds {
  std::unique_ptr<Inner> pub;
  int y = 0;
};
inline void JSONDescribe(Record<Embeds>& r) {
  r.Name("Embeds");
  r.Embed("Inner", &Embeds::pub);
  r.Field("Y", &Embeds::y, "y");
}
struct Hidden {
  std::unique_ptr<Inner> priv;
};
inline void JSONDescribe(Record<Hidden>& r) {
  r.Name("Hidden");
  r.PrivateEmbed("inner", &Hidden::priv);
}

TEST(Decode, EmbeddedReferences) {
  Embeds e;
  // The key x belongs to the embedded record, so its null reference must be allocated before the
  // value can be stored.
  ASSERT_FALSE(Unmarshal(R"({"x":3,"y":4})", &e));
  ASSERT_NE(e.pub, nullptr);
  EXPECT_EQ(e.pub->x, 3);
  Hidden h;
  Error err = Unmarshal(R"({"x":3})", &h);
  // A privately embedded record behind a null reference is not allocated; the key fails and the
  // reference stays null.
  EXPECT_EQ(err.Text(), "x: json: cannot set embedded pointer to unexported struct: Inner");
  EXPECT_EQ(h.priv, nullptr);
}

TEST(Decode, InvalidDestination) {
  Small* none = nullptr;
  EXPECT_EQ(Unmarshal("{}", none).Text(), "json: Unmarshal(nil *Small)");
  EXPECT_EQ(Unmarshal("{}", nullptr).Text(), "json: Unmarshal(nil)");
  // Syntax is reported ahead of the bad destination, so a broken document gives a SyntaxError even
  // here.
  EXPECT_NE(Cast<SyntaxError>(Unmarshal("{", nullptr)), nullptr);
}

// A text hook's own type error stops decoding and names the record field.
struct BadText {
  Error UnmarshalText(std::string_view) {
    return Error(std::make_shared<UnmarshalTypeError>("string", TypeOf<int>(), 0));
  }
};
struct WithBadText {
  Small inner;
  BadText t;
};
inline void JSONDescribe(Record<WithBadText>& r) {
  r.Name("WithBadText");
  r.Field("Inner", &WithBadText::inner, "inner");
  r.Field("T", &WithBadText::t, "t");
}

TEST(Decode, StoppingTypeErrorNamesTheField) {
  WithBadText w;
  // The key inner comes twice, on either side of the failing hook. The first fills a; the second
  // would fill b if decoding went on.
  Error err = Unmarshal(R"({"inner":{"a":1},"t":"x","inner":{"b":2}})", &w);
  EXPECT_EQ(err.Text(), "json: cannot unmarshal string where a number is expected (field WithBadText.t of type int32)");
  EXPECT_EQ(w.inner.a, 1);
  EXPECT_EQ(w.inner.b, 0);  // decoding stopped
}

// Values nested 10,000 deep are destroyed by recursion; unoptimised test
// frames under a sanitizer need more than the main thread's stack for it.
void OnLargeStack(void (*body)()) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 256 << 20 is 256 MiB.
  pthread_attr_setstacksize(&attr, 256u << 20);
  pthread_t t;
  // The body travels as the thread's argument and is cast back to a function pointer before the
  // call. If the thread cannot start, the assertion returns and the body never runs.
  ASSERT_EQ(pthread_create(
                &t, &attr,
                [](void* fn) -> void* {
                  reinterpret_cast<void (*)()>(fn)();
                  return nullptr;
                },
                reinterpret_cast<void*>(body)),
            0);
  // Waiting here keeps the body's checks inside the running test.
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(Decode, DeepDocuments) { OnLargeStack(+[] {
  std::string doc = std::string(10000, '[') + std::string(10000, ']');
  Any v;
  ASSERT_FALSE(Unmarshal(doc, &v));
  const Array* a = v.Get<Array>();
  // There are 10,000 nested lists. After 9,999 steps inward, a is the innermost one, which is
  // empty.
  for (int i = 0; i < 9999; i++) {
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->size(), 1u);
    a = (*a)[0].Get<Array>();
  }
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->empty());
  std::string objs;
  for (int i = 0; i < 10000; i++) objs += "{\"a\":";
  objs += "1";
  objs += std::string(10000, '}');
  ASSERT_FALSE(Unmarshal(objs, &v));
  objs.pop_back();
  std::vector<int> ints;
  // Dropping one closing brace and the five characters of one opening {"a": leaves 9,999 objects.
  // The added list brings the depth back to 10,000, and the decoder must get past all of it to
  // report the mismatch at [0].
  Error err = Unmarshal("[" + objs.substr(5) + "]", &ints);
  EXPECT_EQ(err.Text(), "[0]: json: cannot unmarshal object where a number is expected (type int32)");
}); }

}  // namespace velkor::json::decode_test

namespace velkor::json::decode_test {

// Has both JSON hooks; FindHook asks for the one without a context first, so that one must win.
struct BothHooks {
  std::string which;
  Error UnmarshalJSON(std::string_view) {
    which = "plain";
    return Error();
  }
  Error UnmarshalJSONContext(const Context&, std::string_view) {
    which = "context";
    return Error();
  }
};
// The context hook must win over the text hook, even for a string, which both could take.
struct CtxAndText {
  std::string which;
  Error UnmarshalJSONContext(const Context&, std::string_view) {
    which = "context";
    return Error();
  }
  Error UnmarshalText(std::string_view) {
    which = "text";
    return Error();
  }
};

TEST(Decode, HookPrecedence) {
  BothHooks b;
  ASSERT_FALSE(Unmarshal(R"("x")", &b));
  EXPECT_EQ(b.which, "plain");
  CtxAndText c;
  ASSERT_FALSE(Unmarshal(R"("x")", &c));
  EXPECT_EQ(c.which, "context");
  // A text hook alone refuses non-strings with a type error.
  Key k;
  Error err = Unmarshal("12", &k);
  EXPECT_EQ(err.Text(), "json: cannot unmarshal number where a string is expected (type " + TypeOf<Key>()->name + ")");
  err = Unmarshal("[1]", &k);
  EXPECT_EQ(err.Text(), "json: cannot unmarshal array where a string is expected (type " + TypeOf<Key>()->name + ")");
}

}  // namespace velkor::json::decode_test
