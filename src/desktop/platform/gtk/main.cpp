// velkor-desktop: the desktop program. A process started with
// "--crash-watch=" and a process id only watches that process; otherwise it
// waits for an old instance named by "--after-exit=", opens its crash
// record, starts its crash watcher, builds the service, the window around the
// web front end and the tray, and runs the window loop. A second launch hands
// its arguments to the first and ends.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crashlog/crashlog.h"
#include "desktop/platform/autostart.h"
#include "desktop/platform/gtk/gtk.h"
#include "desktop/platform/singleinstance.h"
#include "desktop/service.h"
#include "desktop/shell/assembly.h"
#include "desktop/shell/crashwatch.h"
#include "desktop/shell/shell.h"
#include "desktop/shell/startup.h"
#include "desktop/shell/updates.h"
#include "engine/debug_listener.h"
#include "include/version.h"
#include "runtime/context.h"

#ifndef VELKOR_DESKTOP_VERSION
#define VELKOR_DESKTOP_VERSION "v0.0.0-dev"
#endif

namespace {

using namespace velkor;
namespace shell = desktop::shell;
namespace platform = desktop::platform;

void Line(const std::string& text) {
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

std::string Self() {
  auto exe = platform::OwnExecutable();
  return exe.Ok() ? exe.Value() : "";
}

// The watcher is told the servers too: the program it reopens starts
// against the same ones.
void StartCrashWatcher(const shell::StartArgs& start) {
  if (const char* marker = std::getenv(shell::kUpdaterChildEnv); marker && std::string(marker) == "1") return;
  std::string exe = Self();
  if (exe.empty()) return;
  std::vector<std::string> args = {"--crash-watch=" + std::to_string(::getpid())};
  for (auto& a : shell::ServerArgs(start)) args.push_back(a);
  if (Error err = shell::SpawnDetached(exe, args, true)) {
    Line("crash watcher: " + err.Text());
  }
}

// The quit sequence ends the process from a task of its own while the end of
// the window loop it caused returns from main: both would run the exit
// handlers at once (the sanitizer caught a double free). The first one runs them;
// the other waits for the process to end.
std::once_flag exiting;
[[noreturn]] void ExitOnce(int code) {
  std::call_once(exiting, [code] {
    std::fflush(stdout);
    std::exit(code);
  });
  for (;;) ::pause();
}

// Commands of a test driving the real window (only when the environment
// names a socket for them).
void ServeTestControl(const std::string& path, std::shared_ptr<platform::App> app) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ::unlink(path.c_str());
  mode_t old = ::umask(077);
  int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (bound != 0 || ::listen(fd, 4) != 0) return;
  std::thread([fd, app] {
    for (;;) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string line;
      char ch;
      while (line.size() < 1024 && ::read(c, &ch, 1) == 1 && ch != '\n') line += ch;
      std::string answer = platform::gtk::Control(*app, line) + "\n";
      (void)!::write(c, answer.data(), answer.size());
      ::close(c);
    }
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);

  // 1. A crash watcher only watches.
  if (shell::WatchedPid(args) > 0) {
    shell::SystemProcessWatch watch(crashlog::Dir());
    shell::CrashWatcher w;
    w.watch = &watch;
    w.prompt = [] { return platform::gtk::NewReopenPrompt(); };
    w.reopen = [servers = shell::ServerArgs(shell::ParseStartArgs(args))] {
      std::string exe = Self();
      if (exe.empty()) return Line("crash watcher: reopen: the program's own path is unknown");
      Error err = shell::SpawnDetached(exe, servers, true);
      Line(err ? "crash watcher: reopen: " + err.Text() : "crash watcher: reopened");
    };
    shell::RunCrashWatcher(args, w);
    return 0;
  }

  shell::StartArgs start = shell::ParseStartArgs(args);
  // 2. A restart waits for the old instance.
  if (start.after_exit > 0) shell::WaitForExit(start.after_exit);
  // Started from a staged release: install it, start the installed program, end.
  if (!start.install_to.empty()) {
    std::string exe = Self();
    if (exe.empty()) return 1;
    size_t slash = exe.rfind('/');
    return shell::InstallUpdate(exe.substr(0, slash), start.install_to, exe.substr(slash + 1)) ? 1 : 0;
  }

  // A second launch hands its arguments over and ends.
  // The shell once it has started: a launch that arrives before that finds
  // the first still opening its window and changes nothing.
  std::mutex started_mu;
  std::shared_ptr<shell::Shell> started;
  auto current = [&] {
    std::lock_guard lock(started_mu);
    return started;
  };
  std::vector<std::string> all(argv, argv + argc);
  auto instance = platform::SingleInstance::Acquire(shell::kInstanceID, all, [&current](std::vector<std::string> a) {
    if (auto p = current()) p->SecondInstance(a);
  });
  if (!instance.Ok()) {
    Line("startup: single instance: " + instance.Err().Text());
  } else if (!instance.Value()) {
    Line("startup: handed over to the running instance");
    return 0;
  }

  // 3 to 6.
  if (Error err = crashlog::Start(include::CoreVersion(), VELKOR_DESKTOP_VERSION)) Line("crashlog: " + err.Text());
  crashlog::RecordTaskPanics();
  StartCrashWatcher(start);
  shell::RequestHighPriority();
  const char* pprof = std::getenv("VELKOR_PPROF");
  auto service_options = shell::ProgramServiceOptions(start, VELKOR_DESKTOP_VERSION, pprof ? pprof : "");
  if (!service_options.Ok()) {
    Line("startup: " + service_options.Err().Text());
    return 1;
  }
  const std::string debug_listen = service_options->debug_listen;

  // 7 to 9.
  shell::ShellOptions options;
  options.version = VELKOR_DESKTOP_VERSION;
  if (const char* dev = std::getenv("FRONTEND_DEVSERVER_URL")) options.devserver_url = dev;
  options.autostart = std::make_shared<platform::XDGAutostart>();
  options.open_jump = [](const std::string& target) { Line("startup: jump target " + target); };
  options.screen_clip = platform::gtk::StartScreenClip;
  options.exit = ExitOnce;
  // A restart starts a first run against the same servers, logging where
  // this one does.
  options.restart = [servers = shell::ServerArgs(start)](int pid) {
    auto exe = platform::OwnExecutable();
    if (!exe.Ok()) return exe.Err();
    std::vector<std::string> args = {"--after-exit=" + std::to_string(pid)};
    args.insert(args.end(), servers.begin(), servers.end());
    return shell::SpawnDetached(exe.Value(), args, true);
  };
  shell::UpdateSettings update_settings;
  update_settings.public_key = VELKOR_UPDATE_PUBLIC_KEY;
  options.updates = shell::InitUpdater(VELKOR_DESKTOP_VERSION, update_settings);
  auto program = std::make_shared<shell::Shell>(options);
  auto app = platform::gtk::NewApp(program->FrameworkHooks());
  if (!app.Ok()) {
    Line("startup: " + app.Err().Text());
    return 1;
  }
  program->Attach(app.Value());
  auto service = desktop::Service::New(runtime::Background(), program, std::move(service_options).Value());
  program->SetService(service);
  // The engine's debug listener serves the profiling routes; every engine
  // build applies the same address again.
  if (!debug_listen.empty()) engine::ApplyDebugListenOption(debug_listen);

  // 10 to 14.
  program->Start(start);
  {
    std::lock_guard lock(started_mu);
    started = program;
  }
  if (const char* control = std::getenv("VELKOR_TEST_CONTROL"); control && *control) {
    ServeTestControl(control, app.Value());
  }
  Line("startup: window open");

  // 15.
  app.Value()->Run();
  program->StopPrintScreenBridge();
  ExitOnce(0);
}
