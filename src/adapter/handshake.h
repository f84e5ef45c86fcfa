// Optional, of endpoints that run a WireGuard tunnel: when the tunnel's
// latest handshake completed, the zero time when none has.
#pragma once

#include "runtime/clock.h"

namespace velkor::adapter {

class HandshakeReporter {
 public:
  virtual ~HandshakeReporter() = default;
  virtual runtime::WallTime LastHandshake() = 0;
};

}  // namespace velkor::adapter
