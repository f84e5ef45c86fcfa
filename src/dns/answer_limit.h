// Answers of a listener that any host may reach: a token bucket per source
// address bounds how many it gets, and UDP answers to sources nobody
// verified stay within the size resolvers keep to, so that a query with a
// forged source cannot be turned into a flood of much larger answers
// towards someone else. The listener puts its limit in the context of the
// flows it hands on; the DNS hijack reads it from there.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "common/netip/addr.h"
#include "runtime/clock.h"
#include "runtime/context.h"

namespace velkor::dns {

class AnswerLimit {
 public:
  static constexpr uint32_t kDefaultPerSecond = 50;
  // The UDP answer size to a source nobody verified; a larger answer is cut
  // with the truncation flag, so real clients ask again over TCP.
  static constexpr size_t kUnverifiedUDPSize = 1232;
  // Buckets are slots of a fixed table picked by the address's hash: memory
  // stays flat however many forged sources come, and addresses that share a
  // slot share its tokens.
  static constexpr size_t kSlots = 4096;

  // per_second 0: the default. The burst is two seconds' worth.
  AnswerLimit(uint32_t per_second, runtime::Clock& clock);

  // Takes one answer's token of the source; false (counted) when it has
  // none. A loopback source is this host, which nobody off it can forge: it
  // is not limited.
  bool Allow(const common::netip::Addr& source);
  // The largest UDP answer the source may get.
  static size_t MaxUDPSize(const common::netip::Addr& source);
  uint64_t Limited() const { return limited_.load(); }
  uint32_t PerSecond() const { return per_second_; }

 private:
  struct Slot {
    double tokens = 0;
    runtime::MonoTime last{};
  };
  const uint32_t per_second_;
  const double burst_;
  runtime::Clock& clock_;
  std::mutex mu_;
  std::vector<Slot> slots_;  // guarded by mu_
  std::atomic<uint64_t> limited_{0};
};

runtime::Context WithAnswerLimit(const runtime::Context& ctx, std::shared_ptr<AnswerLimit> limit);
// The limit of the listener the context's flow came through; null when none.
std::shared_ptr<AnswerLimit> AnswerLimitFrom(const runtime::Context& ctx);

}  // namespace velkor::dns
