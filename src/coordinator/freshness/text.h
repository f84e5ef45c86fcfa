// Key text helpers of the package.
#pragma once

#include <string_view>

namespace velkor::coordinator::freshness {

inline bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
inline bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace velkor::coordinator::freshness
