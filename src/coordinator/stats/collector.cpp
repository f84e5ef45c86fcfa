/*
 * Turns connection, path, probe and adapter events into records of game sessions, their
 * interruptions and hourly quality. A profile's first connection opens a session; later events add
 * to its totals and to its running interval. Tick drives whatever depends on time passing: it cuts
 * intervals, ends idle or stopped sessions and gives waiting interruptions a cause. Finished
 * records go to the store, while Live and OpenSessions hand out copies of the running ones.
 * Methods ending in Locked expect mu_ to be held. LagSwapJudge keeps its own mutex and timers and
 * reports attempts and outcomes through LagFix.
 */
#include "coordinator/stats/collector.h"

#include <algorithm>

#include "common/uuid/uuid.h"
#include "data/coordinator.pb.h"
#include "data/stats.h"
#include "data/stats.pb.h"

namespace velkor::coordinator::statistics {

namespace {

constexpr int64_t kHourMs = 3600000;
constexpr int64_t kEventDedupeMs = 5000;
// Serves twice: a connection leaving within this time of an interruption counts as dropped, and a
// pending interruption waits this long for its cause. Below kCauseAfterMs, causes would be chosen
// before the outages that may explain them are known.
constexpr int64_t kDropWindowMs = 20000;
constexpr int64_t kIdleEndMs = 120000;
constexpr int64_t kCauseBeforeMs = 25000;
constexpr int64_t kCauseAfterMs = 10000;
// Must stay above kCauseBeforeMs plus kDropWindowMs (45 s), since CauseLocked looks back that far
// at closed outages when it resolves an interruption.
constexpr int64_t kOutageKeepMs = 600000;
constexpr int64_t kActualFreshMs = 5000;
constexpr int64_t kRateableMs = 7200000;

int64_t UnixMs(runtime::WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

std::string StatsAdapterID(std::string_view iface) { return ::data::AdapterID(iface); }
std::string StatsRelayNodeID(std::string_view routeTag) { return ::data::RelayNodeID(routeTag); }
// Integer division rounds toward zero, which for a negative time gives the hour after it: -1 comes
// to 0, so an hour is taken off and the result is -3600000.
int64_t StatsHour(int64_t ms) {
  int64_t h = ms / kHourMs * kHourMs;
  return h > ms ? h - kHourMs : h;
}

// The running state of one profile's session. rec holds the totals of the whole session and iv
// those since the last cut, so an event that matters to both is counted in both.
struct StatsCollector::Session {
  ::data::StatsGameSession rec;
  StatsLatency lat;
  // Time of the last in-session latency report, 0 before the first. Until it is more than
  // kActualFreshMs old, Probes adds nothing to the session's latency.
  int64_t actualAt = 0;
  // Ids of the connections still open; TrackerLeft acts just on ids found here, so a repeated
  // leave changes nothing.
  std::set<std::string, std::less<>> open;
  std::set<std::string, std::less<>> relays;
  // The start adapter and those of non-backup legs; the size becomes the record's adapter count.
  std::set<std::string, std::less<>> ifaces;
  std::string startIface;
  // 0 while a connection is open, otherwise the time the last one left, which becomes the end of
  // an idle session.
  int64_t idleSince = 0;
  // Set by UserStopped. The session still takes leaves and their bytes but no path events, and
  // waits for a tick without open connections or for the profile's next join to end it.
  bool stopping = false;
  std::map<std::string, int64_t, std::less<>> events;
  // The newest unresolved interruption, shared with pending_, so that drops counted through the
  // session reach the record stored later.
  std::shared_ptr<Interruption> interruption;
  StatsInterval iv;
};

struct StatsCollector::Interruption {
  ::data::StatsInterruption rec;
  std::string iface;
  int64_t at = 0;
  // Not owned. An interruption can outlive its session in pending_, so EndSessionLocked sets this
  // to null before the session is freed.
  Session* session = nullptr;
};

StatsCollector::StatsCollector(std::shared_ptr<StatsStore> store, KindFunc kindOf, ASNFunc asnOf,
                               IntervalFunc onInterval)
    : store_(std::move(store)), kindOf_(std::move(kindOf)), asnOf_(std::move(asnOf)), onInterval_(std::move(onInterval)) {
  // A null store is replaced here, so the other methods use store_ without a check.
  if (!store_) store_ = StatsStore::Open("");
  // Both lookups call helpers that expect mu_ and take no lock themselves, so hourly_ must be used
  // with mu_ held.
  hourly_ = std::make_unique<HourlyQuality>(
      store_, [this](const std::string& iface) { return KindLocked(iface); },
      [this](const std::string& iface) { return ASNLocked(iface); }, outages_);
}

// Defined here because destroying the map of unique_ptr needs the complete Session type, which the
// header just declares.
StatsCollector::~StatsCollector() = default;

bool StatsCollector::IsEnabled() {
  std::lock_guard lock(mu_);
  return enabled_;
}

// Switching off drops the open sessions, pending interruptions and running hourly figures without
// writing records. The store is cleared after mu_ is released, and just on a change from on to
// off.
void StatsCollector::SetEnabled(bool on) {
  bool wasOn;
  {
    std::lock_guard lock(mu_);
    wasOn = enabled_;
    enabled_ = on;
    if (!on) {
      sessions_.clear();
      pending_.clear();
      hourly_->Clear();
    }
  }
  if (!on && wasOn) store_->Clear();
}

// Asks kindOf_ once per adapter and caches the answer until ForgetKinds. The callback runs with
// mu_ held, so it must not call back into the collector.
int StatsCollector::KindLocked(const std::string& iface) {
  if (iface.empty()) return ::data::STATS_NETWORK_KIND_UNKNOWN;
  if (auto it = kinds_.find(iface); it != kinds_.end()) return it->second;
  if (!kindOf_) return ::data::STATS_NETWORK_KIND_UNKNOWN;
  int k = kindOf_(iface);
  kinds_[iface] = k;
  return k;
}

// Not cached, unlike the kind, so a later call can give a number where an earlier one gave 0. 0
// also stands for an empty adapter name or a missing lookup.
uint32_t StatsCollector::ASNLocked(const std::string& iface) {
  return iface.empty() || !asnOf_ ? 0 : asnOf_(iface);
}

void StatsCollector::ForgetKinds() {
  std::lock_guard lock(mu_);
  kinds_.clear();
}

// A stopping session counts as absent, which makes TrackerJoined fetch start values for the
// session that will replace it.
bool StatsCollector::HasSession(std::string_view profileID) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(profileID);
  return it != sessions_.end() && !it->second->stopping;
}

// Replaces the map entry of the profile, so the caller must have ended any earlier session first.
// The returned pointer is owned by sessions_ and stays valid until that entry is erased.
StatsCollector::Session* StatsCollector::NewSessionLocked(const trackers::TrackerMetadata& m,
                                                          const StatsSessionStart& info, int64_t now) {
  auto s = std::make_unique<Session>();
  auto& r = s->rec;
  r.set_id(common::uuid::NewV4().String());
  r.set_profile_id(m.ProfileID());
  if (m.Metadata.Profile) r.set_profile_flags(m.Metadata.Profile->flags());
  r.set_title_id(m.TitleID());
  r.set_started_at(now);
  r.set_network_kind(static_cast<::data::StatsNetworkKind>(KindLocked(info.iface)));
  r.set_asn(ASNLocked(info.iface));
  r.set_capture_mode(info.captureMode);
  // Loaded once, so the cities, countries and regions put into the one list come from the same
  // state.
  if (auto state = m.Metadata.ProfileState.load()) {
    for (const auto& c : state->cities()) r.add_region_selection(c);
    for (const auto& c : state->countries()) r.add_region_selection(c);
    for (const auto& c : state->regions()) r.add_region_selection(c);
  }
  s->startIface = info.iface;
  s->iv.from = now;
  if (!info.iface.empty()) s->ifaces.insert(info.iface);
  Session* raw = s.get();
  sessions_[r.profile_id()] = std::move(s);
  return raw;
}

void StatsCollector::TrackerJoined(const std::function<StatsSessionStart()>& info, int64_t now,
                                   const trackers::TrackerMetadata& m) {
  std::string profile = m.ProfileID();
  if (profile.empty() || !IsEnabled()) return;
  StatsSessionStart start;
  if (!HasSession(profile) && info) start = info();
  std::lock_guard lock(mu_);
  // The lock was not held while info ran, so the switch and the session are both looked up again.
  if (!enabled_) return;
  auto it = sessions_.find(profile);
  if (it != sessions_.end() && it->second->stopping) {
    // The new connection belongs to a new session, so the stopping one ends now even if some of
    // its connections are still open.
    EndSessionLocked(it->second.get(), ::data::STATS_SESSION_END_USER_STOPPED, now);
    it = sessions_.end();
  }
  Session* s = it != sessions_.end() ? it->second.get() : NewSessionLocked(m, start, now);
  s->open.insert(m.ID.String());
  s->idleSince = 0;
  s->rec.set_connections(s->rec.connections() + 1);
  if (m.Metadata.Node && !m.Metadata.Node->id().empty()) s->relays.insert(m.Metadata.Node->id());
}

void StatsCollector::TrackerLeft(int64_t now, const trackers::TrackerMetadata& m) {
  std::string profile = m.ProfileID();
  if (profile.empty()) return;
  std::lock_guard lock(mu_);
  auto it = sessions_.find(profile);
  if (it == sessions_.end()) return;
  Session& s = *it->second;
  auto id = s.open.find(m.ID.String());
  if (id == s.open.end()) return;
  s.open.erase(id);
  int64_t up = m.Upload(), down = m.Download();
  // Negative counters are taken as 0; cast as they are, they would become huge unsigned values.
  s.rec.set_bytes_up(s.rec.bytes_up() + static_cast<uint64_t>(std::max<int64_t>(up, 0)));
  s.rec.set_bytes_down(s.rec.bytes_down() + static_cast<uint64_t>(std::max<int64_t>(down, 0)));
  // The limit is inclusive: after an interruption at 10 s, a leave at 30 s still counts as dropped
  // and one at 31 s does not.
  if (s.interruption && !s.stopping && now - s.interruption->at <= kDropWindowMs) {
    auto& ir = s.interruption->rec;
    ir.set_dropped_connections(ir.dropped_connections() + 1);
    s.rec.set_disconnects(s.rec.disconnects() + 1);
    ++s.iv.disconnects;
  }
  if (s.open.empty()) s.idleSince = now;
}

// Just marks the sessions; ending them is left to Tick or TrackerJoined. An empty pred matches
// none.
void StatsCollector::UserStopped(const SessionPredicate& pred) {
  std::lock_guard lock(mu_);
  for (auto& [_, s] : sessions_) {
    if (pred && pred(s->rec)) s->stopping = true;
  }
}

void StatsCollector::PathEvent(const adapter::RelayPathEvent& e) {
  if (e.ProfileID.empty()) return;
  std::lock_guard lock(mu_);
  auto it = sessions_.find(e.ProfileID);
  if (it == sessions_.end() || it->second->stopping) return;
  Session& s = *it->second;
  int64_t at = UnixMs(e.Timestamp.time);
  std::string key = e.Kind + "|" + e.ConnUUID;
  // The distance is measured from the last counted event, since an ignored repeat leaves the
  // stored time alone. With one counted at 1000, 5999 is dropped and 6000 counts again.
  if (auto k = s.events.find(key); k != s.events.end() && at - k->second < kEventDedupeMs) return;
  s.events[key] = at;
  auto& r = s.rec;
  const std::string& kind = e.Kind;
  // Raises fixesOK without fixes; the attempt total is brought up to the sum of outcomes when the
  // interval is cut.
  if (kind == "route-swapped" || kind == "failover-promote") {
    r.set_failovers(r.failovers() + 1);
    ++s.iv.fixesOK;
  } else if (kind == "silent-redial" || kind == "backup-silent-redial") {
    r.set_path_redials(r.path_redials() + 1);
  } else if (kind == "dead-leg-redial") {
    r.set_path_redials(r.path_redials() + 1);
    ++s.iv.fixes;
  } else if (kind == "session-gave-up" || kind == "swap-rolled-back") {
    ++s.iv.fixesFailed;
  } else if (kind == "blackhole-redial") {
    r.set_interruptions(r.interruptions() + 1);
    ++s.iv.interruptions;
    ++s.iv.fixes;
    auto in = std::make_shared<Interruption>();
    in->rec.set_session_id(r.id());
    in->rec.set_at(at);
    in->rec.set_network_kind(static_cast<::data::StatsNetworkKind>(KindLocked(e.Iface)));
    in->rec.set_relay_node_id(StatsRelayNodeID(e.RouteTag));
    in->rec.set_tcp(e.IsTCP);
    in->rec.set_asn(ASNLocked(e.Iface));
    in->iface = e.Iface;
    in->at = at;
    in->session = &s;
    // An older interruption replaced here gathers no more drops but stays in pending_ and still
    // gets its cause.
    s.interruption = in;
    pending_.push_back(std::move(in));
  }
}

void StatsCollector::Probes(std::string_view nodeID, const std::map<std::string, charts::ProbedRouteSlot>& slots,
                            const std::map<std::string, std::vector<adapter::RelayLeg>>& legs, int64_t now) {
  std::lock_guard lock(mu_);
  if (!enabled_) return;
  hourly_->RollRoutes(now);
  for (const auto& [_, slot] : slots) {
    HourlyQuality::RouteKey key{std::string(nodeID), slot.PathKey, slot.Network, KindLocked(slot.Iface),
                                ASNLocked(slot.Iface)};
    // A sample of 0 stands for a lost probe, so total packet loss overrides whatever latency the
    // slot carries.
    hourly_->Route(key).Add(slot.Latency <= 0 || slot.PacketLoss >= 100 ? 0.f : slot.Latency);
  }
  for (const auto& [profile, profileLegs] : legs) {
    auto it = sessions_.find(profile);
    if (it == sessions_.end()) continue;
    Session& s = *it->second;
    s.relays.insert(std::string(nodeID));
    bool found = false;
    float best = 0;
    for (const auto& [_, slot] : slots) {
      // A profile listed without legs matches every slot; otherwise a non-backup leg must share
      // the slot's adapter and path key.
      bool match = profileLegs.empty();
      for (const auto& leg : profileLegs) {
        if (!leg.Backup && leg.Iface == slot.Iface && leg.PathKey == slot.PathKey) match = true;
      }
      if (!match) continue;
      found = true;
      float v = slot.PacketLoss >= 100 ? 0.f : slot.Latency;
      // Keeps the lowest latency above 0. If the matching slots were all lost, best stays 0 and
      // the session gets a lost sample.
      if (v > 0 && (best == 0 || v < best)) best = v;
    }
    if (found && now - s.actualAt > kActualFreshMs) {
      s.lat.Add(best);
      s.iv.lat.Add(best);
    }
    for (const auto& leg : profileLegs) {
      if (!leg.Backup && !leg.Iface.empty()) s.ifaces.insert(leg.Iface);
    }
  }
}

void StatsCollector::ActualPing(std::string_view profileID, uint32_t ok, uint32_t lost, int64_t at, float sum,
                                float min, float max) {
  // An empty report must return before actualAt is set, or it would hold back probe samples
  // without giving any itself.
  if (ok == 0 && lost == 0) return;
  std::lock_guard lock(mu_);
  if (!enabled_) return;
  auto it = sessions_.find(profileID);
  if (it == sessions_.end()) return;
  Session& s = *it->second;
  s.actualAt = at;
  // A report gives one sample however many pings it covers: 4 answers with a sum of 100 add an
  // average of 25. It counts as lost just when no ping was answered.
  if (ok > 0) {
    float avg = sum / static_cast<float>(ok);
    s.lat.AddSpan(avg, min, max);
    s.iv.lat.AddSpan(avg, min, max);
  } else {
    s.lat.Add(0);
    s.iv.lat.Add(0);
  }
}

void StatsCollector::InternetPing(std::string_view iface, int64_t at, float ms) {
  if (iface.empty()) return;
  std::lock_guard lock(mu_);
  if (!enabled_) return;
  // Rolled to the sample's time first, so that a ping in a new hour is not added to the hour
  // before.
  hourly_->RollInternet(at);
  hourly_->Internet(std::string(iface)).lat.Add(ms);
}

void StatsCollector::InternetState(const std::vector<std::string>& present, const std::map<std::string, bool>& down,
                                   int64_t now) {
  std::lock_guard lock(mu_);
  if (!enabled_) return;
  // Names stay known after an adapter disappears, which is how its absence is later noticed as an
  // outage.
  for (const auto& n : present) known_.insert(n);
  std::set<std::string, std::less<>> here(present.begin(), present.end());
  for (const auto& name : known_) {
    auto d = down.find(name);
    bool isDown = d != down.end() && d->second;
    bool outage = isDown || !here.count(name);
    auto& windows = outages_[name];
    bool open = !windows.empty() && windows.back().Open();
    if (outage && !open) {
      // health is true for an adapter reported down and false for one that is merely absent. Both
      // can explain an interruption, but just the first adds to the hourly outage count and time.
      // An open window keeps the value it started with.
      windows.push_back({now, 0, isDown});
      if (isDown) {
        hourly_->RollInternet(now);
        ++hourly_->Internet(name).outages;
      }
    } else if (!outage && open) {
      // Rolled before closing, so that an hour boundary splits the window.
      if (windows.back().health) hourly_->RollInternet(now);
      Window& w = windows.back();
      w.end = now;
      if (w.health) hourly_->Internet(name).outageMs += static_cast<uint32_t>(w.end - w.start);
    }
    // outages_[name] above creates an entry even for a healthy adapter; the empty ones are removed
    // again.
    if (windows.empty()) outages_.erase(name);
  }
  // With no adapter present the loop finds nothing to refute this, so that case counts as all
  // down.
  bool allDown = true;
  for (const auto& n : present) {
    auto d = down.find(n);
    if (d == down.end() || !d->second) allDown = false;
  }
  bool open = !allDown_.empty() && allDown_.back().Open();
  if (allDown && !open) allDown_.push_back({now, 0, true});
  if (!allDown && open) allDown_.back().end = now;
}

void StatsCollector::EdgePing(std::string_view iface, std::string_view node, std::string_view ipVersion,
                              std::string_view network, float ms, int64_t at) {
  if (iface.empty() || node.empty()) return;
  std::lock_guard lock(mu_);
  if (!enabled_) return;
  hourly_->RollEdges(at);
  hourly_->Edge({std::string(iface), std::string(node), std::string(ipVersion), std::string(network)}).Add(ms);
}

// Looks for outages from 25 s before to 10 s after the interruption. The all-down windows go
// first, because the interruption's own adapter would usually match then too and hide the wider
// cause.
int StatsCollector::CauseLocked(const Interruption& in) {
  int64_t from = in.at - kCauseBeforeMs, to = in.at + kCauseAfterMs;
  for (const Window& w : allDown_) {
    if (w.Overlaps(from, to)) return ::data::STATS_CAUSE_USER_INTERNET;
  }
  if (auto it = outages_.find(in.iface); it != outages_.end()) {
    for (const Window& w : it->second) {
      if (w.Overlaps(from, to)) return ::data::STATS_CAUSE_ADAPTER;
    }
  }
  return ::data::STATS_CAUSE_RELAY;
}

// Gives a cause to interruptions that have waited kDropWindowMs, or to all with force, and stores
// them. Younger ones go back to pending_ in their old order.
void StatsCollector::ResolveLocked(int64_t now, bool force) {
  std::vector<::data::StatsInterruption> done;
  std::vector<std::shared_ptr<Interruption>> rest;
  for (auto& in : pending_) {
    if (!force && now - in->at < kDropWindowMs) {
      rest.push_back(std::move(in));
      continue;
    }
    in->rec.set_cause(static_cast<::data::StatsCause>(CauseLocked(*in)));
    // The session may already point to a newer interruption, which must keep gathering drops.
    if (in->session && in->session->interruption == in) in->session->interruption.reset();
    done.push_back(in->rec);
  }
  pending_ = std::move(rest);
  if (!done.empty()) store_->AddInterruptions(done);
}

// Starts a new interval at the given time in any case, then stores the old one if it has content
// and a positive length.
void StatsCollector::CutIntervalLocked(Session& s, int64_t at) {
  StatsInterval iv = s.iv;
  s.iv = StatsInterval{};
  s.iv.from = at;
  // at can lie before the start: an idle session is dated back to its last leave, which may
  // precede the latest cut.
  if (iv.Empty() || at <= iv.from) return;
  ::data::StatsSessionInterval msg;
  IntervalProto(s.rec, iv, at, &msg);
  if (msg.session_id().empty() || msg.started_at() <= 0 || msg.started_at() >= msg.ended_at()) return;
  // Some events record an outcome but no attempt. With 1 attempt, 3 successes and 3 failures, the
  // total is raised to 6.
  uint32_t sum = msg.lag_fixes_ok() + msg.lag_fixes_failed();
  if (msg.lag_fixes() < sum) msg.set_lag_fixes(sum);
  store_->AddIntervals({msg});
  // Called with mu_ held, so the callback must not call into the collector.
  if (onInterval_) onInterval_(msg);
}

// Completes the running record as of the given time. It can run many times on one session, so it
// overwrites values instead of adding to them.
void StatsCollector::SessionProtoLocked(Session& s, int64_t at) {
  auto& r = s.rec;
  r.set_ended_at(at);
  s.lat.Proto(r.mutable_latency());
  r.set_adapter_count(std::max<uint32_t>(1, static_cast<uint32_t>(s.ifaces.size())));
  // A number that was 0 at the start is looked up again for the same start adapter.
  if (r.asn() == 0) r.set_asn(ASNLocked(s.startIface));
  // Without this, each further call would append the relay ids once more.
  r.clear_relay_node_ids();
  for (const auto& id : s.relays) r.add_relay_node_ids(id);
}

::data::StatsGameSession StatsCollector::EndSessionLocked(Session* s, int end, int64_t at) {
  CutIntervalLocked(*s, at);
  SessionProtoLocked(*s, at);
  s->rec.set_end(static_cast<::data::StatsSessionEnd>(end));
  // The session is freed below while its interruptions may still wait in pending_.
  for (auto& in : pending_) {
    if (in->session == s) in->session = nullptr;
  }
  ::data::StatsGameSession rec = s->rec;
  // Keeps just the latest ended session per profile, with its end time, for RateableSession.
  lastEnded_[rec.profile_id()] = Ended{rec.id(), at};
  auto it = sessions_.find(rec.profile_id());
  if (it != sessions_.end() && it->second.get() == s) sessions_.erase(it);
  store_->AddSessions({rec});
  return rec;
}

std::vector<::data::StatsGameSession> StatsCollector::Tick(int64_t now) {
  std::vector<::data::StatsGameSession> ended;
  std::lock_guard lock(mu_);
  if (!enabled_) return ended;
  // Pointers are collected first, because EndSessionLocked erases from sessions_ and would
  // invalidate the iterator of a loop over it.
  std::vector<Session*> all;
  for (auto& [_, s] : sessions_) all.push_back(s.get());
  for (Session* s : all) {
    int64_t length = (s->rec.profile_flags() & kProfileGamePacket) ? 300000 : 600000;
    if (now - s->iv.from >= length) CutIntervalLocked(*s, now);
    if (s->stopping && s->open.empty()) {
      ended.push_back(EndSessionLocked(s, ::data::STATS_SESSION_END_USER_STOPPED, now));
    } else if (s->open.empty() && s->idleSince != 0 && now - s->idleSince >= kIdleEndMs) {
      // Dated at the last leave, not at this tick, so the idle wait is not part of the session's
      // length.
      ended.push_back(EndSessionLocked(s, ::data::STATS_SESSION_END_IDLE, s->idleSince));
    }
  }
  ResolveLocked(now, false);
  hourly_->RollRoutes(now);
  hourly_->RollInternet(now);
  hourly_->RollEdges(now);
  PruneOutagesLocked(now);
  return ended;
}

// Prefers the open session, even a stopping one, and otherwise gives the last ended one for up to
// two hours after its end. Empty when there is neither.
std::string StatsCollector::RateableSession(std::string_view profileID, int64_t now) {
  std::lock_guard lock(mu_);
  if (auto it = sessions_.find(profileID); it != sessions_.end()) return it->second->rec.id();
  if (auto it = lastEnded_.find(profileID); it != lastEnded_.end() && now - it->second.at <= kRateableMs) {
    return it->second.id;
  }
  return {};
}

namespace {
::data::StatsGameSession CloneSession(const ::data::StatsGameSession& r) {
  std::string raw;
  ::data::StatsGameSession out;
  if (r.SerializeToString(&raw)) out.ParseFromString(raw);
  return out;
}
}  // namespace

// Completes the running records in place and returns copies, so callers can use them after the
// lock is released.
std::vector<::data::StatsGameSession> StatsCollector::OpenSessions(int64_t now) {
  std::vector<::data::StatsGameSession> out;
  std::lock_guard lock(mu_);
  for (auto& [_, s] : sessions_) {
    SessionProtoLocked(*s, now);
    out.push_back(CloneSession(s->rec));
  }
  return out;
}

void StatsCollector::Shutdown(int64_t now) {
  std::lock_guard lock(mu_);
  if (!enabled_) return;
  std::vector<Session*> all;
  for (auto& [_, s] : sessions_) all.push_back(s.get());
  for (Session* s : all) {
    // Ending the sessions first clears the pointers in pending_; the forced resolve then stores
    // interruptions that have not waited their full 20 s. The collector stays switched on.
    EndSessionLocked(s, s->stopping ? ::data::STATS_SESSION_END_USER_STOPPED : ::data::STATS_SESSION_END_APP_QUIT,
                     now);
  }
  ResolveLocked(now, true);
  hourly_->FlushHeld(now);
}

void StatsCollector::PruneOutagesLocked(int64_t now) {
  // Open windows are kept whatever their age, since they have no end yet.
  auto gone = [&](const Window& w) { return !w.Open() && w.end <= now - kOutageKeepMs; };
  for (auto it = outages_.begin(); it != outages_.end();) {
    std::erase_if(it->second, gone);
    it = it->second.empty() ? outages_.erase(it) : std::next(it);
  }
  std::erase_if(allDown_, gone);
}

void StatsCollector::RouteChanged(std::string_view profileID, int64_t n) {
  // A negative count would wrap around in the unsigned cast below.
  if (n <= 0) return;
  std::lock_guard lock(mu_);
  if (auto it = sessions_.find(profileID); it != sessions_.end()) {
    it->second->iv.routeChanges += static_cast<uint32_t>(n);
  }
}

// Counts go to the running interval; profiles without a session and other kinds are ignored.
void StatsCollector::LagFix(const std::vector<std::string>& profileIDs, int kind) {
  std::lock_guard lock(mu_);
  for (const auto& id : profileIDs) {
    auto it = sessions_.find(id);
    if (it == sessions_.end()) continue;
    auto& iv = it->second->iv;
    if (kind == 0) ++iv.fixes;
    if (kind == 1) ++iv.fixesOK;
    if (kind == 2) ++iv.fixesFailed;
  }
}

std::pair<bool, std::vector<LiveStatsEntry>> StatsCollector::Live(const SessionPredicate& pred, int64_t now) {
  std::vector<LiveStatsEntry> out;
  std::lock_guard lock(mu_);
  for (auto& [_, s] : sessions_) {
    if (!pred || !pred(s->rec)) continue;
    SessionProtoLocked(*s, now);
    LiveStatsEntry e;
    e.session = std::make_shared<::data::StatsGameSession>(CloneSession(s->rec));
    // Cleared in the copy alone, to show that the session is still running.
    e.session->set_ended_at(0);
    e.interval = std::make_shared<::data::StatsSessionInterval>();
    IntervalProto(s->rec, s->iv, now, e.interval.get());
    out.push_back(std::move(e));
  }
  // sessions_ is ordered by profile id, so a stable sort leaves sessions with equal starts in that
  // order.
  std::stable_sort(out.begin(), out.end(), [](const LiveStatsEntry& a, const LiveStatsEntry& b) {
    return a.session->started_at() < b.session->started_at();
  });
  return {enabled_, std::move(out)};
}

// Picks the oldest session that is at least minAgeMs old, is not stopping and has not been marked
// by MarkLiveAsked. On equal starts the lower profile id wins.
LiveRatable StatsCollector::LiveRatableSession(int64_t now, int64_t minAgeMs) {
  LiveRatable best;
  std::lock_guard lock(mu_);
  for (auto& [_, s] : sessions_) {
    const auto& r = s->rec;
    if (s->stopping || r.started_at() == 0 || now - r.started_at() < minAgeMs || liveAsked_.count(r.id())) continue;
    if (best.found && r.started_at() >= best.startedAt) continue;
    best = {r.id(), r.title_id(), r.profile_id(), r.started_at(), true};
  }
  return best;
}

void StatsCollector::MarkLiveAsked(const std::string& sessionID) {
  std::lock_guard lock(mu_);
  liveAsked_.insert(sessionID);
}

// Removes the mark, so a second call for the same session gives false and the session can be
// picked again.
bool StatsCollector::TakeLiveAsked(const std::string& sessionID) {
  std::lock_guard lock(mu_);
  return liveAsked_.erase(sessionID) > 0;
}

// An unmeasured new path counts as no help, whatever the old one was like. Otherwise one gain is
// enough: the old path was unmeasured or fully lost, loss fell by more than 5 points, or latency
// is under 90 % of the old. From 100 ms, 89 helps and 91 does not.
bool LagSwapHelped(const PathSnapshot& old, const PathSnapshot& now) {
  if (now.avgLatency <= 0) return false;
  return old.avgLatency <= 0 || old.lossPercent >= 100 || old.lossPercent - now.lossPercent > 5 ||
         now.avgLatency < 0.9 * old.avgLatency;
}

// Shared with the timer callbacks, which hold it weakly and do nothing once the judge is gone.
struct LagSwapJudge::State {
  std::mutex mu;
  bool stopped = false;
  std::set<runtime::TimerId> timers;
  std::weak_ptr<StatsCollector> collector;
};

LagSwapJudge::LagSwapJudge(runtime::Clock& clock, std::weak_ptr<StatsCollector> collector)
    : clock_(clock), state_(std::make_shared<State>()) {
  state_->collector = std::move(collector);
}

LagSwapJudge::~LagSwapJudge() { Stop(); }

void LagSwapJudge::Judge(std::vector<std::string> profileIDs, PathSnapshot old,
                         std::function<std::optional<PathSnapshot>()> read) {
  auto c = state_->collector.lock();
  if (!c || profileIDs.empty()) return;
  // Done before the state lock is taken, so the two mutexes are not held together.
  c->LagFix(profileIDs, 0);
  std::lock_guard lock(state_->mu);
  if (state_->stopped) return;
  // The id is known just after Schedule has taken the callback, so both share it through a
  // pointer. The lock held here keeps a callback on another thread from reading it before it is
  // set.
  auto id = std::make_shared<runtime::TimerId>();
  std::weak_ptr<State> weak = state_;
  auto fire = [weak, id, profileIDs = std::move(profileIDs), old, read = std::move(read)] {
    auto st = weak.lock();
    if (!st) return;
    {
      std::lock_guard lock(st->mu);
      // Removed before the outcome is known, so Waiting also goes down when read gives nothing.
      st->timers.erase(*id);
      if (st->stopped) return;
    }
    // The route's history is read before the collector's lock is taken.
    std::optional<PathSnapshot> now = read ? read() : std::nullopt;
    if (!now) return;
    if (auto c = st->collector.lock()) c->LagFix(profileIDs, LagSwapHelped(old, *now) ? 1 : 2);
  };
  *id = clock_.Schedule(clock_.Now() + std::chrono::milliseconds(kLagJudgeDelayMs), std::move(fire));
  state_->timers.insert(*id);
}

void LagSwapJudge::Stop() {
  std::set<runtime::TimerId> timers;
  {
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
    timers.swap(state_->timers);
  }
  // Cancelled without the lock, so a callback already waiting for it can go on, see stopped and
  // return.
  for (auto id : timers) clock_.Cancel(id);
}

size_t LagSwapJudge::Waiting() {
  std::lock_guard lock(state_->mu);
  return state_->timers.size();
}

}  // namespace velkor::coordinator::statistics
