/*
 * Keeps three maps under the same route keys: the current route, the set of its connections and
 * its activity record. Watch fills in what is missing and adds the connection; Unwatch removes it
 * and erases the key from the maps once the set is empty. Locks are taken in one order: key
 * stripe, mapsMu_, then the lock inside a set or record. Records are shared pointers, so a holder
 * can go on using one after its key is erased.
 */
#include "coordinator/observer/watched.h"

#include "data/records.h"

namespace velkor::coordinator::observer {

namespace {

constexpr std::string_view kSuffixes[] = {"-ipv4-udp", "-ipv4-tcp", "-ipv6-udp", "-ipv6-tcp"};

}  // namespace

// The suffixes are equally long and differ, so at most one matches, and it is cut once:
// "r1-ipv4-udp-ipv6-tcp" gives "r1-ipv4-udp".
std::string relayIDOfRouteKey(std::string_view key) {
  for (auto suffix : kSuffixes) {
    // The size test comes first: for a shorter key the subtraction would wrap around and substr
    // would throw.
    if (key.size() >= suffix.size() && key.substr(key.size() - suffix.size()) == suffix) {
      return std::string(key.substr(0, key.size() - suffix.size()));
    }
  }
  return std::string(key);
}

void RouteConnections::Add(const UUID& id, bool game) {
  std::lock_guard lock(mu_);
  // Adding an id again only overwrites its game flag, so one Remove still takes it out.
  connections_[id] = game;
}
void RouteConnections::Remove(const UUID& id) {
  std::lock_guard lock(mu_);
  connections_.erase(id);
}
bool RouteConnections::HasGamePacket() const {
  std::lock_guard lock(mu_);
  for (const auto& [id, game] : connections_) {
    if (game) return true;
  }
  return false;
}
size_t RouteConnections::Len() const {
  std::lock_guard lock(mu_);
  return connections_.size();
}
bool RouteConnections::Has(const UUID& id) const {
  std::lock_guard lock(mu_);
  return connections_.count(id) != 0;
}

// Different keys can share one of the 32 mutexes, so a thread holding a stripe must not ask for a
// second one.
std::mutex& WatchedRoutes::KeyLock(std::string_view key) {
  return keyLocks_[std::hash<std::string_view>()(key) % keyLocks_.size()];
}

bool WatchedRoutes::Watch(std::string_view given, RelayRoutePtr route, bool game, const UUID& id,
                          const std::function<void()>& fresh) {
  if (!route) return false;
  std::string key(given.empty() ? std::string_view(route->tag()) : given);
  if (key.empty()) return false;
  std::lock_guard key_lock(KeyLock(key));
  std::shared_ptr<RouteConnections> conns;
  std::shared_ptr<RouteActivity> activity;
  bool fresh_activity = false;
  {
    std::unique_lock lock(mapsMu_);
    auto& w = activeRoutes_[key];
    if (!w) {
      w = std::make_shared<WatchedRoute>();
      w->Route = route;
      w->LastUpdate = clock_.Now();
      w->LastUpdateWall = clock_.Wall();
    } else if ((!w->Route || w->Route->routes_size() == 0) && route->routes_size() > 0) {
      // The change goes into a copy because AllEntries hands out these pointers, and their holders
      // may read them without mapsMu_.
      auto next = std::make_shared<WatchedRoute>(*w);
      next->Route = route;
      next->LastUpdate = clock_.Now();
      next->LastUpdateWall = clock_.Wall();
      w = std::move(next);
    }
    auto& c = routeConnections_[key];
    if (!c) c = std::make_shared<RouteConnections>();
    conns = c;
    auto& a = routeActivity_[key];
    if (!a) {
      a = std::make_shared<RouteActivity>();
      fresh_activity = true;
    }
    activity = a;
  }
  conns->Add(id, game);
  runtime::Duration interval = conns->HasGamePacket() ? kGameInterval : kPlainInterval;
  // mapsMu_ is free here, so fresh may look the key up, but the stripe is held: calling Watch or
  // Unwatch from it can deadlock. A new record's ProbeInterval is still zero at this point.
  if (fresh_activity && fresh) fresh();
  std::unique_lock lock(activity->Mutex);
  activity->ProbeInterval = interval;
  return true;
}

// Takes the key Watch stored, which is the route's tag if Watch was given an empty one. An unknown
// key returns early, without calling dropped.
void WatchedRoutes::Unwatch(std::string_view key, const UUID& id, const std::function<void()>& dropped) {
  std::lock_guard key_lock(KeyLock(key));
  std::shared_ptr<RouteConnections> conns;
  std::shared_ptr<RouteActivity> activity;
  {
    std::shared_lock lock(mapsMu_);
    auto it = routeConnections_.find(key);
    if (it == routeConnections_.end()) return;
    conns = it->second;
    auto a = routeActivity_.find(key);
    if (a != routeActivity_.end()) activity = a->second;
  }
  conns->Remove(id);
  if (conns->Len() > 0) {
    if (activity) {
      // The connection that left may have been the last game one: a game and a plain connection
      // give 500 ms, the plain one alone 1 s.
      runtime::Duration interval = conns->HasGamePacket() ? kGameInterval : kPlainInterval;
      std::unique_lock lock(activity->Mutex);
      activity->ProbeInterval = interval;
    }
    return;
  }
  {
    // The stripe, held since the start, keeps Watch from adding a connection to this key between
    // the count and the erase.
    std::unique_lock lock(mapsMu_);
    routeConnections_.erase(std::string(key));
    activeRoutes_.erase(std::string(key));
    routeActivity_.erase(std::string(key));
  }
  if (dropped) dropped();
}

bool WatchedRoutes::Replace(std::string_view key, RelayRoutePtr route) {
  std::unique_lock lock(mapsMu_);
  auto it = activeRoutes_.find(key);
  if (it == activeRoutes_.end()) return false;
  // Copying keeps IsActive, and holders of the old record still see a route and times that belong
  // together.
  auto next = std::make_shared<WatchedRoute>(*it->second);
  next->Route = std::move(route);
  next->LastUpdate = clock_.Now();
  next->LastUpdateWall = clock_.Wall();
  it->second = std::move(next);
  return true;
}

int WatchedRoutes::GetRouteConnections(std::string_view key) {
  std::shared_lock lock(mapsMu_);
  auto it = routeConnections_.find(key);
  return it == routeConnections_.end() ? 0 : static_cast<int>(it->second->Len());
}

bool WatchedRoutes::routeHasGamePacket(std::string_view key) {
  std::shared_ptr<RouteConnections> c;
  {
    std::shared_lock lock(mapsMu_);
    auto it = routeConnections_.find(key);
    if (it == routeConnections_.end()) return false;
    c = it->second;
  }
  // The scan runs after mapsMu_ is released; the held pointer keeps the set alive if Unwatch
  // erases it meanwhile.
  return c->HasGamePacket();
}

bool WatchedRoutes::Watched(std::string_view key) {
  std::shared_lock lock(mapsMu_);
  return activeRoutes_.count(key) != 0;
}

RelayRoutePtr WatchedRoutes::Route(std::string_view key) {
  std::shared_lock lock(mapsMu_);
  auto it = activeRoutes_.find(key);
  return it == activeRoutes_.end() ? nullptr : it->second->Route;
}

std::vector<std::string> WatchedRoutes::WatchedKeys() {
  std::shared_lock lock(mapsMu_);
  std::vector<std::string> out;
  for (const auto& [k, w] : activeRoutes_) out.push_back(k);
  return out;
}

std::shared_ptr<RouteActivity> WatchedRoutes::Activity(std::string_view key) {
  std::shared_lock lock(mapsMu_);
  auto it = routeActivity_.find(key);
  return it == routeActivity_.end() ? nullptr : it->second;
}

void WatchedRoutes::NotifyDataActivity(const std::string& key, int64_t upload, int64_t download, float latency) {
  std::shared_lock maps(mapsMu_);
  auto it = routeActivity_.find(key);
  if (it == routeActivity_.end()) return;
  RouteActivity& a = *it->second;
  runtime::MonoTime now = clock_.Now();
  std::unique_lock lock(a.Mutex);
  a.LastTrafficAt = now;
  // Growth of either counter stores both: 100 up and 50 down, followed by 120 and 40, leaves 120
  // and 40.
  if (a.LastUpload < upload || a.LastDownload < download) {
    a.LastUpload = upload;
    a.LastDownload = download;
  }
  if (latency > 0 && latency != a.LastLatency) a.LastLatency = latency;
}

WatchedRoutes::Activities WatchedRoutes::WatchedActivities() {
  Activities routes;
  std::shared_lock lock(mapsMu_);
  for (const auto& [k, w] : activeRoutes_) {
    auto a = routeActivity_.find(k);
    if (a != routeActivity_.end()) routes.emplace_back(k, a->second);
  }
  return routes;
}

WatchedRoutes::Activities WatchedRoutes::AllActivities() {
  Activities all;
  std::shared_lock lock(mapsMu_);
  for (const auto& [k, a] : routeActivity_) all.emplace_back(k, a);
  return all;
}

WatchedRoutes::Entries WatchedRoutes::AllEntries() {
  Entries routes;
  std::shared_lock lock(mapsMu_);
  for (const auto& [k, w] : activeRoutes_) routes.emplace_back(k, w);
  return routes;
}

std::vector<std::string> WatchedRoutes::LiveKeys() {
  std::vector<std::string> live;
  std::shared_lock lock(mapsMu_);
  for (const auto& [k, w] : activeRoutes_) {
    // Watch enters the key in the maps before it adds the connection, so a set found here can
    // still be empty.
    auto c = routeConnections_.find(k);
    if (c != routeConnections_.end() && c->second->Len() > 0) live.push_back(k);
  }
  return live;
}

}  // namespace velkor::coordinator::observer
