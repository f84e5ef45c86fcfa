// HMAC-SHA256 with the session id as key. Each thread keeps the keyed
// inner and outer states of the keys it met last (some thousand), so a
// datagram of a session seen lately costs no key set-up and no allocation.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "common/exceptions/error.h"
#include "common/uuid/uuid.h"

namespace velkor::protocol::vrn::wire {

Result<std::array<uint8_t, 32>> sessionMac(const common::uuid::UUID& session_id,
                                           std::initializer_list<std::span<const uint8_t>> parts);

}  // namespace velkor::protocol::vrn::wire
