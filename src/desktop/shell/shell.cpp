/*
 * Drives the program from start-up to exit through callbacks that reach the shell by weak
 * references. Start builds the main window, then the tray, and their events come back into the
 * methods here. Two flags steer the ending: closing the main window merely hides it until
 * quitting_ is set, and QuitApp does nothing until quit_set_ is. The auxiliary windows go through
 * OpenAux and CloseAux and share the focus table with the main window.
 */
#include "desktop/shell/shell.h"
#include "desktop/shell/updates.h"

#include <execinfo.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "common/exceptions/exceptions.h"
#include "crashlog/crashlog.h"
#include "desktop/platform/assets.h"
#include "desktop/shell/encode.h"
#include "data/fwd.h"
#include "desktop/shell/version.h"
#include "json/json.h"

namespace velkor::desktop::shell {

namespace ex = common::exceptions;

// The client settings' launch-at-login choice (methods_settings.cpp).
void ApplyLaunchAtLogin(platform::Autostart& autostart, const std::string& devserver_url,
                        const ::data::ClientSettings& settings);

platform::WindowOptions MainWindowOptions(bool hidden) {
  platform::WindowOptions o;
  o.name = "main";
  o.title = "Velkor";
  o.width = 1200;
  o.height = 800;
  o.min_width = 400;
  o.min_height = 800;
  o.url = "/#/start-service";
  o.frameless = true;
  o.resizable = true;
  o.background = {10, 10, 10, 255};
  o.hidden = hidden;
  return o;
}

platform::WindowOptions AdminToolsOptions() {
  platform::WindowOptions o;
  o.name = "admin-tools";
  o.title = "Admin Tools";
  o.width = 1100;
  o.height = 800;
  o.min_width = 800;
  o.min_height = 600;
  o.frameless = true;
  o.url = "/#/admin/connections";
  o.background = {10, 10, 10, 255};
  return o;
}

platform::WindowOptions LatencyOverlayOptions() {
  platform::WindowOptions o;
  o.name = "latency-overlay";
  o.title = "Latency";
  o.width = 340;
  o.height = 190;
  o.min_width = 220;
  o.min_height = 120;
  o.always_on_top = true;
  o.frameless = true;
  o.url = "/#/latency-overlay";
  o.transparent = true;
  o.background = {18, 18, 18, 230};
  return o;
}

// Members are initialised in declaration order, options_ before drafts_, so drafts_ has to read
// options_: the parameter has been moved from by then.
Shell::Shell(ShellOptions options) : options_(std::move(options)), drafts_(options_.drafts_path, options_.clock) {}

Shell::~Shell() = default;

void Shell::Attach(std::shared_ptr<platform::App> app) { app_ = std::move(app); }
void Shell::SetService(std::shared_ptr<Service> service) { service_ = std::move(service); }

std::shared_ptr<adapter::Coordinator> Shell::Coordinator() {
  if (options_.coordinator) return options_.coordinator();
  return service_ ? service_->coordinator() : nullptr;
}

// weak_from_this gives an empty pointer unless a shared_ptr already owns the shell, so that must
// be so before this is called. Once the shell is gone, a call gets a failed reply, should_quit
// answers true so as not to hold up the exit, and the other hooks do nothing.
platform::AppOptions Shell::FrameworkHooks() {
  std::weak_ptr<Shell> weak = weak_from_this();
  platform::AppOptions o;
  o.name = "Velkor";
  o.call = [weak](uint32_t id, std::string_view args) {
    auto s = weak.lock();
    return s ? s->Call(id, args) : platform::Reply{false, "", "the program is ending"};
  };
  o.should_quit = [weak] {
    auto s = weak.lock();
    return !s || s->ShouldQuit();
  };
  o.started = [weak] {
    if (auto s = weak.lock()) s->Started();
  };
  o.theme_changed = [weak](bool dark) {
    if (auto s = weak.lock()) s->ThemeChanged(dark);
  };
  return o;
}

void Shell::Start(const StartArgs& args) {
  // No event is sent for a start-up target, since no window exists yet; the target is kept as
  // pending instead.
  if (!args.jump.empty()) {
    JumpList().SetPending(args.jump);
    if (options_.open_jump) options_.open_jump(args.jump);
  }
  start_hidden_.store(args.minimized);
  DisableAutostartIfDev();
  StartPrintScreenBridge();

  auto w = app_->NewWindow(MainWindowOptions(start_hidden_.load()));
  {
    std::lock_guard lock(window_mu_);
    window_ = w;
  }
  // Entered in the focus table before the events are set, so that a FocusWindow call ahead of the
  // ready event is held back for it.
  TrackWindowReady(w);
  std::weak_ptr<Shell> weak = weak_from_this();
  platform::WindowEvents e;
  // True lets the window close, false keeps it. Unless the shell is quitting or gone, the window
  // is hidden and lives on, so the tray's Open can show it again.
  e.closing = [weak, w = std::weak_ptr<platform::Window>(w)] {
    auto s = weak.lock();
    if (!s || s->Quitting()) return true;
    if (auto win = w.lock()) win->Hide();
    return false;
  };
  e.activated = [weak, w = std::weak_ptr<platform::Window>(w)] {
    auto s = weak.lock();
    auto win = w.lock();
    if (!s || !win) return;
    std::lock_guard lock(s->window_mu_);
    s->window_ = win;
  };
  e.focus = [weak](bool focused) {
    auto s = weak.lock();
    if (!s) return;
    s->window_lost_focus_.store(!focused);
    if (s->service_) s->service_->SetWindowFocused(focused);  // applies the UI background rule
  };
  e.maximised = [weak](bool maximised) {
    if (auto s = weak.lock()) s->EmitJSON("WindowMaximised", maximised ? "true" : "false");
  };
  e.ready = [weak, id = w->ID(), w = std::weak_ptr<platform::Window>(w)] {
    if (auto s = weak.lock()) s->WindowReady(id, w.lock());
  };
  e.key = [weak](const platform::KeyEvent& k) {
    auto s = weak.lock();
    return s && s->OnKey(k);
  };
  w->SetEvents(std::move(e));

  platform::TrayOptions t;
  t.label = "Velkor";
  if (auto a = platform::FindAsset("assets/images/icons/light/warning.png")) t.light_icon = std::string(a->data);
  if (auto a = platform::FindAsset("assets/images/icons/dark/warning.png")) t.dark_icon = std::string(a->data);
  auto open = [weak] {
    auto s = weak.lock();
    if (!s) return;
    if (auto win = s->MainWindow()) {
      win->Show();
      s->FocusWindow(win);
    }
  };
  t.menu.push_back({"Open", open});
  std::string channel = Channel(options_.version);
  // Decided once, from the channel alone: an administrator on another channel gets no tray entry,
  // though OpenAdminTools would still let them in.
  if (channel == "dev" || channel == "alpha") {
    t.menu.push_back({"Admin Tools", [weak] {
                        if (auto s = weak.lock()) s->OpenAdminTools();
                      }});
  }
  t.menu.push_back({"Quit", [weak] {
                      if (auto s = weak.lock()) s->QuitSequence();
                    }});
  t.clicked = open;
  auto tray = app_->NewTray(std::move(t));
  {
    std::lock_guard lock(window_mu_);
    tray_ = tray;
  }
  quit_set_.store(true);

  // The updater's state changes and download progress, for the frame's
  // update notice.
  if (auto u = options_.updates) {
    u->OnProgress([weak](const updater::UpdateProgress& p) {
      auto s = weak.lock();
      if (!s) return;
      if (auto j = json::Marshal(p); j.Ok()) s->EmitJSON("update-progress", j.Value());
    });
  }
}

void Shell::Started() {
  if (auto u = options_.updates; u && u->Status().State != "disabled") {
    std::thread([u] { (void)u->CheckAndDownload(); }).detach();  // logs its own failures
    StartUpdatePoll(u, options_.version, options_.clock ? *options_.clock : runtime::SystemClock());
  }
  if (!service_) return;
  if (Error err = service_->StartBootstrapLocalProxy()) {
    std::printf("localproxy bootstrap on start: %s\n", err.Text().c_str());
    std::fflush(stdout);
  }
}

void Shell::ThemeChanged(bool dark) {
  // EmitJSON passes its text on as it is, so the inner quotes are needed to make the value a JSON
  // string.
  EmitJSON("theme", dark ? "\"dark\"" : "\"light\"");
  if (auto w = MainWindow()) w->SetBackground(dark ? platform::RGBA{18, 18, 18, 255} : platform::RGBA{245, 245, 245, 255});
}

// A quit request normally hides the main window and is refused. It is granted when a quit is
// already under way, or when an update waits, as told by either the update_ready function or the
// updater's "ready" state.
bool Shell::ShouldQuit() {
  if (quitting_.load()) return true;
  bool staged = options_.updates && options_.updates->Status().State == "ready";
  if ((options_.update_ready && options_.update_ready()) || staged) {
    // Set before the service is stopped, so that a close event arriving meanwhile is let through
    // and not turned into a hide.
    quitting_.store(true);
    if (service_) {
      (void)service_->StopLocalProxy();
      (void)service_->StopService();
    }
    return true;
  }
  if (auto w = MainWindow()) w->Hide();
  return false;
}

void Shell::SecondInstance(const std::vector<std::string>& args) {
  if (auto w = MainWindow()) {
    w->Show();
    w->Restore();
    FocusWindow(w);
  }
  // The first argument is dropped as the program's name, and the empty check keeps begin() + 1
  // within the list: {"velkor", "x"} leaves {"x"}. Only the jump target of the parsed result is
  // used, so a minimized flag has no effect here.
  std::vector<std::string> rest(args.empty() ? args.begin() : args.begin() + 1, args.end());
  StartArgs parsed = ParseStartArgs(rest);
  OpenJumpTarget(parsed.jump);
}

void Shell::OpenJumpTarget(const std::string& target) {
  if (target.empty()) return;
  JumpList().SetPending(target);
  if (options_.open_jump) options_.open_jump(target);
  Emit("jump-list-open", std::any());
}

jumplist::JumpListManager& Shell::JumpList() {
  return options_.jump_list ? *options_.jump_list : jumplist::ProcessJumpList();
}

discord::Presence& Shell::Presence() { return options_.presence ? *options_.presence : discord::ProcessPresence(); }

std::pair<int32_t, bool> Shell::InternetPing() {
  auto c = Coordinator();
  auto* r = adapter::OptionalOf(c).internet_ping;
  if (!r) return {0, false};
  auto ms = r->BestInternetPing();
  // The flag tells a measured 0, {0, true}, from no measurement, {0, false}.
  return ms ? std::pair<int32_t, bool>{*ms, true} : std::pair<int32_t, bool>{0, false};
}

void Shell::Emit(std::string_view event, std::any value) { EmitJSON(event, EncodeEventValue(event, value)); }

void Shell::EmitJSON(std::string_view event, std::string_view json) {
  if (app_) app_->Emit(event, json);
}

void Shell::OnPanic(const std::string& error) {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::string full;
  // The names come as one allocated block, so a single free releases them all. On null the trace
  // stays empty and the report is still made.
  if (char** names = ::backtrace_symbols(frames, n)) {
    for (int i = 0; i < n; i++) full += std::string(names[i]) + "\n";
    std::free(names);
  }
  // Keeps the first three lines by finding three newlines in turn: in "a\nb\nc\nd\n" they are at
  // 1, 3 and 5, so five characters remain. With only two lines the last search finds nothing and
  // the whole text is kept.
  std::string brief = full.substr(0, full.find('\n', full.find('\n', full.find('\n') + 1) + 1));
  std::time_t now = std::chrono::system_clock::to_time_t(
      options_.clock ? options_.clock->Wall() : runtime::SystemClock().Wall());
  char when[64];
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S%z", std::localtime(&now));
  std::printf("*** There was a panic! ***\n");
  std::printf("Time: %s\n", when);
  std::printf("Error: %s\n", error.c_str());
  std::printf("Stacktrace: %s\n", brief.c_str());
  Error err = options_.write_panic ? options_.write_panic(error, full) : crashlog::WritePanic(error, full);
  if (err) std::printf("Failed to save the crash: %s\n", err.Text().c_str());
  std::fflush(stdout);
}

// The sequence gets a thread of its own, so the caller does not wait for the service to stop.
// Holding self keeps the shell alive throughout.
void Shell::QuitApp() {
  if (!quit_set_.load()) return;
  std::thread([self = shared_from_this()] { self->QuitSequence(); }).detach();
}

void Shell::QuitSequence() {
  // Has to come first: the closing handler reads this flag and would otherwise hide the window in
  // answer to the Close below.
  quitting_.store(true);
  if (service_) {
    (void)service_->StopLocalProxy();
    (void)service_->StopService();
  }
  std::shared_ptr<platform::Window> w;
  std::shared_ptr<platform::Tray> tray;
  {
    // Copied under the lock but used after it, because the window's activated handler takes
    // window_mu_ too.
    std::lock_guard lock(window_mu_);
    w = window_;
    tray = tray_;
  }
  if (w) w->Close();
  if (tray) tray->Remove();
  if (app_) {
    auto app = app_;
    app->OnUIThread([app] { app->Destroy(); });
  }
  if (options_.exit) {
    options_.exit(0);
  } else {
    std::fflush(stdout);
    std::exit(0);
  }
}

// The new process is started before this one quits, so a failed start returns its error and leaves
// the program running. With pid 4321 the default start passes "--after-exit=4321".
Error Shell::RestartApp() {
  int pid = static_cast<int>(::getpid());
  Error err;
  if (options_.restart) {
    err = options_.restart(pid);
  } else {
    auto exe = platform::OwnExecutable();
    err = exe.Ok() ? SpawnDetached(exe.Value(), {"--after-exit=" + std::to_string(pid)}) : exe.Err();
  }
  if (err) return ex::Cause(err, "restart");
  QuitApp();
  return {};
}

std::shared_ptr<platform::Window> Shell::MainWindow() {
  std::lock_guard lock(window_mu_);
  return window_;
}

void Shell::FocusWindow(const std::shared_ptr<platform::Window>& w) {
  if (!w) return;
  bool now = true;
  {
    std::lock_guard lock(focus_mu_);
    auto it = focus_.find(w->ID());
    // A window missing from the table is focused at once. One that is tracked but not ready has
    // the request noted, and several requests end in one Focus.
    if (it != focus_.end() && !it->second.ready) {
      it->second.pending = true;
      now = false;
    }
  }
  if (now) w->Focus();
}

void Shell::TrackWindowReady(const std::shared_ptr<platform::Window>& w) {
  std::lock_guard lock(focus_mu_);
  focus_.try_emplace(w->ID());
}

void Shell::WindowReady(uint32_t id, const std::shared_ptr<platform::Window>& w) {
  bool was_pending;
  {
    std::lock_guard lock(focus_mu_);
    // Both flags change in one locked step, so a FocusWindow call either marks pending earlier and
    // is honoured below, or finds the window ready and focuses it itself.
    FocusState& st = focus_[id];
    was_pending = st.pending;
    st.ready = true;
    st.pending = false;
  }
  if (was_pending && w) w->Focus();
}

// Auxiliary windows.

bool Shell::AdminToolsEnabled() {
  std::string channel = Channel(options_.version);
  if (channel == "dev" || channel == "alpha") return true;
  auto c = Coordinator();
  return c && c->UserAccount().IsAdmin();
}

std::shared_ptr<platform::Window> Shell::OpenAux(std::mutex& mu, std::shared_ptr<platform::Window>& slot,
                                                 const platform::WindowOptions& options,
                                                 std::function<void()> on_closed) {
  std::lock_guard lock(mu);
  // The framework's lookup, not the slot, decides whether the window exists, so opening it again
  // reuses it along with its handlers.
  auto w = app_->GetWindow(options.name);
  if (!w) {
    w = app_->NewWindow(options);
    TrackWindowReady(w);
    std::weak_ptr<Shell> weak = weak_from_this();
    platform::WindowEvents e;
    e.closed = [weak, &mu, &slot, on_closed] {
      // mu and slot are members of the shell, captured by reference, so they may be touched only
      // while s keeps it alive.
      auto s = weak.lock();
      if (!s) return;
      {
        std::lock_guard lock(mu);
        slot.reset();
      }
      on_closed();
    };
    e.ready = [weak, id = w->ID(), ww = std::weak_ptr<platform::Window>(w)] {
      if (auto s = weak.lock()) s->WindowReady(id, ww.lock());
    };
    e.key = [weak](const platform::KeyEvent& k) {
      auto s = weak.lock();
      return s && s->OnKey(k);
    };
    w->SetEvents(std::move(e));
  }
  slot = w;
  w->Show();
  FocusWindow(w);
  return w;
}

// Close is called after the lock is released because the closed handler takes the same mutex,
// which one thread cannot lock twice.
void Shell::CloseAux(std::mutex& mu, std::shared_ptr<platform::Window>& slot, const std::string& name) {
  std::shared_ptr<platform::Window> w;
  {
    std::lock_guard lock(mu);
    w = slot ? slot : app_->GetWindow(name);
  }
  if (w) w->Close();
}

bool Shell::AuxOpen(const std::string& name) {
  if (!app_) return false;
  auto w = app_->GetWindow(name);
  return w && w->IsVisible();
}

void Shell::OpenAdminTools() {
  if (!app_ || !AdminToolsEnabled()) return;
  std::weak_ptr<Shell> weak = weak_from_this();
  OpenAux(admin_mu_, admin_, AdminToolsOptions(), [weak] {
    auto s = weak.lock();
    if (!s) return;
    s->EndDrafting();
    s->EmitJSON("admin-tools-closed", "null");
  });
  EmitJSON("admin-tools-opened", "null");
}

void Shell::CloseAdminTools() {
  if (!app_) return;
  // Done here as well as in the closed handler, so that drafting ends even when there is no window
  // to close.
  EndDrafting();
  CloseAux(admin_mu_, admin_, "admin-tools");
}

bool Shell::IsAdminToolsOpen() { return AuxOpen("admin-tools"); }

void Shell::OpenLatencyOverlay() {
  if (!app_) return;
  std::weak_ptr<Shell> weak = weak_from_this();
  OpenAux(overlay_mu_, overlay_, LatencyOverlayOptions(), [weak] {
    auto s = weak.lock();
    if (!s) return;
    // Tied to the closed event and not to CloseLatencyOverlay, so the service is also told when
    // the user closes the window directly.
    if (s->service_) s->service_->SetOverlayOpen(false);
    s->EmitJSON("latency-overlay-closed", "null");
  });
  if (service_) service_->SetOverlayOpen(true);
  EmitJSON("latency-overlay-opened", "null");
}

void Shell::CloseLatencyOverlay() {
  if (!app_) return;
  CloseAux(overlay_mu_, overlay_, "latency-overlay");
}

bool Shell::IsLatencyOverlayOpen() { return AuxOpen("latency-overlay"); }

void Shell::SetLatencyOverlayAlwaysOnTop(bool on) {
  if (!app_) return;
  if (auto w = app_->GetWindow("latency-overlay")) w->SetAlwaysOnTop(on);
}

Error Shell::OpenEmojiPanel() {
  // No system emoji panel to open on Linux: the request is counted.
  emoji_panel_++;
  return {};
}

// The print-screen bridge: our windows' key events stand in for the
// system-wide hook, so "own window in front" is the event coming from one of
// them. No global grab: the bridge acts only while our window is in front,
// and an X11 grab would keep the key from every other program.

void Shell::StartPrintScreenBridge() {
  // The exchange lets only the first call through, so a start after StopPrintScreenBridge leaves
  // the bridge off.
  if (hook_used_.exchange(true)) return;
  hook_installed_.store(true);
}

void Shell::StopPrintScreenBridge() { hook_installed_.store(false); }

bool Shell::OnKey(const platform::KeyEvent& key) {
  if (!hook_installed_.load()) return false;
  constexpr uint32_t kPrintScreen = 44;
  if (key.vk != kPrintScreen || key.system || key.shift || key.control || key.alt) return false;
  // Counted on release, so a held key that repeats its down event starts one clip: three downs and
  // one up add 1. The downs are still claimed as handled by the return below.
  if (!key.down) {
    screen_clips_++;
    if (options_.screen_clip) std::thread(options_.screen_clip).detach();
  }
  return true;
}

// Launch at login.

void Shell::DisableAutostartIfDev() {
  if (!options_.devserver_url.empty() && options_.autostart) (void)options_.autostart->Disable();
}

// Does nothing unless the app, an autostart, a coordinator and its settings are all there.
void Shell::ApplyStartupSettings() {
  auto c = Coordinator();
  if (!app_ || !options_.autostart || !c) return;
  auto settings = c->ClientSettings().GetClientSettings();
  if (!settings) return;
  ApplyLaunchAtLogin(*options_.autostart, options_.devserver_url, *settings);
}

bool Shell::IsLaunchOnStartupEnabled() {
  // With a development front end the answer is no without asking the system; a failed query below
  // also counts as no.
  if (!options_.devserver_url.empty() || !options_.autostart) return false;
  auto on = options_.autostart->IsEnabled();
  return on.Ok() && on.Value();
}

// Capture is stopped before the overrides are cleared, so the clearing does not happen with a
// capture still on.
void Shell::EndDrafting() {
  if (auto c = Coordinator()) {
    c->Drafts().StopDraftCapture();
    c->Drafts().ClearProfileOverrides();
  }
}

}  // namespace velkor::desktop::shell
