/*
 * Runs ProfileRules against in-memory tables and checks what it installs for a profile. Engine
 * holds the profiles and titles that are read and records the router rules, DNS rules and
 * packet-filter data that come out; its Sinks() are the callbacks between the two, with the real
 * rule engine building the rules. A test fills the tables, applies or saves a state and then
 * compares the tables. Switching a profile off finishes on a separate task, so those tests wait
 * until Pending() is 0 before they look.
 */
#include "coordinator/profiles.h"

#include <gtest/gtest.h>

#include "coordinator/testing.h"
#include "data/records.h"
#include "route/rule/rule.h"

// Declared before the namespaces open, so that the call in the Replay test refers to the global
// function and not to one inside velkor::coordinator.
int ProfileRuleFuzzOne(const uint8_t* bytes, size_t size);

namespace velkor::coordinator {
namespace {

using fakes::Eventually;

// The engine's side as tables, with the real rule engine behind them.
struct Engine {
  // Guards the tables the sinks write, because a removal may run on another task while the test
  // applies the next state.
  std::mutex mu;
  std::map<std::string, option::Rule> built;  // the last router rule options per tag
  std::map<std::string, adapter::FindNodeSubject> subjects;  // and the records its find-node action took
  std::map<std::string, std::shared_ptr<adapter::Rule>> rules;
  std::map<std::string, option::DNSRule> dns;
  std::map<std::string, ProfileFilterRule> filter;
  std::vector<std::string> saved;  // profile ids sent to the server
  std::map<std::string, Ref<data::Profile>> profiles;
  std::map<std::string, Ref<data::Title>> titles;
  std::map<std::string, Ref<data::TitleState>> title_states;
  bool save_fails = false;

  // The callbacks capture this, so the Engine has to outlive the ProfileRules built on them; the
  // tests declare it first for that reason.
  ProfileSinks Sinks() {
    ProfileSinks s;
    // The options are recorded before the rule is built, so a test can inspect them even if
    // NewRule refuses them. The inner block releases the lock before the engine does its work.
    s.build_rule = [this](const option::Rule& r, const adapter::FindNodeSubject& subject) {
      {
        std::lock_guard lock(mu);
        built[r.Tag] = r;
        subjects[r.Tag] = subject;
      }
      return route::rule::NewRule(runtime::Context(), nullptr, r, true, subject);
    };
    s.build_dns_rule = [this](const option::DNSRule& r) -> Result<std::shared_ptr<adapter::DNSRule>> {
      auto b = route::rule::NewDNSRule(runtime::Context(), nullptr, true, r);
      // Recorded only when the engine accepts the rule, and erased by remove_dns_rule. As
      // upsert_dns_rule stores nothing, an entry in dns means built and not removed since.
      if (b.Ok()) {
        std::lock_guard lock(mu);
        dns[r.Tag] = r;
      }
      return b;
    };
    // A second upsert under the same tag replaces the first, which is why applying a state twice
    // has to leave one rule.
    s.upsert_rule = [this](std::shared_ptr<adapter::Rule> r) {
      std::lock_guard lock(mu);
      rules[r->Tag()] = r;
      return Error();
    };
    s.remove_rule = [this](std::string_view tag) {
      std::lock_guard lock(mu);
      rules.erase(std::string(tag));
      return Error();
    };
    s.upsert_dns_rule = [](std::shared_ptr<adapter::DNSRule>) { return Error(); };
    s.remove_dns_rule = [this](std::string_view tag) {
      std::lock_guard lock(mu);
      dns.erase(std::string(tag));
      return Error();
    };
    s.set_filter_rule = [this](const ProfileFilterRule& r) {
      std::lock_guard lock(mu);
      filter[r.profile_id] = r;
    };
    s.remove_filter_rule = [this](const std::string& id) {
      std::lock_guard lock(mu);
      filter.erase(id);
    };
    s.save_state = [this](const data::ProfileState& st) -> Error {
      // Returns before the id is recorded, so saved lists successful sends only.
      if (save_fails) return common::exceptions::New("offline");
      std::lock_guard lock(mu);
      saved.push_back(st.profileid());
      return {};
    };
    s.profile = [this](std::string_view id) -> Ref<data::Profile> {
      auto it = profiles.find(std::string(id));
      return it == profiles.end() ? nullptr : it->second;
    };
    s.title = [this](std::string_view id) -> Ref<data::Title> {
      auto it = titles.find(std::string(id));
      return it == titles.end() ? nullptr : it->second;
    };
    s.title_state = [this](std::string_view id) -> Ref<data::TitleState> {
      auto it = title_states.find(std::string(id));
      return it == title_states.end() ? nullptr : it->second;
    };
    s.profiles = [this] { return adapter::RefMap<data::Profile>(profiles.begin(), profiles.end()); };
    return s;
  }

  // A new pair of objects replaces any earlier one under the id, so a test switches a title off by
  // adding it again. The enabled flag sits on the title and the active flag on its state, and they
  // can be set apart.
  void AddTitle(const std::string& id, bool enabled = true, bool active = true) {
    auto t = std::make_shared<data::Title>();
    t->set_id(id);
    t->set_enabled(enabled);
    titles[id] = t;
    auto ts = std::make_shared<data::TitleState>();
    ts->set_titleid(id);
    ts->set_active(active);
    title_states[id] = ts;
  }
  // Puts the profile into title t1 with order 7, the value the rule checks look for later. Adding
  // an id again stores a new object, so a test changes a profile's rules this way.
  Ref<data::Profile> AddProfile(const std::string& id, const std::string& action, const std::string& rule,
                                uint32_t flags = 0) {
    auto p = std::make_shared<data::Profile>();
    p->set_id(id);
    p->set_title_id("t1");
    p->set_order(7);
    p->set_route_action(action);
    p->set_rule(rule);
    p->set_flags(flags);
    profiles[id] = p;
    return p;
  }
  bool HasRule(const std::string& tag) {
    std::lock_guard lock(mu);
    return rules.count(tag) > 0;
  }
};

Ref<data::ProfileState> State(const std::string& profile, bool active, std::string title = "t1") {
  auto s = std::make_shared<data::ProfileState>();
  s->set_profileid(profile);
  s->set_titleid(title);
  s->set_active(active);
  return s;
}

// Three shapes in one set: a plain rule with a domain suffix, a process name and two address
// entries; a domain nested in a logical rule; and an inverted rule, whose domain must stay out of
// the DNS rule while its paths still reach the packet filter.
constexpr const char* kGameRules =
    R"({"version":1,"rules":[{"domain_suffix":["game.example"],"process_name":["game.exe"],"ip_cidr":["203.0.113.0/24","198.51.100.7"]},)"
    R"({"type":"logical","mode":"or","rules":[{"domain":["login.example"]}]},)"
    R"({"invert":true,"domain":["hidden.example"],"process_path":["/opt/game/bin"],"process_path_regex":["^/opt/.*$"]}]})";

// Each action and flag gives its router rule, DNS rule and packet-filter
// data.
TEST(ProfileRules, ActionsToRules) {
  // In each row, dns tells whether a DNS rule must exist and resolve names the server expected in
  // the router rule's resolve options, empty when none is set.
  struct Case {
    std::string name, action, rules;
    uint32_t flags;
    std::string want_action;
    bool dns;
    std::string resolve;
  } cases[] = {
      {"route", "route", kGameRules, 0, "find-node", true, ""},
      {"block", "block", kGameRules, 0, "reject", false, ""},
      {"direct", "direct", kGameRules, 0, "find-node", false, ""},
      {"direct hijack", "direct", kGameRules, data::PROFILE_HIJACK_DNS, "find-node", true, "remote-velkor-proxied"},
      {"route without domains", "route", R"({"version":1,"rules":[{"ip_cidr":["203.0.113.0/24"],"process_name":["a.exe"]}]})",
       0, "find-node", false, ""},
      {"hijack without domains", "route", R"({"version":1,"rules":[{"process_name":["a.exe"]}]})",
       data::PROFILE_HIJACK_DNS, "find-node", true, "remote-velkor-proxied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Engine for each case keeps the tables of one row from satisfying the checks of the
    // next.
    Engine e;
    e.AddTitle("t1");
    e.AddProfile("p1", c.action, c.rules, c.flags);
    auto sinks = e.Sinks();
    std::vector<std::string> claimed;
    // Only the route action gets a tunnel name, so the direct and block rows must end up with an
    // empty Tunnel.
    sinks.wireguard_tunnel = [](const std::string& id, const std::string& action) {
      return action == "route" ? "wg-" + id : std::string();
    };
    sinks.claim_wireguard = [&](const std::string& id) { claimed.push_back(id); };
    auto rules = ProfileRules::New(std::move(sinks));
    ASSERT_FALSE(rules->ApplyProfileState(State("p1", true)));
    ASSERT_FALSE(rules->ApplyProfileState(State("p1", true)));  // twice: still one of each
    // A route profile's rule sends into its dedicated-IP tunnel; saving its
    // state claims the tunnel.
    EXPECT_EQ(e.built.at("p1").LogicalOptions.FindNodeOptions.Tunnel, c.action == "route" ? "wg-p1" : "");
    ASSERT_FALSE(rules->SaveProfileState(State("p1", true)));
    // One entry after two applications and one save shows that applying alone claims nothing. The
    // direct and block rows expect the claim too, although their tunnel name is empty.
    EXPECT_EQ(claimed, std::vector<std::string>{"p1"});
    ASSERT_EQ(e.rules.size(), 1u);
    const auto& opt = e.built.at("p1");
    EXPECT_EQ(opt.Order, 7u);
    EXPECT_EQ(opt.LogicalOptions.Mode, "or");
    EXPECT_EQ(opt.LogicalOptions.Action, c.want_action);
    EXPECT_EQ(e.rules.at("p1")->Action()->Type(), c.want_action);
    EXPECT_EQ(opt.LogicalOptions.RouteOptions.Outbound, "vrn");
    EXPECT_EQ(opt.LogicalOptions.ResolveOptions.Server, c.resolve);
    ASSERT_NE(e.subjects.at("p1").Profile, nullptr);
    // With route, domains alone bring a DNS rule, while a process name does not. The hijack flag
    // brings one in either case, also for direct, which otherwise has none.
    EXPECT_EQ(e.dns.count("p1"), c.dns ? 1u : 0u);
    ASSERT_EQ(e.filter.count("p1"), 1u);
  }
}

// Follows kGameRules into the packet-filter data and the DNS rule, field by field, with the hijack
// flag set.
TEST(ProfileRules, PacketFilterAndDNSData) {
  Engine e;
  e.AddTitle("t1");
  e.AddProfile("p1", "route", kGameRules, data::PROFILE_HIJACK_DNS);
  auto rules = ProfileRules::New(e.Sinks());
  Error err = rules->ApplyProfileState(State("p1", true));
  ASSERT_FALSE(err) << err.Text();
  const auto& f = e.filter.at("p1");
  EXPECT_EQ(f.process_names, (std::vector<std::string>{"game.exe"}));
  EXPECT_EQ(f.process_paths, (std::vector<std::string>{"/opt/game/bin"}));  // inverted rules count here
  EXPECT_EQ(f.path_patterns, (std::vector<std::string>{"^/opt/.*$"}));
  EXPECT_EQ(f.ip_sets.size(), 2u);
  EXPECT_TRUE(f.hijack_dns);
  const auto& d = e.dns.at("p1");
  EXPECT_EQ(d.LogicalOptions.RouteOptions.Server, "remote-velkor-proxied");
  ASSERT_EQ(d.LogicalOptions.Rules.size(), 4u);  // names, paths, patterns, domains
  // The suffix from the plain rule and the domain from the nested rule meet in one entry;
  // hidden.example is absent because its rule is inverted.
  const auto& domains = d.LogicalOptions.Rules[3].DefaultOptions;
  EXPECT_EQ(domains.Domain.Values(), (std::vector<std::string>{"login.example"}));
  EXPECT_EQ(domains.DomainSuffix.Values(), (std::vector<std::string>{"game.example"}));
}

// Entries that do not parse or compile are skipped for the packet filter.
TEST(ProfileRules, ExtractSkipsBadEntries) {
  option::HeadlessRule r;
  ASSERT_FALSE(r.UnmarshalJSON(
      R"({"type":"logical","mode":"and","rules":[{"ip_cidr":["bad","10.0.0.0/8"],"process_path_regex":["(","a+"]}]})"));
  ProfileFilterRule f;
  ExtractProcessData(r, &f);
  EXPECT_EQ(f.ip_sets.size(), 1u);
  EXPECT_EQ(f.path_patterns, (std::vector<std::string>{"a+"}));
}

// Refusals and missing stores are errors; a rule set that matches nothing
// removes the rule an earlier application installed.
TEST(ProfileRules, FailuresAndEmptyRuleSets) {
  Engine e;
  e.AddTitle("t1");
  e.AddProfile("p1", "route", kGameRules);
  auto rules = ProfileRules::New(e.Sinks());
  EXPECT_EQ(rules->ApplyProfileState(nullptr).Text(), "profile state is nil");
  EXPECT_EQ(rules->ApplyProfileState(State("nope", true)).Text(), "profile not found: nope");
  e.AddProfile("p2", "route", kGameRules);
  // With the profile's title id emptied, the state's t9 is the only title named, and the error has
  // to report that one. A changed copy is put in the table instead of editing the shared object.
  e.profiles["p2"] = [&] {
    auto p = std::make_shared<data::Profile>(*e.profiles["p2"]);
    p->set_title_id("");
    return p;
  }();
  EXPECT_EQ(rules->ApplyProfileState(State("p2", true, "t9")).Text(), "title not found: t9");

  ASSERT_FALSE(rules->ApplyProfileState(State("p1", true)));
  ASSERT_TRUE(e.HasRule("p1"));
  ASSERT_EQ(e.dns.count("p1"), 1u);
  e.AddProfile("p1", "route", R"({"version":1,"rules":[]})");
  // The checks below do not wait for Pending(), so this removal has to be complete when the call
  // returns, unlike the one for a profile switched off.
  EXPECT_FALSE(rules->ApplyProfileState(State("p1", true)));
  EXPECT_FALSE(e.HasRule("p1"));
  EXPECT_EQ(e.dns.count("p1"), 0u);
  // The filter entry itself stays, only with empty lists; at() would throw if it had been removed.
  EXPECT_TRUE(e.filter.at("p1").process_names.empty());

  e.AddProfile("p1", "route", R"({"version":2,"rules":[]})");
  // rfind with position 0 tests for a prefix, which leaves the parser's own wording after it open.
  EXPECT_EQ(rules->ApplyProfileState(State("p1", true)).Text().rfind("parse rule binary: ", 0), 0u);
  // An empty rule text is an error, whereas the valid rule set with no rules above is accepted.
  e.AddProfile("p1", "route", "");
  EXPECT_EQ(rules->ApplyProfileState(State("p1", true)).Text(), "profile rule is empty: p1");
}

// Switching a profile off removes its rules on a task of its own; an
// application that follows at once is not undone by that removal.
TEST(ProfileRules, RemovalNeverUndoesANewerApplication) {
  Engine e;
  e.AddTitle("t1");
  e.AddProfile("p1", "route", kGameRules);
  auto rules = ProfileRules::New(e.Sinks());
  ASSERT_FALSE(rules->ApplyProfileState(State("p1", true)));
  // Each round starts a removal and applies the state again at once; fifty rounds give a late
  // removal many chances to run after the newer application.
  for (int i = 0; i < 50; ++i) {
    ASSERT_FALSE(rules->ApplyProfileState(State("p1", false)));
    ASSERT_FALSE(rules->ApplyProfileState(State("p1", true)));
  }
  // The final state says something only after all removals have run; a check made earlier could
  // pass while one is still waiting.
  ASSERT_TRUE(Eventually([&] { return rules->Pending() == 0; }));
  EXPECT_TRUE(e.HasRule("p1"));

  // With no application after it, the removal must take effect in all three tables.
  ASSERT_FALSE(rules->ApplyProfileState(State("p1", false)));
  ASSERT_TRUE(Eventually([&] { return rules->Pending() == 0; }));
  EXPECT_FALSE(e.HasRule("p1"));
  EXPECT_EQ(e.dns.count("p1"), 0u);
  EXPECT_EQ(e.filter.count("p1"), 0u);

  // A disabled title switches the profile off too.
  e.AddTitle("t1", false, true);
  // The profile state and the title state are both active here, so only the disabled title can
  // hold the rule back. The rule was already gone, which makes this a check that applying installs
  // nothing, and does so without an error.
  ASSERT_FALSE(rules->ApplyProfileState(State("p1", true)));
  ASSERT_TRUE(Eventually([&] { return rules->Pending() == 0; }));
  EXPECT_FALSE(e.HasRule("p1"));
}

// New profiles get a default state (active only with the default-enabled
// flag) that is sent to the server and applied; a failed send leaves none.
TEST(ProfileRules, DefaultStates) {
  Engine e;
  e.AddTitle("t1");
  e.AddProfile("on", "route", kGameRules, data::PROFILE_DEFAULT_ENABLED);
  e.AddProfile("off", "route", kGameRules);
  auto rules = ProfileRules::New(e.Sinks());
  std::vector<Ref<data::ProfileState>> announced;
  // Creates the missing states for both profiles of the title; the wait below is needed before any
  // of them is read.
  rules->UpdateProfilesForTitle("t1", false);
  ASSERT_TRUE(Eventually([&] { return rules->Pending() == 0; }));
  ASSERT_NE(rules->GetProfileState("on"), nullptr);
  EXPECT_TRUE(rules->GetProfileState("on")->active());
  EXPECT_FALSE(rules->GetProfileState("off")->active());
  EXPECT_TRUE(e.HasRule("on"));
  EXPECT_FALSE(e.HasRule("off"));
  // Both states are sent, including the inactive one that installs no rule.
  EXPECT_EQ(e.saved.size(), 2u);

  // From here the send fails: its error has to come back unchanged, and no state may stay behind
  // for the profile.
  e.save_fails = true;
  e.AddProfile("late", "route", kGameRules, data::PROFILE_DEFAULT_ENABLED);
  EXPECT_EQ(rules->CreateProfileStateIfNotExists(e.profiles["late"]).Err().Text(), "offline");
  EXPECT_EQ(rules->GetProfileState("late"), nullptr);
  // A rule's tag is its profile's id, so the tag alone leads back to the profile and its title.
  auto [p, t] = rules->FindProfileByRuleTag("on");
  ASSERT_NE(p, nullptr);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->id(), "t1");
}

// Seeds of the profile rule fuzz target.
TEST(ProfileRuleFuzzSeeds, Replay) {
  // The seeds cover a full rule set, an empty one, empty text, an empty logical rule, an inverted
  // match on all IPv6 addresses, and JSON of the wrong shape. One begins with a zero byte and
  // needs the explicit length 13, since a plain C string would end at that byte.
  for (std::string s : {std::string(kGameRules), std::string(R"({"version":1,"rules":[]})"), std::string(""),
                        std::string(R"({"version":1,"rules":[{"type":"logical","mode":"and","rules":[]}]})"),
                        std::string(R"({"version":1,"rules":[{"ip_cidr":["::/0"],"invert":true}]})"),
                        std::string("\x00{\"version\":1", 13), std::string(R"([1,2,{"rules":null}])")}) {
    // No result is checked; the test passes as long as none of the inputs brings the process down.
    ProfileRuleFuzzOne(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
}

}  // namespace
}  // namespace velkor::coordinator
