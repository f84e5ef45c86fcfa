// Connection identity: the two addresses (IPv4 or IPv6) and ports, seen from
// the stack (local = the destination the peer connected to).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>

namespace velkor::tun::stack::tcp {

// Identifies a connection by value, so that it can key a hash map. Address::From cuts input past
// 16 bytes and leaves unused bytes zero, which lets the defaulted comparisons look at the whole
// array. FlowIdHash reads just the len bytes in use, so equal flows still hash alike.
struct Address {
  std::array<uint8_t, 16> bytes{};
  uint8_t len = 0;  // 4 or 16

  static Address From(std::span<const uint8_t> b) {
    Address a;
    a.len = static_cast<uint8_t>(b.size() > 16 ? 16 : b.size());
    std::memcpy(a.bytes.data(), b.data(), a.len);
    return a;
  }
  std::span<const uint8_t> Span() const { return {bytes.data(), len}; }
  bool Is4() const { return len == 4; }
  bool operator==(const Address&) const = default;
};

struct FlowId {
  Address local;
  uint16_t local_port = 0;
  Address remote;
  uint16_t remote_port = 0;
  bool operator==(const FlowId&) const = default;
};

struct FlowIdHash {
  size_t operator()(const FlowId& f) const {
    uint64_t h = 0xcbf29ce484222325ull;
    auto mix = [&](const uint8_t* p, size_t n) {
      for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
    };
    mix(f.local.bytes.data(), f.local.len);
    mix(f.remote.bytes.data(), f.remote.len);
    // High byte first, so the hash does not depend on the host's byte order.
    uint8_t ports[4] = {static_cast<uint8_t>(f.local_port >> 8), static_cast<uint8_t>(f.local_port),
                        static_cast<uint8_t>(f.remote_port >> 8), static_cast<uint8_t>(f.remote_port)};
    mix(ports, 4);
    // Multiplication carries bits only upwards; the shift brings high bits back down into the low
    // ones.
    return static_cast<size_t>(h ^ (h >> 29));
  }
};

}  // namespace velkor::tun::stack::tcp
