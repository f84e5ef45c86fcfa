/*
 * Holds the helpers of the caches that do not depend on the key or value type: the statistics
 * line, the constructor checks, the clock reading and the processor count. They keep no state of
 * their own.
 */
#include <sched.h>

#include <cmath>
#include <cstdio>
#include <thread>

#include "common/exceptions/exceptions.h"
#include "common/fixedlru/cache.h"

namespace velkor::common::fixedlru::detail {

namespace {
// The zero test comes first because 0/0 has no ratio. For 2 hits in 3 lookups the result is
// "66.67".
std::string Percent(uint64_t num, uint64_t den) {
  if (den == 0) return "NaN";
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%.2f", static_cast<double>(num) * 100 / static_cast<double>(den));
  return buf;
}
}  // namespace

std::string StatsLine(const Metrics& m) {
  return "Inserts: " + std::to_string(m.Inserts) + " Collisions: " + std::to_string(m.Collisions) + " (" +
         Percent(m.Collisions, m.Inserts) + "%) Evictions: " + std::to_string(m.Evictions) +
         " Removals: " + std::to_string(m.Removals) + " Hits: " + std::to_string(m.Hits) + " (" +
         Percent(m.Hits, m.Hits + m.Misses) + "%) Misses: " + std::to_string(m.Misses) + "\n";
}

void WriteStdout(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// The order of the tests decides which message wins when several rules are broken. Refusing
// 0xFFFFFFFF keeps the highest slot index at 0xFFFFFFFD, below the LRU's kStale and kEmpty
// markers.
Error CheckSize(uint32_t capacity, uint32_t size, bool refuse_max) {
  if (capacity == 0) return exceptions::New("capacity must be positive");
  if (refuse_max && size == 0xFFFFFFFF) return exceptions::New("size must not be 0XFFFFFFFF");
  if (size < capacity) {
    return exceptions::New("size (" + std::to_string(size) + ") is smaller than capacity (" +
                           std::to_string(capacity) + ")");
  }
  return {};
}

Error ErrNoHash() { return exceptions::New("hash function must be set"); }

int64_t NowMillis(runtime::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.Wall().time_since_epoch()).count();
}

// The affinity mask comes first because a process may be limited to fewer processors than the
// machine has. The result is at least 1.
uint32_t Processors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<uint32_t>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

}  // namespace velkor::common::fixedlru::detail
