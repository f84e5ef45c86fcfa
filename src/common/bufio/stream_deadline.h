// The deadline of one two-way stream: it ends when neither direction moved a
// byte for the idle time-out, or, once one direction has ended, when the
// other moved none for the half-close time-out. A peer that leaves a stream
// open and silent, or that closes its side while the far end never answers,
// then holds nothing for long.
//
// Nothing runs per byte but a clock read and a store (the copies call the
// counter for each piece they move); one timer per stream looks at the last
// activity when it falls due and either ends the stream or sets itself
// again for what is left. No task of its own.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "common/bufio/stream_timeouts.h"
#include "common/network/upstream.h"
#include "runtime/clock.h"

namespace velkor::common::bufio {

class StreamDeadline final : public std::enable_shared_from_this<StreamDeadline> {
 public:
  // expire runs at most once, on the clock's timer thread: it must be brief
  // (closing both ends is).
  static std::shared_ptr<StreamDeadline> Start(runtime::Clock& clock, StreamTimeouts timeouts,
                                               std::function<void()> expire);
  ~StreamDeadline();
  StreamDeadline(const StreamDeadline&) = delete;
  StreamDeadline& operator=(const StreamDeadline&) = delete;

  // Bytes moved, in either direction.
  void Touch();
  // A counter for the copies that calls Touch.
  network::CountFunc Counter();
  // One direction ended: the other has the half-close time-out from now
  // (the idle one when that is zero). A second call stops the deadline.
  void DirectionEnded();
  // Both ended, or the stream closed otherwise: nothing expires any more.
  void Stop();
  bool Expired() const { return expired_.load(); }

 private:
  StreamDeadline(runtime::Clock& clock, StreamTimeouts timeouts, std::function<void()> expire);
  runtime::Duration LimitLocked() const;
  void ArmLocked(runtime::MonoTime at);
  void Due();

  runtime::Clock& clock_;
  const StreamTimeouts timeouts_;
  std::function<void()> expire_;
  std::atomic<int64_t> last_;  // the last activity, clock nanoseconds
  std::atomic<bool> expired_{false};
  std::mutex mu_;
  runtime::TimerId timer_ = 0;  // guarded by mu_
  int ended_ = 0;               // directions ended; guarded by mu_
  bool stopped_ = false;        // guarded by mu_
};

}  // namespace velkor::common::bufio
