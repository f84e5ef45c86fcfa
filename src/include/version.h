// This build's engine version text, as every program sends it to the
// coordination server (set at build time with VELKOR_CORE_VERSION).
#pragma once

#include <string>

namespace velkor::include {

std::string CoreVersion();

}  // namespace velkor::include
