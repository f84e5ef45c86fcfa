/*
 * Drives the shell over the headless framework, where windows, tray and events can be inspected in
 * memory. Most tests build a Fixture with a version, optional coordinator roles and adjusted
 * options, act as the user, the tray or a second process, and then compare window state, the event
 * list and the recorded exit code or jumps. Tests about quitting and restarting also allow for
 * work that ends on another thread. The StartArgs group needs no shell: it checks argument
 * parsing, installing, waiting for a process and the profiling address, partly with real child
 * processes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <thread>

#include "coordinator/optimize/ifaceruns.h"
#include "desktop/platform/bridge.h"
#include "desktop/shell/shell.h"
#include "desktop/shell/shell_testing.h"
#include "desktop/shell/startup.h"
#include "desktop/shell/updates.h"

namespace velkor::desktop::shell {
namespace {

using testing::FakeRoles;
using testing::Fixture;

// The version alone decides the tray here: dev and alpha builds get "Admin Tools", while a beta
// and a plain release do not. The second half starts minimized and follows the main window until
// the tray opens it.
TEST(Start, MainWindowAndTrayPerChannel) {
  struct Case {
    std::string version;
    std::vector<std::string> tray;
  } cases[] = {
      {"v0.1.3-beta.15", {"Open", "Quit"}},
      {"1.2.0", {"Open", "Quit"}},
      {"v0.2.0-dev", {"Open", "Admin Tools", "Quit"}},
      {"v0.2.0-alpha.3", {"Open", "Admin Tools", "Quit"}},
  };
  for (const auto& c : cases) {
    // The version goes into the shell's options at construction, so each case needs a fixture of
    // its own.
    Fixture f(c.version);
    f.shell->Start({});
    EXPECT_EQ(f.app->LastTray()->Labels(), c.tray) << c.version;
    EXPECT_EQ(f.app->LastTray()->Options().label, "Velkor");
    EXPECT_FALSE(f.app->LastTray()->Options().light_icon.empty());
    EXPECT_FALSE(f.app->LastTray()->Options().dark_icon.empty());
  }
  Fixture f;
  f.shell->Start({.minimized = true, .jump = "overview"});
  auto w = f.Main();
  ASSERT_TRUE(w);
  const auto& o = w->Options();
  EXPECT_EQ(o.url, "/#/start-service");
  EXPECT_EQ(o.title, "Velkor");
  EXPECT_EQ(std::make_pair(o.width, o.height), std::make_pair(1200, 800));
  EXPECT_EQ(std::make_pair(o.min_width, o.min_height), std::make_pair(400, 800));
  EXPECT_TRUE(o.frameless);
  EXPECT_EQ(o.background, (platform::RGBA{10, 10, 10, 255}));
  EXPECT_FALSE(w->IsVisible());  // "--minimized"
  // The start's jump target goes straight to the open_jump callback, even though the window is
  // still hidden.
  EXPECT_EQ(f.jumps, std::vector<std::string>{"overview"});
  // Focus is held back until the window's runtime is ready, so without this call the focus count
  // below would still be 0.
  w->RuntimeReady();
  ASSERT_TRUE(f.app->LastTray()->Choose("Open"));
  EXPECT_TRUE(w->IsVisible());
  EXPECT_EQ(w->Focused(), 1);
}

// The close button only hides the main window; the tray's Quit then closes it for real, removes
// the tray, destroys the app and reports exit code 0.
TEST(Quit, CloseHidesUntilQuitThenTheSequenceEnds) {
  Fixture f;
  f.shell->Start({});
  auto w = f.Main();
  w->Close();
  EXPECT_FALSE(w->IsVisible());
  EXPECT_FALSE(w->Closed());
  // -1 is the fixture's starting value, so the exit callback has not run.
  EXPECT_EQ(f.exit_code.load(), -1);

  // Run keeps its thread until the app ends, so it gets one of its own. The join is part of the
  // test: it returns only once Quit has ended the loop, and the checks after it see the final
  // state.
  std::thread loop([&] { f.app->Run(); });
  ASSERT_TRUE(f.app->LastTray()->Choose("Quit"));
  loop.join();
  EXPECT_TRUE(f.shell->Quitting());
  EXPECT_TRUE(w->Closed());
  EXPECT_TRUE(f.app->LastTray()->Removed());
  EXPECT_TRUE(f.app->Destroyed());
  EXPECT_EQ(f.exit_code.load(), 0);
}

// Start is not called, so there is no tray yet, and a quit asked for this early has to leave the
// shell running.
TEST(Quit, QuitAppBeforeTheTrayDoesNothing) {
  Fixture f;
  f.shell->QuitApp();
  // A quit carried out on another thread would take a moment to show, so the checks for "nothing
  // happened" wait 50 ms first.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(f.shell->Quitting());
  EXPECT_EQ(f.exit_code.load(), -1);
}

// The shell's answer when the framework asks whether it may quit: yes while quitting or when an
// update is ready, otherwise no, and the main window is hidden instead.
TEST(Quit, QuestionAnswers) {
  struct Case {
    std::string name;
    bool quitting, update;
    bool answer, hidden;
  } cases[] = {
      {"quitting", true, false, true, false},
      {"update waits", false, true, true, false},
      {"otherwise", false, false, false, true},
  };
  for (const auto& c : cases) {
    // The inner lambda copies the flag, so the option does not depend on the loop variable.
    Fixture f("v1.0.0", nullptr, [&](ShellOptions& o) { o.update_ready = [u = c.update] { return u; }; });
    f.shell->Start({});
    if (c.quitting) f.shell->QuitSequence();
    // After QuitSequence the main window may be gone, hence the null check before its visibility
    // is read.
    auto w = f.app->WindowNamed("main");
    EXPECT_EQ(f.shell->ShouldQuit(), c.answer) << c.name;
    if (w) EXPECT_EQ(!w->IsVisible(), c.hidden) << c.name;
    // In the "update waits" case nobody has called QuitSequence, so this shows that answering yes
    // also marks the shell as quitting.
    EXPECT_EQ(f.shell->Quitting(), c.answer) << c.name;
  }
}

// A restart hands over our process id and quits only if the new process could be started; on a
// failure the shell stays up.
TEST(Restart, StartsTheNewProcessThenQuits) {
  // Declared before the fixture because the restart callback writes to it by reference, so it has
  // to outlive the shell.
  int given = 0;
  Fixture ok("v1.0.0", nullptr, [&](ShellOptions& o) {
    o.restart = [&](int pid) {
      given = pid;
      return Error();
    };
  });
  ok.shell->Start({});
  EXPECT_FALSE(ok.shell->RestartApp());
  // The callback gets the id of the running process, the one a successor has to wait for.
  EXPECT_EQ(given, ::getpid());
  // RestartApp can return before the quit is complete, so the exit code is polled: 100 rounds of
  // 20 ms, about 2 s at most.
  for (int i = 0; i < 100 && ok.exit_code != 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(ok.exit_code.load(), 0);

  Fixture bad("v1.0.0", nullptr,
              [](ShellOptions& o) { o.restart = [](int) { return common::exceptions::New("no such file"); }; });
  bad.shell->Start({});
  // The cause is kept and prefixed with the step that failed.
  EXPECT_EQ(bad.shell->RestartApp().Text(), "restart: no such file");
  EXPECT_FALSE(bad.shell->Quitting());
}

// Requests made before the runtime is ready are merged into one, which is carried out when it
// becomes ready; later requests take effect at once.
TEST(Focus, AfterReadyExactlyOnce) {
  Fixture f;
  f.shell->Start({});
  auto w = f.Main();
  f.shell->FocusWindow(w);
  f.shell->FocusWindow(w);
  // Two requests are waiting, yet the window has not been focused.
  EXPECT_EQ(w->Focused(), 0);
  w->RuntimeReady();
  EXPECT_EQ(w->Focused(), 1);
  f.shell->FocusWindow(w);
  EXPECT_EQ(w->Focused(), 2);
  w->RuntimeReady();  // nothing pending
  EXPECT_EQ(w->Focused(), 2);
}

// A second start of the program passes its arguments to the running shell, which shows, restores
// and focuses the main window and follows a valid jump target.
TEST(SecondInstance, ShowsRestoresFocusesAndJumps) {
  // The test keeps a reference to the same jump list the shell uses, so it can take the pending
  // target itself.
  auto jumps = std::make_shared<jumplist::JumpListManager>(jumplist::JumpListManager::Options{});
  Fixture f("v0.1.3-beta.15", nullptr, [&](ShellOptions& o) { o.jump_list = jumps; });
  f.shell->Start({.minimized = true, .jump = "overview"});
  // The start's own target waits without an event.
  EXPECT_EQ(jumps->TakePending(), "overview");
  // Counts the jump events sent so far, whatever else has been emitted in between.
  auto count = [&] {
    auto names = f.EventNames();
    return std::count(names.begin(), names.end(), "jump-list-open");
  };
  EXPECT_EQ(count(), 0);
  auto w = f.Main();
  // Makes the runtime ready beforehand, so the focus asked for by the second instance is counted
  // immediately.
  w->RuntimeReady();
  // The list begins with the program path, as in argv. Two spellings of the target are given, but
  // just one jump and one event must come out.
  f.shell->SecondInstance({"/usr/bin/velkor-desktop", "--jump=Settings", "--jump=settings"});
  EXPECT_TRUE(w->IsVisible());
  EXPECT_EQ(w->Restored(), 1);
  EXPECT_EQ(w->Focused(), 1);
  EXPECT_EQ(f.jumps, (std::vector<std::string>{"overview", "settings"}));
  EXPECT_EQ(count(), 1);
  // A target that is not well formed is dropped: no jump, no event, and the pending "settings" is
  // not overwritten.
  f.shell->SecondInstance({"/usr/bin/velkor-desktop", "--jump=title:bad id"});
  EXPECT_EQ(f.jumps.size(), 2u);
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(jumps->TakePending(), "settings");
  // Taking the pending target also clears it, so a second take finds nothing.
  EXPECT_EQ(jumps->TakePending(), "");
}

// Theme and maximise changes become events for the page, while focus changes are read back from
// the shell through WindowLostFocus.
TEST(Events, ThemeMaximisedAndFocus) {
  Fixture f;
  f.shell->Start({});
  auto w = f.Main();
  f.shell->ThemeChanged(true);
  EXPECT_EQ(w->Background(), (platform::RGBA{18, 18, 18, 255}));
  f.shell->ThemeChanged(false);
  EXPECT_EQ(w->Background(), (platform::RGBA{245, 245, 245, 255}));
  w->UserMaximise(true);
  w->UserMaximise(false);
  auto events = f.app->Events();
  // An assertion that stops the test, since the lines below index the list.
  ASSERT_EQ(events.size(), 4u);
  // Event values are JSON text, so a string carries its own quotes, while the booleans below are
  // bare.
  EXPECT_EQ(events[0], (std::pair<std::string, std::string>{"theme", "\"dark\""}));
  EXPECT_EQ(events[1], (std::pair<std::string, std::string>{"theme", "\"light\""}));
  EXPECT_EQ(events[2], (std::pair<std::string, std::string>{"WindowMaximised", "true"}));
  EXPECT_EQ(events[3], (std::pair<std::string, std::string>{"WindowMaximised", "false"}));
  w->UserFocus(false);
  EXPECT_TRUE(f.shell->WindowLostFocus());
  w->UserFocus(true);
  EXPECT_FALSE(f.shell->WindowLostFocus());
}

// The coordinator's interface runs reach the front end in their own JSON
// form, not as null.
TEST(Events, InterfaceOptimizeProgress) {
  Fixture f;
  f.shell->Start({});
  // The status travels inside a std::any, so the encoder has to recognise the type it holds to
  // produce the proper JSON.
  f.shell->Emit("iface-optimize", std::any(coordinator::InterfaceOptimizeStatus{
                                      .Name = "eth0", .State = "done", .Total = 3, .Reachable = 2, .BestMs = 17, .Seq = 4}));
  EXPECT_EQ(f.app->Events().back(),
            (std::pair<std::string, std::string>{"iface-optimize", coordinator::ToJSON(coordinator::InterfaceOptimizeStatus{
                                                                        .Name = "eth0", .State = "done", .Total = 3,
                                                                        .Reachable = 2, .BestMs = 17, .Seq = 4})}));
  // The comparison above uses the same ToJSON on its expected side, so the wire name of one field
  // is also checked literally.
  EXPECT_NE(f.app->Events().back().second.find(R"("best_ms":17)"), std::string::npos);
}

// The page's title bar works the main window through the framework: the
// maximised state comes back as "WindowMaximised", and close only hides it.
TEST(Events, TitleBarControls) {
  Fixture f;
  f.shell->Start({});
  auto w = f.Main();
  // The toggle itself answers with nothing; the new state has to be asked for, or arrives as the
  // event checked below.
  EXPECT_EQ(platform::WindowControl(*w, "toggle-maximise").json, "");
  EXPECT_EQ(platform::WindowControl(*w, "is-maximised").json, "true");
  EXPECT_EQ(f.app->Events().back(), (std::pair<std::string, std::string>{"WindowMaximised", "true"}));
  platform::WindowControl(*w, "minimise");
  EXPECT_TRUE(w->Minimised());
  platform::WindowControl(*w, "close");
  EXPECT_FALSE(w->IsVisible());
  EXPECT_FALSE(w->Closed());
  // Closing has not removed the window from the app: the lookup by name still returns the same
  // object.
  EXPECT_EQ(f.app->WindowNamed("main"), w);
}

// The updater's state words reach the front end as "update-progress".
TEST(Events, UpdaterProgressToTheFrame) {
  // A provider whose check succeeds but finds no release, so the updater goes from "checking"
  // directly to "up-to-date" without a download.
  class NoRelease final : public updater::Provider {
   public:
    std::string Name() const override { return "none"; }
    Result<std::optional<updater::Release>> Check(const std::string&) override { return std::optional<updater::Release>(); }
  };
  updater::UpdaterConfig cfg;
  cfg.current = "0.1.3-beta.15";
  cfg.providers.push_back(std::make_unique<NoRelease>());
  // The service is shared with the shell through its options; the test triggers the check, and the
  // shell forwards the states.
  auto updates = std::make_shared<updater::UpdateService>("0.1.3-beta.15", std::make_shared<updater::Updater>(std::move(cfg)));
  Fixture f("v0.1.3-beta.15", nullptr, [&](ShellOptions& o) { o.updates = updates; });
  f.shell->Start({});
  ASSERT_FALSE(updates->CheckAndDownload());
  std::vector<std::string> sent;
  // Filtered by name, so events from other parts of the shell cannot disturb the comparison.
  for (auto& [name, value] : f.app->Events()) {
    if (name == "update-progress") sent.push_back(value);
  }
  EXPECT_EQ(sent, (std::vector<std::string>{R"({"state":"checking","received":0,"size":0})",
                                            R"({"state":"up-to-date","received":0,"size":0})"}));
}

// Dev and alpha builds have the admin tools without any coordinator. A beta or a release needs
// both a coordinator and an admin account, as the two "v1.0.0-beta.2" rows with a coordinator
// show.
TEST(AdminTools, Gate) {
  struct Case {
    std::string version;
    bool coordinator, admin, enabled;
  } cases[] = {
      {"v1.0.0-dev", false, false, true},  {"v1.0.0-alpha.1", false, false, true},
      {"v1.0.0-beta.2", false, false, false}, {"v1.0.0-beta.2", true, false, false},
      {"v1.0.0-beta.2", true, true, true},  {"v1.0.0", true, true, true},
  };
  for (const auto& c : cases) {
    auto coord = c.coordinator ? std::make_shared<FakeRoles>() : nullptr;
    if (coord) coord->account->admin = c.admin;
    Fixture f(c.version, coord);
    EXPECT_EQ(f.shell->AdminToolsEnabled(), c.enabled) << c.version << " " << c.coordinator << c.admin;
    // Called in the refused cases too: opening must then leave no window, rather than rely on the
    // caller having asked first.
    f.shell->OpenAdminTools();
    EXPECT_EQ(f.shell->IsAdminToolsOpen(), c.enabled) << c.version;
  }
}

// Opening again reuses the existing window, and each way of closing it stops the capture and
// clears the overrides on the coordinator.
TEST(AdminTools, OpenTwiceCloseByButtonEndsDrafting) {
  auto coord = std::make_shared<FakeRoles>();
  Fixture f("v1.0.0-dev", coord);
  f.shell->OpenAdminTools();
  f.shell->OpenAdminTools();
  // The second call makes no new window, though it does announce "admin-tools-opened" again, as
  // the event list below shows.
  EXPECT_EQ(f.app->WindowsMade(), 1);
  auto w = f.app->WindowNamed("admin-tools");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Options().url, "/#/admin/connections");
  EXPECT_EQ(std::make_pair(w->Options().width, w->Options().height), std::make_pair(1100, 800));
  w->Close();  // its own close button
  EXPECT_FALSE(f.shell->IsAdminToolsOpen());
  EXPECT_EQ(f.EventNames(), (std::vector<std::string>{"admin-tools-opened", "admin-tools-opened", "admin-tools-closed"}));
  // The order counts: the capture is stopped before the overrides are cleared.
  EXPECT_EQ(coord->Calls(), (std::vector<std::string>{"stop capture", "clear overrides"}));

  // Opened again after the close; CloseAdminTools ends drafting first, the
  // close hook once more.
  f.shell->OpenAdminTools();
  EXPECT_EQ(f.app->WindowsMade(), 2);
  f.shell->CloseAdminTools();
  // Two calls come from the first close, two from CloseAdminTools itself and two from the close
  // hook it sets off: 2 + 2 + 2 = 6.
  EXPECT_EQ(coord->Calls().size(), 6u);
  EXPECT_EQ(f.EventNames().back(), "admin-tools-closed");
}

// The overlay works without Start. Changing its on-top state while it is closed neither opens it
// nor sends an event, so the final list holds just the open and the close.
TEST(Overlay, OpenCloseAndOnTop) {
  Fixture f;
  f.shell->SetLatencyOverlayAlwaysOnTop(false);  // closed: nothing
  EXPECT_FALSE(f.shell->IsLatencyOverlayOpen());
  f.shell->OpenLatencyOverlay();
  auto w = f.app->WindowNamed("latency-overlay");
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->Options().always_on_top);
  EXPECT_TRUE(w->Options().transparent);
  EXPECT_EQ(w->Options().background, (platform::RGBA{18, 18, 18, 230}));
  EXPECT_TRUE(f.shell->IsLatencyOverlayOpen());
  f.shell->SetLatencyOverlayAlwaysOnTop(false);
  EXPECT_FALSE(w->AlwaysOnTop());
  f.shell->CloseLatencyOverlay();
  EXPECT_FALSE(f.shell->IsLatencyOverlayOpen());
  EXPECT_EQ(f.EventNames(), (std::vector<std::string>{"latency-overlay-opened", "latency-overlay-closed"}));
  EXPECT_FALSE(f.shell->OpenEmojiPanel());
  EXPECT_EQ(f.shell->EmojiPanelOpened(), 1);
}

// Key 44 is swallowed on press and on release when no modifier is held, but only the release
// starts the clip tool. With a modifier, or for another key, the event is passed on.
TEST(PrintScreen, OwnWindowWithoutModifiers) {
  // The clip tool's start runs on a task of its own, which may outlive the
  // test's frame.
  struct Launches {
    std::mutex mu;
    std::condition_variable cv;
    int n = 0;
  };
  auto launches = std::make_shared<Launches>();
  // Captures the shared pointer by value, so a late task still has a valid mutex and counter to
  // work on.
  Fixture f("v0.1.3-beta.15", nullptr, [launches](ShellOptions& o) {
    o.screen_clip = [launches] {
      std::lock_guard lock(launches->mu);
      launches->n++;
      launches->cv.notify_all();
    };
  });
  f.shell->Start({});
  auto w = f.Main();
  struct Case {
    std::string name;
    platform::KeyEvent key;
    bool swallowed;
    // A running total, not a count per case: it reaches 1 at "release" and has to stay there for
    // the remaining rows.
    int clips;  // after the event
  } cases[] = {
      {"press", {.vk = 44, .down = true}, true, 0},
      {"release", {.vk = 44, .down = false}, true, 1},
      {"alt flag", {.vk = 44, .down = false, .system = true}, false, 1},
      {"shift held", {.vk = 44, .down = false, .shift = true}, false, 1},
      {"control held", {.vk = 44, .down = false, .control = true}, false, 1},
      {"another key", {.vk = 65, .down = false}, false, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(w->UserKey(c.key), c.swallowed) << c.name;
    EXPECT_EQ(f.shell->ScreenClipsStarted(), c.clips) << c.name;
  }
  {
    // The shell's own counter shows that a launch was begun; this waits until the callback has
    // really run on its task.
    std::unique_lock lock(launches->mu);
    // The predicate covers a notification sent before the wait began. The 30 s are only an upper
    // limit for a slow machine.
    EXPECT_TRUE(launches->cv.wait_for(lock, std::chrono::seconds(30), [&] { return launches->n > 0; }))
        << "the release started no clip tool";
    EXPECT_EQ(launches->n, 1);
  }
  f.shell->StopPrintScreenBridge();
  // With the bridge stopped, the same release that was swallowed before goes through.
  EXPECT_FALSE(w->UserKey({.vk = 44, .down = false}));
  f.shell->StartPrintScreenBridge();  // once per process
  EXPECT_FALSE(w->UserKey({.vk = 44, .down = false}));
}

// Each row gives the arguments and the fields expected from them; trailing fields left out of a
// row expect an empty string. Malformed values are ignored rather than reported.
TEST(StartArgs, Table) {
  struct Case {
    std::vector<std::string> args;
    long after;
    bool minimized;
    std::string jump;
    std::string install = "";
    std::string endpoint = "", ca = "";
  } cases[] = {
      {{}, 0, false, ""},
      {{"--after-exit=123"}, 123, false, ""},
      {{"--after-exit=abc"}, 0, false, ""},
      {{"--after-exit=0"}, 0, false, ""},
      {{"--after-exit="}, 0, false, ""},
      {{"--after-exit=-5"}, 0, false, ""},
      {{"--after-exit=12x"}, 0, false, ""},
      {{"--after-exit=7", "--after-exit=8"}, 7, false, ""},
      {{"--after-exit=x", "--after-exit=8"}, 0, false, ""},  // only the first is read
      {{"--minimized", "--jump=title:42"}, 0, true, "title:42"},
      {{"--minimizedx", "--jump="}, 0, false, ""},
      {{"--after-exit=9", "--install-to=/opt/velkor", "--install-to=/x"}, 9, false, "", "/opt/velkor"},
      {{"--install-to=relative/dir"}, 0, false, ""},
      {{"--install-to="}, 0, false, ""},
      {{"--endpoint=10.0.0.1:8443", "--ca=/tmp/ca.pem"}, 0, false, "", "", "10.0.0.1:8443", "/tmp/ca.pem"},
      {{"--endpoint", "--ca"}, 0, false, ""},  // no value: none
  };
  for (const auto& c : cases) {
    auto s = ParseStartArgs(c.args);
    std::string name = c.args.empty() ? "none" : c.args[0];
    EXPECT_EQ(s.after_exit, c.after) << name;
    EXPECT_EQ(s.minimized, c.minimized) << name;
    EXPECT_EQ(s.jump, c.jump) << name;
    EXPECT_EQ(s.install_to, c.install) << name;
    EXPECT_EQ(s.endpoint, c.endpoint) << name;
    EXPECT_EQ(s.ca_file, c.ca) << name;
  }
}

// A restart and a reopen are told the servers the program was started
// against, and nothing else of its arguments.
TEST(StartArgs, ServerArgsForRestarts) {
  auto s = ParseStartArgs({"--after-exit=9", "--endpoint=10.0.0.1:8443", "--minimized", "--ca=/tmp/ca.pem", "--jump=x"});
  EXPECT_EQ(ServerArgs(s), (std::vector<std::string>{"--endpoint=10.0.0.1:8443", "--ca=/tmp/ca.pem"}));
  // The output can be parsed again to the same servers, so the settings survive any number of
  // restarts in a row.
  auto again = ParseStartArgs(ServerArgs(s));
  EXPECT_EQ(again.endpoint, "10.0.0.1:8443");
  EXPECT_EQ(again.ca_file, "/tmp/ca.pem");
  EXPECT_TRUE(ServerArgs(ParseStartArgs({"--minimized"})).empty());
}

// The restart helper installs the staged program and starts the installed
// one; a failed install still starts the old one.
TEST(StartArgs, InstallUpdateStartsTheInstalledProgram) {
  // mkdtemp replaces the X characters in place, so this has to be a writable array, not a pointer
  // to a literal.
  char tmpl[] = "/tmp/shell-install-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl, staged = dir + "/staged", install = dir + "/install", fifo = dir + "/started";
  // The started programs report through this named pipe, since they are detached and cannot be
  // waited for as children.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto program = [&](const std::string& folder, const std::string& word) {
    std::filesystem::create_directories(folder);
    // The stream is a temporary that is closed at the end of the statement, so the script is
    // complete before it is made executable and started.
    std::ofstream(folder + "/velkor-desktop") << "#!/bin/sh\necho " << word << " > " << fifo << "\n";
    std::filesystem::permissions(folder + "/velkor-desktop", std::filesystem::perms(0755));
  };
  // Which program wrote to the pipe, waiting at most 20 s for it.
  auto started = [&] {
    // Non-blocking, because a plain open for reading would hang here if no program ever opened the
    // other end.
    int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    std::string got;
    for (int i = 0; i < 200 && got.find('\n') == std::string::npos; ++i) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) {
        char buf[64];
        // The script's own open blocks until there is a reader, so a word written by an early
        // start is not lost. A read of zero bytes or an error adds nothing, and the loop goes on.
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) got.append(buf, size_t(n));
      }
    }
    ::close(fd);
    return got;
  };
  program(staged, "new");
  program(install, "old");
  // In the staged release "data" is a folder, in the installation a plain file of that name, so
  // the install must fail. The error is returned, and the old program is started all the same.
  std::filesystem::create_directories(staged + "/data/blocked");
  std::ofstream(install + "/data") << "a file where the release has a folder";
  EXPECT_TRUE(InstallUpdate(staged, install, "velkor-desktop"));
  EXPECT_EQ(started(), "old\n");

  // With the obstacle gone the same install goes through, and the program started is now the
  // staged one.
  std::filesystem::remove(install + "/data");
  EXPECT_FALSE(InstallUpdate(staged, install, "velkor-desktop"));
  EXPECT_EQ(started(), "new\n");
  std::filesystem::remove_all(dir);
}

// Covers the three outcomes: no process id, a process that is already gone, and one that outlives
// the limit.
TEST(StartArgs, WaitForExit) {
  EXPECT_FALSE(WaitForExit(0));
  pid_t gone = ::fork();
  // _exit leaves the forked child without running the test program's exit handlers or flushing its
  // copied buffers.
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  // The child has been reaped by now, so its id no longer names a process; an unreaped one would
  // still exist.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(WaitForExit(gone));  // no longer exists: no wait
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));

  pid_t stays = ::fork();
  if (stays == 0) {
    ::pause();
    ::_exit(0);
  }
  t0 = std::chrono::steady_clock::now();
  // True even though the child is still running: the result says that the process was waited for,
  // not that it ended.
  EXPECT_TRUE(WaitForExit(stays, std::chrono::milliseconds(300)));
  // The wait must not end early, which is why the remaining time is rounded up inside WaitForExit.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
  ::kill(stays, SIGKILL);
  ::waitpid(stays, nullptr, 0);
}

TEST(StartArgs, ProfilingAddress) {
  struct Case {
    std::string value;
    bool ok;
  } cases[] = {
      {"127.0.0.1:6060", true}, {"127.4.5.6:1", true},      {"[::1]:6060", true},
      {"localhost:6060", false}, {"0.0.0.0:6060", false},  {"[::]:6060", false},
      {"127.0.0.1", false},      {"127.0.0.1:", false},    {"10.0.0.1:6060", false},
      {"", false},               {"127.0.0.1:99999", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ProfilingAddress(c.value).has_value(), c.ok) << c.value;
}

// An unset switch counts as off, and the minimized setting matters only when the switch is on. A
// development front end overrides both and keeps the entry off.
TEST(LaunchAtLogin, FollowsTheSettings) {
  struct Case {
    std::string name, dev;
    std::optional<bool> on, minimized;
    bool enabled;
    std::vector<std::string> args;
  } cases[] = {
      {"unset", "", std::nullopt, std::nullopt, false, {}},
      {"off", "", false, true, false, {}},
      {"on", "", true, std::nullopt, true, {}},
      {"on minimized", "", true, true, true, {"--minimized"}},
      {"development front end", "http://localhost:5173", true, true, false, {}},
  };
  for (const auto& c : cases) {
    auto coord = std::make_shared<FakeRoles>();
    auto autostart = std::make_shared<testing::FakeAutostart>();
    autostart->on = true;  // whatever was there before
    Fixture f("v1.0.0", coord, [&](ShellOptions& o) {
      o.autostart = autostart;
      o.devserver_url = c.dev;
    });
    // Applied to the same object the shell was given, so the shell's answer below reflects this
    // change.
    ApplyLaunchAtLogin(*autostart, c.dev, c.on, c.minimized);
    EXPECT_EQ(autostart->on, c.enabled) << c.name;
    EXPECT_EQ(autostart->args, c.args) << c.name;
    EXPECT_EQ(f.shell->IsLaunchOnStartupEnabled(), c.enabled) << c.name;
  }
  // At start a development front end switches it off.
  auto autostart = std::make_shared<testing::FakeAutostart>();
  // Set beforehand, so the final check proves that Start actively disabled the entry.
  autostart->on = true;
  Fixture f("v1.0.0", nullptr, [&](ShellOptions& o) {
    o.autostart = autostart;
    o.devserver_url = "http://localhost:5173";
  });
  f.shell->Start({});
  EXPECT_FALSE(autostart->on);
}

}  // namespace
}  // namespace velkor::desktop::shell
