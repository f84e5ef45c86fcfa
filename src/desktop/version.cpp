/*
 * Normalises a version text and substitutes a development version when none is known.
 */
#include "desktop/version.h"

#include <cctype>

namespace velkor::desktop {

std::string SemVer(std::string_view version) {
  while (!version.empty() && std::isspace(static_cast<unsigned char>(version.front()))) version.remove_prefix(1);
  while (!version.empty() && std::isspace(static_cast<unsigned char>(version.back()))) version.remove_suffix(1);
  std::string v(version);
  if (!v.empty() && v.front() == 'v') v.erase(0, 1);
  if (!v.empty() && v.front() == 'V') v.erase(0, 1);
  // Lowered only for the comparison: "Unknown" is recognised, while "1.0-RC1" keeps its capitals
  // in the result.
  std::string lower = v;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (v.empty() || lower == "unknown") return "0.0.0-dev";
  return v;
}

}  // namespace velkor::desktop
