// The real program under Xvfb with a session bus, in a network namespace of
// its own with only loopback (so its start-up lookups go nowhere): the
// window on "/#/start-service", a call and an event through the web view,
// the tray's entries, hide on close, the second launch, the real close after
// "Quit". Skipped when Xvfb or the session bus is not installed.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crashlog/crashlog.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool Installed(const char* tool) { return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0; }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits up to limit for pred, checking every 100 ms.
template <class F>
bool WaitFor(F pred, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return pred();
}

pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& log) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    ::execvp(a[0], a.data());
    ::_exit(127);
  }
  return pid;
}

// The exit status, or -1 when it did not end within limit.
int WaitExit(pid_t pid, std::chrono::milliseconds limit) {
  int status = 0;
  bool ended = WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
  if (!ended) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string Control(const std::string& path, const std::string& command) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "error connect";
  }
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string line = command + "\n";
  (void)!::write(fd, line.data(), line.size());
  std::string out;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') out += c;
  ::close(fd);
  return out;
}

class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"Xvfb", "dbus-run-session", "ip"}) {
      if (!Installed(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    tag_ = std::to_string(::getpid());
    root_ = fs::temp_directory_path() / ("vkdt-" + tag_);
    fs::remove_all(root_);
    for (const char* d : {"run", "config", "data", "home"}) fs::create_directories(root_ + "/" + d);
    ::chmod((root_ + "/run").c_str(), 0700);
    display_ = ":" + std::to_string(90 + ::getpid() % 100);
    xvfb_ = Spawn({"Xvfb", display_, "-screen", "0", "1280x900x24", "-nolisten", "tcp"}, {}, root_ + "/xvfb.log");
    std::string sock = "/tmp/.X11-unix/X" + display_.substr(1);
    ASSERT_TRUE(WaitFor([&] { return fs::exists(sock); }, 10s)) << ReadFile(root_ + "/xvfb.log");
    netns_ = "vkdt" + tag_;
    ASSERT_EQ(std::system(("ip netns add " + netns_ + " && ip -n " + netns_ + " link set lo up").c_str()), 0);
    control_ = root_ + "/run/control.sock";
    env_ = {"DISPLAY=" + display_,
            "HOME=" + root_ + "/home",
            "XDG_RUNTIME_DIR=" + root_ + "/run",
            "XDG_CONFIG_HOME=" + root_ + "/config",
            "XDG_DATA_HOME=" + root_ + "/data",
            "VELKOR_TEST_CONTROL=" + control_,
            "ASAN_OPTIONS=detect_leaks=0",
            "WEBKIT_DISABLE_COMPOSITING_MODE=1",
            "LIBGL_ALWAYS_SOFTWARE=1",
            "NO_AT_BRIDGE=1",
            "VELKOR_PPROF=127.0.0.1:16060"};
  }
  void TearDown() override {
    // A program the crash watcher reopened is not our child: ask it to quit.
    if (fs::exists(control_)) (void)Control(control_, "tray Quit");
    if (program_ > 0) {
      ::kill(-program_, SIGKILL);
      WaitExit(program_, 5s);
    }
    if (bus_ > 0) {
      ::kill(bus_, SIGTERM);
      WaitExit(bus_, 5s);
    }
    if (xvfb_ > 0) {
      ::kill(xvfb_, SIGTERM);
      WaitExit(xvfb_, 5s);
    }
    if (!netns_.empty()) (void)std::system(("ip netns del " + netns_ + " 2>/dev/null").c_str());
    if (!HasFailure() && !root_.empty()) fs::remove_all(root_);
  }
  std::vector<std::string> InNamespace(std::vector<std::string> argv) {
    std::vector<std::string> all = {"ip", "netns", "exec", netns_};
    all.insert(all.end(), argv.begin(), argv.end());
    return all;
  }

  std::string tag_, root_, display_, netns_, control_;
  std::vector<std::string> env_;
  pid_t xvfb_ = -1, program_ = -1, bus_ = -1;
};

TEST_F(Desktop, WindowTraySecondLaunchAndQuit) {
  const std::string log = root_ + "/first.log";
  // The program's session bus is watched for calls to the desktop portal's
  // screenshot (no portal answers here).
  const std::string portal = root_ + "/portal.log";
  program_ = Spawn(InNamespace({"dbus-run-session", "--", "sh", "-c",
                                "dbus-monitor --session \"interface='org.freedesktop.portal.Screenshot'\" >" + portal +
                                    " 2>&1 & exec " + VELKOR_DESKTOP_BINARY}),
                   env_, log);
  ASSERT_TRUE(WaitFor([&] { return ReadFile(log).find("startup: window open") != std::string::npos; }, 60s))
      << ReadFile(log);
  ASSERT_TRUE(WaitFor([&] { return Control(control_, "visible main") == "yes"; }, 20s)) << ReadFile(log);

  // The front end loaded on its start route and a call through its runtime
  // came back (whichever front end is embedded: the page's own calls are
  // its business).
  const std::string call_version =
      "eval (window.__t || !window.velkor || (window.__t = 1, window.__seen = [], "
      "velkor.onAny((n, d) => window.__seen.push({name: n, data: d})), "
      "velkor.call(velkor.id('GetVersion')).then(v => window.__v = v)), window.__v || '')";
  const std::string version = std::string(VELKOR_DESKTOP_VERSION).substr(1);  // without its "v"
  ASSERT_TRUE(WaitFor([&] { return Control(control_, call_version) == version; }, 60s))
      << Control(control_, "eval document.body.innerText") << "\n"
      << ReadFile(log);
  EXPECT_EQ(Control(control_, "eval location.href"), "velkor://velkor.localhost/#/start-service");
  // The start page is drawn (the screenshot below shows it).
  EXPECT_TRUE(WaitFor([&] { return Control(control_, "eval String(!!document.querySelector('[data-page=start], #status'))") == "true"; }, 30s))
      << Control(control_, "eval document.body.innerText");

  // An event reaches the page.
  EXPECT_EQ(Control(control_, "emit theme \"dark\""), "ok");
  EXPECT_TRUE(WaitFor([&] { return Control(control_, "eval JSON.stringify(window.__seen)").find("\"theme\"") != std::string::npos; }, 10s));
  EXPECT_EQ(Control(control_, "eval JSON.stringify(window.__seen.filter(e => e.name === 'theme'))"),
            R"([{"name":"theme","data":"dark"}])");

  // The title bar's window controls go through the view's message handler
  // to the window itself.
  const std::string is_maximised =
      "eval (window.__wm === undefined && (window.__wm = null, velkor.window('is-maximised')"
      ".then(v => window.__wm = String(v), e => window.__wm = 'error ' + e)), String(window.__wm))";
  EXPECT_TRUE(WaitFor([&] { return Control(control_, is_maximised) == "false"; }, 10s)) << Control(control_, is_maximised);

  // "VELKOR_PPROF" put the profiling routes on the debug listener.
  std::string cmdline;
  FILE* p = ::popen(("ip netns exec " + netns_ + " curl -s --max-time 5 http://127.0.0.1:16060/debug/pprof/cmdline").c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) cmdline.append(buf, n);
  ::pclose(p);
  EXPECT_NE(cmdline.find("velkor-desktop"), std::string::npos) << cmdline;

  std::string shot = std::string(VELKOR_TEST_OUTPUT_DIR) + "/desktop-window.png";
  EXPECT_EQ(Control(control_, "screenshot " + shot), "ok");

  // Print Screen in our window is the bridge's, and its release asks the
  // desktop portal for an interactive screenshot; other keys pass.
  auto clip_calls = [&] {
    std::string seen = ReadFile(portal);
    size_t n = 0;
    for (size_t at = seen.find("member=Screenshot"); at != std::string::npos; at = seen.find("member=Screenshot", at + 1)) n++;
    return n;
  };
  EXPECT_EQ(Control(control_, "key 44 down"), "swallowed");
  EXPECT_EQ(Control(control_, "key 44 up"), "swallowed");
  EXPECT_EQ(Control(control_, "key 65 up"), "passed");
  EXPECT_TRUE(WaitFor([&] { return clip_calls() > 0; }, 20s)) << ReadFile(portal);
  EXPECT_EQ(clip_calls(), 1u) << ReadFile(portal);
  const std::string seen = ReadFile(portal);
  const size_t call = seen.find("member=Screenshot");
  EXPECT_NE(seen.find("path=/org/freedesktop/portal/desktop;"), std::string::npos) << seen;
  EXPECT_NE(seen.find("string \"interactive\"", call), std::string::npos) << seen;
  EXPECT_NE(seen.find("boolean true", call), std::string::npos) << seen;

  // A test channel's build offers every player the admin tools; a release
  // does not.
  const bool test_channel = version.find("-dev") != std::string::npos || version.find("-alpha") != std::string::npos;
  EXPECT_EQ(Control(control_, "tray"), test_channel ? "Open,Admin Tools,Quit" : "Open,Quit");

  // Closing hides; the program keeps running.
  EXPECT_EQ(Control(control_, "close main"), "ok");
  EXPECT_TRUE(WaitFor([&] { return Control(control_, "visible main") == "no"; }, 10s));
  EXPECT_EQ(::waitpid(program_, nullptr, WNOHANG), 0);

  // A second launch brings the first back with its jump target and ends.
  pid_t second = Spawn(InNamespace({VELKOR_DESKTOP_BINARY, "--jump=settings"}), env_, root_ + "/second.log");
  EXPECT_EQ(WaitExit(second, 30s), 0) << ReadFile(root_ + "/second.log");
  EXPECT_NE(ReadFile(root_ + "/second.log").find("startup: handed over to the running instance"), std::string::npos);
  EXPECT_TRUE(WaitFor([&] { return ReadFile(log).find("startup: jump target settings") != std::string::npos; }, 10s))
      << ReadFile(log);
  EXPECT_TRUE(WaitFor([&] { return Control(control_, "visible main") == "yes"; }, 10s));

  // "Quit" really closes: the process ends with 0.
  EXPECT_EQ(Control(control_, "tray Quit"), "ok");
  EXPECT_EQ(WaitExit(program_, 30s), 0) << ReadFile(log);
  program_ = -1;
}

// A crash of the watched program (told by its panic record) shows the
// reopen box, which answers OK by itself after its countdown; the program
// starts again.
TEST_F(Desktop, CrashWatcherReopensAfterTheCountdown) {
  if (!Installed("xwininfo")) GTEST_SKIP() << "xwininfo is not installed";
  pid_t victim = Spawn({"sh", "-c", "sleep 2; exit 2"}, {}, root_ + "/victim.log");
  std::string crashes = root_ + "/config/velkor/crashes";
  velkor::crashlog::Store store({.dir = [crashes] { return crashes; },
                                 .pid = victim,
                                 .set_crash_output = [](int) { return velkor::Error(); }});
  ASSERT_FALSE(store.Start("unknown", "v0.1.0-dev"));
  ASSERT_FALSE(store.WritePanic("fatal", "stack"));

  // A session bus that outlives the watcher, as a desktop session's does: the
  // program it reopens keeps using it (under dbus-run-session the bus ended
  // with the watcher, under the reopened program's start).
  const std::string bus_path = root_ + "/run/bus";
  bus_ = Spawn(InNamespace({"dbus-daemon", "--session", "--nofork", "--address=unix:path=" + bus_path}), env_,
               root_ + "/bus.log");
  ASSERT_TRUE(WaitFor([&] { return fs::exists(bus_path); }, 30s)) << ReadFile(root_ + "/bus.log");
  std::vector<std::string> env = env_;
  env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + bus_path);

  const std::string log = root_ + "/watcher.log";
  program_ = Spawn(InNamespace({VELKOR_DESKTOP_BINARY, "--crash-watch=" + std::to_string(victim)}), env, log);
  auto boxes = [&] {
    std::string out;
    FILE* p = ::popen(("xwininfo -display " + display_ + " -root -tree 2>/dev/null").c_str(), "r");
    char buf[4096];
    size_t n;
    while (p && (n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (p) ::pclose(p);
    return out.find("\"Velkor\"") != std::string::npos;
  };
  // Limits for a loaded host starting the toolkit under a sanitizer; the
  // countdown itself is the box's own 10 s.
  EXPECT_TRUE(WaitFor(boxes, 90s)) << ReadFile(log);
  EXPECT_EQ(::waitpid(victim, nullptr, 0), victim);

  // About 10 s later the box has answered OK: the program runs again and the
  // watcher is gone.
  EXPECT_EQ(WaitExit(program_, 90s), 0) << ReadFile(log);
  program_ = -1;
  EXPECT_TRUE(WaitFor([&] { return Control(control_, "visible main") == "yes"; }, 90s)) << ReadFile(log);
  EXPECT_EQ(Control(control_, "tray Quit"), "ok");
  EXPECT_TRUE(WaitFor([&] { return Control(control_, "visible main") == "error connect"; }, 30s));
}

}  // namespace
