/*
 * Refills token buckets without a timer: Allow works out the refill from the time since the slot's
 * last call, and the limit itself travels in the context under kAnswerLimit.
 */
#include "dns/answer_limit.h"

#include <algorithm>
#include <functional>

namespace velkor::dns {

namespace {
const runtime::ContextKey<std::shared_ptr<AnswerLimit>> kAnswerLimit;
}

AnswerLimit::AnswerLimit(uint32_t per_second, runtime::Clock& clock)
    : per_second_(per_second == 0 ? kDefaultPerSecond : per_second),
      burst_(2.0 * per_second_),
      clock_(clock),
      slots_(kSlots, Slot{burst_, clock.Now()}) {}

size_t AnswerLimit::MaxUDPSize(const common::netip::Addr& source) {
  return source.Unmap().IsLoopback() ? 65535 : kUnverifiedUDPSize;
}

bool AnswerLimit::Allow(const common::netip::Addr& source) {
  if (source.Unmap().IsLoopback()) return true;
  runtime::MonoTime now = clock_.Now();
  std::lock_guard lock(mu_);
  Slot& slot = slots_[std::hash<common::netip::Addr>{}(source) % kSlots];
  double elapsed = std::chrono::duration<double>(now - slot.last).count();
  // At 10 per second, an empty slot holds 5 tokens after 500 ms, and after an hour 20, the burst.
  double tokens = std::min(burst_, slot.tokens + std::max(0.0, elapsed) * per_second_);
  slot.last = now;
  if (tokens < 1) {
    // The refill is stored on refusal too: last has moved on, so that time would otherwise be
    // lost.
    slot.tokens = tokens;
    limited_.fetch_add(1);
    return false;
  }
  slot.tokens = tokens - 1;
  return true;
}

runtime::Context WithAnswerLimit(const runtime::Context& ctx, std::shared_ptr<AnswerLimit> limit) {
  return runtime::WithValue(ctx, kAnswerLimit, std::move(limit));
}

std::shared_ptr<AnswerLimit> AnswerLimitFrom(const runtime::Context& ctx) {
  const auto* limit = ctx.Get(kAnswerLimit);
  return limit ? *limit : nullptr;
}

}  // namespace velkor::dns
