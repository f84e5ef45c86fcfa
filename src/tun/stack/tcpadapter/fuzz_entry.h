// Feeds one arbitrary input to TCP's path through the stack (test and fuzz
// use): parsing, the forwarder and the stray-segment answers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velkor::tun::stack::tcpadapter {

// Byte 0 picks the set-up (IPv6, a forwarder, refusing with a reset or in
// silence, checksums fixed up, link checksum offload); the rest is a list
// of TCP segments, each behind a 16-bit big-endian length.
void FuzzTCPInput(const uint8_t* data, size_t size);

}  // namespace velkor::tun::stack::tcpadapter
