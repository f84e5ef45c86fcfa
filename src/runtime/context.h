// Context: values by key, cancellation with a cause (the first cause wins),
// deadlines and child contexts. A Context is a cheap handle; copies share
// one node. Cancelling a context cancels its descendants, never its parent.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "common/exceptions/error.h"
#include "runtime/clock.h"
#include "runtime/signal.h"

namespace velkor::runtime {

namespace detail {
struct ContextNode;
}

// A key for context values; its address is its identity.
template <class T>
struct ContextKey {
  using Type = T;
};

class Context {
 public:
  // The background context: never cancelled, no values.
  Context();

  Signal& Done() const;
  // Empty while running; ErrCanceled or ErrDeadlineExceeded once done.
  Error Err() const;
  std::optional<MonoTime> Deadline() const;
  // The value stored under key by this context or an ancestor, or nullptr.
  const std::any* Value(const void* key) const;

  template <class T>
  const T* Get(const ContextKey<T>& key) const {
    const std::any* v = Value(&key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  bool SameAs(const Context& other) const { return node_ == other.node_; }

 private:
  friend struct ContextAccess;
  explicit Context(std::shared_ptr<detail::ContextNode> node) : node_(std::move(node)) {}
  std::shared_ptr<detail::ContextNode> node_;
};

using CancelFunc = std::function<void()>;
using CancelCauseFunc = std::function<void(const Error&)>;

Context Background();
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// cancel(cause) records the cause; an empty cause records ErrCanceled.
std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);
// The clock defaults to the one carried by the context (WithClock), else SystemClock.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, MonoTime deadline, Clock* clock = nullptr);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout, Clock* clock = nullptr);
Context WithValue(const Context& parent, const void* key, std::any value);
template <class T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return WithValue(parent, static_cast<const void*>(&key), std::any(std::move(value)));
}

// Why the context ended: the first cancel cause, or Err() when none was given.
Error Cause(const Context& ctx);

// The clock that time-dependent code under this context uses.
Context WithClock(const Context& parent, Clock& clock);
Clock& ClockFrom(const Context& ctx);

// Runs fn on its own task once ctx is done. The returned stop function
// prevents that and returns true when it did.
std::function<bool()> AfterFunc(const Context& ctx, std::function<void()> fn);

}  // namespace velkor::runtime
