// The meter's flow and app records, shared by its source files.
#pragma once

#include <cstring>

#include "apptraffic/meter.h"

namespace velkor::apptraffic {

// Holds the records behind the meter's counts: one per program, with its rules, speeds and
// history, and one per transport and local port, with byte counters and the last sampled remote
// end. A flow starts with no program and points to one through an atomic. Packet threads work on a
// flow's atomics without a lock, while the plain counters of both records need mu_. The remote end
// passes between them under a sequence count, written by SamplePeer and read by Peer.
struct Meter::App {
  std::string key, path, name;
  std::atomic<RuleState*> rule{nullptr};
  std::atomic<RuleState*> pc{nullptr};
  std::atomic<bool> cappable{false};
  // Under mu_.
  int64_t tickBytes = 0;
  std::map<apptraffic::Link*, int64_t> tickByLink;
  std::map<apptraffic::Link*, int64_t> bySpeed;
  int64_t total = 0;
  int64_t speed = 0;
  std::array<int64_t, 60> history{};
  int head = 0;
  bool routed = false;
  bool self = false;
};

struct Meter::Flow {
  Flow(uint8_t p, uint16_t lp, int64_t s) : proto(p), port(lp), start(s) {}

  const uint8_t proto;
  const uint16_t port;
  const int64_t start;  // Unix milliseconds
  // Packet path.
  std::atomic<int64_t> bytes{0};
  std::atomic<App*> app{nullptr};
  std::atomic<bool> proxied{false};
  std::atomic<apptraffic::Link*> link{nullptr};
  std::atomic<int64_t> up{0};
  std::atomic<bool> peerDue{true};
  // Under mu_.
  uint32_t pid = 0;
  int idle = 0;
  int64_t pending = 0;
  int waited = 0;
  int64_t downTotal = 0, upTotal = 0;
  int64_t downSpeed = 0, upSpeed = 0;
  int64_t tickDown = 0, tickUp = 0;

  // The first packet after each tick samples its remote end (parse: gives
  // the packet's PeerAddr).
  template <class Parse>
  void SamplePeer(Parse parse) {
    bool due = true;
    // The plain load lets later packets leave cheaply; when several threads see the flag set, the
    // exchange lets one through.
    if (!peerDue.load(std::memory_order_relaxed) || !peerDue.compare_exchange_strong(due, false)) return;
    PeerAddr p = parse();
    // The flag is already cleared, so a failed parse keeps the old sample until peerDue is set
    // again.
    if (!p.ok) return;
    // One writer at a time; a sample that finds another writing is skipped.
    uint32_t s = seq_.load(std::memory_order_relaxed);
    if ((s & 1) || !seq_.compare_exchange_strong(s, s + 1, std::memory_order_acquire)) return;
    uint64_t a, b;
    std::memcpy(&a, p.addr.data(), 8);
    std::memcpy(&b, p.addr.data() + 8, 8);
    addr_a_.store(a, std::memory_order_relaxed);
    addr_b_.store(b, std::memory_order_relaxed);
    // Port 443 over IPv6 packs to 443 + 65536 + 131072 = 197051; bit 17 tells a sample from the
    // initial zero.
    meta_.store(uint32_t(p.port) | (p.v6 ? 1u << 16 : 0) | 1u << 17, std::memory_order_relaxed);
    seq_.store(s + 2, std::memory_order_release);
  }
  PeerAddr Peer() const {
    for (int attempt = 0; attempt < 16; attempt++) {
      uint32_t s1 = seq_.load(std::memory_order_acquire);
      if (s1 & 1) continue;
      uint64_t a = addr_a_.load(std::memory_order_relaxed);
      uint64_t b = addr_b_.load(std::memory_order_relaxed);
      uint32_t m = meta_.load(std::memory_order_relaxed);
      // Keeps the three relaxed loads ahead of the second read of the count, which detects a
      // writer that came between.
      std::atomic_thread_fence(std::memory_order_acquire);
      if (seq_.load(std::memory_order_relaxed) != s1) continue;
      PeerAddr p;
      if (!(m & 1u << 17)) return p;
      std::memcpy(p.addr.data(), &a, 8);
      std::memcpy(p.addr.data() + 8, &b, 8);
      p.port = uint16_t(m);
      p.v6 = m & 1u << 16;
      p.ok = true;
      return p;
    }
    // After 16 disturbed attempts the caller gets the same default value as for a flow never
    // sampled.
    return {};
  }

 private:
  std::atomic<uint32_t> seq_{0};
  std::atomic<uint64_t> addr_a_{0}, addr_b_{0};
  std::atomic<uint32_t> meta_{0};  // port, IPv6 bit 16, sampled bit 17
};

int64_t UnixMillis(std::chrono::system_clock::time_point t);

}  // namespace velkor::apptraffic
