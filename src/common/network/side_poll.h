// Work that a task of its own would otherwise be woken for, run instead on a
// busy task's loop between its own reads: one task then serves both, and a
// datagram that comes while it runs costs no thread hand-off. The host waits
// on Fd() beside its own descriptor and calls RunOnce when either is ready.
#pragma once

namespace velkor::common::network {

class SidePoll {
 public:
  virtual ~SidePoll() = default;
  // True when this caller now hosts the work (one host at a time); the
  // work's own task stays parked until Release.
  virtual bool Claim() = 0;
  // Readable while work waits.
  virtual int Fd() const = 0;
  // One round of what is ready, never waiting; true when there was any.
  virtual bool RunOnce() = 0;
  // The host stops: the work goes back to its own task.
  virtual void Release() = 0;
};

}  // namespace velkor::common::network
