// The location probers' rounds and pools from the route observer: the
// observer's own probe round over a pool of its kind that the prober owns.
#pragma once

#include <memory>

#include "coordinator/observer/observer.h"
#include "coordinator/views/hooks.h"

namespace velkor::coordinator::views {

// A prober's pool; rounds still running keep it until they end.
struct ObserverPool final : ProbePool {
  std::shared_ptr<observer::RouteProbePool> pool;
  void CloseAll() override { pool->closeAll(); }
};

// Rounds on the observer's probe round; a pool not made by ObserverPools
// (or no observer) gives an empty round.
ProbeRoundFunc ObserverProbeRounds(std::weak_ptr<observer::RouteObserver> obs);
std::function<std::unique_ptr<ProbePool>()> ObserverPools(std::weak_ptr<observer::RouteObserver> obs);

}  // namespace velkor::coordinator::views
