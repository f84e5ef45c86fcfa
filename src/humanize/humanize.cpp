/*
 * Formats a byte count by finding its power of base with logarithms, then scaling and rounding
 * once.
 */
#include "humanize/humanize.h"

#include <cmath>
#include <cstdio>

namespace velkor::humanize {

std::string HumanateBytes(uint64_t n, double base, const std::vector<std::string_view>& sizes) {
  if (n < 10 || sizes.empty()) return std::to_string(n) + " B";
  const double v = static_cast<double>(n);
  size_t e = static_cast<size_t>(std::floor(std::log(v) / std::log(base)));
  if (e >= sizes.size()) e = sizes.size() - 1;
  // One decimal, halves going up.
  const double value = std::floor(v / std::pow(base, static_cast<double>(e)) * 10 + 0.5) / 10;
  char buf[96];
  // The rounded value picks the format: 10189 bytes at base 1024 are 9.95, rounded to 10, so the
  // text is "10 kB" and not "10.0 kB".
  std::snprintf(buf, sizeof buf, value < 10 ? "%.1f %.*s" : "%.0f %.*s", value, static_cast<int>(sizes[e].size()),
                sizes[e].data());
  return buf;
}

}  // namespace velkor::humanize
