// The offline write queue: the last title save, profile save and title
// visit per title or profile that the server link failed to deliver, kept
// in "offline-sync.json" and sent again once the server can be reached.
// Every change is written through at once, crash-safe: a temporary file
// written and flushed to disk, renamed over the old one, the folder flushed.
//
// Locks: mu_ guards entries_ and every file write. The coordinator's send
// order lock (held across a persistable send) is taken before it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/exceptions/error.h"
#include "data/coordinator.h"
#include "json/json.h"
#include "runtime/clock.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace velkor::coordinator {

inline constexpr std::string_view kOfflineSyncFile = "offline-sync.json";

struct OfflineSyncEntry {
  std::string Key;
  int32_t Type = 0;              // the ClientMessage value
  std::vector<uint8_t> Payload;  // the encoded message; Base64 in the file
  int64_t UpdatedAt = 0;         // when queued, Unix ms
  bool operator==(const OfflineSyncEntry&) const = default;
};

inline void JSONDescribe(json::Record<OfflineSyncEntry>& r) {
  using T = OfflineSyncEntry;
  r.Field("Key", &T::Key, "key");
  r.Field("Type", &T::Type, "type");
  r.Field("Payload", &T::Payload, "payload");
  r.Field("UpdatedAt", &T::UpdatedAt, "updated_at");
}

struct OfflineSyncFileRecord {
  std::vector<OfflineSyncEntry> Entries;
};

inline void JSONDescribe(json::Record<OfflineSyncFileRecord>& r) {
  r.Field("Entries", &OfflineSyncFileRecord::Entries, "entries");
}

// The entries of a queue file by key: those with a key and a payload, a
// later one of a key replacing an earlier. An empty text is an empty queue.
Result<std::map<std::string, OfflineSyncEntry>> ParseOfflineSync(std::string_view text);

// Only title saves, profile saves and title visits are kept.
bool IsPersistable(data::ClientMessage type);

// The queue key ("title:", "profile:" or "visit:" and the id) and the
// encoded message.
Result<std::pair<std::string, std::string>> OfflineSyncKeyPayload(data::ClientMessage type,
                                                                  const google::protobuf::Message& message);

// The file in the folder "velkor" of the user's configuration folder, the
// folder created with its parents.
Result<std::string> OfflineSyncPath();

class OfflineSyncStore {
 public:
  // Loads the file: a missing or empty one is an empty queue; one that
  // cannot be read or decoded is an error (and is left as it is).
  static Result<std::unique_ptr<OfflineSyncStore>> Open(std::string path, runtime::Clock& clock);

  // Queues the message under its key, replacing an older one, and writes
  // the file; a failed write is returned and the entry stays in memory.
  Error Enqueue(data::ClientMessage type, const google::protobuf::Message& message);
  // Removes the key; nothing (no write) when absent.
  Error Remove(const std::string& key);
  // Removes the key only while it still holds entry; false when it holds
  // another (newer) one or none.
  Result<bool> RemoveIfCurrent(const OfflineSyncEntry& entry);
  // Whether the key still holds entry.
  bool Current(const OfflineSyncEntry& entry);
  std::vector<OfflineSyncEntry> List();
  size_t Len();
  const std::string& Path() const { return path_; }

 private:
  OfflineSyncStore(std::string path, runtime::Clock& clock) : path_(std::move(path)), clock_(clock) {}
  Error SaveLocked();

  const std::string path_;
  runtime::Clock& clock_;
  std::mutex mu_;
  std::map<std::string, OfflineSyncEntry> entries_;
};

// Writes data to path crash-safe: path + ".tmp" written with mode 0644 and
// flushed, renamed over path, the folder flushed. On a failure the old
// file stays.
Error WriteFileAtomic(const std::string& path, std::string_view data);

}  // namespace velkor::coordinator
