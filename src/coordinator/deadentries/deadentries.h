// The dead-entry record: entries that accept legs yet carry nothing to their
// relay (banned on one internet, or on all), servers that answer as no relay
// (suspect: tried last), when servers last answered, and relays whose relay
// service was silent. Every ban lasts 10 minutes; a check that finds an
// ended ban deletes it.
//
// DeadEntries holds the maps under one mutex, taken for the whole of each
// operation; nothing calls out while it is held. DeadEntryDesk is what the
// coordinator does with the record (the tunnel's reports, the planner's and
// the optimiser's filters, the admin view and its clearing); it reaches the
// rest of the coordinator only through DeskHooks and never holds the mutex
// while calling one.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/coordinator.h"
#include "adapter/views.h"
#include "common/logger/logger.h"
#include "coordinator/optimize/probepublish.h"
#include "coordinator/optimize/serverlegs.h"
#include "data/fwd.h"
#include "runtime/clock.h"

namespace velkor::coordinator::deadentries {

inline constexpr runtime::Duration kBanTime = std::chrono::minutes(10);
inline constexpr runtime::Duration kEvidenceWindow = std::chrono::seconds(60);

struct DroppedRelay {
  std::string relayID;
  std::string addr;
  std::string network;  // "udp" or "tcp"
  runtime::MonoTime at{};
  int64_t paths = 0;
};

// The interface part of a witness ("iface|connection"): the text before
// its first "|", empty without one.
std::string_view WitnessIface(std::string_view witness);

struct ReportOutcome {
  bool bannedOnInterface = false;
  bool bannedEverywhere = false;
};

// What the admin view copies out under the mutex (bans still in force only).
struct DeadEntrySnapshot {
  std::map<std::string, DroppedRelay> relays;
  std::map<std::string, runtime::MonoTime> servers;   // address -> ban end
  std::map<std::string, runtime::MonoTime> banned;    // pair key -> ban end
  std::map<std::string, runtime::MonoTime> bannedOn;  // pair key|iface -> ban end
  std::map<std::string, runtime::MonoTime> alive;
};

class DeadEntries {
 public:
  using Time = runtime::MonoTime;

  void noteRelayDropped(const std::string& key, DroppedRelay relay);
  std::optional<DroppedRelay> clearRelayDropped(std::string_view key);

  void noteAlive(std::string_view server, Time now);
  bool aliveWithin(const std::vector<std::string>& servers, runtime::Duration span, Time now);
  void banServer(std::string_view server, Time now);
  bool clearServer(std::string_view server);
  bool serverBanned(std::string_view server, Time now);
  // A path of two hops or more through a banned server at any hop but the
  // last (the relay).
  bool throughDeadServer(const data::NodeRoute& route, Time now);

  ReportOutcome report(std::string_view relay_id, std::string_view entry, std::string_view witness,
                       const std::vector<std::string>& internets, Time now);
  bool isBanned(std::string_view relay_id, std::string_view entry, Time now);
  bool isBannedOn(std::string_view relay_id, std::string_view entry, std::string_view iface, Time now);
  bool anyBannedOn();

  DeadEntrySnapshot snapshot(Time now);
  struct Cleared {
    bool on = false;          // was a ban on one internet
    bool everywhere = false;  // was a ban on every internet
  };
  Cleared clearEntry(std::string_view key);

 private:
  bool serverBannedLocked(std::string_view server, Time now);

  std::mutex mu_;
  template <class V>
  using Table = std::map<std::string, V, std::less<>>;
  Table<Table<Time>> seen_;
  Table<Time> banned_;
  Table<Time> bannedOn_;
  Table<Time> servers_;
  Table<Time> alive_;
  Table<DroppedRelay> relays_;
};

// What the desk takes from the coordinator; an empty hook is an absent part.
struct DeskHooks {
  runtime::Clock* clock = nullptr;
  std::shared_ptr<common::logger::Logger> logger;
  std::function<NodeMap()> nodes;
  std::function<bool(std::string_view iface)> interface_internet_fault;
  // Names of the interfaces whose internet ping is verified, in order.
  std::function<std::vector<std::string>()> connected_internets;
  // The relay route store, the allowed form of a relay's record (ending
  // with WithoutDeadEntries), its storing and the sessions' notice.
  std::function<RelayRoutePatch()> relay_routes;
  std::function<RelayRoutePtr(std::string_view relay_id, RelayRoutePtr route)> allowed_relay_route;
  std::function<void(const std::string& key, RelayRoutePtr route)> store_relay_route;
  std::function<void(const std::string& key, RelayRoutePtr route)> notify_relay_route_updated;
  // Re-measurements, each started by the desk on a task of its own.
  std::function<void(const std::string& relay_id)> optimize_relay_fresh;
  std::function<void(const std::string& relay_id, runtime::Duration limit, bool force)> refresh_watched_relay_route;
  std::function<void(const std::string& server)> republish_through_server;
  // Runs fn on a new task (inline when empty).
  std::function<void(const char* name, std::function<void()> fn)> spawn;
};

class DeadEntryDesk : public adapter::DeadEntryReporter, public adapter::DeadEntryFilter {
 public:
  explicit DeadEntryDesk(DeskHooks hooks);

  DeadEntries& Record() { return record_; }
  runtime::MonoTime Now() { return clock_.Now(); }

  // Called by the tunnel on a task of its own per report.
  void ReportDeadEntry(std::string_view route_key, std::string_view entry, std::string_view witness) override;
  adapter::RefList<data::NodeRoute> RoutesUsableOn(std::string_view route_key, std::string_view iface,
                                                   adapter::RefList<data::NodeRoute> routes) override;
  RelayRoutePtr WithoutDeadEntries(std::string_view relay_id, RelayRoutePtr route);
  std::vector<std::shared_ptr<const data::NodeRoute>> SuspectServersLast(
      std::vector<std::shared_ptr<const data::NodeRoute>> routes);
  void RepublishRelayRoutes(std::string_view relay_id);
  bool RelayAddrIs(std::string_view relay_id, std::string_view addr);

  std::vector<adapter::DeadServerRecord> DeadServers();
  bool ClearDeadServer(std::string_view kind, std::string_view key);

 private:
  void Log(const std::string& text);
  void Spawn(const char* name, std::function<void()> fn);
  int64_t PathsThrough(const RelayRoutePatch& routes, std::string_view addr);

  DeskHooks hooks_;
  runtime::Clock& clock_;
  DeadEntries record_;
};

}  // namespace velkor::coordinator::deadentries
