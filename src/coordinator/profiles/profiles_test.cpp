/*
 * Tests the profile code in two ways: its pure functions directly, and Profiles objects built on
 * an in-memory World. World's hooks read and write plain maps and note their calls in lists, so a
 * test fills the maps, acts on the object from New and then looks at the maps and lists. Rules are
 * built by the real rule engine and put into a real router, so matching and rule order are not
 * imitated. The hooks hold a pointer to their World, which must therefore outlive the Profiles
 * made from it.
 */
#include "coordinator/profiles/desk.h"
#include "data/records.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/exceptions/exceptions.h"
#include "common/metadata/addr.h"
#include "process/searcher.h"
#include "route/router.h"
#include "route/rule/rule.h"

namespace velkor::coordinator::profiles {
namespace {

namespace ex = common::exceptions;

// The update time has a fixed default, so two profiles made with the same id count as the same
// version unless a test passes another time.
Ref<data::Profile> MakeProfile(const std::string& id, const std::string& title, const std::string& rule,
                               uint32_t order = 10, const std::string& updated = "2024-01-01T00:00:00Z") {
  auto p = std::make_shared<data::Profile>();
  p->set_id(id);
  p->set_title_id(title);
  p->set_rule(rule);
  p->set_order(order);
  p->set_route_action("route");
  p->set_updated_at(updated);
  (*p->mutable_name())["en"] = "Name of " + id;
  return p;
}

Ref<data::Title> MakeTitle(const std::string& id, const std::vector<std::string>& names, bool enabled = true,
                           const std::vector<std::string>& slugs = {}) {
  auto t = std::make_shared<data::Title>();
  t->set_id(id);
  t->set_enabled(enabled);
  int i = 0;
  // The first name goes under "en" and every later one under "de", so a third name would overwrite
  // the second.
  for (const auto& n : names) (*t->mutable_name())[i++ == 0 ? "en" : "de"] = n;
  for (const auto& s : slugs) {
    auto* c = t->add_categories();
    c->set_id("c-" + s);
    c->set_slug(s);
  }
  return t;
}

// Tests that need more fields than these three copy the object behind the Ref and change the copy.
Ref<data::ProfileState> State(const std::string& profile, const std::string& title, bool active = true) {
  auto s = std::make_shared<data::ProfileState>();
  s->set_profileid(profile);
  s->set_titleid(title);
  s->set_active(active);
  return s;
}

// Unlike State, this hands out the writable pointer, since tests add route settings before they
// store it.
std::shared_ptr<data::TitleState> TitleStateOf(const std::string& title, bool active = true) {
  auto s = std::make_shared<data::TitleState>();
  s->set_titleid(title);
  s->set_active(active);
  return s;
}

// Names the program only, so it matches /opt/game/game.exe wherever that connects to.
const char* kProcessRule = R"({"version":1,"rules":[{"process_name":["game.exe"]}]})";

// The coordinator's stores as maps, the real rule engine and router behind
// the rule hooks.
struct World {
  // Guards the maps and lists below, since relay measurements reach the hooks from tasks of their
  // own.
  std::mutex mu;
  std::map<std::string, Ref<data::Profile>> profiles;
  std::map<std::string, Ref<data::Title>> titles;
  std::map<std::string, Ref<data::TitleState>> title_states;
  // "own" holds what was set for the profile itself; "effective" holds the same with the title's
  // settings filled in.
  std::map<std::string, Ref<data::ProfileState>> own, effective;
  std::map<std::string, Ref<data::Node>> nodes;
  // Call records in the order of the calls. Most hold bare ids; a measured entry looks like "n0/2"
  // and an event like "profile_states p1 p2".
  std::vector<std::string> applied, saved, notified, closed, measured, events;
  std::map<std::string, CaptureFilter> filter;
  std::vector<std::string> filter_log;
  std::vector<adapter::TrafficConnection> traffic;
  std::vector<std::string> seen;  // the meter's programs; empty: no meter
  bool upsert_fails = false;
  bool with_meter = true;
  route::Router router{runtime::Context(), nullptr, {}, nullptr};

  // Hands back a copy of the Ref, so the object stays alive once the lock is gone. An unknown id
  // gives null, which the profile code takes as not found.
  template <class M>
  static typename M::mapped_type Find(std::mutex& mu, M& m, std::string_view id) {
    std::lock_guard lock(mu);
    auto it = m.find(std::string(id));
    return it == m.end() ? nullptr : it->second;
  }

  std::shared_ptr<Profiles> New() {
    Hooks h;
    h.profile = [this](std::string_view id) { return Find(mu, profiles, id); };
    h.profiles = [this] {
      std::lock_guard lock(mu);
      // A copy made under the lock, so the caller can walk it while other hooks change the map.
      return RefMap<data::Profile>(profiles.begin(), profiles.end());
    };
    h.title = [this](std::string_view id) { return Find(mu, titles, id); };
    h.titles = [this] {
      std::lock_guard lock(mu);
      return RefMap<data::Title>(titles.begin(), titles.end());
    };
    h.title_state = [this](std::string_view id) { return Find(mu, title_states, id); };
    h.nodes = [this] {
      std::lock_guard lock(mu);
      return RefMap<data::Node>(nodes.begin(), nodes.end());
    };
    h.matches_node_group = [](const data::Node& n, std::string_view group) {
      // A node belongs to a group when its name starts with the group's id: "g1-node0" is in "g1",
      // "elsewhere" is not. An empty group takes every node.
      return group.empty() || n.name().rfind(std::string(group), 0) == 0;
    };
    h.store_own = [this](Ref<data::ProfileState> s) {
      std::lock_guard lock(mu);
      own[s->profileid()] = s;
    };
    h.own_states = [this] {
      std::lock_guard lock(mu);
      return RefMap<data::ProfileState>(own.begin(), own.end());
    };
    h.forget_own = [this](const std::string& id) {
      std::lock_guard lock(mu);
      own.erase(id);
    };
    h.profile_state = [this](std::string_view id) { return Find(mu, effective, id); };
    h.store_effective = [this](Ref<data::ProfileState> s) {
      std::lock_guard lock(mu);
      effective[s->profileid()] = s;
    };
    h.forget_effective = [this](const std::string& id) {
      std::lock_guard lock(mu);
      effective.erase(id);
    };
    // Only notes the id and reports success; the effective map is not changed by it.
    h.apply_profile_state = [this](Ref<data::ProfileState> s) {
      std::lock_guard lock(mu);
      applied.push_back(s->profileid());
      return Error();
    };
    h.save_profile_state = [this](const data::ProfileState& s) {
      std::lock_guard lock(mu);
      saved.push_back(s.profileid());
      return Error();
    };
    h.emit = [this](std::string_view event, std::any value) {
      std::string text(event);
      // The pointer form of any_cast gives null for another type instead of throwing, so an event
      // with any other value is recorded by its name alone.
      if (auto* list = std::any_cast<RefList<data::ProfileState>>(&value)) {
        for (const auto& s : *list) text += " " + s->profileid();
      }
      std::lock_guard lock(mu);
      events.push_back(text);
    };
    h.notify_relay_profile_updated = [this](const std::string& id) {
      std::lock_guard lock(mu);
      notified.push_back(id);
    };
    h.build_rule = [](const option::Rule& r, const adapter::FindNodeSubject& s) {
      return route::rule::NewRule(runtime::Context(), nullptr, r, true, s);
    };
    h.upsert_rule = [this](std::shared_ptr<adapter::Rule> r) -> Error {
      // Read at each call, not in New, so a test can make the router fail and recover while the
      // same object lives.
      if (upsert_fails) return ex::New("router closed");
      return router.UpsertRule(std::move(r));
    };
    h.remove_rule = [this](std::string_view tag) { return router.RemoveRule(tag); };
    h.router_rules = [this]() -> std::optional<std::vector<std::shared_ptr<adapter::Rule>>> {
      return *router.GetRules();
    };
    h.set_filter_rule = [this](std::string_view tag, const CaptureFilter& f) {
      std::lock_guard lock(mu);
      // The map keeps the filter now in force, the log the order of the calls; the log shows just
      // the first process name.
      filter[std::string(tag)] = f;
      filter_log.push_back("set " + std::string(tag) + " " + (f.process_names.empty() ? "" : f.process_names[0]));
    };
    h.remove_filter_rule = [this](std::string_view tag) {
      std::lock_guard lock(mu);
      filter.erase(std::string(tag));
      filter_log.push_back("remove " + std::string(tag));
    };
    h.close_by_profile = [this](std::string_view id) {
      std::lock_guard lock(mu);
      closed.push_back(std::string(id));
    };
    h.measure_relay = [this](const std::string& id, runtime::Duration limit) {
      std::lock_guard lock(mu);
      measured.push_back(id + "/" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
    };
    // Decided once, here: with an empty list the hook stays unset, which stands for no meter. A
    // test has to fill the list before it calls New.
    if (!seen.empty()) h.seen_programs = [this] { return seen; };
    // Also fixed when New runs. An unset hook means no meter, while a set one with no traffic
    // means a meter that saw nothing.
    if (with_meter) {
      h.traffic_rows = [this] {
        std::lock_guard lock(mu);
        return traffic;
      };
    }
    return Profiles::New(std::move(h));
  }

  // Gives the tags in the router's own table order, without sorting them here.
  std::vector<std::string> RuleTags() {
    std::vector<std::string> out;
    for (const auto& r : *router.GetRules()) out.push_back(r->Tag());
    return out;
  }
};

// ---- Overrides ----

TEST(Overrides, RefusedOverridesStoreNothing) {
  // Each case has a single fault. The checks run one after another, so "no rules" needs a valid
  // version to get past the parser, and the action cases need a good rule.
  struct Case {
    const char* name;
    std::string id, rule, action, want;
  } cases[] = {
      {"unknown profile", "nope", kProcessRule, "route", "profile not found: nope"},
      {"no version", "p1", "{}", "route", "the rule is not valid: missing rule-set version"},
      {"not JSON", "p1", "{", "route", "the rule is not valid: "},
      {"no rules", "p1", R"({"version":1,"rules":[]})", "route", "the rule has no rules"},
      {"capital action", "p1", kProcessRule, "Route", "unknown route action: Route"},
      {"empty action", "p1", kProcessRule, "", "unknown route action: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.profiles["p1"] = MakeProfile("p1", "t1", kProcessRule);
    auto p = w.New();
    // The fields are id, rule, flags, route action, node groups and order.
    adapter::ProfileOverride o{c.id, c.rule, 0, c.action, {}, 1};
    Error err = p->SetProfileOverride(o);
    ASSERT_TRUE(err);
    // Only the start is compared, because the parser's own words may follow "the rule is not
    // valid: ".
    EXPECT_EQ(err.Text().substr(0, c.want.size()), c.want);
    // Compares pointers: with nothing stored, the server's very object comes back, not an equal
    // copy.
    EXPECT_EQ(p->Overrides().EffectiveProfile("p1"), w.profiles["p1"]);
    // A refused edit must end before the applying step is reached.
    EXPECT_TRUE(w.applied.empty());
  }
}

TEST(Overrides, ReapplyExplainsWhyTheEditCarriesNoTraffic) {
  // Each of the first four cases switches off one thing and leaves the others on, so each text is
  // tied to one cause. The profile has an effective state throughout; its absence is tested
  // further down.
  struct Case {
    const char* name;
    bool title_enabled, title_state, title_active, profile_active;
    std::string want;
  } cases[] = {
      {"title disabled", false, true, true, true, "the edit is on, but the profile's title is not enabled on the server"},
      {"no title state", true, false, true, true, "the edit is on, but the profile is off: its title is off on this PC"},
      {"title off", true, true, false, true, "the edit is on, but the profile is off: its title is off on this PC"},
      {"profile off", true, true, true, false, "the edit is on, but the profile is off: turn it on to try it"},
      {"all on", true, true, true, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.profiles["p1"] = MakeProfile("p1", "t1", kProcessRule);
    w.titles["t1"] = MakeTitle("t1", {"Title"}, c.title_enabled);
    // Without a title state the title_active column has no effect, and the answer is the same as
    // for a title that is off.
    if (c.title_state) w.title_states["t1"] = TitleStateOf("t1", c.title_active);
    w.effective["p1"] = State("p1", "t1", c.profile_active);
    auto p = w.New();
    Error err = p->SetProfileOverride({"p1", R"({"version":1,"rules":[{"process_name":["x.exe"]}]})", 7, "direct", {"g1"}, 2});
    EXPECT_EQ(err ? err.Text() : "", c.want);
    // The state is applied once in every case, also when an error comes back, and the checks below
    // show that the edit stays stored.
    EXPECT_EQ(w.applied, std::vector<std::string>{"p1"});
    auto eff = p->Overrides().EffectiveProfile("p1");
    EXPECT_EQ(eff->rule(), R"({"version":1,"rules":[{"process_name":["x.exe"]}]})");
    EXPECT_EQ(eff->route_action(), "direct");
  }
}

TEST(Overrides, AnOverrideIsAlwaysACopyOfTheServersProfile) {
  World w;
  w.profiles["p1"] = MakeProfile("p1", "t1", kProcessRule, 10);
  auto p = w.New();
  // No state yet: stored all the same.
  Error err = p->SetProfileOverride({"p1", kProcessRule, 2, "block", {"g1", "g2"}, 4});
  // The error comes from the applying step, after the store, so the edit can be read back although
  // the profile has no state.
  EXPECT_EQ(err.Text(), "the profile has no state yet: turn its title on to try the edit");
  auto first = p->Overrides().EffectiveProfile("p1");
  EXPECT_EQ(first->order(), 4u);
  EXPECT_EQ(first->node_group_ids_size(), 2);
  // The name is not part of an override, so it must come from the server's profile.
  EXPECT_EQ(first->name().at("en"), "Name of p1");

  // The server's update is played by a new object under the same id; the one the override was
  // copied from is not changed.
  auto changed = std::make_shared<data::Profile>(*w.profiles["p1"]);
  (*changed->mutable_name())["en"] = "Renamed";
  w.profiles["p1"] = changed;
  EXPECT_EQ(p->Overrides().EffectiveProfile("p1")->name().at("en"), "Name of p1");  // server updates do not reach it
  (void)p->SetProfileOverride({"p1", kProcessRule, 0, "route", {}, 6});
  auto second = p->Overrides().EffectiveProfile("p1");
  // The second edit starts from the server's profile as it is now, not from the first edit: the
  // new name appears and g1 and g2 are gone.
  EXPECT_EQ(second->name().at("en"), "Renamed");
  EXPECT_EQ(second->node_group_ids_size(), 0);
  EXPECT_EQ(second->route_action(), "route");

  // With a state present, a needless re-application would reach the hook and be noted; without
  // one, the empty list below would prove nothing.
  w.effective["p1"] = State("p1", "t1");
  p->ClearProfileOverride("other");  // none: nothing applied
  EXPECT_TRUE(w.applied.empty());
  p->ClearProfileOverrides();
  // No title is stored, so the re-application ends in an error, but only after the hook was
  // called.
  EXPECT_EQ(w.applied, std::vector<std::string>{"p1"});
  // Pointer equality again: the server's object itself is back in effect.
  EXPECT_EQ(p->Overrides().EffectiveProfile("p1"), w.profiles["p1"]);
}

TEST(Overrides, RouterRulesListTheRealRoutersTableInOrder) {
  World w;
  // Put in as 5, 3, 10 and expected as 3, 5, 10. The sorting is the router's; RouterRuleLines
  // keeps the order it is given.
  for (auto [tag, order] : std::vector<std::pair<std::string, uint32_t>>{{"five", 5}, {"three", 3}, {"ten", 10}}) {
    option::Rule r;
    r.Tag = tag;
    r.Order = order;
    r.Type = "default";
    r.DefaultOptions.Network = std::vector<std::string>{"tcp"};
    r.DefaultOptions.Action = "reject";
    auto built = route::rule::NewRule(runtime::Context(), nullptr, r, true);
    ASSERT_TRUE(built.Ok()) << built.Err().Text();
    ASSERT_FALSE(w.router.UpsertRule(*built));
  }
  auto p = w.New();
  EXPECT_EQ(p->RouterRules(), (std::vector<std::string>{"3 three", "5 five", "10 ten"}));
  // With no hooks at all, the absent router gives an empty list and not a failure.
  EXPECT_TRUE(Profiles::New({})->RouterRules().empty());
}

TEST(Overrides, MinuteGateLetsAKeyThroughOnceAMinute) {
  runtime::FakeClock clock;
  MinuteGate gate(clock);
  EXPECT_TRUE(gate.Pass("stale-rule|p1|node"));
  // Each key has its own stamp, so p2 passes although p1 has just passed.
  EXPECT_TRUE(gate.Pass("stale-rule|p2|node"));
  clock.Advance(std::chrono::milliseconds(59900));
  EXPECT_FALSE(gate.Pass("stale-rule|p1|node"));
  // 59900 ms and 100 ms make exactly 60 s, the first moment at which the key may pass again.
  clock.Advance(std::chrono::milliseconds(100));
  EXPECT_TRUE(gate.Pass("stale-rule|p1|node"));
  // The pass at 60 s set a new stamp, so the next minute counts from there.
  EXPECT_FALSE(gate.Pass("stale-rule|p1|node"));
}

// ---- Title route settings ----

TEST(TitleRoutes, MergeFillsOnlyWholeOpenGroups) {
  auto title = std::make_shared<data::TitleState>();
  title->set_titleid("t1");
  title->add_regions("eu");  // no mode: group 0 not set
  title->set_tcp_connections(2);
  title->set_route_connections(3);
  title->set_default_interface("wlan0");
  title->add_network_interfaces("wlan0");
  title->set_preferred_transport(data::PreferredTransport(1));

  // This profile sets only the UDP count of the connection group. The group counts as its own, so
  // the title's 2 TCP and 3 route connections are not mixed in, while the open interface and
  // transport groups are taken over.
  auto own = std::make_shared<data::ProfileState>(*State("p1", "t1"));
  own->set_udp_connections(5);
  own->add_regions("us");
  auto merged = MergeTitleRoute(own, title);
  EXPECT_FALSE(merged->has_mode());
  ASSERT_EQ(merged->regions_size(), 1);
  // Neither side has a mode, so the title's "eu" is not offered and the profile's "us" stays.
  EXPECT_EQ(merged->regions(0), "us");
  EXPECT_EQ(merged->udp_connections(), 5u);
  EXPECT_FALSE(merged->has_tcp_connections());
  EXPECT_FALSE(merged->has_route_connections());
  EXPECT_EQ(merged->default_interface(), "wlan0");
  EXPECT_TRUE(merged->has_preferred_transport());

  // A profile that sets nothing takes the whole connection group; the UDP count is missing in the
  // title too and stays unset.
  auto bare = MergeTitleRoute(State("p2", "t1"), title);
  EXPECT_EQ(bare->tcp_connections(), 2u);
  EXPECT_FALSE(bare->has_udp_connections());
  EXPECT_EQ(bare->route_connections(), 3u);

  title->set_mode(data::ROUTING_MODE_REGIONAL);
  // Now the title has a mode, and the profile's own mode decides. With one, the profile keeps
  // "us"; without one, its location group counts as open and is replaced as a whole, so "us" gives
  // way to "eu".
  auto with_mode = std::make_shared<data::ProfileState>(*own);
  with_mode->set_mode(data::ROUTING_MODE_COUNTRY);
  EXPECT_EQ(MergeTitleRoute(with_mode, title)->regions(0), "us");
  EXPECT_EQ(MergeTitleRoute(own, title)->regions(0), "eu");
  EXPECT_EQ(MergeTitleRoute(own, title)->mode(), data::ROUTING_MODE_REGIONAL);
}

TEST(TitleRoutes, GroupSignatures) {
  data::TitleState a, b;
  // An absent title state and an empty one must read the same in all six groups, or a first, empty
  // state would look like a change.
  for (int g = 0; g < kTitleRouteGroups; ++g) EXPECT_EQ(TitleGroupSig(nullptr, g), TitleGroupSig(&a, g));
  b.add_regions("eu");
  b.add_regions("us");
  // One region named "eu,us" and the two regions "eu" and "us" would look alike if the text were
  // merely joined with commas.
  a.add_regions("eu,us");
  EXPECT_NE(TitleGroupSig(&a, 0), TitleGroupSig(&b, 0));
  a.clear_regions();
  a.set_mode(data::ROUTING_MODE_GLOBAL);
  EXPECT_NE(TitleGroupSig(&a, 0), TitleGroupSig(nullptr, 0));  // present global differs from absent
  // A false that was set differs from one never set, so a title can turn local routes off on
  // purpose.
  a.set_allow_local_routes(false);
  EXPECT_NE(TitleGroupSig(&a, 3), TitleGroupSig(nullptr, 3));
  // Group 4 was never touched, so changes in other groups must not show in its text.
  EXPECT_EQ(TitleGroupSig(&a, 4), TitleGroupSig(nullptr, 4));
}

TEST(TitleRoutes, SetProfileOwnMovesStateToItsProfilesTitle) {
  World w;
  w.profiles["p1"] = MakeProfile("p1", "t1", kProcessRule);
  auto t = TitleStateOf("t1");
  t->set_udp_connections(4);
  w.title_states["t1"] = t;
  auto p = w.New();
  // The state names another title than its profile does; the profile's title wins in both the own
  // and the effective state.
  auto eff = p->TitleRoutes().SetProfileOwn(State("p1", "elsewhere"));
  EXPECT_EQ(eff->titleid(), "t1");
  EXPECT_EQ(eff->udp_connections(), 4u);
  EXPECT_EQ(w.own["p1"]->titleid(), "t1");
  // The title's 4 connections appear in the effective state alone. Kept in the own state, they
  // would count as the profile's choice and block later title changes.
  EXPECT_FALSE(w.own["p1"]->has_udp_connections());
  // The returned object is the stored one, not a second merge.
  EXPECT_EQ(w.effective["p1"], eff);
  p->TitleRoutes().ForgetProfileState("p1");
  EXPECT_TRUE(w.own.empty());
  EXPECT_TRUE(w.effective.empty());
}

TEST(TitleRoutes, SavingATitleStateClearsTheChangedGroupsOfItsProfiles) {
  World w;
  auto p = w.New();
  // Sets one group that the title change will touch and one that it will not.
  auto with_transport = [](const std::string& id, const std::string& title) {
    auto s = std::make_shared<data::ProfileState>(*State(id, title));
    s->set_preferred_transport(data::PreferredTransport(2));
    s->set_tcp_connections(3);
    return s;
  };
  // p1 and p2 have something to clear, p3 belongs to the title but sets nothing, and q1 belongs to
  // another title.
  w.own["p2"] = with_transport("p2", "t1");
  w.own["p1"] = with_transport("p1", "t1");
  w.own["p3"] = State("p3", "t1");
  w.own["q1"] = with_transport("q1", "t2");
  auto before = TitleStateOf("t1");
  before->set_tcp_connections(1);
  before->set_preferred_transport(data::PreferredTransport(1));
  // Only the preferred transport differs between the two states; the TCP count stays at 1.
  auto after = std::make_shared<data::TitleState>(*before);
  after->set_preferred_transport(data::PreferredTransport(2));
  w.title_states["t1"] = after;

  p->TitleRoutes().FollowTitleChanges(before, after);
  EXPECT_FALSE(w.own["p1"]->has_preferred_transport());
  EXPECT_EQ(w.own["p1"]->tcp_connections(), 3u);  // an unchanged group stays
  EXPECT_FALSE(w.own["p2"]->has_preferred_transport());
  EXPECT_TRUE(w.own["q1"]->has_preferred_transport());
  // p3 is missing because nothing was cleared in it, and q1 because its title did not change. The
  // ids come in ascending order, although p2 was stored first.
  EXPECT_EQ(w.saved, (std::vector<std::string>{"p1", "p2"}));
  // One event carries all the changed states together, not one event per profile.
  EXPECT_EQ(w.events, std::vector<std::string>{"profile_states p1 p2"});
  // p3 is told as well: its own state is unchanged, but the transport it takes from the title is
  // new.
  EXPECT_EQ(w.notified, (std::vector<std::string>{"p1", "p2", "p3"}));
  EXPECT_EQ(w.effective["p3"]->preferred_transport(), data::PreferredTransport(2));
  EXPECT_EQ(w.effective.count("q1"), 0u);

  // The same state again: nothing cleared, sent or notified, but every
  // profile of the title is derived again.
  w.saved.clear();
  w.events.clear();
  w.notified.clear();
  w.effective.clear();
  p->TitleRoutes().FollowTitleChanges(after, after);
  EXPECT_TRUE(w.saved.empty());
  EXPECT_TRUE(w.events.empty());
  EXPECT_TRUE(w.notified.empty());
  EXPECT_EQ(w.effective.size(), 3u);
}

TEST(TitleRoutes, AFirstTitleStateCountsEverySetGroup) {
  World w;
  auto p = w.New();
  // Sets something in the location, interface, local route and fallback groups, so cleared and
  // kept groups show up in one profile.
  auto own = std::make_shared<data::ProfileState>(*State("p1", "t1"));
  own->set_mode(data::ROUTING_MODE_NODE);
  own->set_node_id("n1");
  own->add_regions("eu");
  own->set_default_interface("eth0");
  own->add_network_interfaces("eth0");
  own->set_allow_local_routes(true);
  own->set_relay_transport_fallback(true);
  w.own["p1"] = own;
  auto first = TitleStateOf("t1");
  first->set_mode(data::ROUTING_MODE_GLOBAL);
  first->set_allow_local_routes(false);
  w.title_states["t1"] = first;
  // With no earlier state, each group the first one sets counts as changed: here the location
  // group through its mode, and local routes through an explicit false.
  p->TitleRoutes().FollowTitleChanges(nullptr, first);
  const auto& s = *w.own["p1"];
  EXPECT_FALSE(s.has_mode());
  // The node id and the regions go together with the mode, since a group is cleared as a whole.
  EXPECT_FALSE(s.has_node_id());
  EXPECT_EQ(s.regions_size(), 0);
  EXPECT_FALSE(s.has_allow_local_routes());
  EXPECT_EQ(s.default_interface(), "eth0");  // the title sets no interface
  EXPECT_TRUE(s.has_relay_transport_fallback());
  EXPECT_EQ(w.saved, std::vector<std::string>{"p1"});
  // With its own mode cleared, the profile takes the title's global mode.
  EXPECT_EQ(w.effective["p1"]->mode(), data::ROUTING_MODE_GLOBAL);
}

TEST(TitleRoutes, CategoriesTakeTheNewestCopy) {
  auto title = [](const std::string& id, const std::string& updated, const std::string& name, uint32_t order,
                  const std::string& cat = "c1") {
    auto t = std::make_shared<data::Title>();
    t->set_id(id);
    t->set_updated_at(updated);
    auto* c = t->add_categories();
    c->set_id(cat);
    c->set_slug("slug-" + cat);
    c->set_order(order);
    (*c->mutable_name())["en"] = name;
    t->add_categories();  // no id: skipped
    return Ref<data::Title>(t);
  };
  auto names = [](const std::vector<data::TitleCategory>& list) {
    std::string out;
    for (const auto& c : list) out += c.id() + "=" + c.name().at("en") + " ";
    return out;
  };
  // The null entry in the list must be skipped without harm.
  EXPECT_EQ(names(TitleCategories({title("a", "2024-02-01T00:00:00Z", "new", 1),
                                   title("b", "2024-01-01T00:00:00+01:00", "old", 1), nullptr})),
            "c1=new ");
  // 01:00 at +01:00 is the same moment as 00:00 UTC, so the times tie and the greater title id,
  // "b", wins. Compared as text, "a" would look newer.
  EXPECT_EQ(names(TitleCategories({title("b", "2024-01-01T00:00:00Z", "b", 1),
                                   title("a", "2024-01-01T01:00:00+01:00", "a", 1)})),
            "c1=b ");
  // An unreadable time and an empty one both count as zero, so they tie and the title id decides
  // again.
  EXPECT_EQ(names(TitleCategories({title("a", "bad", "a", 1), title("b", "", "b", 1)})), "c1=b ");
  // A date beyond the clock's range counts as none.
  EXPECT_EQ(names(TitleCategories({title("a", "9999-12-31T23:59:59Z", "a", 1),
                                   title("b", "2024-01-01T00:00:00Z", "b", 1)})),
            "c1=b ");
  // Order 2 comes before order 5, although the id c1 comes before c2.
  EXPECT_EQ(names(TitleCategories({title("a", "", "x", 5, "c1"), title("b", "", "y", 2, "c2")})), "c2=y c1=x ");
}

// ---- Title detection ----

TEST(Detection, NamesPathsAndPatterns) {
  // Both trailing backslashes are removed, not just one.
  EXPECT_EQ(ProgramKey("C:/Games/Nova/Game.EXE\\\\"), "c:\\games\\nova\\game.exe");
  EXPECT_EQ(SqueezeName("Program Files (x86)"), "programfilesx86");
  // Letters beyond ASCII are kept and lowered as well, while the hyphen and the space vanish.
  EXPECT_EQ(SqueezeName("Ünïcode-Ω 2"), "ünïcodeω2");
  // The drive, "program files (x86)", "common" and "bin" are left out as generic, and "nova.exe"
  // loses its ending.
  EXPECT_EQ(ProgramSegments("c:\\program files (x86)\\common\\super nova\\bin\\nova.exe"),
            (std::vector<std::string>{"supernova", "nova"}));

  RefMap<data::Title> titles;
  titles["nova"] = MakeTitle("nova", {"Nova!"});
  titles["games"] = MakeTitle("games", {"Games"});
  // The second name has neither letters nor digits and squeezes to nothing; an empty name would
  // otherwise be found inside every path.
  titles["abc"] = MakeTitle("abc", {"ABC", "+-*/ "});
  // A name may sit inside a longer element, as "nova" does in "supernova". A folder called just
  // "games" is generic and dropped before names are compared, while "epicgames" is not. "abc" is
  // too short to count by name.
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> want;
  } cases[] = {
      {"inside a longer folder", "d:\\supernova\\run.exe", {"nova"}},
      {"generic folder is no evidence", "d:\\games\\run.exe", {}},
      {"inside epicgames", "d:\\epicgames\\run.exe", {"games"}},
      {"Program Files (x86) and Common say nothing", "c:\\program files (x86)\\common\\run.exe", {}},
      {"short names only by rules", "c:\\abc\\abc.exe", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    // No profiles are passed, so only the title names can give a result here.
    for (const auto& row : DetectTitles({c.program}, titles, {})) got.push_back(row.TitleID);
    EXPECT_EQ(got, c.want);
  }

  RefMap<data::Profile> profiles;
  // The rule names "Game.EXE" and the program seen is "game.exe", so rule names have to be lowered
  // before comparing. It also finds "abc", which is too short to be found by name.
  profiles["p-abc"] = MakeProfile("p-abc", "abc", R"({"version":1,"rules":[{"process_name":["Game.EXE"]}]})");
  profiles["p-path"] = MakeProfile(
      "p-path", "pathy",
      R"({"version":1,"rules":[{"type":"logical","mode":"and","rules":[{"process_path":["D:/Tools/Thing.exe\\"]},{"network":"tcp"}]}]})");
  // The pattern is in capitals and the program in lower case, so patterns must match without
  // regard to case.
  profiles["p-re"] = MakeProfile("p-re", "rx", R"({"version":1,"rules":[{"process_path_regex":["\\\\WIDGET\\d+\\.exe$"]}]})");
  // This pattern does not compile; it must drop out without disturbing the matchers of the other
  // profiles.
  profiles["p-bad"] = MakeProfile("p-bad", "bad", R"({"version":1,"rules":[{"process_path_regex":["(" ]}]})");
  // A profile without a title has nothing to report, so x.exe is not detected below.
  profiles["p-none"] = MakeProfile("p-none", "", R"({"version":1,"rules":[{"process_name":["x.exe"]}]})");
  auto detect = [&](std::vector<std::string> programs) {
    std::vector<std::string> got;
    for (const auto& row : DetectTitles(programs, titles, profiles)) got.push_back(row.TitleID + ":" + row.Program);
    return got;
  };
  EXPECT_EQ(detect({"e:\\x\\game.exe"}), std::vector<std::string>{"abc:game.exe"});
  // The rule's path has slashes, a capital drive and a trailing backslash, and sits inside a
  // logical rule. It still meets the program, as both sides come down to one key.
  EXPECT_EQ(detect({ProgramKey("D:\\Tools\\Thing.exe")}), std::vector<std::string>{"pathy:thing.exe"});
  EXPECT_EQ(detect({"c:\\a\\widget12.exe"}), std::vector<std::string>{"rx:widget12.exe"});
  EXPECT_EQ(detect({"c:\\a\\x.exe"}), std::vector<std::string>{});
  // The meter lowers ASCII letters only; rules in any case still match.
  profiles["p-cyr"] = MakeProfile("p-cyr", "night", R"({"version":1,"rules":[{"process_name":["НОЧЬ.exe"]}]})");
  profiles["p-cyr-path"] =
      MakeProfile("p-cyr-path", "dawn", R"({"version":1,"rules":[{"process_path":["D:/Игры/Рассвет.EXE"]}]})");
  // The program name is reported fully lowered, not as the meter wrote it.
  EXPECT_EQ(detect({"c:\\x\\Ночь.exe"}), std::vector<std::string>{"night:ночь.exe"});
  EXPECT_EQ(detect({"d:\\Игры\\Рассвет.exe"}), std::vector<std::string>{"dawn:рассвет.exe"});
  // Once per title, with the program of most traffic; rules before names.
  EXPECT_EQ(detect({"d:\\supernova\\game.exe", "d:\\nova\\second.exe"}),
            (std::vector<std::string>{"abc:game.exe", "nova:game.exe"}));
}

TEST(Detection, GamesSortBeforeLaunchersAndTheRest) {
  RefMap<data::Title> titles;
  titles["other"] = MakeTitle("other", {"Otherthing"});
  titles["launch"] = MakeTitle("launch", {"Launchpad"}, true, {"launcher"});
  // Has both categories; the game rank beats the launcher rank, so the title sorts with the games.
  titles["both"] = MakeTitle("both", {"Bothways"}, true, {"launcher", "game"});
  std::vector<std::string> got;
  // The traffic order is the reverse of the expected result, so the rank has to decide and not the
  // traffic.
  for (const auto& row : DetectTitles({"c:\\otherthing\\a.exe", "c:\\launchpad\\b.exe", "c:\\bothways\\c.exe"},
                                      titles, {})) {
    got.push_back(row.TitleID);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"both", "launch", "other"}));
  World w;
  // "seen" is still empty, so New left the meter hook unset.
  EXPECT_TRUE(w.New()->DetectedTitles().empty());  // no meter
  w.titles = {titles.begin(), titles.end()};
  // The second path names both titles. Launchpad was already found through b.exe, which had more
  // traffic, and keeps it; Bothways is first seen in the second path.
  w.seen = {"c:\\launchpad\\b.exe", "c:\\launchpad\\bothways.exe"};
  auto rows = w.New()->DetectedTitles();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].TitleID, "both");
  EXPECT_EQ(rows[0].Program, "bothways.exe");
  EXPECT_EQ(rows[1].Program, "b.exe");
}

// ---- Draft capture ----

TEST(DraftCapture, RefusedDrafts) {
  // Each case ends at a different check. "Domains only" is a valid rule, but it gives the packet
  // filter nothing to select traffic by. The last case passes a node id, so that the unknown carry
  // itself is what gets refused.
  struct Case {
    const char* name;
    std::string rule, carry, group, node, want;
  } cases[] = {
      {"blank", "  \n", "", "", "", "write a rule to capture"},
      {"not a rule set", "{}", "", "", "", "the rule is not valid: missing rule-set version"},
      {"no rules", R"({"version":1,"rules":[]})", "", "", "", "the rule has no rules"},
      {"domains only", R"({"version":1,"rules":[{"domain":["example.com"]}]})", "", "", "",
       "the rule needs process_name, process_path, process_path_regex or ip_cidr to capture"},
      {"group without id", kProcessRule, "group", "", "", "pick a node group"},
      {"relay without id", kProcessRule, "relay", "", "", "pick a relay"},
      {"capital carry", kProcessRule, "Relay", "", "n1", "unknown carry: Relay"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    auto p = w.New();
    Error err = p->StartDraftCapture({"d1", c.rule, c.carry, c.group, c.node});
    EXPECT_EQ(err ? err.Text() : "", c.want);
    // A refused draft must leave no trace: no router rule, no filter call, no running capture.
    EXPECT_TRUE(w.RuleTags().empty());
    EXPECT_TRUE(w.filter_log.empty());
    EXPECT_FALSE(p->Captures().RunningDraftCapture());
  }
}

TEST(DraftCapture, StartAndStop) {
  World w;
  // Five nodes lie in group g1 and one outside it, so counting the group gives 5 and counting the
  // empty group gives 6.
  for (int i = 0; i < 5; ++i) {
    auto n = std::make_shared<data::Node>();
    n->set_id("n" + std::to_string(i));
    n->set_name("g1-node" + std::to_string(i));
    w.nodes[n->id()] = n;
  }
  auto other = std::make_shared<data::Node>();
  other->set_id("x");
  other->set_name("elsewhere");
  w.nodes["x"] = other;
  auto p = w.New();
  EXPECT_EQ(p->NodeGroupNodeCount("g1"), 5);
  EXPECT_EQ(p->NodeGroupNodeCount(""), 6);

  p->StopDraftCapture();  // nothing runs: the router is not touched
  EXPECT_TRUE(w.closed.empty());

  const std::string rule =
      R"({"version":1,"rules":[{"process_path":["/usr/bin/curl"]},{"ip_cidr":["10.0.0.0/8"]}]})";
  ASSERT_FALSE(p->StartDraftCapture({"d1", rule, "group", "g1", ""}));
  // Measurements run in the background; this waits at most 200 times 10 ms, about 2 s, until none
  // is pending.
  for (int i = 0; i < 200 && p->Pending() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The group has five nodes, but kDraftRelayMeasurements caps the measurements at 3. The "/2" is
  // the limit of 2 s passed to each.
  EXPECT_EQ(w.measured.size(), 3u);
  for (const auto& m : w.measured) EXPECT_EQ(m.substr(m.size() - 2), "/2");
  // The 3 in front is kDraftCaptureOrder, which comes before the orders 5 and 10 used for profiles
  // in these tests.
  EXPECT_EQ(p->RouterRules(), std::vector<std::string>{"3 draft-capture"});
  ASSERT_EQ(w.filter.count("draft-capture"), 1u);
  EXPECT_EQ(w.filter["draft-capture"].process_paths, std::vector<std::string>{"/usr/bin/curl"});
  EXPECT_EQ(w.filter["draft-capture"].ip_sets.size(), 1u);
  // Starting closes the connections listed under the capture's id.
  EXPECT_EQ(w.closed, std::vector<std::string>{"draft-capture"});

  // The rule carries the draft's identity to relay choice.
  auto built = BuildDraftCapture({"d1", rule, "relay", "", "n3"});
  ASSERT_TRUE(built.Ok());
  const auto& fn = built->subject;
  EXPECT_EQ(fn.Profile->route_action(), "route");
  EXPECT_EQ(fn.Profile->flags(), 8464u);
  // A relay carry turns into node mode with the chosen node, so the draft's own state pins the
  // relay.
  EXPECT_EQ(fn.ProfileState->mode(), data::ROUTING_MODE_NODE);
  EXPECT_EQ(fn.ProfileState->node_id(), "n3");
  EXPECT_TRUE(fn.Title->enabled());
  EXPECT_TRUE(fn.TitleState->active());
  // The set holds two rules, so they are built into a logical rule and the outbound is found in
  // its options.
  EXPECT_EQ(built->rule.LogicalOptions.RouteOptions.Outbound, "vrn");

  w.measured.clear();
  // The second draft replaces the first without a stop in between. Carried directly it needs no
  // relay, so nothing is measured.
  ASSERT_FALSE(p->StartDraftCapture({"d2", kProcessRule, "direct", "", ""}));
  EXPECT_TRUE(w.measured.empty());
  EXPECT_EQ(p->Captures().RunningDraftCapture()->ID, "d2");

  p->StopDraftCapture();
  EXPECT_TRUE(w.RuleTags().empty());
  EXPECT_EQ(w.filter.count("draft-capture"), 0u);
  // One entry each from starting d1, starting d2 and the last stop; the stop with nothing running
  // added none.
  EXPECT_EQ(w.closed.size(), 3u);
}

TEST(DraftCapture, AFailedUpsertPutsTheFilterBack) {
  World w;
  auto p = w.New();
  w.upsert_fails = true;
  EXPECT_EQ(p->StartDraftCapture({"d1", kProcessRule, "", "", ""}).Text(), "router closed");
  // The filter was set before the router refused the rule; with no earlier capture to return to,
  // it has to be removed.
  EXPECT_EQ(w.filter.count("draft-capture"), 0u);
  EXPECT_FALSE(p->Captures().RunningDraftCapture());

  w.upsert_fails = false;
  ASSERT_FALSE(p->StartDraftCapture({"d1", kProcessRule, "", "", ""}));
  w.upsert_fails = true;
  const char* other = R"({"version":1,"rules":[{"process_name":["other.exe"]}]})";
  EXPECT_TRUE(p->StartDraftCapture({"d2", other, "", "", ""}));
  // This time d1 was running, so its filter is put back and d1 remains the running draft.
  EXPECT_EQ(w.filter["draft-capture"].process_names, std::vector<std::string>{"game.exe"});
  EXPECT_EQ(p->Captures().RunningDraftCapture()->ID, "d1");
  // The last filter call sets the old filter again; a removal here would leave d1's rule without
  // its filter.
  EXPECT_EQ(w.filter_log.back(), "set draft-capture game.exe");
}

// ---- Draft rule preview ----

adapter::TrafficConnection Conn(const std::string& process, const std::string& ip, uint16_t port = 443) {
  adapter::TrafficConnection c;
  c.Network = "tcp";
  c.Process = process;
  // Only the text address is filled in and Peer stays invalid, so the text is what gets parsed. It
  // may also be a domain name.
  c.RemoteIP = ip;
  c.RemotePort = port;
  return c;
}

std::vector<std::string> Verdicts(const adapter::DraftPreview& preview) {
  std::vector<std::string> out;
  // An empty part leaves its space: a match with no published profile reads "match 1 ", and a row
  // of a draft that failed reads " -1 ".
  for (const auto& r : preview.Rows) out.push_back(r.Verdict + " " + std::to_string(r.RuleIndex) + " " + r.Already);
  return out;
}

TEST(DraftPreview, Verdicts) {
  World w;
  w.traffic = {Conn("/opt/game/game.exe", "10.1.2.3"), Conn("/usr/bin/other", "10.1.2.3"),
               Conn("/usr/bin/other", "192.0.2.1")};
  w.traffic[1].Peer = {common::netip::ParseAddr("10.9.9.9").Value(), 80};  // the peer wins over the text
  auto p = w.New();
  const char* two_rules = R"({"version":1,"rules":[{"ip_cidr":["10.0.0.0/8"],"invert":true},{"process_name":["game.exe"]}]})";
  auto preview = p->PreviewDraftRule(two_rules);
  EXPECT_EQ(preview.Error, "");
  EXPECT_EQ(Verdicts(preview), (std::vector<std::string>{"match 1 ", "none -1 ", "match 0 "}));

  const char* logical =
      R"({"version":1,"rules":[{"type":"logical","mode":"and","rules":[{"process_name":["game.exe"]},{"ip_cidr":["10.0.0.0/8"],"invert":true}]}]})";
  // game.exe fits, but its address is in the excluded range. Without the inverted part the rule
  // would match, hence "excluded".
  EXPECT_EQ(Verdicts(p->PreviewDraftRule(logical))[0], "excluded -1 ");

  auto bad = p->PreviewDraftRule(R"({"version":1,"rules":[{"network":"tcp"},{"process_path_regex":["("]}]})");
  // The second rule has the broken pattern, and the message counts from 1 while rule_index counts
  // from 0.
  EXPECT_EQ(bad.Error.substr(0, 7), "rule 2:") << bad.Error;
  // All three connections keep their rows, with an empty verdict and index -1.
  EXPECT_EQ(Verdicts(bad), (std::vector<std::string>{" -1 ", " -1 ", " -1 "}));
  EXPECT_EQ(p->PreviewDraftRule(R"({"version":1,"rules":[]})").Error, "the rule set has no rules");

  World none;
  // Without a meter the draft is still compiled, so there is no error, only no rows.
  none.with_meter = false;
  auto empty = none.New()->PreviewDraftRule(two_rules);
  EXPECT_EQ(empty.Error, "");
  EXPECT_TRUE(empty.Rows.empty());
}

TEST(DraftPreview, AlreadyNamesTheLowestOrderAndCachesByVersion) {
  World w;
  w.traffic = {Conn("/opt/game/game.exe", "10.1.2.3")};
  w.profiles["late"] = MakeProfile("late", "t1", kProcessRule, 20);
  w.profiles["early"] = MakeProfile("early", "t1", R"({"version":1,"rules":[{"ip_cidr":["10.0.0.0/8"]}]})", 5);
  // The broken and the empty profile have the lowest orders, 1 and 0. They must drop out and not
  // take the place of "early".
  w.profiles["broken"] = MakeProfile("broken", "t1", "{", 1);
  w.profiles["empty"] = MakeProfile("empty", "t1", "", 0);
  auto p = w.New();
  // Both "early" and "late" match this connection; order 5 comes before order 20, so "early" is
  // named.
  EXPECT_EQ(Verdicts(p->PreviewDraftRule(kProcessRule)), std::vector<std::string>{"match 0 early"});
  auto sets = p->Preview().PublishedRuleSets();
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0].id, "early");

  // The same version is not compiled again; a new one is.
  w.profiles["early"] = MakeProfile("early", "t1", R"({"version":1,"rules":[{"ip_cidr":["192.0.2.0/24"]}]})", 5);
  EXPECT_EQ(Verdicts(p->PreviewDraftRule(kProcessRule)), std::vector<std::string>{"match 0 early"});
  w.profiles["early"] = MakeProfile("early", "t1", R"({"version":1,"rules":[{"ip_cidr":["192.0.2.0/24"]}]})", 5,
                                    "2024-03-01T00:00:00Z");
  // With a new update time the rule is compiled, "early" no longer matches, and "late" is next.
  EXPECT_EQ(Verdicts(p->PreviewDraftRule(kProcessRule)), std::vector<std::string>{"match 0 late"});
}

TEST(DraftPreview, StripInverts) {
  // The expected texts have their keys sorted, because the JSON is written anew and not cut from
  // the input. When nothing was dropped the result is empty, not the same text. A top-level array
  // and a "rules" value that is an object are not searched.
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"version":1,"rules":[{"process_name":["a"]}]})", std::nullopt},
      {R"({"version":1,"rules":[{"process_name":["a"]},{"domain":["x"],"invert":true}]})",
       R"({"rules":[{"process_name":["a"]}],"version":1})"},
      {R"({"rules":[{"type":"logical","rules":[{"invert":true},{"invert":false}]}]})",
       R"({"rules":[{"rules":[{"invert":false}],"type":"logical"}]})"},
      {R"([{"invert":true}])", std::nullopt},
      {R"({"rules":{"invert":true}})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(WithoutInverts(c.in), c.want);
  }
}

TEST(DraftPreview, TrafficContext) {
  auto md = TrafficContext(Conn("/bin/x", "::ffff:10.0.0.1", 53));
  // An IPv4 address in IPv6 form counts as version 4, so rules on the IP version see it as IPv4.
  EXPECT_EQ(md.IPVersion, 4);
  EXPECT_EQ(md.Destination.Port, 53);
  EXPECT_EQ(md.ProcessInfo->ProcessPath, "/bin/x");
  EXPECT_EQ(md.ProcessInfo->UserId, -1);
  EXPECT_EQ(TrafficContext(Conn("", "2001:db8::1")).IPVersion, 6);
  // A host name is no IP address, so the version stays 0 and the name goes into the destination.
  auto domain = TrafficContext(Conn("", "example.com"));
  EXPECT_EQ(domain.IPVersion, 0);
  EXPECT_EQ(domain.Destination.Fqdn, "example.com");
}

}  // namespace
}  // namespace velkor::coordinator::profiles
