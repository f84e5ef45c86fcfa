// Relay-protocol tuning delivered with the account data; an absent field
// leaves the tunnel's own value in force.
#pragma once

#include <cstdint>
#include <optional>

#include "json/json.h"

namespace velkor::option {

struct VelkorProtocol {
  std::optional<uint32_t> IntervalMs;
  std::optional<uint32_t> FastResend;
  std::optional<bool> AckNoDelay;
  std::optional<bool> NoDelay;
  std::optional<uint32_t> Window;
  bool operator==(const VelkorProtocol&) const = default;
};

inline void JSONDescribe(json::Record<VelkorProtocol>& r) {
  using T = VelkorProtocol;
  r.Field("IntervalMs", &T::IntervalMs, "interval_ms,omitempty");
  r.Field("FastResend", &T::FastResend, "fast_resend,omitempty");
  r.Field("AckNoDelay", &T::AckNoDelay, "ack_nodelay,omitempty");
  r.Field("NoDelay", &T::NoDelay, "nodelay,omitempty");
  r.Field("Window", &T::Window, "window,omitempty");
}

}  // namespace velkor::option
