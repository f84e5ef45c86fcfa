// One input of the mixed stack's fuzz target: the bytes as one packet read
// from the device, through a mixed stack over a real system stack whose
// device discards what it is given.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velkor::tun {

void FuzzMixedInput(const uint8_t* data, size_t size);

}  // namespace velkor::tun
