/*
 * Keeps the jump list in a desktop entry file: a list gathers link values in memory between
 * BeginList and CommitList, and the commit merges them into the entry as action groups.
 * DesktopShell hands out the lists, collections and links that callers fill. The old file is read
 * only at commit, so what others changed in its kept part until then is carried over. The new text
 * goes to a side file renamed over the entry, so a reader finds either the old entry or the new
 * one.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "desktop/appinfo/appinfo.h"
#include "desktop/jumplist/com.h"
#include "desktop/platform/autostart.h"
#include "json/unicode.h"

namespace velkor::desktop::jumplist::com {

namespace ex = common::exceptions;
namespace fs = std::filesystem;

// The sign alone decides, so positive codes count as success too. The cast keeps the bit pattern:
// kFail reads "HRESULT 0x80004005".
Error Check(HRESULT hr) {
  if (hr >= 0) return {};
  char buf[32];
  std::snprintf(buf, sizeof buf, "HRESULT 0x%08x", uint32_t(hr));
  return ex::New(buf);
}

std::u16string UTF16(const std::string& s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    size_t n = 1;
    char32_t c = json::DecodeRune(std::string_view(s).substr(i), &n);
    i += n;
    if (c == 0) return {};
    // Characters past the 16-bit range become a surrogate pair: U+1F600 less 0x10000 is 0xF600,
    // which gives 0xD83D and 0xDE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(char16_t(0xd800 + (c >> 10)));
      out.push_back(char16_t(0xdc00 + (c & 0x3ff)));
    } else {
      out.push_back(char16_t(c));
    }
  }
  return out;
}

std::string UTF8(const std::u16string& s) { return appinfo::UTF8FromUTF16(s); }

std::string DesktopFileFolder() {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data && *data == '/') return std::string(data) + "/applications";
  const char* home = std::getenv("HOME");
  if (home && *home) return std::string(home) + "/.local/share/applications";
  return "";
}

namespace {

// The actions part of an entry file: every "[Desktop Action …]" group and
// the "Actions=" key are ours; the rest of the file is kept.
std::string WithActions(const std::string& old, const std::vector<LinkValues>& links, const std::string& exec) {
  std::string main, line;
  std::istringstream in(old);
  bool in_action = false, any = false;
  while (std::getline(in, line)) {
    // Decided anew at each group header, so a foreign group after one of ours is kept.
    if (!line.empty() && line[0] == '[') in_action = line.rfind("[Desktop Action ", 0) == 0;
    if (in_action || line.rfind("Actions=", 0) == 0) continue;
    main += line + "\n";
    any = true;
  }
  // No line is left when the file is missing, empty or holds action groups alone; the key then
  // needs a fresh main group to go into.
  if (!any) {
    main = "[Desktop Entry]\nType=Application\nName=Velkor\nExec=" + platform::QuoteExecArg(exec) +
           "\nTerminal=false\n";
  }
  std::string names, groups;
  for (size_t i = 0; i < links.size(); i++) {
    std::string id = "jump-" + std::to_string(i);
    names += id + ";";
    // Values are one line each.
    auto one = [](std::string s) {
      for (auto& c : s) {
        if (c == '\n' || c == '\r') c = ' ';
      }
      return s;
    };
    // The arguments are quoted as a whole, so they reach the program as one argument:
    // "/opt/velkor/velkor" "--jump=ping".
    groups += "\n[Desktop Action " + id + "]\nName=" + one(UTF8(links[i].title)) +
              "\nExec=" + platform::QuoteExecArg(UTF8(links[i].path)) + " " +
              platform::QuoteExecArg(UTF8(links[i].arguments)) + "\n";
    if (!links[i].icon_path.empty()) groups += "Icon=" + one(UTF8(links[i].icon_path)) + "\n";
  }
  // "Actions=" belongs to the main group, which ends where the first other
  // group begins.
  size_t other = main.find("\n[", 1);
  std::string key = links.empty() ? "" : "Actions=" + names + "\n";
  if (other == std::string::npos) return main + key + groups;
  // The cut falls behind the newline, so the key gets a line of its own right before the next
  // group's header.
  return main.substr(0, other + 1) + key + main.substr(other + 1) + groups;
}

// Entries are taken and committed only while the list is open. Category names are dropped:
// categories and user tasks run together in the order they were added.
class DesktopList final : public CustomDestinationList {
 public:
  explicit DesktopList(std::string path) : path_(std::move(path)) {}
  HRESULT BeginList(std::shared_ptr<ObjectArray>* removed) override {
    pending_.clear();
    open_ = true;
    *removed = std::make_shared<VectorCollection>();
    return kOK;
  }
  HRESULT AppendCategory(const std::u16string&, const std::shared_ptr<ObjectArray>& items) override {
    return Take(items);
  }
  HRESULT AddUserTasks(const std::shared_ptr<ObjectArray>& items) override { return Take(items); }
  HRESULT CommitList() override {
    if (!open_) return kFail;
    // Closed before anything is written, so after a failed commit the caller has to begin again.
    open_ = false;
    std::error_code ec;
    fs::create_directories(fs::path(path_).parent_path(), ec);
    std::string old, exec;
    {
      std::ifstream in(path_, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      old = ss.str();
    }
    if (!pending_.empty()) exec = UTF8(pending_[0].path);
    std::string tmp = path_ + ".tmp";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << WithActions(old, pending_, exec);
      // Closing flushes, so a full disk shows in the check below while the old entry is still in
      // place.
      out.close();
      if (!out) return kFail;
    }
    ::chmod(tmp.c_str(), 0644);
    if (std::rename(tmp.c_str(), path_.c_str()) != 0) return kFail;
    return kOK;
  }
  HRESULT AbortList() override {
    open_ = false;
    pending_.clear();
    return kOK;
  }

 private:
  HRESULT Take(const std::shared_ptr<ObjectArray>& items) {
    if (!open_ || !items) return kFail;
    uint32_t n = 0;
    items->GetCount(&n);
    for (uint32_t i = 0; i < n; i++) {
      ShellLink* l = nullptr;
      if (items->GetAt(i, &l) < 0 || !l) continue;
      // The values are copied, so the links may change or go before the commit. Links of another
      // kind are passed over without an error.
      if (auto* v = dynamic_cast<ValueLink*>(l)) pending_.push_back(v->values());
    }
    return kOK;
  }
  std::string path_;
  bool open_ = false;
  std::vector<LinkValues> pending_;
};

class DesktopShell final : public Shell {
 public:
  explicit DesktopShell(std::string folder) : folder_(std::move(folder)) {}
  HRESULT CoInitializeEx() override { return kOK; }
  void CoUninitialize() override {}
  HRESULT CreateDestinationList(std::shared_ptr<CustomDestinationList>* out) override {
    // Looked up for each new list when no folder was given; with no usable environment variable
    // the creation fails.
    std::string folder = folder_.empty() ? DesktopFileFolder() : folder_;
    if (folder.empty()) return kFail;
    *out = std::make_shared<DesktopList>(folder + "/velkor.desktop");
    return kOK;
  }
  HRESULT CreateObjectCollection(std::shared_ptr<ObjectCollection>* out) override {
    *out = std::make_shared<VectorCollection>();
    return kOK;
  }
  HRESULT CreateShellLink(std::shared_ptr<ShellLink>* out) override {
    *out = std::make_shared<ValueLink>();
    return kOK;
  }

 private:
  std::string folder_;
};

}  // namespace

std::shared_ptr<Shell> DesktopFileShell(std::string folder) { return std::make_shared<DesktopShell>(std::move(folder)); }

}  // namespace velkor::desktop::jumplist::com
