// Packet ids of pipe datagrams: version 6 UUIDs whose 62 random bits come
// from the kernel's random source in 4 KiB blocks held per thread, so a
// datagram costs no system call and no lock for its id.
#pragma once

#include "common/uuid/uuid.h"
#include "runtime/clock.h"

namespace velkor::protocol::vrn::client {

// A version 6 UUID stamped with the clock's wall time; within the process
// the timestamps strictly increase, like the process's UUID generator.
common::uuid::UUID newPacketId(runtime::Clock& clock);

}  // namespace velkor::protocol::vrn::client
