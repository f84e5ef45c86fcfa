// Helpers of the view tests: a small fake catalogue behind ViewHooks.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "coordinator/charts/testing.h"
#include "coordinator/views/hooks.h"
#include "data/records.h"

namespace velkor::coordinator::views::testing {

using charts::testing::Conn;
using charts::testing::Leg;
using charts::testing::Probe;
using charts::testing::T0;

// The maps are the catalogue and the hooks read them at call time, so a test can add or change
// entries after Hooks() was taken. The lambdas hold a pointer to this object, so it must outlive
// them and must not move.
struct FakeWorld {
  std::map<std::string, std::shared_ptr<data::Node>> nodes;
  std::map<std::string, std::shared_ptr<data::Profile>> profiles;
  std::map<std::string, std::shared_ptr<data::ProfileState>> states;
  std::map<std::string, std::shared_ptr<data::Title>> titles;
  std::map<std::string, std::shared_ptr<data::RelayRoute>> relayRoutes;
  std::map<std::string, std::vector<ProfileConn>> conns;
  std::map<std::string, float> entryRTT;  // iface|node|version|transport
  std::map<std::string, int32_t> legPings;  // from->to
  std::map<std::string, std::vector<std::string>> ifaces;  // per profile
  std::vector<std::string> probed;
  // The single answer protocol_probe_fresh gives for every combination.
  bool fresh = false;

  // Returns the stored node for further changes. Adding an id again replaces the old node, so a
  // reference from the earlier call must not be used any more.
  data::Node& AddNode(const std::string& id, const std::string& ip, const std::string& country,
                      const std::string& city, bool relay = true) {
    auto n = std::make_shared<data::Node>();
    n->set_id(id);
    n->set_name("node " + id);
    n->set_ipv4(ip);
    n->set_country(country);
    (*n->mutable_city())["en"] = city;
    // Bit 32 is the one relay_catalog filters on; with relay false the node shows up in nodes
    // only.
    n->set_flags(static_cast<data::NodeFlag>(relay ? 32 : 0));
    nodes[id] = n;
    return *n;
  }
  data::Profile& AddProfile(const std::string& id, uint32_t flags = 2) {
    auto p = std::make_shared<data::Profile>();
    p->set_id(id);
    p->set_flags(flags);
    p->set_route_action("route");
    (*p->mutable_name())["en"] = "Game " + id;
    profiles[id] = p;
    return *p;
  }
  // Creates the state on first use. Until then the profile_state hook answers null for that
  // profile, which is how a test gets a profile without state.
  data::ProfileState& State(const std::string& id) {
    auto& s = states[id];
    if (!s) {
      s = std::make_shared<data::ProfileState>();
      s->set_profileid(id);
    }
    return *s;
  }
  // Builds a path from hop addresses. The average latency is set equal to min, and UDP is marked
  // available.
  static std::shared_ptr<data::NodeRoute> Path(const std::vector<std::string>& hops, int32_t min = 0,
                                               float loss = 0) {
    auto r = std::make_shared<data::NodeRoute>();
    for (const auto& h : hops) r->add_hops()->set_ip(h);
    r->set_min_latency(min);
    r->set_avg_latency(static_cast<float>(min));
    r->set_packet_loss(loss);
    r->set_udp_available(true);
    return r;
  }
  // Copies the paths into the record, so later changes to the objects passed in do not reach the
  // route. The key serves both as map key and as tag.
  data::RelayRoute& AddRelayRoute(const std::string& key, const std::vector<std::shared_ptr<data::NodeRoute>>& paths) {
    auto rr = std::make_shared<data::RelayRoute>();
    rr->set_tag(key);
    for (const auto& p : paths) *rr->add_routes() = *p;
    relayRoutes[key] = rr;
    return *rr;
  }

  // Callers may replace single hooks in the returned struct before handing it on, as the chart
  // fixture does. Without a clock argument the clock hook is null.
  ViewHooks Hooks(runtime::Clock* clock = nullptr) {
    ViewHooks h;
    h.clock = clock;
    h.profile = [this](std::string_view id) -> Ref<data::Profile> {
      auto it = profiles.find(std::string(id));
      return it == profiles.end() ? nullptr : it->second;
    };
    h.profile_state = [this](std::string_view id) -> Ref<data::ProfileState> {
      auto it = states.find(std::string(id));
      return it == states.end() ? nullptr : it->second;
    };
    h.title = [this](std::string_view id) -> Ref<data::Title> {
      auto it = titles.find(std::string(id));
      return it == titles.end() ? nullptr : it->second;
    };
    // An unknown id gives an empty list and leaves an empty entry in conns. The list is returned
    // as a copy.
    h.profile_connections = [this](std::string_view id) { return conns[std::string(id)]; };
    h.nodes = [this] {
      std::vector<Ref<data::Node>> out;
      for (auto& [id, n] : nodes) out.push_back(n);
      return out;
    };
    h.relay_catalog = [this] {
      std::vector<Ref<data::Node>> out;
      for (auto& [id, n] : nodes) {
        // Same nodes and same id order as the nodes hook, less those without the relay bit.
        if (n->flags() & 32) out.push_back(n);
      }
      return out;
    };
    h.node = [this](std::string_view id) -> Ref<data::Node> {
      auto it = nodes.find(std::string(id));
      return it == nodes.end() ? nullptr : it->second;
    };
    // Scans nodes in id order, so the lowest id wins when two share an address. An unknown address
    // gives an empty id, still with "ipv4".
    h.node_for_ip = [this](std::string_view ip) -> std::pair<std::string, std::string> {
      for (auto& [id, n] : nodes) {
        if (n->ipv4() == ip) return {id, "ipv4"};
      }
      return {"", "ipv4"};
    };
    h.relay_route = [this](std::string_view key) -> Ref<data::RelayRoute> {
      auto it = relayRoutes.find(std::string(key));
      return it == relayRoutes.end() ? nullptr : it->second;
    };
    h.entry_rtt = [this](std::string_view i, std::string_view n, std::string_view v, std::string_view t) {
      // Looks up a joined key such as "eth0|relay|ipv4|udp"; a missing entry reads as 0.
      auto it = entryRTT.find(std::string(i) + "|" + std::string(n) + "|" + std::string(v) + "|" + std::string(t));
      return it == entryRTT.end() ? 0.f : it->second;
    };
    h.server_leg_ping = [this](std::string_view a, std::string_view b) {
      // Direction matters: "a->b" and "b->a" are separate entries, and a missing one reads as 0.
      auto it = legPings.find(std::string(a) + "->" + std::string(b));
      return it == legPings.end() ? 0 : it->second;
    };
    // One point off per full 10 ms of average latency and per full percent of loss, never below 0.
    // For 45 ms and 2.5 % loss that is 100 - 4 - 2 = 94. The other arguments do not count.
    h.score = [](int32_t avg, int32_t, int32_t, float, float loss) {
      return std::max(0, 100 - avg / 10 - static_cast<int32_t>(loss));
    };
    h.effective_interfaces = [this](const data::Profile* p, const data::ProfileState*) {
      // A null profile has no interfaces; one without an entry gets an empty list.
      return p ? ifaces[p->id()] : std::vector<std::string>{};
    };
    h.observer_running = [] { return true; };
    h.protocol_probe_fresh = [this](auto, auto, auto, auto, int64_t) { return fresh; };
    h.probed_interfaces = [this] { return probed; };
    return h;
  }
};

// Builds a connection with two identities: id is the text a chart is pinned by, and connID is
// Conn(conn), which must equal the one given to the store's leg and quality calls for them to
// meet.
inline ProfileConn RelayConn(const std::string& id, uint8_t conn, int64_t speed, Ref<data::RelayRoute> relay,
                             std::string network = "udp") {
  ProfileConn c;
  c.id = id;
  c.connID = Conn(conn);
  c.speed = speed;
  c.relay = std::move(relay);
  c.network = std::move(network);
  return c;
}

}  // namespace velkor::coordinator::views::testing
