// libFuzzer target for catalogue records through the relay choice: the input
// is a run of records (kind byte, length byte, bytes): a Node, a node
// group's filter bytes, a RelayRoute under a key of a node seen so far, or
// the profile's flags, mode, groups and destination. FilterNodes,
// FindBestNode (TCP and UDP), NextRelay and the DNS choice run over them
// (built with VELKOR_BUILD_FUZZ; the tests replay seeds through
// RelayChoiceFuzzOne). Properties: nothing crashes; every candidate passes
// the rejection checks; a chosen relay is a stored node; with a server
// version and no issue the route has paths.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "coordinator/relaychoice_testing.h"
#include "data/records.h"

int RelayChoiceFuzzOne(const uint8_t* bytes, size_t size) {
  using namespace velkor;
  using namespace velkor::coordinator;
  coordinator::testing::ChoiceWorld w;
  w.reader->Place("93.184.216.34", "DE", 50.1f, 8.7f);
  auto profile = std::make_shared<data::Profile>();
  profile->set_id("p1");
  profile->set_route_action("route");
  auto state = std::make_shared<data::ProfileState>();
  state->set_profileid("p1");
  state->set_active(true);
  std::string host = "93.184.216.34";
  static const char* const kSuffixes[] = {"-ipv4-udp", "-ipv4-tcp", "-ipv6-udp", "-ipv6-tcp"};
  static const char* const kHosts[] = {"93.184.216.34", "2001:db8::5", "198.51.100.7", "127.0.0.1"};
  size_t at = 0;
  while (at + 2 <= size) {
    const uint8_t kind = bytes[at], len = bytes[at + 1];
    at += 2;
    const size_t n = std::min<size_t>(len, size - at);
    const std::string body(reinterpret_cast<const char*>(bytes + at), n);
    at += n;
    switch (kind % 4) {
      case 0: {
        auto node = std::make_shared<data::Node>();
        if (node->ParseFromString(body)) w.Add(node);
        break;
      }
      case 1: {
        auto g = std::make_shared<data::NodeGroup>();
        g->set_id("g" + std::to_string(w.groups.size()));
        g->set_filter(body);
        if (!w.nodes.empty() && (kind & 4)) g->add_node_ids(w.nodes.back()->id());
        profile->add_node_group_ids(g->id());
        w.groups[g->id()] = g;
        break;
      }
      case 2: {
        auto r = std::make_shared<data::RelayRoute>();
        if (!r->ParseFromString(body) || w.nodes.empty()) break;
        const auto& node = w.nodes[(kind >> 2) % w.nodes.size()];
        w.routes.Store(node->id() + kSuffixes[(kind >> 4) % 4], r);
        break;
      }
      default:
        if (n < 3) break;
        profile->set_flags(static_cast<uint8_t>(body[0]));
        state->set_mode(static_cast<data::RoutingMode>(static_cast<uint8_t>(body[1]) % 12));
        if (body.size() > 3) state->set_node_id(body.substr(3, 8));
        state->add_countries(body.substr(2, 2));
        state->add_cities(body.substr(2));
        host = kHosts[static_cast<uint8_t>(body[2]) % 4];
        break;
    }
  }
  auto c = w.Chooser();
  auto stored = [&](const adapter::Ref<data::Node>& n) {
    for (const auto& s : w.nodes)
      if (s == n) return true;
    return false;
  };
  const auto dest = common::metadata::ParseSocksaddrHostPort(host, 443);
  for (const auto& n : c->FilterNodes(dest, "udp", state, profile)) {
    std::vector<std::string> ids(profile->node_group_ids().begin(), profile->node_group_ids().end());
    if (!c->Groups().relayNodeRejection(n.get(), profile.get(), ids, false).empty()) std::abort();
  }
  for (const char* network : {"tcp", "udp"}) {
    adapter::InboundContext m;
    m.Network = network;
    m.Destination = dest;
    auto title = std::make_shared<data::Title>();
    title->set_enabled(true);
    m.Title = title;
    auto ts = std::make_shared<data::TitleState>();
    ts->set_active(true);
    m.TitleState = ts;
    m.Profile = profile;
    m.ProfileState = state;
    c->FindBestNode(m);
    for (int i = 0; i < 4; ++i) {
      if (m.Node && !stored(m.Node)) std::abort();
      if (m.Node && m.ServerVersion && m.RelayIssue.Code.empty() && (!m.RelayRoute || m.RelayRoute->routes().empty()))
        std::abort();
      if (!c->NextRelay(m)) break;
    }
  }
  adapter::InboundContext dns;
  dns.Network = "udp";
  dns.Destination = common::metadata::ParseSocksaddrHostPort("8.8.8.8", 53);
  c->FindBestNodeForDNS(dns);
  if (dns.Node && !stored(dns.Node)) std::abort();
  (void)c->pickBestRelayNearDestination(w.nodes, "tcp", state.get(), dest);
  return 0;
}

#ifdef VELKOR_FUZZ_MAIN
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) { return RelayChoiceFuzzOne(bytes, size); }
#endif
