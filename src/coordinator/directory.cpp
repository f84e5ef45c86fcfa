/*
 * Builds the region, city, connection and route lists for display from what the callbacks in src_
 * return. Both entry points, GetServerDirectory and GetServerCityDetails, start from relayCatalog
 * and judge servers with nodeStatus and nodePing; the city details also use cityRoutes, which
 * names hops through hopCityName. Round-trip times, relay routes and nodes in use are fetched once
 * per request, so the servers in one answer are compared on the same data. A callback that is not
 * set counts as an empty source. A ping of 0 means no measurement, so grading and sorting keep it
 * apart from small real values.
 */
#include "coordinator/directory.h"

#include <algorithm>

#include "coordinator/optimize/paths.h"
#include "coordinator/relaychoice.h"
#include "data/names.h"
#include "data/records.h"

namespace velkor::coordinator {

using adapter::Ref;

namespace {

// Adds one half and truncates, which rounds to the nearest whole number for values above zero:
// 35.4 gives 35 and 35.5 gives 36. A result of 0 reads as no ping further on.
int32_t DirRounded(float v) { return static_cast<int32_t>(v + 0.5f); }

// min_latency when above 0, else avg_latency rounded.
int32_t DirPathLatency(const data::NodeRoute& p) { return p.min_latency() > 0 ? p.min_latency() : DirRounded(p.avg_latency()); }

// Empty parts are kept, so there is always one part more than there are separators: "a||b" gives
// three, and "" gives one empty part. nodePing relies on that count to reject keys of another
// shape.
std::vector<std::string> DirSplit(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    size_t next = s.find(sep, at);
    out.emplace_back(s.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
    if (next == std::string_view::npos) return out;
    at = next + 1;
  }
}

// By ping (a ping before none, smaller first), then by name.
template <class T, class Name>
void DirSortByPing(std::vector<T>& list, Name name) {
  // Whether there is a ping is compared first, or 0 would sort ahead of real values: pings 0, 35,
  // 20 come out as 20, 35, 0. Entries equal in ping and name keep their incoming order.
  std::stable_sort(list.begin(), list.end(), [&](const T& a, const T& b) {
    const bool pa = a.Ping > 0, pb = b.Ping > 0;
    if (pa != pb) return pa;
    if (pa && a.Ping != b.Ping) return a.Ping < b.Ping;
    return name(a) < name(b);
  });
}

// Added to a node id, these give the keys of the relay route map. UDP comes first, so on equal
// latency nodePing keeps "udp", because its later comparison is strict.
const char* const kDirRouteKeys[] = {"-ipv4-udp", "-ipv4-tcp"};

}  // namespace


std::string localizedName(const data::Node& node, std::string_view language) {
  return data::LocalizedName(node.city(), language);
}
std::string localizedName(const data::Region& region, std::string_view language) {
  return data::LocalizedName(region.name(), language);
}

std::string serverCityKey(const data::Node& node) {
  return data::NodeLocationKey(node);
}

// Each limit belongs to the better grade: 40 is excellent, 41 is good. The first test must stay
// first, or a missing ping would grade as excellent.
std::string pingGrade(int32_t ping) {
  if (ping <= 0) return "down";
  if (ping <= 40) return "excellent";
  if (ping <= 80) return "good";
  if (ping <= 150) return "fair";
  return "poor";
}

// Tests run from worst to best and the first hit decides, so the weaker of loss and ping sets the
// grade: loss 3 with ping 30 is fair, loss 1 with ping 40 is still excellent.
std::string routeGrade(bool available, float loss, int32_t ping) {
  if (!available || loss >= 100 || ping <= 0) return "down";
  if (loss > 5 || ping > 150) return "poor";
  if (loss > 1 || ping > 80) return "fair";
  if (ping > 40) return "good";
  return "excellent";
}

// Callers dereference the entries without a check, so null nodes must be dropped here. The name
// order matters as well: the first server of a city supplies its shown name and country.
adapter::RefList<data::Node> ServerDirectoryView::relayCatalog() {
  adapter::RefList<data::Node> out;
  for (const auto& n : src_.nodes ? src_.nodes() : adapter::RefList<data::Node>{})
    if (n && (static_cast<uint32_t>(n->flags()) & data::NODE_FLAG_RELAY) != 0) out.push_back(n);
  std::stable_sort(out.begin(), out.end(), [](const Ref<data::Node>& a, const Ref<data::Node>& b) {
    return a->name() < b->name();
  });
  return out;
}

// Maintenance is tested before full capacity, so a node with both flags is unreachable, not busy.
std::string ServerDirectoryView::nodeStatus(const data::Node& node) {
  const auto flags = static_cast<uint32_t>(node.flags());
  if (flags & data::NODE_FLAG_MAINTENANCE) return "unreachable";
  if (flags & data::NODE_FLAG_FULL_CAPACITY) return "busy";
  // Both transports must be reported unavailable; one that still works keeps the server online.
  if (src_.relay_route_unavailable && src_.relay_route_unavailable(node.id() + "-ipv4-udp") &&
      src_.relay_route_unavailable(node.id() + "-ipv4-tcp")) {
    return "unreachable";
  }
  return "online";
}

// Finds the smallest ping to the node together with its transport. An empty iface means all
// interfaces, and only then do stored relay routes count. With no usable value, ms stays 0.
ServerDirectoryView::Ping ServerDirectoryView::nodePing(const data::Node& node, std::string_view iface,
                                                        const std::map<std::string, float>& rtts,
                                                        const adapter::RelayRouteMap& routes) {
  Ping best;
  for (const auto& [key, value] : rtts) {
    // The negated test also skips NaN, for which every ordered comparison is false.
    if (!(value > 0)) continue;
    auto parts = DirSplit(key, '|');
    // The size test must come first, because a malformed key such as "bad|fra-01" has no parts[3]
    // to read below.
    if (parts.size() != 4 || parts[1] != node.id()) continue;
    if (!iface.empty() && parts[0] != iface) continue;
    int32_t ms = DirRounded(value);
    if (best.ms == 0 || ms < best.ms) best = {ms, parts[3]};
  }
  // Relay route keys name a node and a transport but no interface, so they cannot answer for a
  // single one.
  if (!iface.empty()) return best;
  for (const char* suffix : kDirRouteKeys) {
    auto it = routes.find(node.id() + suffix);
    if (it == routes.end() || !it->second) continue;
    int32_t latency = 0, score = 0;
    bool found = false;
    for (const auto& p : it->second->routes()) {
      if (p.packet_loss() >= 100) continue;
      int32_t ms = DirPathLatency(p);
      // A route without a latency would otherwise win as the smallest value.
      if (ms <= 0) continue;
      if (!found || ms < latency || (ms == latency && p.score() > score)) {
        found = true;
        latency = ms;
        score = p.score();
      }
    }
    // A stored route replaces a probed ping only when it is strictly faster.
    if (found && (best.ms == 0 || latency < best.ms))
      best = {latency, std::string_view(suffix) == "-ipv4-tcp" ? "tcp" : "udp"};
  }
  return best;
}

// Groups the catalogue by region tag and city key, then turns the groups into sorted lists. The
// iface narrows only the pings; server counts, statuses and use do not depend on it.
adapter::ServerDirectory ServerDirectoryView::GetServerDirectory(std::string_view iface, std::string_view language) {
  adapter::ServerDirectory dir;
  dir.Interface = std::string(iface);
  // An empty name is dropped because nodePing takes it to mean all interfaces.
  for (auto& name : src_.probed_interfaces ? src_.probed_interfaces() : std::vector<std::string>{})
    if (!name.empty()) dir.Interfaces.push_back(std::move(name));
  std::sort(dir.Interfaces.begin(), dir.Interfaces.end());

  const auto rtts = src_.entry_rtts ? src_.entry_rtts() : std::map<std::string, float>{};
  const auto routes = src_.relay_routes ? src_.relay_routes() : adapter::RelayRouteMap{};
  const auto in_use = src_.nodes_in_use ? src_.nodes_in_use() : std::set<std::string>{};

  // Statuses are counted per city because its final status depends on all its servers and can be
  // chosen only after the loop.
  struct cityAcc {
    adapter::ServerCity city;
    std::map<std::string, int> statuses;
  };
  std::map<std::string, std::map<std::string, cityAcc>> by_region;
  for (const auto& n : relayCatalog()) {
    const std::string key = serverCityKey(*n);
    auto [it, fresh] = by_region[n->region()].try_emplace(key);
    cityAcc& acc = it->second;
    // The first server in name order labels the city; if it has no city name, the server's own
    // name is shown.
    if (fresh) {
      acc.city.Key = key;
      acc.city.City = localizedName(*n, language);
      if (acc.city.City.empty()) acc.city.City = n->name();
      acc.city.Country = n->country();
    }
    acc.city.Servers++;
    const std::string status = nodeStatus(*n);
    acc.statuses[status]++;
    if (in_use.count(n->id()) > 0) acc.city.InUse = true;
    // Only online servers lend the city a ping. With one online at 35 ms and one in maintenance at
    // 5 ms, the city shows 35.
    if (status == "online") {
      int32_t ping = nodePing(*n, iface, rtts, routes).ms;
      if (ping > 0 && (acc.city.Ping == 0 || ping < acc.city.Ping)) acc.city.Ping = ping;
    }
  }

  const auto regions = src_.regions ? src_.regions() : adapter::RefMap<data::Region>{};
  for (auto& [tag, cities] : by_region) {
    adapter::ServerRegion region;
    // The tag serves as the name of a region that the region store does not hold; such a region is
    // not disabled.
    region.Tag = region.Name = tag;
    if (auto r = regions.find(tag); r != regions.end() && r->second) {
      region.Name = localizedName(*r->second, language);
      region.Disabled = !r->second->active();
    }
    for (auto& [key, acc] : cities) {
      adapter::ServerCity& c = acc.city;
      // One online server is enough. Without a ping the city is "not_measured"; with none online,
      // a busy server outranks unreachable ones. Looking up a status that was never counted adds
      // it with 0.
      if (acc.statuses["online"] > 0) {
        c.Status = c.Ping > 0 ? "online" : "not_measured";
      } else {
        c.Status = acc.statuses["busy"] > 0 ? "busy" : "unreachable";
      }
      c.Quality = pingGrade(c.Ping);
      // The region takes the best ping of its cities, passing over those at 0, and must do so
      // before the city is moved away.
      if (c.Ping > 0 && (region.Ping == 0 || c.Ping < region.Ping)) region.Ping = c.Ping;
      region.Cities.push_back(std::move(c));
    }
    DirSortByPing(region.Cities, [](const adapter::ServerCity& c) { return c.City; });
    region.Quality = pingGrade(region.Ping);
    dir.Regions.push_back(std::move(region));
  }
  DirSortByPing(dir.Regions, [](const adapter::ServerRegion& r) { return r.Name; });
  return dir;
}

// Goes from address to node id to node, and falls back from city name to node name to the bare
// address. It searches all nodes, not relayCatalog, so a hop through a node without the relay flag
// gets a name too.
std::string ServerDirectoryView::hopCityName(std::string_view address, std::string_view language) {
  const std::string id = src_.node_id_for_ip ? src_.node_id_for_ip(address) : std::string();
  if (!id.empty() && src_.nodes) {
    for (const auto& n : src_.nodes()) {
      if (!n || n->id() != id) continue;
      std::string city = localizedName(*n, language);
      return city.empty() ? n->name() : city;
    }
  }
  return std::string(address);
}

// Merges the stored paths of all given servers by path key, so a path found under both transports
// becomes one entry with both marked. Returns at most kCityRoutes entries.
std::vector<adapter::CityRoute> ServerDirectoryView::cityRoutes(const adapter::RefList<data::Node>& servers,
                                                                const adapter::RelayRouteMap& routes,
                                                                std::string_view language) {
  const auto live = src_.live_path_keys ? src_.live_path_keys() : std::set<std::string>{};
  // Remembers the order in which paths were first met, which by_key loses by sorting on the key;
  // the stable sort below then keeps it for equal routes.
  std::vector<std::string> order;
  std::map<std::string, adapter::CityRoute> by_key;
  for (const auto& n : servers) {
    for (const char* suffix : kDirRouteKeys) {
      auto it = routes.find(n->id() + suffix);
      if (it == routes.end() || !it->second) continue;
      const bool tcp = std::string_view(suffix) == "-ipv4-tcp";
      for (const auto& p : it->second->routes()) {
        const std::string key = nodeRoutePathKey(&p);
        if (key.empty()) continue;
        const int32_t latency = DirPathLatency(p);
        // An unusable path still gets its entry, shown as "down", but adds no ping and no
        // transport.
        const bool usable = latency > 0 && p.packet_loss() < 100;
        auto [slot, fresh] = by_key.try_emplace(key);
        adapter::CityRoute& r = slot->second;
        if (fresh) {
          order.push_back(key);
          r.Kind = "direct";
          r.Loss = p.packet_loss();
          r.InUse = live.count(key) > 0;
          for (int h = 0; h + 1 < p.hops_size(); h++) {
            r.Kind = "via";
            r.Via.push_back(hopCityName(p.hops(h).ip(), language));
          }
        }
        if (!usable) continue;
        r.Available = true;
        // Ping and loss are minimised separately and may come from different records: 47 ms
        // without loss and 30 ms with loss 2 merge into 30 ms without loss.
        r.Ping = r.Ping != 0 ? std::min(r.Ping, latency) : latency;
        r.Loss = std::min(r.Loss, p.packet_loss());
        (tcp ? r.TCP : r.UDP) = true;
      }
    }
  }
  std::vector<adapter::CityRoute> out;
  for (const auto& key : order) {
    adapter::CityRoute r = std::move(by_key[key]);
    r.Quality = r.Available ? routeGrade(true, r.Loss, r.Ping) : "down";
    out.push_back(std::move(r));
  }
  std::stable_sort(out.begin(), out.end(), [](const adapter::CityRoute& a, const adapter::CityRoute& b) {
    if (a.InUse != b.InUse) return a.InUse;
    if (a.Available != b.Available) return a.Available;
    const bool pa = a.Ping > 0, pb = b.Ping > 0;
    if (pa != pb) return pa;
    return pa && a.Ping < b.Ping;
  });
  // Cutting after the sort keeps a route in use on the list even when six others are faster.
  if (out.size() > static_cast<size_t>(kCityRoutes)) out.resize(kCityRoutes);
  return out;
}

// Returns nothing when no relay has this key. City name, country and region come from the first
// server in name order.
std::optional<adapter::ServerCityDetails> ServerDirectoryView::GetServerCityDetails(std::string_view city_key,
                                                                                    std::string_view language) {
  adapter::RefList<data::Node> servers;
  for (const auto& n : relayCatalog())
    if (serverCityKey(*n) == city_key) servers.push_back(n);
  if (servers.empty()) return std::nullopt;

  const auto rtts = src_.entry_rtts ? src_.entry_rtts() : std::map<std::string, float>{};
  const auto routes = src_.relay_routes ? src_.relay_routes() : adapter::RelayRouteMap{};
  const auto in_use = src_.nodes_in_use ? src_.nodes_in_use() : std::set<std::string>{};
  const auto& first = *servers.front();
  adapter::ServerCityDetails d;
  d.Key = std::string(city_key);
  d.City = localizedName(first, language);
  d.Country = first.country();
  d.Region = first.region();
  const auto regions = src_.regions ? src_.regions() : adapter::RefMap<data::Region>{};
  if (auto r = regions.find(first.region()); r != regions.end() && r->second)
    d.Region = localizedName(*r->second, language);
  d.Status = "unreachable";
  for (const auto& n : servers) {
    const std::string status = nodeStatus(*n);
    // The empty interface asks for the best ping over all interfaces and stored routes. Unlike in
    // the directory, a server that is not online keeps its ping here.
    d.Servers.push_back({n->name(), nodePing(*n, "", rtts, routes).ms, status, in_use.count(n->id()) > 0});
    if (status == "online") d.Status = "online";
    // Once online, the status stays so; busy can only lift it from "unreachable".
    if (status == "busy" && d.Status != "online") d.Status = "busy";
  }
  for (const auto& iface : src_.probed_interfaces ? src_.probed_interfaces() : std::vector<std::string>{}) {
    if (iface.empty()) continue;
    adapter::CityConnection c;
    c.Name = iface;
    c.Status = src_.internet_down && src_.internet_down(iface) ? "no_internet" : "online";
    c.Quality = "down";
    // Servers of any status count here, since this loop rates the interface rather than the
    // servers.
    for (const auto& n : servers) {
      Ping p = nodePing(*n, iface, rtts, routes);
      if (p.ms > 0 && (c.Ping == 0 || p.ms < c.Ping)) {
        c.Ping = p.ms;
        c.Network = p.transport;
      }
    }
    // Without internet the ping is still shown, but the grade stays "down".
    if (c.Ping > 0) c.Quality = c.Status == "no_internet" ? "down" : pingGrade(c.Ping);
    d.Connections.push_back(std::move(c));
  }
  DirSortByPing(d.Connections, [](const adapter::CityConnection& c) { return c.Name; });
  // The list is already sorted by ping, so the first online entry with one is the fastest; a
  // quicker interface without internet is passed over.
  for (auto& c : d.Connections) {
    if (c.Ping > 0 && c.Status == "online") {
      c.Fastest = true;
      break;
    }
  }
  d.Routes = cityRoutes(servers, routes, language);
  return d;
}

}  // namespace velkor::coordinator
