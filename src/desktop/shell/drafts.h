// The admin tools' profile drafts, kept in "profile-drafts.json" in the
// user's configuration folder ("velkor"): one indented JSON list, written
// through a ".tmp" sibling and a rename. A file that does not decode reads
// as no drafts and is moved aside before the next save, never overwritten.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/exceptions/error.h"
#include "json/types.h"
#include "runtime/clock.h"

namespace velkor::desktop::shell {

struct ProfileDraft {
  std::string ID;
  std::string Label;
  std::vector<std::string> Paths;
  std::string Carry;
  std::string NodeGroupID;
  std::string NodeID;
  std::string TitleID;
  std::string RouteAction;
  std::vector<std::string> NodeGroupIDs;
  std::map<std::string, std::string> Name;
  std::map<std::string, std::string> Description;
  uint32_t Flags = 0;
  uint32_t Order = 0;
  std::string Rule;
  std::string Builder;
  std::string SourceProfileID;
  int64_t UpdatedAt = 0;
};
void JSONDescribe(json::Record<ProfileDraft>& r);

// "velkor/profile-drafts.json" under the user's configuration folder;
// empty when the system names none.
std::string DraftsPath();

class DraftsStore {
 public:
  // path empty: DraftsPath() at each use.
  explicit DraftsStore(std::string path = "", runtime::Clock* clock = nullptr);

  std::vector<ProfileDraft> Get();
  // The drafts after the save. An empty id changes nothing and gives an
  // empty list.
  Result<std::vector<ProfileDraft>> Save(ProfileDraft draft);
  Result<std::vector<ProfileDraft>> Delete(const std::string& id);

 private:
  std::string Path() const;
  // The drafts and whether the file held something that did not decode.
  std::vector<ProfileDraft> LoadLocked(const std::string& path, bool* damaged);
  Error StoreLocked(const std::string& path, const std::vector<ProfileDraft>& drafts, bool damaged);

  const std::string path_;
  runtime::Clock* clock_;
  std::mutex mu_;  // every read-modify-write of the file
};

}  // namespace velkor::desktop::shell
