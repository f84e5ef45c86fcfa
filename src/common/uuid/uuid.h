// 16-byte UUIDs: version 6 (time-ordered: the timestamp's most significant
// bits come first, so ids made later sort later), 4 (random) and 5 (named).
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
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
  // Two words, not a byte compare: ids are compared per datagram.
  bool operator==(const UUID& o) const {
    uint64_t a[2], b[2];
    std::memcpy(a, bytes.data(), sizeof a);
    std::memcpy(b, o.bytes.data(), sizeof b);
    return ((a[0] ^ b[0]) | (a[1] ^ b[1])) == 0;
  }
};

// A version-6 UUID stamped with the clock's wall time. Within one process
// the timestamps strictly increase, so ids never repeat even when the clock
// stands still or steps back; clock sequence and node are random.
UUID NewV6(runtime::Clock& clock);
UUID NewV6();
// The wall time a version-6 UUID was stamped with, to 100 ns.
runtime::WallTime TimeOfV6(const UUID& id);

// A random UUID (version 4).
UUID NewV4();

// The name-based UUID of version 5 (SHA-1 over namespace and name).
UUID NewV5(const UUID& ns, std::string_view name);

// The URL namespace of RFC 4122: 6ba7b811-9dad-11d1-80b4-00c04fd430c8.
inline constexpr UUID kNamespaceURL{{0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1, 0x80, 0xb4, 0x00, 0xc0, 0x4f,
                                     0xd4, 0x30, 0xc8}};

// The canonical text form, hex digits in either case; anything else is
// "invalid UUID: " and the text.
Result<UUID> Parse(std::string_view text);

}  // namespace velkor::common::uuid
