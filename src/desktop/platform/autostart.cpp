/*
 * Turns launch at login on and off by writing or removing one desktop entry file. Enable, Disable
 * and IsEnabled each ask Path() for the location, so they agree on the file. No enabled flag is
 * kept in memory: the file's presence is the state.
 */
#include "desktop/platform/autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "common/exceptions/exceptions.h"
#include "service/filemanager/filemanager.h"

namespace velkor::desktop::platform {

namespace ex = common::exceptions;
namespace fs = std::filesystem;

std::string QuoteExecArg(const std::string& arg) {
  // The entry format reads a quoted argument with backslash escapes for
  // these four, and a "%" stands for a field code unless doubled.
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    // A line break would end the Exec line and let the rest of the argument be read as another
    // key, so it is dropped.
    if (c == '\n' || c == '\r') continue;
    out += c;
  }
  return out + "\"";
}

std::string DesktopEntry(const std::string& exec, const std::vector<std::string>& args) {
  std::string line = QuoteExecArg(exec);
  for (const auto& a : args) line += " " + QuoteExecArg(a);
  return "[Desktop Entry]\nType=Application\nName=Velkor\nExec=" + line +
         "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

Result<std::string> OwnExecutable() {
  std::error_code ec;
  // The error_code overload lets a failed read come back as an Error instead of an exception.
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return ex::Errno(ec.value());
  return p.string();
}

XDGAutostart::XDGAutostart(std::string dir, std::string exec) : dir_(std::move(dir)), exec_(std::move(exec)) {}

std::string XDGAutostart::Path() {
  std::string dir = dir_;
  if (dir.empty()) {
    std::string conf = service::filemanager::UserConfigDir();
    if (conf.empty()) return "";
    dir = conf + "/autostart";
  }
  return dir + "/velkor.desktop";
}

Error XDGAutostart::Enable(const std::vector<std::string>& args) {
  std::string path = Path();
  if (path.empty()) return ex::New("autostart: no configuration folder");
  std::string exec = exec_;
  if (exec.empty()) {
    auto own = OwnExecutable();
    if (!own.Ok()) return ex::Extend(own.Err(), "autostart");
    exec = own.Value();
  }
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (ec) return ex::Errno(ec.value());
  // The temporary file sits in the target's own folder, so the rename stays on one file system and
  // replaces the old entry in one step; a reader never sees half an entry.
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << DesktopEntry(exec, args);
    // Closing flushes the buffer, so a late write failure such as a full disk shows in the check
    // that follows.
    out.close();
    if (!out) return ex::New("autostart: write " + tmp);
  }
  ::chmod(tmp.c_str(), 0644);
  if (std::rename(tmp.c_str(), path.c_str()) != 0) return ex::Errno(errno);
  return {};
}

Error XDGAutostart::Disable() {
  std::string path = Path();
  if (path.empty()) return {};
  // An entry that is already gone counts as success, so Disable can be repeated.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return ex::Errno(errno);
  return {};
}

Result<bool> XDGAutostart::IsEnabled() {
  std::string path = Path();
  if (path.empty()) return ex::New("autostart: no configuration folder");
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  // Only a missing file means disabled; other failures, such as a folder that cannot be searched,
  // are reported as errors.
  if (errno == ENOENT) return false;
  return ex::Errno(errno);
}

}  // namespace velkor::desktop::platform
