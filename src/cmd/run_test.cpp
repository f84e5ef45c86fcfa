#include "cmd/run.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "adapter/router.h"
#include "common/conntrack/tracker.h"
#include "common/netip/addr.h"
#include "service/registry.h"

namespace velkor::cmd {
namespace {

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {

    path = std::filesystem::temp_directory_path() / ("velkor-run-" + std::to_string(::getpid()) + ".json");
  }
  void TearDown() override { std::filesystem::remove(path); }

  void Write(std::string_view text) {
    std::ofstream out(path);
    out << text;
  }

  std::filesystem::path path;
};

TEST_F(RunTest, RunsTheEngineOfAFileUntilAskedToStop) {
  Write(R"({
    "log": {"level": "warn"},
    "dns": {
      "servers": [{"type": "hosts", "tag": "names", "predefined": {"test.velkor": ["10.1.2.3"]}}],
      "rules": [{"domain": "test.velkor", "server": "names"}]
    },
    "outbounds": [{"type": "direct", "tag": "out"}]
  })");
  runtime::Context parent = service::ContextWithDefaultRegistry(runtime::Background());
  bool waited = false;
  Error err = cmd::Run(parent, path.string(), [&] {
    waited = true;
    auto dns = service::FromContext<adapter::DNSRouter>(parent);
    ASSERT_NE(dns, nullptr);
    auto named = dns->Lookup(parent, "test.velkor", {});
    ASSERT_TRUE(named.Ok()) << named.Err().Text();
    EXPECT_EQ(named.Value(), std::vector<adapter::Addr>{common::netip::ParseAddr("10.1.2.3").Value()});
    // The first server is the default one.
    auto other = dns->Lookup(parent, "other.velkor", {});
    ASSERT_FALSE(other.Ok());
    EXPECT_NE(other.Err().Text().find("NXDOMAIN"), std::string::npos) << other.Err().Text();

    auto outbounds = service::FromContext<adapter::OutboundManager>(parent);
    ASSERT_NE(outbounds, nullptr);
    EXPECT_EQ(outbounds->Default()->Tag(), "out");
    EXPECT_EQ(outbounds->Default()->Type(), "direct");
    EXPECT_NE(service::FromContext<common::conntrack::Tracker>(parent), nullptr);
  });
  EXPECT_FALSE(err) << err.Text();
  EXPECT_TRUE(waited);
  // The run's services leave the registry with it.
  EXPECT_EQ(service::FromContext<adapter::DNSRouter>(parent), nullptr);
}

// A DNS server named by its domain resolves it through another server: its
// dialer must not keep the engine's DNS router and transports alive, or
// every run with such a server would leave the whole engine behind.
TEST_F(RunTest, ADomainNamedDNSServerLeavesNothingBehind) {
  Write(R"({
    "log": {"level": "warn"},
    "dns": {
      "servers": [
        {"type": "hosts", "tag": "names", "predefined": {"dns.velkor": ["127.0.0.1"]}},
        {"type": "udp", "tag": "named", "server": "dns.velkor", "domain_resolver": "names"},
        {"type": "tls", "tag": "named-tls", "server": "dns.velkor", "domain_resolver": {"server": "names"}}
      ],
      "final": "names"
    }
  })");
  runtime::Context parent = service::ContextWithDefaultRegistry(runtime::Background());
  std::weak_ptr<adapter::DNSRouter> router;
  std::weak_ptr<adapter::DNSTransportManager> transports;
  bool started = false;
  Error err = cmd::Run(parent, path.string(), [&] {
    router = service::FromContext<adapter::DNSRouter>(parent);
    transports = service::FromContext<adapter::DNSTransportManager>(parent);
    started = !router.expired() && !transports.expired();
  });
  EXPECT_FALSE(err) << err.Text();
  ASSERT_TRUE(started);
  EXPECT_TRUE(router.expired());
  EXPECT_TRUE(transports.expired());
}

TEST_F(RunTest, AnEmptyFileRunsTheFallbacks) {
  Write("{}");
  runtime::Context parent = service::ContextWithDefaultRegistry(runtime::Background());
  Error err = cmd::Run(parent, path.string(), [&] {
    auto outbounds = service::FromContext<adapter::OutboundManager>(parent);
    ASSERT_NE(outbounds, nullptr);
    EXPECT_EQ(outbounds->Default()->Tag(), "direct");
    // The system resolver transport answers, from the hosts file first
    // (so no query leaves the machine).
    auto dns = service::FromContext<adapter::DNSRouter>(parent);
    ASSERT_NE(dns, nullptr);
    auto lookup = dns->Lookup(parent, "localhost", {});
    ASSERT_TRUE(lookup.Ok()) << lookup.Err().Text();
    ASSERT_FALSE(lookup->empty());
    EXPECT_TRUE(lookup->front().IsLoopback()) << lookup->front().String();
  });
  EXPECT_FALSE(err) << err.Text();
}

// A DNS server whose detour names an outbound of the file, and the country
// tables a "geoip" rule reads: the base context carries the DNS dialers and
// the router's host services, which the engine does not make itself.
TEST_F(RunTest, DNSDetoursAndCountryRulesStart) {
  Write(R"({
    "log": {"level": "warn"},
    "dns": {"servers": [{"type": "udp", "tag": "up", "server": "127.0.0.1", "server_port": 9, "detour": "out"}]},
    "outbounds": [{"type": "direct", "tag": "out"}],
    "route": {"rules": [{"geoip": ["private"], "outbound": "out"}]}
  })");
  bool waited = false;
  Error err = cmd::Run(runtime::Background(), path.string(), [&] { waited = true; });
  EXPECT_FALSE(err) << err.Text();
  EXPECT_TRUE(waited);
}

TEST_F(RunTest, FailuresNameTheirStep) {
  struct Case {
    const char* config;  // null: no file
    const char* prefix;
    const char* absent;  // must not appear in the error
  } cases[] = {
      {nullptr, "read config ", ""},
      {R"({"inbounds": [{"type": "direct", "listen": "192.0.2.1", "listen_port": 5301, "network": "tcp"}],
           "outbounds": [{"type": "direct", "tag": "out"}]})",
       "start service: ", ""},
      {R"({"endpoints": [{"type": "wireguard", "tag": "wg", "private_key": "not a key"}]})",
       "create service: initialize endpoint[0]: ", "not included in this build"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(path);
    if (c.config) Write(c.config);
    bool waited = false;
    Error err = cmd::Run(runtime::Background(), path.string(), [&] { waited = true; });
    ASSERT_TRUE(err) << (c.config ? c.config : "no file");
    EXPECT_EQ(err.Text().rfind(c.prefix, 0), 0u) << err.Text();
    if (*c.absent) {
      EXPECT_EQ(err.Text().find(c.absent), std::string::npos) << err.Text();
    }
    EXPECT_FALSE(waited);
  }
}

// A loopback TCP listener on a free port, for "address already in use".
struct Occupied {
  int fd = -1;
  uint16_t port = 0;
  Occupied() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(fd, 1) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
  }
  ~Occupied() { ::close(fd); }
};

TEST_F(RunTest, AListenAddressInUseIsNamed) {
  Occupied taken;
  ASSERT_NE(taken.port, 0);
  std::string port = std::to_string(taken.port);
  Write(R"({"inbounds": [{"type": "direct", "tag": "in", "listen": "127.0.0.1", "listen_port": )" + port +
        R"(, "network": "tcp"}]})");
  Error err = cmd::Run(runtime::Background(), path.string(), [] {});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("listen tcp 127.0.0.1:" + port + ": address already in use"), std::string::npos)
      << err.Text();
}

// Standard error into a file for the length of a run.
class CapturedStderr {
 public:
  explicit CapturedStderr(const std::filesystem::path& file) : file_(file) {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  std::string Release() {
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    std::ifstream in(file_);
    std::stringstream text;
    text << in.rdbuf();
    std::filesystem::remove(file_);
    return text.str();
  }

 private:
  std::filesystem::path file_;
  int saved_ = -1;
};

// Without a "log" section the engine writes info and above: the DNS
// router's debug line of a lookup stays out.
TEST_F(RunTest, WithoutALogSectionTheLevelIsInfo) {
  Write(R"({"dns": {"servers": [{"type": "hosts", "tag": "names", "predefined": {"test.velkor": ["10.1.2.3"]}}]}})");
  runtime::Context parent = service::ContextWithDefaultRegistry(runtime::Background());
  CapturedStderr captured(path.string() + ".stderr");
  Error err = cmd::Run(parent, path.string(), [&] {
    auto dns = service::FromContext<adapter::DNSRouter>(parent);
    if (dns) (void)dns->Lookup(parent, "test.velkor", {});
  });
  std::string text = captured.Release();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_NE(text.find("velkor started"), std::string::npos) << text;
  EXPECT_EQ(text.find("lookup domain"), std::string::npos) << text;
  EXPECT_EQ(text.find("DEBUG"), std::string::npos) << text;
}

// A stop asked for before or during start-up (SIGTERM while many rules
// load) is a stop: nothing waits, nothing fails.
TEST_F(RunTest, AStopDuringStartUpEndsTheRun) {
  Write(R"({"outbounds": [{"type": "direct", "tag": "out"}]})");
  auto [parent, cancel] = runtime::WithCancel(service::ContextWithDefaultRegistry(runtime::Background()));
  cancel();
  bool waited = false;
  Error err = cmd::Run(parent, path.string(), [&] { waited = true; });
  EXPECT_FALSE(err) << err.Text();
  EXPECT_FALSE(waited);
  EXPECT_EQ(service::FromContext<adapter::OutboundManager>(parent), nullptr);
}

TEST(OpenFileLimit, SoftLimitIsRaisedToTheHardLimit) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_max, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto raised = RaiseOpenFileLimit();
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(raised.Ok()) << raised.Err().Text();
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  EXPECT_EQ(*raised, static_cast<uint64_t>(saved.rlim_max));
}

// Output of a command, at most 64 KiB.
std::string Output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while (out.size() < (64u << 10) && (n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Two route rules and two DNS rules without tags: none collide, and each
// applies in the order written. dig asks over UDP and TCP through the
// hijack rule of port 53; a connection to port 25 meets the reject rule.
TEST_F(RunTest, UntaggedRulesAllApplyInOrder) {
  if (::geteuid() != 0) GTEST_SKIP() << "ports 53 and 25 need root";
  if (std::system("command -v dig >/dev/null 2>&1") != 0) GTEST_SKIP() << "no dig";
  // A loopback address of this run's own, so that nothing else listens there.
  unsigned id = static_cast<unsigned>(::getpid());
  std::string host = "127." + std::to_string(20 + id % 200) + "." + std::to_string(1 + (id / 200) % 250) + ".1";
  std::string log_path = path.string() + ".log";
  Write(R"({
    "log": {"level": "debug", "output": ")" + log_path + R"("},
    "dns": {
      "servers": [
        {"type": "hosts", "tag": "first", "predefined": {"one.velkor": ["10.1.1.1"]}},
        {"type": "hosts", "tag": "second", "predefined": {"one.velkor": ["10.2.2.2"], "two.velkor": ["10.2.2.3"]}}
      ],
      "rules": [{"domain": "one.velkor", "server": "first"}, {"domain_suffix": "velkor", "server": "second"}]
    },
    "inbounds": [
      {"type": "direct", "tag": "dns-in", "listen": ")" + host + R"(", "listen_port": 53},
      {"type": "direct", "tag": "mail-in", "listen": ")" + host + R"(", "listen_port": 25, "network": "tcp"}
    ],
    "outbounds": [{"type": "direct", "tag": "out"}],
    "route": {"rules": [{"port": 53, "action": "hijack-dns"}, {"port": 25, "action": "reject"}]}
  })");
  std::string answers;
  bool mail_closed = false;
  Error err = cmd::Run(runtime::Background(), path.string(), [&] {
    for (const char* transport : {"+notcp", "+tcp"}) {
      for (const char* name : {"one.velkor", "two.velkor"}) {
        answers += Output("dig +short +time=3 +tries=1 " + std::string(transport) + " @" + host + " -p 53 " + name +
                          " A 2>&1");
      }
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(25);
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      pollfd p{fd, POLLIN, 0};
      char byte;
      // The reject closes the connection without a byte.
      mail_closed = ::poll(&p, 1, 5000) == 1 && ::recv(fd, &byte, 1, 0) <= 0;
    }
    ::close(fd);
  });
  std::ifstream in(log_path);
  std::stringstream log;
  log << in.rdbuf();
  std::filesystem::remove(log_path);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(answers, "10.1.1.1\n10.2.2.3\n10.1.1.1\n10.2.2.3\n") << log.str();
  EXPECT_TRUE(mail_closed) << log.str();
  EXPECT_NE(log.str().find("] port=25 => reject"), std::string::npos) << log.str();
  EXPECT_NE(log.str().find("] port=53 => hijack-dns"), std::string::npos) << log.str();
}

}  // namespace
}  // namespace velkor::cmd
