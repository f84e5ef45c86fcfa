/*
 * Turns a session's link report into probe slots, remembers when each leg was last noted, and
 * learns which of UDP and TCP does worse on an interface. observe() pairs slots by interface and
 * path, scores both sides with transportBadness() against that pair's baselines, and adds the
 * scores to two TransportStats records: one for the interface, one for interface plus entry.
 * penalty() and lagging() read those records back. Public methods take the mutex themselves, so
 * verdictLocked() expects it held and must not lock.
 */
#include "coordinator/lagrepair/legprobes.h"

#include <cctype>
#include <cmath>

#include "coordinator/optimize/probing.h"

namespace velkor::coordinator::lagrepair {

namespace {

// note() and fresh() must build the key from the same spelling: unlike transportIndex(), this does
// not fold case, so "UDP" and "udp" are different records.
std::string RecordKey(std::string_view route_key, std::string_view iface, std::string_view network,
                      std::string_view path_key) {
  std::string k(route_key);
  k += "|";
  k += iface;
  k += "|";
  k += network;
  k += "|";
  k += path_key;
  return k;
}

}  // namespace

double transportBadness(const ProbedRouteSlot& s, TransportBase& base) {
  // Returns before the baseline is touched, so an outage cannot drag the average towards zero.
  if (s.PacketLoss >= 100 || s.Latency <= 0) return 1;
  double bad = s.PacketLoss / 100.0;
  // Both margins must be met: with a 200 ms baseline, 230 ms is 30 ms above but short of 260, so
  // only the loss counts.
  if (base.replies >= 5 && s.Latency >= 1.3f * base.ms && s.Latency - base.ms >= 25) bad = 1;
  base.replies++;
  // The first five replies form a plain mean; later ones weigh a tenth each. Spikes are averaged
  // in too, so a lasting rise gradually becomes the new normal.
  if (base.replies <= 5) {
    base.ms += (s.Latency - base.ms) / static_cast<float>(base.replies);
  } else {
    base.ms += (s.Latency - base.ms) * 0.1f;
  }
  return bad;
}

std::string lowerText(std::string_view s) {
  std::string out(s);
  // The unsigned char cast matters: tolower() is undefined for negative values other than EOF.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

int transportIndex(std::string_view network) {
  std::string n = lowerText(network);
  if (n == "udp") return 0;
  if (n == "tcp") return 1;
  return -1;
}

std::string firstHopOfPathKey(std::string_view path_key) {
  auto i = path_key.find("->");
  return std::string(i == std::string_view::npos ? path_key : path_key.substr(0, i));
}

std::vector<ProbedRouteSlot> legProbeSlots(const adapter::LinkQuality& q) {
  std::vector<ProbedRouteSlot> out;
  for (const auto& leg : q.Legs) {
    const auto& p = leg.Probe;
    uint64_t total = uint64_t(p.OK) + p.Lost;
    if (total == 0 || leg.PathKey.empty()) continue;
    ProbedRouteSlot s;
    // Numbered by position in the output, so skipped legs leave no gaps.
    s.Slot = static_cast<int64_t>(out.size());
    s.Iface = leg.Iface;
    s.PathKey = leg.PathKey;
    s.Network = charts::NormalizeChartNetwork(leg.Network);
    s.PacketLoss = static_cast<float>(static_cast<double>(p.Lost) / static_cast<double>(total) * 100);
    // Without replies there is no average to divide out; latency keeps its default and the slot
    // reports loss only.
    if (p.OK > 0) {
      float avg = p.Sum / static_cast<float>(p.OK);
      s.Latency = avg;
      s.Jitter = (p.Max - p.Min) * 0.5f;
      s.Score = scoreFromMetrics(static_cast<int32_t>(avg + 0.5f), static_cast<int32_t>(p.Min),
                                 static_cast<int32_t>(p.Max), s.Jitter, s.PacketLoss);
    }
    out.push_back(std::move(s));
  }
  return out;
}

void ProtocolProbes::note(std::string_view route_key, const std::vector<ProbedRouteSlot>& slots, int64_t at_ms) {
  std::lock_guard lock(mu_);
  for (auto it = at_.begin(); it != at_.end();) {
    // Expiry runs only here, not in fresh(). That is enough because the keep time is longer than
    // the fresh time, so a leftover record is already too old to count.
    it = at_ms - it->second > kLegRecordKeepMs ? at_.erase(it) : std::next(it);
  }
  for (const auto& s : slots) at_[RecordKey(route_key, s.Iface, s.Network, s.PathKey)] = at_ms;
}

bool ProtocolProbes::fresh(std::string_view route_key, std::string_view iface, std::string_view network,
                           std::string_view path_key, int64_t now_ms) {
  std::lock_guard lock(mu_);
  auto it = at_.find(RecordKey(route_key, iface, network, path_key));
  return it != at_.end() && now_ms - it->second <= kLegFreshMs;
}

size_t ProtocolProbes::Size() {
  std::lock_guard lock(mu_);
  return at_.size();
}

bool TransportStats::add(MonoTime t, double udp, double tcp) {
  if (at != MonoTime{}) {
    // One half-life gives a factor of 0.5, two give 0.25. Badness and counts shrink together, so a
    // quiet spell mostly costs sample weight and can take a record back below the minimum.
    double f = std::pow(0.5, static_cast<double>((t - at).count()) / static_cast<double>(kTransportHalfLife.count()));
    for (int i = 0; i < 2; i++) {
      bad[i] *= f;
      n[i] *= f;
    }
  }
  at = t;
  bad[0] += udp;
  bad[1] += tcp;
  n[0] += 1;
  n[1] += 1;
  int before = demoted;
  auto [worse, g] = gap();
  // A negative gap can only mean too few samples, which drops an existing demotion as well.
  if (g < 0) {
    demoted = -1;
  } else if (demoted == -1) {
    if (g >= kTransportDemoteGap) demoted = worse;
  } else if (worse != demoted || g < kTransportKeepGap) {
    demoted = g >= kTransportDemoteGap ? worse : -1;
  }
  return demoted != before;
}

std::pair<int, double> TransportStats::gap() const {
  if (n[0] < kTransportMinSamples || n[1] < kTransportMinSamples) return {-1, -1};
  // The added 1 and 2 pull small samples towards one half: 0 bad of 40 reads as 1/42. A tie
  // returns UDP with gap 0, too small to demote.
  double udp = (bad[0] + 1) / (n[0] + 2);
  double tcp = (bad[1] + 1) / (n[1] + 2);
  if (udp >= tcp) return {0, udp - tcp};
  return {1, tcp - udp};
}

std::vector<std::string> TransportLearner::observe(const std::vector<ProbedRouteSlot>& slots, MonoTime t) {
  struct Pair {
    std::string iface;
    std::string pathKey;
    std::array<const ProbedRouteSlot*, 2> slot{};
  };
  std::map<std::string, Pair> pairs;
  for (const auto& s : slots) {
    int i = transportIndex(s.Network);
    if (i < 0 || s.PathKey.empty() || s.Iface.empty()) continue;
    auto& p = pairs[s.Iface + "|" + s.PathKey];
    p.iface = s.Iface;
    p.pathKey = s.PathKey;
    // Points into slots, which outlives the map. A later slot for the same transport and path
    // replaces the earlier one.
    p.slot[size_t(i)] = &s;
  }
  std::map<std::string, bool> changed;
  std::lock_guard lock(mu_);
  for (auto& [key, p] : pairs) {
    // Skipped before base_ is looked up, so a lone transport teaches neither baseline nor
    // statistics.
    if (!p.slot[0] || !p.slot[1]) continue;
    auto& base = base_[key];
    double udp = transportBadness(*p.slot[0], base[0]);
    double tcp = transportBadness(*p.slot[1], base[1]);
    std::string entry = firstHopOfPathKey(p.pathKey);
    // Each complete pair counts once in both records, so three paths through one entry add three
    // samples to each.
    for (const std::string& vk : {p.iface, p.iface + "|" + entry}) {
      auto& st = stats_[vk];
      if (st.add(t, udp, tcp)) changed[p.iface] = true;
    }
  }
  std::vector<std::string> out;
  for (const auto& [iface, _] : changed) out.push_back(iface);
  return out;
}

// An entry record with enough samples wins even when it demotes nothing; otherwise the interface
// record answers, whatever its count. Returns null when neither exists.
const TransportStats* TransportLearner::verdictLocked(std::string_view iface, std::string_view entry) const {
  if (!entry.empty()) {
    std::string k(iface);
    k += "|";
    k += entry;
    auto it = stats_.find(k);
    if (it != stats_.end() && it->second.gap().first >= 0) return &it->second;
  }
  auto it = stats_.find(iface);
  return it == stats_.end() ? nullptr : &it->second;
}

int TransportLearner::penalty(std::string_view iface, std::string_view entry, std::string_view network) {
  int i = transportIndex(network);
  if (i < 0 || iface.empty()) return 0;
  std::lock_guard lock(mu_);
  const TransportStats* st = verdictLocked(iface, entry);
  return st ? penaltyOf(*st, i) : 0;
}

int penaltyOf(const TransportStats& st, int transport) {
  if (transport < 0 || st.demoted != transport) return 0;
  // The stored demotion decides and the current gap only sets the size, so a gap of 0.10, too
  // small to start a demotion, still costs 20 while one lasts.
  double p = std::round(200 * st.gap().second);
  if (p < 10) p = 10;
  if (p > 30) p = 30;
  return static_cast<int>(p);
}

// Asks in the opposite order to penalty(): the interface record first, then the first entry record
// in key order that has a demotion.
std::string TransportLearner::lagging(std::string_view iface) {
  if (iface.empty()) return "";
  std::lock_guard lock(mu_);
  if (auto it = stats_.find(iface); it != stats_.end() && it->second.demoted != -1) {
    return it->second.demoted == 1 ? "tcp" : "udp";
  }
  std::string prefix(iface);
  // The separator keeps "eth1" from matching the entries of "eth10".
  prefix += "|";
  for (auto it = stats_.lower_bound(prefix); it != stats_.end() && it->first.starts_with(prefix); ++it) {
    if (it->second.demoted != -1) return it->second.demoted == 1 ? "tcp" : "udp";
  }
  return "";
}

}  // namespace velkor::coordinator::lagrepair
