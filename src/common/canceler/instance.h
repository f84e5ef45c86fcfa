// Instance ends a context when nobody reported activity (Update) for the idle
// time-out. One waiting task per instance watches the timer and the context;
// the first cause that reaches the context wins.
#pragma once

#include <atomic>
#include <memory>

#include "common/exceptions/error.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/signal.h"
#include "runtime/timer.h"

namespace velkor::common::canceler {

class Instance : public std::enable_shared_from_this<Instance> {
 public:
  // Arms the timer for timeout from now and starts the waiting task. The
  // clock defaults to the one the context carries.
  static std::shared_ptr<Instance> New(const runtime::Context& ctx, runtime::CancelCauseFunc cancel,
                                       runtime::Duration timeout, runtime::Clock* clock = nullptr);
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Re-arms a running timer for the time-out from now; false when the timer
  // already fired or was stopped, and then nothing is re-armed.
  bool Update();
  runtime::Duration Timeout() const { return runtime::Duration(timeout_.load()); }
  bool SetTimeout(runtime::Duration timeout);
  // CloseWithError with the closed-connection error; never fails.
  Error Close();
  // Stops the timer and cancels the context with err as cause.
  void CloseWithError(const Error& err);

  const runtime::Context& Ctx() const { return ctx_; }

 private:
  Instance(const runtime::Context& ctx, runtime::CancelCauseFunc cancel, runtime::Duration timeout,
           runtime::Clock& clock);
  void Watch();

  runtime::Context ctx_;
  runtime::CancelCauseFunc cancel_func_;
  std::shared_ptr<runtime::Timer> timer_;
  std::atomic<int64_t> timeout_;
  runtime::Clock& clock_;
  std::shared_ptr<runtime::Signal> expired_ = std::make_shared<runtime::Signal>();
};

}  // namespace velkor::common::canceler
