// 16-byte UUIDs and version 6 (time-ordered) generation: the timestamp's
// most significant bits come first, so ids made later sort later.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include <string_view>

#include "common/exceptions/error.h"
#include "runtime/clock.h"

namespace velkor::common::uuid {

struct UUID {
  std::array<uint8_t, 16> bytes{};

  bool IsZero() const;
  uint8_t Version() const { return bytes[6] >> 4; }
  // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower-case hex.
  std::string String() const;
  auto operator<=>(const UUID&) const = default;
};

// A version-6 UUID stamped with the clock's wall time. Within one process
// the timestamps strictly increase, so ids never repeat even when the clock
// stands still or steps back; clock sequence and node are random.
UUID NewV6(runtime::Clock& clock);
UUID NewV6();

// The canonical text form, hex digits in either case; anything else is
// "invalid UUID: " and the text.
Result<UUID> Parse(std::string_view text);

}  // namespace velkor::common::uuid
