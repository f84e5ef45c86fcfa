// The writer of a TCP leg, used by both ends of the tunnel. Whole frames go
// out under one mutex, so a frame or the authentication block is never split
// by another write. The datagram path queues frames without waiting (256
// places, one writer task started on first use); a frame that does not fit is
// dropped and counted. The first failed write closes the writer, and its
// stream, for good; every later write returns that error. A writer made on
// a sink (NewOnSink) hands each frame to the sink's owner instead, which
// writes it without a task of its own (the relay's carriers, on its loops).
//
// mu_ is held for each whole write and guards nothing else; the closed
// flag, reported_ and dropped_ are atomics read without it. The writer task holds a shared
// pointer to the writer until `done` is raised, so the owner must close it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "common/exceptions/error.h"
#include "common/io/io.h"
#include "runtime/chan.h"
#include "runtime/clock.h"
#include "runtime/signal.h"

namespace velkor::protocol::vrn::wire {

// Where a writer made with NewOnSink puts its frames: an owner that writes
// them itself, as an I/O loop's carrier does, instead of a task of the
// writer's. Calls never wait.
class frameSink {
 public:
  virtual ~frameSink() = default;
  // False when the frame does not fit (dropped, counted by the writer).
  virtual bool put(std::vector<uint8_t> frame, std::function<void()> sent) = 0;
  // The writer closed: with write_only, after what was put (a half-close
  // once it is out), else at once with the stream.
  virtual void shut(bool write_only) = 0;
};

// The write time-out every creator of a leg writer gives it.
inline constexpr runtime::Duration tcpLegWriteTimeout = std::chrono::seconds(5);
inline constexpr size_t kSyncWriterQueue = 256;

class syncWriter final : public std::enable_shared_from_this<syncWriter> {
 public:
  // w is the leg's stream; its deadlines and Close are used when it has them.
  static std::shared_ptr<syncWriter> New(std::shared_ptr<common::io::Writer> w,
                                         runtime::Duration write_timeout = tcpLegWriteTimeout);
  // Every write is queued to sink, which owns the stream and its write
  // time-out; nothing waits, and the writer starts no task. The sink
  // reports a failed write with close.
  static std::shared_ptr<syncWriter> NewOnSink(std::shared_ptr<frameSink> sink);
  syncWriter(const syncWriter&) = delete;
  syncWriter& operator=(const syncWriter&) = delete;

  // One plain write, without deadline or framing (the authentication block);
  // on a sink, queued.
  common::io::IoResult Write(std::span<const uint8_t> bytes);
  Error SetWriteDeadline(runtime::MonoTime t);
  // One whole frame now, on the caller's task, within the write time-out;
  // on a sink, queued (a full queue fails it).
  Error writeFrame(std::span<const uint8_t> frame);
  // Queues a frame without waiting; `sent` runs once it was written whole.
  // False when the writer is closed or the queue is full (counted).
  bool enqueueThen(std::vector<uint8_t> frame, std::function<void()> sent = nullptr);
  // Once: stores the reason, raises `done` and closes the stream.
  void close(const Error& reason);
  // Ends the writer like close, after the write in progress, but half-closes
  // the stream instead of closing it: the peer reads every frame written
  // before, then the end. Closing the stream stays with its owner.
  Error closeWrite();

  // The error that closed the writer; empty while open.
  Error err() const;
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  // True for the one caller that claims the report of the writer's failure.
  bool claimReport() { return !reported_.exchange(true); }
  runtime::Signal& done() { return done_; }

 private:
  struct queuedFrame {
    std::vector<uint8_t> frame;
    std::function<void()> sent;
  };

  syncWriter(std::shared_ptr<common::io::Writer> w, runtime::Duration write_timeout,
             std::shared_ptr<frameSink> sink = nullptr);
  bool putOnSink(std::vector<uint8_t> frame, std::function<void()> sent);
  void writeLoop();

  std::mutex mu_;  // held for each whole write
  const std::shared_ptr<common::io::Writer> w_;
  const std::shared_ptr<frameSink> sink_;  // or a sink instead of w_
  const runtime::Duration write_timeout_;
  std::once_flag start_once_;
  std::unique_ptr<runtime::Chan<queuedFrame>> queue_;  // set once, under start_once_
  std::atomic<runtime::Chan<queuedFrame>*> queue_ready_{nullptr};
  std::once_flag close_once_;
  runtime::Signal done_;
  // err_ is written once, before closed_ is set, and read only after it.
  std::atomic<bool> closed_{false};
  Error err_;
  std::atomic<bool> reported_{false};
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace velkor::protocol::vrn::wire
