/*
 * Turns the live state into one sealed file and back. Saving runs from Build, which gathers token
 * tag, account, identity and sections, through JSON and sealing to the durable write; Synced
 * triggers it after a sync and then on a timer. Loading runs the other way: read, open, parse,
 * check the tag and age, then Replay. The account and identity must be known to the object before
 * a save can carry them, and Replay sets them again from the file.
 */
#include "coordinator/offlinecache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "common/io/owner_only.h"
#include "common/exceptions/exceptions.h"
#include "data/records.h"
#include "json/badoption/duration.h"
#include "runtime/chan.h"
#include "runtime/task.h"
#include "runtime/timer.h"
#include "sealed/sealed.h"
#include "service/filemanager/filemanager.h"

namespace velkor::coordinator {
namespace {

namespace ex = common::exceptions;
namespace fs = std::filesystem;
using common::logger::Level;

// Any fixed text serves; saving and loading must share it.
constexpr std::string_view kTokenTagText = "velkor-cache-v1";
// Another text would change every tag, and Load would then refuse the files already written. The
// assert notices only a change of length.
static_assert(kTokenTagText.size() == 15);

int64_t OfflineUnixMillis(runtime::WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Replay walks this table from top to bottom, so moving a row changes the order in which the
// handlers get their data.
const OfflineSection kOfflineSections[] = {
    {"regions", &OfflineCacheRecord::Regions, data::CMD_REGIONS_DATA},
    {"geoip overrides", &OfflineCacheRecord::GeoipOverrides, data::CMD_GEOIP_OVERRIDES_DATA},
    {"titles", &OfflineCacheRecord::Titles, data::CMD_TITLES_DATA},
    {"profiles", &OfflineCacheRecord::Profiles, data::CMD_PROFILES_DATA},
    {"node groups", &OfflineCacheRecord::NodeGroups, data::CMD_NODE_GROUPS_DATA},
    {"routes", &OfflineCacheRecord::Routes, data::CMD_ROUTES_DATA},
    {"nodes", &OfflineCacheRecord::Nodes, data::CMD_NODES_DATA},
    {"userdata", &OfflineCacheRecord::UserData, data::CMD_USER_DATA},
};

}  // namespace

std::span<const OfflineSection> OfflineSections() { return kOfflineSections; }

std::string OfflineTokenTag(std::string_view token) {
  std::string input(kTokenTagText);
  input.append(token);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Each byte gives two digits, high half first: 0x3f becomes "3f", and eight bytes make the 16
  // digits.
  for (int i = 0; i < 8; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0F];
  }
  return out;
}

Result<std::string> OfflineCachePath() {
  std::string base = service::filemanager::UserConfigDir();
  if (base.empty()) return ex::New("no user configuration folder");
  return (fs::path(base) / "velkor" / std::string(kOfflineCacheFile)).string();
}

Result<OfflineCacheRecord> ParseOfflineCache(std::string_view text) {
  OfflineCacheRecord record;
  if (Error err = json::Unmarshal(text, &record)) return ex::Cause(err, "offline cache");
  return record;
}

Result<OfflineCacheRecord> ReadOfflineCache(const std::string& path) {
  std::string blob;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return ex::Cause(ex::SyscallError("open", errno), path);
  char buf[16384];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) blob.append(buf, n);
  // fread returns 0 both at the end of the file and on an error; ferror tells them apart and has
  // to be asked before fclose.
  bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return ex::New("read ", path);
  auto opened = sealed::Open(std::span(reinterpret_cast<const uint8_t*>(blob.data()), blob.size()));
  if (!opened.Ok()) return opened.Err();
  return ParseOfflineCache(std::string_view(reinterpret_cast<const char*>(opened->data()), opened->size()));
}

// Reads and opens the whole file on each call, since the time and tag are inside the sealed part.
int64_t OfflineCacheSavedAt(const std::string& path, std::string_view token) {
  if (token.empty()) return 0;
  auto record = ReadOfflineCache(path);
  if (!record.Ok() || record->TokenTag != OfflineTokenTag(token)) return 0;
  return record->SavedAt;
}

// Uses the standard path and not hooks_.path, so it sees an OfflineCache's file only when that
// hook returns the same path.
int64_t OfflineCacheSavedAt(std::string_view token) {
  auto path = OfflineCachePath();
  return path.Ok() ? OfflineCacheSavedAt(*path, token) : 0;
}

void ClearOfflineCache(const std::string& path) { (void)std::remove(path.c_str()); }

void ClearOfflineCache() {
  if (auto path = OfflineCachePath(); path.Ok()) ClearOfflineCache(*path);
}


// The function hooks may be left empty, as each is tested before its call. Without a token or path
// hook nothing is saved.
OfflineCache::OfflineCache(OfflineCacheHooks hooks) : hooks_(std::move(hooks)) {}

void OfflineCache::Log(Level level, const std::string& text) {
  if (hooks_.logger) hooks_.logger->Log(level, text);
}

void OfflineCache::Spawn(const char* name, std::function<void()> fn) {
  if (hooks_.spawn) {
    hooks_.spawn(name, std::move(fn));
  } else {
    (void)runtime::TryGo(std::move(fn), {.name = name});
  }
}

void OfflineCache::Remember(const AccountRecord& record) {
  std::lock_guard lock(mu_);
  account_ = record;
}

void OfflineCache::SetIdentity(std::string_view identity) {
  // The identity is put into the snapshot as raw JSON, so bad text would spoil the whole document.
  // It is ignored and the earlier identity stays.
  if (!json::Valid(identity)) return;
  std::lock_guard lock(mu_);
  identity_.assign(identity);
}

std::string OfflineCache::Identity() {
  std::lock_guard lock(mu_);
  return identity_;
}

Result<OfflineCacheRecord> OfflineCache::Build() {
  std::string token = hooks_.token ? hooks_.token() : std::string();
  if (token.empty()) return ex::New("not signed in");
  std::optional<AccountRecord> account;
  std::string identity;
  {
    // Both values are copied in one locked step. Encoding and the hooks run outside it, because a
    // hook that called Remember or SetIdentity would otherwise deadlock.
    std::lock_guard lock(mu_);
    account = account_;
    identity = identity_;
  }
  if (!account) return ex::New("no account yet");
  auto account_json = EncodeAccountRecord(*account);
  if (!account_json.Ok()) return account_json.Err();
  OfflineCacheRecord record;
  record.SavedAt = OfflineUnixMillis(clock().Wall());
  record.TokenTag = OfflineTokenTag(token);
  if (!identity.empty()) record.Identity = json::RawMessage(std::move(identity));
  record.Account = json::RawMessage(std::move(*account_json));
  if (hooks_.fill_sections) hooks_.fill_sections(record);
  return record;
}

// save_mu_ is held from Build to the write, so an older snapshot can't land on top of a newer one.
// The token, section and path hooks run under it and must not call Save themselves.
void OfflineCache::Save() {
  // One save at a time: each is a whole snapshot and the last one stays.
  std::lock_guard one(save_mu_);
  auto record = Build();
  if (!record.Ok()) return;
  auto text = json::Marshal(*record);
  if (!text.Ok()) return;
  auto sealed = sealed::Seal(std::span(reinterpret_cast<const uint8_t*>(text->data()), text->size()));
  if (!sealed.Ok()) {
    Log(Level::kWarn, "offline cache not saved: " + sealed.Err().Text());
    return;
  }
  auto path = hooks_.path ? hooks_.path() : Result<std::string>(ex::New("no offline cache"));
  if (!path.Ok()) return;
  fs::path dir = fs::path(*path).parent_path();
  if (!dir.empty()) {
    if (common::io::MakeOwnerOnlyDir(dir.string())) return;
  }
  (void)WriteFileDurably(*path, *sealed, common::io::kOwnerOnlyFileMode);
}

void OfflineCache::Synced(std::function<void()> before_save) {
  bool running;
  {
    std::lock_guard lock(mu_);
    // Reading and setting the flag in one locked step lets just one of several simultaneous first
    // calls start the loop.
    running = ticker_;
    ticker_ = true;
  }
  Spawn("coordinator-offline-cache-save", [this, before_save = std::move(before_save)] {
    if (before_save) before_save();
    Save();
  });
  if (running) return;
  Spawn("coordinator-offline-cache-loop", [this] {
    auto ticker = runtime::Ticker::New(clock(), kOfflineCacheSavePeriod);
    for (;;) {
      std::optional<runtime::MonoTime> tick;
      runtime::RecvCase ticked(ticker->C(), tick);
      runtime::SignalCase done(hooks_.ctx.Done());
      // The result is the position in the list: 0 is done, so swapping the two cases would end the
      // loop at the first tick.
      if (runtime::Select({&done, &ticked}) == 0) break;
      // Save stamps the current time, so saving while disconnected would make old data look new
      // and stretch its 24 h limit.
      if (hooks_.connected && hooks_.connected()) Save();
    }
    ticker->Stop();
  });
}

Result<std::string> OfflineCache::Load() {
  std::string token = hooks_.token ? hooks_.token() : std::string();
  auto path = hooks_.path ? hooks_.path() : Result<std::string>(ex::New("no offline cache file"));
  if (!path.Ok()) return ex::Cause(path.Err(), "no offline data");
  auto record = ReadOfflineCache(*path);
  if (!record.Ok()) return ex::Cause(record.Err(), "no offline data");
  // The tag and age are checked before Replay, which checks neither, so a refused file leaves the
  // stores untouched.
  if (record->TokenTag != OfflineTokenTag(token)) return ex::New("offline data belongs to another sign-in");
  int64_t age = OfflineUnixMillis(clock().Wall()) - record->SavedAt;
  // A negative age means the file is dated later than the clock now says. Exactly 24 h, 86400000
  // ms, still passes; one millisecond more does not.
  if (age < 0 || age > std::chrono::duration_cast<std::chrono::milliseconds>(kOfflineCacheMaxAge).count()) {
    return ex::New("offline data is out of date");
  }
  auto identity = Replay(*record);
  if (!identity.Ok()) return identity.Err();
  // Rounded to whole minutes for the log: 89000 ms gives 1 and 90000 ms gives 2.
  int64_t minutes = static_cast<int64_t>(std::llround(static_cast<double>(age) / 60000.0));
  Log(Level::kInfo, "offline start: loaded data saved " +
                        json::badoption::DurationString(minutes * 60 * 1000000000LL) + " ago");
  return identity;
}

Result<std::string> OfflineCache::Replay(const OfflineCacheRecord& record) {
  // The account is parsed before any section is replayed, so a bad one fails with the stores
  // unchanged; it is applied only after the sections went through.
  auto account = ParseAccountRecord(record.Account.Bytes());
  if (!account.Ok()) return ex::Cause(account.Err(), "offline account");
  for (const auto& section : kOfflineSections) {
    data::SMCMessage m;
    m.set_type(section.type);
    m.set_success(true);
    // An empty section is replayed too, as a successful answer with an empty payload.
    const auto& bytes = record.*section.field;
    m.set_payload(std::string(bytes.begin(), bytes.end()));
    if (Error err = hooks_.replay ? hooks_.replay(m) : Error()) {
      return ex::Cause(err, "offline ", section.name);
    }
  }
  if (hooks_.apply_account) hooks_.apply_account(*account);
  // Lets Build make a snapshot again before the server has sent an account.
  Remember(*account);
  std::string identity = record.Identity.IsNull() ? std::string() : record.Identity.Bytes();
  // A snapshot without an identity leaves the one already held in place, though the caller gets
  // the empty string.
  if (!identity.empty()) {
    std::lock_guard lock(mu_);
    identity_ = identity;
  }
  if (hooks_.forget_watermarks) hooks_.forget_watermarks();
  return identity;
}

}  // namespace velkor::coordinator
