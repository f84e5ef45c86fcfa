// A relay choice over stores of the test's own: nodes in the order added,
// node groups, profile and title states, relay routes, a country reader
// with fixed answers, a fake clock and a recording logger; every hook the
// test sets is recorded.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/logger/logger_testing.h"
#include "coordinator/relaychoice.h"
#include "data/records.h"
#include "geoip/reader.h"

namespace velkor::coordinator::testing {

// A connection of an active, routed profile of an active title, as the
// router hands it to the relay choice; network and destination are the
// caller's to set.
inline adapter::InboundContext RoutedProfileConnection(const std::string& profile_id) {
  adapter::InboundContext m;
  // Fresh records are built on each call, so changing the title or profile state of one connection
  // leaves other connections alone. Profile and ProfileState carry the same id.
  auto title = std::make_shared<data::Title>();
  title->set_enabled(true);
  m.Title = title;
  auto ts = std::make_shared<data::TitleState>();
  ts->set_active(true);
  m.TitleState = ts;
  auto p = std::make_shared<data::Profile>();
  p->set_id(profile_id);
  p->set_route_action("route");
  m.Profile = p;
  auto s = std::make_shared<data::ProfileState>();
  s->set_profileid(profile_id);
  s->set_active(true);
  m.ProfileState = s;
  return m;
}

// Default flags of MakeNode. Flags passed there replace this whole mask, so a test that wants one
// more flag must OR it with kRelayNode.
inline constexpr uint32_t kRelayNode = data::NODE_FLAG_ACTIVE | data::NODE_FLAG_ENABLED | data::NODE_FLAG_PUBLIC |
                                       data::NODE_FLAG_RELAY;

// Fixed answers by address text.
class FixedReader final : public geoip::Reader {
 public:
  // Keyed by the text form of the address, so Place must be given the spelling that Addr::String()
  // returns.
  Result<std::shared_ptr<const geoip::Geo>> Lookup(const common::netip::Addr& a) override {
    std::lock_guard lock(mu_);
    auto it = geo_.find(a.String());
    // An unplaced address is a successful answer holding a null pointer, not an error; callers
    // have to check both.
    if (it == geo_.end()) return std::shared_ptr<const geoip::Geo>();
    // The answer is a copy, so a later Place does not change a result already handed out.
    return std::make_shared<const geoip::Geo>(it->second);
  }
  // Placing the same address again replaces its earlier answer.
  void Place(const std::string& ip, std::string country, float lat, float lon) {
    std::lock_guard lock(mu_);
    geo_[ip] = {std::move(country), lat, lon};
  }

 private:
  // Guards geo_, so a test can place an address while another thread looks one up.
  std::mutex mu_;
  std::map<std::string, geoip::Geo> geo_;
};

// The name equals the id. No IP address is set; a test that needs one sets it on the returned
// node.
inline std::shared_ptr<data::Node> MakeNode(const std::string& id, const std::string& country, double lat, double lon,
                                            uint32_t flags = kRelayNode) {
  auto n = std::make_shared<data::Node>();
  n->set_id(id);
  n->set_name(id);
  n->set_country(country);
  n->set_latitude(lat);
  n->set_longitude(lon);
  n->set_flags(static_cast<data::NodeFlag>(flags));
  return n;
}

// Filled by position in the tests: {0, 40} is a path with no loss and an average latency of 40,
// usable for TCP and UDP.
struct PathShape {
  float loss = 0;
  float avg = 0;
  int32_t min = 0;
  int32_t score = 0;
  bool tcp = true, udp = true;
  std::string hop = "198.51.100.1";
};

// The tag goes into the record only; the key under which the route is stored is the caller's
// choice. An empty list gives a route without paths.
inline std::shared_ptr<data::RelayRoute> MakeRoute(const std::string& tag, const std::vector<PathShape>& paths,
                                                   const std::string& addr = "203.0.113.9") {
  auto r = std::make_shared<data::RelayRoute>();
  r->set_tag(tag);
  r->set_addr(addr);
  for (const auto& p : paths) {
    auto* n = r->add_routes();
    n->set_packet_loss(p.loss);
    n->set_avg_latency(p.avg);
    n->set_min_latency(p.min);
    n->set_score(p.score);
    n->set_tcp_available(p.tcp);
    n->set_udp_available(p.udp);
    // Each path gets exactly one hop, so a route through several servers has to be built by hand.
    n->add_hops()->set_ip(p.hop);
  }
  return r;
}

// The sources made by Chooser() point back into this object, so it must stay where it is and
// outlive the chooser.
struct ChoiceWorld {
  runtime::FakeClock clock;
  std::shared_ptr<common::logger::testing::RecordingLogger> log =
      std::make_shared<common::logger::testing::RecordingLogger>();
  std::shared_ptr<FixedReader> reader = std::make_shared<FixedReader>();
  RelayRouteStore routes;
  NodeList nodes;
  std::map<std::string, adapter::Ref<data::NodeGroup>> groups;
  std::map<std::string, adapter::Ref<data::ProfileState>> states;
  std::map<std::string, adapter::Ref<data::TitleState>> title_states;
  std::map<std::string, std::pair<adapter::Ref<data::Profile>, adapter::Ref<data::Title>>> profiles;
  adapter::Ref<data::ServerVersion> version = std::make_shared<data::ServerVersion>();
  adapter::Ref<data::ClientInfo> client;
  // When false, has_router answers false and country_reader gives null, so the two agree.
  bool router = true;
  RelayChoiceHooks hooks;
  std::vector<std::string> calls;  // hooks the test recorded

  void Add(std::shared_ptr<data::Node> n) { nodes.push_back(std::move(n)); }
  // A route with one path of the latency under relay id + suffix.
  void Measure(const std::string& id, float avg, const std::string& suffix = "-ipv4-tcp", int32_t score = 0) {
    // Measure("a", 40) stores under "a-ipv4-tcp" while the tag stays "a"; pass another suffix to
    // measure a different address family or network.
    routes.Store(id + suffix, MakeRoute(id, {{0, avg, 0, score}}));
  }

  std::unique_ptr<RelayChooser> Chooser() {
    RelayChoiceSources s;
    s.clock = &clock;
    s.logger = log;
    // Reads the list at call time, so nodes added after the chooser was made are seen too. The
    // list is copied, but the node records are shared.
    s.nodes = [this] { return nodes; };
    // A linear search: with duplicate ids the node added first wins. The return type is spelled
    // out because the two returns differ in type.
    s.node = [this](std::string_view id) -> adapter::Ref<data::Node> {
      for (const auto& n : nodes)
        if (n->id() == id) return n;
      return nullptr;
    };
    s.node_group = [this](std::string_view id) -> adapter::Ref<data::NodeGroup> {
      // The map is keyed by std::string and has no string_view lookup, hence the temporary string.
      auto it = groups.find(std::string(id));
      return it == groups.end() ? nullptr : it->second;
    };
    s.profile_state = [this](std::string_view id) -> adapter::Ref<data::ProfileState> {
      auto it = states.find(std::string(id));
      return it == states.end() ? nullptr : it->second;
    };
    s.title_state = [this](std::string_view id) -> adapter::Ref<data::TitleState> {
      auto it = title_states.find(std::string(id));
      return it == title_states.end() ? nullptr : it->second;
    };
    s.find_profile_by_rule_tag =
        [this](std::string_view tag) -> std::pair<adapter::Ref<data::Profile>, adapter::Ref<data::Title>> {
      // An unknown tag gives a pair of empty references, never half a match.
      auto it = profiles.find(std::string(tag));
      return it == profiles.end() ? std::pair<adapter::Ref<data::Profile>, adapter::Ref<data::Title>>() : it->second;
    };
    s.server_version = [this] { return version; };
    s.client_info = [this] { return client; };
    s.country_reader = [this]() -> std::shared_ptr<geoip::Reader> { return router ? reader : nullptr; };
    s.has_router = [this] { return router; };
    s.relay_routes = &routes;
    // The hooks are handed over here, so a test fills them in before calling Chooser().
    return std::make_unique<RelayChooser>(std::move(s), hooks);
  }
};

}  // namespace velkor::coordinator::testing
