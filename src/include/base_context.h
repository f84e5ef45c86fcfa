// The programs' base context: what every engine run of the shell looks up
// beside the five type registries.
#pragma once

#include "runtime/context.h"

namespace velkor::include {

// The parent with a default service registry when it has none, the five
// type registries, and, unless the parent's registry holds them already, the
// router's host services (country tables, owner search) and the DNS
// transports' dialer factory (detours through the run's outbounds).
runtime::Context BaseContext(const runtime::Context& parent);

}  // namespace velkor::include
