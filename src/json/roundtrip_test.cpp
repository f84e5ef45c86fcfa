// decode(encode(x)) over option-shaped records: embedded records, optional
// fields, lists absent versus present-and-empty, maps, and context hooks that
// pick a typed options record from a registry carried in the context.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "common/exceptions/exceptions.h"
#include "json/json.h"

namespace velkor::json::roundtrip_test {

using common::exceptions::New;

// A value type that reads and writes itself ("5s" or a number of seconds).
struct Seconds {
  int64_t v = 0;
  // Receives the JSON text of one value, so its first byte tells a string from a number. For "5s"
  // with quotes, the string decode yields 5s, the last character is cut, and v becomes 5. A bare 3
  // goes straight to the integer decode.
  Error UnmarshalJSON(std::string_view raw) {
    if (!raw.empty() && raw[0] == '"') {
      std::string s;
      if (Error err = Unmarshal(raw, &s)) return err;
      if (s.empty() || s.back() != 's') return New("bad duration ", s);
      v = std::stoll(s.substr(0, s.size() - 1));
      return Error();
    }
    return Unmarshal(raw, &v);
  }
  // Writes the string form whichever form was read, so an input of 3 comes back as "3s" and stays
  // that way from then on.
  Result<std::string> MarshalJSON() const { return "\"" + std::to_string(v) + "s\""; }
  bool operator==(const Seconds&) const = default;
};

struct ListenOptions {
  std::string listen;
  uint16_t listen_port = 0;
};
inline void JSONDescribe(Record<ListenOptions>& r) {
  r.Name("option.ListenOptions");
  r.Field("Listen", &ListenOptions::listen, "listen,omitempty");
  r.Field("ListenPort", &ListenOptions::listen_port, "listen_port,omitempty");
}

struct DialerOptions {
  std::string detour;
  std::optional<Seconds> connect_timeout;
  std::optional<std::vector<std::string>> domains;  // absent, or present (maybe empty)
};
inline void JSONDescribe(Record<DialerOptions>& r) {
  r.Name("option.DialerOptions");
  r.Field("Detour", &DialerOptions::detour, "detour,omitempty");
  r.Field("ConnectTimeout", &DialerOptions::connect_timeout, "connect_timeout,omitempty");
  r.Field("Domains", &DialerOptions::domains, "domains,omitempty");
}

struct SocksOptions {
  ListenOptions listen;
  // Null by default. The document test expects a dialer key such as "detour" to create the object,
  // although that key sits at the level of the socks record.
  std::unique_ptr<DialerOptions> dialer;
  std::vector<std::string> users;
  std::map<std::string, double> weights;
  // The optional separates false from absent, so omitempty still lets "udp":false through to the
  // output.
  std::optional<bool> udp;
};
inline void JSONDescribe(Record<SocksOptions>& r) {
  r.Name("option.SocksOptions");
  r.Embed("ListenOptions", &SocksOptions::listen);
  r.Embed("DialerOptions", &SocksOptions::dialer);
  r.Field("Users", &SocksOptions::users, "users,omitempty");
  r.Field("Weights", &SocksOptions::weights, "weights,omitempty");
  r.Field("UDP", &SocksOptions::udp, "udp,omitempty");
}

struct DirectOptions {
  DialerOptions dialer;
  std::vector<int> ports;
};
inline void JSONDescribe(Record<DirectOptions>& r) {
  r.Name("option.DirectOptions");
  r.Embed("DialerOptions", &DirectOptions::dialer);
  // Has no omitempty, so an empty list is written as "ports":[] instead of being dropped.
  r.Field("Ports", &DirectOptions::ports, "ports");
}

// The registry that the service object would keep in its base context.
struct Registry {
  // Maps a type word to a function that decodes the remaining members into that type's record and
  // returns it wrapped in Any.
  std::map<std::string, std::function<Result<Any>(const Context&, std::string_view)>> types;
};
// The stored value is itself a shared_ptr, so Get yields a pointer to a pointer, hence the
// (*reg)->types in Outbound.
const runtime::ContextKey<std::shared_ptr<Registry>> kRegistry;

template <class T>
void Register(Registry& reg, const std::string& name) {
  reg.types[name] = [](const Context& ctx, std::string_view raw) -> Result<Any> {
    T v;
    // Unknown keys are refused here even when the outer call was the tolerant one. That is why
    // "bogus" fails in the error test, which starts from plain UnmarshalContext.
    if (Error err = UnmarshalContextDisallowUnknownFields(ctx, raw, &v)) return err;
    return Any(std::move(v));
  };
}

struct OutboundHead {
  std::string type;
  std::string tag;
};
inline void JSONDescribe(Record<OutboundHead>& r) {
  r.Name("option._Outbound");
  r.Field("Type", &OutboundHead::type, "type");
  r.Field("Tag", &OutboundHead::tag, "tag,omitempty");
}

// Type word and tag beside the typed options' own keys, in one object.
struct Outbound {
  OutboundHead head;
  Any options;

  // Reads the same object twice, once for the head and once as a map of raw members, then hands
  // what is left to the registered decoder. For {"type":"direct","ports":[]} that decoder sees
  // {"ports":[]}. On failure head may already be overwritten, while options keeps its former
  // value.
  Error UnmarshalJSONContext(const Context& ctx, std::string_view raw) {
    // This must be the tolerant decode, because the option keys are unknown to OutboundHead.
    if (Error err = UnmarshalContext(ctx, raw, &head)) return err;
    std::map<std::string, RawMessage> members;
    if (Error err = UnmarshalContext(ctx, raw, &members)) return err;
    // The strict decode of the options would reject "type" and "tag", so they have to go first.
    // Taking the names from ObjectKeys keeps this in step with the description of OutboundHead.
    for (const std::string& key : ObjectKeys<OutboundHead>()) members.erase(key);
    Result<std::string> rest = MarshalContext(ctx, members);
    if (!rest.Ok()) return rest.Err();
    const auto* reg = ctx.Get(kRegistry);
    if (reg == nullptr) return New("missing outbound registry");
    auto it = (*reg)->types.find(head.type);
    if (it == (*reg)->types.end()) return New("unknown outbound type: ", head.type);
    Result<Any> opts = it->second(ctx, *rest);
    if (!opts.Ok()) return opts.Err();
    options = std::move(*opts);
    return Error();
  }

  Result<std::string> MarshalJSONContext(const Context& ctx) const {
    Result<std::string> h = MarshalContext(ctx, head);
    Result<std::string> o = MarshalContext(ctx, options);
    if (!h.Ok()) return h.Err();
    if (!o.Ok()) return o.Err();
    std::map<std::string, RawMessage> merged, extra;
    if (Error err = UnmarshalContext(ctx, *h, &merged)) return err;
    if (Error err = UnmarshalContext(ctx, *o, &extra)) return err;
    // std::map::merge moves only keys that are not yet present, so on a clash the member from head
    // wins. The map also sorts the keys, which puts "type" and "tag" among the option keys in the
    // output.
    merged.merge(extra);
    return MarshalContext(ctx, merged);
  }
};

struct Options {
  std::vector<Outbound> outbounds;
  std::map<std::string, std::vector<std::string>> rule_sets;
  std::optional<std::vector<int>> order;
  Number version;
};
inline void JSONDescribe(Record<Options>& r) {
  r.Name("option.Options");
  r.Field("Outbounds", &Options::outbounds, "outbounds");
  r.Field("RuleSets", &Options::rule_sets, "rule_sets,omitempty");
  r.Field("Order", &Options::order, "order,omitempty");
  r.Field("Version", &Options::version, "version,omitempty");
}

Context RegistryContext() {
  auto reg = std::make_shared<Registry>();
  Register<SocksOptions>(*reg, "socks");
  Register<DirectOptions>(*reg, "direct");
  return runtime::WithValue(Context(), kRegistry, reg);
}

TEST(RoundTrip, OptionsDocument) {
  Context ctx = RegistryContext();
  // The commas before the closing brackets are deliberate input that the scanner accepts. The
  // timeout appears both as "5s" and as 3, and domains both empty and left out, so each form is
  // covered.
  const char* doc = R"({
    "outbounds": [
      {"type": "socks", "tag": "proxy", "listen": "::1", "listen_port": 1080,
       "detour": "direct-out", "connect_timeout": "5s", "domains": [],
       "users": ["a", "b"], "weights": {"b": 0.5, "a": 2}, "udp": false},
      {"type": "direct", "tag": "direct-out", "ports": [], "connect_timeout": 3,},
    ],
    "rule_sets": {"games": ["x", "y"], "empty": []},
    "version": 2
  })";
  Options opts;
  ASSERT_FALSE(UnmarshalContextDisallowUnknownFields(ctx, doc, &opts));
  ASSERT_EQ(opts.outbounds.size(), 2u);
  // Get is asked for the concrete type, so a non-null result shows that the type word picked the
  // right decoder.
  const auto* socks = opts.outbounds[0].options.Get<SocksOptions>();
  ASSERT_NE(socks, nullptr);
  EXPECT_EQ(socks->listen.listen_port, 1080);
  ASSERT_NE(socks->dialer, nullptr);
  EXPECT_EQ(socks->dialer->connect_timeout, Seconds{5});
  ASSERT_TRUE(socks->dialer->domains.has_value());  // present and empty
  EXPECT_TRUE(socks->dialer->domains->empty());
  EXPECT_EQ(socks->udp, std::optional<bool>(false));
  const auto* direct = opts.outbounds[1].options.Get<DirectOptions>();
  ASSERT_NE(direct, nullptr);
  EXPECT_FALSE(direct->dialer.domains.has_value());  // absent
  EXPECT_EQ(direct->dialer.connect_timeout, Seconds{3});
  EXPECT_FALSE(opts.order.has_value());

  Result<std::string> encoded = MarshalContext(ctx, opts);
  ASSERT_TRUE(encoded.Ok()) << encoded.Err().Text();
  // Keys inside an outbound are sorted because they pass through a map, while the outer record
  // keeps the order of its description.
  EXPECT_EQ(*encoded,
            R"({"outbounds":[{"connect_timeout":"5s","detour":"direct-out","domains":[],"listen":"::1",)"
            R"("listen_port":1080,"tag":"proxy","type":"socks","udp":false,"users":["a","b"],)"
            R"("weights":{"a":2,"b":0.5}},{"connect_timeout":"3s","ports":[],"tag":"direct-out",)"
            R"("type":"direct"}],"rule_sets":{"empty":[],"games":["x","y"]},"version":2})");

  Options again;
  ASSERT_FALSE(UnmarshalContextDisallowUnknownFields(ctx, *encoded, &again));
  Result<std::string> twice = MarshalContext(ctx, again);
  ASSERT_TRUE(twice.Ok());
  // Compared with the first encoding and not with doc, whose spacing, key order and bare 3 do not
  // survive encoding.
  EXPECT_EQ(*twice, *encoded);
}

TEST(RoundTrip, ErrorsInsideHooksCarryTheWholePath) {
  Context ctx = RegistryContext();
  Options opts;
  // The first outbound decodes without options, so the failure falls on index 1. The hook's own
  // decode knows only "listen_port", and the outer decode has to put "outbounds[1]" in front.
  Error err = UnmarshalContext(ctx, R"({"outbounds":[{"type":"direct"},{"type":"socks","listen_port":"x"}]})", &opts);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "outbounds[1].listen_port: json: cannot unmarshal string where a number is expected (type uint16)");
  err = UnmarshalContext(ctx, R"({"outbounds":[{"type":"socks","bogus":1}]})", &opts);
  EXPECT_EQ(err.Text(), "outbounds[0].bogus: json: unknown field \"bogus\"");
  // Plain Unmarshal passes no registry, so the hook gets as far as its lookup and fails there.
  err = Unmarshal(R"({"outbounds":[{"type":"socks"}]})", &opts);
  EXPECT_EQ(err.Text(), "outbounds[0]: missing outbound registry");
}

}  // namespace velkor::json::roundtrip_test

namespace velkor::json::roundtrip_test {

// Used by no other test here, so the threads below race to build its table. It also contains
// itself through kids, so its description refers back to its own type.
struct FirstUse {
  std::string a;
  std::vector<FirstUse> kids;
};
inline void JSONDescribe(Record<FirstUse>& r) {
  r.Name("FirstUse");
  r.Field("A", &FirstUse::a, "a");
  r.Field("Kids", &FirstUse::kids, "kids,omitempty");
}

TEST(RoundTrip, ConcurrentFirstUseBuildsOneTable) {
  // Already in the encoder's form, with no spaces and empty kids left out, so the output can be
  // compared with it directly.
  const std::string doc = R"({"a":"x","kids":[{"a":"y"},{"a":"z","kids":[{"a":"w"}]}]})";
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&] {
      for (int k = 0; k < 50; k++) {
        FirstUse v;
        if (Unmarshal(doc, &v)) return;
        Result<std::string> out = Marshal(v);
        if (!out.Ok() || *out != doc) return;
      }
      // Reached only after 50 clean rounds, since a mismatch returns early. A total of 8 therefore
      // means that no thread failed.
      ok++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
}

}  // namespace velkor::json::roundtrip_test
