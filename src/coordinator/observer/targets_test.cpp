/*
 * Checks the planner against hooks written as lambdas, with no real tunnel or interfaces behind
 * them. Relay and leg builders make the input, the planner runs on it, and the resulting targets
 * are flattened into strings, so one comparison covers order, interface, network, path, slot and
 * the alternate mark. The cases go from the combined live list, through the planned forms, down to
 * the path pool and interface choice.
 */
#include "coordinator/observer/targets.h"

#include <gtest/gtest.h>

#include "data/records.h"

namespace velkor::coordinator::observer {
namespace {

// Paths must be non-empty: an empty key yields a null route, which is dereferenced here.
std::shared_ptr<data::RelayRoute> Relay(const std::string& tag, std::vector<std::string> paths) {
  auto r = std::make_shared<data::RelayRoute>();
  r->set_tag(tag);
  for (const auto& p : paths) *r->add_routes() = *RouteFromPathKey(p);
  return r;
}

std::vector<std::string> Described(const std::vector<RouteProbeTarget>& ts) {
  std::vector<std::string> out;
  for (const auto& t : ts) {
    out.push_back(t.iface + " " + t.network + " " + t.pathKey + " " + std::to_string(t.slot) + (t.alt ? " alt" : ""));
  }
  return out;
}

charts::RelayTagLeg Leg(std::string iface, std::string network, std::string path, bool unified) {
  charts::RelayTagLeg l;
  l.leg.Iface = std::move(iface);
  l.leg.Network = std::move(network);
  l.leg.PathKey = std::move(path);
  l.unified = unified;
  return l;
}

// Live legs on eth0 (one fresh from the tunnel, one unified); the profile
// also plans wlan0, whose two planned paths share an entry address.
TEST(ProbeTargets, LegsFirstThenPlannedInterfaces) {
  auto relay = Relay("r1-ipv4-udp", {"10.0.0.1->10.0.9.1", "10.0.0.1->10.0.9.2", "10.0.0.3"});
  auto profile = std::make_shared<data::Profile>();
  // Without multipath only eth0 would be planned, and wlan0 would never show up.
  profile->set_flags(data::PROFILE_MULTIPATH);
  auto state = std::make_shared<data::ProfileState>();
  state->set_udp_connections(2);
  TargetHooks h;
  h.live_legs = [](const std::string&) {
    // The padded upper-case network must come out as "tcp", which also makes the alternate of this
    // unified leg "udp".
    return std::vector<charts::RelayTagLeg>{Leg("eth0", " TCP ", "10.0.0.3", true), Leg("eth0", "udp", "10.0.0.9", false),
                                            Leg("eth0", "udp", "10.0.0.1->10.0.9.1", false)};
  };
  h.now_ms = [] { return int64_t{100'000}; };
  h.leg_fresh = [](const std::string&, std::string_view, std::string_view, std::string_view path, int64_t now) {
    // Testing the time as well proves that the value of now_ms reaches the freshness hook.
    return path == "10.0.0.9" && now == 100'000;
  };
  h.route_connections = [&](const std::string&) {
    return std::vector<TargetConn>{{relay, state, profile}, {relay, state, profile}};
  };
  h.effective_interfaces = [](const ProfilePtr&, const StatePtr&) {
    return std::vector<std::string>{"eth0", "wlan0"};
  };
  h.effective_udp = [](const StatePtr& s, std::string_view) { return s->udp_connections(); };
  // Counts planning work: the split form asks for the TCP count once per interface, so one plan
  // gives 2 and planning both connections would give 4. It is captured by reference and must
  // outlive the planner's calls.
  int planned = 0;
  h.effective_tcp = [&](const StatePtr&, std::string_view) {
    planned++;
    return uint32_t{0};
  };
  TargetPlanner p(h);
  EXPECT_EQ(Described(p.liveProbeTargetsForRelay("r1-ipv4-udp")),
            (std::vector<std::string>{"eth0 tcp 10.0.0.3 0", "eth0 udp 10.0.0.1->10.0.9.1 1",
                                      "eth0 udp 10.0.0.3 2 alt", "wlan0 udp 10.0.0.1->10.0.9.1 2"}));
  // Planned once for the two connections sharing state, profile and paths
  // (once per interface).
  EXPECT_EQ(planned, 2);
}

// One state object is changed between the checks, so their order matters: once the route
// connection count is set, the split form is no longer chosen for it.
TEST(ProbeTargets, PlannedForms) {
  auto relay = Relay("r2", {"10.0.0.1", "10.0.0.2", "10.0.0.3"});
  auto state = std::make_shared<data::ProfileState>();
  TargetHooks h;
  h.effective_interfaces = [](const ProfilePtr&, const StatePtr&) { return std::vector<std::string>{"eth0"}; };
  h.effective_tcp = [](const StatePtr& s, std::string_view) { return s->tcp_connections(); };
  h.effective_udp = [](const StatePtr& s, std::string_view) { return s->udp_connections(); };
  // Has no effect on the split check, since only the unified form asks about warming.
  h.iface_warming = [](std::string_view i) { return i == "eth0"; };
  TargetPlanner p(h);
  // Split form: UDP on P1, TCP on P2 and P3.
  state->set_tcp_connections(2);
  state->set_udp_connections(1);
  EXPECT_EQ(Described(p.probeTargetsForRoute(relay.get(), state, nullptr, false)),
            (std::vector<std::string>{"eth0 udp 10.0.0.1 0", "eth0 tcp 10.0.0.2 1", "eth0 tcp 10.0.0.3 2"}));
  // Unified on a warming interface: 7 counts as 4, 0 as 1.
  state->set_route_connections(7);
  EXPECT_EQ(Described(p.probeTargetsForRoute(relay.get(), state, nullptr, false)),
            (std::vector<std::string>{"eth0 udp 10.0.0.1 0", "eth0 udp 10.0.0.2 1", "eth0 tcp 10.0.0.1 2",
                                      "eth0 tcp 10.0.0.2 3"}));
  // Zero still leaves the field present, so the form stays unified with one leg per network.
  state->set_route_connections(0);
  EXPECT_EQ(Described(p.probeTargetsForRoute(relay.get(), state, nullptr, false)),
            (std::vector<std::string>{"eth0 udp 10.0.0.1 0", "eth0 tcp 10.0.0.1 1"}));
  // Without a coordinator: one unbound interface, the state's own counts.
  TargetHooks none;
  none.coordinator = false;
  TargetPlanner bare(none);
  auto split = std::make_shared<data::ProfileState>();
  // Multipath is requested, yet the missing coordinator decides first.
  EXPECT_EQ(bare.relayProbeInterfaces(split, nullptr, true), (std::vector<std::string>{""}));
  // The empty state sets no counts, so the defaults of no TCP and one UDP apply.
  EXPECT_EQ(Described(bare.probeTargetsForRoute(relay.get(), split, nullptr, false)),
            (std::vector<std::string>{" udp 10.0.0.1 0"}));
}

// The tag "node7-ipv6-tcp" must be reduced to "node7" before the node's known paths are asked for.
TEST(ProbeTargets, PathPoolAndInterfaces) {
  TargetHooks h;
  h.path_keys_for_relay_node = [](std::string_view node) {
    EXPECT_EQ(node, "node7");
    return std::vector<std::string>{"10.0.0.1", "10.0.0.5", "10.0.0.6"};
  };
  h.node_route_by_path_key = [](std::string_view, std::string_view key) -> RoutePtr {
    return key == "10.0.0.5" ? RouteFromPathKey(key) : nullptr;
  };
  h.effective_interfaces = [](const ProfilePtr&, const StatePtr&) {
    return std::vector<std::string>{"a", "b", "c"};
  };
  h.merge_warming = [](std::vector<std::string> n) {
    n.push_back("d");
    n.push_back("e");
    return n;
  };
  TargetPlanner p(h);
  auto relay = Relay("node7-ipv6-tcp", {"10.0.0.1", "10.0.0.1", "10.0.0.2"});
  auto [keys, by] = p.relayPathPool(relay.get());
  // The route's repeated path stays in the list but takes one map entry, hence four keys and three
  // routes.
  EXPECT_EQ(keys, (std::vector<std::string>{"10.0.0.1", "10.0.0.1", "10.0.0.2", "10.0.0.5"}));
  EXPECT_EQ(by.size(), 3u);
  auto prevent = std::make_shared<data::Profile>();
  prevent->set_flags(data::PROFILE_PREVENT_DISCONNECT);
  // The multipath argument and the profile flag each open the merged list, five names cut to four;
  // with neither, the warming names are not merged and only the first interface remains.
  EXPECT_EQ(p.relayProbeInterfaces(nullptr, nullptr, true), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(p.relayProbeInterfaces(nullptr, prevent, false), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(p.relayProbeInterfaces(nullptr, nullptr, false), (std::vector<std::string>{"a"}));
}

}  // namespace
}  // namespace velkor::coordinator::observer
