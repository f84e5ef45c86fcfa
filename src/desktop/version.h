// The program's version text in the form the server and the pages read.
#pragma once

#include <string>
#include <string_view>

namespace velkor::desktop {

// The version text with surrounding blanks removed and one leading "v" or
// "V" dropped; "0.0.0-dev" for an empty text or "unknown".
std::string SemVer(std::string_view version);

}  // namespace velkor::desktop
