// The event bus to the user interface: listeners in registration order,
// every event delivered on a task of its own per listener (so emitters
// never block and delivery has no order), and the background rate limit
// that lets a throttled event name through at most once every 3 s while
// the interface is in the background.
#pragma once

#include <any>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/coordinator.h"
#include "common/logger/logger.h"
#include "runtime/clock.h"

namespace velkor::coordinator {

inline constexpr runtime::Duration kBackgroundEmitPeriod = std::chrono::seconds(3);

class EventBus : public std::enable_shared_from_this<EventBus> {
 public:
  // A listener's exception goes to logger at error level (standard error
  // without one).
  static std::shared_ptr<EventBus> New(std::shared_ptr<common::logger::Logger> logger = nullptr) {
    return std::shared_ptr<EventBus>(new EventBus(std::move(logger)));
  }

  // A listener added twice is called twice; there is no removal.
  void Listen(adapter::ListenerFunc listener);
  // Never blocks and never fails; the value is shared by the listeners.
  void Emit(std::string_view name, std::any value);
  void SetUIBackground(bool on) { background_.store(on); }
  // Whether a throttled event may go out now.
  bool UIEmitDue(std::string_view name, runtime::MonoTime now);
  // Deliveries still running (tests wait for them).
  int Pending() const { return pending_.load(); }

 private:
  explicit EventBus(std::shared_ptr<common::logger::Logger> logger) : logger_(std::move(logger)) {}
  void Spawn(std::function<void()> fn);
  void Panicked(const std::string& what);

  const std::shared_ptr<common::logger::Logger> logger_;

  std::shared_mutex mu_;
  std::vector<adapter::ListenerFunc> listeners_;
  std::atomic<bool> background_{false};
  std::mutex emit_mu_;
  std::map<std::string, runtime::MonoTime, std::less<>> emit_at_;
  std::atomic<int> pending_{0};
};

}  // namespace velkor::coordinator
