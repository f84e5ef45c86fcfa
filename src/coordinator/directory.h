// The server directory of the user interface: regions, their cities with
// ping, grade and status, and for one city its connections per interface,
// its servers and its best routes. Built afresh on every call from what
// the coordinator holds (node and region stores, entry round-trip times,
// stored relay routes, connections in use, live legs); measures nothing.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/charts.h"
#include "adapter/coordinator.h"
#include "data/fwd.h"

namespace velkor::coordinator {

inline constexpr int kCityRoutes = 6;

struct DirectorySources {
  std::function<adapter::RefList<data::Node>()> nodes;
  std::function<adapter::RefMap<data::Region>()> regions;
  std::function<std::map<std::string, float>()> entry_rtts;  // iface|node|ipv4/ipv6|transport
  std::function<adapter::RelayRouteMap()> relay_routes;
  std::function<bool(const std::string& route_key)> relay_route_unavailable;
  std::function<std::vector<std::string>()> probed_interfaces;
  std::function<bool(const std::string& iface)> internet_down;
  std::function<std::set<std::string>()> nodes_in_use;
  std::function<std::string(std::string_view ip)> node_id_for_ip;
  // Path keys of the live, non-backup legs.
  std::function<std::set<std::string>()> live_path_keys;
};

// The city (or region) name of the language, else "en", else the smallest
// language's; "" for none.
std::string localizedName(const data::Node& node, std::string_view language);
std::string localizedName(const data::Region& region, std::string_view language);
// country + "|" + the lower-cased "en" (else any) city name.
std::string serverCityKey(const data::Node& node);
std::string pingGrade(int32_t ping);
std::string routeGrade(bool available, float loss, int32_t ping);

class ServerDirectoryView {
 public:
  explicit ServerDirectoryView(DirectorySources sources) : src_(std::move(sources)) {}

  adapter::ServerDirectory GetServerDirectory(std::string_view iface, std::string_view language);
  std::optional<adapter::ServerCityDetails> GetServerCityDetails(std::string_view city_key, std::string_view language);

  adapter::RefList<data::Node> relayCatalog();
  std::string nodeStatus(const data::Node& node);
  struct Ping {
    int32_t ms = 0;
    std::string transport;
  };
  Ping nodePing(const data::Node& node, std::string_view iface, const std::map<std::string, float>& rtts,
                const adapter::RelayRouteMap& routes);
  std::vector<adapter::CityRoute> cityRoutes(const adapter::RefList<data::Node>& servers,
                                             const adapter::RelayRouteMap& routes, std::string_view language);
  std::string hopCityName(std::string_view address, std::string_view language);

 private:
  DirectorySources src_;
};

}  // namespace velkor::coordinator
