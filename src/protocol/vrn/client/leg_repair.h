// Decisions of the keepalive's silent and dead leg passes over a snapshot of
// the legs and a copy of their stamps, with `now` passed in: which legs are
// silent, the gap strikes (a third silent spell of 8 s within 300 s is
// dead at once) and the cap on one pass's swaps. No clock, no lock: the
// repair core decides with them over its view of the session.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "protocol/vrn/client/carrier.h"
#include "protocol/vrn/client/leg_stamps.h"

namespace velkor::protocol::vrn::client {

using runtime::Duration;
using runtime::MonoTime;

inline constexpr Duration kSilentPassGrace = std::chrono::seconds(30);
inline constexpr Duration kDeadSilence = std::chrono::seconds(20);
inline constexpr Duration kGapSilence = std::chrono::seconds(8);
inline constexpr Duration kSendingNow = std::chrono::seconds(2);
inline constexpr Duration kGapMemory = std::chrono::seconds(300);
inline constexpr size_t kGapStrikes = 3;
inline constexpr Duration kLegSwapEvery = std::chrono::seconds(10);
inline constexpr Duration kDegradedSwapEvery = std::chrono::seconds(30);
inline constexpr Duration kBackupSilentCool = std::chrono::seconds(8);


// Active legs outside skip that are being sent on (a send at most 2 s old)
// and received nothing for window (since fallbackStart without a receive),
// while some other leg of the list received within 2 s. In list order.
std::vector<relayPath> silentLegs(const std::vector<relayPath>& legs, const std::map<uint64_t, MonoTime>& send,
                                  const std::map<uint64_t, MonoTime>& recv, const std::set<uint64_t>& skip,
                                  MonoTime fallbackStart, MonoTime now, Duration window);

struct legGapState {
  bool open = false;          // a silent spell of 8 s or more is going on
  std::vector<MonoTime> at;   // when the recent spells began
};

// Opens and closes the legs' gaps; a leg in its third gap within 300 s joins
// dead. Gap states of legs no longer listed are dropped.
void addGapStrikes(std::map<uint64_t, legGapState>& gaps, std::vector<relayPath>& dead,
                   const std::vector<relayPath>& silent8, const std::vector<relayPath>& all, MonoTime now);

// The dead list of one pass: silent for 20 s, or for 8 s without ever
// delivering; and the silent-8 list the gap strikes take.
std::pair<std::vector<relayPath>, std::vector<relayPath>> deadBySilence(const std::vector<relayPath>& legs,
                                                                        const legStamps& stamps,
                                                                        const std::set<uint64_t>& skip,
                                                                        MonoTime openedAt, MonoTime now);

inline constexpr Duration kDownlinkSilence = std::chrono::seconds(12);
inline constexpr Duration kFastSilence = std::chrono::seconds(3);
inline constexpr Duration kFastSending = std::chrono::seconds(1);
inline constexpr uint64_t kFastBusy = 5;
inline constexpr Duration kFlowWindow = std::chrono::seconds(12);
inline constexpr Duration kStartOverMax = std::chrono::seconds(30);
inline constexpr Duration kProfileFixEvery = std::chrono::seconds(30);

// Sending goes on (a send less than 12 s old, after the latest receive)
// while nothing was received on the legs for 12 s, counted from since.
bool downlinkBlackholed(const std::vector<uint64_t>& ids, const std::map<uint64_t, MonoTime>& send,
                        const std::map<uint64_t, MonoTime>& recv, MonoTime since, MonoTime now);

struct relayFlowSample {
  MonoTime at;
  uint64_t total = 0;  // datagrams read on all legs by then
};
// Datagrams read from t - window up to t + 1 s. Once the flow lost its
// oldest samples (trimmed), a window that starts before the oldest left
// cannot be counted and gives 0: the total since the start is not that count.
uint64_t recvBefore(const std::vector<relayFlowSample>& flow, MonoTime t, Duration window, bool trimmed = false);

// The wait before the next start-over after `made` in this episode: 2 s,
// doubling per start-over, at most 30 s.
Duration startOverBackOff(int made);

// One pass's cap: with k active legs and v failing, the leg shortage text to
// report (empty for none) and how many of the failing legs to swap.
std::pair<std::string, size_t> swapCap(size_t k, size_t v);

}  // namespace velkor::protocol::vrn::client
