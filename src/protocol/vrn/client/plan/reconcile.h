// Bringing a running session's live legs in line with a new plan: the core
// of a refresh's reconciliation over a snapshot of the legs and the planned
// paths, with `now` passed in. It keeps what still serves, re-aims what it
// can, dials only what is missing (through the dial hook, one after another)
// and says what the caller closes now and what it removes later. It holds no
// lock of its own; the plan changes only through its locked slot operations.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/logger/logger.h"
#include "protocol/vrn/client/plan/plan.h"

namespace velkor::protocol::vrn::client::plan {

// Whether the plan still wants legs on an interface where the given legs hold
// no active leg.
bool keepsLastLegOn(relaySessionPlan* p, std::string_view iface, const std::vector<relayPath>& legs);

// Binds the routes of working standby legs into the plan's standby slots
// (slot 100), unless that slot is moving. Nothing without a plan or without
// a working test.
void bindLiveStandbys(relaySessionPlan* p, const InboundContext* md, const RouteList& pool,
                      const std::vector<relayPath>& legs, const std::function<bool(const relayPath&)>& working);

struct reconcileDial {
  relayPathSpec spec;
  std::set<std::string> avoidEntries;  // entry hosts already on this path's interface
  std::set<std::string> takenPaths;    // leg path keys of the session's active legs
  bool sole = false;                   // the interface has no active leg yet
  bool flip = false;                   // the dial may switch transport
};

// What the session offers; an absent hook takes the neutral answer (no
// carrier: nothing works, no gate, nothing cools, every interface ready).
struct reconcileHooks {
  std::function<bool(const relayPath&, MonoTime)> legWorking;
  std::function<bool(std::string_view iface, MonoTime)> takeLegChange;  // true consumes the permission
  std::function<bool(const relayPathSpec&)> entryCooling;
  std::function<std::optional<relayPathSpec>(const relayPathSpec&, const std::set<std::string>* avoidEntries,
                                             const std::set<std::string>* avoidPaths)>
      alternate;
  std::function<bool(std::string_view iface)> ifaceReady;
  std::function<bool(std::string_view iface)> ifaceFlapping;
  std::function<bool()> dialsHeld;  // sets the session's redial-later flag itself
  std::function<void()> dialed;
  std::function<relayDialResult(const reconcileDial&)> dial;
  std::function<Error(const relayPath&)> openTCP;  // the TCP leg's opening write
  std::function<void(const std::vector<relayPath>&)> bindLegRoutes;
};

struct reconcileInput {
  std::vector<relayPath> live;        // blackholed legs left out
  std::vector<relayPathSpec> specs;   // planned, already aimed away from demoted legs
  std::set<uint64_t> demoted;
  bool fallback = false;              // transport fallback allowed by the settings
  bool tcpOnly = false;               // the session runs on TCP legs after a switch
  MonoTime now{};
};

struct reconcileNote {
  common::logger::Level level;
  std::string text;
};

struct reconcileResult {
  std::vector<relayPath> legs;     // the new list
  int changes = 0;                 // for the log line only
  std::vector<relayPath> remove;   // live legs the new list dropped; the caller removes them
  std::vector<relayPath> close;    // legs to close right away
  std::vector<relayPath> added;    // freshly dialed legs in the new list
  bool legChangeWaits = false;     // a change was refused: refresh again later
  std::vector<std::string> runningOut;  // leg shortage reasons for the coordinator
  std::vector<reconcileNote> notes;     // log lines in order
};

reconcileResult reconcileRelayPaths(relaySessionPlan* p, reconcileInput in, const reconcileHooks& hooks);

}  // namespace velkor::protocol::vrn::client::plan
