// Warns when a watched step runs past its limit; the step is not stopped.
#pragma once

#include <memory>
#include <string>

#include "adapter/adapter.h"
#include "runtime/timer.h"

namespace velkor::dns {

// One timer serves the current step: Start replaces a running watch, so consecutive steps need no
// Finish between them, and destruction ends the last one.
class TaskMonitor {
 public:
  TaskMonitor(adapter::LoggerPtr logger, runtime::Duration limit, runtime::Clock& clock = runtime::SystemClock())
      : logger_(std::move(logger)), limit_(limit), clock_(clock) {}
  ~TaskMonitor() { Finish(); }

  void Start(std::string text) {
    Finish();
    // The callback owns copies of the logger and text, so it never touches the monitor itself.
    timer_ = runtime::Timer::AfterFunc(clock_, limit_, [logger = logger_, text = std::move(text)] {
      if (logger) logger->Warn(text, " take too much time to finish!");
    });
  }
  void Finish() {
    if (timer_) timer_->Stop();
    timer_.reset();
  }

 private:
  adapter::LoggerPtr logger_;
  runtime::Duration limit_;
  runtime::Clock& clock_;
  std::shared_ptr<runtime::Timer> timer_;
};

}  // namespace velkor::dns
