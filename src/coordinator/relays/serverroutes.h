// The server route table: the legs the relay servers measured between
// themselves, kept as a whitelist for relay paths (every step between two
// known servers must be a leg of the table), its queries, what a changed
// table does to the stored relay routes, and the loop that refetches it
// every 30 s and checks the account every 60 s.
//
// mu_ (read-write) guards the table and its key; refresh_mu_ the refetch
// time and the account key. Both are leaf locks. Stored tables are never
// changed, so readers use them without a lock.
#pragma once

#include <any>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/logger/logger.h"
#include "coordinator/optimize/probepublish.h"
#include "coordinator/optimize/serverlegs.h"
#include "data/fwd.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/timer.h"

namespace velkor::coordinator {

inline constexpr runtime::Duration kRoutesRefreshPeriod = std::chrono::seconds(30);
inline constexpr runtime::Duration kRoutesRefetchDelay = std::chrono::seconds(20);

// One account check's result: the record's JSON text and how to apply it.
struct AccountCheck {
  std::string json;
  std::function<void()> refresh;
};

struct ServerRouteHooks {
  runtime::Context ctx;  // the coordinator's
  runtime::Clock* clock = nullptr;
  std::shared_ptr<common::logger::Logger> logger;
  // The node store (empty: it does not exist yet).
  std::function<NodeMap()> nodes;
  // The relay route store (relay_routes or replace_relay_route empty: it
  // does not exist yet); replace stores next only while the key still holds
  // prev.
  std::function<RelayRoutePatch()> relay_routes;
  std::function<RelayRoutePtr(std::string_view key)> relay_route;
  std::function<bool(const std::string& key, const RelayRoutePtr& prev, RelayRoutePtr next)> replace_relay_route;
  std::function<void(const std::string& key, RelayRoutePtr route)> notify_relay_route_updated;
  std::function<void(std::string_view event, std::any value)> emit;
  // The dead-entry filter of a relay's record; as given when empty.
  std::function<RelayRoutePtr(std::string_view relay, RelayRoutePtr route)> without_dead_entries;
  // Re-measures and republishes a relay's routes after it lost paths.
  std::function<void(const std::string& relay_id)> lost_route_refresh;
  // The server link: its status (1 connected), the routes request, the
  // account fetch (none on an error or no record).
  std::function<int()> link_status;
  std::function<Error()> update_routes;
  std::function<std::optional<AccountCheck>()> fetch_account;
};

// The IP version's enumerator name ("IPV4", "IPV6", "IP_NONE"), else its number.
std::string ipVersionEnumName(int v);
// Sorted "VERSION|edge|node" texts of the non-null legs joined with ",".
std::string serverRouteLegsKey(const RouteTable& table);
// One hop per "->" part, each with its ip.
data::NodeRoute nodeRouteFromPathKey(std::string_view key);

using LegCheck = std::function<bool(std::string_view relay_id, const data::NodeRoute* path)>;
using LegPings = std::function<int32_t(std::string_view from, std::string_view to)>;

class ServerRoutes : public std::enable_shared_from_this<ServerRoutes> {
 public:
  explicit ServerRoutes(ServerRouteHooks hooks);

  bool setServerRoutes(RouteTable table);
  RouteTable serverRoutes();
  bool hasServerLeg(std::string_view from, std::string_view to);
  LegPings serverLegPings();
  std::shared_ptr<data::NodeRoute> routeFromPathKey(std::string_view key);
  // None when the table is empty or there is no node store.
  LegCheck serverLegCheck();
  RelayRoutePtr relayRouteWithinServerRoutes(std::string_view relay_id, RelayRoutePtr route);
  RelayRoutePtr allowedRelayRoute(std::string_view relay_id, RelayRoutePtr route);
  void applyServerRouteChange();

  void startRoutesRefreshLoop();
  void scheduleRoutesRefetch();
  void refetchRoutes();
  void checkAccount();
  NodeMap nodeSnapshot();

  int RunningTasks() const { return tasks_.load(); }
  int Ticks() const { return ticks_.load(); }

 private:
  void Log(common::logger::Level level, const std::string& text);
  bool Spawn(const char* name, std::function<void()> fn);
  void ArmRefetchLocked();
  void RefetchDue();

  ServerRouteHooks hooks_;
  runtime::Clock& clock_;
  std::atomic<int> tasks_{0};

  std::shared_mutex mu_;
  RouteTable routes_;
  std::string routes_key_;

  std::once_flag loop_once_;
  std::atomic<int> ticks_{0};
  std::mutex refresh_mu_;
  bool refetch_armed_ = false;  // a clock entry is due at or before refetch_due_
  runtime::MonoTime refetch_due_{};
  std::string account_key_;
};

}  // namespace velkor::coordinator
