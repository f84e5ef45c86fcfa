/*
 * Implements contexts as a chain of nodes, each child owning its parent, where a node may carry a
 * value, a CancelState or, at the root, neither. Lookups walk up the chain: a value by key
 * address, and the ending, deadline and cause from the nearest node that has a CancelState.
 * Cancellation travels down instead, through a hook that each cancellable child registers on the
 * Signal of its nearest cancellable ancestor. A CancelState ends once, and its mutex guards the
 * error, cause, timer and parent link while timers, hooks and cancel functions compete to end it.
 */
#include "runtime/context.h"

#include <mutex>

#include "runtime/task.h"
#include "runtime/timer.h"

namespace velkor::runtime {

namespace detail {

// The cancellation state of a cancellable context.
struct CancelState {
  Signal done;
  std::mutex mu;
  Error err;
  Error cause;
  std::optional<MonoTime> deadline;
  std::shared_ptr<CancelState> parent;      // nearest cancellable ancestor
  Signal::CallbackId parent_callback = 0;   // our registration on its Done
  std::shared_ptr<Timer> timer;

  // A context dropped without cancel must not leave its hook on the parent.
  ~CancelState() {
    // After a Cancel parent is already empty, so this unhooks only states that were never
    // cancelled.
    if (parent && parent_callback) parent->done.RemoveCallback(parent_callback);
  }

  // Ends the state under the lock but stops the timer, unhooks and fires after releasing it,
  // because the children's hooks lock this same mutex to read err and cause. Both are set before
  // done fires, so whoever wakes on Done finds Err non-empty.
  void Cancel(const Error& e, const Error& c) {
    std::shared_ptr<Timer> t;
    std::shared_ptr<CancelState> p;
    Signal::CallbackId id = 0;
    {
      std::lock_guard lock(mu);
      if (err) return;  // first cause wins
      err = e;
      cause = c ? c : e;
      t = std::move(timer);
      p = std::move(parent);
      id = parent_callback;
    }
    if (t) t->Stop();
    if (p && id) p->done.RemoveCallback(id);
    done.Fire();
  }
};

struct ContextNode {
  std::shared_ptr<ContextNode> parent;
  std::shared_ptr<CancelState> cancel;  // set on cancellable nodes
  const void* key = nullptr;            // set on value nodes
  std::any value;
};

}  // namespace detail

using detail::CancelState;
using detail::ContextNode;

struct ContextAccess {
  static const std::shared_ptr<ContextNode>& Node(const Context& c) { return c.node_; }
  static Context Make(std::shared_ptr<ContextNode> n) { return Context(std::move(n)); }
};

namespace {

// Starts at n itself; null means that nothing up to the root can be cancelled.
std::shared_ptr<CancelState> NearestCancel(const std::shared_ptr<ContextNode>& n) {
  for (ContextNode* p = n.get(); p != nullptr; p = p->parent.get()) {
    if (p->cancel) return p->cancel;
  }
  return nullptr;
}

const std::shared_ptr<ContextNode>& BackgroundNode() {
  // Never freed, so contexts used while static objects are destroyed still have a valid root.
  static const auto* node = new std::shared_ptr<ContextNode>(std::make_shared<ContextNode>());
  return *node;
}

std::pair<Context, std::shared_ptr<CancelState>> NewCancelNode(const Context& parent) {
  auto state = std::make_shared<CancelState>();
  auto node = std::make_shared<ContextNode>();
  node->parent = ContextAccess::Node(parent);
  node->cancel = state;
  std::shared_ptr<CancelState> up = NearestCancel(node->parent);
  if (up) {
    // Copied down so that Deadline needs to ask only the nearest state.
    state->deadline = up->deadline;
    // The hook lives on the parent's signal and the child owns its parent, so strong references
    // here would form a cycle and keep both alive.
    std::weak_ptr<CancelState> weak = state;
    std::weak_ptr<CancelState> weak_up = up;
    {
      std::lock_guard lock(state->mu);
      state->parent = up;
    }
    Signal::CallbackId id = up->done.OnFire([weak, weak_up] {
      auto self = weak.lock();
      auto p = weak_up.lock();
      if (!self || !p) return;
      Error e, c;
      {
        // Copy and release before self->Cancel, so that the locks of parent and child are not held
        // together.
        std::lock_guard lock(p->mu);
        e = p->err;
        c = p->cause;
      }
      self->Cancel(e, c);
    });
    std::lock_guard lock(state->mu);
    // The parent may have fired since OnFire; Cancel has then already taken the parent link, so
    // the id is not stored.
    if (id != 0 && !state->err) state->parent_callback = id;
  }
  return {ContextAccess::Make(std::move(node)), state};
}

}  // namespace

Context::Context() : node_(BackgroundNode()) {}

// For a cancellable context the reference points into its CancelState, so the caller must keep the
// context alive while using it.
Signal& Context::Done() const {
  auto c = NearestCancel(node_);
  return c ? c->done : NeverSignal();
}

Error Context::Err() const {
  auto c = NearestCancel(node_);
  if (!c) return Error();
  std::lock_guard lock(c->mu);
  return c->err;
}

std::optional<MonoTime> Context::Deadline() const {
  auto c = NearestCancel(node_);
  if (!c) return std::nullopt;
  std::lock_guard lock(c->mu);
  return c->deadline;
}

const std::any* Context::Value(const void* key) const {
  for (ContextNode* p = node_.get(); p != nullptr; p = p->parent.get()) {
    // The root and the cancel nodes have a null key, so a null lookup would otherwise match them.
    if (p->key == key && key != nullptr) return &p->value;
  }
  return nullptr;
}

Context Background() { return Context(); }

std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent) {
  auto [ctx, state] = NewCancelNode(parent);
  // Held weakly: calling cancel after the last context is gone does nothing.
  std::weak_ptr<CancelState> weak = state;
  return {ctx, [weak](const Error& cause) {
            if (auto s = weak.lock()) s->Cancel(common::exceptions::ErrCanceled(), cause);
          }};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto [ctx, cancel] = WithCancelCause(parent);
  return {ctx, [cancel = std::move(cancel)] { cancel(Error()); }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, MonoTime deadline, Clock* clock) {
  Clock& c = clock ? *clock : ClockFrom(parent);
  auto parent_deadline = parent.Deadline();
  // With the parent due at 1 s and 5 s asked for, the child inherits 1 s and needs no timer of its
  // own.
  if (parent_deadline && *parent_deadline <= deadline) return WithCancel(parent);
  auto [ctx, state] = NewCancelNode(parent);
  std::weak_ptr<CancelState> weak = state;
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) s->Cancel(common::exceptions::ErrCanceled(), Error());
  };
  {
    std::lock_guard lock(state->mu);
    state->deadline = deadline;
  }
  Duration left = deadline - c.Now();
  if (left <= Duration::zero()) {
    state->Cancel(common::exceptions::ErrDeadlineExceeded(), Error());
    return {ctx, cancel};
  }
  auto timer = Timer::AfterFunc(c, left, [weak] {
    if (auto s = weak.lock()) s->Cancel(common::exceptions::ErrDeadlineExceeded(), Error());
  });
  std::lock_guard lock(state->mu);
  // The timer or the parent may have ended the state before the timer was stored here; that Cancel
  // had no timer to stop, so stop it now.
  if (!state->err) {
    state->timer = std::move(timer);
  } else {
    timer->Stop();
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout, Clock* clock) {
  Clock& c = clock ? *clock : ClockFrom(parent);
  // Passes the clock on, so that the deadline is computed and measured on the same one.
  return WithDeadline(parent, c.Now() + timeout, &c);
}

Context WithValue(const Context& parent, const void* key, std::any value) {
  auto node = std::make_shared<ContextNode>();
  node->parent = ContextAccess::Node(parent);
  node->key = key;
  node->value = std::move(value);
  return ContextAccess::Make(std::move(node));
}

Error Cause(const Context& ctx) {
  auto c = NearestCancel(ContextAccess::Node(ctx));
  if (!c) return Error();
  std::lock_guard lock(c->mu);
  return c->cause;
}

namespace {
const ContextKey<Clock*> kClockKey;
}

// Only the pointer is stored, so clock must outlive the contexts that look it up.
Context WithClock(const Context& parent, Clock& clock) { return WithValue(parent, kClockKey, &clock); }

Clock& ClockFrom(const Context& ctx) {
  if (Clock* const* c = ctx.Get(kClockKey)) return **c;
  return SystemClock();
}

std::function<bool()> AfterFunc(const Context& ctx, std::function<void()> fn) {
  struct State {
    std::mutex mu;
    bool stopped = false;
    bool started = false;
  };
  auto state = std::make_shared<State>();
  Signal& done = ctx.Done();
  auto keep = ctx;  // keeps the signal alive while registered
  Signal::CallbackId id = done.OnFire([state, fn = std::move(fn)] {
    {
      // This lock decides between hook and stop: whichever comes first sets its flag, and the
      // other then does nothing.
      std::lock_guard lock(state->mu);
      if (state->stopped) return;
      state->started = true;
    }
    Go(fn, TaskOptions{.name = "afterfunc", .stack_size = kSmallStack});
  });
  return [state, keep, id]() {
    std::lock_guard lock(state->mu);
    if (state->started || state->stopped) return false;
    state->stopped = true;
    if (id) keep.Done().RemoveCallback(id);
    return true;
  };
}

}  // namespace velkor::runtime
