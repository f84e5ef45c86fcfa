/*
 * Learns how good each path is from probe results and keeps a ping history for charts. Qualities
 * finds or restarts the entry under its lock, Quality updates the short averages and passes every
 * probe on to its Model, and Model turns replies into bucket minima, a floor and a cost. Time
 * comes in from the caller, and ages are differences between those times, so calls should arrive
 * in time order. PingTracker stands apart: it keeps raw values and closes a slot after each 60
 * samples.
 */
#include "coordinator/latency/model.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "data/records.h"

namespace velkor::coordinator::latency {

namespace {
bool isReply(float latency, float loss) { return latency > 0 && loss < 100; }
}  // namespace

// Closes at most one bucket per call, however long the pause was. Older buckets stay in the ring
// until overwritten, so readers must check each start time instead of trusting the position.
void Model::Roll(MonoTime t) {
  Bucket& cur = ring_[head_];
  if (cur.start == MonoTime{}) {
    cur.start = t;
    return;
  }
  if (t - cur.start < kModelBucketSpan) return;
  // A bucket with only failures has no minimum and must not pull the floor towards 0.
  if (cur.replies > 0) {
    // The floor follows improvements fast and worsening slowly.
    if (floor_ <= 0) {
      floor_ = cur.min;
    } else if (floor_ > cur.min) {
      // From a floor of 40, a minimum of 30 gives 37, while one of 50 gives only 40.1 below.
      floor_ += 0.3f * (cur.min - floor_);
    } else {
      floor_ += 0.01f * (cur.min - floor_);
    }
  }
  head_ = (head_ + 1) % kModelBuckets;
  ring_[head_] = Bucket{};
  ring_[head_].start = t;
}

void Model::Observe(float x, float loss, MonoTime t) {
  if (first_ == MonoTime{}) {
    first_ = t;
    avail_ = 100;
  }
  last_ = t;
  // Must come before x is recorded, or a late reply would land in the bucket that is about to
  // close.
  Roll(t);
  probes_++;
  if (!isReply(x, loss)) {
    avail_ += 0.02f * (0 - avail_);
    return;
  }
  avail_ += 0.02f * (100 - avail_);
  replies_++;
  Bucket& cur = ring_[head_];
  if (cur.replies == 0 || x < cur.min) cur.min = x;
  cur.replies++;
  if (floor_ <= 0) {
    // Replies two and three may still lower the floor directly; later it moves only when a bucket
    // closes. Replies of 50, 40, 45, 35 leave it at 50, 40, 40, 40.
    floor_ = x;
  } else if (replies_ <= 3 && x < floor_) {
    floor_ = x;
  }
  // A spike exceeds twice the floor, or the floor plus 30 ms if that is more: above 80 for a floor
  // of 40, above 50 for 20.
  float s = x > floor_ + std::max(floor_, 30.0f) ? 1.0f : 0.0f;
  spikes_ += 0.02f * (s - spikes_);
}

void Model::ObserveCarry(float loss, float lead, float ping) {
  if (carried_ == 0) {
    carry_loss_ = loss;
    carry_lead_ = lead;
  } else {
    carry_loss_ += 0.05f * (loss - carry_loss_);
    carry_lead_ += 0.05f * (lead - carry_lead_);
  }
  carried_++;
  // Ping has its own first-value check because a carry report may come without one.
  if (ping > 0) {
    if (carry_ping_ <= 0) {
      carry_ping_ = ping;
    } else {
      carry_ping_ += 0.05f * (ping - carry_ping_);
    }
  }
}

std::pair<float, int> Model::RecentMin(Duration window, MonoTime t) const {
  float best = 0;
  int replies = 0;
  bool found = false;
  for (const auto& b : ring_) {
    if (b.replies <= 0 || b.start == MonoTime{}) continue;
    // A bucket knows only its start, and its replies can be almost a span younger, hence the extra
    // 10 s. The result can therefore include replies somewhat older than the window.
    if (t - b.start > window + kModelBucketSpan) continue;
    if (!found || b.min < best) best = b.min;
    found = true;
    replies += b.replies;
  }
  return {best, replies};
}

float Model::Min(MonoTime t) const {
  auto [m, n] = RecentMin(std::chrono::seconds(120), t);
  // A single recent reply is too little evidence, so the learned floor stands in.
  if (n >= 2) return m;
  return floor_;
}

std::pair<float, float> Model::Rise(Duration window, int min_replies, MonoTime t) const {
  auto [m, n] = RecentMin(window, t);
  // The recent minimum is returned even when no rise is reported.
  if (n >= min_replies && floor_ > 0 && m > floor_) return {m - floor_, m};
  return {0, m};
}

float Model::Confidence() const {
  if (replies_ <= 0) return 0;
  // Grows towards 1 with the replies: about 0.14 after 3 and 0.63 after 20.
  return static_cast<float>(1.0 - std::exp(-static_cast<double>(replies_) / 20.0));
}

bool Model::Proven(MonoTime t) const {
  return replies_ >= 3 && first_ != MonoTime{} && t - first_ >= std::chrono::seconds(60) && avail_ >= 90;
}

float Model::Cost(MonoTime t) const {
  float b = Min(t);
  // 0 means that no cost is known, not that the path is free; callers comparing costs must tell
  // these apart.
  if (b <= 0) return 0;
  // Three clean replies of 40 ms cost 40 + 10 x 0.861, about 48.61. Each percent of lost
  // availability adds 2.
  float cost = 20.0f * spikes_ + b + 2.0f * (100.0f - avail_) + 10.0f * (1.0f - Confidence());
  if (carried_ > 0) {
    cost += std::min(carry_loss_, 20.0f);
    if (carry_ping_ > b) cost += std::min(0.5f * (carry_ping_ - b), 20.0f);
  }
  return cost;
}

void Quality::Observe(float x, float l, MonoTime t) {
  at = t;
  samples++;
  // Runs before the failure return so that the model's availability sees failures too.
  Model.Observe(x, l, t);
  if (!isReply(x, l)) {
    Loss += 0.08f * (100 - Loss);
    return;
  }
  Loss += 0.08f * (l - Loss);
  if (Latency <= 0) {
    Latency = x;
    return;
  }
  float d = x - Latency;
  // Bounds one step of the average. Going from 100 to 300 would add 16, but the limit of 15 gives
  // 115. Jitter enters with its old value and is updated afterwards.
  float limit = std::max(std::max(10.0f, 0.15f * Latency), 3.0f * Jitter);
  Latency += std::clamp(0.08f * d, -limit, limit);
  Jitter += 0.1f * (std::fabs(d) - Jitter);
}

std::string qualityKey(std::string_view iface, std::string_view network, std::string_view path_key) {
  std::string key;
  key.reserve(iface.size() + network.size() + path_key.size() + 2);
  key.append(iface);
  key.push_back('|');
  // The cast matters: tolower is undefined for negative char values other than EOF.
  for (char c : network) key.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  key.push_back('|');
  key.append(path_key);
  return key;
}

void Qualities::Observe(std::string_view iface, std::string_view network, std::string_view path_key, float x,
                        float l, MonoTime t) {
  if (path_key.empty()) return;
  std::string key = qualityKey(iface, network, path_key);
  std::lock_guard lock(mu_);
  auto it = routes_.find(key);
  if (it == routes_.end()) {
    it = routes_.emplace(std::move(key), Quality{}).first;
  } else if (t - it->second.at > kQualityIdle) {
    // The short memory starts again; the model survives a pause of up to 6 h.
    Quality fresh;
    if (t - it->second.Model.Last() <= kModelKeep) fresh.Model = it->second.Model;
    // The replacement also zeroes samples, so Get refuses the path until three new observations
    // have arrived.
    it->second = fresh;
  }
  it->second.Observe(x, l, t);
  observed_++;
  // The full walk is spread over many calls. The entry just observed carries time t and so
  // survives it.
  if (observed_ % kQualitySweepEvery == 0) {
    for (auto e = routes_.begin(); e != routes_.end();) {
      if (t - e->second.at > kModelKeep) {
        e = routes_.erase(e);
      } else {
        ++e;
      }
    }
  }
}

void Qualities::ObserveCarry(std::string_view iface, std::string_view network, std::string_view path_key, float loss,
                             float lead, float ping, MonoTime t) {
  std::string key = qualityKey(iface, network, path_key);
  std::lock_guard lock(mu_);
  auto it = routes_.find(key);
  // Carried traffic neither creates an entry nor refreshes its time; only probes keep a path
  // alive.
  if (it == routes_.end() || t - it->second.at > kQualityIdle) return;
  it->second.Model.ObserveCarry(loss, lead, ping);
}

std::pair<Quality, bool> Qualities::Get(std::string_view iface, std::string_view network, std::string_view path_key,
                                        MonoTime t) {
  std::string key = qualityKey(iface, network, path_key);
  std::lock_guard lock(mu_);
  auto it = routes_.find(key);
  if (it == routes_.end() || t - it->second.at > kQualityIdle || it->second.samples < 3) return {Quality{}, false};
  // Hands out a copy, which stays valid after the lock is released.
  return {it->second, true};
}

size_t Qualities::Size() {
  std::lock_guard lock(mu_);
  return routes_.size();
}

// One extra place, because Add appends before it trims.
PingTracker::PingTracker(Duration interval) : interval_(interval) { raw_.reserve(kPingRaw + 1); }

void PingTracker::Add(float v) {
  raw_.push_back(v);
  if (raw_.size() > kPingRaw) raw_.erase(raw_.begin(), raw_.end() - static_cast<std::ptrdiff_t>(kPingRaw));
  cur_samples_++;
  if (v > 0) {
    cur_ok_sum_ += v;
    cur_ok_count_++;
  } else {
    cur_fail_count_++;
  }
  // Samples of an unfinished slot stay out of ChartPoints, and reach Stats only through the raw
  // values.
  if (cur_samples_ >= kPingSlotSamples) {
    slots_[slot_idx_] = Slot{cur_ok_sum_, cur_ok_count_, cur_fail_count_, true};
    slot_idx_ = (slot_idx_ + 1) % kPingSlots;
    cur_samples_ = 0;
    cur_ok_sum_ = 0;
    cur_ok_count_ = 0;
    cur_fail_count_ = 0;
  }
}

bool PingTracker::HasSuccess() const {
  return std::any_of(raw_.begin(), raw_.end(), [](float v) { return v > 0; });
}

std::vector<data::PingPoint> PingTracker::ChartPoints(WallTime now) const {
  std::vector<data::PingPoint> points;
  for (int i = 0; i < kPingSlots; i++) {
    const Slot& s = slots_[(slot_idx_ + i) % kPingSlots];
    if (!s.hasData) continue;
    // Slots store no time, so it is derived from their position, oldest first, assuming one sample
    // per interval. At 500 ms a slot spans 30 s, and the newest point lies 30 s before now.
    WallTime at = now - (kPingSlots - i) * kPingSlotSamples * interval_;
    data::PingPoint p;
    p.set_t(std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count());
    // A slot without replies still yields a point, with latency and ok left at their defaults.
    if (s.okCount > 0) {
      p.set_latency(static_cast<uint32_t>(s.sum / static_cast<float>(s.okCount)));
      p.set_ok(true);
    }
    points.push_back(std::move(p));
  }
  return points;
}

PingTracker::Summary PingTracker::Stats() const {
  Summary out;
  out.total = static_cast<int>(raw_.size());
  for (float v : raw_) {
    if (v > 0) {
      out.values.push_back(v);
    } else {
      out.failed++;
    }
  }
  for (int i = 0; i < kPingSlots; i++) {
    const Slot& s = slots_[(slot_idx_ + i) % kPingSlots];
    if (!s.hasData) continue;
    // Slots are added on top of the raw values, so a sample held in both counts twice and total
    // can exceed the number of samples added.
    out.total += s.okCount + s.failCount;
    out.failed += s.failCount;
    // A whole slot contributes one value, its mean, beside the individual raw replies.
    if (s.okCount > 0) out.values.push_back(s.sum / static_cast<float>(s.okCount));
  }
  return out;
}

}  // namespace velkor::coordinator::latency
