// Flushes the system's DNS resolver cache. On Linux the stand-in for the
// system call asks the host's caching resolver (systemd-resolved) to drop its
// caches; a host without one has no cache and the flush succeeds. The result
// mapping stays that of the Windows call.
#pragma once

#include <cstdint>

#include "common/exceptions/error.h"

namespace velkor::common::windnsapi {

Error FlushResolverCache();

namespace detail {
// A Windows-shaped call: non-zero on success, else the thread's last error.
struct FlushCalls {
  int (*flush)();
  uint32_t (*last_error)();
};
Error FlushResolverCacheWith(const FlushCalls& calls);
}  // namespace detail

}  // namespace velkor::common::windnsapi
