/*
 * Stores each live tracker in the shard its id hashes to, takes it out when it ends, and walks the
 * shards with Range for listings and bulk closes. Joining and leaving change the shard first and
 * call the statistics hooks once its lock is released; leaving also files a relay issue with the
 * blocked list and passes the ids to the ended ones. Selective closes put a predicate over tracker
 * metadata through CloseWhere, and those by process first turn profile rules into names, paths and
 * patterns. Interface names sit under a mutex of their own and are pruned when listed.
 */
#include "coordinator/trackers/registry.h"

#include <re2/re2.h>

#include <condition_variable>
#include <cstring>
#include <set>

#include "data/records.h"
#include "option/rule_set.h"
#include "process/searcher.h"
#include "runtime/task.h"
#include "runtime/timer.h"

namespace velkor::coordinator::trackers {

namespace {

// Walks the rule tree depth first. A logical rule only hands its sub-rules down, whatever its
// mode, so a name and a path joined under it become two independent ways to match. Rules of
// another type add nothing.
void CollectProcessData(const option::HeadlessRule& rule, ProcessData* out) {
  if (rule.Type.empty() || rule.Type == "default") {
    const auto& d = rule.DefaultOptions;
    for (const auto& n : d.ProcessName.Values()) out->names.push_back(n);
    for (const auto& p : d.ProcessPath.Values()) out->paths.push_back(p);
    for (const auto& p : d.ProcessPathRegex.Values()) {
      // Quiet keeps RE2 from logging a bad pattern. The shared pointer lets Append copy the
      // compiled pattern without compiling it again.
      auto re = std::make_shared<const re2::RE2>(p, re2::RE2::Quiet);
      if (re->ok()) out->patterns.push_back(std::move(re));
    }
  } else if (rule.Type == "logical") {
    for (const auto& sub : rule.LogicalOptions.Rules) CollectProcessData(sub, out);
  }
}

// Cuts at the last separator of either kind: "D:\Steam/game.exe" is cut at index 8 and gives
// "game.exe". A path that ends in a separator gives an empty view. The result points into path and
// must not outlive it.
std::string_view LastElement(std::string_view path) {
  size_t cut = path.find_last_of("\\/");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

}  // namespace

// Duplicates are kept, since they cannot change what Matches answers. The argument must be another
// object, as a vector cannot insert a range of itself.
void ProcessData::Append(const ProcessData& other) {
  names.insert(names.end(), other.names.begin(), other.names.end());
  paths.insert(paths.end(), other.paths.begin(), other.paths.end());
  patterns.insert(patterns.end(), other.patterns.begin(), other.patterns.end());
}

// One hit in any of the three lists is enough, and the regular expressions run last. Empty data
// matches nothing, so a profile without process rules closes no connection in CloseMatching.
bool ProcessData::Matches(std::string_view path) const {
  const std::string_view last = LastElement(path);
  for (const auto& n : names) {
    if (n == last) return true;
  }
  for (const auto& p : paths) {
    if (p == path) return true;
  }
  for (const auto& re : patterns) {
    if (re2::RE2::PartialMatch(re2::StringPiece(path.data(), path.size()), *re)) return true;
  }
  return false;
}

ProcessData ExtractProcessData(std::string_view rule) {
  ProcessData out;
  if (rule.empty()) return out;
  option::PlainRuleSetCompat set;
  // A true result is an error; out is still empty here, so a failed reading yields no partial
  // data.
  if (set.UnmarshalJSON(rule)) return out;
  for (const auto& r : set.Options.Rules) CollectProcessData(r, &out);
  return out;
}

ProcessData ExtractProcessDataFromProfile(const data::Profile* profile) {
  if (profile == nullptr) return {};
  return ExtractProcessData(profile->rule());
}

// Mixes both 8-byte halves of the id. The multiplication keeps the halves from cancelling out:
// with a plain XOR, every id whose halves are equal would hash to 0. The value depends on the
// machine's byte order, so it is only good inside the process.
size_t UUIDHash::operator()(const UUID& id) const noexcept {
  uint64_t a = 0, b = 0;
  std::memcpy(&a, id.bytes.data(), 8);
  std::memcpy(&b, id.bytes.data() + 8, 8);
  return static_cast<size_t>(a * 0x9E3779B97F4A7C15ull ^ b);
}

// The clock is read from hooks_, because the parameter has been moved from by then. This needs
// hooks_ to be declared before clock_ in the class.
Registry::Registry(Hooks hooks) : hooks_(std::move(hooks)), clock_(hooks_.clock ? hooks_.clock : &runtime::SystemClock()) {}

Registry::Shard& Registry::ShardOf(const UUID& id) { return shards_[UUIDHash{}(id) % shards_.size()]; }

void Registry::JoinTracker(const std::shared_ptr<Tracker>& tracker) {
  TrackerMetadata record = tracker->Metadata();
  {
    Shard& s = ShardOf(record.ID);
    std::lock_guard lock(s.mu);
    s.trackers[record.ID] = tracker;
  }
  // Called without the shard's lock, so the hook may use the registry itself.
  if (hooks_.stats_joined) hooks_.stats_joined(record);
}

void Registry::LeaveTracker(Tracker& tracker) {
  TrackerMetadata record = tracker.Metadata();
  std::shared_ptr<Tracker> removed;  // released outside the shard's lock
  {
    Shard& s = ShardOf(record.ID);
    std::lock_guard lock(s.mu);
    // A missing entry is no error: the steps after this block run whether or not the tracker was
    // still stored.
    auto it = s.trackers.find(record.ID);
    if (it != s.trackers.end()) {
      removed = std::move(it->second);
      s.trackers.erase(it);
    }
  }
  const auto& issue = record.Metadata.RelayIssue;
  if (!issue.Code.empty()) blocked_.Add(record.ToProto(), issue, clock_->Now(), clock_->Wall());
  if (hooks_.stats_left) hooks_.stats_left(clock_->Wall(), record);
  ended_.Remember(record.ID, record.LogID, record.ProfileID(), record.TitleID());
}

std::shared_ptr<Tracker> Registry::Connection(const UUID& id) {
  Shard& s = ShardOf(id);
  std::lock_guard lock(s.mu);
  auto it = s.trackers.find(id);
  return it == s.trackers.end() ? nullptr : it->second;
}

void Registry::Range(const std::function<bool(const std::shared_ptr<Tracker>&)>& visit) {
  std::vector<std::shared_ptr<Tracker>> batch;
  for (Shard& s : shards_) {
    // Clearing before the next lock is taken means that a tracker whose last reference is in the
    // batch is destroyed with no shard locked.
    batch.clear();
    {
      std::lock_guard lock(s.mu);
      batch.reserve(s.trackers.size());
      for (const auto& [id, t] : s.trackers) batch.push_back(t);
    }
    for (const auto& t : batch) {
      if (!visit(t)) return;
    }
  }
}

// Shards are counted one after another, so trackers that come or go meanwhile can make the sum
// differ from the size at any one moment.
size_t Registry::Size() {
  size_t n = 0;
  for (Shard& s : shards_) {
    std::lock_guard lock(s.mu);
    n += s.trackers.size();
  }
  return n;
}

adapter::RefList<data::ConnectionStats> Registry::Connections(
    std::map<std::string, adapter::RelayIssue>* blocked_issues) {
  std::vector<std::shared_ptr<data::ConnectionStats>> live;
  Range([&](const std::shared_ptr<Tracker>& t) {
    live.push_back(t->ConnectionStats());
    return true;
  });
  // The raw pointers stay valid during the call because live owns the objects. The blocked entries
  // are added later and never reach this hook.
  if (hooks_.with_session_ping && !live.empty()) {
    std::vector<data::ConnectionStats*> amend;
    amend.reserve(live.size());
    for (const auto& s : live) amend.push_back(s.get());
    hooks_.with_session_ping(amend);
  }
  adapter::RefList<data::ConnectionStats> out(live.begin(), live.end());
  auto blocked = blocked_.List(clock_->Now());
  out.insert(out.end(), blocked.stats.begin(), blocked.stats.end());
  if (blocked_issues) *blocked_issues = std::move(blocked.issues);
  return out;
}

void Registry::CloseAllConnections() {
  if (hooks_.user_stopped) hooks_.user_stopped([](std::string_view, std::string_view) { return true; });
  // Held by shared pointer because the call can return while a task is still inside Close; that
  // task and the timer keep the queue and the mutex alive.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::shared_ptr<Tracker>> queue;
    size_t next = 0;
    size_t running = 0;
    bool timed_out = false;
  };
  auto shared = std::make_shared<Shared>();
  Range([&](const std::shared_ptr<Tracker>& t) {
    shared->queue.push_back(t);
    return true;
  });
  if (shared->queue.empty()) return;
  const size_t tasks = std::min(kCloseAllTasks, shared->queue.size());
  // Set before the first task starts; a task that finished early would otherwise count down from 0
  // and wrap around.
  shared->running = tasks;
  for (size_t i = 0; i < tasks; i++) {
    auto work = [shared] {
      for (;;) {
        std::shared_ptr<Tracker> t;
        {
          std::lock_guard lock(shared->mu);
          if (shared->next >= shared->queue.size()) break;
          // Taken under the lock but closed after it, so one slow Close does not keep the other
          // tasks from the queue.
          t = std::move(shared->queue[shared->next++]);
        }
        (void)t->Close();
      }
      std::lock_guard lock(shared->mu);
      if (--shared->running == 0) shared->cv.notify_all();
    };
    if (runtime::TryGo(work, {.name = "close-conns", .stack_size = runtime::kSmallStack})) {
      // No task: this one closes in its place (and may then outwait the bound).
      work();
    }
  }
  auto timer = runtime::Timer::AfterFunc(*clock_, kCloseAllWait, [shared] {
    std::lock_guard lock(shared->mu);
    shared->timed_out = true;
    shared->cv.notify_all();
  });
  bool timed_out;
  {
    std::unique_lock lock(shared->mu);
    shared->cv.wait(lock, [&] { return shared->running == 0 || shared->timed_out; });
    // Decided by the tasks and not by the timer's flag: if the last task finishes just as the
    // timer fires, no warning is logged.
    timed_out = shared->running != 0;
  }
  timer->Stop();
  if (timed_out && hooks_.logger) hooks_.logger->Warn("stopping: some connections did not close within 1s");
}

int64_t Registry::CloseConnections(const std::vector<std::string>& ids) {
  int64_t closed = 0;
  for (const auto& text : ids) {
    auto id = common::uuid::Parse(text);
    if (!id.Ok()) continue;
    auto t = Connection(*id);
    if (!t) continue;
    (void)t->Close();
    closed++;
  }
  return closed;
}

// The predicate runs once for each visited tracker, which CloseProfileUDP relies on to count its
// hits. Errors from Close are dropped.
void Registry::CloseWhere(const std::function<bool(const TrackerMetadata&)>& pred) {
  Range([&](const std::shared_ptr<Tracker>& t) {
    if (pred(t->Metadata())) (void)t->Close();
    return true;
  });
}

int64_t Registry::CloseProfileUDP(std::string_view profile_id) {
  int64_t closed = 0;
  CloseWhere([&](const TrackerMetadata& r) {
    const auto& m = r.Metadata;
    bool hit = m.Profile && m.Profile->id() == profile_id && m.Network == "udp" && m.Inbound != "wireguard";
    if (hit) closed++;
    return hit;
  });
  return closed;
}

void Registry::CloseByProfile(std::string_view profile_id) {
  // The statistics hear of the stop before the first connection closes.
  if (hooks_.user_stopped) {
    hooks_.user_stopped([&](std::string_view profile, std::string_view) { return profile == profile_id; });
  }
  CloseWhere([&](const TrackerMetadata& r) { return r.Metadata.Profile && r.Metadata.Profile->id() == profile_id; });
}

void Registry::CloseByTitle(std::string_view title_id) {
  if (hooks_.user_stopped) {
    hooks_.user_stopped([&](std::string_view, std::string_view title) { return title == title_id; });
  }
  CloseWhere([&](const TrackerMetadata& r) { return r.Metadata.Title && r.Metadata.Title->id() == title_id; });
}

void Registry::CloseMatching(const std::function<bool(std::string_view profile_id)>& profile_ok,
                             const ProcessData& data) {
  CloseWhere([&](const TrackerMetadata& r) {
    const auto& m = r.Metadata;
    return m.ProcessInfo && m.Profile && profile_ok(m.Profile->id()) && data.Matches(m.ProcessInfo->ProcessPath);
  });
}

// Pools the process data of all stored profiles of the title, so a name from one profile also
// closes a matching connection of another. The title is read from the stored profile, not from the
// connection's metadata.
void Registry::CloseDirectConnectionsByTitle(std::string_view title_id) {
  if (!hooks_.profiles) return;
  std::set<std::string, std::less<>> ids;
  ProcessData combined;
  for (const auto& [id, profile] : hooks_.profiles()) {
    if (!profile || profile->title_id() != title_id) continue;
    ids.insert(profile->id());
    combined.Append(ExtractProcessDataFromProfile(profile.get()));
  }
  if (ids.empty()) return;
  CloseMatching([&](std::string_view id) { return ids.contains(id); }, combined);
}

void Registry::CloseDirectConnectionsByProfile(std::string_view profile_id) {
  if (!hooks_.profile) return;
  auto profile = hooks_.profile(profile_id);
  if (!profile) return;
  ProcessData data = ExtractProcessDataFromProfile(profile.get());
  CloseMatching([&](std::string_view id) { return id == profile_id; }, data);
}

void Registry::RecordConnectionInterface(const UUID& connection_id, std::string_view iface) {
  if (connection_id.IsZero() || iface.empty()) return;
  std::lock_guard lock(ifaces_mu_);
  ifaces_[connection_id] = std::string(iface);
}

// The walk finishes before ifaces_mu_ is taken, so that mutex is never held together with a
// shard's lock.
std::map<std::string, std::string> Registry::ConnectionInterfaces() {
  std::vector<std::pair<UUID, UUID>> live;  // tracker id, connection id
  Range([&](const std::shared_ptr<Tracker>& t) {
    live.emplace_back(t->ID(), t->Metadata().Metadata.ConnectionID);
    return true;
  });
  std::map<std::string, std::string> out;
  std::set<UUID> noted;
  std::lock_guard lock(ifaces_mu_);
  for (const auto& [tracker, conn] : live) {
    noted.insert(conn);
    auto it = ifaces_.find(conn);
    if (it != ifaces_.end()) out[tracker.String()] = it->second;
  }
  std::erase_if(ifaces_, [&](const auto& e) { return !noted.contains(e.first); });
  return out;
}

}  // namespace velkor::coordinator::trackers
