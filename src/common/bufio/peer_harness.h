// Test harness for real peers: a child process with piped stdin and stdout,
// and a deterministic byte stream whose hash the receiving side checks.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/network/conn.h"

namespace velkor::common::bufio::testing {

// Everything a stream yields until its end or an error.
inline std::string ReadAll(network::Conn& c) {
  std::string out;
  uint8_t buf[65536];
  for (int i = 0; i < 100000; i++) {
    io::IoResult r = c.Read(buf);
    out.append(reinterpret_cast<char*>(buf), r.n);
    if (r.err) break;
  }
  return out;
}

struct Child {
  pid_t pid = -1;
  int in = -1;   // the child's stdin
  int out = -1;  // the child's stdout

  static Child Spawn(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    return {pid, in[1], out[0]};
  }

  // Waits up to the limit, then kills; returns the exit status (or -1).
  int Wait(std::chrono::milliseconds limit) {
    if (pid < 0) return -1;
    auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        pid = -1;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  void CloseIn() {
    if (in >= 0) close(in);
    in = -1;
  }
  ~Child() {
    CloseIn();
    if (out >= 0) close(out);
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// A reproducible pseudo-random stream (splitmix64).
class Stream {
 public:
  explicit Stream(uint64_t seed) : state_(seed) {}
  void Fill(uint8_t* p, size_t n) {
    size_t i = 0;
    if (used_ == 8) {
      for (; i + 8 <= n; i += 8) {
        uint64_t w = Next();
        std::memcpy(p + i, &w, 8);
      }
    }
    for (; i < n; i++) {
      if (used_ == 8) {
        word_ = Next();
        used_ = 0;
      }
      p[i] = static_cast<uint8_t>(word_ >> (8 * used_++));
    }
  }

 private:
  uint64_t Next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  uint64_t state_;
  uint64_t word_ = 0;
  int used_ = 8;
};

// FNV-1a, 64 bits.
struct Hash {
  uint64_t h = 0xcbf29ce484222325ull;
  uint64_t count = 0;
  void Add(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 0x100000001b3ull;
    count += n;
  }
};

inline Hash HashOfStream(uint64_t seed, uint64_t size) {
  Stream s(seed);
  Hash h;
  std::vector<uint8_t> chunk(1 << 16);
  for (uint64_t done = 0; done < size;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - done));
    s.Fill(chunk.data(), n);
    h.Add(chunk.data(), n);
    done += n;
  }
  return h;
}

// Writes size bytes of the seeded stream to fd (which the caller closes).
inline bool Feed(int fd, uint64_t seed, uint64_t size) {
  Stream s(seed);
  std::vector<uint8_t> chunk(1 << 16);
  bool ok = true;
  for (uint64_t done = 0; done < size && ok;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - done));
    s.Fill(chunk.data(), n);
    for (size_t off = 0; off < n;) {
      ssize_t w = write(fd, chunk.data() + off, n - off);
      if (w <= 0) {
        ok = false;
        break;
      }
      off += static_cast<size_t>(w);
    }
    done += n;
  }
  return ok;
}

// Reads fd to its end, hashing.
inline Hash Drain(int fd) {
  Hash h;
  std::vector<uint8_t> chunk(1 << 16);
  for (;;) {
    ssize_t n = read(fd, chunk.data(), chunk.size());
    if (n <= 0) break;
    h.Add(chunk.data(), static_cast<size_t>(n));
  }
  return h;
}

}  // namespace velkor::common::bufio::testing
