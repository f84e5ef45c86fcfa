/*
 * Picks the outgoing interface for a direct connection by a weighted random draw. Setters and
 * traffic reports fill the pool, the metered set, the manual weights and the download peaks, all
 * guarded by one mutex. A draw first narrows the interfaces to usable candidates, then turns
 * manual weights, peaks or link speeds into shares, and last walks the weights with a random
 * number. Profiles that don't qualify, and draws with fewer than two candidates, get the default
 * interface. The mutex isn't recursive, so helpers that lock it must be called without it held.
 */
#include "coordinator/legs/loadbalance.h"

#include <sys/random.h>

#include <cmath>
#include <cstring>

#include "data/records.h"

namespace velkor::coordinator::legs {

namespace {

// Folds only ASCII letters, independent of the locale; other bytes must match exactly.
bool equalFold(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// The fading is worked out on reading and the stored peak stays as it was: 8,000,000 B/s reads as
// 4,000,000 after 600 s and 2,000,000 after 1200 s.
double decayedPeak(const loadBalancePeak& p, runtime::MonoTime now) {
  if (p.bytesPerSec <= 0) return 0;
  double elapsed = std::chrono::duration<double>(now - p.at).count();
  // A negative exponent would make the peak grow, so a sample dated later than now is returned
  // unchanged.
  if (elapsed <= 0) return p.bytesPerSec;
  return p.bytesPerSec * std::pow(0.5, elapsed / kPeakHalfLife);
}

bool isLoadBalanced(const data::Profile* profile) {
  if (profile == nullptr) return false;
  uint32_t f = profile->flags();
  return (f & data::PROFILE_HIGH_TRAFFIC) != 0 &&
         (f & (data::PROFILE_MULTIPATH | data::PROFILE_GAME_PACKET | data::PROFILE_PREVENT_DISCONNECT)) == 0;
}

// The clock is read from hooks_, since the parameter has been moved from by then. This relies on
// hooks_ being declared before clock_. A clock passed in must outlive the balancer.
LoadBalancer::LoadBalancer(LoadBalanceHooks hooks)
    : hooks_(std::move(hooks)), clock_(hooks_.clock ? *hooks_.clock : runtime::SystemClock()) {}

// Replaces the whole pool. An empty one makes the selection fall back to the probed interfaces.
void LoadBalancer::SetLoadBalancePool(std::vector<std::string> names) {
  std::vector<std::string> pool;
  for (const auto& n : names) {
    if (!n.empty()) pool.push_back(n);
  }
  std::lock_guard lock(mu_);
  pool_ = std::move(pool);
}

void LoadBalancer::SetMeteredInterfaces(std::vector<std::string> names) {
  std::set<std::string> metered;
  for (const auto& n : names) {
    if (!n.empty()) metered.insert(n);
  }
  std::lock_guard lock(mu_);
  metered_ = std::move(metered);
}

// Replaces all manual weights. A weight of 25 is stored as 10, and a weight of 0 is dropped, which
// returns that interface to its automatic weight.
void LoadBalancer::SetLoadBalanceWeights(std::map<std::string, uint32_t> weights) {
  std::map<std::string, uint32_t> manual;
  for (const auto& [n, w] : weights) {
    if (!n.empty() && w > 0) manual[n] = std::min(w, kMaxManualWeight);
  }
  std::lock_guard lock(mu_);
  manual_ = std::move(manual);
}

std::map<std::string, uint32_t> LoadBalancer::ManualWeights() {
  std::lock_guard lock(mu_);
  return manual_;
}

void LoadBalancer::observeLoadBalanceTraffic(const std::vector<adapter::InterfaceNetworkTraffic>& traffic,
                                             runtime::MonoTime now) {
  std::lock_guard lock(mu_);
  for (const auto& t : traffic) {
    if (t.Name.empty() || t.DownloadSpeed <= kPeakThreshold) continue;
    auto it = peaks_.find(t.Name);
    // The sample competes with the faded peak, not the recorded one. With 8,000,000 B/s from 600 s
    // ago the bar is 4,000,000: a sample of 5,000,000 replaces it and 3,000,000 doesn't. An equal
    // sample renews the time.
    double held = it == peaks_.end() ? 0 : decayedPeak(it->second, now);
    double speed = static_cast<double>(t.DownloadSpeed);
    if (speed >= held) peaks_[t.Name] = {speed, now};
  }
}

std::vector<std::string> LoadBalancer::withoutMetered(std::vector<std::string> names) {
  std::lock_guard lock(mu_);
  if (metered_.empty()) return names;
  std::vector<std::string> out;
  for (auto& n : names) {
    if (!metered_.count(n)) out.push_back(std::move(n));
  }
  return out;
}

std::vector<std::string> LoadBalancer::loadBalanceInterfaces(const std::shared_ptr<const data::ProfileState>& state) {
  enum { kAll, kNone, kOwn } mode = kAll;
  std::vector<std::string> own;
  if (state) {
    bool marker = false;
    // The first marker in the list decides and overrides any names: "eth0", "-" gives none, while
    // "*", "-" gives all.
    for (const auto& e : state->network_interfaces()) {
      if (e == "*" || e == "-") {
        mode = e == "*" ? kAll : kNone;
        marker = true;
        break;
      }
    }
    if (!marker) {
      for (const auto& e : state->network_interfaces()) {
        if (!e.empty()) own.push_back(e);
      }
      // A list holding only empty entries leaves the mode at all interfaces.
      if (!own.empty()) mode = kOwn;
    }
  }
  if (mode == kNone) return {};
  if (state && hooks_.selected_wireguard && hooks_.selected_wireguard(state->profileid())) return {};
  std::vector<std::string> names;
  if (mode == kOwn) {
    names = std::move(own);
  } else {
    {
      // Held just for the copy, so the hooks below run without the lock.
      std::lock_guard lock(mu_);
      names = pool_;
    }
    if (names.empty() && hooks_.probed_interfaces) {
      for (auto& n : hooks_.probed_interfaces()) {
        if (!n.empty()) names.push_back(std::move(n));
      }
    }
    // The adapter order applies to the shared pool only; a profile's own list keeps its order.
    if (hooks_.ordered_interfaces) names = hooks_.ordered_interfaces(std::move(names));
  }
  names = withoutMetered(std::move(names));
  if (hooks_.present_interfaces) names = hooks_.present_interfaces(names);
  if (hooks_.relay_ready) names = hooks_.relay_ready(names);
  return names;
}

// The result runs parallel to names, with 0 where nothing is known.
std::vector<double> LoadBalancer::linkSpeeds(const std::vector<std::string>& names) {
  std::vector<double> out(names.size(), 0);
  if (!hooks_.probed_interfaces || !hooks_.receive_link_speed) return out;
  for (const auto& probed : hooks_.probed_interfaces()) {
    for (size_t i = 0; i < names.size(); ++i) {
      if (!equalFold(names[i], probed)) continue;
      // Bits to bytes, the unit of the peaks: 1,000,000,000 bit/s becomes 125,000,000 B/s.
      out[i] = static_cast<double>(hooks_.receive_link_speed(probed)) * 0.125;
    }
  }
  return out;
}

std::vector<adapter::LoadBalanceShare> LoadBalancer::LoadBalanceShares(std::vector<std::string> names) {
  runtime::MonoTime now = clock_.Now();
  std::vector<uint32_t> manual(names.size(), 0);
  std::vector<double> speeds(names.size(), 0);
  bool anyPeak = false;
  {
    // One lock covers both maps, so weights and peaks come from the same moment.
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < names.size(); ++i) {
      auto m = manual_.find(names[i]);
      if (m != manual_.end()) manual[i] = m->second;
      auto p = peaks_.find(names[i]);
      if (p != peaks_.end()) speeds[i] = decayedPeak(p->second, now);
      anyPeak = anyPeak || speeds[i] > 0;
    }
  }
  // Peaks and link speeds are never mixed: a single live peak among the names rules link speeds
  // out for all of them.
  if (!anyPeak) speeds = linkSpeeds(names);
  double max = 0;
  for (double s : speeds) max = std::max(max, s);
  std::vector<adapter::LoadBalanceShare> out(names.size());
  uint64_t sum = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    auto& s = out[i];
    s.Name = names[i];
    if (manual[i] > 0) {
      s.Weight = manual[i];
      s.Manual = true;
    } else {
      s.Weight = kNeutralWeight;
      if (max > 0 && speeds[i] > 0) {
        // Scaled so that the fastest gets 10: peaks of 10,000,000 and 3,000,000 give 10 and 3. The
        // floor of 1 keeps a very slow interface in the draw.
        s.Weight = static_cast<uint32_t>(std::max(1.0, std::round(speeds[i] * 10 / max)));
      }
    }
    s.SpeedBytes = static_cast<int64_t>(speeds[i]);
    sum += s.Weight;
  }
  // Each share is rounded alone, so the sum can miss 100: weights 10, 3 and 5 give 56, 17 and 28.
  for (auto& s : out) s.Percent = sum > 0 ? std::round(double(s.Weight) * 100 / double(sum)) : 0;
  return out;
}

std::vector<double> LoadBalancer::loadBalanceWeights(const std::vector<std::string>& names) {
  std::vector<double> out;
  for (const auto& s : LoadBalanceShares(names)) out.push_back(s.Weight);
  return out;
}

uint64_t LoadBalancer::Random53() {
  // The mask keeps a hook's number below 2^53, which the scaling in the draw depends on.
  if (hooks_.random53) return hooks_.random53() & ((uint64_t(1) << 53) - 1);
  return RandomBits53();
}

uint64_t RandomBits53() {
  uint64_t v = 0;
  auto* p = reinterpret_cast<unsigned char*>(&v);
  size_t got = 0;
  for (int tries = 0; got < sizeof v && tries < 16; ++tries) {
    // A short read is continued from where it stopped, within a limit of 16 calls.
    ssize_t n = getrandom(p + got, sizeof v - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  return v >> 11;
}

std::string LoadBalancer::ProfileConnectionInterface(const std::shared_ptr<const data::Profile>& profile,
                                                     const std::shared_ptr<const data::ProfileState>& state) {
  if (isLoadBalanced(profile.get()) && state) {
    auto cands = loadBalanceInterfaces(state);
    if (cands.size() >= 2) {
      auto weights = loadBalanceWeights(cands);
      // 53 bits fit a double exactly, so r lies in [0, 1) and never reaches 1.
      double r = static_cast<double>(Random53()) * 0x1p-53;
      double sum = 0;
      for (double w : weights) sum += w;
      if (sum <= 0) return cands[static_cast<size_t>(std::floor(r * double(cands.size()))) % cands.size()];
      double t = sum * r;
      for (size_t i = 0; i < cands.size(); ++i) {
        // With weights 10 and 3 and r = 0.8, t is 10.4: the first weight isn't above it, t drops
        // to 0.4, and the second is chosen.
        if (weights[i] > t) return cands[i];
        t -= weights[i];
      }
      return cands.back();
    }
  }
  return hooks_.default_interface ? hooks_.default_interface(state) : std::string();
}

}  // namespace velkor::coordinator::legs
