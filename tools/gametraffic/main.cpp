// gametraffic: game-like traffic and its echo, for the run command and the
// tunnel benchmark.
//
//   gametraffic echo --listen ADDR --port N [--tcp]
//       Echoes every message back; a message of 24 bytes or more gets the
//       echo's receive time (CLOCK_MONOTONIC, ns) at bytes 16..23, so a
//       sender in another namespace of the same host measures one-way
//       latency on one clock.
//   gametraffic send --to ADDR:PORT [--rate 64] [--size 100] [--seconds 20]
//       [--device IFACE] [--tcp] [--grace-ms 2000] [--warmup S] [--trace FILE]
//       Sends rate messages of size bytes a second for warmup + seconds
//       seconds (the first warmup seconds are not counted; over
//       TCP with TCP_NODELAY when --tcp), waits grace-ms for the last echoes,
//       then prints "key: value" lines: sent, received, lost, loss_pct,
//       rtt_p50_ms, rtt_p99_ms and, when the echo stamped its time,
//       oneway_p50_ms, oneway_p99_ms. --trace writes one line per message:
//       sequence number, send time from the start and round trip in ms
//       (-1: lost), to see when a path stalls.
// A message: sequence number (8 bytes), send time (8), echo time (8), padding.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

int64_t Now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void Put(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }
uint64_t Get(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "gametraffic: %s: %s\n", what.c_str(), errno ? std::strerror(errno) : "bad value");
  std::exit(1);
}

sockaddr_in ParseAddr(const std::string& host, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  if (port <= 0 || port > 65535 || inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
    errno = 0;
    Die("address " + host + ":" + std::to_string(port));
  }
  return a;
}

bool ReadFull(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

bool WriteFull(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = write(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

int Echo(const sockaddr_in& at, bool tcp) {
  int fd = socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
  if (fd < 0) Die("socket");
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) Die("bind");
  if (!tcp) {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) {
        if (errno == EINTR) continue;
        Die("recvfrom");
      }
      if (n >= 24) Put(buf.data() + 16, uint64_t(Now()));
      sendto(fd, buf.data(), size_t(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  if (listen(fd, 16) != 0) Die("listen");
  for (;;) {
    int c = accept(fd, nullptr, nullptr);
    if (c < 0) {
      if (errno == EINTR) continue;
      Die("accept");
    }
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A TCP sender first names its message size (4 bytes).
    std::thread([c] {
      uint32_t size = 0;
      if (ReadFull(c, reinterpret_cast<uint8_t*>(&size), 4) && size >= 24 && size <= 65536) {
        std::vector<uint8_t> m(size);
        while (ReadFull(c, m.data(), size)) {
          Put(m.data() + 16, uint64_t(Now()));
          if (!WriteFull(c, m.data(), size)) break;
        }
      }
      close(c);
    }).detach();
  }
}

double Percentile(std::vector<int64_t> v, double q) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, size_t(q * double(v.size() - 1) + 0.5));
  return double(v[i]) / 1e6;
}

int Send(const sockaddr_in& to, int rate, int size, int seconds, const std::string& device, bool tcp, int grace_ms,
         int warmup, const std::string& trace) {
  if (rate <= 0 || rate > 100000 || size < 24 || size > 65000 || seconds <= 0 || seconds > 3600 || grace_ms < 0 ||
      warmup > 600) {
    errno = 0;
    Die("rate, size (at least 24), seconds or grace");
  }
  int fd = socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
  if (fd < 0) Die("socket");
  if (!device.empty() && setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device.data(), socklen_t(device.size())) != 0)
    Die("bind to device " + device);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) Die("connect");
  if (tcp) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    uint32_t s = uint32_t(size);
    if (!WriteFull(fd, reinterpret_cast<uint8_t*>(&s), 4)) Die("write");
  }
  const int64_t total = int64_t(rate) * (seconds + warmup);
  const int64_t first = int64_t(rate) * warmup;  // the first counted message
  const int64_t interval = 1000000000 / rate;
  std::vector<int64_t> rtt(size_t(total), -1), oneway(size_t(total), -1);
  std::vector<uint8_t> out(size_t(size), 0), in(65536);
  size_t have = 0;  // bytes of a TCP message read so far
  int64_t sent = 0, received = 0;
  const int64_t start = Now();
  int64_t end = -1;  // when the wait for the last echoes ends
  for (;;) {
    int64_t now = Now();
    if (sent < total && now >= start + sent * interval) {
      Put(out.data(), uint64_t(sent));
      Put(out.data() + 8, uint64_t(now));
      Put(out.data() + 16, 0);
      bool ok = tcp ? WriteFull(fd, out.data(), out.size()) : send(fd, out.data(), out.size(), 0) >= 0;
      if (!ok && tcp) Die("write");
      sent++;
      if (sent == total) end = Now() + int64_t(grace_ms) * 1000000;
      continue;
    }
    if (end >= 0 && (now >= end || received == total - first)) break;
    int64_t next = sent < total ? start + sent * interval : end;
    int wait_ms = int(std::max<int64_t>(0, (next - now) / 1000000));
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, wait_ms);
    if (r < 0 && errno != EINTR) Die("poll");
    if (r <= 0) continue;
    ssize_t n;
    if (tcp) {
      n = read(fd, in.data() + have, size_t(size) - have);
      if (n <= 0) Die("read");
      have += size_t(n);
      if (have < size_t(size)) continue;
      have = 0;
      n = size;
    } else {
      n = recv(fd, in.data(), in.size(), 0);
      if (n < 0) continue;  // an ICMP error of an earlier datagram
    }
    if (n < 24) continue;
    const int64_t at = Now();
    uint64_t seq = Get(in.data());
    if (seq >= uint64_t(total) || rtt[seq] >= 0) continue;  // a duplicate or a stranger
    rtt[seq] = at - int64_t(Get(in.data() + 8));
    uint64_t echoed = Get(in.data() + 16);
    if (echoed != 0) oneway[seq] = int64_t(echoed) - int64_t(Get(in.data() + 8));
    if (int64_t(seq) >= first) received++;
  }
  close(fd);
  if (!trace.empty()) {
    FILE* f = std::fopen(trace.c_str(), "w");
    if (f == nullptr) Die("open " + trace);
    for (int64_t i = 0; i < total; i++) {
      std::fprintf(f, "%lld %.1f %.2f\n", (long long)i, double(i * interval) / 1e6,
                   rtt[size_t(i)] >= 0 ? double(rtt[size_t(i)]) / 1e6 : -1.0);
    }
    std::fclose(f);
  }
  sent -= first;
  std::vector<int64_t> r1, o1;
  for (int64_t i = first; i < total; i++) {
    if (rtt[size_t(i)] >= 0) r1.push_back(rtt[size_t(i)]);
    if (oneway[size_t(i)] >= 0) o1.push_back(oneway[size_t(i)]);
  }
  std::printf("sent: %lld\nreceived: %lld\nlost: %lld\nloss_pct: %.2f\n", (long long)sent, (long long)received,
              (long long)(sent - received), sent ? 100.0 * double(sent - received) / double(sent) : 0.0);
  std::printf("rtt_p50_ms: %.2f\nrtt_p99_ms: %.2f\n", Percentile(r1, 0.5), Percentile(r1, 0.99));
  if (!o1.empty()) std::printf("oneway_p50_ms: %.2f\noneway_p99_ms: %.2f\n", Percentile(o1, 0.5), Percentile(o1, 0.99));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: gametraffic echo|send [options]\n");
    return 2;
  }
  std::string mode = argv[1], listen = "0.0.0.0", to, device, trace;
  int port = 0, rate = 64, size = 100, seconds = 20, grace_ms = 2000, warmup = 0;
  bool tcp = false;
  for (int i = 2; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "gametraffic: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    auto number = [&]() {
      std::string v = value();
      char* e = nullptr;
      long n = std::strtol(v.c_str(), &e, 10);
      if (v.empty() || *e != 0 || n < 0 || n > 1000000) {
        std::fprintf(stderr, "gametraffic: %s: not a number: %s\n", a.c_str(), v.c_str());
        std::exit(2);
      }
      return int(n);
    };
    if (a == "--listen") listen = value();
    else if (a == "--port") port = number();
    else if (a == "--to") to = value();
    else if (a == "--device") device = value();
    else if (a == "--rate") rate = number();
    else if (a == "--size") size = number();
    else if (a == "--seconds") seconds = number();
    else if (a == "--grace-ms") grace_ms = number();
    else if (a == "--warmup") warmup = number();
    else if (a == "--trace") trace = value();
    else if (a == "--tcp") tcp = true;
    else {
      std::fprintf(stderr, "gametraffic: unknown option %s\n", a.c_str());
      return 2;
    }
  }
  if (mode == "echo") return Echo(ParseAddr(listen, port), tcp);
  if (mode == "send") {
    size_t colon = to.rfind(':');
    if (colon == std::string::npos) {
      std::fprintf(stderr, "gametraffic: --to ADDR:PORT\n");
      return 2;
    }
    return Send(ParseAddr(to.substr(0, colon), std::atoi(to.c_str() + colon + 1)), rate, size, seconds, device, tcp,
                grace_ms, warmup, trace);
  }
  std::fprintf(stderr, "gametraffic: unknown mode %s\n", mode.c_str());
  return 2;
}
