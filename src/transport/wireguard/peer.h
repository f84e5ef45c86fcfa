// One peer of a device: its keys, handshake, sessions, endpoint, timers and
// packets waiting for a session. Locks, each beside what it guards:
// handshakeMu (hs), keypairsMu (the three sessions), endpointMu, stagedMu;
// timer state is touched only on the device's control task. Nothing foreign
// is called under any of them.
#pragma once

#include <array>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "runtime/clock.h"
#include "runtime/timer.h"
#include "transport/wireguard/conn.h"
#include "transport/wireguard/cookie.h"
#include "transport/wireguard/noise.h"
#include "transport/wireguard/replay.h"

namespace velkor::transport::wireguard {

class WireGuardDevice;
class Peer;

// Protocol limits (the protocol's published constants).
constexpr uint64_t kRekeyAfterMessages = uint64_t(1) << 60;
constexpr uint64_t kRejectAfterMessages = ~uint64_t(0) - (uint64_t(1) << 13);
constexpr runtime::Duration kRekeyAfterTime = std::chrono::seconds(120);
constexpr runtime::Duration kRejectAfterTime = std::chrono::seconds(180);
constexpr runtime::Duration kRekeyAttemptTime = std::chrono::seconds(90);
constexpr runtime::Duration kRekeyTimeout = std::chrono::seconds(5);
constexpr runtime::Duration kKeepaliveTimeout = std::chrono::seconds(10);
constexpr int kMaxTimerHandshakes = 90 / 5;
constexpr size_t kMaxStagedPackets = 128;

struct Keypair {
  Key send{}, recv{};
  std::atomic<uint64_t> sendNonce{0};
  std::mutex replayMu;
  ReplayFilter replay;  // guarded by replayMu
  runtime::MonoTime created{};
  bool isInitiator = false;
  uint32_t localIndex = 0, remoteIndex = 0;
  std::weak_ptr<Peer> peer;
  ~Keypair() {
    Wipe(send);
    Wipe(recv);
  }
};

// One protocol timer: the runtime timer and whether it is armed, so the data
// path can skip re-arming an armed one without taking a lock.
struct PeerTimer {
  std::shared_ptr<runtime::Timer> timer;
  std::atomic<bool> pending{false};
};

enum TimerKind : int {
  kTimerRetransmitHandshake = 0,
  kTimerSendKeepalive,
  kTimerNewHandshake,
  kTimerZeroKeyMaterial,
  kTimerPersistentKeepalive,
  kTimerCount
};

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  explicit Peer(WireGuardDevice& device) : device(device) {}

  WireGuardDevice& device;
  Key publicKey{};

  std::mutex handshakeMu;
  Handshake hs;  // guarded by handshakeMu
  CookieGenerator cookies;

  std::mutex keypairsMu;
  std::shared_ptr<Keypair> previous, current, next;  // guarded by keypairsMu

  std::mutex endpointMu;
  std::optional<RemoteEndpoint> endpoint;  // guarded by endpointMu

  std::mutex stagedMu;
  std::deque<std::vector<uint8_t>> staged;  // plain packets waiting for a session; guarded by stagedMu

  // Timers (timers.cpp). The counters below are touched on the control task
  // only, except the atomics.
  std::array<PeerTimer, kTimerCount> timers;
  // Made once: the device's event task and a configuration call may start
  // the peer at the same time.
  std::once_flag timersMade;
  std::atomic<uint32_t> firedTimers{0};  // bits of TimerKind, set on the clock's thread
  std::atomic<int> handshakeAttempts{0};
  std::atomic<bool> needAnotherKeepalive{false};
  std::atomic<bool> sentLastMinuteHandshake{false};
  std::mutex lastSentMu;
  std::optional<runtime::MonoTime> lastSentHandshake;  // guarded by lastSentMu
  std::atomic<uint16_t> persistentKeepaliveInterval{0};

  std::atomic<uint64_t> rxBytes{0}, txBytes{0};
  std::atomic<int64_t> lastHandshakeNanos{0};  // wall clock, 0 = never
  std::atomic<bool> running{false};

  std::optional<RemoteEndpoint> GetEndpoint() {
    std::lock_guard lock(endpointMu);
    return endpoint;
  }
  void SetEndpoint(const RemoteEndpoint& ep) {
    std::lock_guard lock(endpointMu);
    endpoint = ep;
  }
  std::shared_ptr<Keypair> Current() {
    std::lock_guard lock(keypairsMu);
    return current;
  }
};

}  // namespace velkor::transport::wireguard
