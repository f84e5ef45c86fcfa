/*
 * Carries raw Ethernet frames between two interfaces through packet sockets and holds them back in
 * user space. Start opens both ports and runs Forward on one thread per direction. Each thread
 * owns its delay queue, while the counters, the delay and the stop flag are shared as atomics.
 * Dropped adds the kernel's receive losses to the failed sends.
 */
#include "impair/bridge.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <mutex>
#include <vector>

#include "common/exceptions/exceptions.h"

namespace velkor::tools::impair {
namespace {

Result<int> OpenPort(const std::string& name) {
  unsigned index = if_nametoindex(name.c_str());
  if (index == 0) return common::exceptions::New("no interface ", name);
  int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (fd < 0) return common::exceptions::SyscallError("socket", errno);
  sockaddr_ll sll{};
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = htons(ETH_P_ALL);
  sll.sll_ifindex = static_cast<int>(index);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    close(fd);
    return common::exceptions::SyscallError("bind", e);
  }
  // A link holds what is in flight however late its reader is scheduled:
  // past rmem_max (root only), else as much as the system allows.
  int size = 4 << 20;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  return fd;
}

}  // namespace

Result<std::unique_ptr<Bridge>> Bridge::Start(const std::string& if_a, const std::string& if_b, int delay_ms) {
  auto a = OpenPort(if_a);
  if (!a.Ok()) return a.Err();
  auto b = OpenPort(if_b);
  if (!b.Ok()) {
    // No Bridge owns the first descriptor yet, so it is closed by hand.
    close(*a);
    return b.Err();
  }
  std::unique_ptr<Bridge> br(new Bridge(*a, *b, delay_ms));
  br->ab_ = std::thread([p = br.get()] { p->Forward(p->fd_a_, p->fd_b_); });
  br->ba_ = std::thread([p = br.get()] { p->Forward(p->fd_b_, p->fd_a_); });
  return br;
}

// Reading the statistics resets them in the kernel, so the running sum lives in read_drops_ and
// the lock keeps concurrent callers from losing part of it.
uint64_t Bridge::Dropped() {
  std::lock_guard lock(drops_mu_);
  for (int fd : {fd_a_, fd_b_}) {
    tpacket_stats st{};
    socklen_t len = sizeof st;
    // Each read hands over the drops since the last one.
    if (getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, &st, &len) == 0) read_drops_ += st.tp_drops;
  }
  return read_drops_ + send_drops_.load();
}

Bridge::~Bridge() {
  // Flag, join, close: a descriptor closed earlier could have its number reused while Forward
  // still polls it. The 5 ms poll limit keeps the join short.
  stop_ = true;
  if (ab_.joinable()) ab_.join();
  if (ba_.joinable()) ba_.join();
  close(fd_a_);
  close(fd_b_);
}

void Bridge::Forward(int from, int to) {
  using Clock = std::chrono::steady_clock;
  struct Frame {
    Clock::time_point due;
    std::vector<uint8_t> bytes;
  };
  std::deque<Frame> queue;  // a fixed delay keeps the order
  std::vector<uint8_t> buf(65536);
  while (!stop_.load()) {
    int timeout = 5;
    if (!queue.empty()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(queue.front().due - Clock::now()).count();
      // With 12 ms left it waits 5, with an overdue frame 0. A remainder below 1 ms also becomes
      // 0, so the loop polls without sleeping until the frame is due.
      timeout = static_cast<int>(std::clamp<long>(left, 0, 5));
    }
    pollfd p{from, POLLIN, 0};
    if (poll(&p, 1, timeout) > 0 && (p.revents & POLLIN)) {
      for (;;) {
        sockaddr_ll from_addr{};
        socklen_t len = sizeof from_addr;
        ssize_t n = recvfrom(from, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from_addr), &len);
        if (n <= 0) break;
        if (from_addr.sll_pkttype == PACKET_OUTGOING) continue;  // our own sends
        // Never earlier than the last queued frame: if the delay falls from 50 to 10 ms, a frame
        // read 5 ms after one due at 50 would be due at 15, but gets 50.
        const auto due = std::max(Clock::now() + std::chrono::milliseconds(delay_ms_.load()),
                                  queue.empty() ? Clock::time_point{} : queue.back().due);
        queue.push_back({due, std::vector<uint8_t>(buf.begin(), buf.begin() + n)});
      }
    }
    auto now = Clock::now();
    while (!queue.empty() && queue.front().due <= now) {
      const std::vector<uint8_t>& f = queue.front().bytes;
      // Counted before the send: whoever the frame wakes must already see it.
      frames_++;
      // IPv4: count the total length field, not the frame (short frames are padded).
      if (f.size() >= 34 && f[12] == 0x08 && f[13] == 0x00) ip_bytes_[f[23]] += uint32_t(f[16]) << 8 | f[17];
      // A refused frame is not retried; it counts in both frames_ and send_drops_.
      if (send(to, f.data(), f.size(), 0) < 0) send_drops_++;
      queue.pop_front();
    }
  }
}

}  // namespace velkor::tools::impair
