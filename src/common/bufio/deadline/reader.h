// Emulated read deadlines for sources that cannot stop a read under way. Each
// source read runs on a background task; the caller stops waiting when the
// deadline passes, and the bytes that arrive afterwards wait for the next
// read, before anything newer. Nothing read from the source is dropped.
//
// One task at a time reads through a Reader; at most one background read is
// in flight, and the reading task alone tracks it: a read counts as out until
// its result is taken. SetReadDeadline may come from any task.
#pragma once

#include <atomic>
#include <memory>

#include "common/buf/buffer.h"
#include "common/exceptions/error.h"
#include "common/io/io.h"
#include "common/network/upstream.h"
#include "common/object.h"
#include "common/pipe/deadline.h"
#include "runtime/chan.h"
#include "runtime/clock.h"

namespace velkor::common::bufio::deadline {

// A connection that answers true cannot enforce read deadlines itself.
class WithoutReadDeadline {
 public:
  virtual ~WithoutReadDeadline() = default;
  virtual bool NeedAdditionalReadDeadline() const = 0;
};

// The answer of the first layer along the chain (the value itself first)
// that has WithoutReadDeadline, following UpstreamReader, then Upstream.
bool NeedAdditionalReadDeadline(const Object* value);

class Reader final : public io::Reader,
                     public network::ExtendedReader,
                     public network::WithUpstreamReader,
                     public network::ReaderWithUpstream {
 public:
  explicit Reader(std::shared_ptr<io::Reader> source, runtime::Clock& clock = runtime::SystemClock());
  ~Reader() override;

  io::IoResult Read(io::Bytes p) override;
  // Appends behind the buffer's end, never past its capacity.
  Error ReadBuffer(buf::Buffer& buffer) override;
  // The source's own deadline is not touched. MonoTime{} clears.
  Error SetReadDeadline(runtime::MonoTime t);
  // True only when idle (no read in flight, nothing pending) and no deadline is set.
  bool ReaderReplaceable() const override;
  Object* UpstreamReader() const override { return state_->source.get(); }

 private:
  struct Result {
    buf::BufferPtr buffer;
    Error err;
  };
  // Shared with the background read, which may outlive the reader.
  struct State {
    std::shared_ptr<io::Reader> source;
    runtime::Chan<Result> result{1};
  };

  // Waits for a result, starting a background read of up to length bytes
  // when none is in flight. Empty with the time-out error when the deadline
  // fired first.
  std::optional<Result> Next(size_t length, Error& err);
  void Start(size_t length);

  std::shared_ptr<State> state_;
  // Cleared when the result is taken, not when the task ends, so the answer of
  // ReaderReplaceable does not depend on how fast the task gets to its end.
  std::atomic<bool> in_flight_{false};
  std::atomic<int64_t> deadline_{0};
  pipe::Deadline pipe_deadline_;
};

}  // namespace velkor::common::bufio::deadline
