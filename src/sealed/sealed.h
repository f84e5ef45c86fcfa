// Sealed local data: a file that only the same user on the same machine can
// open, and whose every change is noticed. The blob is "VKS1" followed by
// the data protection layer's output over the data's SHA-256 and the data.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/exceptions/error.h"

namespace velkor::sealed {

// Fails only when the data protection layer does, with its error.
Result<std::vector<uint8_t>> Seal(std::span<const uint8_t> data);
// "sealed data is not valid" for every kind of failure.
Result<std::vector<uint8_t>> Open(std::span<const uint8_t> blob);

}  // namespace velkor::sealed
