// Steps of the namespace tests that crowd one live program (velkor-relay,
// velkor) with one attacker's streams beside a user's traffic: streams
// opened at once without a task each, a server that accepts and never
// answers, and what the program holds, read from /proc of its process.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/socket/socket.h"
#include "netns/netns.h"
#include "runtime/clock.h"

namespace velkor::cmd::crowd {

using tools::netns::ProcessCounts;

inline runtime::MonoTime In(runtime::Duration d) { return runtime::MonoTime(runtime::SystemClock().Now() + d); }

inline int MsLeft(runtime::MonoTime until) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - runtime::SystemClock().Now()).count();
  return int(std::max<int64_t>(ms, 0));
}

inline size_t Occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

// The test's descriptor limit raised toward its hard limit (at most
// 16,384; the programs it starts inherit it); false below at_least.
inline bool RaiseDescriptorLimit(rlim_t at_least) {
  rlimit fds{};
  (void)::getrlimit(RLIMIT_NOFILE, &fds);
  fds.rlim_cur = std::min<rlim_t>(fds.rlim_max, 16384);
  return fds.rlim_cur >= at_least && ::setrlimit(RLIMIT_NOFILE, &fds) == 0;
}

// 100,000 seeded random bytes, written to file (its folders made) and returned.
inline std::string WriteBlob(const std::filesystem::path& file, uint32_t seed) {
  std::filesystem::create_directories(file.parent_path());
  std::mt19937 rng(seed);
  std::string bytes(100000, '\0');
  for (auto& c : bytes) c = char(rng());
  std::ofstream(file, std::ios::binary) << bytes;
  return bytes;
}

// Whether a stream to `at` can be opened from the namespace within
// `seconds` (a sanitizer build on a loaded host can take many to start).
inline bool Listening(const std::string& ns, const common::socket::Address& at, int seconds) {
  return tools::netns::Await(
      [&] {
        bool up = false;
        tools::netns::InNetns(ns, [&] { up = common::socket::DialTCP(at, In(std::chrono::seconds(1))).Ok(); });
        return up;
      },
      seconds);
}

// Everything a stream carries until it ends or fails (its deadline).
inline std::string ReadToEnd(common::socket::StreamConn& c) {
  std::string out;
  uint8_t b[16384];
  for (int i = 0; i < 10000; i++) {
    auto r = c.Read(b);
    if (!r.Ok() || r.n == 0) break;
    out.append(reinterpret_cast<char*>(b), r.n);
  }
  return out;
}

// The body of an HTTP response, or a note of what came instead.
inline std::string HTTPBody(const std::string& response) {
  auto at = response.find("\r\n\r\n");
  return at == std::string::npos ? "<no response: " + std::to_string(response.size()) + " bytes>"
                                 : response.substr(at + 4);
}

// A fetched body against the file: on a mismatch, its size and start only.
inline ::testing::AssertionResult SameBody(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  std::string start;
  for (char c : got.substr(0, 60)) start += std::isprint(static_cast<unsigned char>(c)) ? c : '.';
  return ::testing::AssertionFailure() << "got " << got.size() << " bytes of " << want.size() << ": " << start;
}

// The end of a log, for a failure's message.
inline std::string Tail(const std::string& log, size_t n = 3000) {
  return log.size() > n ? "…" + log.substr(log.size() - n) : log;
}

inline std::string Text(const ProcessCounts& c) {
  return std::to_string(c.threads) + " threads, " + std::to_string(c.descriptors) + " descriptors, " +
         std::to_string(c.rss_kib / 1024) + " MiB";
}

// The program's threads by name, for a failure's message.
inline std::string ThreadNames(pid_t pid) {
  std::map<std::string, int> names;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::ifstream in(it->path() / "comm");
    std::string name;
    std::getline(in, name);
    names[name]++;
  }
  std::string out;
  for (const auto& [name, n] : names) out += name + " " + std::to_string(n) + ", ";
  return out;
}

// The counts once they stay alike for two seconds (at most a minute).
inline ProcessCounts Steady(pid_t pid) {
  ProcessCounts last = tools::netns::CountsOf(pid);
  int alike = 0;
  (void)tools::netns::Await(
      [&] {
        auto c = tools::netns::CountsOf(pid);
        alike = c.threads == last.threads && c.descriptors == last.descriptors ? alike + 1 : 0;
        last = c;
        return alike >= 40;
      },
      60);
  return last;
}

// Splice pipes the copies keep for the next streams (32 pairs at most).
inline constexpr long kPooledPipes = 64;

// Threads and descriptors back where they were within `wait_s` (but for the
// pooled splice pipes), and memory back by at least half of what the attack
// added, or to within 128 MiB (the allocator keeps some of what it was
// given; a sanitizer build more). With rss_limit_kib, memory back to at
// most that, whatever the peak was. A failure says what is still held.
inline bool BackTo(pid_t pid, const ProcessCounts& base, const ProcessCounts& peak, int wait_s,
                   long rss_limit_kib = 0) {
  const long margin = rss_limit_kib > 0 ? rss_limit_kib - base.rss_kib
                                        : std::max<long>(128 * 1024, (peak.rss_kib - base.rss_kib) / 2);
  bool back = tools::netns::Await(
      [&] {
        auto c = tools::netns::CountsOf(pid);
        return c.threads <= base.threads + 2 && c.descriptors - c.pipes <= base.descriptors - base.pipes + 4 &&
               c.pipes <= std::max(base.pipes, kPooledPipes) && c.rss_kib <= base.rss_kib + margin;
      },
      wait_s);
  if (!back) {
    ADD_FAILURE() << "not back to " << Text(base) << " (memory to " << (base.rss_kib + margin) / 1024 << " MiB) within "
                  << wait_s << " s of " << Text(peak) << ": "
                  << Text(tools::netns::CountsOf(pid)) << "; threads " << ThreadNames(pid);
  }
  return back;
}

// Streams opened at once from the namespace, without a task each: `heads[i]`
// from `from[i % from.size()]` to `to`, sent once connected. The descriptors
// of those that connected.
inline std::vector<int> OpenStreams(const std::string& ns, const std::vector<std::string>& from,
                                    const common::socket::Address& to, const std::vector<std::vector<uint8_t>>& heads) {
  std::vector<int> fds;
  tools::netns::InNetns(ns, [&] {
    for (size_t i = 0; i < heads.size(); i++) {
      int fd = ::socket(to.Family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      auto local = common::socket::Address::Parse(from[i % from.size()], 0).Value();
      if (::bind(fd, local.Raw(), local.Len()) != 0 ||
          (::connect(fd, to.Raw(), to.Len()) != 0 && errno != EINPROGRESS)) {
        ::close(fd);
        continue;
      }
      fds.push_back(fd);
    }
  });
  std::vector<int> up;
  const auto by = In(std::chrono::seconds(30));
  for (size_t i = 0; i < fds.size(); i++) {
    pollfd p{fds[i], POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (::poll(&p, 1, MsLeft(by)) != 1 || ::getsockopt(fds[i], SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0 ||
        ::send(fds[i], heads[i].data(), heads[i].size(), MSG_NOSIGNAL) != ssize_t(heads[i].size())) {
      ::close(fds[i]);
      continue;
    }
    up.push_back(fds[i]);
  }
  return up;
}

inline void CloseAll(std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
  fds.clear();
}

// Reads until `n` bytes came from each stream, or the stream ended, within
// `wait` for all; those that gave all n bytes.
inline size_t ReadEach(const std::vector<int>& fds, size_t n, runtime::Duration wait) {
  size_t whole = 0;
  const auto by = In(wait);
  for (int fd : fds) {
    size_t got = 0;
    while (got < n) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, MsLeft(by)) != 1) break;
      char b[512];
      ssize_t r = ::recv(fd, b, std::min(sizeof b, n - got), MSG_DONTWAIT);
      if (r < 0 && errno == EAGAIN) continue;
      if (r <= 0) break;
      got += size_t(r);
    }
    if (got == n) whole++;
  }
  return whole;
}

// Of the streams, those the far end has ended (end of stream or a reset),
// waiting at most `wait` for all; bytes before the end are skipped.
inline size_t Ended(const std::vector<int>& fds, runtime::Duration wait) {
  size_t ended = 0;
  const auto by = In(wait);
  for (int fd : fds) {
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, MsLeft(by)) != 1) break;
      char b[512];
      ssize_t r = ::recv(fd, b, sizeof b, MSG_DONTWAIT);
      if (r > 0 || (r < 0 && errno == EAGAIN)) continue;
      ended++;
      break;
    }
  }
  return ended;
}

// The command line of a server on every address at `port` that accepts
// every stream, reads what comes and never writes, nor closes a stream
// whose client ended it.
inline std::vector<std::string> SilentServer(uint16_t port) {
  return {"python3", "-c",
          "import resource, selectors, socket\n"
          "h = resource.getrlimit(resource.RLIMIT_NOFILE)[1]; resource.setrlimit(resource.RLIMIT_NOFILE, (h, h))\n"
          "s = socket.socket(socket.AF_INET6)\n"
          "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
          "s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)\n"
          "s.bind(('::', " + std::to_string(port) + ")); s.listen(4096)\n"
          "s.setblocking(False)\n"
          "sel = selectors.DefaultSelector(); sel.register(s, selectors.EVENT_READ)\n"
          "held = []\n"
          "while True:\n"
          "    for k, _ in sel.select():\n"
          "        if k.fileobj is s:\n"
          "            try:\n"
          "                c, _ = s.accept()\n"
          "            except OSError:\n"
          "                continue\n"
          "            c.setblocking(False); sel.register(c, selectors.EVENT_READ)\n"
          "            continue\n"
          "        try:\n"
          "            d = k.fileobj.recv(65536)\n"
          "        except BlockingIOError:\n"
          "            continue\n"
          "        except OSError:\n"
          "            d = b''\n"
          "        if not d:\n"
          "            sel.unregister(k.fileobj); held.append(k.fileobj)\n"};
}

// A sanitizer build of the program started after this gives freed memory
// back, so that what it holds can be read from its resident size.
inline void ReleaseFreedMemory() {
  std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  ::setenv("ASAN_OPTIONS",
           (asan + (asan.empty() ? "" : ":") + "quarantine_size_mb=4:allocator_release_to_os_interval_ms=500").c_str(),
           1);
}

}  // namespace velkor::cmd::crowd
