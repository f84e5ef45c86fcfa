// Small text helpers of the optimisation code.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace velkor::coordinator {

// The result points into the caller's characters, so it is valid only as long as they are;
// all-blank input gives an empty view.
inline std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

inline std::string lowerASCII(std::string_view s) {
  std::string out(s);
  // The cast matters: tolower is undefined for negative char values.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace velkor::coordinator
