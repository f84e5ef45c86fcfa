// Relay session planning: the plan of one relay session (slots by transport,
// interface and number; slot 100 is the standby slot), the record of what one
// leg should be, the live leg record, the key texts by which plans, planned paths,
// legs and coordinator data are matched, and the planner that holds what the
// tunnel outbound shares with its sessions (coordinator, entry memory,
// hooks). The planner's route operations keep no state; the dialing is the
// only I/O (leg_dial.cpp).
//
// relaySessionPlan::mu guards slotRoutes, workingNet, tcpOnly, spreadDone and
// the slot sets for one operation at a time, and the failover fields
// (activeIface, backupIface, the sticky transport), which promotions change
// on whichever task saw a leg fail while the keepalive and refresh tasks
// read them (failoverOf, setFailoverIfaces, setStickyTransport). The other
// fields are written by plan building only, one build at a time per session.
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
#include "runtime/chan.h"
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
  std::string activeIface, backupIface;        // guarded by mu once published
  bool stickyIsTCP = false, stickyProtoSet = false;  // guarded by mu once published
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
// Under the plan's mutex, when the from slot holds a path key: the key moves
// to the to slot.
void moveSlot(relaySessionPlan* p, const relaySlotKey& from, const relaySlotKey& to);

// The failover fields of a published plan, read and written under its mutex.
struct failoverView {
  std::string active, backup;
  bool stickyIsTCP = false, stickySet = false;
};
failoverView failoverOf(relaySessionPlan* p);
void setFailoverIfaces(relaySessionPlan* p, std::string active, std::string backup);
void setStickyTransport(relaySessionPlan* p, bool isTCP);
// A copy of the bound interfaces taken under the plan's mutex (the failover
// planning may write them on a live plan).
std::vector<std::string> boundInterfacesOf(relaySessionPlan* p);
// Whether the plan binds the interface (false without a plan).
bool bindsInterface(const relaySessionPlan* p, std::string_view iface);
// The first bound interface other than iface; empty when there is none.
std::string firstOtherBoundInterface(const relaySessionPlan* p, std::string_view iface);
bool oneTransport(relaySessionPlan* p);
// Adopts a running session's path key for one slot and marks the slot
// carried (not the standby slot); an uncarried slot of the same interface
// and transport holding that key takes the slot's previous one.
void follow(relaySessionPlan* p, bool isTCP, std::string_view iface, int slot, const std::string& pathKey);

// Standby choice (standby.cpp).
// Whether the entry (an address text without port) is marked silent on the
// interface and transport for every session of the process.
bool entryCooledOn(std::string_view iface, std::string_view entry, bool isTCP, MonoTime now);
// The number of hops of a route path key ("a->b->c" has three).
int pathKeyHops(std::string_view key);
// Whether the candidate path is clearly faster than the current standby's:
// at least 10 ms and to 85 % of its ping. A candidate without a measured
// ping never is; a current one without one always loses to a measured one.
bool standbyClearlyBetter(adapter::PathScorer* scorer, std::string_view iface, std::string_view current,
                          std::string_view candidate, std::string_view network);
// The first hop's address text of a route; empty without hops.
std::string routeEntry(const RouteRef& route);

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
// One result of an open's dials, as the results queue carries it.
using relayLegDial = relayDialResult;
using relayLegQueue = runtime::Chan<relayLegDial>;

// Spreading memory of a plan (spread.cpp).
std::string pathOwnerKey(const RouteRef& route, bool isTCP);
void setOneTransport(relaySessionPlan* p, bool value);
std::map<relaySlotKey, std::string> boundSlots(relaySessionPlan* p);
// The planned paths without dropped slots, and one settled flag per planned
// path kept (no flags without a plan).
std::pair<std::vector<relayPathSpec>, std::vector<bool>> settledSpecs(relaySessionPlan* p,
                                                                      std::vector<relayPathSpec> specs,
                                                                      const std::map<relaySlotKey, std::string>& bound);
void noteSpread(relaySessionPlan* p, const std::vector<relaySlotKey>& dropped, const std::vector<relaySlotKey>& waiting);
bool pathDecided(relaySessionPlan* p, bool isTCP, std::string_view iface, int slot);
bool wasWaiting(relaySessionPlan* p, bool isTCP, std::string_view iface, int slot);
// Called on the new plan; locks the old plan first.
void carrySlots(relaySessionPlan* p, relaySessionPlan* old, const std::vector<std::string>& replanned);

struct pathRank {
  bool live = false;
  bool measured = false;
  int32_t score = 0;
  float ping = 0;
};
bool betterRank(const pathRank& a, const pathRank& b);

// Plan building helpers (session_plan.cpp).
struct manualIface {
  std::string name;
  int tcp = 0, udp = 0;
  RouteList ranked;
};
std::vector<relayPathSpec> keepWorkingTransports(relaySessionPlan* p, std::vector<relayPathSpec> specs);
std::vector<relayPathSpec> tcpOnlySpecs(const std::vector<relayPathSpec>& specs);

// Planned paths per interface and live legs against them (spec_plan.cpp).
std::vector<relayPathSpec> stickyUnifiedSpecsForIface(relaySessionPlan* p, std::string_view iface,
                                                      const RouteList& routes, const InboundContext* md, uint16_t port);
RouteRef routeForRelaySlot(const RouteList& routes, relaySessionPlan* p, bool isTCP, std::string_view iface, int slot,
                           size_t index);
bool relayPathSpecsMatchWithFallback(const std::vector<relayPath>& paths, const std::vector<relayPathSpec>& specs,
                                     bool allowOther);
using relayPathReject = std::function<bool(const relayPath&)>;
std::pair<std::vector<relayPath>, bool> realignRelayPathsLeaving(const std::vector<relayPath>& paths,
                                                                 const std::vector<relayPathSpec>& specs,
                                                                 bool allowOther, const relayPathReject& reject);
std::optional<relayPath> findRelayPathForSpec(const std::vector<relayPath>& paths, bool allowOther,
                                              const relayPathSpec& spec);
std::optional<relayPath> findReusableRelayPath(const std::vector<relayPath>& paths, const std::set<uint64_t>& taken,
                                               bool allowOther, const relayPathSpec& spec);
std::optional<relayPath> findActiveRelayPathOnIface(const std::vector<relayPath>& paths,
                                                    const std::set<uint64_t>& taken,
                                                    const std::vector<relayPathSpec>& specs, bool allowOther,
                                                    const relayPathReject& reject, const relayPathSpec& spec);
std::set<std::string> firstHopsOnIface(const std::vector<relayPath>& paths, std::string_view iface);

// What an open of a session's legs gives: the legs up within the collection
// window, the session's plan (also on failure), the queue through which
// dials still in flight deliver (none when nothing is left to come), and the
// error when no leg opened.
struct relayOpenResult {
  std::vector<relayPath> legs;
  std::shared_ptr<relaySessionPlan> plan;
  std::shared_ptr<relayLegQueue> late;
  Error err;
};

class legDialer;
class specPlanner;
class legOpener;

// What the tunnel outbound shares with its relay sessions for planning and
// dialing: the route pool and plan building here, and three parts over the
// same options (dialing, the planned paths, the opening of a session's
// legs). Every operation answers without a coordinator, with the defaults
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
    // Records one failed dial (the session's failure bookkeeping); the
    // outbound wires it to legOpener::noteDialFailed.
    std::function<void(entryCooldowns* carrier, const Error& err, const relayPathSpec& spec)> noteDialFailed;
    // Lets a new session's plan follow a running session's routes, after
    // the plan is built and before the first planning pass.
    std::function<void(const InboundContext&, relaySessionPlan*)> followRunningSession;
    // The relay selection label of the "relay paths opened" line.
    std::function<std::string(const InboundContext*)> selectionLabel;
  };
  explicit relayPlanner(Options o);
  ~relayPlanner();
  relayPlanner(const relayPlanner&) = delete;
  relayPlanner& operator=(const relayPlanner&) = delete;

  const Options& options() const { return o_; }
  MonoTime now() const { return clock_->Now(); }
  runtime::Clock& clock() const { return *clock_; }

  // Planning.
  RouteList expandRelayRoutePool(const InboundContext* md) const;
  RouteList routesOnIface(const InboundContext* md, std::string_view iface, RouteList routes) const;
  bool profileAllowsLocalRoutes(const InboundContext* md) const;
  std::string preferredTransportNetwork(const std::shared_ptr<const data::ProfileState>& state) const;
  std::pair<int, int> relayPathLimitsForInterface(const InboundContext* md, std::string_view iface) const;
  RouteList rankedFor(std::string_view iface, const RouteList& routes, bool isTCP) const;
  std::string relayRouteKey(const InboundContext* md) const;

  // Plan building (session_plan.cpp).
  std::string relayRouteSettingsSig(const InboundContext* md) const;
  std::shared_ptr<relaySessionPlan> buildRelaySessionPlan(InboundContext* md) const;
  void bindManualSlots(relaySessionPlan* plan, const std::vector<manualIface>& manual) const;

  // The info line of a planning step, with a logger.
  void info(const runtime::Context& ctx, const std::string& line) const;

  // The parts, each over the same options.
  const legDialer& dialing() const { return *dialing_; }
  const specPlanner& specs() const { return *specs_; }
  const legOpener& opening() const { return *opening_; }

 private:
  Options o_;
  runtime::Clock* clock_;
  std::unique_ptr<const legDialer> dialing_;
  std::unique_ptr<const specPlanner> specs_;
  std::unique_ptr<const legOpener> opening_;
};

}  // namespace velkor::protocol::vrn::client::plan

// The parts' declarations, for every user of the planner.
#include "protocol/vrn/client/plan/leg_dialer.h"    // IWYU pragma: export
#include "protocol/vrn/client/plan/leg_opener.h"    // IWYU pragma: export
#include "protocol/vrn/client/plan/spec_planner.h"  // IWYU pragma: export
