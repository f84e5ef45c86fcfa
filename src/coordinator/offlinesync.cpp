/*
 * Keeps unsent messages in a map by key and mirrors the whole map to one JSON file. Open reads and
 * decodes that file through ParseOfflineSync. After that, Enqueue, Remove and RemoveIfCurrent
 * change the map under mu_ and call SaveLocked before releasing it, so file writes happen in the
 * order of the changes. OfflineSyncKeyPayload decides which messages share a key and so replace
 * each other.
 */
#include "coordinator/offlinesync.h"

#include "coordinator/offlinecache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "common/io/owner_only.h"
#include "common/exceptions/exceptions.h"
#include "data/records.h"
#include "service/filemanager/filemanager.h"

namespace velkor::coordinator {

namespace ex = common::exceptions;

Result<std::map<std::string, OfflineSyncEntry>> ParseOfflineSync(std::string_view text) {
  std::map<std::string, OfflineSyncEntry> out;
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\n' || text[i] == '\r' || text[i] == '\t')) ++i;
  // Blank text counts as an empty queue and never reaches the JSON decoder.
  if (i == text.size()) return out;
  OfflineSyncFileRecord file;
  if (Error err = json::Unmarshal(text, &file)) return err;
  for (auto& e : file.Entries) {
    // Incomplete entries are dropped without an error, so one of them does not cost the rest of
    // the queue.
    if (e.Key.empty() || e.Payload.empty()) continue;
    std::string key = e.Key;
    out[key] = std::move(e);
  }
  return out;
}

// These types must match the branches of OfflineSyncKeyPayload, which returns an error for any
// other type.
bool IsPersistable(data::ClientMessage type) {
  return type == data::SAVE_TITLE_STATE || type == data::SAVE_PROFILE_STATE || type == data::VISIT_TITLE;
}

Result<std::pair<std::string, std::string>> OfflineSyncKeyPayload(data::ClientMessage type,
                                                                  const google::protobuf::Message& message) {
  std::string payload;
  if (!message.SerializeToString(&payload)) return ex::New("marshal ", message.GetDescriptor()->full_name());
  std::string key;
  // The id is read back from the encoded bytes, so the caller can pass any protobuf message
  // without a cast. Saves and visits both decode as a TitleState; the prefix keeps them apart, so
  // "title:t1" and "visit:t1" can be queued together.
  if (type == data::SAVE_TITLE_STATE || type == data::VISIT_TITLE) {
    data::TitleState state;
    if (!state.ParseFromString(payload)) return ex::New("unmarshal title state");
    key = (type == data::VISIT_TITLE ? "visit:" : "title:") + state.titleid();
  } else if (type == data::SAVE_PROFILE_STATE) {
    data::ProfileState state;
    if (!state.ParseFromString(payload)) return ex::New("unmarshal profile state");
    key = "profile:" + state.profileid();
  } else {
    return ex::New("unsupported offline sync message");
  }
  return std::pair{std::move(key), std::move(payload)};
}

Result<std::string> OfflineSyncPath() {
  std::string base = service::filemanager::UserConfigDir();
  // An empty base would turn the result into a relative path under the working directory.
  if (base.empty()) return ex::New("no user configuration folder");
  std::filesystem::path dir = std::filesystem::path(base) / "velkor";
  if (Error err = common::io::MakeOwnerOnlyDir(dir.string())) return ex::Cause(err, "create ", dir.string());
  return (dir / std::string(kOfflineSyncFile)).string();
}

Error WriteFileAtomic(const std::string& path, std::string_view data) {
  return WriteFileDurably(path, {reinterpret_cast<const uint8_t*>(data.data()), data.size()},
                          common::io::kOwnerOnlyFileMode);
}

Result<std::unique_ptr<OfflineSyncStore>> OfflineSyncStore::Open(std::string path, runtime::Clock& clock) {
  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<OfflineSyncStore> store(new OfflineSyncStore(std::move(path), clock));
  std::string text;
  if (FILE* f = std::fopen(store->path_.c_str(), "rb")) {
    char buf[8192];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    // The error flag has to be read before fclose, which ends the stream's life.
    bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) return ex::New("read ", store->path_);
  } else if (errno != ENOENT) {
    return ex::Cause(ex::SyscallError("open", errno), store->path_);
  }
  auto entries = ParseOfflineSync(text);
  if (!entries.Ok()) return ex::Cause(entries.Err(), "decode ", store->path_);
  store->entries_ = std::move(*entries);
  return store;
}

// The caller holds mu_. Every save rewrites all entries, in key order.
Error OfflineSyncStore::SaveLocked() {
  OfflineSyncFileRecord file;
  for (const auto& [key, e] : entries_) file.Entries.push_back(e);
  auto text = json::Marshal(file);
  if (!text.Ok()) return text.Err();
  return WriteFileAtomic(path_, *text);
}

Error OfflineSyncStore::Enqueue(data::ClientMessage type, const google::protobuf::Message& message) {
  auto kp = OfflineSyncKeyPayload(type, message);
  if (!kp.Ok()) return kp.Err();
  OfflineSyncEntry e;
  e.Key = kp->first;
  e.Type = type;
  e.Payload.assign(kp->second.begin(), kp->second.end());
  e.UpdatedAt = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Wall().time_since_epoch()).count();
  // Encoding is done before the lock is taken; the lock still covers the file write.
  std::lock_guard lock(mu_);
  entries_[e.Key] = std::move(e);
  return SaveLocked();
}

Error OfflineSyncStore::Remove(const std::string& key) {
  std::lock_guard lock(mu_);
  // If the save after an erase fails, the old file still lists the entry until a later save
  // succeeds.
  if (!entries_.erase(key)) return {};
  return SaveLocked();
}

Result<bool> OfflineSyncStore::RemoveIfCurrent(const OfflineSyncEntry& entry) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(entry.Key);
  // All four fields are compared, so the same payload queued again at a later millisecond counts
  // as newer and stays.
  if (it == entries_.end() || it->second != entry) return false;
  entries_.erase(it);
  if (Error err = SaveLocked()) return err;
  return true;
}

bool OfflineSyncStore::Current(const OfflineSyncEntry& entry) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(entry.Key);
  return it != entries_.end() && it->second == entry;
}

// Returns copies in key order, not in the order queued: "profile:" before "title:" before
// "visit:".
std::vector<OfflineSyncEntry> OfflineSyncStore::List() {
  std::lock_guard lock(mu_);
  std::vector<OfflineSyncEntry> out;
  for (const auto& [key, e] : entries_) out.push_back(e);
  return out;
}

size_t OfflineSyncStore::Len() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace velkor::coordinator
