// Initial sequence numbers (RFC 6528): a 4 µs clock plus SipHash-2-4 of the
// four-tuple under a secret key, so a peer that sees the numbers of its own
// connections learns nothing about anyone else's, and one flow's numbers
// keep moving forward with time.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "tun/stack/tcp/flow.h"
#include <chrono>

#include "tun/stack/tcp/seq.h"

namespace velkor::tun::stack::tcp {

class IsnSource {
 public:
  using Key = std::array<uint8_t, 16>;
  IsnSource();  // a random key
  explicit IsnSource(const Key& key) : key_(key) {}

  // now: the protocol clock's reading.
  Seq Next(const FlowId& id, std::chrono::nanoseconds now) const;

  // SipHash-2-4 with a 64-bit result.
  static uint64_t SipHash(const Key& key, std::span<const uint8_t> msg);

 private:
  Key key_;
};

}  // namespace velkor::tun::stack::tcp
