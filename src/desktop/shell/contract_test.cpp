// The answers and event payloads the front end reads, written by the shell's
// own serialisers over a coordinator that holds one of everything, checked
// against web/contract/contract.json. What they wrote is kept in
// web/contract/samples.json, which the front end's tests feed to its readers
// (VELKOR_WRITE_CONTRACT=1 rewrites it).
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "coordinator/optimize/ifaceruns.h"
#include "coordinator/stats/loop.h"
#include "data/records.h"
#include "data/stats.pb.h"
#include "desktop/jumplist/jumplist.h"
#include "desktop/monitor.h"
#include "desktop/shell/contract_roles_testing.h"
#include "desktop/shell/methods.h"
#include "desktop/shell/shell.h"
#include "desktop/shell/shell_testing.h"
#include "json/badjson/object.h"
#include "json/json.h"

namespace velkor::desktop::shell {
namespace {
// Its own namespace: the test sources of this package compile merged.
namespace contract_check {

namespace bj = json::badjson;
using adapter::Ref;
using bj::Value;

// A file that cannot be opened reads as empty text, which Parse turns into no value, so a wrong
// contract folder surfaces at the ASSERTs on Contract's members and not here.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The array reader is the way in for a value of any kind: the text is wrapped in brackets and the
// one item taken out. `1,2` becomes `[1,2]`, two items, and is refused; so is text of nothing but
// white space, which would otherwise read as an empty array.
std::optional<Value> Parse(std::string_view text) {
  std::string t(text);
  size_t start = t.find_first_not_of(" \t\r\n");
  if (start == std::string::npos) return std::nullopt;
  auto arr = std::make_shared<bj::JSONArray>();
  if (arr->UnmarshalJSON("[" + t + "]") || arr->items.size() != 1) return std::nullopt;
  return arr->items[0];
}

// Doubles as the type test: a null pointer means the value is not an object, and Member accepts
// that null, so lookups can be chained without a check between them. Arr does the same for arrays.
std::shared_ptr<bj::JSONObject> Obj(const Value& v) {
  auto* o = std::get_if<std::shared_ptr<bj::JSONObject>>(&v);
  return o ? *o : nullptr;
}
std::shared_ptr<bj::JSONArray> Arr(const Value& v) {
  auto* a = std::get_if<std::shared_ptr<bj::JSONArray>>(&v);
  return a ? *a : nullptr;
}
// No value means the key is absent or there was no object to look in. A key that is present with
// null still gives a value, one that holds null, so the two cases stay apart.
std::optional<Value> Member(const std::shared_ptr<bj::JSONObject>& o, const std::string& key) {
  if (!o) return std::nullopt;
  auto [v, ok] = o->Get(key);
  if (!ok) return std::nullopt;
  return v;
}
// The encoded form serves the messages and also stands in for equality when Check compares enum
// members.
std::string Text(const Value& v) {
  auto r = bj::internal::EncodeValue(json::Context(), v);
  return r.Ok() ? r.Value() : "?";
}

// JSON has one number type, so whole numbers are told by their value: 4 and 4.0 are both
// "integer", 0.5 is "number". Whatever is left after the other kinds counts as an object, so a new
// alternative in Value needs its own line above the last return.
std::string TypeOf(const Value& v) {
  if (std::holds_alternative<std::nullptr_t>(v)) return "null";
  if (std::holds_alternative<bool>(v)) return "boolean";
  if (auto* d = std::get_if<double>(&v)) return *d == static_cast<double>(static_cast<int64_t>(*d)) ? "integer" : "number";
  if (std::holds_alternative<std::string>(v)) return "string";
  if (Arr(v)) return "array";
  return "object";
}

// The schema subset of the contract; the front end's test/contract.ts reads
// it the same way.
class Checker {
 public:
  explicit Checker(std::shared_ptr<bj::JSONObject> defs) : defs_(std::move(defs)) {}

  // Walks value and schema together and returns the problems found, each led by the path to the
  // place, such as `$[1][0].Name`. An empty list means the value fits. Keywords it does not look
  // up are ignored, so a contract that starts to use a new one needs code here and in the front
  // end's reader.
  std::vector<std::string> Check(const Value& v, const Value& schema_value, const std::string& path) const {
    auto schema = Obj(schema_value);
    if (!schema) return {path + ": the schema is not an object"};
    // A reference replaces the schema that holds it: the result is returned at once, so keywords
    // written next to `$ref` have no effect. Only the part after the last slash is looked up,
    // `#/$defs/I` becoming `I`, always among the definitions given to the constructor.
    if (auto ref = Member(schema, "$ref")) {
      std::string name = std::get<std::string>(*ref);
      name = name.substr(name.rfind('/') + 1);
      auto def = Member(defs_, name);
      if (!def) return {path + ": unknown definition " + name};
      return Check(v, *def, path);
    }
    // The first alternative that fits ends the search and drops the problems of those before it.
    // When none fits, the problems of all alternatives come back in schema order, so the one that
    // matters may not be the first.
    if (auto any = Member(schema, "anyOf")) {
      std::vector<std::string> all;
      for (const auto& s : Arr(*any)->items) {
        auto errs = Check(v, s, path);
        if (errs.empty()) return {};
        all.insert(all.end(), errs.begin(), errs.end());
      }
      return all;
    }
    std::vector<std::string> errs;
    if (auto type = Member(schema, "type")) {
      std::vector<std::string> types;
      if (auto a = Arr(*type)) {
        for (const auto& t : a->items) types.push_back(std::get<std::string>(t));
      } else {
        types.push_back(std::get<std::string>(*type));
      }
      std::string t = TypeOf(v);
      // A whole number also satisfies "number", but 0.5 does not satisfy "integer".
      bool ok = std::find(types.begin(), types.end(), t) != types.end() ||
                (t == "integer" && std::find(types.begin(), types.end(), "number") != types.end());
      // A wrong type ends the check of this value with a single problem; its enum, items and
      // members are not looked at.
      if (!ok) return {path + ": " + t + " " + Text(v) + ", not " + Text(*type)};
    }
    if (auto e = Member(schema, "enum")) {
      bool found = false;
      // Compared as encoded text because a Value may hold an object or array through a shared
      // pointer, whose own comparison would be by address.
      for (const auto& x : Arr(*e)->items) found = found || Text(x) == Text(v);
      if (!found) errs.push_back(path + ": " + Text(v) + " is not one of " + Text(*e));
    }
    if (auto a = Arr(v)) {
      auto prefix = Member(schema, "prefixItems");
      auto items = Member(schema, "items");
      // Schema numbers are held as doubles, like every number Parse yields, hence the get<double>
      // on a count.
      if (auto n = Member(schema, "minItems"); n && a->items.size() < std::get<double>(*n))
        errs.push_back(path + ": " + std::to_string(a->items.size()) + " items, at least " + Text(*n));
      if (auto n = Member(schema, "maxItems"); n && a->items.size() > std::get<double>(*n))
        errs.push_back(path + ": " + std::to_string(a->items.size()) + " items, at most " + Text(*n));
      for (size_t i = 0; i < a->items.size(); i++) {
        // Positions covered by prefixItems use their own schema and the later ones fall back to
        // items. With two prefix schemas, item 0 and 1 take those and item 2 takes items; with
        // neither keyword for a position, its value is accepted unseen.
        std::optional<Value> s = items;
        if (prefix && i < Arr(*prefix)->items.size()) s = Arr(*prefix)->items[i];
        if (s) Add(errs, Check(a->items[i], *s, path + "[" + std::to_string(i) + "]"));
      }
    } else if (auto o = Obj(v)) {
      if (auto req = Member(schema, "required")) {
        for (const auto& k : Arr(*req)->items) {
          // Presence of the key is what counts: a required member whose value is null passes here
          // and is left to its own schema below.
          if (!o->ContainsKey(std::get<std::string>(k))) errs.push_back(path + ": " + std::get<std::string>(k) + " is missing");
        }
      }
      auto props = Member(schema, "properties");
      // Three cases for a key that properties does not list: false makes it a problem, an object
      // is the schema its value must fit, and true or no keyword at all lets it through.
      auto extra = Member(schema, "additionalProperties");
      for (const auto& e : o->Entries()) {
        auto p = props ? Member(Obj(*props), e.Key) : std::nullopt;
        if (p) {
          Add(errs, Check(e.Value, *p, path + "." + e.Key));
        } else if (extra && std::holds_alternative<bool>(*extra) && !std::get<bool>(*extra)) {
          errs.push_back(path + ": " + e.Key + " is not expected");
        } else if (extra && Obj(*extra)) {
          Add(errs, Check(e.Value, *extra, path + "." + e.Key));
        }
      }
    }
    return errs;
  }

 private:
  static void Add(std::vector<std::string>& to, const std::vector<std::string>& from) {
    to.insert(to.end(), from.begin(), from.end());
  }
  // The table `$ref` names are looked up in. Contract answers and call arguments have separate
  // tables, so each needs a Checker of its own.
  std::shared_ptr<bj::JSONObject> defs_;
};

using namespace testing::contract;

// Methods this test does not call, with why; their arguments are still
// held to their description.
const std::map<std::string, std::string>& NotCalled() {
  // These texts are also written to samples.json under notCalled, so editing one makes the stored
  // samples differ until they are rewritten.
  static const std::map<std::string, std::string> m = {
      {"QuitApp", "ends the application (shell_test follows the quit sequence)"},
      {"RestartApp", "ends the application (shell_test follows the quit sequence)"},
      {"DeviceHash", "answers this machine's own hash, a text"},
  };
  return m;
}

struct Contract {
  // Reading does not fail here. A missing file or member becomes a JSON null, which Obj turns into
  // a null pointer, so each test has to assert the members it uses before it dereferences them.
  Contract() {
    auto v = Parse(ReadFile(std::string(VELKOR_CONTRACT_DIR) + "/contract.json"));
    root = v ? Obj(*v) : nullptr;
    defs = Obj(Member(root, "$defs").value_or(Value(nullptr)));
    methods = Obj(Member(root, "methods").value_or(Value(nullptr)));
    events = Obj(Member(root, "events").value_or(Value(nullptr)));
    auto c = Parse(ReadFile(std::string(VELKOR_CONTRACT_DIR) + "/calls.json"));
    auto calls_root = c ? Obj(*c) : nullptr;
    calls = Obj(Member(calls_root, "methods").value_or(Value(nullptr)));
    call_defs = Obj(Member(calls_root, "$defs").value_or(Value(nullptr)));
  }
  std::shared_ptr<bj::JSONObject> root, defs, methods, events;
  // What the program reads of each call's arguments (calls.json).
  std::shared_ptr<bj::JSONObject> calls, call_defs;
};

// What the calls answered, in the form web/test/contract.ts reads: per
// method its answers (the JSON text, "" for no value), the calls refused
// here with their error and those not called with why, and per event its
// payloads.
std::string SamplesText(const std::map<std::string, std::vector<std::string>>& methods,
                        const std::map<std::string, std::string>& refused,
                        const std::map<std::string, std::vector<std::string>>& events) {
  // std::map hands the names over in sorted order, so the text does not depend on the order of the
  // calls. It must come out the same each run, since it is compared with the stored file as a
  // whole.
  auto texts = [](const std::map<std::string, std::string>& m) {
    std::string out;
    for (const auto& [name, text] : m) {
      out += std::string(out.empty() ? "" : ",\n") + "    ";
      json::AppendJSONString(out, name, false);
      out += ": ";
      json::AppendJSONString(out, text, false);
    }
    return out;
  };
  auto lists = [](const std::map<std::string, std::vector<std::string>>& m) {
    std::string out;
    bool first = true;
    for (const auto& [name, list] : m) {
      out += std::string(first ? "" : ",\n") + "    ";
      json::AppendJSONString(out, name, false);
      out += ": [";
      for (size_t i = 0; i < list.size(); i++) {
        if (i) out += ", ";
        // The answer is already JSON and is encoded once more as a string: `{"a":1}` is kept as
        // `"{\"a\":1}"`. That lets the front end's readers get the exact text, and lets "" stand
        // for no value apart from the text `null`.
        json::AppendJSONString(out, list[i], false);
      }
      out += "]";
      first = false;
    }
    return out;
  };
  return "{\n  \"methods\": {\n" + lists(methods) + "\n  },\n  \"refused\": {\n" + texts(refused) +
         "\n  },\n  \"notCalled\": {\n" + texts(NotCalled()) + "\n  },\n  \"events\": {\n" + lists(events) +
         "\n  }\n}\n";
}

// Calls the bound methods with the contract's examples, emits the contract's events, checks each
// answer and payload, and compares the collected texts with the stored samples last. Shape
// problems are recorded without stopping, so one run lists them together; an ASSERT ends the test
// before the samples are written or compared.
TEST(Contract, AnswersAndEventsHaveTheirDescribedShape) {
#if defined(__SANITIZE_THREAD__)
  // The catalogue's records have map fields, which crash in this build: the
  // uninstrumented libprotobuf and the instrumented generated code disagree.
  // The shapes are checked in the other builds.
  GTEST_SKIP() << "map fields do not serialise under ThreadSanitizer here";
#endif
  Contract c;
  ASSERT_TRUE(c.root && c.defs && c.methods && c.events) << "web/contract/contract.json does not read";
  Checker checker(c.defs);
  const adapter::testing::CoordinatorRoles roles = testing::contract::Roles();
  adapter::testing::RoleCoordinator coord(roles);
  // What the calls keep stays in a folder of the test's own.
  char tmpl[] = "/tmp/contract-calls-XXXXXX";
  // mkdtemp replaces the X characters in tmpl itself, so the array must be writable and the path
  // may be copied to dir only after this call.
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // Locals are destroyed in reverse order, so this has to stay declared above f. Below it, the
  // folder would be removed while the shell that was given paths in it still exists.
  struct Cleanup {
    std::string dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{dir};  // after the fixture is gone
  jumplist::JumpListManager::Options jo;
  jo.shell = jumplist::com::DesktopFileShell(dir);
  jo.exe = "/opt/velkor/velkor";
  jo.icon_folder = dir + "/icons";
  // A fixed time keeps values taken from this clock the same in each run, which the comparison
  // with samples.json needs. The shell is handed its address, so it is declared before the
  // fixture.
  runtime::FakeClock clock(runtime::MonoTime(std::chrono::hours(1)), At(1797500000));
  testing::Fixture f("v0.1.3-beta.15", roles, [&](ShellOptions& o) {
    o.clock = &clock;
    o.drafts_path = dir + "/drafts.json";
    o.jump_list = std::make_shared<jumplist::JumpListManager>(jo);
    o.presence = std::make_shared<discord::Presence>(discord::Presence::Options{.folder = dir});
  });

  ASSERT_TRUE(c.calls && c.call_defs) << "web/contract/calls.json does not read";
  Checker arg_checker(c.call_defs);

  // The names are compared both ways: here each contract method must be bound, and in the loop
  // below each bound method must be described.
  std::set<std::string> bound;
  for (const auto& m : Methods()) bound.insert(m.name);
  for (const auto& name : c.methods->Keys()) {
    EXPECT_TRUE(bound.count(name)) << name << " is in the contract but not a bound method";
  }

  std::map<std::string, std::vector<std::string>> method_samples, event_samples;
  std::map<std::string, std::string> refused;
  for (const auto& m : Methods()) {
    const std::string& name = m.name;
    auto described = Member(c.methods, name);
    if (!described) {
      ADD_FAILURE() << name << " is a bound method the contract does not describe";
      continue;
    }
    auto entry = Obj(*described);
    auto call = Obj(Member(c.calls, name).value_or(Value(nullptr)));
    ASSERT_TRUE(call) << name << " is not in calls.json";
    auto schemas = Arr(*Member(call, "args"));
    // The front end's arguments as the contract gives them, each as the
    // program reads it; a method without parameters is called with none.
    std::vector<std::string> args;
    // Each example is a whole argument list, one inner array per call, so a method with three
    // examples is called three times.
    if (auto examples = Member(entry, "argExamples")) {
      for (const auto& ex : Arr(*examples)->items) {
        auto list = Arr(ex);
        ASSERT_TRUE(list) << name << ": an example is a list of arguments";
        EXPECT_EQ(list->items.size(), m.params.size()) << name << " " << Text(ex);
        // The count check above only records a failure and goes on, so the loop is bounded by both
        // lists to keep the indexing within them.
        for (size_t i = 0; i < list->items.size() && i < schemas->items.size(); i++) {
          for (const auto& e : arg_checker.Check(list->items[i], schemas->items[i], name + "(" + m.params[i] + ")"))
            ADD_FAILURE() << e;
        }
        args.push_back(Text(ex));
      }
    } else if (m.params.empty()) {
      args.push_back("[]");
    }
    // Reached with no examples only when the method has parameters, since a method without any was
    // given the empty list `[]` above.
    EXPECT_FALSE(args.empty()) << name << " takes arguments: the contract gives no argExamples";
    if (NotCalled().count(name)) continue;
    auto result = *Member(entry, "result");
    for (const auto& a : args) {
      auto r = f.shell->Call(MethodID(name), a);
      if (!r.ok) {
        // A refusal that is not about the arguments is an answer too.
        for (const char* bad : {"argument ", "arguments of ", " takes "}) {
          EXPECT_EQ(r.error.find(bad), std::string::npos) << name << " " << a << ": " << r.error;
        }
        // One text is kept per method, so a later refused example replaces an earlier one. A
        // method whose examples partly succeed appears under both refused and methods.
        refused[name] = r.error;
        continue;
      }
      method_samples[name].push_back(r.json);
      // The contract writes the plain text "none" in place of a schema for a method without a
      // result. Its empty answer has already been recorded as a sample by then.
      if (std::holds_alternative<std::string>(result)) {
        EXPECT_EQ(std::get<std::string>(result), "none");
        EXPECT_EQ(r.json, "") << name << " answers a value where the contract says none";
        continue;
      }
      auto v = Parse(r.json);
      // An empty answer also ends here when the contract describes a result, because Parse gives
      // no value for empty text.
      ASSERT_TRUE(v) << name << " answered text that does not read: " << r.json;
      for (const auto& e : checker.Check(*v, result, name)) ADD_FAILURE() << e << "\n  answer: " << r.json;
    }
  }

  // Each event as its sender hands it over; the shell encodes it.
  std::map<std::string, std::any> sent = {
      {"status", std::any(adapter::ConnectionStatus{1})},
      {"route-probe", std::any(Probe())},
      {"routes", RoutesPayload(coord)},
      {"connections", ConnectionsPayload(coord)},
      {"log", std::any(Log{"2026-12-17T19:05:27.5+00:00", "info", "router: outbound/vrn[n1]: connected"})},
      {"iface-entry-rtt", std::any(coord.Runs().SnapshotIfaceEntryRTTs())},
      {"relay-routes", std::any(coord.Optimization().GetRelayRoutes())},
      {"optimize", std::any(Optimize())},
      {"ticket-updated", std::any(Ticket("t1", "Lag in Arena Clash", true))},
      {"latency", std::any(Latency())},
      {"network-monitor", std::any(Monitor())},
      {"overview", std::any(Overview())},
      {"traffic-takeover", std::any(coord.Interfaces().TrafficTakeover())},
      {"default-interface-fallback", std::any(coord.Interfaces().DefaultInterfaceFallback())},
      {"connection-rejected",
       std::any(adapter::ConnectionRejected{.ProfileID = "p1", .TitleID = "1", .Code = "no_route", .Network = "udp"})},
      {"sync-state", std::any(adapter::SyncState{.Step = "titles", .Error = "timeout", .Try = 2, .Retrying = true})},
      {"iface-optimize", std::any(coordinator::InterfaceOptimizeStatus{
                             .Name = "vkr0", .State = "done", .Completed = 4, .Total = 4, .Progress = 100,
                             .Reachable = 3, .BestMs = 19, .Seq = 7})},
      {"relay-path", std::any(adapter::RelayPathEvent{.ID = "e1", .Kind = "route-swapped", .RouteTag = "n1-ipv4-udp",
                                                      .ProfileID = "p1", .Iface = "vkr0",
                                                      .Timestamp = {At(1797500000)}})},
      {"stats-rate-session",
       std::any(adapter::StatsRatingRequest{.SessionID = "s1", .TitleID = "1", .ProfileID = "p1", .DurationMs = 900000})},
      {"stats-interval", std::any(json::RawMessage(coordinator::statistics::StatsRecordJSON(Interval())))},
      // The catalogue's stores send the records they took as a list.
      {"titles", std::any(adapter::RefList<data::Title>{Title()})},
      {"profiles", std::any(adapter::RefList<data::Profile>{Profile()})},
      {"regions", std::any(adapter::RefList<data::Region>{Region()})},
      {"nodes", std::any(adapter::RefList<data::Node>{Node()})},
      {"title-delete", std::any(std::string("1"))},
      {"profile-delete", std::any(std::string("p1"))},
      {"region-delete", std::any(std::string("eu"))},
      {"node-delete", std::any(std::string("n1"))},
      {"client_info", std::any(ClientInfo())},
      {"profile-chart", std::any(Chart("p1", "1m"))},
      {"wireguard-status", std::any(SampleWireGuard())},
      {"location-monitor", std::any(Location("NL|amsterdam", "1m"))},
      {"interface-monitor", std::any(InterfaceDetail("1m"))},
      {"app-traffic", std::any(AppTraffic(false))},
      {"all-traffic", std::any(AllTraffic())},
      {"stats-rate-live",
       std::any(adapter::StatsRatingRequest{.SessionID = "s1", .TitleID = "1", .ProfileID = "p1", .DurationMs = 600000})},
  };
  // Events whose senders hand over more than one shape: the user data sends
  // states by id, a visit or one pushed state sends a list.
  std::map<std::string, std::vector<std::any>> shapes = {
      {"title_states",
       {std::any(coord.User().GetTitleStates()), std::any(adapter::RefList<data::TitleState>{TitleState()})}},
      {"profile_states",
       {std::any(coord.User().GetProfileStates()),
        std::any(adapter::RefList<data::ProfileState>{ProfileState("p2", false)})}},
  };
  // Puts these names into sent as well, so the lookup below finds them; without this they would be
  // reported as events the test does not send.
  for (auto& [name, list] : shapes) sent[name] = list.front();
  // The contract's names drive the loop, so a new event has to be described in contract.json
  // before its entry in sent is emitted.
  for (const auto& name : c.events->Keys()) {
    auto it = sent.find(name);
    if (it == sent.end()) {
      ADD_FAILURE() << name << " is in the contract but this test sends no such event";
      continue;
    }
    auto more = shapes.find(name);
    // Events with several shapes are emitted once per shape and the others once. Both branches
    // yield a vector by value, which the range-for keeps alive for the loop.
    for (const auto& value : more != shapes.end() ? more->second : std::vector<std::any>{it->second}) {
      size_t before = f.app->Events().size();
      f.shell->Emit(name, value);
      auto all = f.app->Events();
      // One Emit must add exactly one event before it returns. Without the count, an event that
      // was not sent would leave back() pointing at the previous one.
      ASSERT_EQ(all.size(), before + 1) << name;
      EXPECT_EQ(all.back().first, name);
      const std::string text = all.back().second;
      event_samples[name].push_back(text);
      auto v = Parse(text);
      ASSERT_TRUE(v) << name << " carried text that does not read: " << text;
      auto schema = *Member(Obj(*Member(c.events, name)), "data");
      for (const auto& e : checker.Check(*v, schema, name)) ADD_FAILURE() << e << "\n  payload: " << text;
    }
  }

  std::string generated = SamplesText(method_samples, refused, event_samples);
  std::string path = std::string(VELKOR_CONTRACT_DIR) + "/samples.json";
  // The temporary stream is flushed and closed at the end of this statement, so the comparison
  // below already reads the new file and a rewriting run passes it. Shape failures recorded above
  // do not prevent the write.
  if (const char* w = std::getenv("VELKOR_WRITE_CONTRACT"); w && std::string(w) == "1") std::ofstream(path) << generated;
  EXPECT_EQ(ReadFile(path), generated) << "web/contract/samples.json is not current (VELKOR_WRITE_CONTRACT=1 rewrites it)";
}

// What each method reads of its arguments, written from the method table
// for the front end's tests (VELKOR_WRITE_CONTRACT=1 rewrites it).
TEST(Contract, ArgumentDescriptionIsCurrent) {
  std::string generated = ArgumentSchemas();
  std::string path = std::string(VELKOR_CONTRACT_DIR) + "/calls.json";
  if (const char* w = std::getenv("VELKOR_WRITE_CONTRACT"); w && std::string(w) == "1") std::ofstream(path) << generated;
  EXPECT_EQ(ReadFile(path), generated) << "web/contract/calls.json is not current (VELKOR_WRITE_CONTRACT=1 rewrites it)";
  // Equality with the file says nothing about the text being JSON, so it is parsed too; the other
  // tests read calls.json through Contract.
  ASSERT_TRUE(Parse(generated)) << generated;
}

// The checker itself: a wrong shape is found, with where.
// Records the program reads from the page: its own encoding of one, every
// field filled, has exactly the keys calls.json gives its argument (which the
// page is held to), and the contract's example reads back with every field
// set.
TEST(Contract, RecordsThePageSendsHaveTheProgramsKeys) {
  Contract c;
  ASSERT_TRUE(c.root && c.call_defs) << "web/contract does not read";
  Checker checker(c.call_defs);
  jumplist::JumpListContent full;
  // The texts are assigned by position and none is empty, so a label the encoder might drop when
  // empty still shows its key. A new label needs a text here and a place in the list checked
  // below.
  full.Labels = {"g", "o", "s", "f", "r", "p {0}", "p"};
  full.PingIcon = full.SettingsIcon = "data:";
  full.Favorites = full.Recent = {{"1", "n", "https://x/i.png"}};
  auto written = json::Marshal(full);
  ASSERT_TRUE(written.Ok());
  auto arg = Arr(*Member(Obj(*Member(c.calls, "SetJumpList")), "args"))->items.at(0);
  // A field renamed on the program's side shows up as a missing key where the schema requires the
  // old name, and as an unexpected one where it admits no others.
  for (const auto& e : checker.Check(*Parse(*written), arg, "SetJumpList"))
    ADD_FAILURE() << e << "\n  the program writes: " << *written;
  auto example = Arr(*Member(Obj(*Member(c.methods, "SetJumpList")), "argExamples"));
  ASSERT_TRUE(example && !example->items.empty());
  jumplist::JumpListContent read;
  // The other direction: the first example's first argument is read as the program would read it.
  // The outer index picks the call, the inner one the argument.
  ASSERT_FALSE(json::Unmarshal(Text(Arr(example->items[0])->items[0]), &read));
  const auto& l = read.Labels;
  // A key the reader does not know leaves its label at the empty default without an error, so
  // emptiness is what gives a mismatch away.
  for (const std::string* label : {&l.General, &l.Overview, &l.Settings, &l.Favorites, &l.Recent, &l.InternetPing,
                                   &l.InternetPingNone})
    EXPECT_FALSE(label->empty()) << "a label of the example the program does not read";
  EXPECT_EQ(read.Favorites.size(), 1u);
}

TEST(Contract, CheckerFindsWrongShapes) {
  auto defs = Obj(*Parse(R"({"I":{"type":"object","required":["Name"],"properties":{"Name":{"type":"string"}}}})"));
  Checker checker(defs);
  // A pair: an object or null first, then a list of such objects or null. It brings prefixItems,
  // anyOf, `$ref`, type lists and the size limits into one schema.
  auto schema = *Parse(R"({"type":"array","minItems":2,"maxItems":2,"prefixItems":[
      {"anyOf":[{"type":"null"},{"$ref":"#/$defs/I"}]},
      {"type":["array","null"],"items":{"$ref":"#/$defs/I"}}]})");
  struct Case {
    std::string value;
    std::string problem;  // a part of the first problem; empty when it fits
  } cases[] = {
      {R"([{"Name":"vkr0"},[{"Name":"vkr0"}]])", ""},
      {R"([null,null])", ""},
      {R"([{"name":"vkr0"},[]])", "Name is missing"},
      {R"([{"Name":"vkr0"}])", "at least 2"},
      {R"([null,[{"Name":4}]])", "$[1][0].Name: integer"},
      {R"({"interfaces":[]})", "object"},
  };
  for (const auto& c : cases) {
    auto errs = checker.Check(*Parse(c.value), schema, "$");
    if (c.problem.empty()) {
      EXPECT_TRUE(errs.empty()) << c.value << ": " << (errs.empty() ? "" : errs[0]);
    } else {
      ASSERT_FALSE(errs.empty()) << c.value;
      // The problems are searched together because anyOf reports each failed alternative. For
      // `{"name":"vkr0"}` the null alternative complains first, and "Name is missing" comes from
      // the second.
      std::string all;
      for (const auto& e : errs) all += e + "\n";
      EXPECT_NE(all.find(c.problem), std::string::npos) << c.value << ": " << all;
    }
  }
  // The cases below fail for different reasons: 2 is an integer outside the enum, 0.5 has the
  // wrong type, and `b` is a key the closed object does not list.
  auto closed = *Parse(R"({"type":"object","additionalProperties":false,"properties":{"a":{"type":"integer","enum":[0,1]}}})");
  EXPECT_TRUE(checker.Check(*Parse(R"({"a":1})"), closed, "$").empty());
  EXPECT_FALSE(checker.Check(*Parse(R"({"a":2})"), closed, "$").empty());
  EXPECT_FALSE(checker.Check(*Parse(R"({"a":0.5})"), closed, "$").empty());
  EXPECT_FALSE(checker.Check(*Parse(R"({"b":1})"), closed, "$").empty());
}

}  // namespace contract_check
}  // namespace
}  // namespace velkor::desktop::shell
