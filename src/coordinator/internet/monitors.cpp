/*
 * Gathers what the network monitor shows: who watches which range, and the kind, quality, summary,
 * servers and game routes of interfaces. MonitorWatches keeps the watches under one mutex, and its
 * Pass picks those due on a tick. The rest are functions on their arguments that reach names,
 * places and pings through optional callbacks, tested before use.
 */
#include "coordinator/internet/monitors.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>

#include "tun/internal/winipcfg/types.h"

namespace velkor::coordinator::internet {

namespace winipcfg = tun::internal::winipcfg;

namespace {

// The position here is the range index kept in the watches, and Pass gives index 0 its own pace,
// so the shortest range must stay first.
constexpr std::array<std::string_view, 4> kRanges = {"1m", "5m", "15m", "60m"};

// Empty fields are kept, so "a||b" gives three parts; InterfaceServers relies on the count to
// reject malformed keys.
std::vector<std::string> SplitBar(const std::string& s) {
  std::vector<std::string> out;
  size_t from = 0;
  for (;;) {
    size_t at = s.find('|', from);
    out.push_back(s.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) return out;
    from = at + 1;
  }
}

}  // namespace

std::optional<int> MonitorRangeIndex(std::string_view name) {
  for (size_t i = 0; i < kRanges.size(); i++) {
    if (kRanges[i] == name) return static_cast<int>(i);
  }
  return std::nullopt;
}

std::string_view MonitorRangeName(int index) {
  return index >= 0 && index < static_cast<int>(kRanges.size()) ? kRanges[index] : std::string_view();
}

std::optional<int> MonitorWatches::SetNetwork(const std::string& key, std::string_view range) {
  auto rng = MonitorRangeIndex(range);
  std::lock_guard lock(mu_);
  // An unknown or empty range is how a key stops watching.
  if (!rng) {
    watchers_.erase(key);
    return std::nullopt;
  }
  watchers_[key] = *rng;
  return rng;
}

std::optional<MonitorWatches::Detail> MonitorWatches::SetDetail(const std::string& key, const std::string& iface,
                                                                std::string_view range, const std::string& lang) {
  auto rng = MonitorRangeIndex(range);
  std::lock_guard lock(mu_);
  if (!rng || iface.empty()) {
    details_.erase(key);
    return std::nullopt;
  }
  Detail d{*rng, iface, lang};
  details_[key] = d;
  return d;
}

bool MonitorWatches::Watched() {
  std::lock_guard lock(mu_);
  return !watchers_.empty() || !details_.empty();
}

// Range 0 is due on each call and the longer ones on every second call, counted by ticks_. The
// sets merge equal wishes, so a range or detail wanted by several keys is returned once, in sorted
// order.
std::pair<std::vector<int>, std::vector<MonitorWatches::Detail>> MonitorWatches::Pass() {
  std::lock_guard lock(mu_);
  ticks_++;
  bool even = ticks_ % 2 == 0;
  std::set<int> ranges;
  for (const auto& [_, r] : watchers_) {
    if (r == 0 || even) ranges.insert(r);
  }
  std::set<Detail> details;
  for (const auto& [_, d] : details_) {
    if (d.rng == 0 || even) details.insert(d);
  }
  return {{ranges.begin(), ranges.end()}, {details.begin(), details.end()}};
}

std::string InterfaceKind(std::string_view name, uint32_t type) {
  switch (type) {
    case winipcfg::IfTypeEthernetCSMACD: return "ethernet";
    case winipcfg::IfTypePPP: return "ppp";
    case winipcfg::IfTypeIEEE80211: return "wifi";
    case winipcfg::IfTypeWWANPP:
    case winipcfg::IfTypeWWANPP2: return "cellular";
    default: break;
  }
  std::string n(name);
  // tolower is undefined for negative values, which a plain char can give for non-ASCII bytes.
  for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto has = [&](std::string_view w) { return n.find(w) != std::string::npos; };
  // Wi-Fi words come before the ethernet test, so "Ethernet WLAN" is wifi.
  if (has("wi-fi") || has("wifi") || has("wlan")) return "wifi";
  if (has("ethernet") || n.starts_with("eth") || n.starts_with("en")) return "ethernet";
  if (has("cellular") || has("wwan")) return "cellular";
  return "other";
}

int32_t PingYMax(int32_t max) {
  if (max <= 0) return 50;
  // Leaves 12 % above the highest ping, then takes the first step strictly above it: 44 gives 49
  // and so 50, 45 gives 50 and so 100. Past the steps it goes to the next full thousand, 2000
  // giving 2240 and so 3000.
  auto m = static_cast<int64_t>(static_cast<double>(max) * 1.12);
  for (int64_t c : {50, 100, 150, 200, 300, 500, 750, 1000, 1500, 2000}) {
    if (c > m) return static_cast<int32_t>(c);
  }
  return static_cast<int32_t>((m / 1000 + 1) * 1000);
}

// Tested from worst to best, so the worst figure decides: 30 ms without loss but with a jitter of
// 25 is fair.
std::string CardPingQuality(bool no_internet, float loss, float avg, float jitter) {
  if (no_internet || loss >= 100 || avg <= 0) return "down";
  if (loss > 5 || avg > 150) return "poor";
  if (loss > 1 || avg > 80 || jitter > 20) return "fair";
  if (avg > 40) return "good";
  return "excellent";
}

std::string LatencyQuality(int32_t ms) {
  if (ms <= 0) return "down";
  if (ms > 150) return "poor";
  if (ms > 80) return "fair";
  if (ms > 40) return "good";
  return "excellent";
}

void Summarize(adapter::NetworkMonitor& m) {
  auto& s = m.Summary;
  // Cleared first, since the loop adds up and m may come with an earlier summary.
  s = {};
  const adapter::NetworkInterfaceMonitor* best = nullptr;
  for (const auto& c : m.Interfaces) {
    s.Total++;
    s.Download += c.Traffic.Download;
    s.Upload += c.Traffic.Upload;
    s.GameLegs += c.GameLegs;
    if (c.Status != "no_internet" && c.Ping.Quality != "down") s.Online++;
    if (c.Ping.Quality == "down") continue;
    if (!best || c.Ping.Score > best->Ping.Score ||
        (c.Ping.Score == best->Ping.Score && c.Ping.Stats.Avg < best->Ping.Stats.Avg)) {
      best = &c;
    }
  }
  if (!best) {
    s.Score = 0;
    s.Quality = "down";
  } else {
    s.BestInterface = best->Name;
    s.BestPing = best->Ping.Now;
    s.Score = best->Ping.Score;
    s.Jitter = best->Ping.Stats.Jitter;
    s.Loss = best->Ping.Stats.Loss;
    s.Quality = s.Score >= 85 ? "excellent" : s.Score >= 70 ? "good" : s.Score >= 50 ? "fair" : s.Score >= 1 ? "poor" : "down";
  }
  // Must stay last: best points into this vector, and sorting could move another interface under
  // it.
  std::stable_sort(m.Interfaces.begin(), m.Interfaces.end(), [](const auto& a, const auto& b) {
    if (a.Default != b.Default) return a.Default;
    return a.Name < b.Name;
  });
}

// Negative points are unknown and count for neither side, 0 is downtime. 5, 0, -1, 7 gives 3 known
// and 1 down, so 66.7 %; without a known point the share is -1.
std::pair<float, int64_t> UptimeOf(const std::vector<int32_t>& points) {
  int64_t k = 0, t = 0;
  for (int32_t p : points) {
    if (p >= 0) k++;
    if (p == 0) t++;
  }
  if (k == 0) return {-1, 0};
  return {static_cast<float>(k - t) * 100 / static_cast<float>(k), t};
}

int32_t PendingBuckets(int64_t end, int64_t step, int64_t now) {
  if (step <= 0) return 0;
  // With end 9000, step 3000 and now 10000 this is 7999 / 3000, so 2. A now far past end gives a
  // negative value, held at 0.
  return static_cast<int32_t>(std::max<int64_t>(0, (end + 2 * step - now + 2999) / step));
}

std::vector<adapter::InterfaceServer> InterfaceServers(
    const std::string& iface, const std::map<std::string, float>& entry_rtt, const std::set<std::string>& live,
    const std::function<std::optional<ServerNode>(const std::string& node_id)>& node, size_t limit) {
  std::map<std::string, std::pair<int32_t, std::string>> best;  // node id: latency, network
  for (const auto& [key, ms] : entry_rtt) {
    auto parts = SplitBar(key);
    // Keys read interface|node|address family|network. The negated test also turns away NaN.
    if (parts.size() != 4 || parts[0] != iface || !(ms > 0)) continue;
    auto rounded = static_cast<int32_t>(std::lround(ms));
    auto it = best.find(parts[1]);
    // Compares whole milliseconds, so with 19.6 and 20.4 both at 20 the first key in map order
    // keeps its network.
    if (it == best.end() || rounded < it->second.first) best[parts[1]] = {rounded, parts[3]};
  }
  std::vector<adapter::InterfaceServer> out;
  for (const auto& [id, v] : best) {
    adapter::InterfaceServer s;
    s.NodeID = id;
    s.Network = v.second;
    s.Latency = v.first;
    s.Live = live.contains(id);
    if (auto n = node ? node(id) : std::nullopt) {
      s.Name = n->name;
      s.Country = n->country;
      s.City = n->city;
    }
    s.Quality = LatencyQuality(s.Latency);
    out.push_back(std::move(s));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.Live != b.Live) return a.Live;
    if (a.Latency != b.Latency) return a.Latency < b.Latency;
    return a.NodeID < b.NodeID;
  });
  // Cut after sorting, so live servers are the last to go; 0 means no limit.
  if (limit > 0 && out.size() > limit) out.resize(limit);
  return out;
}

LiveLegs LiveLegsByIface(const std::vector<adapter::RelayLeg>& legs,
                         const std::function<std::string(std::string_view entry)>& node_of) {
  LiveLegs out;
  for (const auto& l : legs) {
    if (l.Backup || l.Iface.empty()) continue;
    // Counted before the node lookup, so a leg with an unknown entry still shows in the counts.
    out.counts[l.Iface]++;
    std::string_view key = l.PathKey;
    std::string_view entry = key.substr(0, key.find("->"));
    std::string node = node_of && !entry.empty() ? node_of(entry) : std::string();
    if (!node.empty()) out.nodes[l.Iface].insert(std::move(node));
  }
  return out;
}

std::string RouteTagNode(std::string_view tag) {
  // The last "-ipv" counts, so "a-ipv4" gives "a"; a tag without it, or with it only at the start,
  // is returned whole.
  size_t at = tag.rfind("-ipv");
  return std::string(at == std::string_view::npos || at == 0 ? tag : tag.substr(0, at));
}

std::vector<adapter::InterfaceGameRoute> InterfaceGameRoutes(const std::string& iface,
                                                             const std::vector<SessionLeg>& legs,
                                                             const GameRouteSources& src) {
  std::vector<adapter::InterfaceGameRoute> out;
  std::set<std::string> seen;
  for (const auto& l : legs) {
    if (l.leg.Backup || l.leg.Iface != iface) continue;
    if (!seen.insert(l.profile_id + "|" + l.route_tag + "|" + l.leg.Network + "|" + l.leg.PathKey).second) continue;
    adapter::InterfaceGameRoute r;
    if (src.game) std::tie(r.Game, r.Icon) = src.game(l.profile_id);
    std::string node = RouteTagNode(l.route_tag);
    if (auto p = src.place ? src.place(node) : std::nullopt) std::tie(r.City, r.Country) = *p;
    std::vector<std::string> hops;
    for (std::string_view rest = l.leg.PathKey;;) {
      size_t at = rest.find("->");
      hops.emplace_back(rest.substr(0, at));
      if (at == std::string_view::npos) break;
      rest.remove_prefix(at + 2);
    }
    // The last hop is left out: "a->b->c" gives a and b, a one-hop path gives none.
    for (size_t h = 0; h + 1 < hops.size(); h++) r.Via.push_back(src.hop_city ? src.hop_city(hops[h]) : hops[h]);
    r.Network = l.leg.Network;
    r.Ping = src.leg_ping ? src.leg_ping(l.route_tag, l.leg.PathKey) : 0;
    // Only a one-hop path falls back to the entry time; a longer one without a ping stays at 0 and
    // rates "down".
    if (r.Ping == 0 && hops.size() == 1 && src.entry_rtt) {
      float rtt = src.entry_rtt(iface + "|" + node + "|ipv4|" + l.leg.Network);
      if (rtt > 0) r.Ping = static_cast<int32_t>(std::lround(rtt));
    }
    r.Quality = LatencyQuality(r.Ping);
    out.push_back(std::move(r));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.Game != b.Game) return a.Game < b.Game;
    // Without this test a missing ping of 0 would sort before the measured ones.
    bool pa = a.Ping > 0, pb = b.Ping > 0;
    if (pa != pb) return pa;
    if (a.Ping != b.Ping) return a.Ping < b.Ping;
    return a.City < b.City;
  });
  return out;
}

}  // namespace velkor::coordinator::internet
