// The real velkor against an absent or hostile coordination server, both in
// one network namespace of the test's own: the test server speaks TLS on
// loopback with a certificate of a test CA made here, reached through a
// fixed port that socat forwards once the server is up. The engine waits for
// a late server, keeps one reconnect task however often the server drops
// it, keeps its thread count through a flood of pushes, ends cleanly on
// SIGTERM, and refuses bad command lines before it starts.
#include <dirent.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "common/http/child_testing.h"
#include "common/http/client.h"
#include "common/socket/address.h"
#include "common/socket/socket.h"
#include "netns/netns.h"

namespace velkor::cmd {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace netns = tools::netns;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) n++;
  return n;
}

// A program in the namespace, its standard output and error to files.
class Proc {
 public:
  Proc(const std::string& ns, const std::vector<std::string>& argv, const fs::path& out, const fs::path& err,
       const fs::path& in = "/dev/null") {
    std::vector<std::string> all{"ip", "netns", "exec", ns};
    all.insert(all.end(), argv.begin(), argv.end());
    std::vector<char*> args;
    for (auto& a : all) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      int i = ::open(in.c_str(), O_RDWR | O_CLOEXEC);
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (i < 0 || o < 0 || e < 0) ::_exit(127);
      ::dup2(i, 0);
      ::dup2(o, 1);
      ::dup2(e, 2);
      ::execvp("ip", args.data());
      ::_exit(127);
    }
  }
  ~Proc() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t Pid() const { return pid_; }
  // Waits up to limit for the exit; its wait status, or -1 when it still
  // runs (it is killed then).
  int Wait(std::chrono::seconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      if (std::chrono::steady_clock::now() > end) break;
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  int Stop() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    return Wait();
  }
  // Threads of the process named name, or every thread when name is empty.
  int Threads(const std::string& name = "") const {
    int n = 0;
    std::string base = "/proc/" + std::to_string(pid_) + "/task";
    DIR* dir = ::opendir(base.c_str());
    if (!dir) return 0;
    while (dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      if (name.empty()) {
        n++;
        continue;
      }
      std::ifstream comm(base + "/" + e->d_name + "/comm");
      std::string line;
      if (std::getline(comm, line) && line == name) n++;
    }
    ::closedir(dir);
    return n;
  }

 private:
  pid_t pid_ = -1;
};

// Waits up to limit for pred, calling watch on every turn.
template <class Pred, class Watch>
bool WaitFor(Pred pred, Watch watch, std::chrono::seconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    watch();
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
}
template <class Pred>
bool WaitFor(Pred pred, std::chrono::seconds limit = 20s) {
  return WaitFor(pred, [] {}, limit);
}

bool Sanitized(const std::string& log) {
  return log.find("AddressSanitizer") != std::string::npos || log.find("runtime error:") != std::string::npos ||
         log.find("LeakSanitizer") != std::string::npos;
}

class HostileCoordinator : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    for (const char* tool : {"openssl", "ip", "socat", "protoc"}) {
      if (!netns::Have(tool)) GTEST_SKIP() << tool << " missing";
    }
    ns_ = "vkch" + std::to_string(::getpid());
    dir_ = fs::temp_directory_path() / ("velkor-coordhostile-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "gen");
    ASSERT_TRUE(netns::Sh("ip netns add " + ns_ + " && ip -n " + ns_ + " link set lo up"));
    made_ns_ = true;
    const std::string d = dir_.string();
    ASSERT_TRUE(netns::Sh("protoc -I " VELKOR_SOURCE_DIR "/proto --python_out=" + d + "/gen " VELKOR_SOURCE_DIR
                          "/proto/data/coordinator.proto " VELKOR_SOURCE_DIR "/proto/data/stats.proto"));
    // A test CA and the server's certificate for 127.0.0.1.
    ASSERT_TRUE(netns::Sh(
        "cd " + d +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj '/CN=hostile CA'"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"
        " -keyout ca.key -out ca.pem 2>/dev/null"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=hostile server'"
        " -keyout server.key -out server.csr 2>/dev/null"
        " && printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\nextendedKeyUsage=serverAuth\\n' >server.ext"
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 -extfile server.ext"
        " -out server.pem 2>/dev/null"));
    std::ofstream(dir_ / "token") << "hostile-token-5c1d\n";
    ::chmod((dir_ / "token").c_str(), 0600);
    std::ofstream(dir_ / "config.json") << R"({"log": {"level": "info"}})";
  }
  void TearDown() override {
    engine_.reset();
    forward_.reset();
    server_.reset();
    if (fifo_ >= 0) ::close(fifo_);
    if (made_ns_) (void)netns::Sh("ip netns del " + ns_);
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // The test server on loopback over TLS, and the fixed port to it.
  void StartServer() {
    const std::string d = dir_.string();
    ASSERT_EQ(::mkfifo((dir_ / "in").c_str(), 0600), 0);
    // The server's stdin stays open while this end of the pipe does.
    fifo_ = ::open((dir_ / "in").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fifo_, 0);
    server_ = std::make_unique<Proc>(
        ns_,
        std::vector<std::string>{"env", "COORDSERVER_HOST=127.0.0.1", "/usr/bin/python3",
                                 VELKOR_SOURCE_DIR "/tools/coordserver/coordserver.py", "--proto-dir", d + "/gen",
                                 "--cert", d + "/server.pem", "--key", d + "/server.key"},
        dir_ / "ports", dir_ / "server.log", dir_ / "in");
    ASSERT_TRUE(WaitFor([&] { return ReadAll(dir_ / "ports").find("control ") != std::string::npos; }))
        << ReadAll(dir_ / "server.log");
    auto ports = common::http::testing::PortLines(ReadAll(dir_ / "ports"));
    ws_ = ports["ws"];
    control_ = ports["control"];
    ASSERT_NE(ws_, 0);
    forward_ = std::make_unique<Proc>(
        ns_,
        std::vector<std::string>{"socat", "TCP-LISTEN:" + std::string(kPort) + ",bind=127.0.0.1,fork,reuseaddr",
                                 "TCP:127.0.0.1:" + std::to_string(ws_)},
        dir_ / "socat.out", dir_ / "socat.log");
    ASSERT_TRUE(WaitFor([&] { return netns::Sh("ip netns exec " + ns_ + " ss -ltn | grep -q '127.0.0.1:" + kPort + " '"); }))
        << ReadAll(dir_ / "socat.log");
  }

  void StartEngine() {
    const std::string d = dir_.string();
    engine_ = std::make_unique<Proc>(
        ns_,
        std::vector<std::string>{"env", "XDG_CONFIG_HOME=" + d + "/home", VELKOR_BINARY, "-c", d + "/config.json",
                                 "--coordinator", std::string("127.0.0.1:") + kPort, "--token-file", d + "/token",
                                 "--coordinator-ca", d + "/ca.pem"},
        dir_ / "engine.out", dir_ / "engine.log");
  }

  // One exchange with the server's control port, from the namespace.
  std::string Control(const std::string& method, const std::string& target, const std::string& body = "") {
    std::string out;
    netns::InNetns(ns_, [&] { out = common::http::testing::ControlExchange(control_, method, target, body); });
    return out;
  }
  std::string Log() { return ReadAll(dir_ / "engine.log"); }
  size_t Connects() { return Count(Log(), "websocket connected: 127.0.0.1:" + std::string(kPort)); }
  size_t Synced() { return Count(Log(), "event sync-state: done"); }

  // The engine's thread count once a heartbeat went out and it stayed the
  // same over two looks.
  int SettledThreads() {
    int base = -1;
    EXPECT_TRUE(WaitFor([&] {
      int now = engine_->Threads();
      bool steady = now == base;
      base = now;
      return steady && Control("GET", "/received").find("\"HEARTBEAT\"") != std::string::npos;
    }));
    return base;
  }

  // SIGTERM: the engine ends with status 0 and no sanitizer report.
  void ExpectCleanStop() {
    int status = engine_->Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status << "\n" << Log();
    EXPECT_FALSE(Sanitized(Log())) << Log();
    engine_.reset();
  }

  static constexpr const char* kPort = "8443";
  // Threads the engine may add on its own beside the link's (a status
  // callback, an interface probe, a connection's two I/O threads, a dial).
  static constexpr int kSlack = 12;
  std::string ns_;
  bool made_ns_ = false;
  fs::path dir_;
  std::unique_ptr<Proc> server_, forward_, engine_;
  int fifo_ = -1;
  uint16_t ws_ = 0, control_ = 0;
};

TEST_F(HostileCoordinator, EngineStartedBeforeItsServerConnectsOnceItIsUp) {
  StartEngine();
  // The first connect finds nobody.
  ASSERT_TRUE(WaitFor([&] { return Log().find("connect coordinator: ") != std::string::npos; }, 60s)) << Log();
  StartServer();
  // Retried with the reconnect waits (2, 2, 4, 6 s ...): well within a minute.
  ASSERT_TRUE(WaitFor([&] { return Log().find("event sync-state: done") != std::string::npos; }, 60s)) << Log();
  EXPECT_EQ(Connects(), 1u) << Log();
  // Over TLS on loopback: the server speaks nothing else.
  EXPECT_NE(Control("GET", "/headers").find("\"Bearer hostile-token-5c1d\""), std::string::npos);
  ExpectCleanStop();
}

TEST_F(HostileCoordinator, DroppedLinksLeaveOneReconnectTaskAndTheEngineEndsCleanly) {
  StartServer();
  StartEngine();
  ASSERT_TRUE(WaitFor([&] { return Log().find("event sync-state: done") != std::string::npos; }, 60s)) << Log();
  const int base = SettledThreads();
  // A reconnect task is one thread, and the connection it dials two more
  // (its I/O threads take the dialing thread's name): what a task per loss
  // would add is counted in the whole.
  int threads = 0;
  auto watch = [&] { threads = std::max(threads, engine_->Threads()); };
  constexpr size_t kDrops = 10;
  for (size_t i = 1; i <= kDrops; ++i) {
    ASSERT_NE(Control("POST", "/close", R"({"code": 1000, "reason": "bye"})"), "");
    ASSERT_TRUE(WaitFor([&] { return Synced() == i + 1; }, watch, 60s)) << "drop " << i << "\n" << Log();
  }
  // Now every connection is dropped in the middle of its sync, so each
  // connect fails after its link was lost, and the next one follows.
  ASSERT_NE(Control("POST", "/script", R"({"UPDATE_GET_NODES": {"ws": "drop:0"}})"), "");
  ASSERT_NE(Control("POST", "/close", R"({"code": 1000, "reason": "bye"})"), "");
  ASSERT_TRUE(WaitFor([&] { return Connects() >= kDrops + 3; }, watch, 120s)) << Log();
  std::printf("threads when synced %d, at most through the drops %d\n", base, threads);
  EXPECT_LE(threads, base + kSlack);
  // Stopped while a connect is under way: every task ends first.
  ExpectCleanStop();
}

TEST_F(HostileCoordinator, PushFloodKeepsTheThreadCount) {
  StartServer();
  StartEngine();
  ASSERT_TRUE(WaitFor([&] { return Log().find("event sync-state: done") != std::string::npos; }, 60s)) << Log();
  const int base = SettledThreads();
  // Eight senders at once, each node new.
  constexpr int kSenders = 8, kPushes = 500;
  std::atomic<int> sent{0}, failed{0};
  std::vector<std::thread> senders;
  for (int w = 0; w < kSenders; ++w) {
    senders.emplace_back([&, w] {
      for (int i = 0; i < kPushes; ++i) {
        std::string id = "flood-" + std::to_string(w) + "-" + std::to_string(i);
        if (Control("POST", "/push",
                    R"({"type": "BROADCAST_NODE_UPDATE", "record": "Node", "json": {"id": ")" + id + R"("}})")
                .empty()) {
          failed++;
        }
        sent++;
      }
    });
  }
  int most = 0;
  (void)WaitFor([&] { return sent == kSenders * kPushes; }, [&] { most = std::max(most, engine_->Threads()); }, 300s);
  for (auto& t : senders) t.join();
  EXPECT_EQ(failed.load(), 0);
  std::printf("threads before the flood %d, at most during it %d\n", base, most);
  // The senders keep up to eight pushes in flight, and a slow host holds each
  // longer, so the pool may lend a few threads more than at rest; a thread
  // per push would be thousands.
  EXPECT_LE(most, base + kSlack + 2 * kSenders);
  // The link held.
  EXPECT_EQ(Connects(), 1u) << Log();
  ExpectCleanStop();
}

// Dates past what the clock holds (a server's "never", 9999-12-31) in every
// place a server gives one: the records are taken, the watermarks stay.
TEST_F(HostileCoordinator, FarOffDatesFromTheServerAreTakenCalmly) {
  StartServer();
  StartEngine();
  ASSERT_TRUE(WaitFor([&] { return Synced() == 1; }, 60s)) << Log();
  const std::string far = "9999-12-31T23:59:59Z";
  for (const std::string push : {
           R"({"type": "BROADCAST_NODE_UPDATE", "record": "Node", "json": {"id": "far-node", "updated_at": ")" + far +
               R"("}})",
           R"({"type": "CMD_USER_DATA", "record": "UserData", "json": {"update": {"last_update_at": ")" + far +
               R"("}}})",
           R"({"type": "CMD_ROUTES_DATA", "record": "RoutesPayload", "json": {"update": {"last_update_at": ")" +
               far + R"("}}})",
           // Pushes are handled in turn: its log line says the others were.
           R"({"type": "BROADCAST_VERSION", "record": "ServerVersionDataPayload", "json": {"service": {"id": 9, )"
           R"("port": 7443, "name": "far-marker", "updated_at": ")" +
               far + R"("}}})",
       }) {
    ASSERT_NE(Control("POST", "/push", push), "") << push;
  }
  ASSERT_TRUE(WaitFor([&] { return Log().find("-> far-marker (id 9, port 7443)") != std::string::npos; }, 60s))
      << Log();
  // The next sync: the pushed node is held, and no watermark went to 9999.
  ASSERT_NE(Control("POST", "/close", R"({"code": 1000, "reason": "bye"})"), "");
  ASSERT_TRUE(WaitFor([&] { return Synced() == 2; }, 60s)) << Log();
  const std::string received = Control("GET", "/received");
  auto last = [&](const std::string& type) {
    size_t at = received.rfind("\"type\": \"" + type + "\"");
    return at == std::string::npos ? std::string() : received.substr(at, received.find('}', at) - at);
  };
  const std::string nodes = last("UPDATE_GET_NODES"), routes = last("UPDATE_ROUTES_DATA");
  EXPECT_NE(nodes.find("\"far-node\""), std::string::npos) << received;
  EXPECT_EQ(nodes.find("9999"), std::string::npos) << nodes;
  ASSERT_NE(routes, "") << received;
  EXPECT_EQ(routes.find("9999"), std::string::npos) << routes;
  ExpectCleanStop();
}

TEST_F(HostileCoordinator, BadCommandLinesAreRefusedAtStart) {
  const std::string d = dir_.string();
  std::ofstream(dir_ / "garbage.pem") << "not a certificate\n";
  std::ofstream(dir_ / "open-token") << "hostile-token-5c1d\n";
  ::chmod((dir_ / "open-token").c_str(), 0644);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      {{"--coordinator", "127.0.0.1:8443", "--token-file", d + "/token", "--coordinator-ca", d + "/garbage.pem"},
       1,
       "coordinator authority " + d + "/garbage.pem: no PEM certificate in it"},
      {{"--coordinator", "", "--token-file", d + "/token"}, 2, "--coordinator \"\": empty endpoint"},
      {{"--coordinator", " / ", "--token-file", d + "/token"}, 2, "empty endpoint"},
      {{"--coordinator", "not a host", "--token-file", d + "/token"}, 2, "not a host with an optional port"},
      {{"--coordinator", "coord.example:99999", "--token-file", d + "/token"}, 2, "port must be 1 to 65535"},
      {{"--coordinator", "coord.example:", "--token-file", d + "/token"}, 2, "port must be 1 to 65535"},
      {{"--coordinator", "-bad-.example", "--token-file", d + "/token"}, 2, "not a host name or IP address"},
      {{"--coordinator", "ftp://coord.example", "--token-file", d + "/token"}, 2, "the scheme must be"},
      {{"--coordinator", "ws://coord.example", "--token-file", d + "/token"},
       2,
       "clear text (ws://, http://) is only for a loopback endpoint"},
      {{"--coordinator", "ws://127.0.0.1:1", "--coordinator", "127.0.0.1:2", "--token-file", d + "/token"},
       2,
       "loopback endpoints go either all in the clear"},
      {{"--coordinator", "127.0.0.1:8443", "--token-file", d + "/open-token"},
       1,
       "token file " + d + "/open-token is open to other users (mode 0644)"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{VELKOR_BINARY, "-c", d + "/config.json"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Proc p(ns_, argv, dir_ / "bad.out", dir_ / "bad.log");
    int status = p.Wait(20s);
    std::string log = ReadAll(dir_ / "bad.log");
    ASSERT_NE(status, -1) << c.message << ": started instead\n" << log;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << c.message << ": " << status << "\n" << log;
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
    EXPECT_EQ(log.find("hostile-token-5c1d"), std::string::npos) << log;
  }
}

// velkor and velkor --coordinator built as their main builds them (the
// program itself): a run that dies of a fatal signal leaves its crash
// record with the build's core version; the next run, with the
// coordinator, tells the server that version in its headers and session,
// hands the coordinator a fresh shell's settings (gaming priority on) and
// lets the dedicated-address tunnels start.
using VelkorAssembly = HostileCoordinator;

TEST_F(VelkorAssembly, ACrashLeavesItsRecordAndTheNextRunSpeaksTheCoreVersion) {
  const std::string d = dir_.string();
  {
    Proc crashing(ns_, {"env", "XDG_CONFIG_HOME=" + d + "/home", VELKOR_BINARY, "-c", d + "/config.json"},
                  dir_ / "crash.out", dir_ / "crash.log");
    ASSERT_TRUE(WaitFor([&] { return ReadAll(dir_ / "crash.log").find("velkor started") != std::string::npos; }, 60s))
        << ReadAll(dir_ / "crash.log");
    ::kill(crashing.Pid(), SIGSEGV);
    int status = crashing.Wait(30s);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
  }
  std::string record;
  for (const auto& e : fs::directory_iterator(dir_ / "home" / "velkor" / "crashes")) {
    if (e.path().filename().string().rfind("run-", 0) == 0) record = ReadAll(e.path());
  }
  EXPECT_EQ(record.rfind("velkor-crash 1\nkind: fatal\nversion: " VELKOR_CORE_VERSION "\n", 0), 0u) << record;
  EXPECT_NE(record.find("fatal error: signal 11"), std::string::npos) << record;

  std::ofstream(dir_ / "config.json") << R"({"log": {"level": "debug"}})";
  StartServer();
  StartEngine();
  ASSERT_TRUE(WaitFor([&] { return Log().find("event sync-state: done") != std::string::npos; }, 60s)) << Log();
  EXPECT_NE(Control("GET", "/headers").find("\"X-Version\": \"" VELKOR_CORE_VERSION "\""), std::string::npos)
      << Control("GET", "/headers");
  EXPECT_NE(Control("GET", "/received").find("\"app_version\": \"" VELKOR_CORE_VERSION "\""), std::string::npos);
  EXPECT_NE(Log().find("gaming priority on"), std::string::npos) << Log();
  EXPECT_NE(Log().find("dedicated IP: app started, tunnels may start"), std::string::npos) << Log();
  ExpectCleanStop();
}

// velkor with an "ndis" inbound runs the user-space driver on the adapter
// pairs it is given, where it failed for a driver nothing had started; with
// none it says what is missing.
TEST_F(VelkorAssembly, AnNdisInboundCapturesOnTheAdapterPairsGiven) {
  const std::string n = "ip -n " + ns_ + " ";
  ASSERT_TRUE(netns::Sh(n + "tuntap add dev vkat0 mode tap") && netns::Sh(n + "link add vkaw0 type veth peer name vkap0") &&
              netns::Sh(n + "link set vkat0 up") && netns::Sh(n + "link set vkaw0 up") &&
              netns::Sh(n + "link set vkap0 up"));
  const std::string d = dir_.string();
  std::ofstream(dir_ / "ndis.json") << R"({"log": {"level": "info"}, "inbounds": [{"type": "ndis", "tag": "ndis"}],
    "outbounds": [{"type": "direct", "tag": "out"}]})";
  {
    Proc none(ns_, {"env", "XDG_CONFIG_HOME=" + d + "/home", VELKOR_BINARY, "-c", d + "/ndis.json"}, dir_ / "none.out",
              dir_ / "none.log");
    int status = none.Wait(60s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_NE(ReadAll(dir_ / "none.log").find("give them with --adapter-pair TAP:VETH"), std::string::npos)
        << ReadAll(dir_ / "none.log");
  }
  engine_ = std::make_unique<Proc>(ns_,
                                   std::vector<std::string>{"env", "XDG_CONFIG_HOME=" + d + "/home", VELKOR_BINARY, "-c",
                                                            d + "/ndis.json", "--adapter-pair", "vkat0:vkaw0"},
                                   dir_ / "engine.out", dir_ / "engine.log");
  ASSERT_TRUE(WaitFor([&] { return Log().find("velkor started") != std::string::npos; }, 60s)) << Log();
  ExpectCleanStop();
}

}  // namespace
}  // namespace velkor::cmd
