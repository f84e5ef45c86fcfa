// The relay under game load: velkor-relay pinned to one core in a relay
// namespace, N test-client sessions in a client namespace (one UDP leg each,
// on a one-hop route naming the relay, so the relay is its own edge), 64
// messages of 100 bytes a second per session, echoed by a game server
// namespace. N rises (250, 500, 1,000, 2,000 ...) while the p99 round trip
// stays within 5 ms of the unloaded relay's and at most 1 % is lost. Beside
// it, a bare forwarder of this program on the same core (recvfrom/sendto per
// datagram, no MAC, no pipe) with flows of the same datagrams, raised the
// same way. Also the relay's resident memory per idle session: 1,000
// sessions after one exchange each. Ratio: sessions per core over the
// forwarder's flows per core (goal: at least 0.15).
//
//   bench_relay [--first N] [--max-sessions N] [--max-flows N] [--seconds S] [--hold S]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/exceptions/exceptions.h"
#include "impair/relay_process.h"
#include "netns/netns.h"
#include "protocol/vrn/wire/testing.h"
#include "vrnclient/client.h"

namespace {

using namespace velkor;
using namespace std::chrono_literals;
using tools::netns::Out;
using tools::netns::Sh;
namespace socket = common::socket;

constexpr int kPayload = 100;
constexpr int kRate = 64;
constexpr uint16_t kRelayPort = 7443;
constexpr uint16_t kForwardPort = 7600;
constexpr const char* kClientAddr = "10.83.0.1";
constexpr const char* kRelayAddr = "10.83.0.2";
constexpr const char* kRelayUp = "10.83.1.1";
constexpr const char* kServerAddr = "10.83.1.2";

uint64_t NowNs() {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

int Bind(const char* addr, uint16_t port, bool reuseport) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  int one = 1, big = 8 << 20;
  if (reuseport) (void)setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, addr, &a.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("bind");
    std::exit(1);
  }
  return fd;
}

// --echo ADDR: the game server, three sockets on ADDR:7 sharing the port.
int Echo(const char* addr) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; i++) {
    int fd = Bind(addr, 7, true);
    threads.emplace_back([fd] {
      uint8_t buf[2048];
      for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0) (void)sendto(fd, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  for (auto& t : threads) t.join();
  return 0;
}

// --forward SERVER: the bare forwarder. One socket both ways; the
// flow number in a datagram's first four bytes picks the client an answer
// goes back to. Four socket calls per message and nothing else.
int Forward(const char* server) {
  // The wildcard: datagrams to the server leave from the upstream address.
  int fd = Bind("0.0.0.0", kForwardPort, false);
  sockaddr_in up{};
  up.sin_family = AF_INET;
  up.sin_port = htons(7);
  inet_pton(AF_INET, server, &up.sin_addr);
  std::vector<sockaddr_in> clients(1 << 20);
  uint8_t buf[2048];
  for (;;) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 4) continue;
    uint32_t flow;
    std::memcpy(&flow, buf, 4);
    flow &= (1 << 20) - 1;
    if (from.sin_addr.s_addr == up.sin_addr.s_addr && from.sin_port == up.sin_port) {
      (void)sendto(fd, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&clients[flow]), sizeof(sockaddr_in));
    } else {
      clients[flow] = from;
      (void)sendto(fd, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&up), sizeof up);
    }
  }
}

// Round trips in 10 µs buckets up to 200 ms, and the messages counted.
struct Histogram {
  static constexpr size_t kBuckets = 20000;
  std::vector<std::atomic<uint32_t>> buckets = std::vector<std::atomic<uint32_t>>(kBuckets + 1);
  std::atomic<uint64_t> sent{0}, received{0};
  std::atomic<bool> on{false};
  void Reset() {
    for (auto& b : buckets) b = 0;
    sent = 0;
    received = 0;
  }
  void Sent() {
    if (on) sent++;
  }
  // A reply to a message sent while measuring.
  void Got(uint64_t sent_ns, uint64_t since_ns) {
    if (sent_ns < since_ns) return;
    uint64_t rtt = NowNs() - sent_ns;
    buckets[std::min<uint64_t>(rtt / 10000, kBuckets)]++;
    received++;
  }
  // The quantile in ms, counting lost messages as the slowest.
  double Quantile(double q) {
    uint64_t total = sent.load(), need = uint64_t(q * double(total)), seen = 0;
    for (size_t i = 0; i <= kBuckets; i++) {
      seen += buckets[i];
      if (seen > need) return double(i) / 100.0;
    }
    return 1e9;
  }
};

struct Step {
  double p50 = 0, p99 = 0, loss = 0, cpu = 0;
};

// CPU seconds of a process so far.
double CPUSeconds(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), {});
  auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(s.substr(close + 2));
  std::string f;
  unsigned long long ut = 0, st = 0;
  for (int i = 3; i <= 15 && rest >> f; i++) {
    if (i == 14) ut = std::stoull(f);
    if (i == 15) st = std::stoull(f);
  }
  return double(ut + st) / double(sysconf(_SC_CLK_TCK));
}

uint64_t RSSKiB(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

// Senders spread over `threads` threads: message i of sender j goes at its
// own phase, 64 a second, while `run` holds.
template <class Send>
void Drive(size_t n, size_t threads, std::atomic<bool>& run, const Send& send) {
  std::vector<std::thread> ts;
  for (size_t t = 0; t < threads; t++) {
    ts.emplace_back([&, t] {
      const uint64_t period = 1000000000ull / kRate;
      std::vector<uint64_t> next;
      const uint64_t start = NowNs();
      for (size_t i = t; i < n; i += threads) next.push_back(start + period * i / n);
      while (run) {
        uint64_t now = NowNs();
        for (size_t k = 0; k < next.size(); k++) {
          if (next[k] > now) continue;
          send(t + k * threads, now);
          next[k] += period;
          if (next[k] < now) next[k] = now + period;  // a late sender does not burst
        }
        std::this_thread::sleep_for(200us);
      }
    });
  }
  for (auto& x : ts) x.join();
}

Step Measure(Histogram& h, std::atomic<uint64_t>& since, const std::string& pid, double seconds,
             const std::function<void(std::atomic<bool>&)>& drive) {
  std::atomic<bool> run{true};
  h.Reset();
  h.on = false;
  since = UINT64_MAX;
  std::thread d([&] { drive(run); });
  std::this_thread::sleep_for(1s);  // warm-up
  double cpu0 = CPUSeconds(pid);
  since = NowNs();
  h.on = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(int(seconds * 1000)));
  h.on = false;
  double cpu1 = CPUSeconds(pid);
  run = false;
  d.join();
  std::this_thread::sleep_for(300ms);  // late replies
  Step s;
  s.p50 = h.Quantile(0.5);
  s.p99 = h.Quantile(0.99);
  uint64_t sent = h.sent, got = h.received;
  s.loss = sent ? 100.0 * double(sent - std::min(sent, got)) / double(sent) : 100;
  s.cpu = 100.0 * (cpu1 - cpu0) / seconds;
  return s;
}

struct Session {
  std::shared_ptr<tools::vrnclient::Client> client;
  std::shared_ptr<transport::vrn::UDPSession> pipe;
  std::thread reader;
};

void Print(const char* what, size_t n, const Step& s) {
  std::printf("%s %zu: p50 %.2f ms, p99 %.2f ms, loss %.2f %%, cpu %.0f %%\n", what, n, s.p50, s.p99, s.loss, s.cpu);
  std::fflush(stdout);
}

bool Within(const Step& s, const Step& base) { return s.loss <= 1.0 && s.p99 <= base.p99 + 5.0; }

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--echo") return Echo(argv[2]);
  if (argc >= 3 && std::string(argv[1]) == "--forward") return Forward(argv[2]);
  size_t max_sessions = 2000, max_flows = 16000;
  double seconds = 3, hold = 0;
  size_t first = 250;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--max-sessions") max_sessions = std::stoul(argv[i + 1]);
    if (a == "--max-flows") max_flows = std::stoul(argv[i + 1]);
    if (a == "--seconds") seconds = std::stod(argv[i + 1]);
    if (a == "--first") first = std::stoul(argv[i + 1]);  // the first loaded step; doubled from there
    if (a == "--hold") hold = std::stod(argv[i + 1]);  // keeps the idle relay for a profiler
  }
  if (geteuid() != 0) {
    std::fprintf(stderr, "bench_relay: needs root for network namespaces\n");
    return 77;
  }
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string tag = std::to_string(getpid());
  const std::string c = "vkbrc" + tag, r = "vkbrr" + tag, g = "vkbrg" + tag;
  const std::string dir = "/tmp/vkbr-" + tag;
  const long cores = sysconf(_SC_NPROCESSORS_ONLN);
  const std::string core = std::to_string(cores - 1);
  std::printf("host: %ld cores, load average %s", cores, Out("cut -d' ' -f1-3 /proc/loadavg").c_str());
  std::printf("relay core: %s (the load runs on the others)\n", core.c_str());
  // The load and this program stay off the relay's core.
  (void)Sh("taskset -apc 0-" + std::to_string(cores - 2) + " " + std::to_string(getpid()) + " >/dev/null");

  bool ok = Sh("mkdir -p " + dir) && Sh("ip netns add " + c) && Sh("ip netns add " + r) && Sh("ip netns add " + g) &&
            Sh("ip link add vkbr0 netns " + c + " type veth peer name vkbr1 netns " + r) &&
            Sh("ip link add vkbr2 netns " + r + " type veth peer name vkbr3 netns " + g) &&
            Sh("ip -n " + c + " addr add " + kClientAddr + "/24 dev vkbr0") &&
            Sh("ip -n " + r + " addr add " + kRelayAddr + "/24 dev vkbr1") &&
            Sh("ip -n " + r + " addr add " + kRelayUp + "/24 dev vkbr2") &&
            Sh("ip -n " + g + " addr add " + kServerAddr + "/24 dev vkbr3");
  for (const auto& [ns, dev] : std::vector<std::pair<std::string, std::string>>{
           {c, "lo"}, {c, "vkbr0"}, {r, "lo"}, {r, "vkbr1"}, {r, "vkbr2"}, {g, "lo"}, {g, "vkbr3"}}) {
    ok = ok && Sh("ip -n " + ns + " link set " + dev + " up");
  }
  ok = ok && Sh("ip netns exec " + g + " " + exe + " --echo " + kServerAddr + " >" + dir + "/echo.log 2>&1 & echo $! >" +
                dir + "/echo.pid");
  auto cleanup = [&] {
    // The echo has outlived a SIGTERM (left running after the run): end it for sure.
    Sh("kill -KILL $(cat " + dir + "/echo.pid) 2>/dev/null");
    for (const auto& n : {c, r, g}) Sh("ip netns del " + n + " 2>/dev/null");
    Sh("rm -rf " + dir);
  };
  if (!ok) {
    std::fprintf(stderr, "bench_relay: topology failed\n");
    cleanup();
    return 1;
  }

  // velkor-relay on one core, UDP time-out 300 s, logging errors only.
  {
    auto user = protocol::vrn::wire::testing::kUser, session = protocol::vrn::wire::testing::kSession;
    std::ofstream(dir + "/relay.json") << R"({"log": {"level": "error"},
  "inbounds": [{"type": "vrn", "tag": "vrn-in", "listen": "::", "listen_port": )"
                                       << kRelayPort << R"(, "udp_timeout": "300s",
    "users": [{"user_id": ")" << user << R"(", "session_id": ")" << session
                                       << R"(", "routes": 1}]}],
  "outbounds": [{"type": "direct", "tag": "direct-out"}],
  "route": {"final": "direct-out"}})";
  }
  Histogram h;
  std::atomic<uint64_t> since{UINT64_MAX};
  Step relay_base, fwd_base;
  size_t relay_best = 0, fwd_best = 0;
  bool relay_capped = true, fwd_capped = true;
  double per_session_kib = 0;
  // Phase 1: the load on one relay; phase 2: idle sessions on a fresh one.
  for (int phase = 1; phase <= 2; phase++) {
    auto relay = std::make_unique<tools::impair::NetnsProcess>(
        r, std::vector<std::string>{"taskset", "-c", core, VELKOR_RELAY_BINARY, "-c", dir + "/relay.json"},
        dir + "/relay.log");
    std::string pid;
    for (int i = 0; i < 100 && pid.empty(); i++) {
      std::this_thread::sleep_for(50ms);
      pid = Out("ip netns pids " + r + " | head -1");
      while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
    }
    std::this_thread::sleep_for(500ms);
    const uint64_t rss0 = RSSKiB(pid);

    std::vector<std::unique_ptr<Session>> sessions;
    std::mutex made_mu;
    // Sessions up to n, each after one exchange; false when one fails.
    auto grow = [&](size_t n) {
      std::atomic<bool> failed{false};
      const size_t from = sessions.size();
      sessions.resize(n);
      std::vector<std::thread> makers;
      for (size_t w = 0; w < 8; w++) {
        makers.emplace_back([&, w] {
          if (!tools::netns::Enter(c)) {
            failed = true;
            return;
          }
          for (size_t i = from + w; i < n && !failed; i += 8) {
            auto m = protocol::vrn::wire::testing::Metadata();
            m.Destination = protocol::vrn::wire::testing::Addr(std::string(kServerAddr) + ":7");
            m.ConnectionID = common::uuid::NewV6();
            auto s = std::make_unique<Session>();
            s->client = tools::vrnclient::Client::New(m, "udp");
            s->client->SetHops({protocol::vrn::wire::testing::Addr(std::string(kRelayAddr) + ":" +
                                                                   std::to_string(kRelayPort))});
            auto leg = s->client->AddUDPLeg(socket::Address::Parse(kClientAddr, 0).Value(),
                                            socket::Address::Parse(kRelayAddr, kRelayPort).Value());
            if (!leg.Ok()) {
              failed = true;
              return;
            }
            s->pipe = s->client->Pipe();
            uint8_t msg[kPayload] = {};
            uint8_t back[2048];
            bool answered = false;
            for (int k = 0; k < 3 && !answered; k++) {
              (void)s->pipe->SetReadDeadline(runtime::SystemClock().Now() + 2s);
              if (s->pipe->Write(msg).err) break;
              answered = s->pipe->Read(back).n == kPayload;
            }
            if (!answered) failed = true;
            s->reader = std::thread([p = s->pipe, &h, &since] {
              uint8_t b[2048];
              for (int idle = 0; idle < 1000000; idle++) {
                (void)p->SetReadDeadline(runtime::SystemClock().Now() + 1s);
                auto got = p->Read(b);
                if (got.err && !common::exceptions::IsTimeout(got.err)) return;
                if (got.n < 8) continue;
                uint64_t t;
                std::memcpy(&t, b, 8);
                h.Got(t, since);
              }
            });
            std::lock_guard lock(made_mu);
            sessions[i] = std::move(s);
          }
        });
      }
      for (auto& m : makers) m.join();
      return !failed.load();
    };
    auto relayStep = [&](size_t n) {
      return Measure(h, since, pid, seconds, [&](std::atomic<bool>& run) {
        Drive(n, 4, run, [&](size_t i, uint64_t now) {
          uint8_t msg[kPayload] = {};
          std::memcpy(msg, &now, 8);
          h.Sent();
          (void)sessions[i]->pipe->Write(msg);
        });
      });
    };

    if (!grow(8)) {
      std::fprintf(stderr, "bench_relay: the first sessions got no answer\n%s", Out("cat " + dir + "/relay.log").c_str());
      cleanup();
      return 1;
    }
    if (phase == 2) {
      bool grown = grow(1000);
      std::this_thread::sleep_for(2s);
      const uint64_t rss1 = RSSKiB(pid);
      const double cpu0 = CPUSeconds(pid);
      std::this_thread::sleep_for(2s);
      const double idle_cpu = 100.0 * (CPUSeconds(pid) - cpu0) / 2.0;
      per_session_kib = double(rss1 - rss0) / 1000.0;
      std::printf("relay resident memory: %llu KiB before, %llu KiB with 1000 idle sessions: %.1f KiB a session%s\n",
                  (unsigned long long)rss0, (unsigned long long)rss1, per_session_kib,
                  grown ? "" : " (some sessions got no answer)");
      std::printf("relay cpu with 1000 idle sessions: %.0f %%\n", idle_cpu);
      if (hold > 0) {
        std::printf("holding relay %s for %.0f s\n", pid.c_str(), hold);
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::milliseconds(int(hold * 1000)));
      }
    }
    if (phase == 1) {
      relay_base = relayStep(8);
      Print("relay unloaded, sessions", 8, relay_base);
    }
    for (size_t n = first; phase == 1 && n <= max_sessions; n *= 2) {
      if (n > sessions.size() && !grow(n)) {
        std::printf("relay %zu: sessions could not be made\n", n);
        relay_capped = false;
        break;
      }
      Step s = relayStep(n);
      Print("relay, sessions", n, s);
      if (!Within(s, relay_base)) {
        relay_capped = false;
        break;
      }
      relay_best = n;
    }
    for (auto& s : sessions) {
      if (!s) continue;
      s->client->Close();
      if (s->reader.joinable()) s->reader.join();
    }
    relay.reset();
  }

  // The bare forwarder on the same core; flows of 8 sockets in the client.
  {
    auto fwd = std::make_unique<tools::impair::NetnsProcess>(
        r, std::vector<std::string>{"taskset", "-c", core, exe, "--forward", kServerAddr},
        dir + "/forward.log");
    std::this_thread::sleep_for(300ms);
    std::string pid = Out("ip netns pids " + r + " | head -1");
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
    constexpr size_t kSockets = 8;
    std::vector<int> fds(kSockets, -1);
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    {
      std::thread in([&] {
        if (!tools::netns::Enter(c)) return;
        for (auto& fd : fds) {
          fd = Bind(kClientAddr, 0, false);
          timeval tv{0, 200000};
          (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        }
      });
      in.join();
    }
    for (int fd : fds) {
      readers.emplace_back([fd, &h, &since, &stop] {
        uint8_t b[2048];
        while (!stop) {
          ssize_t n = recv(fd, b, sizeof b, 0);
          if (n < 12) continue;
          uint64_t t;
          std::memcpy(&t, b + 4, 8);
          h.Got(t, since);
        }
      });
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kForwardPort);
    inet_pton(AF_INET, kRelayAddr, &to.sin_addr);
    auto fwdStep = [&](size_t n) {
      return Measure(h, since, pid, seconds, [&](std::atomic<bool>& run) {
        Drive(n, kSockets, run, [&](size_t i, uint64_t now) {
          uint8_t msg[kPayload] = {};
          uint32_t flow = uint32_t(i);
          std::memcpy(msg, &flow, 4);
          std::memcpy(msg + 4, &now, 8);
          h.Sent();
          (void)sendto(fds[i % kSockets], msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        });
      });
    };
    fwd_base = fwdStep(8);
    Print("forwarder unloaded, flows", 8, fwd_base);
    for (size_t n = first; n <= max_flows; n *= 2) {
      Step s = fwdStep(n);
      Print("forwarder, flows", n, s);
      if (!Within(s, fwd_base)) {
        fwd_capped = false;
        break;
      }
      fwd_best = n;
    }
    stop = true;
    for (auto& t : readers) t.join();
    for (int fd : fds) close(fd);
    fwd.reset();
  }
  cleanup();

  std::printf("relay sessions per core: %zu%s\n", relay_best, relay_capped ? " (or more: the run's cap)" : "");
  std::printf("forwarder flows per core: %zu%s\n", fwd_best, fwd_capped ? " (or more: the run's cap)" : "");
  std::printf("relay resident memory per idle session: %.1f KiB (goal: at most 96)\n", per_session_kib);
  if (fwd_best == 0) {
    std::printf("ratio: n/a (no forwarder step held the bound; start lower with --first)\n");
  } else {
    std::printf("ratio: %.3f (goal: at least 0.15)\n", double(relay_best) / double(fwd_best));
  }
  return 0;
}
