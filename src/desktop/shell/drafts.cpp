/*
 * Keeps the profile drafts as one JSON list on disk and holds no copy in memory between calls.
 * Save and Delete take mu_, load the whole list, change it and write it back, so two calls on one
 * store cannot lose each other's changes. Whether the file decoded is passed from LoadLocked to
 * StoreLocked, because only the write moves a damaged file; Get leaves it where it is.
 */
#include "desktop/shell/drafts.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/exceptions/exceptions.h"
#include "common/io/io.h"
#include "common/io/owner_only.h"
#include "json/json.h"
#include "service/filemanager/filemanager.h"

namespace velkor::desktop::shell {

namespace ex = common::exceptions;
namespace fs = std::filesystem;

// The keys are the format of the file and also what the bound methods take and answer, so renaming
// one cuts off values already saved under it.
void JSONDescribe(json::Record<ProfileDraft>& r) {
  r.Name("main.ProfileDraft");
  r.Field("ID", &ProfileDraft::ID, "id");
  r.Field("Label", &ProfileDraft::Label, "label");
  r.Field("Paths", &ProfileDraft::Paths, "paths");
  r.Field("Carry", &ProfileDraft::Carry, "carry");
  r.Field("NodeGroupID", &ProfileDraft::NodeGroupID, "node_group_id");
  r.Field("NodeID", &ProfileDraft::NodeID, "node_id");
  r.Field("TitleID", &ProfileDraft::TitleID, "title_id");
  r.Field("RouteAction", &ProfileDraft::RouteAction, "route_action");
  r.Field("NodeGroupIDs", &ProfileDraft::NodeGroupIDs, "node_group_ids");
  r.Field("Name", &ProfileDraft::Name, "name");
  r.Field("Description", &ProfileDraft::Description, "description");
  r.Field("Flags", &ProfileDraft::Flags, "flags");
  r.Field("Order", &ProfileDraft::Order, "order");
  r.Field("Rule", &ProfileDraft::Rule, "rule");
  r.Field("Builder", &ProfileDraft::Builder, "builder");
  r.Field("SourceProfileID", &ProfileDraft::SourceProfileID, "source_profile_id");
  r.Field("UpdatedAt", &ProfileDraft::UpdatedAt, "updated_at");
}

std::string DraftsPath() {
  std::string conf = service::filemanager::UserConfigDir();
  if (conf.empty()) return "";
  return conf + "/velkor/profile-drafts.json";
}

DraftsStore::DraftsStore(std::string path, runtime::Clock* clock) : path_(std::move(path)), clock_(clock) {}

// Callers resolve the path once per operation and hand the same string to the load and the store,
// so both halves work on one file even if the configuration folder changes in between.
std::string DraftsStore::Path() const { return path_.empty() ? DraftsPath() : path_; }

std::vector<ProfileDraft> DraftsStore::LoadLocked(const std::string& path, bool* damaged) {
  *damaged = false;
  std::vector<ProfileDraft> drafts;
  if (path.empty()) return drafts;
  std::ifstream in(path, std::ios::binary);
  if (!in) return drafts;
  std::stringstream text;
  text << in.rdbuf();
  if (Error err = json::Unmarshal(text.str(), &drafts)) {
    // Drops whatever the failed decode left in the list, so a caller gets all the drafts or none.
    drafts.clear();
    *damaged = true;
  }
  return drafts;
}

// Encodes before it touches the disk: a list that cannot be encoded leaves both the file and the
// folder as they were.
Error DraftsStore::StoreLocked(const std::string& path, const std::vector<ProfileDraft>& drafts, bool damaged) {
  if (path.empty()) return ex::New("profile drafts: no configuration folder");
  auto encoded = json::Marshal(drafts);
  if (!encoded.Ok()) return encoded.Err();
  std::string text;
  if (Error err = json::Indent(text, encoded.Value(), "", "  ")) return err;
  fs::path dir = fs::path(path).parent_path();
  if (!dir.empty()) {
    if (Error err = common::io::MakeOwnerOnlyDir(dir.string())) return err;
  }
  if (damaged) {
    // Keep what could not be read for the user to recover.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  (clock_ ? *clock_ : runtime::SystemClock()).Wall().time_since_epoch())
                  .count();
    std::string aside = path + ".damaged-" + std::to_string(ms);
    // This has to come before the write, which would replace the damaged content. ENOENT means the
    // file went away since the load, so there is nothing left to keep. If the write below then
    // fails, the old content is still in the file moved aside.
    if (std::rename(path.c_str(), aside.c_str()) != 0 && errno != ENOENT) {
      return ex::Cause(ex::Errno(errno), "profile drafts: move the unreadable file aside");
    }
  }
  if (Error err = common::io::WriteFileDurably(path, common::io::AsBytes(text), common::io::kOwnerOnlyFileMode)) {
    return ex::Cause(err, "profile drafts: write");
  }
  return {};
}

std::vector<ProfileDraft> DraftsStore::Get() {
  std::lock_guard lock(mu_);
  bool damaged;
  return LoadLocked(Path(), &damaged);
}

Result<std::vector<ProfileDraft>> DraftsStore::Save(ProfileDraft draft) {
  // Returns before the lock and the load, so the empty list says nothing about the drafts on disk.
  if (draft.ID.empty()) return std::vector<ProfileDraft>{};
  std::lock_guard lock(mu_);
  // The store sets the time itself; a value the caller put in UpdatedAt is overwritten.
  draft.UpdatedAt = std::chrono::duration_cast<std::chrono::milliseconds>(
                        (clock_ ? *clock_ : runtime::SystemClock()).Wall().time_since_epoch())
                        .count();
  const std::string path = Path();
  bool damaged;
  auto drafts = LoadLocked(path, &damaged);
  bool replaced = false;
  // A known id is replaced in its place and a new one goes to the end: saving A, B and then A
  // again keeps the order A, B.
  for (auto& d : drafts) {
    if (d.ID == draft.ID) {
      d = draft;
      replaced = true;
      break;
    }
  }
  if (!replaced) drafts.push_back(std::move(draft));
  if (Error err = StoreLocked(path, drafts, damaged)) return ex::Cause(err, "save profile drafts");
  return drafts;
}

// Writes the file even when no draft has the id. On a damaged file the load gives no drafts, so
// this moves it aside and stores an empty list.
Result<std::vector<ProfileDraft>> DraftsStore::Delete(const std::string& id) {
  std::lock_guard lock(mu_);
  const std::string path = Path();
  bool damaged;
  auto drafts = LoadLocked(path, &damaged);
  std::vector<ProfileDraft> kept;
  for (auto& d : drafts) {
    if (d.ID != id) kept.push_back(std::move(d));
  }
  if (Error err = StoreLocked(path, kept, damaged)) return ex::Cause(err, "save profile drafts");
  return kept;
}

}  // namespace velkor::desktop::shell
