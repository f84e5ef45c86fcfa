// Resource files built into the program, found by path.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace velkor::geoip {

std::optional<std::span<const uint8_t>> EmbeddedAsset(std::string_view name);

}  // namespace velkor::geoip
