/*
 * Keeps the saved configurations and the profiles' choices in memory, reading the file on first
 * use and writing the whole store back after an edit. Methods ending in Locked expect the caller
 * to hold the mutex; the other store methods take it themselves and must not be called while it is
 * held, since it is not recursive. Add and Update change and save under the mutex, then release it
 * before they ask the host to reapply profiles, close UDP connections or claim the owner. A host
 * that calls back into Selected or List at that point would otherwise deadlock.
 */
#include "coordinator/dedicated/store.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "common/exceptions/exceptions.h"
#include "coordinator/dedicated/config.h"
#include "common/io/io.h"
#include "service/filemanager/filemanager.h"

namespace velkor::coordinator::dedicated {
namespace {

namespace ex = common::exceptions;
namespace fs = std::filesystem;

// Written beside the file and renamed over it, so a crash mid-write keeps
// the previous store. Only a folder made here is narrowed to its owner: the
// file may live in a shared one.
Error WriteFileAtomic(const std::string& path, std::string_view data) {
  fs::path dir = fs::path(path).parent_path();
  std::error_code ec;
  if (!dir.empty() && fs::create_directories(dir, ec)) ::chmod(dir.c_str(), 0700);
  // An existing folder makes create_directories return false with no error set, so only a real
  // failure ends here.
  if (ec) return ex::New("mkdir ", dir.string(), ": ", ec.message());
  // Owner-only access, because a WireGuard configuration text contains the private key.
  return common::io::WriteFileDurably(path, common::io::AsBytes(data), 0600);
}

// Tells whether the tunnel in effect differs. A missing entry equals a disabled one, and the
// selection counts only while enabled: {on, a} to {on, b} is a change, {off, a} to {off, b} or to
// no entry is not.
bool Changed(const std::optional<ProfileWireGuardOn>& before, const std::optional<ProfileWireGuardOn>& after) {
  ProfileWireGuardOn a = before.value_or(ProfileWireGuardOn{});
  ProfileWireGuardOn b = after.value_or(ProfileWireGuardOn{});
  if (a.Enabled != b.Enabled) return true;
  return a.Enabled && b.Enabled && a.Selected != b.Selected;
}

// Returns a copy, and makes no difference between a missing map and a missing profile.
std::optional<ProfileWireGuardOn> Entry(const WireGuardStore& s, const std::string& profile) {
  if (!s.Profiles) return std::nullopt;
  auto it = s.Profiles->find(profile);
  if (it == s.Profiles->end()) return std::nullopt;
  return it->second;
}

bool HasConfig(const WireGuardStore& s, std::string_view id) {
  if (!s.Configs) return false;
  return std::any_of(s.Configs->begin(), s.Configs->end(), [&](const SavedWireGuard& c) { return c.ID == id; });
}

}  // namespace

// The lowercase strings are the keys in the saved file. Renaming one would leave the value in
// existing files unread.
void JSONDescribe(json::Record<SavedWireGuard>& r) {
  r.Name("dedicated.SavedWireGuard");
  r.Field("ID", &SavedWireGuard::ID, "id");
  r.Field("Name", &SavedWireGuard::Name, "name");
  r.Field("Config", &SavedWireGuard::Config, "config");
  r.Field("IP", &SavedWireGuard::IP, "ip");
  r.Field("Country", &SavedWireGuard::Country, "country");
  r.Field("City", &SavedWireGuard::City, "city");
  r.Field("Located", &SavedWireGuard::Located, "located");
  r.Field("EndpointIP", &SavedWireGuard::EndpointIP, "endpoint_ip");
}

void JSONDescribe(json::Record<ProfileWireGuardOn>& r) {
  r.Name("dedicated.ProfileWireGuardOn");
  r.Field("Enabled", &ProfileWireGuardOn::Enabled, "enabled");
  r.Field("Selected", &ProfileWireGuardOn::Selected, "selected");
}

void JSONDescribe(json::Record<WireGuardStore>& r) {
  r.Name("dedicated.WireGuardStore");
  r.Field("Configs", &WireGuardStore::Configs, "configs");
  r.Field("Profiles", &WireGuardStore::Profiles, "profiles");
}

std::string WireGuardPath() {
  std::string base = service::filemanager::UserConfigDir();
  if (base.empty()) return {};
  return (fs::path(base) / "velkor" / "wireguard.json").string();
}

std::string NewWireGuardID() {
  uint8_t bytes[8];
  size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
  // continues from what is already filled.
  while (got < sizeof(bytes)) {
    ssize_t n = ::getrandom(bytes + got, sizeof(bytes) - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // There is no weaker fallback: an id is not built from bytes that were left unfilled.
      Panic("getrandom failed");
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    // High half first, so the byte 0xa7 becomes "a7" and eight bytes give 16 digits.
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
  return out;
}

std::string WireGuardDisplayName(std::string_view given, std::string_view host) {
  std::string_view name = TrimSpace(given);
  // The suffix match is case-sensitive, so "home.CONF" stays whole. The second trim handles "a
  // .conf", which leaves "a " and ends as "a"; a bare ".conf" leaves nothing and gives the host.
  if (name.size() >= 5 && name.ends_with(".conf")) name.remove_suffix(5);
  name = TrimSpace(name);
  return name.empty() ? std::string(host) : std::string(name);
}

// Nothing is read here; the file is opened at the first StoreLocked. The host is not owned and
// must outlive this object.
WireGuardStoreState::WireGuardStoreState(StoreHost* host, std::string path) : host_(host), path_(std::move(path)) {}

// Loads the file once and then returns the store in memory. A file that cannot be opened leaves
// the store empty. The reference is valid for use only while the mutex is held.
WireGuardStore& WireGuardStoreState::StoreLocked() {
  if (!loaded_) {
    // Set before reading, so the file is tried only once, whatever the outcome.
    loaded_ = true;
    if (!path_.empty()) {
      std::error_code ec;
      std::string blob;
      if (FILE* f = std::fopen(path_.c_str(), "rb")) {
        char buf[8192];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) blob.append(buf, n);
        std::fclose(f);
        // Decoded into a separate object, so a text that fails halfway leaves nothing behind in
        // store_.
        WireGuardStore decoded;
        if (Error err = json::Unmarshal(blob, &decoded)) {
          // Kept aside rather than overwritten by the next save.
          std::string aside = path_ + ".bad";
          // Looks for a free name, .bad, then .bad1, .bad2 and so on, to keep files set aside
          // earlier.
          for (int i = 1; fs::exists(aside, ec) && i < 1000; ++i) aside = path_ + ".bad" + std::to_string(i);
          fs::rename(path_, aside, ec);
          host_->LogInfo("dedicated IP: " + path_ + " does not decode (" + err.Text() + "), kept as " + aside);
        } else {
          store_ = std::move(decoded);
        }
      }
    }
    // Other methods dereference Profiles without a check and rely on this. Configs may stay null
    // and has to be tested.
    if (!store_.Profiles) store_.Profiles.emplace();
  }
  return store_;
}

Error WireGuardStoreState::SaveLocked() {
  if (path_.empty()) return ex::New("no config folder");
  // Going through StoreLocked loads an existing file first, so a save cannot replace contents that
  // were not read yet.
  auto text = json::Marshal(StoreLocked());
  if (!text.Ok()) return text.Err();
  return WriteFileAtomic(path_, *text);
}

// Returns a copy, which the caller can go on using after the mutex is released.
std::optional<SavedWireGuard> WireGuardStoreState::FindLocked(std::string_view config_id) {
  auto& s = StoreLocked();
  if (!s.Configs) return std::nullopt;
  for (const auto& c : *s.Configs) {
    if (c.ID == config_id) return c;
  }
  return std::nullopt;
}

// Gives nothing when the profile has no entry, is disabled, or names a configuration that is no
// longer saved.
std::optional<SavedWireGuard> WireGuardStoreState::Selected(std::string_view profile_id) {
  std::lock_guard lock(mu_);
  auto entry = Entry(StoreLocked(), std::string(profile_id));
  if (!entry || !entry->Enabled) return std::nullopt;
  return FindLocked(entry->Selected);
}

adapter::ProfileWireGuard WireGuardStoreState::List(std::string_view profile_id) {
  std::lock_guard lock(mu_);
  auto& s = StoreLocked();
  adapter::ProfileWireGuard out;
  if (auto entry = Entry(s, std::string(profile_id))) {
    out.Enabled = entry->Enabled;
    out.Selected = entry->Selected;
  }
  if (!s.Configs) return out;
  for (const auto& c : *s.Configs) {
    adapter::WireGuardConfigSummary sum;
    sum.ID = c.ID;
    sum.Name = c.Name;
    sum.IP = c.IP;
    sum.Country = c.Country;
    sum.City = c.City;
    // The port and addresses are not stored but parsed again from the text. If it no longer
    // parses, the configuration is still listed, with port 0 and null addresses.
    if (auto cfg = ParseWireGuardConfig(c.Config); cfg.Ok()) {
      sum.Port = cfg->Peer.Port;
      // No address was resolved when it was added, so the host from the configuration is shown
      // instead.
      if (sum.IP.empty()) sum.IP = cfg->Peer.Host;
      sum.Addresses.emplace();
      for (const auto& p : cfg->Addresses) sum.Addresses->push_back(p.String());
    }
    for (const auto& [pid, on] : *s.Profiles) {  // the map keeps ids sorted
      // A disabled profile keeps its selection but is not listed as a user of it.
      if (!on.Enabled || on.Selected != c.ID) continue;
      if (!sum.Profiles) sum.Profiles.emplace();
      sum.Profiles->push_back(pid);
    }
    out.Configs.push_back(std::move(sum));
  }
  return out;
}

// Validates before anything is stored, then saves the new configuration and switches the profile
// to it, enabled, in one step. The returned list is read afresh after the host has applied it.
Result<adapter::ProfileWireGuard> WireGuardStoreState::Add(std::string_view profile_id, std::string_view name,
                                                           std::string_view config) {
  if (!host_->ProfileKnown(profile_id)) return ex::New("profile not found");
  auto cfg = ParseWireGuardConfig(config);
  if (!cfg.Ok()) return cfg.Err();
  SavedWireGuard rec;
  rec.Name = WireGuardDisplayName(name, cfg->Peer.Host);
  rec.ID = NewWireGuardID();
  rec.Config = std::string(config);
  // Done before taking the mutex, because resolving a name can take seconds and would block the
  // other users of the store.
  auto server = host_->WireGuardServer(cfg->Peer.Host);
  rec.IP = server.address;
  rec.Country = server.country;
  {
    std::lock_guard lock(mu_);
    auto& s = StoreLocked();
    if (!s.Configs) s.Configs.emplace();
    s.Configs->push_back(rec);
    (*s.Profiles)[std::string(profile_id)] = ProfileWireGuardOn{true, rec.ID};
    if (Error err = SaveLocked()) return ex::Cause(err, "save WireGuard config");
  }
  host_->ReapplyProfile(profile_id);
  host_->ClaimWireGuardOwner(profile_id);
  return List(profile_id);
}

// profiles names the entries that change may touch: all of them are reapplied, but only those
// whose effective tunnel differs get their UDP connections closed. An empty claim skips the
// ownership step.
Error WireGuardStoreState::Update(const std::vector<std::string>& profiles,
                                  const std::function<Error(WireGuardStore&)>& change, std::string_view claim) {
  std::vector<std::string> changed;
  {
    std::lock_guard lock(mu_);
    auto& s = StoreLocked();
    // A full copy serves two purposes: restoring the store when change fails, and comparing
    // entries afterwards.
    WireGuardStore before = s;
    if (Error err = change(s)) {
      s = std::move(before);
      return err;
    }
    // change has free access to the store and may have cleared the map.
    if (!s.Profiles) s.Profiles.emplace();
    for (const auto& p : profiles) {
      if (Changed(Entry(before, p), Entry(s, p))) changed.push_back(p);
    }
    if (Error err = SaveLocked()) return ex::Cause(err, "save WireGuard config");
  }
  // Reapplying comes before closing, so connections that reopen meet the new rule.
  for (const auto& p : profiles) host_->ReapplyProfile(p);
  for (const auto& p : changed) {
    int n = host_->CloseProfileUDP(p);
    if (n > 0) host_->LogInfo("dedicated IP changed: reopening " + std::to_string(n) + " UDP connections of " + p);
  }
  if (!claim.empty()) host_->ClaimWireGuardOwner(claim);
  return {};
}

Error WireGuardStoreState::Select(std::string_view profile_id, std::string_view config_id) {
  std::string pid(profile_id), cid(config_id);
  return Update(
      {pid},
      [&](WireGuardStore& s) -> Error {
        // Checked inside the edit, under the same lock as the write, so the configuration cannot
        // be removed in between.
        if (!HasConfig(s, cid)) return ex::New("no such WireGuard config");
        (*s.Profiles)[pid] = ProfileWireGuardOn{true, cid};
        return {};
      },
      pid);
}

Error WireGuardStoreState::SetEnabled(std::string_view profile_id, bool on) {
  std::string pid(profile_id);
  return Update(
      {pid},
      [&](WireGuardStore& s) -> Error {
        std::string selected = Entry(s, pid).value_or(ProfileWireGuardOn{}).Selected;
        // Enabling needs a selection that still exists; otherwise the first saved configuration is
        // taken. Disabling skips this and keeps the old selection for next time.
        if (on && !HasConfig(s, selected)) {
          if (!s.Configs || s.Configs->empty()) return ex::New("no WireGuard config saved");
          selected = s.Configs->front().ID;
        }
        (*s.Profiles)[pid] = ProfileWireGuardOn{on, selected};
        return {};
      },
      pid);
}

// Collects the users first and releases the mutex, since Update takes it again. No owner is
// claimed afterwards.
Error WireGuardStoreState::Remove(std::string_view config_id) {
  std::string cid(config_id);
  std::vector<std::string> users;
  {
    std::lock_guard lock(mu_);
    for (const auto& [pid, on] : *StoreLocked().Profiles) {
      // Disabled profiles count too, so no entry is left pointing at the removed id.
      if (on.Selected == cid) users.push_back(pid);
    }
  }
  return Update(
      users,
      [&](WireGuardStore& s) -> Error {
        if (s.Configs) {
          std::erase_if(*s.Configs, [&](const SavedWireGuard& c) { return c.ID == cid; });
        }
        // The whole entry goes, which leaves these profiles disabled rather than moved to another
        // configuration.
        for (const auto& p : users) s.Profiles->erase(p);
        return {};
      },
      "");
}

void WireGuardStoreState::ForgetProfile(std::string_view profile_id) {
  // Called before the mutex is taken, as the host may need it to stop the tunnel.
  host_->StopProfileWireGuard(profile_id);
  std::lock_guard lock(mu_);
  auto& s = StoreLocked();
  // The file is written only when there was an entry to remove. The saved configurations stay,
  // since other profiles can use them.
  if (s.Profiles->erase(std::string(profile_id)) > 0) (void)SaveLocked();
}

}  // namespace velkor::coordinator::dedicated
