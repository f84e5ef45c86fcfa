// The corrected-clock service a host may register; TLS configurations take
// their clock from it when one exists.
#pragma once

#include <functional>

#include "runtime/clock.h"
#include "runtime/context.h"

namespace velkor::common::ntp {

using TimeFunc = std::function<runtime::WallTime()>;

class TimeService {
 public:
  virtual ~TimeService() = default;
  virtual ntp::TimeFunc TimeFunc() = 0;
};

// The clock function of the registered TimeService, or empty.
ntp::TimeFunc TimeFuncFromContext(const runtime::Context& ctx);

}  // namespace velkor::common::ntp
