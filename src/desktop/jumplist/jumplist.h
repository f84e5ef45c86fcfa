// The program's jump list: a first category with overview, internet ping
// and settings, then favourite and recent titles, each entry starting the
// program with "--jump=" and its target. One refresh task per process keeps
// the ping figure current every 30 s and rewrites the shell's list only when
// it changed; the pending target waits for the front end to take it.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/exceptions/exceptions.h"
#include "desktop/jumplist/com.h"
#include "desktop/jumplist/icons.h"
#include "json/json.h"
#include "runtime/clock.h"

namespace velkor::desktop::jumplist {

struct JumpListLabels {
  std::string General, Overview, Settings, Favorites, Recent, InternetPing, InternetPingNone;
};
void JSONDescribe(json::Record<JumpListLabels>& r);
struct JumpListTitle {
  std::string ID, Name, IconURL;
};
void JSONDescribe(json::Record<JumpListTitle>& r);
struct JumpListContent {
  JumpListLabels Labels;
  std::string PingIcon, SettingsIcon;
  std::vector<JumpListTitle> Favorites, Recent;
};
void JSONDescribe(json::Record<JumpListContent>& r);

struct JumpItem {
  std::string Title, Target, Icon;
  int IconIndex = 0;
};
struct JumpCategory {
  std::string Name;
  std::vector<JumpItem> Items;
};

// The milliseconds and whether the figure is known.
using PingFunc = std::function<std::pair<int32_t, bool>()>;

std::string JumpPingText(int32_t ms, bool known, const JumpListLabels& labels);
std::vector<JumpCategory> JumpCategories(const std::string& ping_text, const std::string& exe,
                                         const std::map<std::string, std::string>& icons,
                                         const JumpListContent& content);
std::map<std::string, std::string> JumpIcons(const std::string& folder, const JumpListContent& content,
                                             const Fetcher& fetch, runtime::Clock& clock);
// The categories' text form; equal texts mean an unchanged list.
std::string CategoriesText(const std::vector<JumpCategory>& categories);

// Builds the shell's list; AbortList runs on every way out before the
// commit.
Error ApplyJumpList(com::Shell& shell, const std::string& exe, const std::vector<JumpCategory>& categories);

class JumpListManager {
 public:
  struct Options {
    std::shared_ptr<com::Shell> shell;   // DesktopFileShell() when unset
    std::string exe;                     // this program's path when empty
    std::string icon_folder;             // "<configuration>/velkor/jumplist" when empty
    runtime::Clock* clock = nullptr;     // the system clock when unset
    Fetcher fetch;                       // an HTTP GET with a 10 s limit when unset
    // Tests: each pass of the refresh task, after it applied (or not).
    std::function<void()> refreshed;
  };
  explicit JumpListManager(Options options);
  // Ends the refresh task (the process-wide one lives until exit).
  ~JumpListManager();
  JumpListManager(const JumpListManager&) = delete;
  JumpListManager& operator=(const JumpListManager&) = delete;

  void Set(PingFunc ping, const JumpListContent& content);
  void SetPending(const std::string& target);
  std::string TakePending();

  struct State;  // the fields the task, the callers and the ticker share

 private:
  void Run();

  Options options_;
  std::shared_ptr<State> st_;  // shared with the ticker's callbacks
  std::thread thread_;
};

// The program's one manager.
JumpListManager& ProcessJumpList();

}  // namespace velkor::desktop::jumplist
