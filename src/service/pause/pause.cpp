// Each switch keeps one activity signal per pause period: a pause installs a
// fresh unfired signal, a wake fires the current one. A waiter holds the
// signal it found, so the wake that ends its period releases it even when a
// new pause follows at once.
//
// Locking: access_ guards the transitions and the callback list (callbacks
// run under it). The signal pointers are also guarded by signals_mu_, which
// is only ever held for a pointer copy, so WaitActive can read them while a
// transition runs its callbacks.
#include "service/pause/pause.h"

#include <atomic>
#include <list>
#include <mutex>

#include "runtime/chan.h"
#include "runtime/signal.h"
#include "service/registry.h"

namespace velkor::service::pause {

struct CallbackEntry {
  const void* owner = nullptr;
  bool linked = false;
  std::list<CallbackHandle>::iterator pos;
  Callback fn;
};

namespace {

std::shared_ptr<runtime::Signal> FiredSignal() {
  auto s = std::make_shared<runtime::Signal>();
  s->Fire();
  return s;
}

class DefaultManager final : public Manager {
 public:
  // The manager keeps only a signal mirroring ctx's end: holding ctx itself
  // would make a cycle through the registry that ctx carries.
  explicit DefaultManager(const runtime::Context& ctx)
      : ctx_done_(std::make_shared<runtime::Signal>()),
        device_pause_(FiredSignal()),
        network_pause_(FiredSignal()) {
    if (&ctx.Done() != &runtime::NeverSignal()) {
      ctx.Done().OnFire([done = ctx_done_] { done->Fire(); });
    }
  }

  void DevicePause() override { Pause(device_pause_, device_paused_, kEventDevicePaused); }
  void DeviceWake() override { Wake(device_pause_, device_paused_, kEventDeviceWake); }
  void NetworkPause() override { Pause(network_pause_, network_paused_, kEventNetworkPaused); }
  void NetworkWake() override { Wake(network_pause_, network_paused_, kEventNetworkWake); }

  bool IsDevicePaused() override { return device_paused_.load(); }
  bool IsNetworkPaused() override { return network_paused_.load(); }
  // The flags mirror the signals outside a transition; reading them keeps the
  // query lock-free and safe from inside a callback.
  bool IsPaused() override { return device_paused_.load() || network_paused_.load(); }

  CallbackHandle RegisterCallback(Callback callback) override {
    auto entry = std::make_shared<CallbackEntry>();
    entry->owner = this;
    entry->fn = std::move(callback);
    std::lock_guard lock(access_);
    entry->pos = callbacks_.insert(callbacks_.end(), entry);
    entry->linked = true;
    return entry;
  }

  void UnregisterCallback(const CallbackHandle& handle) override {
    if (!handle) return;
    std::lock_guard lock(access_);
    if (handle->owner != this || !handle->linked) return;
    callbacks_.erase(handle->pos);
    handle->linked = false;
  }

  void WaitActive() override {
    WaitSignal(Current(device_pause_), nullptr);
    WaitSignal(Current(network_pause_), nullptr);
  }

  bool WaitActive(runtime::Signal& stop) override {
    return WaitSignal(Current(device_pause_), &stop) && WaitSignal(Current(network_pause_), &stop);
  }

 private:
  std::shared_ptr<runtime::Signal> Current(const std::shared_ptr<runtime::Signal>& field) {
    std::lock_guard lock(signals_mu_);
    return field;
  }

  // False when stop (or the manager's context) ended the wait.
  bool WaitSignal(const std::shared_ptr<runtime::Signal>& active, runtime::Signal* stop) {
    if (active->Fired()) return true;
    runtime::SignalCase active_case(*active);
    runtime::SignalCase done_case(*ctx_done_);
    if (!stop) return runtime::Select({&active_case, &done_case}) == 0;
    runtime::SignalCase stop_case(*stop);
    return runtime::Select({&active_case, &done_case, &stop_case}) == 0;
  }

  void Pause(std::shared_ptr<runtime::Signal>& field, std::atomic<bool>& flag, int event) {
    std::lock_guard lock(access_);
    if (!field->Fired()) return;
    flag.store(true);
    {
      std::lock_guard s(signals_mu_);
      field = std::make_shared<runtime::Signal>();
    }
    Emit(event);
  }

  void Wake(std::shared_ptr<runtime::Signal>& field, std::atomic<bool>& flag, int event) {
    std::lock_guard lock(access_);
    if (field->Fired()) return;
    flag.store(false);
    field->Fire();
    Emit(event);
  }

  // Under access_. Stops at an element that left the list while it ran.
  void Emit(int event) {
    for (auto it = callbacks_.begin(); it != callbacks_.end();) {
      CallbackHandle entry = *it;
      entry->fn(event);
      if (!entry->linked) break;
      it = std::next(entry->pos);
    }
  }

  const std::shared_ptr<runtime::Signal> ctx_done_;
  std::mutex access_;
  std::mutex signals_mu_;
  std::shared_ptr<runtime::Signal> device_pause_;  // guarded by access_ (writes) and signals_mu_
  std::atomic<bool> device_paused_{false};
  std::shared_ptr<runtime::Signal> network_pause_;  // as device_pause_
  std::atomic<bool> network_paused_{false};
  std::list<CallbackHandle> callbacks_;  // guarded by access_
};

}  // namespace

runtime::Context WithDefaultManager(const runtime::Context& ctx) {
  if (FromContext<Manager>(ctx)) return ctx;
  std::shared_ptr<Manager> manager = std::make_shared<DefaultManager>(ctx);
  return ContextWith<Manager>(ctx, std::move(manager));
}

}  // namespace velkor::service::pause
