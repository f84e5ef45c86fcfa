// A user-space impairment bridge: forwards every Ethernet frame between two
// interfaces of one namespace (AF_PACKET), each after a fixed delay. It sits
// between two veth links, so UDP and TCP see the same delayed path; loss
// comes from nftables rules in a neighbouring namespace (the kernel here has
// no netem).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/exceptions/error.h"

namespace velkor::tools::impair {

class Bridge {
 public:
  // Opens both interfaces in the calling thread's namespace and starts one
  // task per direction. delay_ms applies to each direction.
  static Result<std::unique_ptr<Bridge>> Start(const std::string& if_a, const std::string& if_b, int delay_ms);
  ~Bridge();  // stops the tasks and closes the sockets
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Frames read from now on wait this long (each direction); none overtakes
  // a frame queued before it.
  void SetDelay(int delay_ms) { delay_ms_.store(delay_ms); }
  uint64_t Frames() const { return frames_.load(); }
  // IPv4 bytes (IP header onward) bridged so far, by IP protocol (6 TCP, 17 UDP).
  uint64_t IPBytes(uint8_t protocol) const { return ip_bytes_[protocol].load(); }
  // Frames the bridge itself lost, both directions so far: dropped from its
  // sockets' receive buffers or refused on sending. A host that starves the
  // bridge's tasks makes these, not the link.
  uint64_t Dropped();

 private:
  Bridge(int fd_a, int fd_b, int delay_ms) : fd_a_(fd_a), fd_b_(fd_b), delay_ms_(delay_ms) {}
  void Forward(int from, int to);

  int fd_a_, fd_b_;
  std::atomic<int> delay_ms_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> frames_{0};
  std::atomic<uint64_t> ip_bytes_[256] = {};
  std::atomic<uint64_t> send_drops_{0};
  std::mutex drops_mu_;
  uint64_t read_drops_ = 0;
  std::thread ab_, ba_;
};

}  // namespace velkor::tools::impair
