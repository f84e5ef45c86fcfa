/*
 * Gives out the two embedded tables as views of their bytes in the program image, without copying
 * them.
 */
#include "geoip/assets.h"

// Bounds of the files that assets.S embeds.
extern "C" const uint8_t velkor_asset_v4_start[], velkor_asset_v4_end[];
extern "C" const uint8_t velkor_asset_v6_start[], velkor_asset_v6_end[];

namespace velkor::geoip {

std::optional<std::span<const uint8_t>> EmbeddedAsset(std::string_view name) {
  if (name == "assets/v4.vk.gz") return std::span<const uint8_t>(velkor_asset_v4_start, velkor_asset_v4_end);
  if (name == "assets/v6.vk.gz") return std::span<const uint8_t>(velkor_asset_v6_start, velkor_asset_v6_end);
  // Names must match exactly; any other path gives no value.
  return std::nullopt;
}

}  // namespace velkor::geoip
