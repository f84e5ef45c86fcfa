// Watches one slow step at a time (a component's start or close) and logs one
// warning when it runs past its limit. The step is never interrupted: the
// warning comes from the clock's timer thread while the step goes on.
#pragma once

#include <memory>
#include <string>

#include "common/format/format.h"
#include "common/logger/logger.h"
#include "runtime/clock.h"
#include "runtime/timer.h"

namespace velkor::common::taskmonitor {

class Monitor {
 public:
  // The clock defaults to the system clock.
  Monitor(std::shared_ptr<logger::Logger> logger, runtime::Duration timeout, runtime::Clock* clock = nullptr);
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Arms the limit for the next step; the name is the parts joined.
  template <class... A>
  void Start(const A&... name) {
    StartNamed(format::ToString(name...));
  }
  void StartNamed(std::string name);
  // Ends the step armed by the last Start. Without one it panics.
  void Finish();

 private:
  std::shared_ptr<logger::Logger> logger_;
  runtime::Duration timeout_;
  runtime::Clock& clock_;
  std::shared_ptr<runtime::Timer> timer_;
};

}  // namespace velkor::common::taskmonitor
