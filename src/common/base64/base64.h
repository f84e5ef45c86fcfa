// Standard base64 (RFC 4648 alphabet, with padding).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::common::base64 {

std::string Encode(std::span<const uint8_t> data);
// Only the alphabet, a length that is a multiple of four and padding at the
// very end; nullopt for anything else (line breaks included). Unused bits of
// the last symbol are ignored, as common decoders do.
std::optional<std::vector<uint8_t>> Decode(std::string_view text);

}  // namespace velkor::common::base64
