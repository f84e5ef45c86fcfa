// The version values derived from the program's version text (a build-time
// text such as "v0.1.3-beta.15").
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/version.h"

namespace velkor::desktop::shell {

using desktop::SemVer;
// "alpha", "beta", "dev" or "prod".
std::string Channel(std::string_view version);
// "dev", "alpha", "beta", "rc" or "stable".
std::string UpdateChannel(std::string_view version);
std::chrono::minutes UpdateCheckInterval(std::string_view version);
bool IsPrerelease(std::string_view version);
// The manifest URL templates of a comma-separated list; a blank list gives
// the defaults.
std::vector<std::string> UpdateMirrorURLs(std::string_view list);

}  // namespace velkor::desktop::shell
