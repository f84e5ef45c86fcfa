// The trackers through a whole engine with its coordinator, in namespaces of
// this test's own: the engine (a SOCKS inbound, a TUN inbound with its auto
// route, the direct outbound) runs in this process inside a client
// namespace whose default route leads over a veth link to a server
// namespace; its coordinator is connected to the test coordination server
// on the client namespace's loopback. curl through the SOCKS inbound and
// iperf3 UDP through the TUN device are counted by the coordinator's
// trackers exactly as the peers count them. Needs root; skipped otherwise.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "adapter/coordinator.h"
#include "cmd/engine_run_testing.h"
#include "cmd/run.h"
#include "coordinator/coordserver_testing.h"
#include "data/records.h"
#include "netns/netns.h"
#include "runtime/context.h"
#include "service/registry.h"
#include "tun/internal/winipcfg/winipcfg.h"

namespace velkor::coordinator::trackers {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tools::netns::Have;
using tools::netns::Out;
using tools::netns::Sh;

constexpr const char* kClientIP = "10.205.0.2";
constexpr const char* kGatewayIP = "10.205.0.1";
// Behind the server namespace's end of the link: reached only by the
// client's default route, which the TUN inbound takes over.
constexpr const char* kServiceIP = "10.206.0.1";
constexpr uint16_t kHTTPPort = 8080;

// Waits up to 20 s for pred.
template <class Pred>
bool WaitFor(Pred pred) {
  for (int i = 0; i < 200; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return pred();
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Pipes this process holds: the copy loops' splice pool keeps its pipes.
int OpenPipes() {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    auto target = fs::read_symlink(e.path(), ec);
    if (!ec && target.string().rfind("pipe:", 0) == 0) n++;
  }
  return n;
}

// An HTTP peer counting every byte it reads and writes on its socket: it
// reads one request (headers and a Content-Length body), answers with a
// body of `body` bytes but holds the last byte back until Release, then
// waits for the client to close. Every wait is bounded.
class CountingServer {
 public:
  CountingServer(std::string ns, size_t body) : body_(body) {
    thread_ = std::thread([this, ns = std::move(ns)] { Serve(ns); });
  }
  ~CountingServer() {
    Release();
    if (thread_.joinable()) thread_.join();
  }
  bool WaitListening() {
    return WaitFor([&] { return listening_.load(); });
  }
  // True once the response is out but its last byte.
  bool WaitHolding() {
    return WaitFor([&] { return holding_.load(); });
  }
  void Release() { released_ = true; }

  std::atomic<int64_t> in{0}, out{0};
  std::atomic<bool> done{false};

 private:
  bool WaitFd(int fd, short events) {
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, 20000) == 1;
  }
  bool WriteAll(int fd, const char* p, size_t n) {
    while (n > 0) {
      if (!WaitFd(fd, POLLOUT)) return false;
      ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
      if (k <= 0) return false;
      out += k;
      p += k;
      n -= static_cast<size_t>(k);
    }
    return true;
  }
  void Serve(const std::string& ns) {
    if (!tools::netns::Enter(ns)) return;
    int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kHTTPPort);
    ::inet_pton(AF_INET, kServiceIP, &a.sin_addr);
    if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 4) != 0) {
      ::close(l);
      return;
    }
    listening_ = true;
    if (!WaitFd(l, POLLIN)) {
      ::close(l);
      return;
    }
    int c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(l);
    if (c < 0) return;
    std::string request;
    size_t want = std::string::npos;
    char buf[65536];
    while (want == std::string::npos || request.size() < want) {
      if (!WaitFd(c, POLLIN)) break;
      ssize_t k = ::recv(c, buf, sizeof buf, 0);
      if (k <= 0) break;
      in += k;
      request.append(buf, static_cast<size_t>(k));
      size_t head = request.find("\r\n\r\n");
      if (want == std::string::npos && head != std::string::npos) {
        size_t at = request.find("Content-Length: ");
        size_t length = at != std::string::npos && at < head ? std::stoul(request.substr(at + 16)) : 0;
        want = head + 4 + length;
      }
    }
    std::string response = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_) + "\r\n\r\n";
    std::string payload(body_, '\0');
    for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<char>((i * 7919) >> 3);
    if (WriteAll(c, response.data(), response.size()) && WriteAll(c, payload.data(), payload.size() - 1)) {
      holding_ = true;
      for (int i = 0; i < 600 && !released_; i++) std::this_thread::sleep_for(50ms);
      if (WriteAll(c, payload.data() + payload.size() - 1, 1)) {
        // The client closes once it has everything.
        while (WaitFd(c, POLLIN) && ::recv(c, buf, sizeof buf, 0) > 0) {
        }
      }
    }
    ::close(c);
    done = true;
  }

  size_t body_;
  std::thread thread_;
  std::atomic<bool> listening_{false}, holding_{false}, released_{false};
};

class TrackersNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    for (const char* tool : {"ip", "ss", "curl", "iperf3", "protoc"}) {
      if (!Have(tool)) GTEST_SKIP() << tool << " missing";
    }
    if (!Sh("/usr/bin/python3 -c 'import google.protobuf'")) GTEST_SKIP() << "python3 protobuf missing";
    const std::string id = std::to_string(::getpid() % 100000);
    c_ = "vktr-" + id + "-c";
    s_ = "vktr-" + id + "-s";
    dir_ = fs::temp_directory_path() / ("velkor-trackers-" + id);
    fs::create_directories(dir_);
    // The engine's offline snapshot and sealing key stay in the test's folder.
    setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    for (const auto& n : {c_, s_}) {
      ASSERT_TRUE(Sh("ip netns add " + n)) << n;
      made_.push_back(n);
    }
    const std::string link_c = "vt" + id + "c", link_s = "vt" + id + "s";
    ASSERT_TRUE(Sh("ip link add " + link_c + " netns " + c_ + " type veth peer name " + link_s + " netns " + s_));
    ASSERT_TRUE(Sh("ip -n " + c_ + " addr add " + kClientIP + "/24 dev " + link_c + " && ip -n " + c_ +
                   " link set " + link_c + " up && ip -n " + c_ + " link set lo up"));
    ASSERT_TRUE(Sh("ip -n " + s_ + " addr add " + kGatewayIP + "/24 dev " + link_s + " && ip -n " + s_ +
                   " link set " + link_s + " up && ip -n " + s_ + " link set lo up && ip -n " + s_ +
                   " addr add " + kServiceIP + "/32 dev lo"));
    // Below the default route the TUN inbound adds, as on a host with its
    // own uplink.
    ASSERT_TRUE(Sh("ip -n " + c_ + " route add default via " + kGatewayIP + " metric 100"));

    // From here on this thread, and every thread the engine makes, is in the
    // client namespace; the coordination server is forked into it too.
    ASSERT_TRUE(visit_.Enter(c_));
    tun::internal::winipcfg::SetDNSStatePath((dir_ / "interface-dns").string());
    server_ = std::make_unique<testing::CoordServer>();
    ASSERT_NE(server_->ws, 0);
    ASSERT_EQ(server_->Control("POST", "/catalog",
                               R"({"titles":[{"id":"t1","enabled":true}],"nodes":[{"id":"n1"}],)"
                               R"("regions":[{"tag":"eu"}]})"),
              "{}");

    cmd::testing::TunConfig config;
    config.log_level = "warn";
    config.tun_name = "vktr0";
    config.address = "172.19.0.1/30";
    config.inbounds_before = R"({"type": "socks", "tag": "socks-in", "listen": "127.0.0.1", "listen_port": 1080}, )";
    const std::string up =
        cmd::testing::StartTun(run_, dir_, config, cmd::testing::ServerSession(server_->ws, "trackers-netns-token"));
    ASSERT_TRUE(up.empty()) << up << "; the server received " << server_->Control("GET", "/received");
    ASSERT_TRUE(WaitFor([&] { return Sh("ss -H -ltn | grep -q '127.0.0.1:1080 '"); }));
  }
  void TearDown() override {
    if (run_.Started()) {
      Error err = run_.Stop();
      EXPECT_FALSE(err) << err.Text();
    }
    server_.reset();
    for (const auto& pid : pids_) Sh("kill " + pid);
    visit_.Return();
    for (const auto& n : made_) Sh("ip netns pids " + n + " | xargs -r kill -9; ip netns del " + n);
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::shared_ptr<adapter::Coordinator> Coordinator() { return run_.Coordinator(); }
  // The live connection that matches, else null.
  std::shared_ptr<const data::ConnectionStats> Find(
      const std::function<bool(const data::ConnectionStats&)>& match) {
    for (const auto& s : Coordinator()->Stats().Connections()) {
      if (s && match(*s)) return s;
    }
    return nullptr;
  }
  // A server in the server namespace, once its port is bound.
  void Serve(const std::string& cmd, const std::string& bound) {
    std::string pidfile = (dir_ / ("pid" + std::to_string(pids_.size()))).string();
    Sh("ip netns exec " + s_ + " sh -c 'echo $$ > " + pidfile + "; exec " + cmd + "' >" + (dir_ / "srv.log").string() +
       " 2>&1 &");
    EXPECT_TRUE(WaitFor([&] { return Sh("ip netns exec " + s_ + " ss -H -ln | grep -q '" + bound + "'"); }));
    std::string pid;
    std::ifstream(pidfile) >> pid;
    if (!pid.empty()) pids_.push_back(pid);
  }

  void CurlThroughSocks();
  void Iperf3UdpThroughTun();

  std::string c_, s_;
  fs::path dir_;
  std::vector<std::string> made_, pids_;
  tools::netns::Visit visit_;
  std::unique_ptr<testing::CoordServer> server_;
  cmd::testing::EngineRun run_;
};

// curl uploads through the SOCKS inbound and downloads the answer: while the
// peer holds the answer's last byte back, the stream's tracker shows exactly
// the bytes the peer read and wrote, its speeds fall to 0 once nothing
// moves, the copy went through the splice pool, and curl's own totals agree
// once it is done.
void TrackersNetns::CurlThroughSocks() {
  const size_t kUp = (3 << 20) + 11, kDown = (4 << 20) + 5;
  // Braces: Sh's own redirection would otherwise take the output.
  ASSERT_TRUE(Sh("{ head -c " + std::to_string(kUp) + " /dev/urandom > " + (dir_ / "up.bin").string() + "; }"));
  CountingServer peer(s_, kDown);
  ASSERT_TRUE(peer.WaitListening());
  const int pipes_before = OpenPipes();
  std::string curl;
  std::thread client([&] {
    curl = Out("ip netns exec " + c_ + " timeout 60 curl -sS --max-time 50 --socks5 127.0.0.1:1080 -H 'Expect:' " +
               "--data-binary @" + (dir_ / "up.bin").string() + " -o " + (dir_ / "down.bin").string() +
               " -w '%{size_request} %{size_upload} %{size_header} %{size_download}' http://" + kServiceIP + ":" +
               std::to_string(kHTTPPort) + "/up");
  });
  struct Join {
    std::thread& t;
    CountingServer& p;
    ~Join() {
      p.Release();
      if (t.joinable()) t.join();
    }
  } join{client, peer};
  ASSERT_TRUE(peer.WaitHolding());

  auto stream = [&](const data::ConnectionStats& s) {
    return s.network() == "tcp" && s.type() == "socks" && s.destination_port() == std::to_string(kHTTPPort);
  };
  std::shared_ptr<const data::ConnectionStats> got;
  EXPECT_TRUE(WaitFor([&] {
    got = Find(stream);
    return got && got->upload() == peer.in.load() && got->download() == peer.out.load();
  })) << (got ? data::WriteJSON(*got) : "no tracked stream") << " peer read " << peer.in << ", wrote " << peer.out;
  EXPECT_GT(peer.in.load(), int64_t(kUp));
  EXPECT_TRUE(WaitFor([&] {
    got = Find(stream);
    return got && got->upload_speed() == 0 && got->download_speed() == 0;
  })) << (got ? data::WriteJSON(*got) : "no tracked stream");
  EXPECT_GE(OpenPipes(), pipes_before + 2) << "no pipe of the splice pool: the copy did not splice";

  peer.Release();
  client.join();
  std::istringstream w(curl);
  int64_t request = -1, upload = -1, header = -1, download = -1;
  w >> request >> upload >> header >> download;
  EXPECT_EQ(upload, int64_t(kUp)) << curl;
  EXPECT_EQ(download, int64_t(kDown)) << curl;
  EXPECT_EQ(request + upload, peer.in.load()) << curl;
  EXPECT_EQ(header + download, peer.out.load()) << curl;
  EXPECT_TRUE(WaitFor([&] { return !Find(stream); })) << "the stream's tracker left with the stream";
}

// iperf3 UDP both ways through the TUN device: each flow's tracker holds the
// datagrams' payload bytes as the client sent and received them, plus the
// 4-byte hello and its reply iperf3 exchanges on every UDP stream.
void TrackersNetns::Iperf3UdpThroughTun() {
  // -J: the server's own totals come back in the client's report as JSON.
  Serve("iperf3 -s -J -B " + std::string(kServiceIP) + " -p 5201", ":5201 ");
  const fs::path json = dir_ / "iperf.json";
  std::string rc = Out("ip netns exec " + c_ + " timeout 60 iperf3 -c " + kServiceIP +
                       " -p 5201 -u -b 1M -l 1000 -t 2 --bidir --get-server-output -J > " + json.string() +
                       "; echo rc=$?");
  ASSERT_NE(rc.find("rc=0"), std::string::npos) << rc << ReadAll(json);
  // Per stream: local port, whether the client sent, the client's bytes,
  // lost datagrams, and the bytes the server sent on it (0 when it received).
  std::ofstream(dir_ / "streams.py") << R"(import json, sys
j = json.load(open(sys.argv[1]))
ports = {c["socket"]: c["local_port"] for c in j["start"]["connected"]}
server_sent = sum(s["udp"]["bytes"] for s in j["server_output_json"]["end"]["streams"] if s["udp"]["sender"])
for s in j["end"]["streams"]:
    u = s["udp"]
    print(ports[u["socket"]], int(u["sender"]), u["bytes"], u["lost_packets"], 0 if u["sender"] else server_sent)
)";
  std::istringstream streams(Out("/usr/bin/python3 " + (dir_ / "streams.py").string() + " " + json.string()));
  int seen = 0;
  int port = 0, sender = 0;
  int64_t bytes = 0, lost = 0, server_sent = 0;
  while (streams >> port >> sender >> bytes >> lost >> server_sent) {
    seen++;
    SCOPED_TRACE("port " + std::to_string(port) + (sender ? " (client sends)" : " (server sends)"));
    EXPECT_EQ(lost, 0);
    EXPECT_GT(bytes, 0);
    auto flow = Find([&](const data::ConnectionStats& s) {
      return s.network() == "udp" && s.type() == "tun" && s.source_port() == std::to_string(port);
    });
    ASSERT_TRUE(flow) << "no tracked flow";
    if (sender) {
      EXPECT_EQ(flow->upload(), bytes + 4);
      EXPECT_EQ(flow->download(), 4);
    } else {
      EXPECT_EQ(flow->upload(), 4);
      EXPECT_EQ(flow->download(), bytes + 4);
      EXPECT_EQ(flow->download(), server_sent + 4);
    }
    EXPECT_TRUE(WaitFor([&] {
      auto now = Find([&](const data::ConnectionStats& s) {
        return s.network() == "udp" && s.source_port() == std::to_string(port);
      });
      return now && now->upload_speed() == 0 && now->download_speed() == 0;
    })) << "speeds did not fall to 0";
  }
  EXPECT_EQ(seen, 2) << ReadAll(json);
}

// One engine per process: the runtime's idle workers keep the namespace
// they were made in, so a second engine would run partly in the first one's.
TEST_F(TrackersNetns, CurlAndIperf3AreCountedExactly) {
  {
    SCOPED_TRACE("curl through the SOCKS inbound");
    CurlThroughSocks();
  }
  {
    SCOPED_TRACE("iperf3 UDP through the TUN inbound");
    Iperf3UdpThroughTun();
  }
}

}  // namespace
}  // namespace velkor::coordinator::trackers
