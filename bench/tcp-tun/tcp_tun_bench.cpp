// Throughput of the userspace stack (NewUserspaceStack over the system's
// TUN device, NativeTun, and its link endpoint, WintunEndpoint, behind the
// link filter, TCP forwarder installed, as the program builds it) against kernel
// TCP in a namespace, beside kernel-to-kernel TCP over a veth pair in the
// same run: one stream each way with segmentation offload, one stream each
// way at MTU 1500 without it (against veth with offload off on both ends),
// 16 parallel streams each way with offload (the device has a queue per
// core, at most 8; the stack's reader takes the bytes in place, as a
// forwarder writing them on would); heap allocations per segment
// on the path without offload (in the steady middle of each stream, and
// over the whole runs); then resident memory per idle connection,
// before and while a copy loop waits on each. Each throughput is the best
// of three rounds, a round running every case beside its veth comparison,
// both moving the same bytes.
// With a second argument one case runs alone (see main), with the CPU time and
// context switches it took per GiB, for profiling. --cc=NAME sets the kernel
// senders' congestion control (the machine's default otherwise); the run
// prints the one it used.
//
// The ratio is the weakest figure as a fraction of its goal: offload stream
// 0.89 of veth, plain stream 0.3 of plain veth, 16 streams 0.8 of veth's 16,
// and for allocations 1 / (1 + allocations per segment) (goal 0).
#include <arpa/inet.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sched.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <new>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/alloc_count.h"
#include "common/bufio/copy.h"
#include "runtime/task.h"
#include "tun/internal/winipcfg/winipcfg.h"
#include "tun/link_filter.h"
#include "tun/native_tun.h"
#include "tun/stack/tcpadapter/forwarder.h"
#include "tun/userspace_stack.h"
#include "tun/wintun_endpoint.h"
#include "netns/netns.h"

using namespace std::chrono_literals;
using namespace velkor::tun;
using velkor::tun::stack::tcpadapter::Conn;
using velkor::tun::stack::tcpadapter::Forwarder;
using velkor::tun::stack::tcpadapter::ForwarderRequest;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kChunk = 256 << 10;

void Report(const char* key, double v) { std::printf("%s: %.3f\n", key, v); }

using velkor::tools::netns::Enter;
using velkor::tools::netns::InNetns;
using velkor::tools::netns::Sh;

// The kernel senders' congestion control (--cc=NAME), set in every
// namespace the run makes; empty keeps the machine's default. It moves
// both sides a lot (pacing under bbr costs veth more than the stack), so
// the run names the one it measured.
std::string g_congestion;

bool SetCongestion(const std::string& ns) {
  return g_congestion.empty() ||
         Sh("ip netns exec " + ns + " sysctl -qw net.ipv4.tcp_congestion_control=" + g_congestion);
}

// The congestion control a namespace's sockets get (empty: this thread's).
std::string CongestionIn(const std::string& ns) {
  std::string name;
  auto read = [&] {
    std::ifstream f("/proc/sys/net/ipv4/tcp_congestion_control");
    f >> name;
  };
  if (ns.empty()) {
    read();
  } else {
    (void)InNetns(ns, read);
  }
  return name.empty() ? "unknown" : name;
}

int Connect4(const char* addr, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, addr, &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Where the copy loops of the idle figure write: nothing arrives.
class Discard final : public velkor::common::io::Writer {
 public:
  velkor::common::io::IoResult Write(velkor::common::io::ConstBytes src) override { return {src.size(), {}}; }
};

double Mbps(size_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) * 8 / 1e6 / std::chrono::duration<double>(d).count();
}

// A namespace whose only link is a TUN device served by a userspace stack:
// 10.80.0.1/24 is the kernel's, every other address of the net the stack's.
// The device is made from inside the namespace, as the program makes its
// own in the host's.
class Setup {
 public:
  explicit Setup(bool offload, uint32_t queues = 1) {
    ns_ = "velkor-bench-" + std::to_string(getpid()) + (offload ? "o" : "p");
    std::string dev = "vbt" + std::to_string(getpid() % 100000) + (offload ? "o" : "p");
    if (!Sh("ip netns add " + ns_) || !SetCongestion(ns_) || !Sh("ip -n " + ns_ + " link set lo up")) return;
    dns_path_ = "/tmp/" + ns_ + "-dns";
    velkor::tun::internal::winipcfg::SetDNSStatePath(dns_path_);
    (void)InNetns(ns_, [&] {
      velkor::tun::options::Options o;
      o.Name = dev;
      o.Inet4Address = {*velkor::common::netip::ParsePrefix("10.80.0.1/24")};
      o.MTU = 1500;
      auto t = NativeTun::New(o);
      if (t.Ok()) tun_ = t.Value();
    });
    if (!tun_) return;
    endpoint_ = std::make_shared<WintunEndpoint>(tun_, queues, offload);
    if (tun_->Offload() != offload) return;
    auto filter = std::make_shared<LinkEndpointFilter>(endpoint_, velkor::common::netip::Addr::V4(10, 80, 0, 255), tun_);
    auto s = NewUserspaceStack(filter);
    if (!s.Ok()) return;
    stack_ = s.Value();
    Forwarder::Install(*stack_, Forwarder::New(stack_, 0, Forwarder::kDefaultMaxInFlight,
                                               [this](std::shared_ptr<ForwarderRequest> r) {
                                                 std::function<void(std::shared_ptr<ForwarderRequest>)> h;
                                                 {
                                                   std::lock_guard lock(mu_);
                                                   h = handler_;
                                                 }
                                                 if (h) h(std::move(r));
                                                 else r->Complete(true);
                                               }));
    ok_ = true;
  }
  ~Setup() {
    if (stack_) stack_->CloseAndAbort();
    stack_.reset();
    endpoint_.reset();
    if (tun_) (void)tun_->Close();
    tun_.reset();
    Sh("ip netns del " + ns_);
    if (!dns_path_.empty()) std::remove(dns_path_.c_str());
  }
  bool ok() const { return ok_; }
  const std::string& ns() const { return ns_; }
  // IP packets through the stack, both ways.
  uint64_t Packets() const {
    auto& ip = stack_->GetStats().IP;
    return ip.PacketsReceived.Value() + ip.PacketsSent.Value();
  }
  uint64_t Received() const { return stack_->GetStats().IP.PacketsReceived.Value(); }
  uint64_t Sent() const { return stack_->GetStats().IP.PacketsSent.Value(); }
  void SetHandler(std::function<void(std::shared_ptr<ForwarderRequest>)> h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }

 private:
  std::string ns_, dns_path_;
  bool ok_ = false;
  std::shared_ptr<NativeTun> tun_;
  std::shared_ptr<WintunEndpoint> endpoint_;
  std::shared_ptr<velkor::tun::stack::Stack> stack_;
  std::mutex mu_;
  std::function<void(std::shared_ptr<ForwarderRequest>)> handler_;
};

// `streams` kernel connections each move bytes / streams to the stack (or
// the stack to the kernel) at once; returns the aggregate in Mbit/s.
// Allocation and packet counts of one stream's middle half (from a quarter
// to three quarters of its bytes): the steady state, without set-up and
// teardown.
struct SteadyWindow {
  std::atomic<uint64_t> allocations{0}, packets{0};
};

double TunStream(Setup& st, size_t bytes, bool kernel_sends, int streams = 1, SteadyWindow* window = nullptr) {
  const size_t each = bytes / static_cast<size_t>(streams);
  std::mutex mu;
  std::condition_variable cv;
  int served = 0;
  st.SetHandler([&](std::shared_ptr<ForwarderRequest> r) {
    auto c = r->CreateEndpoint(velkor::runtime::Context());
    if (c.Ok()) {
      auto conn = c.Value();
      std::vector<uint8_t> b(kChunk, 0x5a);
      if (kernel_sends) {
        // The reader takes the bytes where they arrived (a forwarder writes
        // them on from there); the kernel's reader on veth copies once too.
        auto take = [](std::span<const std::span<const uint8_t>> pieces) {
          size_t n = 0;
          for (auto p : pieces) n += p.size();
          return n;
        };
        while (!conn->ReadInPlace(kChunk, take).err) {
        }
      } else {
        for (size_t off = 0; off < each; off += kChunk) {
          if (conn->Write(std::span(b.data(), std::min(kChunk, each - off))).err) break;
        }
        (void)conn->CloseWrite();
        while (!conn->Read(b).err) {
        }
      }
      (void)conn->Close();
    }
    std::lock_guard lock(mu);
    ++served;
    cv.notify_all();
  });
  std::atomic<size_t> moved_total{0};
  std::atomic<int> short_streams{0};
  auto start = Clock::now();
  std::vector<std::thread> clients;
  for (int i = 0; i < streams; ++i) {
    clients.emplace_back([&] {
      if (!Enter(st.ns())) return;
      int fd = Connect4("10.80.0.2", 5201);
      if (fd < 0) {
        short_streams.fetch_add(1);
        return;
      }
      std::vector<uint8_t> b(kChunk, 0xa5);
      size_t moved = 0;
      uint64_t a0 = 0, p0 = 0;
      int phase = 0;
      // Single-stream runs only (one client thread per window).
      auto mark = [&] {
        if (!window) return;
        if (phase == 0 && moved >= each / 4) {
          a0 = velkor::bench::Allocations();
          p0 = st.Packets();
          phase = 1;
        } else if (phase == 1 && moved >= each / 4 * 3) {
          window->allocations.fetch_add(velkor::bench::Allocations() - a0);
          window->packets.fetch_add(st.Packets() - p0);
          phase = 2;
        }
      };
      if (kernel_sends) {
        while (moved < each) {
          ssize_t w = send(fd, b.data(), std::min(kChunk, each - moved), MSG_NOSIGNAL);
          if (w <= 0) break;
          moved += static_cast<size_t>(w);
          mark();
        }
        shutdown(fd, SHUT_WR);
        char c;
        (void)!recv(fd, &c, 1, 0);  // the stack read everything and closed
      } else {
        for (;;) {
          ssize_t r = recv(fd, b.data(), b.size(), 0);
          if (r <= 0) break;
          moved += static_cast<size_t>(r);
          mark();
        }
        shutdown(fd, SHUT_WR);
      }
      if (moved != each) short_streams.fetch_add(1);
      moved_total.fetch_add(moved);
      close(fd);
    });
  }
  for (auto& t : clients) t.join();
  auto elapsed = Clock::now() - start;
  {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 30s, [&] { return served >= streams; });
  }
  st.SetHandler(nullptr);
  // A transfer cut short counts as nothing.
  if (short_streams.load()) {
    std::fprintf(stderr, "transfer cut short: %zu of %zu bytes\n", moved_total.load(), each * streams);
    return 0;
  }
  return Mbps(moved_total.load(), elapsed);
}

// Kernel to kernel over a veth pair: `streams` connections at once, each
// bytes / streams; offload off turns segmentation and receive offload off
// on both ends. Returns the aggregate in Mbit/s.
double VethStream(size_t bytes, int streams = 1, bool offload = true) {
  std::string tag = std::to_string(getpid()) + (offload ? "o" : "p");
  std::string a = "velkor-vb-a-" + tag, b = "velkor-vb-b-" + tag;
  std::string va = "vba" + std::to_string(getpid() % 100000), vb = "vbb" + std::to_string(getpid() % 100000);
  bool ok = Sh("ip netns add " + a) && Sh("ip netns add " + b) && SetCongestion(a) && SetCongestion(b) &&
            Sh("ip link add " + va + " netns " + a + " type veth peer name " + vb + " netns " + b) &&
            Sh("ip -n " + a + " addr add 10.78.0.1/24 dev " + va) && Sh("ip -n " + b + " addr add 10.78.0.2/24 dev " + vb) &&
            Sh("ip -n " + a + " link set " + va + " up") && Sh("ip -n " + b + " link set " + vb + " up");
  if (ok && !offload) {
    ok = Sh("ip netns exec " + a + " ethtool -K " + va + " tso off gso off gro off") &&
         Sh("ip netns exec " + b + " ethtool -K " + vb + " tso off gso off gro off");
    if (!ok) std::fprintf(stderr, "ethtool could not turn offload off\n");
  }
  const size_t each = bytes / static_cast<size_t>(streams);
  double result = 0;
  if (ok) {
    auto enter = [](const std::string& ns) {
      int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      setns(fd, CLONE_NEWNET);
      close(fd);
    };
    std::promise<int> listening;
    std::thread server([&] {
      enter(b);
      int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(5202);
      bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
      listen(l, 64);
      listening.set_value(0);
      std::vector<std::thread> readers;
      for (int i = 0; i < streams; ++i) {
        int c = accept(l, nullptr, nullptr);
        if (c < 0) break;
        readers.emplace_back([c] {
          std::vector<uint8_t> buf(kChunk);
          while (recv(c, buf.data(), buf.size(), 0) > 0) {
          }
          close(c);
        });
      }
      for (auto& t : readers) t.join();
      close(l);
    });
    listening.get_future().wait();
    std::atomic<size_t> moved_total{0};
    auto start = Clock::now();
    std::vector<std::thread> clients;
    for (int i = 0; i < streams; ++i) {
      clients.emplace_back([&] {
        enter(a);
        int fd = Connect4("10.78.0.2", 5202);
        if (fd < 0) return;
        std::vector<uint8_t> buf(kChunk, 1);
        size_t moved = 0;
        while (moved < each) {
          ssize_t w = send(fd, buf.data(), std::min(kChunk, each - moved), MSG_NOSIGNAL);
          if (w <= 0) break;
          moved += static_cast<size_t>(w);
        }
        shutdown(fd, SHUT_WR);
        char ch;
        (void)!recv(fd, &ch, 1, 0);
        moved_total.fetch_add(moved);
        close(fd);
      });
    }
    for (auto& t : clients) t.join();
    result = Mbps(moved_total.load(), Clock::now() - start);
    server.join();
  }
  Sh("ip netns del " + a);
  Sh("ip netns del " + b);
  return result;
}

size_t Rss() {
  std::ifstream f("/proc/self/statm");
  size_t pages = 0, rss = 0;
  f >> pages >> rss;
  return rss * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

struct IdleFigures {
  double bytes_per_connection = 0;          // accepted, nobody reading
  double waiting_bytes_per_connection = 0;  // a copy loop waits on each
};

// Opens n kernel connections to the stack and leaves them idle, first with
// nobody reading, then with a copy loop on each.
IdleFigures IdleBytesPerConnection(Setup& st, int n) {
  rlimit rl{static_cast<rlim_t>(n + 1024), static_cast<rlim_t>(n + 1024)};
  setrlimit(RLIMIT_NOFILE, &rl);
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<ForwarderRequest>> queue;
  std::vector<std::shared_ptr<Conn>> conns;
  bool stop = false;
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([&] {
      for (;;) {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return stop || !queue.empty(); });
        if (queue.empty()) return;
        auto r = std::move(queue.front());
        queue.pop_front();
        lock.unlock();
        auto c = r->CreateEndpoint(velkor::runtime::Context());
        lock.lock();
        if (c.Ok()) conns.push_back(c.Value());
      }
    });
  }
  st.SetHandler([&](std::shared_ptr<ForwarderRequest> r) {
    std::lock_guard lock(mu);
    queue.push_back(std::move(r));
    cv.notify_one();
  });
  std::this_thread::sleep_for(100ms);
  size_t before = Rss();
  std::vector<int> fds;
  std::thread k([&] {
    if (!Enter(st.ns())) return;
    for (int i = 0; i < n; ++i) {
      int fd = Connect4("10.80.0.3", static_cast<uint16_t>(6000 + i % 20));
      if (fd >= 0) fds.push_back(fd);
    }
  });
  k.join();
  std::this_thread::sleep_for(1s);
  size_t after = Rss();
  size_t established;
  {
    std::lock_guard lock(mu);
    established = conns.size();
    stop = true;
    cv.notify_all();
  }
  for (auto& w : workers) w.join();
  Report("idle_connections", static_cast<double>(established));

  // A copy loop per connection, as a proxied stream has: each blocks in the
  // connection's read waiter until the connection closes.
  struct Loops {
    std::mutex mu;
    std::condition_variable cv;
    size_t running = 0;
  };
  auto loops = std::make_shared<Loops>();
  for (auto& c : conns) {
    {
      std::lock_guard lock(loops->mu);
      ++loops->running;
    }
    velkor::runtime::Go(
        [c, loops] {
          Discard sink;
          (void)velkor::common::bufio::CopyWithIncreateBuffer(&sink, c.get(), velkor::common::bufio::kCopyGrowThreshold,
                                                              velkor::common::bufio::kCopyBatchSize);
          std::lock_guard lock(loops->mu);
          --loops->running;
          loops->cv.notify_all();
        },
        velkor::runtime::TaskOptions{"idle-copy", velkor::runtime::kSmallStack});
  }
  std::this_thread::sleep_for(1s);
  size_t waiting = Rss();
  for (auto& c : conns) (void)c->Close();  // wakes each loop
  for (int fd : fds) close(fd);
  {
    std::unique_lock lock(loops->mu);
    if (!loops->cv.wait_for(lock, 60s, [&] { return loops->running == 0; }))
      std::fprintf(stderr, "%zu copy loops still waiting\n", loops->running);
  }
  st.SetHandler(nullptr);
  conns.clear();
  IdleFigures f;
  if (established) {
    f.bytes_per_connection = static_cast<double>(after - before) / static_cast<double>(established);
    f.waiting_bytes_per_connection = static_cast<double>(waiting - before) / static_cast<double>(established);
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (geteuid() != 0) {
    std::fprintf(stderr, "tcp-tun needs root (namespaces, TUN, veth)\n");
    return 1;
  }
  std::vector<std::string> args;  // positional: bytes, then one case
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.starts_with("--cc=")) {
      g_congestion = a.substr(5);
      // It goes into a shell command: a name only.
      bool name = !g_congestion.empty() && std::all_of(g_congestion.begin(), g_congestion.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
      });
      if (!name) {
        std::fprintf(stderr, "--cc takes a congestion control name, like cubic or bbr\n");
        return 1;
      }
    } else {
      args.push_back(a);
    }
  }
  size_t bytes = !args.empty() ? std::strtoull(args[0].c_str(), nullptr, 10) : size_t{1} << 30;
  constexpr int kStreams = 16;
  // One queue per core (at most 8): the kernel spreads the streams over them.
  const uint32_t queues = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  // A second argument runs one case alone (for a profiler), no comparison:
  // offload-in, offload-out, multi-in, multi-out, plain-in, plain-out
  // ("in" is kernel to stack).
  // veth, veth-plain and veth-multi run the comparison alone.
  if (args.size() > 1) {
    std::string only = args[1];
    bool plain = only.find("plain") != std::string::npos, in = only.ends_with("-in");
    bool multi = only.find("multi") != std::string::npos;
    auto cpu = [] {
      rusage u{};
      getrusage(RUSAGE_SELF, &u);
      return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    };
    // Context switches (sleeps and preemptions) of every thread.
    auto switches = [] {
      rusage u{};
      getrusage(RUSAGE_SELF, &u);
      return double(u.ru_nvcsw + u.ru_nivcsw);
    };
    size_t n = multi || !plain ? bytes : bytes / 4;
    double c0 = cpu();
    if (only.starts_with("veth")) {
      // The namespaces start from the machine's default.
      std::printf("sender_congestion_control: %s\n",
                  g_congestion.empty() ? CongestionIn("").c_str() : g_congestion.c_str());
      double w0 = switches();
      Report((only + "_mbit_s").c_str(), VethStream(n, multi ? kStreams : 1, !plain));
      Report("cpu_s_per_gib", (cpu() - c0) / (double(n) / double(1 << 30)));
      Report("context_switches_per_gib", (switches() - w0) / (double(n) / double(1 << 30)));
      return 0;
    }
    Setup s(!plain, queues);
    if (!s.ok()) {
      std::fprintf(stderr, "namespace set-up failed\n");
      return 1;
    }
    std::printf("sender_congestion_control: %s\n", CongestionIn(s.ns()).c_str());
    c0 = cpu();
    double w0 = switches();
    double v = TunStream(s, n, in, multi ? kStreams : 1);
    Report((only + "_mbit_s").c_str(), v);
    // Both ends' CPU (the kernel's TCP runs in this process's threads too).
    Report("cpu_s_per_gib", (cpu() - c0) / (double(n) / double(1 << 30)));
    Report("context_switches_per_gib", (switches() - w0) / (double(n) / double(1 << 30)));
    Report("packets_received", double(s.Received()));
    Report("packets_sent", double(s.Sent()));
    return 0;
  }
  // The device with segmentation offload (virtio-net headers) is the main
  // comparison; the plain device runs at MTU-sized segments. The machine
  // may be shared: each figure is the best of a few rounds, and every round
  // measures each stack case right beside its veth comparison, so a burst of
  // load elsewhere does not favour one side.
  constexpr int rounds = 3;
  // Each stack case moves as many bytes as its veth comparison: a shorter
  // run weighs connection start and slow start more and would read lower.
  const size_t offload_bytes = bytes * 4, plain_bytes = bytes / 2;
  double plain_k2s = 0, plain_s2k = 0, allocs_per_segment = 0, allocs_whole_run = 0;
  double k2s = 0, s2k = 0, multi_k2s = 0, multi_s2k = 0, veth = 0, veth_plain = 0, veth_multi = 0;
  Setup plain(false, queues);
  Setup st(true, queues);
  if (!plain.ok() || !st.ok()) {
    std::fprintf(stderr, "namespace set-up failed\n");
    return 1;
  }
  TunStream(plain, bytes / 64, true);  // warm the pools and caches
  auto best = [](double& keep, double v) { keep = std::max(keep, v); };
  for (int round = 0; round < rounds; ++round) {
    if (round == 0) {
      uint64_t a0 = velkor::bench::Allocations(), p0 = plain.Packets();
      SteadyWindow steady;
      plain_k2s = TunStream(plain, plain_bytes, true, 1, &steady);
      plain_s2k = TunStream(plain, plain_bytes, false, 1, &steady);
      uint64_t packets = plain.Packets() - p0;
      allocs_whole_run = packets ? static_cast<double>(velkor::bench::Allocations() - a0) / static_cast<double>(packets) : 0;
      allocs_per_segment = steady.packets ? static_cast<double>(steady.allocations.load()) /
                                                static_cast<double>(steady.packets.load())
                                          : 0;
    } else {
      best(plain_k2s, TunStream(plain, plain_bytes, true));
      best(plain_s2k, TunStream(plain, plain_bytes, false));
    }
    best(veth_plain, VethStream(plain_bytes, 1, false));
    best(k2s, TunStream(st, offload_bytes, true));
    best(s2k, TunStream(st, offload_bytes, false));
    best(veth, VethStream(offload_bytes));
    best(multi_k2s, TunStream(st, offload_bytes, true, kStreams));
    best(multi_s2k, TunStream(st, offload_bytes, false, kStreams));
    best(veth_multi, VethStream(offload_bytes, kStreams));
  }
  IdleFigures idle = IdleBytesPerConnection(st, 10000);
  auto frac = [](double v, double base, double goal) { return base > 0 ? v / base / goal : 0; };
  double r_offload = frac(std::min(k2s, s2k), veth, 0.89);
  double r_plain = frac(std::min(plain_k2s, plain_s2k), veth_plain, 0.3);
  double r_multi = frac(std::min(multi_k2s, multi_s2k), veth_multi, 0.8);
  double r_allocs = 1 / (1 + allocs_per_segment);
  Report("bytes_per_offload_case", static_cast<double>(offload_bytes));
  Report("bytes_per_plain_case", static_cast<double>(plain_bytes));
  std::printf("rounds: %d\n", rounds);
  std::printf("tun_queues: %u\n", queues);
  std::printf("sender_congestion_control: %s\n", CongestionIn(st.ns()).c_str());
  Report("plain_tun_kernel_to_stack_mbit_s", plain_k2s);
  Report("plain_tun_stack_to_kernel_mbit_s", plain_s2k);
  Report("tun_kernel_to_stack_mbit_s", k2s);
  Report("tun_stack_to_kernel_mbit_s", s2k);
  Report("tun_16_streams_kernel_to_stack_mbit_s", multi_k2s);
  Report("tun_16_streams_stack_to_kernel_mbit_s", multi_s2k);
  Report("veth_kernel_to_kernel_mbit_s", veth);
  Report("veth_plain_kernel_to_kernel_mbit_s", veth_plain);
  Report("veth_16_streams_kernel_to_kernel_mbit_s", veth_multi);
  std::printf("plain_allocations_per_segment: %.6f\n", allocs_per_segment);
  // Connection set-up and teardown included.
  std::printf("plain_allocations_per_segment_whole_run: %.6f\n", allocs_whole_run);
  Report("idle_rss_bytes_per_connection", idle.bytes_per_connection);
  Report("idle_waiting_rss_bytes_per_connection", idle.waiting_bytes_per_connection);
  Report("ratio_kernel_to_stack", veth > 0 ? k2s / veth : 0);
  Report("ratio_stack_to_kernel", veth > 0 ? s2k / veth : 0);
  Report("ratio_plain_to_plain_veth", veth_plain > 0 ? std::min(plain_k2s, plain_s2k) / veth_plain : 0);
  Report("ratio_16_streams", veth_multi > 0 ? std::min(multi_k2s, multi_s2k) / veth_multi : 0);
  Report("goal_fraction_offload_stream", r_offload);
  Report("goal_fraction_plain_stream", r_plain);
  Report("goal_fraction_16_streams", r_multi);
  Report("goal_fraction_allocations", r_allocs);
  Report("ratio", std::min({r_offload, r_plain, r_multi, r_allocs}));
  return 0;
}
