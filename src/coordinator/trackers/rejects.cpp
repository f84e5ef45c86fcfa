/*
 * Turns a failed relay selection into a rejection while keeping repeated searches, log lines and
 * UI notices in check. RejectConnection runs the whole path: it may start a hold, writes a limited
 * warning, asks for a log report if that warning was granted, emits the notice when one is due and
 * returns the error. HoldRejected looks up the same holds through the same key, which links one
 * rejection to the next connection of its kind. The tables take the time as an argument and lock
 * themselves for one step at a time.
 */
#include "coordinator/trackers/rejects.h"

#include "common/exceptions/exceptions.h"
#include "data/records.h"

namespace velkor::coordinator::trackers {

namespace {

// Keeps the list's order, so the same places in another order give another text: "DE,FR" is not
// "FR,DE".
std::string Joined(const google::protobuf::RepeatedPtrField<std::string>& list) {
  std::string out;
  for (const auto& s : list) {
    if (!out.empty()) out += ',';
    out += s;
  }
  return out;
}

// The selection of a profile state as text: routing mode, places and node.
std::string DefaultSelectionText(const data::ProfileState& s) {
  // An unset mode is written as -1, which tells it apart from a set mode of value 0.
  return "mode=" + std::to_string(s.has_mode() ? static_cast<int>(s.mode()) : -1) + " regions=" + Joined(s.regions()) +
         " countries=" + Joined(s.countries()) + " cities=" + Joined(s.cities()) + " node=" + s.node_id();
}

}  // namespace

void RejectHolds::Hold(const std::string& key, runtime::MonoTime now) {
  std::lock_guard lock(mu_);
  // Expired holds are removed here and not on lookup, so the map shrinks when the next hold is
  // placed.
  std::erase_if(until_, [&](const auto& e) { return e.second < now; });
  until_[key] = now + kRejectHold;
}

bool RejectHolds::Held(const std::string& key, runtime::MonoTime now) {
  std::lock_guard lock(mu_);
  auto it = until_.find(key);
  // The end is exclusive: a hold placed at 0 s still counts at 1.9 s and no longer at 2.0 s.
  return it != until_.end() && now < it->second;
}

bool RejectNotices::Due(const std::string& profile_id, runtime::MonoTime now) {
  std::lock_guard lock(mu_);
  auto it = last_.find(profile_id);
  // A refused call leaves the stamp alone, so the gap runs from the last granted notice: granted
  // at 0 s, refused at 29 s, granted again at 31 s.
  if (it != last_.end() && now - it->second < kRejectNoticeGap) return false;
  last_[profile_id] = now;
  return true;
}

LogLimiter::Verdict LogLimiter::Allow(const std::string& key, runtime::Duration window, runtime::MonoTime now) {
  std::lock_guard lock(mu_);
  auto it = lines_.find(key);
  if (it != lines_.end() && now - it->second.at < window) {
    // The stamp stays that of the last written line. Moving it here would let a steady stream of
    // repeats silence the key for good.
    it->second.skipped++;
    return {false, 0};
  }
  if (lines_.size() > kLogLimiterPrune) {
    std::erase_if(lines_, [&](const auto& e) { return now - e.second.at >= window; });
    // The erase may have removed this key's own line and so invalidated the iterator; look it up
    // again before reading it.
    it = lines_.find(key);
  }
  int64_t skipped = it != lines_.end() ? it->second.skipped : 0;
  // The count restarts because the verdict hands the old one over: ten calls within a window write
  // one line, and the next written line reports nine.
  lines_[key] = Line{now, 0};
  return {true, skipped};
}

size_t LogLimiter::Size() {
  std::lock_guard lock(mu_);
  return lines_.size();
}

void BlockedConnections::DropLocked(runtime::MonoTime now) {
  std::erase_if(entries_, [&](const auto& e) { return e.second.until <= now; });
}

void BlockedConnections::Add(std::shared_ptr<data::ConnectionStats> stats, const adapter::RelayIssue& issue,
                             runtime::MonoTime now, runtime::WallTime wall) {
  if (!stats) return;
  // The end is wall time for display, while the life in the list runs on the monotonic clock, so a
  // wall clock change does not stretch or cut it.
  stats->set_end(std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count());
  stats->set_upload_speed(0);
  stats->set_download_speed(0);
  // A later connection with the same profile, network and destination replaces the earlier entry
  // and starts a new 30 s.
  std::string key = stats->profile_id() + "|" + stats->network() + "|" + stats->destination_ip() + ":" +
                    stats->destination_port();
  std::lock_guard lock(mu_);
  DropLocked(now);
  entries_[key] = Entry{std::move(stats), issue, now + kBlockedLife};
}

BlockedConnections::Listed BlockedConnections::List(runtime::MonoTime now) {
  Listed out;
  std::lock_guard lock(mu_);
  DropLocked(now);
  for (const auto& [key, e] : entries_) {
    out.stats.push_back(e.stats);
    out.issues[e.stats->id()] = e.issue;
  }
  return out;
}

std::string RejectionText(std::string_view detail) {
  if (detail.empty()) return "rejected by Velkor: no server can carry this connection";
  return "rejected by Velkor: no server in " + std::string(detail) + " can carry this connection";
}

Rejections::Rejections(RejectHooks hooks)
    : hooks_(std::move(hooks)), clock_(hooks_.clock ? hooks_.clock : &runtime::SystemClock()) {}

// The destination's address and port are left out, so one rejection holds other destinations of
// the same IP family too. An empty key means that no hold applies.
std::string Rejections::RejectHoldKey(const adapter::InboundContext& m) {
  auto state = m.ProfileState.load();
  if (!m.Profile || !state) return {};
  std::string selection = hooks_.selection_text ? hooks_.selection_text(m) : DefaultSelectionText(*state);
  return m.Profile->id() + "|" + selection + "|" + m.Network + "|" + (m.Destination.IsIPv6() ? "6" : "4");
}

bool Rejections::HoldRejected(const adapter::InboundContext& m) {
  if (!m.ExcludeRelays.empty()) return false;
  std::string key = RejectHoldKey(m);
  if (key.empty()) return false;
  return holds_.Held(key, clock_->Now());
}

bool Rejections::WarnLimited(const std::string& key, std::string line) {
  LogLimiter::Verdict v = limiter_.Allow(key, kWarnWindow, clock_->Now());
  if (!v.write) return false;
  if (v.skipped > 0) line += " (and " + std::to_string(v.skipped) + " more like it in the last 10s)";
  // The result follows the limiter even when no logger is set; RejectConnection paces its log
  // reports by it.
  if (hooks_.logger) hooks_.logger->Warn(line);
  return true;
}

Error Rejections::RejectConnection(const adapter::InboundContext& m) {
  adapter::ConnectionRejected payload;
  payload.Code = m.RelayIssue.Code;
  payload.Selection = m.RelayIssue.Detail;
  payload.Network = m.Network;
  if (m.Profile) payload.ProfileID = m.Profile->id();
  if (m.Title) payload.TitleID = m.Title->id();

  const runtime::MonoTime now = clock_->Now();
  // While the key is held, a connection that is not being retried was
  // rejected by the hold itself, without a search: it does not hold again.
  // Else a game sending every 50 ms would keep its own hold alive for good,
  // long after a relay could carry it (a restart's first datagrams come
  // before the relays are measured).
  if ((payload.Code == "no_relay_available" || payload.Code == "no_route") && !HoldRejected(m)) {
    std::string key = RejectHoldKey(m);
    if (!key.empty()) holds_.Hold(key, now);
  }
  std::string log_key = "reject|" + payload.ProfileID + "|" + payload.Code + "|" + payload.Selection + "|" + m.Network;
  std::string line = "rejected " + m.Network + " connection to " + m.Destination.String() + " (profile " +
                     payload.ProfileID + "): " + payload.Code + " " + payload.Selection;
  if (WarnLimited(log_key, std::move(line)) && hooks_.report_profile_log) {
    // Captures copies of the hook and the id instead of this, so the task does not depend on this
    // object's lifetime.
    auto report = [fn = hooks_.report_profile_log, id = payload.ProfileID] { fn(id, "connection-rejected"); };
    if (hooks_.go) {
      hooks_.go(std::move(report));
    } else {
      report();
    }
  }
  // Notices are paced by profile alone: a second code or selection within 30 s gets its own
  // warning but no notice.
  if (notices_.Due(payload.ProfileID, now) && hooks_.emit) hooks_.emit("connection-rejected", payload);
  return common::exceptions::New(RejectionText(m.RelayIssue.Detail));
}

}  // namespace velkor::coordinator::trackers
