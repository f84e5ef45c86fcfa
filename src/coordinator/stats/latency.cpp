/*
 * Gathers latency samples into running totals and a histogram, and copies them into protobuf
 * messages. Counting goes through Add, which AddSpan calls too, so the bucket counts add up to
 * samples minus lost. Proto asks Percentile for its figures only once a sample was answered.
 */
#include "coordinator/stats/latency.h"

#include <algorithm>
#include <cmath>

#include "data/stats.pb.h"

namespace velkor::coordinator::statistics {

namespace {
uint32_t RoundUp(double x) { return static_cast<uint32_t>(x + 0.5); }

// The bucket of every rounded latency up to the last bound: one load in
// place of a search whose exit the branch predictor cannot guess.
constexpr uint32_t kLastBound = kBucketBounds.back();
// Both r and the bounds ascend, so b never steps back: 20 stays in bucket 0 and 21 moves on to
// bucket 1.
constexpr auto kBucketOf = [] {
  std::array<uint8_t, kLastBound + 1> t{};
  uint8_t b = 0;
  for (uint32_t r = 0; r <= kLastBound; ++r) {
    while (kBucketBounds[b] < r) ++b;
    t[r] = b;
  }
  return t;
}();
}  // namespace

void StatsLatency::Add(float x) {
  ++samples;
  if (x <= 0) {
    ++lost;
    return;
  }
  uint32_t r = RoundUp(x);
  // The first answered sample sets min, whatever lost ones came before.
  if (samples - 1 == lost || r < min) min = r;
  if (r > max) max = r;
  sum += x;
  // A lost sample returns before this and leaves last alone, so jitter is measured between
  // answered neighbours across a gap.
  if (last > 0) {
    jitterSum += std::fabs(static_cast<double>(x) - last);
    ++jitterN;
  }
  last = x;
  ++buckets[r <= kLastBound ? kBucketOf[r] : kBucketBounds.size()];
}

void StatsLatency::AddSpan(float avg, float lo, float hi) {
  Add(avg);
  if (avg <= 0) return;
  // Add has just set min and max, so there is a real value to compare with. An extreme of 0 counts
  // as not given.
  if (lo > 0 && RoundUp(lo) < min) min = RoundUp(lo);
  if (hi > 0 && RoundUp(hi) > max) max = RoundUp(hi);
}

int StatsLatency::Percentile(double q) const {
  double n = static_cast<double>(samples - lost);
  double target = n * q;
  double c = 0;
  for (size_t i = 0; i < buckets.size(); ++i) {
    uint32_t k = buckets[i];
    if (k == 0) continue;
    if (c + k >= target) {
      double lo = i == 0 ? 0.0 : kBucketBounds[i - 1];
      // The top bucket has no bound of its own, so max closes it.
      double hi = i < kBucketBounds.size() ? kBucketBounds[i] : static_cast<double>(max);
      double v = lo + (target - c) * (hi - lo) / k;
      // Interpolation can leave the measured range: a single sample of 25 gives 20 + 0.5 * 20 = 30
      // for the median, which is pulled back to 25.
      v = std::clamp(v, static_cast<double>(min), static_cast<double>(std::max(min, max)));
      return static_cast<int>(v + 0.5);
    }
    c += k;
  }
  return static_cast<int>(max);
}

void StatsLatency::Proto(::data::StatsLatency* out) const {
  out->Clear();
  out->set_samples(samples);
  out->set_lost(lost);
  for (uint32_t b : buckets) out->add_buckets(b);
  // Nothing was answered, so the average would divide by zero; the remaining fields keep their
  // cleared values.
  if (samples == lost) return;
  out->set_avg_ms(static_cast<float>(sum / (samples - lost)));
  out->set_min_ms(min);
  out->set_max_ms(max);
  out->set_p50_ms(static_cast<uint32_t>(Percentile(0.5)));
  out->set_p95_ms(static_cast<uint32_t>(Percentile(0.95)));
  out->set_jitter_ms(jitterN ? static_cast<float>(jitterSum / jitterN) : 0.f);
}

void IntervalProto(const ::data::StatsGameSession& rec, const StatsInterval& iv, int64_t end,
                   ::data::StatsSessionInterval* out) {
  out->Clear();
  out->set_session_id(rec.id());
  out->set_profile_id(rec.profile_id());
  out->set_title_id(rec.title_id());
  out->set_game((rec.profile_flags() & kProfileGamePacket) != 0);
  out->set_started_at(iv.from);
  out->set_ended_at(end);
  iv.lat.Proto(out->mutable_latency());
  out->set_route_changes(iv.routeChanges);
  out->set_interruptions(iv.interruptions);
  out->set_disconnects(iv.disconnects);
  // The total never falls below its outcomes, even if fewer fixes than results were counted.
  out->set_lag_fixes(std::max(iv.fixes, iv.fixesOK + iv.fixesFailed));
  out->set_lag_fixes_ok(iv.fixesOK);
  out->set_lag_fixes_failed(iv.fixesFailed);
}

}  // namespace velkor::coordinator::statistics
