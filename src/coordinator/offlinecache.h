// The offline cache: a sealed snapshot of what the server sent (catalogue,
// route table, the user's data and account record) with the identity the
// user interface hands over, in "offline-cache.bin". At the next start with
// the same sign-in and within 24 h it is replayed through the data handlers,
// so games route before the server answers, or without it.
//
// The file is the sealed JSON of OfflineCacheRecord, the sections as Base64
// of their encoded payloads. It is written crash-safe (temporary file
// flushed, renamed over, folder flushed), one save at a time, so it is
// always one whole snapshot.
//
// Locks: mu_ guards the account, identity and ticker; save_mu_ keeps saves
// apart and is taken before mu_. No hook runs under mu_.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/io/io.h"
#include <vector>

#include "adapter/coordinator/optional.h"
#include "common/exceptions/error.h"
#include "common/logger/logger.h"
#include "coordinator/account.h"
#include "data/coordinator.h"
#include "json/json.h"
#include "runtime/clock.h"
#include "runtime/context.h"

namespace velkor::coordinator {

inline constexpr std::string_view kOfflineCacheFile = "offline-cache.bin";
inline constexpr runtime::Duration kOfflineCacheMaxAge = std::chrono::hours(24);
inline constexpr runtime::Duration kOfflineCacheSavePeriod = std::chrono::seconds(300);

struct OfflineCacheRecord {
  int64_t SavedAt = 0;  // Unix ms
  std::string TokenTag;
  json::RawMessage Identity;
  json::RawMessage Account;
  std::vector<uint8_t> Regions, GeoipOverrides, Titles, Profiles, NodeGroups, Routes, Nodes, UserData;
};

inline void JSONDescribe(json::Record<OfflineCacheRecord>& r) {
  using T = OfflineCacheRecord;
  r.Field("SavedAt", &T::SavedAt, "saved_at");
  r.Field("TokenTag", &T::TokenTag, "token_tag");
  r.Field("Identity", &T::Identity, "identity,omitempty");
  r.Field("Account", &T::Account, "account,omitempty");
  r.Field("Regions", &T::Regions, "regions");
  r.Field("GeoipOverrides", &T::GeoipOverrides, "geoip_overrides");
  r.Field("Titles", &T::Titles, "titles");
  r.Field("Profiles", &T::Profiles, "profiles");
  r.Field("NodeGroups", &T::NodeGroups, "node_groups");
  r.Field("Routes", &T::Routes, "routes");
  r.Field("Nodes", &T::Nodes, "nodes");
  r.Field("UserData", &T::UserData, "user_data");
}

// 16 lower-case hex digits: the first 8 bytes of SHA-256 over a fixed text
// of ours and the token. Ties a snapshot to a sign-in without keeping it.
std::string OfflineTokenTag(std::string_view token);
// "velkor/offline-cache.bin" in the user's configuration folder.
Result<std::string> OfflineCachePath();
// The opened JSON of a cache file ("offline cache" wrapping a decode error).
Result<OfflineCacheRecord> ParseOfflineCache(std::string_view text);
// The file read, opened and decoded; read and opening errors unchanged.
Result<OfflineCacheRecord> ReadOfflineCache(const std::string& path);
// The save time in Unix ms when the file belongs to the token, else 0
// (empty token, unreadable file, another sign-in). Its age is not tested.
int64_t OfflineCacheSavedAt(const std::string& path, std::string_view token);
int64_t OfflineCacheSavedAt(std::string_view token);
// Deletes the file; errors are ignored.
void ClearOfflineCache(const std::string& path);
void ClearOfflineCache();
using common::io::WriteFileDurably;

// The replay order of the sections: name, field, the data answer's type.
struct OfflineSection {
  const char* name;
  std::vector<uint8_t> OfflineCacheRecord::*field;
  data::ServerMessage type;
};
std::span<const OfflineSection> OfflineSections();

struct OfflineCacheHooks {
  runtime::Context ctx;
  runtime::Clock* clock = nullptr;
  std::shared_ptr<common::logger::Logger> logger;
  std::function<Result<std::string>()> path;  // none: no cache
  std::function<std::string()> token;
  // The encoded sections of what the stores hold now.
  std::function<void(OfflineCacheRecord& record)> fill_sections;
  // A section as the payload of a data answer of its type.
  std::function<Error(const data::SMCMessage& m)> replay;
  std::function<void(const AccountRecord& record)> apply_account;
  // After a load: the next sync asks the server for everything.
  std::function<void()> forget_watermarks;
  std::function<bool()> connected;
  std::function<void(const char* name, std::function<void()> fn)> spawn;
};

class OfflineCache : public adapter::OfflineCacheProvider {
 public:
  explicit OfflineCache(OfflineCacheHooks hooks);

  void Remember(const AccountRecord& record);
  // Kept only when it is valid JSON.
  void SetIdentity(std::string_view identity);
  std::string Identity();
  // The snapshot of now: "not signed in", "no account yet".
  Result<OfflineCacheRecord> Build();
  // Build, seal, write; every failure keeps the old file ("offline cache
  // not saved: " is logged only for a sealing failure).
  void Save();
  // After each successful sync: a save now (once before_save returned:
  // the sync's account load may still run), and the 300 s save loop (while
  // the link is connected) from the first call on.
  void Synced(std::function<void()> before_save = nullptr);
  // The saved identity, after replaying the snapshot into the stores.
  Result<std::string> Load();
  Result<std::string> LoadOfflineCache() override { return Load(); }
  void SetOfflineIdentity(std::string identity) override { SetIdentity(identity); }
  // A snapshot's account, sections, identity and watermarks, in the load's
  // order; what sections before a failing one stored stays.
  Result<std::string> Replay(const OfflineCacheRecord& record);

 private:
  void Log(common::logger::Level level, const std::string& text);
  runtime::Clock& clock() { return hooks_.clock ? *hooks_.clock : runtime::SystemClock(); }
  void Spawn(const char* name, std::function<void()> fn);

  OfflineCacheHooks hooks_;
  std::mutex save_mu_;
  std::mutex mu_;
  std::optional<AccountRecord> account_;  // under mu_
  std::string identity_;                  // under mu_
  bool ticker_ = false;                   // under mu_
};

}  // namespace velkor::coordinator
