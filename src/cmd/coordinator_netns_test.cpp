// A live velkor and the test coordination server in two namespaces 5 ms
// apart (each way): the server listens in plain text on the loopback of its
// namespace behind nginx, whose certificate a test CA made here signs; the
// coordinator trusts that CA, connects over TLS, checks its session, runs
// the nine sync steps, and follows a pushed profile into its router and DNS
// rules and out again with the profile's delete push.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include "impair/path.h"
#include "impair/relay_process.h"

namespace velkor::cmd {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tools::impair::NetnsProcess;
using tools::impair::Path;

// A file that does not exist yet gives an empty string, so the waits below can poll logs and port
// files before their writers have made them.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits up to 20 s for pred.
template <class Pred>
bool WaitFor(Pred pred) {
  // 200 turns of 100 ms make the 20 s. The time pred itself takes comes on top, so a slow pred
  // stretches the limit.
  for (int i = 0; i < 200; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(100ms);
  }
  // One last look after the final sleep, so a condition met in the last 100 ms still counts.
  return pred();
}

// Fixture that builds the path, the server and nginx anew for each test. It leaves engine_ to the
// test, since the catalog has to be posted before the engine's first sync asks for it.
class CoordinatorNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here returns before anything is made. TearDown still runs then and relies on the
    // members' initial values.
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    for (const char* tool : {"openssl", "nft", "ethtool", "ip", "nginx"}) {
      if (std::system((std::string("command -v ") + tool + " >/dev/null").c_str()) != 0) {
        GTEST_SKIP() << tool << " missing";
      }
    }
    // Tests run in one process share this name, so TearDown has to remove the directory: the
    // mkfifo below fails on a path that exists.
    dir_ = fs::temp_directory_path() / ("velkor-coordns-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "gen");
    auto path = Path::Create("vkcod", 5);
    ASSERT_TRUE(path.Ok()) << path.Err().Text();
    path_ = std::move(*path);

    const std::string d = dir_.string();
    // Generates the Python message modules the server loads through --proto-dir, so it has to
    // finish before the server starts.
    ASSERT_EQ(std::system(("protoc -I " VELKOR_SOURCE_DIR "/proto --python_out=" + d + "/gen " VELKOR_SOURCE_DIR
                           "/proto/data/coordinator.proto " VELKOR_SOURCE_DIR "/proto/data/stats.proto")
                              .c_str()),
              0);
    // The temporary stream closes at the end of this statement, so the token is on disk before the
    // chmod. The mode matters: velkor refuses a token file that other users can read.
    std::ofstream(dir_ / "token") << "netns-token-7f3a\n";
    ::chmod((dir_ / "token").c_str(), 0600);
    std::ofstream(dir_ / "config.json") << R"({"log": {"level": "info"}})";

    // The server's stdin stays open while this end of the pipe does.
    ASSERT_EQ(::mkfifo((dir_ / "in").c_str(), 0600), 0);
    // Opened for both reading and writing, a Linux FIFO does not block here, and the shell's own
    // open of it for reading finds a writer at once. Close-on-exec keeps the children from
    // inheriting this end, which would hold the pipe open after TearDown closes it.
    fifo_ = ::open((dir_ / "in").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fifo_, 0);
    // The exec turns the shell into the Python process, so ending the child ends the server itself
    // and leaves no orphan behind a dead shell.
    server_ = std::make_unique<NetnsProcess>(
        path_->NamespaceB(),
        std::vector<std::string>{"/bin/sh", "-c",
                                 "COORDSERVER_HOST=127.0.0.1 exec /usr/bin/python3 " VELKOR_SOURCE_DIR
                                 "/tools/coordserver/coordserver.py --proto-dir " +
                                     d + "/gen <" + d + "/in >" + d + "/ports"},
        dir_ / "server.log");
    // The control line is taken as the sign that the port list is complete: all three ports are
    // read right after it appears.
    ASSERT_TRUE(WaitFor([&] { return ReadAll(dir_ / "ports").find("control ") != std::string::npos; }))
        << ReadAll(dir_ / "server.log");
    auto ports = common::http::testing::PortLines(ReadAll(dir_ / "ports"));
    ws_ = ports["ws"];
    sync_ = ports["http"];
    control_ = ports["control"];
    ASSERT_NE(ws_, 0);
    fs::create_directories(dir_ / "front");
    // Needs the server's ports as its two upstreams, so it comes after they were read. The
    // engine's namespace cannot reach the loopback of this one, which leaves nginx as its way in.
    front_ = std::make_unique<NetnsProcess>(
        path_->NamespaceB(),
        std::vector<std::string>{VELKOR_SOURCE_DIR "/tools/coordserver/front.sh", d + "/front",
                                 "IP:" + std::string(Path::kAddrB), std::string(Path::kAddrB) + ":" + kFront,
                                 "127.0.0.1:" + std::to_string(ws_), "127.0.0.1:" + std::to_string(sync_)},
        dir_ / "front.log");
    // The pid file is the sign that nginx is up. Without this wait the engine could dial too early
    // or miss front/ca.pem.
    ASSERT_TRUE(WaitFor([&] { return fs::exists(dir_ / "front/nginx.pid"); }))
        << ReadAll(dir_ / "front.log") << ReadAll(dir_ / "front/nginx-error.log");
  }
  // The processes go before the path whose namespaces they run in, and the directory goes last
  // because they write their logs there. After an early skip the pointers are null, fifo_ is -1
  // and dir_ is empty, so each step does nothing.
  void TearDown() override {
    engine_.reset();
    front_.reset();
    server_.reset();
    if (fifo_ >= 0) ::close(fifo_);
    path_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // One exchange with the server's control port, from the server's namespace.
  std::string Control(const std::string& method, const std::string& target, const std::string& body = "") {
    std::string out;
    // The control port is on the loopback of namespace B, so the exchange has to run there. out is
    // captured by reference and is filled once RunInB returns.
    path_->RunInB([&] { out = common::http::testing::ControlExchange(control_, method, target, body); });
    return out;
  }
  std::string Log() { return ReadAll(dir_ / "engine.log"); }

  fs::path dir_;
  // Declared before the processes, so that even plain member destruction, which runs in reverse,
  // ends them before the path.
  std::unique_ptr<Path> path_;
  std::unique_ptr<NetnsProcess> server_, front_, engine_;
  // -1 means not opened; 0 would be a valid descriptor.
  int fifo_ = -1;
  uint16_t ws_ = 0, sync_ = 0, control_ = 0;
  // nginx's TLS port: the namespace is this test's own.
  static constexpr const char* kFront = "8443";
};

TEST_F(CoordinatorNetns, ConnectSyncAndAPushedProfile) {
  ASSERT_EQ(Control("POST", "/catalog",
                    R"({"titles":[{"id":"t1","enabled":true}],"nodes":[{"id":"n1"}],"regions":[{"tag":"eu"}],)"
                    R"("user_data":{"title_states":{"t1":{"titleId":"t1","active":true}}}})"),
            "{}");
  const std::string d = dir_.string();
  engine_ = std::make_unique<NetnsProcess>(
      path_->NamespaceA(),
      std::vector<std::string>{"/bin/sh", "-c",
                               "exec env XDG_CONFIG_HOME=" + d + "/home " VELKOR_BINARY " -c " + d +
                                   "/config.json --coordinator " +
                                   std::string(Path::kAddrB) + ":" + kFront + " --token-file " + d +
                                   "/token --coordinator-ca " + d + "/front/ca.pem >" + d + "/engine.out"},
      dir_ / "engine.log");
  ASSERT_TRUE(WaitFor([&] { return Log().find("event sync-state: done") != std::string::npos; })) << Log();
  EXPECT_NE(Log().find("websocket connected: " + std::string(Path::kAddrB) + ":" + kFront), std::string::npos);
  // The durations vary, so the pattern fixes just the names of the nine steps and their order.
  EXPECT_TRUE(std::regex_search(
      ReadAll(dir_ / "engine.out"),
      std::regex("startup: sync [0-9]+ms: server versions [0-9]+ms, regions [0-9]+ms, geoip overrides [0-9]+ms, "
                 "titles [0-9]+ms, profiles [0-9]+ms, node groups [0-9]+ms, routes [0-9]+ms, nodes [0-9]+ms, "
                 "userdata [0-9]+ms\n")))
      << ReadAll(dir_ / "engine.out");

  std::string got = Control("GET", "/received");
  size_t at = 0;
  // Each search starts where the previous step was found, so the ten messages, the session first
  // and then the nine steps, must come in this order; others may stand between them.
  for (const char* step : {"UPDATE_SESSION", "UPDATE_SERVER_VERSIONS", "UPDATE_GET_REGIONS",
                           "UPDATE_GET_GEOIP_OVERRIDES", "UPDATE_GET_TITLES", "UPDATE_GET_PROFILES",
                           "UPDATE_GET_NODE_GROUPS", "UPDATE_ROUTES_DATA", "UPDATE_GET_NODES", "UPDATE_USER_DATA"}) {
    auto p = got.find(std::string("\"") + step + "\"", at);
    ASSERT_NE(p, std::string::npos) << step << " in " << got;
    at = p;
  }
  // The closing quote right after the token also shows that the newline ending the token file was
  // not sent.
  EXPECT_NE(Control("GET", "/headers").find("\"Bearer netns-token-7f3a\""), std::string::npos);
  EXPECT_EQ(Log().find("netns-token-7f3a"), std::string::npos) << "the token is in the log";

  // "version 1, process game.exe, domain suffix game.velkor.test" as the
  // rule set's JSON, in Base64.
  const std::string rule =
      "eyJ2ZXJzaW9uIjoxLCJydWxlcyI6W3sicHJvY2Vzc19uYW1lIjpbImdhbWUuZXhlIl0sImRvbWFpbl9zdWZmaXgiOlsiZ2FtZS52ZWxrb3IudGVzdCJdfV19";
  // The profile belongs to t1, the title the catalog enabled and marked active for the user. Its
  // id p1 is what the log lines below are matched by.
  ASSERT_NE(Control("POST", "/push",
                    R"({"type":"BROADCAST_PROFILE_UPDATE","record":"Profile","json":{"id":"p1","title_id":"t1",)"
                    R"("flags":16384,"route_action":"route","rule":")" +
                        rule + R"("}})"),
            "");
  // The DNS rule's line comes before the route rule's: wait for both.
  ASSERT_TRUE(WaitFor([&] {
    std::string l = Log();
    return l.find("profile DNS rule p1: ") != std::string::npos && l.find("profile rule p1: ") != std::string::npos;
  })) << Log();
  // [^\n]* keeps the match within one log line, so the domain, the process and the action must
  // belong to the same rule.
  EXPECT_TRUE(std::regex_search(Log(), std::regex("profile rule p1: [^\n]*game\\.velkor\\.test[^\n]*game\\.exe[^\n]* => find-node")))
      << Log();
  // The domain must stand directly before the arrow, so a process condition printed between them
  // would fail the match.
  EXPECT_TRUE(std::regex_search(Log(), std::regex("profile DNS rule p1: [^\n]*game\\.velkor\\.test => route\\(remote-velkor-proxied\\)")))
      << Log();
  // Polled, since the engine's message may reach the server after the log lines seen above.
  EXPECT_TRUE(WaitFor([&] { return Control("GET", "/received").find("\"SAVE_PROFILE_STATE\"") != std::string::npos; }));

  // The delete push carries the bare id as raw text instead of a record. Both the route rule and
  // the DNS rule made from p1 have to go.
  ASSERT_NE(Control("POST", "/push", R"({"type":"BROADCAST_PROFILE_DELETE","raw":"p1"})"), "");
  EXPECT_TRUE(WaitFor([&] {
    std::string l = Log();
    return l.find("profile rule removed: p1") != std::string::npos &&
           l.find("profile DNS rule removed: p1") != std::string::npos;
  })) << Log();

  // nginx logs the upgraded connection once it ends.
  engine_.reset();
  // Status 101 is the switch to the websocket protocol, so this line shows that the engine's link
  // really went through nginx.
  EXPECT_TRUE(WaitFor([&] {
    return ReadAll(dir_ / "front/nginx-access.log").find("\"GET /coordinator.Coordinate HTTP/1.1\" 101 ") !=
           std::string::npos;
  })) << ReadAll(dir_ / "front/nginx-access.log");
}

// A synced run leaves its offline snapshot; the next run with the same
// token and the server out of reach installs the profile's rule from it
// before any connection.
TEST_F(CoordinatorNetns, OfflineStartWithoutTheServer) {
  // "version 1, process game.exe" as the rule set's JSON, in Base64.
  const std::string rule = "eyJ2ZXJzaW9uIjoxLCJydWxlcyI6W3sicHJvY2Vzc19uYW1lIjpbImdhbWUuZXhlIl19XX0=";
  // Here the profile is in the catalog and already active, so the first run gets it by sync,
  // without a push.
  ASSERT_EQ(Control("POST", "/catalog",
                    R"({"titles":[{"id":"t1","enabled":true}],"nodes":[{"id":"n1"}],"regions":[{"tag":"eu"}],)"
                    R"("profiles":[{"id":"p1","title_id":"t1","flags":16384,"route_action":"route","rule":")" + rule +
                        R"("}],"user_data":{"title_states":{"t1":{"titleId":"t1","active":true}},)"
                        R"("profile_states":{"p1":{"profileId":"p1","active":true}}}})"),
            "{}");
  const std::string d = dir_.string();
  // Both runs share the home directory, the token file and the log path; they differ in the
  // coordinator address alone.
  auto run = [&](const std::string& coordinator) {
    return std::make_unique<NetnsProcess>(
        path_->NamespaceA(),
        std::vector<std::string>{"/bin/sh", "-c",
                                 "exec env XDG_CONFIG_HOME=" + d + "/home " VELKOR_BINARY " -c " + d +
                                     "/config.json --coordinator " + coordinator + " --token-file " + d +
                                     "/token --coordinator-ca " + d + "/front/ca.pem >" + d + "/engine.out"},
        dir_ / "engine.log");
  };
  const fs::path cache = dir_ / "home" / "velkor" / "offline-cache.bin";
  engine_ = run(std::string(Path::kAddrB) + ":" + kFront);
  ASSERT_TRUE(WaitFor([&] { return Log().find("event sync-state: done") != std::string::npos; })) << Log();
  // Waited for separately, as the snapshot may be written after the sync is reported done.
  ASSERT_TRUE(WaitFor([&] { return fs::exists(cache); })) << Log();
  EXPECT_EQ(fs::status(cache).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(ReadAll(cache).find("netns-token-7f3a"), std::string::npos);
  // The first run must end before the second uses the same home directory. Its log is removed as
  // well: an old "profile rule p1" line would satisfy the waits below, and an old "websocket
  // connected" line would fail the check.
  engine_.reset();
  fs::remove(dir_ / "engine.log");

  // Nothing listens on port 9: the server is out of reach.
  engine_ = run(std::string(Path::kAddrB) + ":9");
  ASSERT_TRUE(WaitFor([&] { return Log().find("offline start: loaded data saved ") != std::string::npos; })) << Log();
  ASSERT_TRUE(WaitFor([&] { return Log().find("profile rule p1: ") != std::string::npos; })) << Log();
  EXPECT_TRUE(std::regex_search(Log(), std::regex("profile rule p1: [^\n]*game\\.exe[^\n]* => find-node"))) << Log();
  // Checked once the rule is in the log: with no connection made, the rule can only have come from
  // the snapshot.
  EXPECT_EQ(Log().find("websocket connected"), std::string::npos) << Log();
  EXPECT_EQ(Log().find("no offline start"), std::string::npos) << Log();
}

}  // namespace
}  // namespace velkor::cmd
