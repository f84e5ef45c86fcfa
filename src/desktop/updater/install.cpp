/*
 * Replaces an installed program's files with a staged release in passes: list and check the staged
 * entries, copy each file beside its target, rename the copies in, then drop the old files. The
 * lists of made folders, written copies and swapped files record how far the work got, and the
 * rollback undoes exactly what they hold. Each step must therefore be recorded right after it
 * succeeds.
 */
#include "desktop/updater/install.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "desktop/updater/stage.h"

namespace velkor::desktop::updater {

namespace ex = common::exceptions;
namespace fs = std::filesystem;

namespace {

constexpr const char* kNewSuffix = ".update-new";
constexpr const char* kOldSuffix = ".update-old";

struct Entry {
  std::string rel;
  bool dir = false;
};

// Best effort: a file that cannot be opened or synced does not stop the install.
void SyncFile(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

Error InstallStaged(const std::string& staged, const std::string& install) {
  std::error_code ec;
  if (!fs::is_directory(staged, ec)) return ex::New("updater: install: no staged release at ", staged);
  if (!fs::is_directory(install, ec)) return ex::New("updater: install: no install folder at ", install);

  std::vector<Entry> entries;
  for (auto it = fs::recursive_directory_iterator(staged, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string rel = it->path().lexically_relative(staged).generic_string();
    // The status is that of the entry itself, not of a link's target, so a link is neither file
    // nor folder below and is refused.
    auto st = it->symlink_status(ec);
    if (ec) break;
    if (!SafeEntryName(rel) || !(fs::is_regular_file(st) || fs::is_directory(st))) {
      return ex::New("updater: install: refused entry ", rel);
    }
    entries.push_back({rel, fs::is_directory(st)});
  }
  if (ec) return ex::New("updater: install: read ", staged, ": ", ec.message());
  // Folders before the files in them.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.rel < b.rel; });

  const fs::path root(install);
  std::vector<fs::path> made_dirs, written, swapped_in;  // swapped_in: files now in place
  std::vector<bool> replaced;                             // per swapped_in: an old file was set aside
  // Renaming the old file over the new one restores it in one step; a file that had no predecessor
  // is deleted. Folders go in reverse order, so inner ones are gone before their parents. The
  // error code is its own and ignored, so one failed step does not stop the others.
  auto rollback = [&] {
    std::error_code e;
    for (size_t i = swapped_in.size(); i-- > 0;) {
      fs::path dest = swapped_in[i], old = dest.string() + kOldSuffix;
      if (replaced[i]) {
        fs::rename(old, dest, e);
      } else {
        fs::remove(dest, e);
      }
    }
    for (const auto& p : written) fs::remove(p, e);
    for (size_t i = made_dirs.size(); i-- > 0;) fs::remove(made_dirs[i], e);  // only empty ones go
  };
  auto fail = [&](auto&&... parts) {
    rollback();
    return ex::New("updater: install: ", parts...);
  };

  // Everything written beside its place first: the install is untouched.
  for (const auto& e : entries) {
    fs::path dest = root / e.rel;
    if (e.dir) {
      // A link to a folder does not count as the folder here, and creating one in its place then
      // fails, so no file is written through the link.
      if (fs::is_directory(fs::symlink_status(dest, ec))) continue;
      if (!fs::create_directory(dest, ec)) return fail(e.rel, ": ", ec ? ec.message() : "in the way");
      made_dirs.push_back(dest);
      continue;
    }
    fs::path tmp = dest.string() + kNewSuffix;
    // Without this the copy below would fail, since copy_file refuses an existing target by
    // default.
    fs::remove(tmp, ec);  // a leftover of an interrupted install
    if (!fs::copy_file(fs::path(staged) / e.rel, tmp, ec)) return fail(e.rel, ": ", ec.message());
    written.push_back(tmp);
    fs::permissions(tmp, fs::status(fs::path(staged) / e.rel).permissions(), ec);
    // The data is flushed before the rename, so that a crash is less likely to leave the final
    // name on unwritten content.
    SyncFile(tmp);
  }

  // Then renamed into place, each replaced file set aside.
  for (const auto& e : entries) {
    if (e.dir) continue;
    fs::path dest = root / e.rel, tmp = dest.string() + kNewSuffix, old = dest.string() + kOldSuffix;
    auto st = fs::symlink_status(dest, ec);
    bool exists = fs::exists(st);
    if (exists && !fs::is_regular_file(st)) return fail(e.rel, ": not a file in the install folder");
    if (exists) {
      fs::rename(dest, old, ec);
      if (ec) return fail(e.rel, ": ", ec.message());
    }
    fs::rename(tmp, dest, ec);
    if (ec) {
      // The rollback knows only files already in swapped_in, so the one set aside just now has to
      // be put back here.
      if (exists) fs::rename(old, dest, ec);
      return fail(e.rel, ": ", ec.message());
    }
    // The temporary name no longer exists; from here the file is undone through swapped_in, whose
    // indexes must stay in step with replaced.
    written.erase(std::find(written.begin(), written.end(), tmp));
    swapped_in.push_back(dest);
    replaced.push_back(exists);
  }
  // From here the new release is complete, so a failed removal is ignored; a leftover old file is
  // overwritten by the next install's rename.
  for (size_t i = 0; i < swapped_in.size(); ++i) {
    if (replaced[i]) fs::remove(swapped_in[i].string() + kOldSuffix, ec);
  }
  return {};
}

}  // namespace velkor::desktop::updater
