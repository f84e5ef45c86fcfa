/*
 * Keeps track of which relay entries failed and decides whether a leg may use them. Everything is
 * stored under the key from relayEntryCoolKey, so an interface, host and network together form one
 * record. A leg's failure enters through the mark and cool methods of entryCooldowns, which set a
 * cool-down first and then tell the flap tracker and the coordinator. shouldSkipEntry asks the
 * process-wide silent marks, the shared entryMemory and the session's own cool-downs in turn.
 * entryCooldowns consults and clears the entryMemory but records no failures in it; that is left
 * to code that calls failed().
 */
#include "protocol/vrn/client/plan/entry_memory.h"

#include <algorithm>

#include "data/coordinator.h"
#include "data/records.h"
#include "json/badoption/duration.h"
#include "runtime/task.h"

namespace velkor::protocol::vrn::client::plan {

std::string entryHost(const Socksaddr& entry) {
  // The zone is dropped, so one address written with different zones gives the same text.
  if (entry.IsIP()) return entry.Addr.Unmap().WithZone("").String();
  return entry.Fqdn;
}

// The port is not part of the key: entries on one host that differ only in port share a record.
std::string relayEntryCoolKey(std::string_view iface, const Socksaddr& entry, bool isTCP) {
  std::string host = entryHost(entry);
  if (host.empty()) return {};
  std::string key;
  if (!iface.empty()) {
    key.append(iface);
    key.push_back('|');
  }
  key += host;
  key += isTCP ? "/tcp" : "/udp";
  return key;
}

namespace {

// base doubled (n - 1) times, at most cap.
Duration doubled(Duration base, Duration cap, int n) {
  Duration d = base;
  // With base 30 s and cap 300 s, n = 1, 2, 4 give 30, 60 and 240 s, and n = 5 gives 480 s, cut to
  // 300 s. The loop stops at the cap, so a large n cannot overflow.
  for (int i = 1; i < n && d < cap; i++) d *= 2;
  return std::min(d, cap);
}

bool stale(const entryFailure& r, MonoTime now) {
  // Without the zero test, a record that was just created would look long out of date.
  return r.last != MonoTime{} && now - r.last >= kEntryForget;
}

}  // namespace

// Suppose the first failure comes at second 100: the entry cools until 130. Another at 110 returns
// the remaining 20 s and changes nothing; one at 135 is the second, and cools until 195.
Duration entryMemory::failed(std::string_view iface, const Socksaddr& entry, bool isTCP, MonoTime now) {
  std::string key = relayEntryCoolKey(iface, entry, isTCP);
  if (key.empty()) return Duration::zero();
  std::lock_guard lock(mu_);
  entryFailure r = m_[key];
  if (stale(r, now)) r = {};
  if (now < r.until) return r.until - now;  // a failure while cooling is not counted
  r.fails++;
  r.last = now;
  r.trial = {};
  Duration cool = doubled(kEntryCoolBase, kEntryCoolMax, r.fails);
  r.until = now + cool;
  m_[key] = r;
  return cool;
}

// Only asks, and never grants a trial as take() does. While someone else's trial is running, the
// entry still counts as left out.
bool entryMemory::leftOut(const std::string& key, MonoTime now) {
  if (key.empty()) return false;
  std::lock_guard lock(mu_);
  auto it = m_.find(key);
  if (it == m_.end()) return false;
  if (stale(it->second, now)) {
    m_.erase(it);
    return false;
  }
  return now < it->second.until || now < it->second.trial;
}

// Check and grant happen under one lock, so when a cool-down ends only one of several callers gets
// the trial. With a cool-down until 130, a take at 131 succeeds and the others are refused until
// 141.
bool entryMemory::take(std::string_view iface, const Socksaddr& entry, bool isTCP, MonoTime now) {
  std::string key = relayEntryCoolKey(iface, entry, isTCP);
  if (key.empty()) return true;
  std::lock_guard lock(mu_);
  auto it = m_.find(key);
  if (it == m_.end()) return true;
  if (stale(it->second, now)) {
    m_.erase(it);
    return true;
  }
  if (now < it->second.until || now < it->second.trial) return false;
  it->second.trial = now + kEntryTrial;
  return true;
}

void entryMemory::worked(std::string_view iface, const Socksaddr& entry, bool isTCP) {
  std::string key = relayEntryCoolKey(iface, entry, isTCP);
  if (key.empty()) return;
  std::lock_guard lock(mu_);
  // Drops the failure count too, so the next failure starts again at the base cool-down.
  m_.erase(key);
}

bool entryMemory::clear(MonoTime now) {
  std::lock_guard lock(mu_);
  // Has to be computed before the map is emptied. A running trial does not count as cooling.
  bool cooling = std::any_of(m_.begin(), m_.end(), [&](const auto& kv) { return now < kv.second.until; });
  m_.clear();
  return cooling;
}

namespace {

struct silentTable {
  std::mutex mu;
  std::map<std::string, MonoTime> until;  // guarded by mu
};

silentTable& silent() {
  // Never deleted, so tasks still running while the process exits can use it.
  static auto* t = new silentTable;
  return *t;
}

}  // namespace

void shareEntrySilent(std::string_view iface, const Socksaddr& entry, bool isTCP, MonoTime until) {
  std::string key = relayEntryCoolKey(iface, entry, isTCP);
  if (key.empty()) return;
  auto& t = silent();
  std::lock_guard lock(t.mu);
  t.until[key] = until;
}

bool sharedEntrySilent(const std::string& key, MonoTime now) {
  if (key.empty()) return false;
  auto& t = silent();
  std::lock_guard lock(t.mu);
  auto it = t.until.find(key);
  if (it == t.until.end()) return false;
  // A mark no longer holds at the very moment it ends.
  if (!(now < it->second)) {
    t.until.erase(it);
    return false;
  }
  return true;
}

bool clearSharedSilentEntries() {
  auto& t = silent();
  std::lock_guard lock(t.mu);
  bool any = !t.until.empty();
  t.until.clear();
  return any;
}

taskStarter defaultTaskStarter() {
  return [](std::function<void()> fn) {
    // A report that cannot get a task of its own is dropped: it is advice.
    (void)runtime::TryGo(std::move(fn));
  };
}

entryCooldowns::entryCooldowns(Options o) : o_(std::move(o)) {
  clock_ = o_.clock != nullptr ? o_.clock : &runtime::SystemClock();
  if (!o_.start) o_.start = defaultTaskStarter();
}

// Counts each call, even during a cool-down, unlike entryMemory::failed: 15, 30, 60, 120, 240,
// then 300 s. The count does not age; entryWorked resets it. An empty key gets the base length and
// is not counted.
Duration entryCooldowns::nextFailCooldown(std::string_view iface, const Socksaddr& entry, bool isTCP) {
  std::string key = relayEntryCoolKey(iface, entry, isTCP);
  if (key.empty()) return kSessionCoolBase;
  std::lock_guard lock(mu_);
  int n = ++fails_[key];
  return doubled(kSessionCoolBase, kSessionCoolMax, n);
}

void entryCooldowns::entryWorked(std::string_view iface, const Socksaddr& entry, bool isTCP) {
  std::string key = relayEntryCoolKey(iface, entry, isTCP);
  if (key.empty()) return;
  std::lock_guard lock(mu_);
  // Only the count is reset; a cool-down already set runs to its end.
  fails_.erase(key);
}

void entryCooldowns::coolEntry(std::string_view iface, const Socksaddr& entry, bool isTCP, Duration d) {
  std::string key = relayEntryCoolKey(iface, entry, isTCP);
  if (key.empty()) return;
  MonoTime until = now() + d;
  std::lock_guard lock(mu_);
  // The newest call wins, even if it ends the cool-down earlier.
  coolUntil_[key] = until;
}

void entryCooldowns::markEntryFailed(std::string_view iface, const Socksaddr& entry, bool isTCP) {
  coolEntry(iface, entry, isTCP, nextFailCooldown(iface, entry, isTCP));
  noteIfaceFailure(iface, entry, isTCP);
  recheckEntry(entry);
}

// Uses a fixed length and leaves the failure count alone, so it does not lengthen later
// cool-downs.
void entryCooldowns::coolEntryHere(std::string_view iface, const Socksaddr& entry, bool isTCP) {
  coolEntry(iface, entry, isTCP, kSilentCool);
  noteIfaceFailure(iface, entry, isTCP);
  recheckEntry(entry);
}

// Does what coolEntryHere does, and also marks the entry for the other sessions of the process and
// reports it as dead.
void entryCooldowns::markEntrySilent(std::string_view iface, const Socksaddr& entry, bool isTCP) {
  coolEntry(iface, entry, isTCP, kSilentCool);
  shareEntrySilent(iface, entry, isTCP, now() + kSilentCool);
  noteIfaceFailure(iface, entry, isTCP);
  recheckEntry(entry);
  reportDeadEntry(iface, entry);
}

void entryCooldowns::noteIfaceFailure(std::string_view iface, const Socksaddr& entry, bool isTCP) {
  if (!o_.flaps) return;
  MonoTime t = now();
  auto [held, until] = o_.flaps->noteIfaceLegFailed(iface, entry, isTCP, t);
  if (!held || !o_.logger) return;
  auto left = std::chrono::round<std::chrono::seconds>(until - t);
  o_.logger->WarnContext(o_.ctx, "internet ", iface, " keeps dropping legs; no new legs on it for ",
                         json::badoption::DurationString(std::chrono::nanoseconds(left).count()),
                         " while another internet delivers");
}

void entryCooldowns::reportDeadEntry(std::string_view iface, const Socksaddr& entry) {
  const auto& md = o_.metadata;
  if (!md || !md->RelayRoute || !entry.IsIP()) return;
  auto* reporter = adapter::OptionalOf(o_.coordinator).dead_entry_reporter;
  if (reporter == nullptr) return;
  std::string tag = md->RelayRoute->tag();
  std::string ip = entry.Addr.Unmap().WithZone("").String();
  std::string witness = std::string(iface) + "|" + md->ConnectionID.String();
  // The task uses a raw reporter pointer obtained from the coordinator, so it keeps the
  // coordinator alive until the report is made.
  auto keep = o_.coordinator;
  o_.start([keep, reporter, tag, ip, witness] { reporter->ReportDeadEntry(tag, ip, witness); });
}

void entryCooldowns::legsRunningOut(std::string_view reason) {
  const auto& md = o_.metadata;
  if (!md || !md->RelayRoute) return;
  auto* reporter = adapter::OptionalOf(o_.coordinator).leg_shortage;
  if (reporter == nullptr) return;
  auto keep = o_.coordinator;
  o_.start([keep, reporter, tag = md->RelayRoute->tag(), why = std::string(reason)] {
    reporter->LegsRunningOut(tag, why);
  });
}

// Runs on the caller's own task, unlike the two reports above, so the caller waits for it.
void entryCooldowns::recheckEntry(const Socksaddr& entry) {
  auto* rechecker = adapter::OptionalOf(o_.coordinator).entry_rechecker;
  // The contract takes an address: a domain entry has nothing to measure by.
  if (rechecker == nullptr || !entry.IsIP()) return;
  rechecker->RecheckEntry(entry.Addr.Unmap());
}

bool entryCooldowns::shouldSkipEntry(std::string_view iface, const Socksaddr& entry, bool isTCP) {
  std::string key = relayEntryCoolKey(iface, entry, isTCP);
  if (key.empty()) return false;
  MonoTime t = now();
  // The shared memories are asked before mu_ is taken, so their locks are never nested inside it.
  if (sharedEntrySilent(key, t)) return true;
  if (o_.failed && o_.failed->leftOut(key, t)) return true;
  std::lock_guard lock(mu_);
  auto it = coolUntil_.find(key);
  if (it == coolUntil_.end()) return false;
  if (!(t < it->second)) {
    coolUntil_.erase(it);
    return false;
  }
  return true;
}

// Leaves fails_ as it is: after two failures and a clear, the next failure still cools for 60 s.
bool entryCooldowns::clearEntryCooldowns() {
  bool any = clearSharedSilentEntries();
  if (o_.flaps) o_.flaps->clearIfaceFlaps();
  std::lock_guard lock(mu_);
  any = any || !coolUntil_.empty();
  coolUntil_.clear();
  return any;
}

bool entryCooldowns::retryEveryEntry() {
  bool any = clearEntryCooldowns();
  // The shared memory is cleared whatever the first step returned, which frees its entries for the
  // other sessions too.
  if (o_.failed && o_.failed->clear(now())) any = true;
  return any;
}

}  // namespace velkor::protocol::vrn::client::plan
