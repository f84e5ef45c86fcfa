// The engine's SOCKS and HTTP inbounds open to another host, crowded by one
// attacker: velkor in namespace B serves both on its two links; namespace A
// holds the user (first link, 10.1.0.1), the attacker (second link,
// 10.2.0.1), an HTTP server and a server that accepts and never answers.
// What the engine holds is read from /proc of its process.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "cmd/crowd_testing.h"
#include "common/socket/socket.h"
#include "impair/relay_process.h"
#include "netns/netns.h"

namespace velkor::cmd {
namespace {

using namespace std::chrono_literals;
namespace socket = common::socket;
using crowd::CloseAll;
using crowd::In;
using crowd::Occurrences;
using crowd::Text;
using tools::netns::Await;
using tools::netns::ProcessCounts;
using tools::netns::Sh;

constexpr uint16_t kSocksPort = 1080, kHTTPProxyPort = 1081, kWebPort = 8080, kSilentPort = 7791;
const std::string kUserAddr = "10.1.0.1", kAttackerAddr = "10.2.0.1";

socket::Address At(const std::string& host, uint16_t port) { return socket::Address::Parse(host, port).Value(); }

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// A proxy's opening for a stream to 10.1.0.1:port (the server side of the
// user's link) and the length of its answer: SOCKS 5 greeting and request
// at once, or an HTTP CONNECT.
struct Opening {
  std::vector<uint8_t> bytes;
  size_t answer = 0;
};
Opening OpeningTo(bool socks, uint16_t port) {
  if (socks) {
    return {{5, 1, 0, 5, 1, 0, 1, 10, 1, 0, 1, uint8_t(port >> 8), uint8_t(port)}, 2 + 10};
  }
  const std::string head = "CONNECT 10.1.0.1:" + std::to_string(port) + " HTTP/1.1\r\nHost: 10.1.0.1:" +
                           std::to_string(port) + "\r\n\r\n";
  return {Bytes(head), std::string("HTTP/1.1 200 Connection established\r\n\r\n").size()};
}

class ProxyCrowdNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    if (!tools::netns::Have("python3")) GTEST_SKIP() << "python3 missing";
    if (!crowd::RaiseDescriptorLimit(4096)) GTEST_SKIP() << "cannot raise the descriptor limit";
    a_ = "vkpxa" + std::to_string(::getpid());
    b_ = "vkpxb" + std::to_string(::getpid());
    dir_ = std::filesystem::temp_directory_path() / ("velkor-proxy-crowd-" + std::to_string(::getpid()));
    file_ = crowd::WriteBlob(dir_ / "www" / "blob.bin", 5);
    ASSERT_TRUE(tools::netns::TwoUplinks(a_, b_));
    web_ = std::make_unique<tools::impair::NetnsProcess>(
        a_,
        std::vector<std::string>{"python3", "-m", "http.server", std::to_string(kWebPort), "--bind", kUserAddr,
                                 "--directory", (dir_ / "www").string()},
        dir_ / "web.log");
    silent_ = std::make_unique<tools::impair::NetnsProcess>(a_, crowd::SilentServer(kSilentPort), dir_ / "silent.log");
    ASSERT_TRUE(crowd::Listening(a_, At(kUserAddr, kWebPort), 30) && crowd::Listening(a_, At(kUserAddr, kSilentPort), 30))
        << "the servers did not start";

    std::ofstream(dir_ / "velkor.json") << R"({
  "log": {"level": "info"},
  "inbounds": [{"type": "socks", "tag": "socks-in", "listen": "0.0.0.0", "listen_port": )"
                                        << kSocksPort << R"(},
               {"type": "http", "tag": "http-in", "listen": "0.0.0.0", "listen_port": )"
                                        << kHTTPProxyPort << R"(}],
  "outbounds": [{"type": "direct", "tag": "direct-out"}],
  "route": {"final": "direct-out"}
})";
    crowd::ReleaseFreedMemory();
    // VELKOR_UNDER_TEST: another build's program, for figures to compare.
    const char* other = std::getenv("VELKOR_UNDER_TEST");
    const std::string binary = other && *other ? other : VELKOR_BINARY;
    const std::string limit = DescriptorLimit() ? "ulimit -n " + std::to_string(DescriptorLimit()) + " && " : "";
    engine_ = std::make_unique<tools::impair::NetnsProcess>(
        b_, std::vector<std::string>{"sh", "-c", limit + "exec " + binary + " -c " + (dir_ / "velkor.json").string()},
        dir_ / "velkor.log");
    ASSERT_TRUE(crowd::Listening(a_, At("10.1.0.2", kSocksPort), 90)) << crowd::Tail(Log());
  }
  void TearDown() override {
    engine_.reset();
    web_.reset();
    silent_.reset();
    Sh("ip netns del " + a_);
    Sh("ip netns del " + b_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // The engine's descriptor limit; 0: the test's own.
  virtual int DescriptorLimit() const { return 0; }

  std::string Log() const {
    std::ifstream in(dir_ / "velkor.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  pid_t Pid() const { return engine_->Pid(); }

  // GET /blob.bin from the HTTP server through the inbound, by the user;
  // the body, or what went wrong.
  std::string UserFetch(bool socks, runtime::Duration limit = 15s) {
    std::string response;
    tools::netns::InNetns(a_, [&] {
      auto c = socket::DialTCP(At("10.1.0.2", socks ? kSocksPort : kHTTPProxyPort), In(limit));
      if (!c.Ok()) {
        response = "<dial: " + c.Err().Text() + ">";
        return;
      }
      (void)(*c)->SetDeadline(In(limit));
      Opening o = OpeningTo(socks, kWebPort);
      std::vector<uint8_t> answer(o.answer);
      if (!(*c)->Write(o.bytes).Ok() || !common::io::ReadFull(**c, answer).Ok()) {
        response = "<no opening>";
        return;
      }
      if ((*c)->Write(Bytes("GET /blob.bin HTTP/1.0\r\nHost: web\r\n\r\n")).Ok()) response = crowd::ReadToEnd(**c);
    });
    return response.rfind("<", 0) == 0 ? response : crowd::HTTPBody(response);
  }
  ProcessCounts Baseline() {
    EXPECT_TRUE(crowd::SameBody(UserFetch(true), file_)) << crowd::Tail(Log());
    EXPECT_TRUE(crowd::SameBody(UserFetch(false), file_)) << crowd::Tail(Log());
    return crowd::Steady(Pid());
  }

  std::string a_, b_;
  std::filesystem::path dir_;
  std::string file_;
  std::unique_ptr<tools::impair::NetnsProcess> web_, silent_, engine_;
};

// Streams through the inbound to a server that accepts and stays silent,
// whose client then left: the engine half-closed the server's side and
// waited for its answer for ever, three descriptors and a task each.
TEST_F(ProxyCrowdNetns, ProxiedStreamsToASilentServerEndSoonAfterTheirClientsLeave) {
  const auto base = Baseline();
  for (bool socks : {true, false}) {
    SCOPED_TRACE(socks ? "socks" : "http");
    const Opening o = OpeningTo(socks, kSilentPort);
    std::vector<std::vector<uint8_t>> heads(200, o.bytes);
    auto fds = crowd::OpenStreams(a_, {kAttackerAddr}, At("10.2.0.2", socks ? kSocksPort : kHTTPProxyPort), heads);
    ASSERT_EQ(fds.size(), heads.size());
    ASSERT_EQ(crowd::ReadEach(fds, o.answer, 60s), heads.size()) << "every stream reached the silent server";
    const auto during = tools::netns::CountsOf(Pid());
    CloseAll(fds);
    EXPECT_TRUE(crowd::SameBody(UserFetch(socks), file_));
    (void)crowd::BackTo(Pid(), base, during, 30);
    std::cout << "figure: " << (socks ? "SOCKS" : "HTTP") << " inbound with 200 streams to a silent server "
              << Text(during) << "; 30 s after their clients left " << Text(tools::netns::CountsOf(Pid()))
              << " (before the attack " << Text(base) << ")\n";
  }
}

// The engine at 1,024 descriptors.
class ProxyTightNetns : public ProxyCrowdNetns {
 protected:
  int DescriptorLimit() const override { return 1024; }
};

// 600 clients of one address open streams through the SOCKS inbound and
// open them again as soon as one ends, while the user makes ten requests.
// The engine ran out of descriptors and wrote a line per failed connection
// ("process connection …: eventfd: too many open files", thousands in a
// few seconds); few of the user's requests were served.
TEST_F(ProxyTightNetns, ReconnectingClientsLeaveRoomForTheUserAndFewLines) {
  const auto base = Baseline();
  const size_t lines_before = Occurrences(Log(), "process connection from");
  const Opening o = OpeningTo(true, kSilentPort);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> opened{0};
  std::thread attack([&] {
    tools::netns::InNetns(a_, [&] {
      const auto to = At("10.2.0.2", kSocksPort);
      const auto from = At(kAttackerAddr, 0);
      std::vector<pollfd> slots(600, pollfd{-1, 0, 0});
      std::vector<bool> sent(slots.size(), false);
      auto open = [&](size_t i) {
        if (slots[i].fd >= 0) ::close(slots[i].fd);
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd >= 0 && (::bind(fd, from.Raw(), from.Len()) != 0 ||
                        (::connect(fd, to.Raw(), to.Len()) != 0 && errno != EINPROGRESS))) {
          ::close(fd);
          fd = -1;
        }
        slots[i] = {fd, short(POLLOUT), 0};
        sent[i] = false;
        opened.fetch_add(1);
      };
      for (size_t i = 0; i < slots.size(); i++) open(i);
      while (!stop.load()) {
        if (::poll(slots.data(), slots.size(), 100) < 0) break;
        for (size_t i = 0; i < slots.size(); i++) {
          auto& p = slots[i];
          if (p.fd < 0) {
            open(i);
            continue;
          }
          if (!p.revents) continue;
          if (!sent[i] && (p.revents & POLLOUT)) {
            int err = 0;
            socklen_t len = sizeof err;
            if (::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0 ||
                ::send(p.fd, o.bytes.data(), o.bytes.size(), MSG_NOSIGNAL) != ssize_t(o.bytes.size())) {
              open(i);
              continue;
            }
            sent[i] = true;
            p.events = POLLIN;
            continue;
          }
          char b[256];
          ssize_t r = ::recv(p.fd, b, sizeof b, MSG_DONTWAIT);
          if (r == 0 || (r < 0 && errno != EAGAIN)) open(i);  // ended: again at once
        }
      }
      for (auto& p : slots) {
        if (p.fd >= 0) ::close(p.fd);
      }
    });
  });
  ASSERT_TRUE(Await([&] { return opened.load() >= 1200; }, 60)) << "the attack did not get going";
  int served = 0;
  for (int i = 0; i < 10; i++) {
    const auto started = std::chrono::steady_clock::now();
    if (UserFetch(true, 10s) == file_) served++;
    std::this_thread::sleep_until(started + 1s);
  }
  const auto during = tools::netns::CountsOf(Pid());
  stop.store(true);
  attack.join();
  const size_t lines = Occurrences(Log(), "process connection from") - lines_before;
  std::cout << "figure: with 600 clients reconnecting (" << opened.load() << " streams opened) the user's requests "
            << "served " << served << " of 10; \"process connection\" lines " << lines << "; engine " << Text(during)
            << "\n";
  EXPECT_EQ(served, 10) << crowd::Tail(Log());
  EXPECT_LE(lines, 30u) << "per-connection lines are held to a few a period";
  (void)crowd::BackTo(Pid(), base, during, 40);
  EXPECT_TRUE(crowd::SameBody(UserFetch(true), file_));
}

}  // namespace
}  // namespace velkor::cmd
