// Jump targets: what a jump-list entry's "--jump=" argument names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velkor::desktop::jumplist {

// 1 to 64 ASCII letters, digits, "_" or "-".
bool ValidTitleID(std::string_view id);
// "overview", "ping", "settings" or "title:" and a valid title id.
bool ValidTarget(std::string_view target);
// The first valid target among the "--jump=" arguments, else empty.
std::string JumpTargetFromArgs(const std::vector<std::string>& args);

}  // namespace velkor::desktop::jumplist
