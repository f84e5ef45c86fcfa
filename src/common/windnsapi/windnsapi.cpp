#include "common/windnsapi/windnsapi.h"

#include "common/sysbus/sysbus.h"
#include "common/winerror/winerror.h"

namespace velkor::common::windnsapi {

namespace {

thread_local uint32_t last_error = 0;

// The host's caching resolver holds the cache; a host without one caches
// nothing, so there is nothing to flush.
int SysDnsFlushResolverCache() {
  last_error = 0;
  if (!sysbus::ResolverRunning()) return 1;
  if (sysbus::FlushResolverCaches()) {
    last_error = winerror::kErrorGenFailure;
    return 0;
  }
  return 1;
}

uint32_t SysGetLastError() { return last_error; }

}  // namespace

namespace detail {

Error FlushResolverCacheWith(const FlushCalls& calls) {
  if (calls.flush() != 0) return {};
  uint32_t code = calls.last_error();
  // A failure without a code still must not read as success.
  if (code == 0) return winerror::WinError(winerror::kErrorInvalidParameter);
  return winerror::WinError(code);
}

}  // namespace detail

Error FlushResolverCache() {
  return detail::FlushResolverCacheWith({SysDnsFlushResolverCache, SysGetLastError});
}

}  // namespace velkor::common::windnsapi
