// Hints that ask for memory ahead of its use.
#pragma once

#include <cstddef>

namespace velkor::common {

// Asks for the cache lines of [p, p + bytes): a loop that serves hundreds
// of sessions in turn finds each one's lines cold by its turn, and asked
// together they come in together rather than one miss after another. It
// reads nothing, so memory freed meanwhile costs nothing.
inline void PrefetchLines(const void* p, size_t bytes) {
  const char* at = static_cast<const char*>(p);
  for (size_t i = 0; i < bytes; i += 64) __builtin_prefetch(at + i);
}

}  // namespace velkor::common
