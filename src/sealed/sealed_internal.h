// Seal and Open under a given entropy (tests and the fuzz target).
#pragma once

#include "sealed/sealed.h"

namespace velkor::sealed {

std::span<const uint8_t> DefaultEntropy();
Result<std::vector<uint8_t>> SealWith(std::span<const uint8_t> data, std::span<const uint8_t> entropy);
Result<std::vector<uint8_t>> OpenWith(std::span<const uint8_t> blob, std::span<const uint8_t> entropy);

}  // namespace velkor::sealed
