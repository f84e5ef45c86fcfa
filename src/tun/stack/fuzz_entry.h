// Feeds one arbitrary input to a stack's receive path (test and fuzz use).
#pragma once

#include <cstddef>
#include <cstdint>

namespace velkor::tun::stack {

// Byte 0 picks the set-up (checksum offload, promiscuous mode, a replying
// UDP handler, the protocol number the link claims); the rest is the packet.
void FuzzStackInput(const uint8_t* data, size_t size);

}  // namespace velkor::tun::stack
