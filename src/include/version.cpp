/*
 * Returns the version text that the build supplies as a macro.
 */
#include "include/version.h"

#ifndef VELKOR_CORE_VERSION
#error "VELKOR_CORE_VERSION is set by the build"
#endif

namespace velkor::include {

std::string CoreVersion() { return VELKOR_CORE_VERSION; }

}  // namespace velkor::include
