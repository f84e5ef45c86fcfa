/*
 * Looks up the context's TimeService and returns its clock function, or an empty function that
 * callers must test before calling.
 */
#include "common/ntp/ntp.h"

#include "service/registry.h"

namespace velkor::common::ntp {

ntp::TimeFunc TimeFuncFromContext(const runtime::Context& ctx) {
  auto service = service::FromContext<TimeService>(ctx);
  if (!service) return nullptr;
  return service->TimeFunc();
}

}  // namespace velkor::common::ntp
