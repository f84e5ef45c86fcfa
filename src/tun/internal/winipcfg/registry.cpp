/*
 * Maps registry paths and values onto directories and small text files. Key::Open and Key::Create
 * translate a path through DirOf and yield a Key holding the directory and its access bits; the
 * getters and setters check those bits and the name, then go through ReadValue or WriteValue. The
 * root is the only shared state and is consulted when a key is opened, so SetRoot does not move
 * keys already open.
 */
#include "tun/internal/winipcfg/registry.h"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <mutex>

#include "common/winerror/winerror.h"

namespace velkor::tun::internal::winipcfg::registry {

namespace winerror = common::winerror;

namespace {
std::mutex g_mu;
std::string g_root = "/var/lib/velkor/registry/HKLM";  // guarded by g_mu

constexpr uint32_t kErrorMoreData = 234;  // ERROR_MORE_DATA: a value of another type

// The key's directory, or empty when a component could leave the store.
std::string DirOf(const std::string& path) {
  // Root takes g_mu, so a caller must not hold it. Under root "/r", the path "A\B" gives "/r/A/B";
  // an empty path, a trailing backslash or a doubled one yields an empty part and is refused.
  std::string dir = Root();
  size_t start = 0;
  for (;;) {
    size_t i = path.find('\\', start);
    // For the last part i is npos, and the huge length makes substr take the rest of the string.
    std::string part = path.substr(start, i - start);
    if (part.empty() || part == "." || part == ".." || part.find('/') != std::string::npos ||
        part.find('\0') != std::string::npos) {
      return "";
    }
    dir += "/" + part;
    if (i == std::string::npos) return dir;
    start = i + 1;
  }
}

// A value name becomes a file name, so it must not be able to name another directory.
bool ValidName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

Error WriteValue(const std::string& file, const std::string& type, const std::vector<std::string>& lines) {
  // Each text takes one line, so an embedded line feed would come back as two entries.
  for (const auto& l : lines) {
    if (l.find('\n') != std::string::npos) return winerror::WinError(winerror::kErrorInvalidParameter);
  }
  // Writing beside the target and renaming over it means a reader finds the old value or the new
  // one, not a half-written file.
  std::string tmp = file + ".tmp";
  {
    std::ofstream f(tmp, std::ios::trunc);
    if (!f) return winerror::WinError(winerror::kErrorAccessDenied);
    f << type << "\n";
    for (const auto& l : lines) f << l << "\n";
    if (!f.flush()) return winerror::WinError(winerror::kErrorGenFailure);
  }
  if (std::rename(tmp.c_str(), file.c_str()) != 0) return winerror::WinError(winerror::kErrorAccessDenied);
  return {};
}

// An empty file counts as a type mismatch. An empty list is stored as the type line alone and
// reads back as no entries, while {"a", ""} reads back as two.
Result<std::vector<std::string>> ReadValue(const std::string& file, const std::string& type) {
  std::ifstream f(file);
  if (!f) return winerror::WinError(winerror::kErrorFileNotFound);
  std::string line;
  if (!std::getline(f, line) || line != type) return winerror::WinError(kErrorMoreData);
  std::vector<std::string> out;
  while (std::getline(f, line)) out.push_back(line);
  return out;
}
}  // namespace

void SetRoot(std::string dir) {
  std::lock_guard lock(g_mu);
  g_root = std::move(dir);
}
std::string Root() {
  std::lock_guard lock(g_mu);
  return g_root;
}

Result<Key> Key::Open(const std::string& path, uint32_t access) {
  std::string dir = DirOf(path);
  if (dir.empty()) return winerror::WinError(winerror::kErrorInvalidParameter);
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return winerror::WinError(winerror::kErrorFileNotFound);
  Key k;
  k.dir_ = dir;
  // The access bits are only recorded here; each getter and setter tests the one it needs.
  k.access_ = access;
  return k;
}

Result<Key> Key::Create(const std::string& path) {
  std::string dir = DirOf(path);
  if (dir.empty()) return winerror::WinError(winerror::kErrorInvalidParameter);
  // Makes each parent in turn: for "/r/A" first "/r", then "/r/A". Starting at 1 skips the leading
  // slash. Results of mkdir are ignored because existing directories are normal; a directory that
  // could not be made shows up as not found in Open.
  for (size_t i = 1; i <= dir.size(); i++) {
    if (i == dir.size() || dir[i] == '/') mkdir(dir.substr(0, i).c_str(), 0755);
  }
  return Open(path, kQueryValue | kSetValue);
}

Result<std::vector<std::string>> Key::GetStringsValue(const std::string& name) const {
  if (!(access_ & kQueryValue)) return winerror::WinError(winerror::kErrorAccessDenied);
  if (!ValidName(name)) return winerror::WinError(winerror::kErrorInvalidParameter);
  return ReadValue(dir_ + "/" + name, "REG_MULTI_SZ");
}

Result<std::string> Key::GetStringValue(const std::string& name) const {
  if (!(access_ & kQueryValue)) return winerror::WinError(winerror::kErrorAccessDenied);
  if (!ValidName(name)) return winerror::WinError(winerror::kErrorInvalidParameter);
  auto lines = ReadValue(dir_ + "/" + name, "REG_SZ");
  if (!lines.Ok()) return lines.Err();
  // A file with nothing after its type line reads as an empty string, as does a stored empty text;
  // lines after the first are ignored.
  return lines->empty() ? std::string() : lines->front();
}

Error Key::SetStringValue(const std::string& name, const std::string& value) const {
  if (!(access_ & kSetValue)) return winerror::WinError(winerror::kErrorAccessDenied);
  if (!ValidName(name)) return winerror::WinError(winerror::kErrorInvalidParameter);
  // A value containing a line feed is refused by WriteValue before any file is touched.
  return WriteValue(dir_ + "/" + name, "REG_SZ", {value});
}

Error Key::SetStringsValue(const std::string& name, const std::vector<std::string>& values) const {
  if (!(access_ & kSetValue)) return winerror::WinError(winerror::kErrorAccessDenied);
  if (!ValidName(name)) return winerror::WinError(winerror::kErrorInvalidParameter);
  return WriteValue(dir_ + "/" + name, "REG_MULTI_SZ", values);
}

}  // namespace velkor::tun::internal::winipcfg::registry
