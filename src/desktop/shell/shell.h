// The desktop program around the service object: the main window and its
// events, the tray, the quit question and quit sequence, the second-launch
// hand-over, focus after a window's front end is ready, the two auxiliary
// windows and the admin gate, the print-screen bridge's decision, launch at
// login, the drafts, and the front end's calls (methods.h) and events. It
// sees the framework only through platform::App, so tests drive it over
// the headless backend.
//
// Locking: focus_mu_ guards the focus table, admin_mu_ and overlay_mu_ the
// remembered auxiliary windows; each is held only for its lookup or update,
// never around a framework call. The flags are atomic.
#pragma once

#include <any>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/exceptions/error.h"
#include "desktop/discord/presence.h"
#include "desktop/jumplist/jumplist.h"
#include "desktop/platform/autostart.h"
#include "desktop/platform/framework.h"
#include "desktop/service.h"
#include "desktop/shell/drafts.h"
#include "desktop/shell/startup.h"
#include "desktop/updater/updater.h"
#include "runtime/clock.h"

namespace velkor::desktop::shell {

inline constexpr const char* kInstanceID = "com.velkor";

platform::WindowOptions MainWindowOptions(bool hidden);

// Launch at login as the settings say: on (with "--minimized" when asked)
// only when launch_on_startup is true and no development front end is set.
void ApplyLaunchAtLogin(platform::Autostart& autostart, const std::string& devserver_url, std::optional<bool> on,
                        std::optional<bool> minimized);
platform::WindowOptions AdminToolsOptions();
platform::WindowOptions LatencyOverlayOptions();

struct ShellOptions {
  std::string version = "0.0.0-dev";  // the program's version text
  std::string devserver_url;          // "FRONTEND_DEVSERVER_URL"
  std::shared_ptr<platform::Autostart> autostart;  // null: none
  std::string drafts_path;                         // empty: the configuration folder's
  runtime::Clock* clock = nullptr;
  // RestartApp's start of the new process (given our pid); default: this
  // program with "--after-exit=" and the pid, detached.
  std::function<Error(int pid)> restart;
  // Ends the process (the quit sequence's last step); default: exit.
  std::function<void(int code)> exit;
  // Told of every jump target the program starts or is reopened with.
  std::function<void(const std::string& target)> open_jump;
  // The jump list and the chat presence; default: the process's own.
  std::shared_ptr<jumplist::JumpListManager> jump_list;
  std::shared_ptr<discord::Presence> presence;
  // The updater (InitUpdater); null: updates are not available.
  std::shared_ptr<updater::UpdateService> updates;
  // Starts the system's screen-clip tool (the GTK program's is the desktop
  // portal's interactive screenshot); run on a task of its own. Without one
  // a Print Screen is only counted.
  std::function<void()> screen_clip;
  // The updater: whether one is set up and holds a downloaded update.
  std::function<bool()> update_ready;
  // For tests: the coordinator in place of the running engine's.
  std::function<std::shared_ptr<adapter::Coordinator>()> coordinator;
  // Where panic records go; default: the process's crash records.
  std::function<Error(const std::string& error, const std::string& stack)> write_panic;
};

class Shell final : public App, public std::enable_shared_from_this<Shell> {
 public:
  explicit Shell(ShellOptions options);
  ~Shell() override;

  // The framework and the service; both before Start.
  void Attach(std::shared_ptr<platform::App> app);
  void SetService(std::shared_ptr<Service> service);
  std::shared_ptr<Service> service() { return service_; }
  std::shared_ptr<platform::App> app() { return app_; }

  // Start-up steps after the service exists: jump target, hidden start,
  // autostart off for a development front end, the print-screen bridge,
  // the main window with its events, the tray.
  void Start(const StartArgs& args);
  // The framework's hooks.
  platform::AppOptions FrameworkHooks();
  void Started();
  void ThemeChanged(bool dark);
  bool ShouldQuit();
  void SecondInstance(const std::vector<std::string>& args);

  // Events of the service and the coordinator (App).
  void Emit(std::string_view event, std::any value) override;
  void EmitJSON(std::string_view event, std::string_view json);

  // The front end's calls (methods.cpp).
  platform::Reply Call(uint32_t id, std::string_view args);
  // A panic that reached the framework: reported on standard output and
  // kept as a panic record.
  void OnPanic(const std::string& error);

  // Quitting.
  void QuitApp();
  void QuitSequence();
  Error RestartApp();
  bool Quitting() const { return quitting_.load(); }

  // Windows.
  std::shared_ptr<platform::Window> MainWindow();
  void FocusWindow(const std::shared_ptr<platform::Window>& w);
  void TrackWindowReady(const std::shared_ptr<platform::Window>& w);
  void WindowReady(uint32_t id, const std::shared_ptr<platform::Window>& w);
  bool WindowLostFocus() const { return window_lost_focus_.load(); }

  // Auxiliary windows.
  bool AdminToolsEnabled();
  void OpenAdminTools();
  void CloseAdminTools();
  bool IsAdminToolsOpen();
  void OpenLatencyOverlay();
  void CloseLatencyOverlay();
  bool IsLatencyOverlayOpen();
  void SetLatencyOverlayAlwaysOnTop(bool on);
  Error OpenEmojiPanel();
  int EmojiPanelOpened() const { return emoji_panel_.load(); }

  // The print-screen bridge.
  void StartPrintScreenBridge();
  void StopPrintScreenBridge();
  bool OnKey(const platform::KeyEvent& key);
  int ScreenClipsStarted() const { return screen_clips_.load(); }

  // Launch at login.
  void DisableAutostartIfDev();
  void ApplyStartupSettings();
  bool IsLaunchOnStartupEnabled();

  // The jump list: a reopening's target waits for the front end.
  jumplist::JumpListManager& JumpList();
  void OpenJumpTarget(const std::string& target);
  discord::Presence& Presence();
  // The coordinator's best internet ping, when it reports one.
  std::pair<int32_t, bool> InternetPing();

  // Drafts.
  DraftsStore& Drafts() { return drafts_; }
  void EndDrafting();

  const ShellOptions& Options() const { return options_; }
  std::string Version() const { return options_.version; }
  std::shared_ptr<adapter::Coordinator> Coordinator();

 private:
  struct FocusState {
    bool ready = false;
    bool pending = false;
  };
  std::shared_ptr<platform::Window> OpenAux(std::mutex& mu, std::shared_ptr<platform::Window>& slot,
                                            const platform::WindowOptions& options, std::function<void()> on_closed);
  void CloseAux(std::mutex& mu, std::shared_ptr<platform::Window>& slot, const std::string& name);
  bool AuxOpen(const std::string& name);

  const ShellOptions options_;
  std::shared_ptr<platform::App> app_;
  std::shared_ptr<Service> service_;
  DraftsStore drafts_;

  std::atomic<bool> quitting_{false};
  std::atomic<bool> start_hidden_{false};
  std::atomic<bool> window_lost_focus_{false};
  std::atomic<bool> quit_set_{false};  // the quit sequence exists (the tray was built)

  std::mutex window_mu_;
  std::shared_ptr<platform::Window> window_;  // guarded by window_mu_
  std::shared_ptr<platform::Tray> tray_;      // guarded by window_mu_

  std::mutex focus_mu_;
  std::map<uint32_t, FocusState> focus_;  // guarded by focus_mu_

  std::mutex admin_mu_;
  std::shared_ptr<platform::Window> admin_;  // guarded by admin_mu_
  std::mutex overlay_mu_;
  std::shared_ptr<platform::Window> overlay_;  // guarded by overlay_mu_

  std::atomic<bool> hook_installed_{false};
  std::atomic<bool> hook_used_{false};  // installed once per process
  std::atomic<int> screen_clips_{0};
  std::atomic<int> emoji_panel_{0};
};

}  // namespace velkor::desktop::shell
