/*
 * Joins a timer, a signal and a context so that the end of one ends the rest. The timer's callback
 * fires the signal, the task in Watch wakes on it or on the context, and CloseWithError stops the
 * timer and cancels. Expiry is final because Update re-arms only a timer it could still stop.
 */
#include "common/canceler/instance.h"

#include "runtime/chan.h"
#include "runtime/task.h"

namespace velkor::common::canceler {

Instance::Instance(const runtime::Context& ctx, runtime::CancelCauseFunc cancel, runtime::Duration timeout,
                   runtime::Clock& clock)
    : ctx_(ctx), cancel_func_(std::move(cancel)), timeout_(timeout.count()), clock_(clock) {}

Instance::~Instance() {
  if (timer_) timer_->Stop();
}

std::shared_ptr<Instance> Instance::New(const runtime::Context& ctx, runtime::CancelCauseFunc cancel,
                                        runtime::Duration timeout, runtime::Clock* clock) {
  runtime::Clock& c = clock ? *clock : runtime::ClockFrom(ctx);
  std::shared_ptr<Instance> inst(new Instance(ctx, std::move(cancel), timeout, c));
  // The callback holds the signal and not the instance, so the timer does not keep its own owner
  // alive.
  auto expired = inst->expired_;
  inst->timer_ = runtime::Timer::AfterFunc(c, timeout, [expired] { expired->Fire(); });
  // The task keeps the instance until the timer fires or the context ends.
  runtime::Go([inst] { inst->Watch(); }, {"idle-cancel", runtime::kSmallStack});
  return inst;
}

void Instance::Watch() {
  runtime::SignalCase expired(*expired_), done(ctx_.Done());
  runtime::Select({&expired, &done});
  // Runs after either wake-up. If the context ended first, its cause stands and only stopping the
  // timer matters.
  CloseWithError(exceptions::ErrIOTimeout());
}

bool Instance::Update() {
  if (!timer_->Stop()) return false;
  timer_->Reset(Timeout());
  return true;
}

bool Instance::SetTimeout(runtime::Duration timeout) {
  timeout_.store(timeout.count());
  return Update();
}

Error Instance::Close() {
  CloseWithError(exceptions::ErrNetClosed());
  return {};
}

void Instance::CloseWithError(const Error& err) {
  timer_->Stop();
  cancel_func_(err);
}

}  // namespace velkor::common::canceler
