// The heads of new TCP streams, read without a task per stream: one task
// waits on every stream still in its head (epoll) and hands each one on once
// its head is whole (scanStreamHead), the stream ended or failed. Until then
// a stream holds a descriptor and a few hundred bytes, never a thread.
//
// Bounds: a head has `timeout` from its arrival (then the stream is closed
// with "i/o timeout"); one source (an IPv4 address, an IPv6 /64) has at most
// `per_source` heads at once, further streams from it are closed at once; at
// most `max_pending` heads wait in all, and a new one then closes the
// oldest, so that streams that finish their head in a round trip keep
// getting through.
//
// mu_ guards the tables; `done` and the close callbacks run on the task,
// outside it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "adapter/adapter.h"
#include "common/socket/socket.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/signal.h"

namespace velkor::protocol::vrn::server {

struct streamHead {
  runtime::Context ctx;
  std::shared_ptr<adapter::Conn> conn;
  adapter::InboundContext metadata;
  adapter::CloseHandler on_close;
  std::vector<uint8_t> bytes;  // all that was read
};

struct headLimits {
  runtime::Duration timeout = std::chrono::seconds(5);
  size_t per_source = 32;
  size_t max_pending = 1024;
};

class headReader : public std::enable_shared_from_this<headReader> {
 public:
  // Runs on the reader's task; the stream is no longer watched then.
  using Done = std::function<void(streamHead head)>;
  // None when its task cannot start.
  static std::shared_ptr<headReader> New(headLimits limits, Done done, runtime::Clock& clock = runtime::SystemClock());
  ~headReader();

  // False, with nothing taken, for a stream that is no socket: the caller
  // reads that one itself. A stream refused by the bounds is closed here.
  bool Add(streamHead&& head);
  // Closes every waiting stream and ends the task; from another task it
  // waits for that end.
  void Close();

  size_t Pending();
  // Streams closed by the bounds: over the per-source limit, evicted, timed out.
  uint64_t Refused() const { return refused_.load(); }

  using SourceKey = std::array<uint8_t, 9>;
  static SourceKey KeyOf(const common::metadata::Socksaddr& source);

 private:
  struct Entry {
    streamHead head;
    std::shared_ptr<common::socket::StreamConn> socket;
    runtime::MonoTime deadline;
    SourceKey key;
    int fd = -1;
  };
  headReader(headLimits limits, Done done, runtime::Clock& clock, int epoll, int wake);
  void Run();
  // Reads what the socket has; true when the head is done with.
  bool ReadSome(Entry& e);
  // Takes the entry out of the tables (under mu_).
  Entry Remove(uint64_t id);
  void Refuse(Entry e, const Error& why);
  void ArmLocked();
  void Wake();

  const headLimits limits_;
  const Done done_;
  runtime::Clock& clock_;
  const int epoll_, wake_;
  std::mutex mu_;
  bool closed_ = false;
  uint64_t next_id_ = 1;
  std::unordered_map<uint64_t, Entry> entries_;
  std::multimap<runtime::MonoTime, uint64_t> deadlines_;  // also the arrival order
  std::map<SourceKey, size_t> per_source_;
  runtime::TimerId timer_ = 0;
  runtime::MonoTime timer_at_{};
  std::atomic<bool> fired_{false};
  std::thread::id run_thread_;  // under mu_
  runtime::Signal finished_;
  std::atomic<uint64_t> refused_{0};
};

}  // namespace velkor::protocol::vrn::server
