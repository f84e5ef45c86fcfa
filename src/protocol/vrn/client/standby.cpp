// The standbys of a multipath session with prevent-disconnect: a failing
// leg handed over to its interface's answering standby, the promotions for
// blackholed legs, the request for missing standbys and the periodic review
// that moves a standby to a clearly better entry. The choice of a standby's
// route lives with the planning (plan/standby.cpp).
//
// The keepalive task runs the request and the review; promotions run on
// whichever task saw the failure. The leg list is read under the carrier's
// read lock and replaced under its write lock; no lock is held while the
// coordinator is called.
#include <algorithm>
#include <shared_mutex>

#include "data/records.h"
#include "protocol/vrn/client/relay_session.h"
#include "runtime/task.h"
#include "transport/vrn/game.h"

namespace velkor::protocol::vrn::client {

namespace {

// Missing metadata or a missing profile counts as no flags set, so the answer is false.
bool bothFlags(const std::shared_ptr<InboundContext>& md) {
  const uint32_t f = md && md->Profile ? md->Profile->flags() : 0;
  return (f & data::PROFILE_MULTIPATH) != 0 && (f & data::PROFILE_PREVENT_DISCONNECT) != 0;
}

// Groups legs that compete for the same standby: every UDP leg on eth0 gives "eth0|udp".
std::string promotionKey(const relayPath& l) { return l.iface + "|" + (l.isTCP ? "tcp" : "udp"); }

}  // namespace

// Looks for a standby with the failed leg's interface and transport but another entry, then gives
// it the failed leg's slot and drops that leg in a single edit. Returns the promoted leg's id, or
// nothing with the list unchanged.
std::optional<uint64_t> vrnRelayConn::promoteSameInternetStandby(const relayPath& failed) {
  const runtime::MonoTime now = clock().Now();
  std::optional<relayPath> standby;
  {
    std::shared_lock lock(carrier->pathMu());
    for (const auto& l : paths) {
      // A standby at the same entry is passed over, since it would likely share the failure.
      if (!l.backup || l.iface != failed.iface || l.isTCP != failed.isTCP || l.entry == failed.entry) continue;
      standby = l;
      break;
    }
  }
  // Only the first match is considered: if it has not answered, no later standby is tried. The
  // copy made above stays usable after the read lock is gone.
  if (!standby || !legAnswered(standby->id, now)) return std::nullopt;
  relayPath promoted, gone;
  const bool did = carrier->editPaths([&](std::vector<relayPath>& list) {
    // Both legs are looked up again by id, because another task may have changed the list between
    // the read lock and this edit. If either is gone, the promotion is given up.
    auto f = std::find_if(list.begin(), list.end(), [&](const relayPath& l) { return l.id == failed.id; });
    auto s = std::find_if(list.begin(), list.end(), [&](const relayPath& l) { return l.id == standby->id; });
    if (f == list.end() || s == list.end()) return false;
    gone = *f;
    s->backup = false;
    s->slot = gone.slot;
    promoted = *s;
    // Erasing shifts the elements and invalidates both iterators, so gone and promoted are copied
    // first.
    list.erase(f);
    paths = list;
    return true;
  });
  if (!did) return std::nullopt;
  // The plan follows the list: if slot 1 failed, the route held under the standby slot moves to
  // slot 1 of the same interface and transport.
  plan::moveSlot(carrier->plan().get(), {gone.isTCP, gone.iface, plan::kStandbySlot},
                 {gone.isTCP, gone.iface, gone.slot});
  if (carrier->logger()) {
    carrier->logger()->InfoContext(carrier->context(), "relay standby on the same internet took over entry=",
                                   promoted.entry.String(), " iface=", promoted.iface, " was=", gone.entry.String());
  }
  finishPromotion(promoted, gone, now, "relay-standby-close");
  return promoted.id;
}

// Without the multipath flag, one promotion for the first bad leg settles the matter and clears
// all blackhole and blackout marks. With it, each interface and transport gets at most one
// promotion, and only the replaced leg's mark is erased. True when at least one standby took over.
bool vrnRelayConn::promoteForBlackhole(const std::vector<relayPath>& bad) {
  if (bad.empty()) return false;
  const auto& md = carrier->metadata();
  const bool multipathProfile = md && md->Profile && (md->Profile->flags() & data::PROFILE_MULTIPATH) != 0;
  if (!multipathProfile) {
    if (!tryPromoteBackup(bad.front())) return false;
    std::lock_guard lock(liveness.mu);
    liveness.blackholed.clear();
    liveness.blackout.clear();
    return true;
  }
  std::set<std::string> promoted;
  for (const auto& l : bad) {
    const std::string key = promotionKey(l);
    // With eth0 UDP slots 0 and 1 both bad, slot 1 is skipped once slot 0 has been replaced. The
    // key is stored only on success, so after a failed attempt slot 1 still gets its try.
    if (promoted.contains(key)) continue;
    if (!tryPromoteBackup(l)) continue;
    promoted.insert(key);
    // Taken after the promotion has returned, so liveness.mu is not held while the leg list is
    // edited.
    std::lock_guard lock(liveness.mu);
    liveness.blackholed.erase(l.id);
  }
  return !promoted.empty();
}

// Asks for a refresh when an interface with an active leg has no standby. Only interfaces are
// compared, not transports. Nothing is requested shortly after a failover or soon after the
// previous request.
void vrnRelayConn::ensureMultipathStandbys(runtime::MonoTime now) {
  if (!carrier || !bothFlags(carrier->metadata())) return;
  if (auto last = lastFailover(); last && now - *last < kFailoverQuiet) return;
  const runtime::MonoTime never{};
  // A default time means that no request was made yet, so the first one need not wait.
  if (failover.standbyRearmAt != never && now - failover.standbyRearmAt < kStandbyRearmEvery) return;
  std::set<std::string> active, standby;
  {
    std::shared_lock lock(carrier->pathMu());
    for (const auto& l : paths) (l.backup ? standby : active).insert(l.iface);
  }
  // std::includes needs sorted ranges, which the sets provide. Active {eth0, wlan0} with standby
  // {eth0} lacks wlan0 and goes on to the refresh.
  if (std::includes(standby.begin(), standby.end(), active.begin(), active.end())) return;
  failover.standbyRearmAt = now;
  scheduleRefresh();
}

// Compares each standby's route with the planner's present choice and rebinds the plan's standby
// slot where a move pays. The leg list is not edited here; the refresh requested at the end acts
// on the changed plan.
void vrnRelayConn::reviewStandbys(runtime::MonoTime now) {
  if (failover.reviewed && now - failover.standbyReviewAt < kStandbyReviewEvery) return;
  failover.reviewed = true;
  // Stamped before the checks below, so a review that stops early also waits the full interval.
  failover.standbyReviewAt = now;
  if (!carrier) return;
  const auto& md = carrier->metadata();
  auto p = carrier->plan();
  std::shared_ptr<plan::relayPlanner> pl = planner ? planner : (multipath ? multipath->pipePlanner() : nullptr);
  if (!md || !md->RelayRoute || !p || !pl) return;
  if (auto last = lastFailover(); last && now - *last < kFailoverQuiet) return;
  // A copy, so no path lock is held during planning and scoring.
  const std::vector<relayPath> legs = pathsCopy();
  std::map<std::string, std::set<std::string>> entries;
  bool twoHop = false;
  for (const auto& l : legs) {
    // Only active legs count as occupied entries and for the hop limit.
    if (l.backup) continue;
    if (std::string host = plan::entryHost(l.entry); !host.empty()) entries[l.iface].insert(std::move(host));
    auto [key, ok] = plan::slotPathKey(p.get(), l.isTCP, l.iface, l.slot);
    twoHop = twoHop || (ok && plan::pathKeyHops(key) > 2);
  }
  const bool multipathProfile = md->Profile && (md->Profile->flags() & data::PROFILE_MULTIPATH) != 0;
  const int hopLimit = twoHop && multipathProfile ? 2 : 0;
  const plan::RouteList pool = pl->expandRelayRoutePool(md.get());
  auto* scorer = adapter::OptionalOf(carrier->coordinator()).path_scorer;
  const auto port = static_cast<uint16_t>(plan::serverPort(md.get()));
  bool moved = false;
  for (const auto& s : legs) {
    if (!s.backup) continue;
    const std::string current = plan::slotPathKey(p.get(), s.isTCP, s.iface, plan::kStandbySlot).first;
    std::set<std::string> own, other;
    // With active entries A on eth0 and B on wlan0, a standby on eth0 gets own = {A} and other =
    // {B}.
    for (const auto& [iface, set] : entries) (iface == s.iface ? own : other).insert(set.begin(), set.end());
    plan::RouteRef c =
        pl->pickStandbyRoute(s.iface, pl->routesOnIface(md.get(), s.iface, pool), s.isTCP, own, other, hopLimit, now);
    if (!c) continue;
    const std::string key = plan::nodeRoutePathKey(c);
    if (key == current) continue;
    // A standby that answers is replaced only by a clearly better route; a silent one moves to any
    // different route.
    if (legAnswered(s.id, now) && !plan::standbyClearlyBetter(scorer, s.iface, current, key, s.isTCP ? "tcp" : "udp")) {
      continue;
    }
    plan::bindSlot(p.get(), s.isTCP, s.iface, plan::kStandbySlot, c);
    plan::moveStandby(p.get(), s.isTCP, s.iface, plan::kStandbySlot);
    moved = true;
    if (carrier->logger()) {
      const auto spec = plan::relayPathSpecFromRoute(c, md.get(), port, s.isTCP, s.iface, plan::kStandbySlot, true);
      carrier->logger()->InfoContext(carrier->context(), "relay standby moves to a better entry iface=", s.iface,
                                     " was=", s.entry.String(), " now=", spec.entry.String());
    }
  }
  // One refresh covers all the standbys moved in the loop.
  if (moved) scheduleRefresh();
}

}  // namespace velkor::protocol::vrn::client
