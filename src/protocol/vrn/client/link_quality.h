// Link quality of one relay session: which legs deliver each downlink packet
// and which deliver it first, how far behind the first copy the others come,
// the queueing delay of each leg above its own minimum, stalls and the bursts
// after them, and round trips of the session (acknowledgements and session
// pings) and of each leg (leg pings). No I/O: every call takes `now`, and the
// pipe's millisecond clock is handed in at construction.
//
// Per-second counters live in fixed rings of 10 and 30 slots indexed by the
// second, so nothing is allocated per second. One mutex guards everything;
// no other lock is taken while it is held.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <vector>

#include "common/uuid/uuid.h"
#include "runtime/clock.h"

namespace velkor::protocol::vrn::client {

inline constexpr size_t kLinkPendingMax = 8192;
inline constexpr size_t kLinkDoneMax = 65536;
inline constexpr size_t kLinkAckedMax = 65536;
inline constexpr runtime::Duration kLinkSettleAfter = std::chrono::seconds(1);
inline constexpr runtime::Duration kLinkNewLegGrace = std::chrono::milliseconds(500);
inline constexpr runtime::Duration kLinkStallGap = std::chrono::milliseconds(200);
inline constexpr runtime::Duration kLinkBurstWindow = std::chrono::milliseconds(30);
inline constexpr runtime::Duration kLinkPingQuiet = std::chrono::milliseconds(450);
inline constexpr runtime::Duration kLinkPingLost = std::chrono::seconds(2);
inline constexpr runtime::Duration kLinkForget = std::chrono::seconds(12);
inline constexpr uint32_t kLinkMaxRttMs = 10000;

struct linkRTT {
  float sum = 0, min = 0, max = 0;
  uint32_t n = 0;
  void add(float ms);
};

struct legLinkStats {
  uint32_t Got = 0, Missed = 0, First = 0;
  int32_t LagMs = 0, QueueMs = 0, PingMs = 0;
  uint32_t Bursts = 0, BurstPkts = 0;
  int32_t StallMs = 0;
};

struct legProbe {
  linkRTT rtt;
  uint32_t lost = 0;
};

// What takeActual hands over: the session samples since the last call and
// the session pings newly given up.
struct linkActual {
  uint32_t n = 0;
  uint32_t lost = 0;
  float sum = 0, min = 0, max = 0;
};

class linkQuality {
 public:
  // The pipe's clock: milliseconds of the clock the pipe stamps its own
  // segments with.
  using PipeClock = std::function<uint32_t()>;
  explicit linkQuality(PipeClock pipeMs);

  void addLeg(uint64_t leg, runtime::MonoTime now);
  void dropLeg(uint64_t leg);
  // One downlink packet as a leg read it, duplicate copies included. The
  // payload is outside input: every length is checked before it is used.
  void observe(uint64_t leg, std::span<const uint8_t> payload, runtime::MonoTime now, const common::uuid::UUID& packet);
  bool needsPing(runtime::MonoTime now);
  void notePing(uint32_t ts, runtime::MonoTime now);
  // False when a ping with this timestamp is outstanding; else recorded.
  bool noteLegPing(uint64_t leg, uint32_t ts, runtime::MonoTime now);
  std::map<uint64_t, legProbe> takeLegProbes(runtime::MonoTime now);
  linkActual takeActual(runtime::MonoTime now);
  std::map<uint64_t, legLinkStats> snapshot(runtime::MonoTime now);

  // For tests and bounds checks.
  size_t pendingCount();
  size_t doneCount();
  size_t ackedCount();

 private:
  struct legBucket {
    int64_t sec = 0;
    uint32_t got = 0, missed = 0, first = 0;
    int64_t lagSum = 0;
    uint32_t lagN = 0;
    uint32_t bursts = 0, burstPkts = 0;
    int32_t stallMs = 0;
    int64_t delaySum = 0;
    uint32_t delayN = 0;
    int32_t delayMin = 0;
    bool delayMinValid = false;
    int64_t rttSum = 0;
    uint32_t rttN = 0;
  };
  struct legLink {
    runtime::MonoTime since{};
    runtime::MonoTime lastRead{};
    runtime::MonoTime burstFrom{};
    uint32_t burstCount = 0;
    uint32_t base = 0;
    bool baseSet = false;
    std::array<legBucket, 10> buckets{};
    std::array<legBucket, 30> delayMin{};
    linkRTT probe;
    uint32_t probeLost = 0;
    // The slot of second sec, cleared and relabelled when it held an older
    // one; null when it already holds a newer second (too late to count).
    legBucket* bucket(int64_t sec);
    void noteDelay(int64_t sec, int32_t delay);
  };
  struct linkPacket {
    runtime::MonoTime first{};
    std::vector<uint64_t> legs;  // in order of arrival
  };
  struct legPing {
    uint64_t leg = 0;
    runtime::MonoTime at{};
    bool answered = false;
    bool lost = false;
  };

  void settleLocked(runtime::MonoTime now);
  void finishLocked(const common::uuid::UUID& id);
  void forgetLocked(runtime::MonoTime now);
  void ackLocked(uint64_t leg, legLink& l, int64_t sec, uint32_t ts, uint32_t sn, uint32_t pipeNow, bool firstCopy,
                 runtime::MonoTime now);

  const PipeClock pipeMs_;
  std::mutex mu_;
  std::map<common::uuid::UUID, linkPacket> pending_;
  std::deque<common::uuid::UUID> order_;
  std::map<uint64_t, legLink> legs_;
  runtime::MonoTime lastAny_{};
  linkRTT actual_;
  runtime::MonoTime lastActual_{};
  std::map<uint32_t, runtime::MonoTime> pings_;
  std::map<uint32_t, runtime::MonoTime> latePings_;
  std::map<uint32_t, legPing> legPings_;
  std::map<common::uuid::UUID, runtime::MonoTime> done_;
  std::map<uint64_t, runtime::MonoTime> acked_;
};

// The second a monotonic instant falls in (the rings' index).
int64_t linkSecond(runtime::MonoTime t);

}  // namespace velkor::protocol::vrn::client
