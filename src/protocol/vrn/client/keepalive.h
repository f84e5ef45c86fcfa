// A relay session's keepalive: four tickers (keep-warm 4 s, maintenance 1 s,
// ping 250 ms, quality 1 s) on one task, each tick's work in a fixed order
// (runTick); the session and leg pings, the slim session's upgrade and the
// leg list announcement are this part's own. Everything here but legList
// belongs to the keepalive task.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

#include "protocol/vrn/wire/leglist.h"
#include "runtime/clock.h"

namespace velkor::protocol::vrn::client {

class vrnRelayConn;

enum class keepaliveTick { kKeepWarm, kMaintenance, kPing, kQuality };
inline constexpr runtime::Duration kKeepWarmEvery = std::chrono::seconds(4);
inline constexpr runtime::Duration kMaintenanceEvery = std::chrono::seconds(1);
inline constexpr runtime::Duration kPingEvery = std::chrono::milliseconds(250);
inline constexpr runtime::Duration kQualityEvery = std::chrono::seconds(1);

struct slimSample {
  uint64_t sent = 0;
  uint64_t recv = 0;
};
inline constexpr size_t kSlimSamples = 9;
bool slimSteady(const std::vector<slimSample>& samples);
bool slimUpgradeDue(bool steady, uint64_t recvTotal, uint64_t sendsSinceRecv, runtime::MonoTime lastSend,
                    runtime::MonoTime lastRecv, runtime::MonoTime now);

class sessionKeepalive {
 public:
  explicit sessionKeepalive(vrnRelayConn& session) : s_(session) {}

  // The task: the four tickers until the session ends.
  void keepaliveLoop();
  // One tick's work, in the table's order.
  void runTick(keepaliveTick tick);
  void pingIfQuiet(runtime::MonoTime now);
  // One leg at a time, by ascending leg id.
  void pingNextLeg(runtime::MonoTime now);
  void maybeUpgradeSlim(runtime::MonoTime now);
  void tickLegList(runtime::MonoTime now);

  // Leg list announcements; their acknowledgements come from the readers.
  wire::legListState legList;
  uint64_t legPingNext = 0;
  std::vector<slimSample> slimRate;
  std::array<std::atomic<uint64_t>, 4> ticksRun{};  // per keepaliveTick, for tests

 private:
  vrnRelayConn& s_;
};

}  // namespace velkor::protocol::vrn::client
