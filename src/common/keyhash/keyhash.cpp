#include "common/keyhash/keyhash.h"

#include <xxhash.h>

#include <mutex>
#include <random>

namespace velkor::common::keyhash::detail {

uint64_t HashBytes(const void* data, size_t n, uint64_t seed) {
  return XXH3_64bits_withSeed(data, n, seed);
}

uint64_t RandomSeed() {
  // The process-wide generator, seeded at random once.
  static std::mutex mu;
  static std::mt19937_64 gen(std::random_device{}());
  std::lock_guard lock(mu);
  return gen() >> 1;  // non-negative below 2^63
}

}  // namespace velkor::common::keyhash::detail
