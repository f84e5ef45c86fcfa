/*
 * Unpacks a release archive into a fresh staging folder, from which InstallStaged can take it. One
 * pass over the entries checks names and links, and only then is the old folder removed and a
 * second pass writes the files. A failed read or write deletes the folder, so no partial release
 * stays behind. SafeEntryName is shared with InstallStaged, which applies it again to the staged
 * tree.
 */
#include "desktop/updater/stage.h"

#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <memory>

namespace velkor::desktop::updater {

namespace ex = common::exceptions;
namespace fs = std::filesystem;

// Both slashes separate parts, because StageZip later turns backslashes into slashes. Only a whole
// part ".." is refused: "a\..\b" fails, "a..b" passes.
bool SafeEntryName(const std::string& name) {
  if (name.empty() || name[0] == '/' || name[0] == '\\') return false;
  if (name.size() >= 2 && name[1] == ':') return false;  // a drive letter
  size_t p = 0;
  while (p <= name.size()) {
    size_t end = name.find_first_of("/\\", p);
    if (end == std::string::npos) end = name.size();
    std::string part = name.substr(p, end - p);
    if (part == "..") return false;
    if (part.find('\0') != std::string::npos) return false;
    p = end + 1;
  }
  return true;
}

Error StageZip(const std::string& zip_path, const std::string& folder) {
  int err = 0;
  std::unique_ptr<zip_t, decltype(&zip_discard)> z(zip_open(zip_path.c_str(), ZIP_RDONLY, &err), zip_discard);
  if (!z) return ex::New("updater: open ", zip_path, ": zip error ", err);
  zip_int64_t n = zip_get_num_entries(z.get(), 0);
  // Every name is checked before anything is written.
  for (zip_int64_t i = 0; i < n; i++) {
    const char* name = zip_get_name(z.get(), zip_uint64_t(i), ZIP_FL_ENC_RAW);
    if (!name || !SafeEntryName(name)) return ex::New("updater: archive entry ", name ? name : "?", " leaves the staging folder");
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    // Unix archives keep the file mode in the upper 16 bits. A link could lead a later entry's
    // write out of the folder.
    if (zip_file_get_external_attributes(z.get(), zip_uint64_t(i), 0, &opsys, &attr) == 0 && opsys == ZIP_OPSYS_UNIX &&
        S_ISLNK(attr >> 16)) {
      return ex::New("updater: archive entry ", name, " is a link");
    }
  }
  std::error_code ec;
  // Done after the checks, so a refused archive leaves the earlier staging folder in place.
  fs::remove_all(folder, ec);
  fs::create_directories(folder, ec);
  if (ec) return ex::New("updater: staging folder: ", ec.message());
  auto fail = [&](Error e) {
    fs::remove_all(folder, ec);
    return e;
  };
  for (zip_int64_t i = 0; i < n; i++) {
    std::string name = zip_get_name(z.get(), zip_uint64_t(i), ZIP_FL_ENC_RAW);
    for (auto& c : name) {
      if (c == '\\') c = '/';
    }
    fs::path out = fs::path(folder) / name;
    // SafeEntryName refused empty names, so back() is valid here.
    if (name.back() == '/') {
      fs::create_directories(out, ec);
      continue;
    }
    // An archive need not list its folders, so the parents are made for each file.
    fs::create_directories(out.parent_path(), ec);
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> f(zip_fopen_index(z.get(), zip_uint64_t(i), 0), zip_fclose);
    if (!f) return fail(ex::New("updater: archive entry ", name, ": cannot be read"));
    std::ofstream o(out, std::ios::binary | std::ios::trunc);
    char buf[65536];
    for (;;) {
      zip_int64_t got = zip_fread(f.get(), buf, sizeof buf);
      if (got < 0) return fail(ex::New("updater: archive entry ", name, ": cannot be read"));
      if (got == 0) break;
      o.write(buf, got);
    }
    // Closing flushes the buffer, so a full disk may show only now; the stream is therefore tested
    // after it.
    o.close();
    if (!o) return fail(ex::New("updater: write ", out.string()));
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    // Any execute bit gives 0755; the archive's other mode bits are not taken over.
    if (zip_file_get_external_attributes(z.get(), zip_uint64_t(i), 0, &opsys, &attr) == 0 && opsys == ZIP_OPSYS_UNIX &&
        (attr >> 16) & 0111) {
      ::chmod(out.c_str(), 0755);
    }
  }
  return {};
}

}  // namespace velkor::desktop::updater
