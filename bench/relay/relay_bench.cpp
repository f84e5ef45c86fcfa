// The relay under game load: velkor-relay pinned to its cores in a relay
// namespace, N pipe sessions in a client namespace (one UDP socket each, from
// 16 addresses as players come from many, on a one-hop route naming the
// relay, so the relay is its own edge), 64
// messages of 100 bytes a second per session, echoed by a game server
// namespace. N rises (16, 32, 64 ... 1,024, 2,048 ..., then halfway steps)
// while the p99 round trip stays within 5 ms of the unloaded relay's and at
// most 1 % is lost (a failed step is tried once more).
//
// The floor beside it: a bare forwarder of this program on the same core,
// the syscall-bound one (recvmmsg and sendmmsg in batches of 64, one socket,
// no MAC, no pipe), raised by offered datagrams a second under the same
// bound. Both count datagrams forwarded (each message crosses twice, up and
// back); ratio: the relay's over the floor's (goal: at least 0.4), and the
// CPU per message of each (goal: the relay's at most 3 times the floor's).
//
// The load generator is lean on purpose: its pipe sessions are plain control
// blocks on a few threads with epoll (a session is a socket and a record),
// and the floor's load is batched; both run on the other cores, and each
// step prints the generator's CPU per message and its capacity (its threads
// at one core each) over what it drove (goal: at least 4).
//
// The same ladder again with the relay given 2 and 4 cores (where the host
// leaves room for the load): sessions held on k cores over the one-core
// figure (goal on 4: at least 3.2).
//
// Also a fresh relay of one core with idle sessions: its resident memory
// per session and its threads with 1,000 (goals: 32 KiB, 2 x cores + 16
// threads), then 10,000 held, and the start of a new session beside them
// (its first message to its first answer) against that of the first ones.
// Sessions are made as players arrive, a few waiting for their first
// answer at a time per generator thread: made in one burst they overflowed
// the relay's socket.
//
//   bench_relay [--first N] [--max-sessions N] [--max-rate R] [--seconds S] [--hold S] [--cores K] [--idle N] [--stall MS]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/buf/buffer.h"
#include "impair/relay_process.h"
#include "netns/netns.h"
#include "protocol/vrn/wire/testing.h"
#include "protocol/vrn/wire/wire.h"
#include "transport/vrn/segment.h"
#include "transport/vrn/snmp.h"
#include "transport/vrn/vrn.h"

namespace {

using namespace velkor;
using namespace std::chrono_literals;
using protocol::vrn::flow::FlowOf;
using tools::netns::Out;
using tools::netns::Sh;
namespace wire = protocol::vrn::wire;

constexpr int kPayload = 100;
constexpr int kRate = 64;
constexpr uint16_t kRelayPort = 7443;
constexpr uint16_t kForwardPort = 7600;
constexpr const char* kClientAddr = "10.83.0.1";
constexpr const char* kRelayAddr = "10.83.0.2";
constexpr const char* kRelayUp = "10.83.1.1";
constexpr const char* kServerAddr = "10.83.1.2";
constexpr size_t kBatch = 64;
// The sessions spread over this many users: one user holds at most 1,024
// connections at once.
constexpr size_t kUsers = 16;

// The players' addresses: sessions spread over this many of the client's
// (the relay steers one address's datagrams to one of its loops).
constexpr size_t kClientAddrs = 16;
std::string ClientAddrOf(size_t i) { return "10.83.0." + std::to_string(101 + i % kClientAddrs); }

std::string UserOf(size_t j) {
  char b[64];
  std::snprintf(b, sizeof b, "6f1c2a3b-4d5e-4f60-8172-8394050000%02zx", j);
  return b;
}
std::string SessionOf(size_t j) {
  char b[64];
  std::snprintf(b, sizeof b, "00112233-4455-6677-8899-aabbccdd00%02zx", j);
  return b;
}

uint64_t NowNs() {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

sockaddr_in Sockaddr(const char* addr, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, addr, &a.sin_addr);
  return a;
}

int Bind(const char* addr, uint16_t port, bool reuseport, bool nonblocking = false, int buffer = 8 << 20) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  int one = 1;
  if (reuseport) (void)setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  sockaddr_in a = Sockaddr(addr, port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("bind");
    std::exit(1);
  }
  return fd;
}

// Batches of datagrams for recvmmsg and sendmmsg.
struct Batch {
  std::vector<std::array<uint8_t, 2048>> data = std::vector<std::array<uint8_t, 2048>>(kBatch);
  std::vector<sockaddr_in> names = std::vector<sockaddr_in>(kBatch);
  std::vector<iovec> iov = std::vector<iovec>(kBatch);
  std::vector<mmsghdr> msgs = std::vector<mmsghdr>(kBatch);
  // Arms every slot for a receive.
  void ArmReceive() {
    for (size_t i = 0; i < kBatch; i++) {
      iov[i] = {data[i].data(), data[i].size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &names[i];
      msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
  }
};

// Sends n armed messages, retrying the rest of a partial send.
void SendAll(int fd, mmsghdr* msgs, size_t n) {
  for (size_t done = 0, tries = 0; done < n && tries < 8; tries++) {
    int k = sendmmsg(fd, msgs + done, unsigned(n - done), 0);
    if (k <= 0) return;
    done += size_t(k);
  }
}

// --echo ADDR: the game server, three sockets on ADDR:7 sharing the port,
// each answering in batches.
int Echo(const char* addr) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; i++) {
    int fd = Bind(addr, 7, true);
    threads.emplace_back([fd] {
      Batch b;
      for (;;) {
        b.ArmReceive();
        int n = recvmmsg(fd, b.msgs.data(), kBatch, MSG_WAITFORONE, nullptr);
        if (n <= 0) continue;
        for (int k = 0; k < n; k++) b.iov[size_t(k)].iov_len = b.msgs[size_t(k)].msg_len;
        SendAll(fd, b.msgs.data(), size_t(n));
      }
    });
  }
  for (auto& t : threads) t.join();
  return 0;
}

// --forward SERVER: the floor. One socket both ways; the flow number in a
// datagram's first four bytes picks the client an answer goes back to. Each
// batch is one recvmmsg and one sendmmsg, and nothing else.
int Forward(const char* server) {
  // The wildcard: datagrams to the server leave from the upstream address.
  int fd = Bind("0.0.0.0", kForwardPort, false, false, 32 << 20);
  const sockaddr_in up = Sockaddr(server, 7);
  std::vector<sockaddr_in> clients(1 << 20);
  Batch b;
  for (;;) {
    b.ArmReceive();
    int n = recvmmsg(fd, b.msgs.data(), kBatch, MSG_WAITFORONE, nullptr);
    if (n <= 0) continue;
    size_t out = 0;
    for (size_t k = 0; k < size_t(n); k++) {
      const size_t len = b.msgs[k].msg_len;
      if (len < 4) continue;
      uint32_t flow;
      std::memcpy(&flow, b.data[k].data(), 4);
      flow &= (1 << 20) - 1;
      sockaddr_in& from = b.names[k];
      if (from.sin_addr.s_addr == up.sin_addr.s_addr && from.sin_port == up.sin_port) {
        from = clients[flow];
      } else {
        clients[flow] = from;
        from = up;
      }
      b.iov[out] = {b.data[k].data(), len};
      mmsghdr& m = b.msgs[out];
      m.msg_hdr.msg_name = &from;
      m.msg_hdr.msg_namelen = sizeof from;
      m.msg_hdr.msg_iov = &b.iov[out];
      m.msg_hdr.msg_iovlen = 1;
      out++;
    }
    SendAll(fd, b.msgs.data(), out);
  }
}

// Round trips in 10 µs buckets up to 200 ms, and the messages counted; one
// per generator thread, read by the main thread after the step.
struct Histogram {
  static constexpr size_t kBuckets = 20000;
  std::vector<std::atomic<uint32_t>> buckets = std::vector<std::atomic<uint32_t>>(kBuckets + 1);
  std::atomic<uint64_t> sent{0}, received{0};
  void Reset() {
    for (auto& b : buckets) b.store(0, std::memory_order_relaxed);
    for (size_t i = 0; i < kTraceSeconds; i++) sec_n[i] = sec_us[i] = sec_late[i] = 0;
    sent = 0;
    received = 0;
  }
  void Got(uint64_t rtt_ns) {
    buckets[std::min<uint64_t>(rtt_ns / 10000, kBuckets)].fetch_add(1, std::memory_order_relaxed);
    received.fetch_add(1, std::memory_order_relaxed);
  }
  // --stall's trace: the answers to the messages sent in each second of the
  // window, their summed round trips and those above 5 ms.
  static constexpr size_t kTraceSeconds = 64;
  std::array<std::atomic<uint64_t>, kTraceSeconds> sec_n{}, sec_us{}, sec_late{};
  void Trace(uint64_t since_ns, uint64_t rtt_ns) {
    const size_t i = std::min<size_t>(since_ns / 1000000000ull, kTraceSeconds - 1);
    sec_n[i].fetch_add(1, std::memory_order_relaxed);
    sec_us[i].fetch_add(rtt_ns / 1000, std::memory_order_relaxed);
    if (rtt_ns > 5000000) sec_late[i].fetch_add(1, std::memory_order_relaxed);
  }
};

// The measuring window: messages sent within it count.
struct Window {
  std::atomic<uint64_t> from{UINT64_MAX}, until{0};
  bool In(uint64_t t) const { return t >= from.load(std::memory_order_relaxed) && t < until.load(std::memory_order_relaxed); }
};

struct Step {
  double p50 = 0, p99 = 0, loss = 0, cpu = 0;  // cpu: % of a core, the forwarding process
  double done_per_s = 0;                       // messages answered a second
  double gen_us = 0, gen_capacity = 0;         // generator CPU per message; its capacity over what it drove
  double steal = 0;                            // % of the window the hypervisor ran others on the relay's cores
  double waited = 0;                           // % of the window its threads waited for a core, per core
  double dg_in = 0, dg_out = 0;                // datagrams the relay's namespace took and sent a message answered
};

double Quantile(const std::vector<uint64_t>& merged, uint64_t total, double q) {
  uint64_t need = uint64_t(q * double(total)), seen = 0;
  for (size_t i = 0; i < merged.size(); i++) {
    seen += merged[i];
    if (seen > need) return double(i) / 100.0;
  }
  return 1e9;  // lost messages count as the slowest
}

// The golden-ratio sequence: the first n of it split [0, 1) into nearly
// equal gaps for every n.
double PhaseOf(size_t i) {
  const double x = double(i) * 0.6180339887498949;
  return x - double(uint64_t(x));
}

// The relay's cores, and the time a hypervisor gave them to others, in
// seconds so far over all of them (a virtual machine's "steal"; 0 on bare
// hardware): a step whose core was taken away now and then shows it in its
// p99.
std::vector<int> relayCores;
double StealSeconds(const std::vector<int>& cores) {
  std::ifstream in("/proc/stat");
  std::string line;
  double total = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name;
    fields >> name;
    bool mine = false;
    for (int core : cores) mine = mine || name == "cpu" + std::to_string(core);
    if (!mine) continue;
    unsigned long long v = 0;
    for (int i = 1; i <= 8 && fields >> v; i++) {
    }
    total += double(v) / double(sysconf(_SC_CLK_TCK));  // the eighth value
  }
  return total;
}

// Nanoseconds the process's threads have waited for a CPU while runnable
// (the second field of each thread's schedstat): time others held the cores.
uint64_t WaitNs(const std::string& pid) {
  uint64_t total = 0;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + pid + "/task", ec)) {
    std::ifstream in(t.path() / "schedstat");
    uint64_t run = 0, wait = 0;
    if (in >> run >> wait) total += wait;
  }
  return total;
}

// CPU seconds of a process or thread so far from its stat file, and its name.
double StatCPUSeconds(const std::filesystem::path& stat, std::string* name = nullptr) {
  std::ifstream in(stat);
  std::string s((std::istreambuf_iterator<char>(in)), {});
  auto open = s.find('('), close = s.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return 0;
  if (name) *name = s.substr(open + 1, close - open - 1);
  std::istringstream rest(s.substr(close + 2));
  std::string f;
  unsigned long long ut = 0, st = 0;
  for (int i = 3; i <= 15 && rest >> f; i++) {
    if (i == 14) ut = std::stoull(f);
    if (i == 15) st = std::stoull(f);
  }
  return double(ut + st) / double(sysconf(_SC_CLK_TCK));
}

// CPU seconds of a process so far.
double CPUSeconds(const std::string& pid) { return StatCPUSeconds("/proc/" + pid + "/stat"); }

// Nanoseconds on a CPU of one of this process's threads.
uint64_t ThreadCpuNs(long tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  uint64_t ns = 0;
  in >> ns;
  return ns;
}

// A namespace's UDP counters: datagrams received, and those dropped for a
// full receive buffer.
struct UdpCounts {
  uint64_t in = 0, out = 0, rcvbuf_errors = 0;
};
UdpCounts UdpOf(const std::string& ns) {
  std::istringstream lines(Out("ip netns exec " + ns + " cat /proc/net/snmp"));
  std::string line;
  UdpCounts c;
  while (std::getline(lines, line)) {
    if (line.rfind("Udp: ", 0) != 0 || line.find("InDatagrams") != std::string::npos) continue;
    std::istringstream f(line.substr(5));
    uint64_t no_ports = 0, in_errors = 0;
    f >> c.in >> no_ports >> in_errors >> c.out >> c.rcvbuf_errors;
  }
  return c;
}

uint64_t RSSKiB(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

// Generator threads: each owns a histogram and reports its thread id.
struct GenThreads {
  std::vector<std::unique_ptr<Histogram>> hist;
  std::vector<std::atomic<long>> tids;
  std::vector<std::thread> threads;
  std::atomic<bool> stop{false};
  Window window;
  explicit GenThreads(size_t n) : tids(n) {
    for (size_t i = 0; i < n; i++) hist.push_back(std::make_unique<Histogram>());
  }
  uint64_t CpuNs() {
    uint64_t ns = 0;
    for (auto& t : tids) ns += ThreadCpuNs(t.load());
    return ns;
  }
  void Join() {
    stop = true;
    for (auto& t : threads) t.join();
  }
};

// CPU seconds of each of a process's threads by name, summed over the
// threads of one name: what each name used since `last` (which it updates).
std::string ThreadsCpu(const std::string& pid, std::map<std::string, double>& last) {
  std::map<std::string, double> now;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + pid + "/task", ec)) {
    std::string name;
    const double used = StatCPUSeconds(t.path() / "stat", &name);
    if (!name.empty()) now[name] += used;
  }
  std::string out;
  for (const auto& [name, v] : now) {
    const double used = v - last[name];
    if (used >= 0.005) out += " " + name + " " + std::to_string(int(used * 100)) + " %";
  }
  last = now;
  return out;
}

// --stall MS: each loaded step stops the relay for MS (SIGSTOP) four seconds
// into its window and prints what each second did.
int stallMs = 0;
constexpr int kStallAt = 4;  // seconds into the window

// One step: warm-up, the window, late replies; the forwarding process's CPU
// and the datagrams its namespace (ns) took and sent.
Step Measure(GenThreads& g, const std::string& pid, const std::string& ns, double seconds, double offered_per_s,
             bool loaded = false) {
  for (auto& h : g.hist) h->Reset();
  std::this_thread::sleep_for(1s);  // warm-up
  const double cpu0 = CPUSeconds(pid);
  const uint64_t wait0 = WaitNs(pid);
  const double steal0 = StealSeconds(relayCores);
  const uint64_t gen0 = g.CpuNs();
  const UdpCounts udp0 = UdpOf(ns);
  const uint64_t from = NowNs();
  g.window.until = UINT64_MAX;
  g.window.from = from;
  // BENCH_RELAY_PROBE: a command run beside a loaded step's window (perf,
  // schedstat), with RELAY_PID and STEP_SECONDS set.
  if (const char* probe = std::getenv("BENCH_RELAY_PROBE"); probe != nullptr && *probe && loaded) {
    (void)std::system(("RELAY_PID=" + pid + " STEP_SECONDS=" + std::to_string(int(seconds)) +
                       " sh -c \"$BENCH_RELAY_PROBE\" >>/tmp/bench-relay-probe.log 2>&1 &")
                          .c_str());
  }
  if (loaded && stallMs > 0) {
    // A stall on purpose: the relay stopped for stallMs kStallAt seconds into the
    // window, then each second's datagrams, CPU and socket queue.
    auto& snmp = transport::vrn::DefaultSnmp();
    UdpCounts last = udp0;
    double cpu_last = cpu0;
    uint64_t re_last = snmp.RetransSegs.load(), rep_last = snmp.RepeatSegs.load();
    std::map<std::string, double> threads_last;
    (void)ThreadsCpu(pid, threads_last);
    for (int sec = 0; sec < int(seconds); sec++) {
      if (sec == kStallAt) {
        (void)Sh("kill -STOP " + pid);
        std::this_thread::sleep_for(std::chrono::milliseconds(stallMs));
        (void)Sh("kill -CONT " + pid);
        std::this_thread::sleep_for(std::chrono::milliseconds(std::max(0, 1000 - stallMs)));
      } else {
        std::this_thread::sleep_for(1s);
      }
      const UdpCounts u = UdpOf(ns);
      const double c = CPUSeconds(pid);
      const uint64_t re = snmp.RetransSegs.load(), rep = snmp.RepeatSegs.load();
      // Bytes waiting in the namespace's receive queues, and drops.
      unsigned long long queued = 0, drops = 0;
      {
        std::istringstream rows(Out("ip netns exec " + ns + " cat /proc/net/udp /proc/net/udp6"));
        std::string row;
        while (std::getline(rows, row)) {
          if (row.find("local_address") != std::string::npos) continue;
          std::istringstream f(row);
          std::string sl, local, remote, st, queues, skip;
          f >> sl >> local >> remote >> st >> queues;
          for (int k = 6; k <= 13 && f >> skip;) k++;  // tr ... pointer
          unsigned long long d = 0;
          f >> d;
          drops += d;
          if (auto colon = queues.find(':'); colon != std::string::npos) queued += std::stoull(queues.substr(colon + 1), nullptr, 16);
        }
      }
      const std::string q = std::to_string(queued) + " " + std::to_string(drops);
      std::printf("  second %d%s: relay took %llu datagrams, sent %llu, dropped %llu; cpu %.0f %%; its receive queues %s (bytes, drops); generator resent %llu segments, took %llu repeated\n",
                  sec, sec == kStallAt ? " (stalled)" : "", (unsigned long long)(u.in - last.in), (unsigned long long)(u.out - last.out),
                  (unsigned long long)(u.rcvbuf_errors - last.rcvbuf_errors), 100.0 * (c - cpu_last), q.c_str(),
                  (unsigned long long)(re - re_last), (unsigned long long)(rep - rep_last));
      last = u, cpu_last = c, re_last = re, rep_last = rep;
      std::printf("    threads:%s\n", ThreadsCpu(pid, threads_last).c_str());
    }
    for (size_t i = 0; i < size_t(seconds) && i < Histogram::kTraceSeconds; i++) {
      uint64_t n = 0, us = 0, late = 0;
      for (auto& h : g.hist) n += h->sec_n[i], us += h->sec_us[i], late += h->sec_late[i];
      std::printf("  sent in second %zu: %llu answered, mean round trip %.2f ms, %.1f %% above 5 ms\n", i,
                  (unsigned long long)n, n ? double(us) / double(n) / 1000.0 : 0.0, n ? 100.0 * double(late) / double(n) : 0.0);
    }
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(int(seconds * 1000)));
  }
  const uint64_t until = NowNs();
  g.window.until = until;
  const double cpu1 = CPUSeconds(pid);
  const uint64_t wait1 = WaitNs(pid);
  const double steal1 = StealSeconds(relayCores);
  const uint64_t gen1 = g.CpuNs();
  const UdpCounts udp1 = UdpOf(ns);
  std::this_thread::sleep_for(300ms);  // late replies
  g.window.from = UINT64_MAX;
  std::vector<uint64_t> merged(Histogram::kBuckets + 1);
  uint64_t sent = 0, got = 0;
  for (auto& h : g.hist) {
    for (size_t i = 0; i < merged.size(); i++) merged[i] += h->buckets[i].load(std::memory_order_relaxed);
    sent += h->sent;
    got += h->received;
  }
  const double span = double(until - from) / 1e9;
  Step s;
  s.p50 = Quantile(merged, sent, 0.5);
  s.p99 = Quantile(merged, sent, 0.99);
  s.loss = sent ? 100.0 * double(sent - std::min(sent, got)) / double(sent) : 100;
  s.cpu = 100.0 * (cpu1 - cpu0) / span;
  s.steal = 100.0 * (steal1 - steal0) / span / double(std::max<size_t>(relayCores.size(), 1));
  s.waited = 100.0 * double(wait1 - wait0) / 1e9 / span / double(std::max<size_t>(relayCores.size(), 1));
  s.done_per_s = double(got) / span;
  // Counted over the window, as the messages answered a second are.
  const double answered = s.done_per_s * span;
  if (answered > 0) {
    s.dg_in = double(udp1.in - udp0.in) / answered;
    s.dg_out = double(udp1.out - udp0.out) / answered;
  }
  // Every message: one send and one answer on the generator.
  s.gen_us = sent ? double(gen1 - gen0) / 1000.0 / double(sent) : 0;
  const double capacity = s.gen_us > 0 ? double(g.threads.size()) * 1e6 / s.gen_us : 0;
  s.gen_capacity = offered_per_s > 0 ? capacity / offered_per_s : 0;
  return s;
}

void Print(const char* what, const std::string& n, const Step& s) {
  std::printf(
      "%s %s: p50 %.2f ms, p99 %.2f ms, loss %.2f %%, cpu %.0f %%, %.0f messages/s answered, "
      "%.2f datagrams in and %.2f out a message, "
      "generator %.1f us a message (capacity %.1fx what it drove); steal %.1f %% of the relay's cores, its threads "
      "waited %.1f %% for one; load %s",
      what, n.c_str(), s.p50, s.p99, s.loss, s.cpu, s.done_per_s, s.dg_in, s.dg_out, s.gen_us, s.gen_capacity, s.steal,
      s.waited,
      Out("cut -d' ' -f1-3 /proc/loadavg").c_str());
  std::fflush(stdout);
}

bool Within(const Step& s, const Step& base) { return s.loss <= 1.0 && s.p99 <= base.p99 + 5.0; }

// One generated pipe session: a socket, its metadata and a control block.
struct GenSession {
  int fd = -1;
  adapter::InboundContext md;
  std::unique_ptr<transport::vrn::Vrn> vrn;
  std::unique_ptr<wire::DedupCache> dedup;
  common::uuid::UUID key;
  uint64_t next_send = 0;  // 0: not sending
  uint32_t next_flush = 0;
  uint64_t made_at = 0;  // when its first message left
  bool answered = false;
};

// Sessions of one generator thread that wait for their first answer at
// once, at most.
constexpr size_t kStartsWaiting = 32;

// The relay's load: sessions i = t, t + T, ... of thread t; made up to
// `want` (each sends one message when made), sending from then on while i <
// `active`.
struct RelayLoad {
  GenThreads g;
  std::atomic<size_t> want{0}, active{0}, made{0}, answered{0};
  // From a session's first message to its first answer, over the sessions
  // answered since the last reset: the time a new session takes to start.
  std::atomic<uint64_t> start_ns{0}, start_max_ns{0}, starts{0};
  void ResetStarts() {
    start_ns = 0;
    start_max_ns = 0;
    starts = 0;
  }
  double StartMs() const { return starts ? double(start_ns.load()) / double(starts.load()) / 1e6 : 0; }
  double StartMaxMs() const { return double(start_max_ns.load()) / 1e6; }
  std::string ns;
  explicit RelayLoad(size_t threads, std::string client_ns) : g(threads), ns(std::move(client_ns)) {}

  void Start() {
    for (size_t t = 0; t < g.tids.size(); t++) g.threads.emplace_back([this, t] { Run(t); });
  }

  void Run(size_t t) {
    g.tids[t] = long(syscall(SYS_gettid));
    if (!tools::netns::Enter(ns)) return;
    const size_t T = g.tids.size();
    Histogram& h = *g.hist[t];
    int ep = epoll_create1(EPOLL_CLOEXEC);
    std::vector<std::unique_ptr<GenSession>> mine;
    const sockaddr_in relay = Sockaddr(kRelayAddr, kRelayPort);
    const std::vector<common::metadata::Socksaddr> hops = {
        wire::testing::Addr(std::string(kRelayAddr) + ":" + std::to_string(kRelayPort))};
    const uint64_t period = 1000000000ull / kRate;
    std::vector<uint8_t> rx(65536);
    uint8_t msg[kPayload] = {};
    epoll_event events[256];
    size_t waiting = 0;  // sessions made, not answered yet
    auto deliver = [&](GenSession& s, uint32_t ms) {
      for (int size; (size = s.vrn->PeekSize()) > 0;) {
        uint8_t b[2048];
        int n = s.vrn->Recv(std::span<uint8_t>(b, sizeof b));
        if (n < 8) continue;
        uint64_t at;
        std::memcpy(&at, b, 8);
        if (!s.answered) {
          s.answered = true;
          const uint64_t took = NowNs() - s.made_at;
          start_ns += took;
          for (uint64_t m = start_max_ns.load(); took > m && !start_max_ns.compare_exchange_weak(m, took);) {
          }
          starts++;
          answered++;
          waiting--;
        }
        if (g.window.In(at)) {
          h.Got(NowNs() - at);
          h.Trace(at - g.window.from.load(std::memory_order_relaxed), NowNs() - at);
        }
      }
      (void)ms;
    };
    while (!g.stop.load(std::memory_order_relaxed)) {
      // New sessions, a few a turn, and only while few of this thread's
      // wait for their first answer: players arrive, they do not all start
      // in one burst that the relay's socket cannot hold.
      for (int k = 0; k < 16 && waiting < kStartsWaiting; k++) {
        const size_t i = t + mine.size() * T;
        if (i >= want.load()) break;
        auto s = std::make_unique<GenSession>();
        s->fd = Bind(ClientAddrOf(i).c_str(), 0, false, true, 256 << 10);
        s->md = wire::testing::Metadata();
        s->md.Credentials = wire::testing::Creds(UserOf(i % kUsers), SessionOf(i % kUsers));
        s->md.Destination = wire::testing::Addr(std::string(kServerAddr) + ":7");
        s->md.ConnectionID = common::uuid::NewV6();
        s->dedup = wire::newRelayPacketDedupCache();
        s->key = wire::downlinkKey(FlowOf(s->md)).Value();
        uint32_t conv = 0;
        for (int w = 0; w < 4; w++) {
          const uint8_t* b = s->md.ConnectionID.bytes.data() + 4 * w;
          conv ^= uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
        }
        GenSession* raw = s.get();
        s->vrn = std::make_unique<transport::vrn::Vrn>(conv, [raw, &relay, &hops](const uint8_t* area, size_t size) {
          auto pkt = wire::buildRelayPacket(FlowOf(raw->md), "udp", raw->md.Destination, hops, common::uuid::NewV6(),
                                            std::span<const uint8_t>(area, size));
          if (pkt.Ok())
            (void)sendto(raw->fd, pkt->data(), pkt->size(), 0, reinterpret_cast<const sockaddr*>(&relay), sizeof relay);
        });
        // The relay's pipe tuning.
        s->vrn->NoDelay(1, 40, 1, 1);
        s->vrn->WndSize(256, 256);
        s->vrn->SetMtu(1200);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = raw;
        (void)epoll_ctl(ep, EPOLL_CTL_ADD, s->fd, &ev);
        // The first exchange.
        const uint64_t now = NowNs();
        s->made_at = now;
        std::memcpy(msg, &now, 8);
        (void)s->vrn->Send(std::span<const uint8_t>(msg, sizeof msg));
        s->vrn->Flush(transport::vrn::CurrentMs(), transport::vrn::FlushKind::kFull);
        s->next_flush = transport::vrn::CurrentMs() + 40;
        mine.push_back(std::move(s));
        made++;
        waiting++;
      }
      const uint64_t now = NowNs();
      const uint32_t ms = transport::vrn::CurrentMs();
      const size_t act = active.load(std::memory_order_relaxed);
      for (size_t k = 0; k < mine.size(); k++) {
        GenSession& s = *mine[k];
        const size_t i = t + k * T;
        if (i < act) {
          // Players are not in step: session i starts at the fraction i·φ of
          // the period, so any number of sessions is spread over all of it
          // (a spread over i/1009 of it sent 128 sessions in a 2 ms burst
          // each period, a queue of their whole work on the relay).
          if (s.next_send == 0) s.next_send = now + uint64_t(double(period) * PhaseOf(i));
          if (s.next_send <= now) {
            std::memcpy(msg, &now, 8);
            if (g.window.In(now)) h.sent.fetch_add(1, std::memory_order_relaxed);
            (void)s.vrn->Send(std::span<const uint8_t>(msg, sizeof msg));
            s.vrn->Flush(ms, transport::vrn::FlushKind::kFull);
            s.next_send += period;
            if (s.next_send < now) s.next_send = now + period;  // a late sender does not burst
          }
        } else {
          s.next_send = 0;
        }
        if (int32_t(ms - s.next_flush) >= 0) s.next_flush = ms + s.vrn->Flush(ms, transport::vrn::FlushKind::kFull);
      }
      int n = epoll_wait(ep, events, 256, 1);
      for (int e = 0; e < n; e++) {
        GenSession& s = *static_cast<GenSession*>(events[e].data.ptr);
        for (int k = 0; k < 64; k++) {
          ssize_t got = recv(s.fd, rx.data(), rx.size(), MSG_DONTWAIT);
          if (got <= 0) break;
          auto b = common::buf::As(std::span<const uint8_t>(rx.data(), size_t(got)));
          auto p = wire::parseDownlinkRelayPacket(*b, *s.dedup, s.md.ConnectionID, s.key);
          if (!p.Ok() || p->duplicate) continue;
          const uint32_t now_ms = transport::vrn::CurrentMs();
          (void)s.vrn->Input(now_ms, p->payload, transport::vrn::PacketKind::kRegular, true);
          deliver(s, now_ms);
        }
      }
    }
    for (auto& s : mine) close(s->fd);
    close(ep);
  }
};

// The floor's load: T threads of 8 sockets each, together `rate` messages a
// second, sent in batches every millisecond or so.
struct FloorLoad {
  GenThreads g;
  std::atomic<double> rate{0};
  std::string ns;
  FloorLoad(size_t threads, std::string client_ns) : g(threads), ns(std::move(client_ns)) {}
  void Start() {
    for (size_t t = 0; t < g.tids.size(); t++) g.threads.emplace_back([this, t] { Run(t); });
  }
  void Run(size_t t) {
    g.tids[t] = long(syscall(SYS_gettid));
    if (!tools::netns::Enter(ns)) return;
    constexpr size_t kSockets = 8;
    const size_t T = g.tids.size();
    Histogram& h = *g.hist[t];
    int ep = epoll_create1(EPOLL_CLOEXEC);
    std::vector<int> fds;
    for (size_t i = 0; i < kSockets; i++) {
      fds.push_back(Bind(kClientAddr, 0, false, true));
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = fds.back();
      (void)epoll_ctl(ep, EPOLL_CTL_ADD, fds.back(), &ev);
    }
    sockaddr_in to = Sockaddr(kRelayAddr, kForwardPort);
    Batch out, in;
    for (size_t k = 0; k < kBatch; k++) {
      out.iov[k] = {out.data[k].data(), kPayload};
      out.msgs[k].msg_hdr.msg_name = &to;
      out.msgs[k].msg_hdr.msg_namelen = sizeof to;
      out.msgs[k].msg_hdr.msg_iov = &out.iov[k];
      out.msgs[k].msg_hdr.msg_iovlen = 1;
      std::memset(out.data[k].data(), 0, kPayload);
    }
    double owed = 0;
    uint64_t last = NowNs();
    size_t next_fd = 0;
    epoll_event events[16];
    while (!g.stop.load(std::memory_order_relaxed)) {
      const uint64_t now = NowNs();
      owed += rate.load(std::memory_order_relaxed) / double(T) * double(now - last) / 1e9;
      last = now;
      owed = std::min(owed, 4096.0);  // behind by more: not caught up in a burst
      while (owed >= 1) {
        const size_t fi = next_fd++ % kSockets;
        const size_t n = std::min<size_t>(kBatch, size_t(owed));
        const uint32_t flow = uint32_t(t * kSockets + fi);
        for (size_t k = 0; k < n; k++) {
          std::memcpy(out.data[k].data(), &flow, 4);
          std::memcpy(out.data[k].data() + 4, &now, 8);
        }
        if (g.window.In(now)) h.sent.fetch_add(n, std::memory_order_relaxed);
        SendAll(fds[fi], out.msgs.data(), n);
        owed -= double(n);
      }
      int n = epoll_wait(ep, events, 16, 1);
      for (int e = 0; e < n; e++) {
        for (int round = 0; round < 16; round++) {
          in.ArmReceive();
          int got = recvmmsg(events[e].data.fd, in.msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
          if (got <= 0) break;
          const uint64_t at_ns = NowNs();
          for (int k = 0; k < got; k++) {
            if (in.msgs[size_t(k)].msg_len < 12) continue;
            uint64_t at;
            std::memcpy(&at, in.data[size_t(k)].data() + 4, 8);
            if (g.window.In(at)) h.Got(at_ns - at);
          }
        }
      }
    }
    for (int fd : fds) close(fd);
    close(ep);
  }
};

std::string PidIn(const std::string& ns) {
  std::string pid;
  for (int i = 0; i < 100 && pid.empty(); i++) {
    std::this_thread::sleep_for(50ms);
    pid = Out("ip netns pids " + ns + " | head -1");
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
  }
  return pid;
}

// Steps n, 2n, 4n ... up to max while `held`, then halfway steps between
// the last that held and the first that did not; the best that held. A step
// that fails is tried once more before it counts: one stall of a shared
// host's scheduler should not end the ladder.
template <class Try>
double Ladder(double first, double max, int halvings, const Try& once) {
  auto held = [&](double n) { return once(n) || once(n); };
  double best = 0, bad = 0;
  for (double n = first; n <= max; n *= 2) {
    if (!held(n)) {
      bad = n;
      break;
    }
    best = n;
  }
  for (int i = 0; i < halvings && bad > 0 && best > 0; i++) {
    double mid = (best + bad) / 2;
    if (held(mid))
      best = mid;
    else
      bad = mid;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--echo") return Echo(argv[2]);
  if (argc >= 3 && std::string(argv[1]) == "--forward") return Forward(argv[2]);
  double max_sessions = 4000, max_rate = 4e6;
  double seconds = 3, hold = 0;
  double first = 16;
  size_t max_cores = 4, idle_many = 10000, only = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--max-sessions") max_sessions = std::stod(argv[i + 1]);
    if (a == "--max-rate") max_rate = std::stod(argv[i + 1]);  // the floor's highest offered messages a second
    if (a == "--seconds") seconds = std::stod(argv[i + 1]);
    if (a == "--first") first = std::stod(argv[i + 1]);  // the first loaded step; doubled from there
    if (a == "--hold") hold = std::stod(argv[i + 1]);    // keeps the idle relay for a profiler
    if (a == "--cores") max_cores = std::stoul(argv[i + 1]);  // the most cores the relay is given
    if (a == "--stall") stallMs = std::stoi(argv[i + 1]);     // stops the loaded relay this long, then traces
    if (a == "--idle") idle_many = std::stoul(argv[i + 1]);   // the many idle sessions held (0: none)
    if (a == "--only") only = std::stoul(argv[i + 1]);  // this many cores alone, no idle step (profiling)
  }
  // BENCH_RELAY_BINARY: another build of the relay, for comparing two.
  const char* other = std::getenv("BENCH_RELAY_BINARY");
  const std::string relay_binary = other && *other ? other : VELKOR_RELAY_BINARY;
  if (geteuid() != 0) {
    std::fprintf(stderr, "bench_relay: needs root for network namespaces\n");
    return 77;
  }
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string tag = std::to_string(getpid());
  const std::string c = "vkbrc" + tag, r = "vkbrr" + tag, g = "vkbrg" + tag;
  const std::string dir = "/tmp/vkbr-" + tag;
  // The cores this process may use: the relay takes the last, the rest
  // carry the load (a host may keep some cores for other work).
  std::vector<int> allowed;
  {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
      for (int i = 0; i < CPU_SETSIZE; i++)
        if (CPU_ISSET(i, &set)) allowed.push_back(i);
    }
    if (allowed.empty()) allowed.push_back(int(sysconf(_SC_NPROCESSORS_ONLN)) - 1);
  }
  const long cores = long(allowed.size());
  // The relay's core counts: 1, 2 and 4 where the host leaves room for the
  // load beside them (--cores caps them).
  std::vector<size_t> core_steps;
  for (size_t k : {size_t(1), size_t(2), size_t(4)}) {
    if (k <= max_cores && (k == 1 || long(k) + 4 <= cores)) core_steps.push_back(k);
  }
  if (only > 0) core_steps = {only};
  // The relay on the last k allowed cores; the load, the echo and this
  // program on the rest.
  auto relay_cpus = [&](size_t k) {
    std::string list;
    for (size_t i = allowed.size() - std::min(k, allowed.size()); i < allowed.size(); i++)
      list += (list.empty() ? "" : ",") + std::to_string(allowed[i]);
    return list;
  };
  auto relay_core_set = [&](size_t k) {
    return std::vector<int>(allowed.end() - long(std::min(k, allowed.size())), allowed.end());
  };
  const size_t widest = core_steps.back();
  std::string others;
  for (size_t i = 0; i + widest < allowed.size(); i++) others += (others.empty() ? "" : ",") + std::to_string(allowed[i]);
  if (others.empty()) others = relay_cpus(1);
  const std::string core = relay_cpus(1);
  relayCores = relay_core_set(1);
  // The generator's threads: a core each at most, leaving room for the echo.
  const size_t gen_threads = size_t(std::clamp<long>(cores - long(widest) - 3, 1, 8));
  std::printf("host: %ld usable cores, load average %s", cores, Out("cut -d' ' -f1-3 /proc/loadavg").c_str());
  std::printf("relay cores: %s for one, %s for %zu (the load and the echo run on %s); generator threads: %zu\n",
              core.c_str(), relay_cpus(widest).c_str(), widest, others.c_str(), gen_threads);
  // The load and this program stay off the relay's cores.
  (void)Sh("taskset -apc " + others + " " + std::to_string(getpid()) + " >/dev/null");

  bool ok = Sh("mkdir -p " + dir) && Sh("ip netns add " + c) && Sh("ip netns add " + r) && Sh("ip netns add " + g) &&
            Sh("ip link add vkbr0 netns " + c + " type veth peer name vkbr1 netns " + r) &&
            Sh("ip link add vkbr2 netns " + r + " type veth peer name vkbr3 netns " + g) &&
            Sh("ip -n " + c + " addr add " + kClientAddr + "/24 dev vkbr0") &&
            [&] {
              bool added = true;
              for (size_t i = 0; i < kClientAddrs; i++)
                added = added && Sh("ip -n " + c + " addr add " + ClientAddrOf(i) + "/24 dev vkbr0");
              return added;
            }() &&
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
    std::string users;
    for (size_t j = 0; j < kUsers; j++) {
      users += std::string(j ? ", " : "") + R"({"user_id": ")" + UserOf(j) + R"(", "session_id": ")" + SessionOf(j) +
               R"(", "routes": 1})";
    }
    std::ofstream(dir + "/relay.json") << R"({"log": {"level": "error"},
  "inbounds": [{"type": "vrn", "tag": "vrn-in", "listen": "::", "listen_port": )"
                                       << kRelayPort << R"(, "udp_timeout": "300s", "max_sessions_per_user": 100000,
    "users": [)" << users << R"(]}],
  "outbounds": [{"type": "direct", "tag": "direct-out"}],
  "route": {"final": "direct-out"}})";
  }
  Step relay_base, fwd_base, relay_at_best, fwd_at_best;
  // The busiest step with at most 1 % lost, bound held or not: its CPU per
  // message gives a capacity that a noisy host's latency does not hide.
  Step relay_busiest, fwd_busiest;
  auto busiest = [](Step& keep, const Step& s) {
    if (s.loss <= 1.0 && s.done_per_s > keep.done_per_s && s.cpu > 0) keep = s;
  };
  auto us_per_message = [](const Step& s) { return s.done_per_s > 0 ? s.cpu / 100.0 * 1e6 / s.done_per_s : 0.0; };
  size_t relay_best = 0;
  double fwd_best = 0;
  double per_session_kib = 0;
  long idle_threads = 0;
  std::vector<std::pair<size_t, size_t>> best_on;  // (cores, sessions held)
  // Waits for the generator's sessions up to n, each after one exchange.
  auto grow = [&](RelayLoad& load, size_t n, int limit_s = 30) {
    load.want = n;
    for (int i = 0; i < limit_s * 20 && load.answered.load() < n; i++) std::this_thread::sleep_for(50ms);
    return load.answered.load() >= n;
  };
  // The loaded ladder on each core count, then idle sessions on a fresh
  // relay of one core.
  std::vector<size_t> runs = core_steps;
  if (only == 0) runs.push_back(0);
  for (size_t k : runs) {
    const bool idle = k == 0;
    const size_t relay_k = idle ? 1 : k;
    relayCores = relay_core_set(relay_k);
    auto relay = std::make_unique<tools::impair::NetnsProcess>(
        r, std::vector<std::string>{"taskset", "-c", relay_cpus(relay_k), relay_binary, "-c", dir + "/relay.json"},
        dir + "/relay.log");
    const std::string pid = PidIn(r);
    std::this_thread::sleep_for(500ms);
    const uint64_t rss0 = RSSKiB(pid);
    RelayLoad load(gen_threads, c);
    load.Start();
    if (!grow(load, 8)) {
      std::fprintf(stderr, "bench_relay: the first sessions got no answer\n%s", Out("cat " + dir + "/relay.log").c_str());
      load.g.Join();
      cleanup();
      return 1;
    }
    const double usual_start = load.StartMs(), usual_start_max = load.StartMaxMs();
    if (idle) {
      bool grown = grow(load, 1000);
      std::this_thread::sleep_for(2s);
      const uint64_t rss1 = RSSKiB(pid);
      const double cpu0 = CPUSeconds(pid);
      std::this_thread::sleep_for(2s);
      const double idle_cpu = 100.0 * (CPUSeconds(pid) - cpu0) / 2.0;
      per_session_kib = double(rss1 - rss0) / 1000.0;
      idle_threads = std::atol(Out("ls /proc/" + pid + "/task | wc -l").c_str());
      std::printf("relay resident memory: %llu KiB before, %llu KiB with 1000 idle sessions: %.1f KiB a session%s\n",
                  (unsigned long long)rss0, (unsigned long long)rss1, per_session_kib,
                  grown ? "" : " (some sessions got no answer)");
      std::printf("relay threads with 1000 idle sessions: %ld (goal: at most %ld, 2 x cores + 16)\n", idle_threads,
                  2 * long(relay_k) + 16);
      std::printf("relay cpu with 1000 idle sessions: %.0f %%\n", idle_cpu);
      if (idle_many > 1000) {
        const UdpCounts relay0 = UdpOf(r), game0 = UdpOf(g);
        const bool many = grow(load, idle_many, 120);
        const UdpCounts relay1 = UdpOf(r), game1 = UdpOf(g);
        std::printf("growing to %zu: the relay took %llu datagrams and dropped %llu for a full buffer, the game server took %llu\n",
                    idle_many, (unsigned long long)(relay1.in - relay0.in),
                    (unsigned long long)(relay1.rcvbuf_errors - relay0.rcvbuf_errors),
                    (unsigned long long)(game1.in - game0.in));
        std::this_thread::sleep_for(2s);
        std::printf("relay with %zu idle sessions: %s (%zu answered of %zu made), %llu KiB resident, %s threads, %s descriptors\n",
                    idle_many, many ? "all held" : "not all answered", load.answered.load(), load.made.load(),
                    (unsigned long long)RSSKiB(pid), Out("ls /proc/" + pid + "/task | wc -l | tr -d '\\n'").c_str(),
                    Out("ls /proc/" + pid + "/fd | wc -l | tr -d '\\n'").c_str());
        // A new session beside them, against the first ones' start.
        load.ResetStarts();
        const bool started = grow(load, idle_many + 8);
        std::printf("a new session beside %zu idle ones started in %.2f ms (at most %.2f) against %.2f ms (at most %.2f) on the fresh relay%s\n",
                    idle_many, load.StartMs(), load.StartMaxMs(), usual_start, usual_start_max,
                    started ? "" : " (some got no answer)");
      }
      if (hold > 0) {
        std::printf("holding relay %s for %.0f s\n", pid.c_str(), hold);
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::milliseconds(int(hold * 1000)));
      }
    } else {
      auto step = [&](size_t n) {
        if (n > load.answered.load() && !grow(load, n)) {
          std::printf("relay %zu: sessions could not be made\n", n);
          return Step{0, 1e9, 100, 0, 0, 0, 0};
        }
        load.active = n;
        Step s = Measure(load.g, pid, r, seconds, double(n) * kRate, n > 8);
        load.active = 0;
        return s;
      };
      const std::string on = k == 1 ? "" : " on " + std::to_string(k) + " cores";
      if (k == core_steps.front()) {
        relay_base = step(8);
        Print("relay unloaded, sessions", "8", relay_base);
      }
      double held = 0;
      // Each width climbs from the first step: one that started at the
      // narrower relay's figure and missed it once on a busy host held nothing.
      const double from = first;
      size_t best = size_t(Ladder(from, max_sessions * double(k), 2, [&](double n) {
        Step s = step(size_t(n));
        Print(("relay" + on + ", sessions").c_str(), std::to_string(size_t(n)), s);
        if (k == 1) busiest(relay_busiest, s);
        if (!Within(s, relay_base)) return false;
        if (n > held) {
          held = n;
          if (k == 1) relay_at_best = s;
        }
        return true;
      }));
      best_on.emplace_back(k, best);
      if (k == 1) relay_best = best;
    }
    load.g.Join();
    relay.reset();
  }
  relayCores = relay_core_set(1);

  // The floor on the same core.
  {
    auto fwd = std::make_unique<tools::impair::NetnsProcess>(
        r, std::vector<std::string>{"taskset", "-c", core, exe, "--forward", kServerAddr}, dir + "/forward.log");
    const std::string pid = PidIn(r);
    FloorLoad load(gen_threads, c);
    load.Start();
    auto step = [&](double rate) {
      load.rate = rate;
      Step s = Measure(load.g, pid, r, seconds, rate);
      load.rate = 0;
      return s;
    };
    fwd_base = step(8 * kRate);
    Print("forwarder unloaded, messages/s", std::to_string(8 * kRate), fwd_base);
    double held = 0;
    fwd_best = Ladder(first * kRate, max_rate, 3, [&](double rate) {
      Step s = step(rate);
      Print("forwarder, messages/s", std::to_string(size_t(rate)), s);
      busiest(fwd_busiest, s);
      if (!Within(s, fwd_base)) return false;
      if (rate > held) held = rate, fwd_at_best = s;
      return true;
    });
    load.g.Join();
    fwd.reset();
  }
  cleanup();

  // Datagrams forwarded: each message goes up and comes back.
  const double relay_dps = 2.0 * double(relay_best) * kRate;
  const double floor_dps = 2.0 * fwd_best;
  std::printf("relay sessions per core: %zu (64 messages/s each)\n", relay_best);
  std::printf("relay datagrams per second per core: %.0f (cpu %.0f %%, p99 %.2f ms against %.2f ms unloaded)\n",
              relay_dps, relay_at_best.cpu, relay_at_best.p99, relay_base.p99);
  // CPU per message at the busiest step under 1 % loss, and the messages a
  // second one core would carry at that cost.
  const double relay_us = us_per_message(relay_busiest), fwd_us = us_per_message(fwd_busiest);
  std::printf("relay cpu per message: %.1f us at %.0f messages/s (a core's worth: %.0f messages/s, %.0f sessions)\n",
              relay_us, relay_busiest.done_per_s, relay_us > 0 ? 1e6 / relay_us : 0.0,
              relay_us > 0 ? 1e6 / relay_us / kRate : 0.0);
  std::printf("forwarder cpu per message: %.1f us at %.0f messages/s (a core's worth: %.0f messages/s)\n", fwd_us,
              fwd_busiest.done_per_s, fwd_us > 0 ? 1e6 / fwd_us : 0.0);
  if (relay_us > 0 && fwd_us > 0)
    std::printf("cpu ratio: %.3f (the floor's cpu per message over the relay's; goal: at least 0.333)\n", fwd_us / relay_us);
  std::printf("forwarder floor datagrams per second per core: %.0f (cpu %.0f %%, p99 %.2f ms against %.2f ms unloaded)\n",
              floor_dps, fwd_at_best.cpu, fwd_at_best.p99, fwd_base.p99);
  std::printf("load generator capacity over what it drove: %.1fx at the relay's best step, %.1fx at the floor's (goal: at least 4)\n",
              relay_at_best.gen_capacity, fwd_at_best.gen_capacity);
  for (auto [k, n] : best_on) {
    if (k == 1) continue;
    std::printf("relay sessions on %zu cores: %zu (%.0f per core; %.2f times the one-core figure, goal: at least %.1f)\n", k,
                n, double(n) / double(k), relay_best ? double(n) / double(relay_best) : 0.0, 0.8 * double(k));
  }
  std::printf("relay resident memory per idle session: %.1f KiB (goal: at most 32)\n", per_session_kib);
  if (floor_dps <= 0) {
    std::printf("ratio: n/a (no forwarder step held the bound; start lower with --first)\n");
  } else {
    std::printf("ratio: %.3f (relay datagrams/s over the floor's; goal: at least 0.4)\n", relay_dps / floor_dps);
  }
  return 0;
}
