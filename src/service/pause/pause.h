// The engine's two pause switches: the device (paused while the computer
// sleeps) and the network (paused while there is no default interface).
// Components wait for activity, query the state, or are told of each change.
#pragma once

#include <functional>
#include <memory>

#include "runtime/context.h"
#include "runtime/signal.h"

namespace velkor::service::pause {

// Event codes passed to callbacks.
inline constexpr int kEventDevicePaused = 0;
inline constexpr int kEventDeviceWake = 1;
inline constexpr int kEventNetworkPaused = 2;
inline constexpr int kEventNetworkWake = 3;

using Callback = std::function<void(int event)>;

// Names one registered callback. Handles of another manager, or of a callback
// already removed, are ignored by UnregisterCallback.
struct CallbackEntry;
using CallbackHandle = std::shared_ptr<CallbackEntry>;

class Manager {
 public:
  virtual ~Manager() = default;
  virtual void DevicePause() = 0;
  virtual void DeviceWake() = 0;
  virtual bool IsDevicePaused() = 0;
  virtual bool IsNetworkPaused() = 0;
  virtual bool IsPaused() = 0;
  virtual void NetworkPause() = 0;
  virtual void NetworkWake() = 0;
  // Callbacks run synchronously inside the transition, under the manager's
  // lock and in registration order: they must be brief and must not call
  // transitions or (un)register callbacks of the same manager.
  virtual CallbackHandle RegisterCallback(Callback callback) = 0;
  virtual void UnregisterCallback(const CallbackHandle& handle) = 0;
  // Blocks until the device and then the network are active, or until the
  // manager's context ends.
  virtual void WaitActive() = 0;
  // As WaitActive, also ended by stop (a closing component must not wait for
  // the network). False when stop ended the wait.
  virtual bool WaitActive(runtime::Signal& stop) = 0;
};

// The manager of ctx's registry, registering a new one (both switches active)
// when there is none. Returns the context to go on with.
runtime::Context WithDefaultManager(const runtime::Context& ctx);

}  // namespace velkor::service::pause
