/*
 * Judges interfaces and routes from windows of ping times, newest last, where a value of 0 or less
 * is a failed ping. InternetHealth::Update first renews the outage stamps, then works out which
 * interfaces are down, lets HoldFlappingNICs keep unsteady ones down longer, and reports the
 * difference from the previous call. It carries dead_since_, down_ and flaps_ from one call to the
 * next. The functions after it sum up latency and sort interfaces by whether they are at fault.
 */
#include "coordinator/internet/health.h"

#include <algorithm>
#include <cmath>

#include "coordinator/optimize/probing.h"

namespace velkor::coordinator::internet {

namespace {

// n must not exceed the window's size, because the unsigned subtraction would wrap around. The
// callers test the size first.
size_t TailFailures(const Window& w, size_t n) {
  size_t failed = 0;
  for (size_t i = w.size() - n; i < w.size(); i++) failed += w[i] <= 0;
  return failed;
}

std::vector<std::string> Sorted(NameSet s) { return {s.begin(), s.end()}; }

}  // namespace

int Loss20(const Window& w) {
  // A short window reports no loss, so this figure alone cannot make it an outage. From 20 samples
  // on each failure adds 5, and 15 failures give 75.
  if (w.size() < 20) return 0;
  return static_cast<int>(TailFailures(w, 20) * 100 / 20);
}

// Healthy and Outage leave a gap between them: with 11 failures in 20 and the last four answered,
// a window is neither. Interfaces in the gap keep their state, which prevents quick switching.
bool Healthy(const Window& w) { return w.size() >= 4 && TailFailures(w, 4) == 0 && Loss20(w) <= 50; }

// Ten failures in a row count before 20 samples have been gathered.
bool Outage(const Window& w) { return Loss20(w) >= 75 || (w.size() >= 10 && TailFailures(w, 10) == 10); }

double NicFlap::decayed(MonoTime now) const {
  if (!lastDown) return drops;
  // The count halves with each half-life since the last drop: 4 drops are worth 1 after two of
  // them.
  double halves = std::chrono::duration<double>(now - *lastDown) / std::chrono::duration<double>(kFlapHalfLife);
  return drops * std::pow(0.5, halves);
}

Duration NicFlap::hold() const {
  double c = std::round(drops);
  // Written as a negation so that NaN also gives no hold.
  if (!(c >= 2)) return Duration::zero();
  Duration h = kFlapHoldBase;
  // Two drops give the base time, three twice and four four times as much. Stopping at the maximum
  // also keeps a large count from overflowing the duration.
  for (double i = 2; i < c && h < kFlapHoldMax; i++) h *= 2;
  return std::min(h, kFlapHoldMax);
}

std::pair<std::map<std::string, MonoTime, std::less<>>, std::vector<std::string>> NextInternetDeadSince(
    const Windows& windows, const std::map<std::string, MonoTime, std::less<>>& old, MonoTime now) {
  std::map<std::string, MonoTime, std::less<>> next;
  NameSet recovered;
  for (const auto& [name, w] : windows) {
    auto stamp = old.find(name);
    if (Healthy(w)) {
      // Leaving a healthy interface out of next clears its stamp. It is reported as recovered only
      // if the outage had lasted long enough.
      if (stamp != old.end() && now - stamp->second >= kLongOutage) recovered.insert(name);
    } else if (stamp != old.end()) {
      // The first stamp is kept until the window is healthy again, even if it no longer counts as
      // an outage.
      next.emplace(name, stamp->second);
    } else if (Outage(w)) {
      // Set back in time, because the failures that make up an outage began before this call.
      next.emplace(name, now - kDeadSinceLead);
    }
  }
  return {std::move(next), Sorted(std::move(recovered))};
}

NameSet NextInternetDown(const Windows& windows, const NameSet& old) {
  NameSet next;
  for (const auto& [name, w] : windows) {
    if (old.contains(name)) {
      // The end of the outage is not enough to come back up; the window must be healthy.
      if (!Healthy(w)) next.insert(name);
      continue;
    }
    if (!Outage(w)) continue;
    // Only while another interface that was up carries the internet.
    bool other = false;
    // Looks at old and not at next, so the result does not depend on the order of names. If all
    // interfaces fail together, none is newly marked down.
    for (const auto& [o, ow] : windows) other = other || (o != name && !old.contains(o) && Healthy(ow));
    if (other) next.insert(name);
  }
  return next;
}

void HoldFlappingNICs(NameSet& next, const NameSet& old, const Windows& windows,
                      std::map<std::string, NicFlap, std::less<>>& flaps, MonoTime now) {
  for (const auto& name : next) {
    if (old.contains(name)) continue;
    NicFlap& f = flaps[name];
    // The decay must be worked out before lastDown is overwritten. One earlier drop a half-life
    // ago counts 0.5, which makes 1.5 now.
    f.drops = f.decayed(now) + 1;
    f.lastDown = now;
    f.healthySince.reset();
  }
  for (const auto& name : old) {
    auto flap = flaps.find(name);
    if (next.contains(name)) {
      // Failing again during the wait starts the healthy time afresh.
      if (flap != flaps.end()) flap->second.healthySince.reset();
      continue;
    }
    auto w = windows.find(name);
    if (flap == flaps.end() || w == windows.end() || !Healthy(w->second)) continue;
    NicFlap& f = flap->second;
    if (!f.healthySince) f.healthySince = now - kHealthyLead;
    // Puts a healthy interface back among the down ones until it has been healthy for the hold
    // time. After a single drop the hold is zero, so it comes up at once.
    if (now - *f.healthySince < f.hold()) next.insert(name);
  }
}

HealthChange InternetHealth::Update(const Windows& windows, MonoTime now) {
  auto [dead, recovered] = NextInternetDeadSince(windows, dead_since_, now);
  dead_since_ = std::move(dead);
  NameSet next = NextInternetDown(windows, down_);
  HoldFlappingNICs(next, down_, windows, flaps_, now);
  HealthChange c;
  for (const auto& n : next) {
    if (!down_.contains(n)) c.down.push_back(n);
  }
  for (const auto& n : down_) {
    if (!next.contains(n)) c.up.push_back(n);
  }
  c.recovered = std::move(recovered);
  // Replaced last, since the steps above all compare with the previous set.
  down_ = std::move(next);
  return c;
}

LatencySnapshot LatencySnapshotOf(const std::vector<Window>& windows) {
  LatencySnapshot s;
  std::vector<float> answers;
  double sum = 0;
  float lo = 0, hi = 0;
  for (const auto& w : windows) {
    size_t from = w.size() > 20 ? w.size() - 20 : 0;
    for (size_t i = from; i < w.size(); i++) {
      s.samples++;
      if (w[i] <= 0) continue;
      // The empty test makes the first answer set both bounds; otherwise lo would stay at 0.
      if (answers.empty() || w[i] < lo) lo = w[i];
      if (answers.empty() || w[i] > hi) hi = w[i];
      answers.push_back(w[i]);
      sum += w[i];
    }
  }
  if (answers.empty()) {
    s.loss = s.samples > 0 ? 100 : 0;
    return s;
  }
  s.average = static_cast<float>(sum / answers.size());
  double change = 0;
  // Jitter is the mean step between neighbouring answers, with failures skipped: 10, 14, 12 gives
  // (4 + 2) / 2 = 3. The last answer of one window and the first of the next also count as
  // neighbours.
  for (size_t i = 1; i < answers.size(); i++) change += std::fabs(answers[i] - answers[i - 1]);
  s.jitter = answers.size() > 1 ? static_cast<float>(change / (answers.size() - 1)) : 0;
  s.loss = static_cast<float>(s.samples - static_cast<int>(answers.size())) / static_cast<float>(s.samples) * 100;
  s.score = scoreFromMetrics(static_cast<int32_t>(s.average), static_cast<int32_t>(lo), static_cast<int32_t>(hi),
                             s.jitter, s.loss);
  return s;
}

bool SnapshotShowsFault(const LatencySnapshot& s) {
  // Fewer than 6 samples are too few to call a fault, even if all of them failed.
  if (s.samples < 6) return false;
  // A score of 0 is not a fault by itself; loss or jitter must then show it.
  return s.loss >= 15 || s.jitter >= 80 || (s.score >= 1 && s.score <= 44);
}

std::pair<std::vector<std::string>, std::vector<std::string>> RouteFaultIfaces(
    const std::vector<std::string>& ifaces, const std::vector<charts::ProbedRouteSlot>& slots,
    const std::function<bool(const std::string&)>& internet_fault) {
  std::map<std::string, std::map<std::string, bool>> paths;
  for (const auto& s : slots) {
    if (s.Alt != 0 || s.PathKey.empty() || s.Iface.empty()) continue;
    // A later slot with the same interface and path key replaces the earlier one.
    paths[s.Iface][s.PathKey] = s.PacketLoss < 100 && s.Latency > 0;
  }
  auto any_answered = [](const std::map<std::string, bool>& m) {
    return std::any_of(m.begin(), m.end(), [](const auto& p) { return p.second; });
  };
  NameSet ok, fault;
  for (const auto& name : ifaces) {
    bool at_fault = internet_fault(name);
    if (!at_fault) {
      auto mine = paths.find(name);
      // One failed path could be the fault of its target, so at least two must have failed with
      // none answered.
      if (mine != paths.end() && mine->second.size() >= 2 && !any_answered(mine->second)) {
        // Another interface must have an answered path; if nothing answers anywhere, this rule
        // blames no interface.
        for (const auto& [other, m] : paths) at_fault = at_fault || (other != name && any_answered(m));
      }
    }
    (at_fault ? fault : ok).insert(name);
  }
  return {Sorted(std::move(ok)), Sorted(std::move(fault))};
}

}  // namespace velkor::coordinator::internet
