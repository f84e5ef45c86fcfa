// Relay session planning: the plan of one relay session (slots by transport,
// interface and number; slot 100 is the standby slot), the record of what one
// leg should be, the live leg record, the key texts by which plans, planned paths,
// legs and coordinator data are matched, and the planner that holds what the
// tunnel outbound shares with its sessions (coordinator, entry memory,
// hooks). The planner's route operations keep no state; the dialing is the
// only I/O (leg_dial.cpp).
//
// relaySessionPlan::mu guards slotRoutes, workingNet, tcpOnly, spreadDone and
// the slot sets for one operation at a time; the other fields are written by
// plan building only, one build at a time per session.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "adapter/coordinator.h"
#include "adapter/inbound.h"
#include "common/logger/logger.h"
#include "common/metadata/addr.h"
#include "common/network/conn.h"
#include "data/coordinator.h"
#include "protocol/vrn/client/plan/entry_memory.h"
#include "runtime/context.h"

namespace velkor::protocol::vrn::wire {
class syncWriter;
}

namespace velkor::protocol::vrn::client::plan {

using adapter::InboundContext;
using RouteRef = std::shared_ptr<const data::NodeRoute>;
using RouteList = std::vector<RouteRef>;

inline constexpr int kStandbySlot = 100;

bool isFailoverProfile(const InboundContext& md);

struct relaySlotKey {
  bool isTCP = false;
  std::string iface;
  int slot = 0;
  auto operator<=>(const relaySlotKey&) const = default;
};

struct relayPathSpec {
  RouteRef route;
  Socksaddr entry;
  std::vector<Socksaddr> hops;
  bool isTCP = false;
  std::string iface;
  int slot = 0;
  bool backup = false;
  bool noTwoHop = false;
};

// One live leg; copies share the connection and the writer.
struct relayPath {
  std::shared_ptr<common::network::ExtendedConn> conn;
  std::vector<Socksaddr> hops;
  Socksaddr entry;
  std::string iface;
  bool isTCP = false;
  int slot = 0;
  bool backup = false;
  uint64_t id = 0;
  std::shared_ptr<wire::syncWriter> tcp;  // TCP legs only

  // One packet: a datagram on UDP, a frame on TCP (queued when the leg has a
  // writer). `sent` runs once the packet went out.
  Error sendPacket(std::span<const uint8_t> payload, std::function<void()> sent = nullptr) const;
};

struct relaySessionPlan {
  std::mutex mu;
  std::vector<std::string> bindInterfaces;
  std::map<relaySlotKey, std::string> slotRoutes;  // guarded by mu
  std::map<std::string, int> perIfaceTCP, perIfaceUDP;
  bool failover = false;
  std::string activeIface, backupIface;
  bool stickyIsTCP = false, stickyProtoSet = false;
  std::string settingsSig;
  std::set<std::string> workingNet;            // guarded by mu
  std::map<std::string, uint64_t> ifaceReplan;
  bool spreadDone = false;                     // guarded by mu
  std::set<relaySlotKey> carriedSlots;         // guarded by mu
  std::set<relaySlotKey> droppedSlots;         // guarded by mu
  std::set<relaySlotKey> waitingSlots;         // guarded by mu
  bool tcpOnly = false;                        // guarded by mu
  std::set<relaySlotKey> standbyMoves;         // guarded by mu
};

// Slot operations; each does nothing (false, empty) for an absent plan.
void bindSlot(relaySessionPlan* p, bool isTCP, std::string_view iface, int slot, const RouteRef& route);
std::pair<std::string, bool> slotPathKey(relaySessionPlan* p, bool isTCP, std::string_view iface, int slot);
void moveStandby(relaySessionPlan* p, bool isTCP, std::string_view iface, int slot);
bool standbyMoving(relaySessionPlan* p, bool isTCP, std::string_view iface, int slot);
bool takeStandbyMove(relaySessionPlan* p, bool isTCP, std::string_view iface, int slot);
void setWorkingNet(relaySessionPlan* p, std::set<std::string> working);
bool oneTransport(relaySessionPlan* p);

// Key texts.
std::string nodeRoutePathKey(const data::NodeRoute* route);
inline std::string nodeRoutePathKey(const RouteRef& r) { return nodeRoutePathKey(r.get()); }
std::string pathKeyFirstHop(std::string_view key);
std::string transportPathKey(std::string_view iface, bool isTCP, std::string_view routeKey);
std::string relayPathKey(const Socksaddr& entry, bool isTCP, std::string_view iface, int slot, bool backup);
std::string relayEndpointKey(const Socksaddr& entry, bool isTCP, std::string_view iface);
std::string legPathKey(const Socksaddr& entry, const std::vector<Socksaddr>& hops, bool isTCP);
std::string legRouteKey(const relayPath& leg);
// The owner key of a route and transport: path key with "|tcp" or "|udp".
std::string routeOwnerKey(std::string_view pathKey, bool isTCP);

// Route functions.
int32_t serverPort(const InboundContext* md);
std::vector<Socksaddr> relayHops(const data::NodeRoute* route, const InboundContext* md);
relayPathSpec relayPathSpecFromRoute(const RouteRef& route, const InboundContext* md, uint16_t port, bool isTCP,
                                     std::string_view iface, int slot, bool backup);
std::pair<relayPathSpec, bool> relayPathSpecWithRoute(const RouteRef& route, const InboundContext* md,
                                                      const relayPathSpec& spec);
RouteRef preferEdgeEntryRoute(const RouteList& routes, const RouteRef& route, bool isTCP, bool allowLocal,
                              const std::set<std::string>* avoid);
RouteRef routeFromEntry(const RouteList& routes, const Socksaddr& entry);
size_t applyRelayHopRoutes(std::vector<std::vector<Socksaddr>>& hopLists, const std::vector<Socksaddr>& entries,
                           const InboundContext* md, const data::RelayRoute* relayRoute);
size_t applyRelayPathHopsBySpec(std::vector<relayPath>& legs, const std::vector<relayPathSpec>& specs);
size_t applyRelayPathHopsSameEntryOnly(std::vector<relayPath>& legs, const std::vector<relayPathSpec>& specs);
RouteRef routeOfLeg(const RouteList& routes, const InboundContext* md, const relayPath& leg);
bool relayEntryIsPrimary(const InboundContext* md, const Socksaddr& entry);
bool otherTransportPlanned(const std::vector<relayPathSpec>& specs, const relayPathSpec& spec);
// Leg path keys and interfaces of the non-standby legs, and of those of
// otherLegs whose id is in include.
std::pair<std::set<std::string>, std::set<std::string>> sessionPathKeys(const std::vector<relayPath>& legs,
                                                                       const std::vector<relayPath>& otherLegs,
                                                                       const std::set<uint64_t>& include);

struct relayDialResult {
  std::optional<relayPath> path;
  relayPathSpec spec;
  Error err;
};

// What the tunnel outbound shares with its relay sessions for planning and
// dialing. Every operation answers without a coordinator, with the defaults
// the planning rules give.
class relayPlanner {
 public:
  struct Options {
    runtime::Context ctx;                               // the outbound's own context
    std::shared_ptr<adapter::Coordinator> coordinator;  // may be null
    std::shared_ptr<common::logger::ContextLogger> logger;  // info lines only with one
    std::shared_ptr<entryMemory> failed;                // the outbound's entry memory
    runtime::Clock* clock = nullptr;                    // null: the system clock
    // May wrap a fresh leg so that its packets carry the gaming mark.
    std::function<std::shared_ptr<common::network::Conn>(std::shared_ptr<common::network::Conn>,
                                                         const InboundContext&)>
        markGamingLeg;
    // Records one failed dial (the session's failure bookkeeping).
    std::function<void(entryCooldowns* carrier, const Error& err, const relayPathSpec& spec)> noteDialFailed;
  };
  explicit relayPlanner(Options o);

  const Options& options() const { return o_; }
  MonoTime now() const { return clock_->Now(); }

  // Planning.
  RouteList expandRelayRoutePool(const InboundContext* md) const;
  RouteList routesOnIface(const InboundContext* md, std::string_view iface, RouteList routes) const;
  bool profileAllowsLocalRoutes(const InboundContext* md) const;
  std::string preferredTransportNetwork(const std::shared_ptr<const data::ProfileState>& state) const;
  std::pair<int, int> relayPathLimitsForInterface(const InboundContext* md, std::string_view iface) const;
  RouteList rankedFor(std::string_view iface, const RouteList& routes, bool isTCP) const;
  std::string relayRouteKey(const InboundContext* md) const;

  // Dialing (leg_dial.cpp).
  Result<relayPath> dialRelayPathSpec(const runtime::Context& ctx, const InboundContext& md,
                                      const relayPathSpec& spec) const;
  Result<int> resolveBindInterfaceIndex(const runtime::Context& ctx, std::string_view iface) const;
  bool interfaceReadyForBind(const runtime::Context& ctx, std::string_view iface) const;
  std::pair<runtime::Context, runtime::CancelFunc> relayDialContext(const runtime::Context* ctx) const;

  // Alternates, fallback and demoted legs (leg_dial_alternates.cpp).
  bool relayTransportFallbackEnabled(const InboundContext& md) const;
  Result<relayPath> dialNoting(const runtime::Context& ctx, const InboundContext& md, entryCooldowns* carrier,
                               bool allowFallback, const relayPathSpec& spec) const;
  relayDialResult dialRelayPathSpecAllowingAlternateOpt(const runtime::Context& ctx, const InboundContext& md,
                                                        entryCooldowns* carrier,
                                                        const std::set<std::string>* avoidEntries,
                                                        const std::set<std::string>* avoidKeys, bool retryWithoutKeys,
                                                        bool allowFallback, const relayPathSpec& spec) const;
  std::optional<relayPathSpec> alternateSpecAvoiding(const InboundContext* md, const std::set<std::string>* avoidEntries,
                                                     const std::set<std::string>* avoidKeys, entryCooldowns* carrier,
                                                     const relayPathSpec& spec) const;
  RouteRef pickAlternateRelayRouteForIface(std::string_view iface, const RouteList& routes, std::string_view current,
                                           const std::set<std::string>& avoided) const;
  bool legDemoted(const relayPath& leg) const;
  std::pair<std::vector<relayPathSpec>, std::set<uint64_t>> aimDemotedLegs(const InboundContext* md,
                                                                           relaySessionPlan* plan,
                                                                           const std::vector<relayPath>& legs,
                                                                           std::vector<relayPathSpec> specs) const;
  void bindLegRoutes(const InboundContext* md, relaySessionPlan* plan, const std::vector<relayPath>& legs) const;
  bool abandonPrimaryRelayOnHardDial(const InboundContext* md, const Socksaddr& entry, const Error& err) const;

  // Entry memory as the planner reads it (entry_memory.cpp has the records).
  bool entrySkipped(entryCooldowns* carrier, std::string_view iface, bool isTCP, const Socksaddr& entry) const;
  bool entryFailedOn(std::string_view iface, std::string_view entry, bool isTCP, MonoTime now) const;
  std::vector<relayPathSpec> knownBadLast(const std::vector<relayPathSpec>& specs) const;

 private:
  void info(const runtime::Context& ctx, const std::string& line) const;
  Options o_;
  runtime::Clock* clock_;
};

}  // namespace velkor::protocol::vrn::client::plan
