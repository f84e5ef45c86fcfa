// When a relay session's refresh runs. Callers say what they want: a
// coalesced refresh (scheduleRefresh), one spread over the next second, one
// 31 s later, one once the redial back-off is over, or the no-path redial;
// only this part arms the timers and runs the coalescer.
//
// The coalescer is one task per session: a request (room for one) starts a
// 500 ms wait that every further request restarts; when it runs out, the
// session's refresh runs on this task, so coalesced refreshes never overlap.
// A request that comes while a refresh runs waits and starts the next wait.
// Every timer holds the session weakly. The stamps are atomics; redials has
// its own lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "protocol/vrn/client/leg_health.h"
#include "runtime/chan.h"

namespace velkor::protocol::vrn::client {

class vrnRelayConn;

inline constexpr runtime::Duration kRefreshCoalesce = std::chrono::milliseconds(500);
inline constexpr runtime::Duration kNoPathRedialEvery = std::chrono::seconds(2);

class refreshScheduler {
 public:
  explicit refreshScheduler(vrnRelayConn& session) : s_(session) {}

  // Once per session, after the session's refresh is set: the coalescer task.
  void startRefreshCoalescer();
  // A request for a coalesced refresh; never blocks. Lost before the
  // coalescer runs and after the session's end.
  void scheduleRefresh();
  // scheduleRefresh after a random delay below 1 s.
  void scheduleRefreshSpread();
  // At most once per 30 s: scheduleRefresh 31 s later.
  void refreshLater();
  // scheduleRefresh once the redial back-off is over, 50 ms after it; one
  // pending at a time.
  void redialLater();
  // At most one refresh of a session left without a path per 2 s, on a task
  // of its own.
  void redialNoPath();

  // The leg redial back-off after legs that died young.
  legRedials redials;
  std::atomic<int64_t> lastNoPathRedial{0};    // clock nanoseconds; 0: never
  std::atomic<uint64_t> refreshRequests{0};    // requests offered, for tests
  std::atomic<uint64_t> coalescerSignals{0};   // signals the coalescer took, for tests
  std::atomic<uint64_t> refreshesRun{0};       // refreshes the coalescer ran, for tests

 private:
  void coalesceRefreshes();

  vrnRelayConn& s_;
  std::once_flag once_;
  std::atomic<bool> coalescing_{false};  // ch_ takes requests
  runtime::Chan<int> ch_{1};
  std::atomic<int64_t> refreshLaterAt_{0};  // clock nanoseconds: no new arm before
};

}  // namespace velkor::protocol::vrn::client
