// Fuzz entries for the parsers of outside input; each checks that a parser
// that accepts its input leaves a consistent result and never reads past it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velkor::protocol::vrn::wire::fuzz {

int fuzz_downlink(const uint8_t* data, size_t size);
int fuzz_edge_prefixes(const uint8_t* data, size_t size);
int fuzz_frame(const uint8_t* data, size_t size);
int fuzz_leg_list(const uint8_t* data, size_t size);

}  // namespace velkor::protocol::vrn::wire::fuzz
