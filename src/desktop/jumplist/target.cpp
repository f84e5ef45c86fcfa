/*
 * Checks jump targets and picks one out of the command line; the title id rule is shared by both
 * paths and admits no spaces, slashes or non-ASCII bytes.
 */
#include "desktop/jumplist/target.h"

namespace velkor::desktop::jumplist {

bool ValidTitleID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool ValidTarget(std::string_view t) {
  if (t == "overview" || t == "settings" || t == "ping") return true;
  return t.starts_with("title:") && ValidTitleID(t.substr(6));
}

std::string JumpTargetFromArgs(const std::vector<std::string>& args) {
  constexpr std::string_view kPrefix = "--jump=";
  for (const auto& a : args) {
    if (!std::string_view(a).starts_with(kPrefix)) continue;
    std::string_view rest = std::string_view(a).substr(kPrefix.size());
    // An invalid value is passed over: "--jump=a b" followed by "--jump=ping" gives "ping".
    if (ValidTarget(rest)) return std::string(rest);
  }
  return "";
}

}  // namespace velkor::desktop::jumplist
