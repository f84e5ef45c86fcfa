// Start stages and the routines that run components through one stage. The
// engine runs each stage over every component before the next begins, so a
// component can rely at a later stage on what the others did earlier.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/exceptions/error.h"
#include "common/upstream.h"
#include "runtime/clock.h"

namespace velkor::adapter {

struct StartStage {
  uint8_t value = 0;
  // The stage's name; any value outside the four stages is a programming
  // error and panics with "unknown stage".
  std::string String() const;
  auto operator<=>(const StartStage&) const = default;
};
inline constexpr StartStage StartStateInitialize{0};
inline constexpr StartStage StartStateStart{1};
inline constexpr StartStage StartStatePostStart{2};
inline constexpr StartStage StartStateStarted{3};
inline constexpr StartStage kListStartStages[] = {StartStateInitialize, StartStateStart, StartStatePostStart,
                                                  StartStateStarted};

// Staged start and close. Start is called once per stage in increasing order;
// Close once, also after a failed start.
class Lifecycle {
 public:
  virtual ~Lifecycle() = default;
  virtual Error Start(StartStage stage) = 0;
  virtual Error Close() = 0;
};

// An internal service of the engine (the coordinator, for one).
class LifecycleService : public Lifecycle {
 public:
  virtual std::string Name() const = 0;
};

// Parameterless steps of components without the staged contract, found at
// run time by LegacyStart.
class PreStarter {
 public:
  virtual ~PreStarter() = default;
  virtual Error PreStart() = 0;
};
class SimpleStarter {
 public:
  virtual ~SimpleStarter() = default;
  virtual Error Start() = 0;
};
class PostStarter {
 public:
  virtual ~PostStarter() = default;
  virtual Error PostStart() = 0;
};

class SimpleLifecycle : public SimpleStarter {
 public:
  virtual Error Close() = 0;
};

// Where the slow-start lines are timed and written: the system clock and
// standard output unless a test gives its own.
struct StartReporter {
  runtime::Clock* clock = nullptr;
  std::FILE* out = nullptr;
};

// A step of 100 ms or more prints "startup: core <stage> <name> <ms>ms".
inline constexpr auto kSlowStartThreshold = std::chrono::milliseconds(100);

// Starts each component at the stage, in order; the first error is returned
// unchanged and later components are not started.
Error Start(StartStage stage, const std::vector<std::shared_ptr<Lifecycle>>& components,
            const StartReporter& reporter = {});
// The same for named services; the error is wrapped as "<stage> <name>".
Error StartNamed(StartStage stage, const std::vector<std::shared_ptr<LifecycleService>>& services,
                 const StartReporter& reporter = {});

namespace detail {
template <class T>
Error LegacyStartFound(T* component, StartStage stage) {
  if (auto* lc = common::Cast<Lifecycle>(component)) return lc->Start(stage);
  if (stage == StartStateInitialize) {
    if (auto* s = common::Cast<PreStarter>(component)) return s->PreStart();
  } else if (stage == StartStateStart) {
    if (auto* s = common::Cast<SimpleStarter>(component)) return s->Start();
  } else if (stage == StartStateStarted) {
    // The parameterless post-start step runs at "finish-start"; at
    // "post-start" such a component gets no call.
    if (auto* s = common::Cast<PostStarter>(component)) return s->PostStart();
  }
  return {};
}
}  // namespace detail

// Starts a component that may or may not have the staged contract.
template <class T>
Error LegacyStart(T* component, StartStage stage) {
  if (component == nullptr) return {};
  return detail::LegacyStartFound(component, stage);
}
template <class T>
Error LegacyStart(const std::shared_ptr<T>& component, StartStage stage) {
  return LegacyStart(component.get(), stage);
}

}  // namespace velkor::adapter
