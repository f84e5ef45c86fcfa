// What a relay session reports: its link quality and its legs to the
// coordinator, the routes of its working legs to new sessions of the same
// profile, and the withdrawal of all three when it closes.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "adapter/coordinator.h"
#include "protocol/vrn/client/carrier.h"

namespace velkor::protocol::vrn::client {

class vrnRelayConn;

inline constexpr runtime::Duration kLegsReportRepeat = std::chrono::seconds(5);

// The quality report's two rings of ten rows: the pipe's segment counters
// and the ping results of each report.
struct qualityRings {
  uint64_t sendIdx = 0;
  std::array<std::array<uint64_t, 3>, 10> sendCounts{};  // sent, resent, timed out
  std::array<std::array<uint32_t, 2>, 10> pingCounts{};  // answered, lost
  // The pipe's retransmission time-outs since the previous report.
  uint32_t timedOutSince(uint64_t timedOut) const;
  // Writes this report's rows; gives Resends and Loss in percent.
  std::pair<float, float> record(uint64_t sent, uint64_t resent, uint64_t timedOut, uint32_t ok, uint32_t lost);
};

// Leg reports: the records of a list and its signature.
std::vector<adapter::RelayLeg> relayLegsOf(const std::vector<relayPath>& legs);
std::string relayLegsSignature(const std::vector<adapter::RelayLeg>& legs);

class sessionReports {
 public:
  explicit sessionReports(vrnRelayConn& session) : s_(session) {}

  // The quality report through the optional LinkQualityReporter, one row
  // per leg in list order.
  void reportQuality(runtime::MonoTime now);
  void clearReportedQuality();
  // At start-up, on late joins and on maintenance ticks: a changed
  // signature or 5 s since the last report.
  void reportLegs();
  // An empty route tag and no legs.
  void clearReportedLegs();
  // The routes of delivering active legs and answering standbys (slot 100)
  // for new sessions to follow; withdrawn when none works.
  void shareRoutes(runtime::MonoTime now);
  // The close's reports: withdrawn legs and quality, the registry record.
  void endReports();

  qualityRings quality;  // keepalive task only

 private:
  vrnRelayConn& s_;
  std::mutex mu_;
  bool ended_ = false;  // guarded by mu_
  std::mutex legsMu_;   // the keepalive and refresh tasks report
  std::string legsSig_;                         // guarded by legsMu_
  std::optional<runtime::MonoTime> legsReportedAt_;  // guarded by legsMu_
};

}  // namespace velkor::protocol::vrn::client
