#include "common/taskmonitor/monitor.h"

#include "common/exceptions/error.h"

namespace velkor::common::taskmonitor {

Monitor::Monitor(std::shared_ptr<logger::Logger> logger, runtime::Duration timeout, runtime::Clock* clock)
    : logger_(std::move(logger)), timeout_(timeout), clock_(clock ? *clock : runtime::SystemClock()) {}

Monitor::~Monitor() {
  if (timer_) timer_->Stop();
}

void Monitor::StartNamed(std::string name) {
  if (timer_) timer_->Stop();
  // The timer holds its own reference to the logger, so a warning that
  // fires while the monitor goes away still has somewhere to go.
  timer_ = runtime::Timer::AfterFunc(clock_, timeout_, [logger = logger_, name = std::move(name)] {
    logger->Warn(name, " take too much time to finish!");
  });
}

void Monitor::Finish() {
  if (!timer_) Panic("task monitor: finish without start");
  timer_->Stop();
  timer_.reset();
}

}  // namespace velkor::common::taskmonitor
