// What the tunnel's own leg measurements teach the observer: the probe
// slots of a session's link report, the record of which legs were measured
// when (so a live round skips a leg the tunnel measured within 3 s), and
// the transport learner, which compares UDP with TCP on the same path and
// interface and demotes the transport that has been clearly worse.
//
// ProtocolProbes and TransportLearner each hold one mutex, only for their
// maps; nothing else is called under it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapter/charts.h"
#include "coordinator/charts/store.h"
#include "runtime/clock.h"

namespace velkor::coordinator::lagrepair {

using charts::ProbedRouteSlot;
using runtime::Duration;
using runtime::MonoTime;

inline constexpr int64_t kLegFreshMs = 3000;
inline constexpr int64_t kLegRecordKeepMs = 30000;
inline constexpr Duration kTransportHalfLife = std::chrono::seconds(180);
inline constexpr double kTransportMinSamples = 40;
inline constexpr double kTransportDemoteGap = 0.15;
inline constexpr double kTransportKeepGap = 0.07;

// The probe slots of a session's link report: one per leg with pings and a
// path key, numbered in order.
std::vector<ProbedRouteSlot> legProbeSlots(const adapter::LinkQuality& q);

class ProtocolProbes {
 public:
  void note(std::string_view route_key, const std::vector<ProbedRouteSlot>& slots, int64_t at_ms);
  // Measured 3 s or less before now (a stamp in the future counts too).
  bool fresh(std::string_view route_key, std::string_view iface, std::string_view network,
             std::string_view path_key, int64_t now_ms);
  size_t Size();

 private:
  std::mutex mu_;
  std::map<std::string, int64_t, std::less<>> at_;
};

// Decayed badness and sample counts of UDP (0) and TCP (1) under one verdict key.
struct TransportStats {
  MonoTime at{};
  std::array<double, 2> bad{};
  std::array<double, 2> n{};
  int demoted = -1;

  // Whether the demoted transport changed.
  bool add(MonoTime t, double udp, double tcp);
  // The worse transport and by how much; (-1, -1) before 40 samples on each.
  std::pair<int, double> gap() const;
};

struct TransportBase {
  float ms = 0;
  int replies = 0;
};

// The badness (0..1) of one transport's slot against its baseline, which
// learns from answered slots.
double transportBadness(const ProbedRouteSlot& s, TransportBase& base);
// 200 x gap rounded, within 10..30, when transport is the demoted one; else 0.
int penaltyOf(const TransportStats& st, int transport);

class TransportLearner {
 public:
  // The interfaces whose verdict changed.
  std::vector<std::string> observe(const std::vector<ProbedRouteSlot>& slots, MonoTime t);
  // 0, or 10..30 when the transport is the demoted one for the interface
  // (and entry, when that record has a verdict of its own).
  int penalty(std::string_view iface, std::string_view entry, std::string_view network);
  // "tcp", "udp" or "".
  std::string lagging(std::string_view iface);

 private:
  const TransportStats* verdictLocked(std::string_view iface, std::string_view entry) const;

  std::mutex mu_;
  std::map<std::string, TransportStats, std::less<>> stats_;
  std::map<std::string, std::array<TransportBase, 2>, std::less<>> base_;
};

std::string lowerText(std::string_view s);
// 0 for "udp", 1 for "tcp" (any case), -1 for anything else.
int transportIndex(std::string_view network);
// The text of the path key before the first "->".
std::string firstHopOfPathKey(std::string_view path_key);

}  // namespace velkor::coordinator::lagrepair
