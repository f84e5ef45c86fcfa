// A loopback TCP stream relayed through CopyConn and, side by side, through
// socat (the peer), one direction, 256 MiB per run. Then the resident memory
// of 10,000 idle connections relayed through CopyConn.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/bench.h"
#include "common/bufio/copy.h"
#include "common/socket/socket.h"
#include "runtime/task.h"

namespace {

using velkor::common::socket::Address;
using velkor::common::socket::DialTCP;
using velkor::common::socket::ListenTCP;
using velkor::common::socket::StreamConn;
using velkor::common::socket::TCPListener;

constexpr size_t kStreamBytes = 256u << 20;

// Accepts one connection on the sink and reads it to its end.
size_t Sink(TCPListener& l) {
  auto c = l.Accept();
  if (!c.Ok()) return 0;
  std::vector<uint8_t> buf(1 << 16);
  size_t total = 0;
  for (;;) {
    auto r = (*c)->Read(buf);
    total += r.n;
    if (r.err) break;
  }
  return total;
}

// Sends the stream to the relay at `to` and returns the seconds until the
// sink has all of it.
double Transfer(const Address& to, TCPListener& sink) {
  size_t got = 0;
  std::thread sink_thread([&] { got = Sink(sink); });
  std::shared_ptr<StreamConn> c;
  for (int i = 0; i < 500 && !c; i++) {  // the peer may still be starting
    auto d = DialTCP(to);
    if (d.Ok()) {
      c = *d;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (!c) {
    (void)sink.Close();
    sink_thread.join();
    return -1;
  }
  std::vector<uint8_t> chunk(1 << 16, 0x5a);
  auto start = std::chrono::steady_clock::now();
  for (size_t sent = 0; sent < kStreamBytes; sent += chunk.size()) {
    if (c->Write(chunk).err) break;
  }
  (void)c->CloseWrite();
  sink_thread.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  (void)c->Close();
  return got == kStreamBytes ? secs : -1;
}

void BM_CopyConn(benchmark::State& state) {
  for (auto _ : state) {
    auto relay = ListenTCP(Address::Loopback4());
    auto sink = ListenTCP(Address::Loopback4());
    if (!relay.Ok() || !sink.Ok()) {
      state.SkipWithError("listen failed");
      return;
    }
    Address sink_addr = (*sink)->LocalAddress();
    std::thread relay_thread([&] {
      auto in = (*relay)->Accept();
      if (!in.Ok()) return;
      auto out = DialTCP(sink_addr);
      if (!out.Ok()) return;
      (void)velkor::common::bufio::CopyConn(velkor::runtime::Background(), *in, *out);
    });
    double secs = Transfer((*relay)->LocalAddress(), **sink);
    relay_thread.join();
    if (secs <= 0) {
      state.SkipWithError("transfer failed");
      return;
    }
    state.SetIterationTime(secs);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStreamBytes));
}
BENCHMARK(BM_CopyConn)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

uint16_t FreePort() {
  auto l = ListenTCP(Address::Loopback4());
  return l.Ok() ? (*l)->LocalAddress().Port() : 0;
}

void BM_Socat(benchmark::State& state) {
  for (auto _ : state) {
    auto sink = ListenTCP(Address::Loopback4());
    uint16_t port = FreePort();
    if (!sink.Ok() || port == 0) {
      state.SkipWithError("listen failed");
      return;
    }
    std::string listen = "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr";
    std::string connect = "TCP:127.0.0.1:" + std::to_string((*sink)->LocalAddress().Port());
    pid_t pid = fork();
    if (pid == 0) {
      execlp("socat", "socat", "-b", "65536", listen.c_str(), connect.c_str(), nullptr);
      _exit(127);
    }
    double secs = Transfer(Address::Loopback4(port), **sink);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    if (secs <= 0) {
      state.SkipWithError("socat transfer failed (is socat installed?)");
      return;
    }
    state.SetIterationTime(secs);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStreamBytes));
}
BENCHMARK(BM_Socat)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

long RssKb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// n connections relayed through CopyConn and left idle; returns the growth
// of resident memory in KiB (or -1).
long IdleRelays(int n) {
  auto relay = ListenTCP(Address::Loopback4(), 4096);
  auto sink = ListenTCP(Address::Loopback4(), 4096);
  if (!relay.Ok() || !sink.Ok()) return -1;
  Address sink_addr = (*sink)->LocalAddress();
  std::vector<std::shared_ptr<StreamConn>> clients, sinks;
  std::atomic<int> copies{0};
  long before = RssKb();
  for (int i = 0; i < n; i++) {
    auto c = DialTCP((*relay)->LocalAddress());
    auto in = (*relay)->Accept();
    auto out = DialTCP(sink_addr);
    auto s = (*sink)->Accept();
    if (!c.Ok() || !in.Ok() || !out.Ok() || !s.Ok()) return -1;
    clients.push_back(*c);
    sinks.push_back(*s);
    velkor::runtime::Go(
        [in = *in, out = *out, &copies] {
          copies++;
          (void)velkor::common::bufio::CopyConn(velkor::runtime::Background(), in, out);
        },
        {"relay", velkor::runtime::kSmallStack});
  }
  for (int i = 0; i < 500 && copies.load() < n; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // every copy parks in its first wait
  return RssKb() - before;
}

// 10,000 idle relayed connections. Each holds four sockets and two parked
// tasks (with their wake-up eventfds) here, so they are spread over worker
// processes to stay inside the descriptor limit; their growth is summed.
void IdleMemory() {
  constexpr int kConns = 10000;
  constexpr int kWorkers = 5;
  long total = 0;
  bool ok = true;
  std::vector<std::pair<pid_t, int>> workers;
  for (int w = 0; w < kWorkers; w++) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      long kb = IdleRelays(kConns / kWorkers);
      [[maybe_unused]] ssize_t r = write(fds[1], &kb, sizeof kb);
      _exit(0);
    }
    close(fds[1]);
    workers.push_back({pid, fds[0]});
  }
  for (auto [pid, fd] : workers) {
    long kb = -1;
    if (read(fd, &kb, sizeof kb) != sizeof kb || kb < 0) ok = false;
    total += kb;
    close(fd);
    waitpid(pid, nullptr, 0);
  }
  if (!ok) {
    velkor::bench::Report("idle_error", "a worker could not set up its connections");
    return;
  }
  velkor::bench::Report("idle_connections", kConns);
  velkor::bench::Report("idle_rss_mb", static_cast<double>(total) / 1024.0);
  velkor::bench::Report("idle_rss_kb_per_conn", static_cast<double>(total) / kConns);
  // What one 32 KiB buffer per idle direction would have added.
  velkor::bench::Report("idle_buffers_avoided_mb", kConns * 2 * 32.0 / 1024.0);
}

const bool kSummary = [] {
  velkor::bench::SetSummary([] {
    double ours = velkor::bench::NsPerOp("BM_CopyConn/iterations:5/manual_time");
    double peer = velkor::bench::NsPerOp("BM_Socat/iterations:5/manual_time");
    double mb = static_cast<double>(kStreamBytes) / (1 << 20);
    IdleMemory();
    velkor::bench::Report("copyconn_mib_per_s", ours > 0 ? mb / (ours / 1e9) : 0);
    velkor::bench::Report("socat_mib_per_s", peer > 0 ? mb / (peer / 1e9) : 0);
    velkor::bench::Report("ratio", ours > 0 ? peer / ours : 0);
  });
  return true;
}();

}  // namespace
