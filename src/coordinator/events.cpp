/*
 * Delivers events through two layers of tasks: Emit starts one that copies the listener list, and
 * that one starts a task per listener, which hands whatever the listener throws to Panicked. The
 * tasks keep the bus alive through a shared pointer. Emit does not consult the background limit,
 * so an emitter of a throttled event has to ask UIEmitDue first.
 */
#include "coordinator/events.h"
#include "runtime/counted.h"

#include <cstdio>
#include <exception>

#include "runtime/task.h"

namespace velkor::coordinator {

void EventBus::Listen(adapter::ListenerFunc listener) {
  std::unique_lock lock(mu_);
  listeners_.push_back(std::move(listener));
}

void EventBus::Spawn(std::function<void()> fn) {
  // An event that cannot be delivered is dropped.
  (void)runtime::SpawnCounted(pending_, shared_from_this(), "coord-event", std::move(fn));
}

void EventBus::Emit(std::string_view name, std::any value) {
  auto shared = std::make_shared<const std::any>(std::move(value));
  std::string event(name);
  auto self = shared_from_this();
  Spawn([self, event, shared] {
    std::vector<adapter::ListenerFunc> listeners;
    {
      // Read when the task runs, so a listener added shortly after Emit may still get the event.
      std::shared_lock lock(self->mu_);
      listeners = self->listeners_;
    }
    for (auto& listener : listeners) {
      self->Spawn([self, listener, event, shared] {
        try {
          listener(event, *shared);
        } catch (const std::exception& e) {
          self->Panicked(e.what());
        } catch (...) {
          self->Panicked("unknown exception");
        }
      });
    }
  });
}

void EventBus::Panicked(const std::string& what) {
  if (logger_) {
    logger_->Error("event listener panic: ", what);
    return;
  }
  std::fprintf(stderr, "event listener panic: %s\n", what.c_str());
}

bool EventBus::UIEmitDue(std::string_view name, runtime::MonoTime now) {
  if (!background_.load()) return true;
  std::lock_guard lock(emit_mu_);
  auto it = emit_at_.find(name);
  // A refusal leaves the stored time alone, so the period runs from the last event let through.
  if (it != emit_at_.end() && now - it->second < kBackgroundEmitPeriod) return false;
  emit_at_[std::string(name)] = now;
  return true;
}

}  // namespace velkor::coordinator
