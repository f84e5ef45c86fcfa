// A keyed batch of concurrent jobs. Each job runs on a task of its own under a
// text key; values and errors are collected by key, the first failure is
// recorded and cancels the batch's context (with that failure as the cause)
// so that jobs watching it can stop early. WithConcurrencyNum bounds how many
// jobs run at once; every job still gets its task at once.
//
// Batch is a cheap handle: copies share one batch, and the tasks keep its
// state alive. mu guards results; the first failure is written once, under
// a once-guard, and read by Wait after every job finished.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "common/exceptions/error.h"
#include "runtime/chan.h"
#include "runtime/context.h"
#include "runtime/task.h"

namespace velkor::common::batch {

// The first failure: "key: error". It does not unwrap to the job's error.
class Error final : public exceptions::ErrorImpl {
 public:
  Error(std::string key, velkor::Error err) : key_(std::move(key)), err_(std::move(err)) {}
  std::string Text() const override { return key_ + ": " + err_.Text(); }
  const std::string& Key() const { return key_; }
  const velkor::Error& Err() const { return err_; }

 private:
  std::string key_;
  velkor::Error err_;
};

template <class T>
struct Result {
  T Value{};
  velkor::Error Err;
};

struct Settings {
  int concurrency = 0;  // 0: no limit
};

inline auto WithConcurrencyNum(int n) {
  return [n](Settings& s) { s.concurrency = n; };
}

template <class T>
class Batch {
 public:
  using Results = std::map<std::string, batch::Result<T>>;

  // The batch and its context, which every job that is to stop when another
  // fails should watch.
  template <class... Options>
  static std::pair<Batch, runtime::Context> New(const runtime::Context& ctx, Options&&... options) {
    auto [child, cancel] = runtime::WithCancelCause(ctx);
    Settings settings;
    (options(settings), ...);
    auto state = std::make_shared<State>();
    if (settings.concurrency > 0) {
      state->queue = std::make_unique<runtime::Chan<char>>(static_cast<size_t>(settings.concurrency));
      for (int i = 0; i < settings.concurrency; i++) {
        char token = 0;
        (void)state->queue->TrySend(token);
      }
    }
    state->cancel = std::move(cancel);
    return {Batch(std::move(state)), child};
  }

  // Starts job on a task of its own. The job returns a velkor::Result<T> or
  // a pair of value and error.
  template <class F>
  void Go(std::string key, F job) {
    {
      std::lock_guard lock(state_->mu);
      state_->running++;
    }
    runtime::Go(
        [state = state_, key = std::move(key), job = std::move(job)]() mutable {
          if (state->queue) (void)state->queue->Recv();
          batch::Result<T> r = Run(job);
          if (r.Err) {
            std::call_once(state->once, [&] {
              state->err = velkor::Error(std::make_shared<batch::Error>(key, r.Err));
              state->cancel(state->err);
            });
          }
          {
            std::lock_guard lock(state->mu);
            state->results.insert_or_assign(key, std::move(r));
          }
          if (state->queue) {
            char token = 0;
            (void)state->queue->TrySend(token);
          }
          std::lock_guard lock(state->mu);
          if (--state->running == 0) state->idle.notify_all();
        },
        {.name = "batch"});
  }

  // Waits for every started job, cancels the context and returns the first
  // failure (a batch::Error) or nothing.
  velkor::Error Wait() {
    {
      std::unique_lock lock(state_->mu);
      state_->idle.wait(lock, [&] { return state_->running == 0; });
    }
    state_->cancel(velkor::Error());
    return state_->err;
  }

  // A copy of the results stored so far.
  Results Result() const {
    std::lock_guard lock(state_->mu);
    return state_->results;
  }

  std::pair<Results, velkor::Error> WaitAndGetResult() {
    velkor::Error err = Wait();
    return {Result(), err};
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable idle;
    int running = 0;
    Results results;
    std::unique_ptr<runtime::Chan<char>> queue;
    std::once_flag once;
    velkor::Error err;
    runtime::CancelCauseFunc cancel;
  };

  explicit Batch(std::shared_ptr<State> state) : state_(std::move(state)) {}

  template <class F>
  static batch::Result<T> Run(F& job) {
    auto out = job();
    if constexpr (std::is_same_v<decltype(out), velkor::Result<T>>) {
      if (!out.Ok()) return {T{}, out.Err()};
      return {std::move(out).Value(), velkor::Error()};
    } else {
      return {std::move(out.first), std::move(out.second)};
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace velkor::common::batch
