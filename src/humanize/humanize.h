// Byte counts as short texts ("1.5 kB"), for debug output.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::humanize {

// n in units of powers of base: below 10 "%d B"; else one decimal below 10
// units and none from 10 on. The largest unit is used for anything beyond it.
std::string HumanateBytes(uint64_t n, double base, const std::vector<std::string_view>& sizes);

}  // namespace velkor::humanize
