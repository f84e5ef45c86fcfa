// The coordinator's registry of live trackers, keyed by tracker id, with
// what happens on join and leave and the operations that close tracked
// connections. The map is sharded; each shard's lock is held only to store,
// remove, load or copy out its entries, so a walk visits a snapshot and its
// visit function may close (and so remove) trackers.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "coordinator/trackers/ended.h"
#include "coordinator/trackers/rejects.h"
#include "coordinator/trackers/tracker.h"

namespace re2 {
class RE2;
}

namespace velkor::coordinator::trackers {

inline constexpr runtime::Duration kCloseAllWait = std::chrono::seconds(1);
inline constexpr size_t kCloseAllTasks = 16;

// The process data of a profile's rule.
struct ProcessData {
  std::vector<std::string> names;
  std::vector<std::string> paths;
  std::vector<std::shared_ptr<const re2::RE2>> patterns;

  void Append(const ProcessData& other);
  // Last path element (after "\" or "/") among the names, the whole path
  // among the paths, or a pattern found anywhere in it; case-sensitive.
  bool Matches(std::string_view path) const;
};

// Names, paths and compiled path patterns of a rule-set text; an empty or
// unreadable rule gives nothing, a pattern that does not compile is skipped.
ProcessData ExtractProcessData(std::string_view rule);
ProcessData ExtractProcessDataFromProfile(const data::Profile* profile);

struct UUIDHash {
  size_t operator()(const UUID& id) const noexcept;
};

class Registry : public std::enable_shared_from_this<Registry> {
 public:
  explicit Registry(Hooks hooks);

  const Hooks& hooks() const { return hooks_; }
  runtime::Clock& clock() const { return *clock_; }
  BlockedConnections& Blocked() { return blocked_; }
  EndedLogIDs& Ended() { return ended_; }

  void JoinTracker(const std::shared_ptr<Tracker>& tracker);
  void LeaveTracker(Tracker& tracker);

  std::shared_ptr<Tracker> Connection(const UUID& id);
  // The live connections (amended by the chart store's session ping), then
  // the blocked ones of the last 30 s; with blocked_issues, their relay
  // issues by connection id from the same reading.
  adapter::RefList<data::ConnectionStats> Connections(
      std::map<std::string, adapter::RelayIssue>* blocked_issues = nullptr);
  // Visits every tracker present for the whole walk once; false stops it.
  void Range(const std::function<bool(const std::shared_ptr<Tracker>&)>& visit);
  size_t Size();

  // Closes every tracker on at most kCloseAllTasks tasks and waits at most
  // kCloseAllWait on the clock for them.
  void CloseAllConnections();
  int64_t CloseConnections(const std::vector<std::string>& ids);
  int64_t CloseProfileUDP(std::string_view profile_id);
  void CloseByProfile(std::string_view profile_id);
  void CloseByTitle(std::string_view title_id);
  void CloseDirectConnectionsByTitle(std::string_view title_id);
  void CloseDirectConnectionsByProfile(std::string_view profile_id);

  // The interface the tunnel dialed each connection on, by connection id;
  // the all-zero id and an empty name are ignored.
  void RecordConnectionInterface(const UUID& connection_id, std::string_view iface);
  // By tracker id text, for the live trackers; entries of connections no
  // live tracker carries are dropped.
  std::map<std::string, std::string> ConnectionInterfaces();

 private:
  struct Shard {
    std::mutex mu;
    std::unordered_map<UUID, std::shared_ptr<Tracker>, UUIDHash> trackers;
  };
  Shard& ShardOf(const UUID& id);
  void CloseWhere(const std::function<bool(const TrackerMetadata&)>& pred);
  void CloseMatching(const std::function<bool(std::string_view profile_id)>& profile_ok, const ProcessData& data);

  Hooks hooks_;
  runtime::Clock* clock_;
  std::array<Shard, 16> shards_;
  BlockedConnections blocked_;
  EndedLogIDs ended_;
  std::mutex ifaces_mu_;
  std::unordered_map<UUID, std::string, UUIDHash> ifaces_;
};

}  // namespace velkor::coordinator::trackers
