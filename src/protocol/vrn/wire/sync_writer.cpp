/*
 * Writes whole frames to one stream, or hands them to a sink when the writer was made on one. On a
 * stream, writeFrame writes on the caller's task under mu_, while enqueueThen passes the frame
 * through a bounded queue to writeLoop, which calls writeFrame in turn. Both close and closeWrite
 * go through close_once_, so the first reason stays; err_ is set before closed_, and done_ then
 * ends the loop.
 */
#include "protocol/vrn/wire/sync_writer.h"

#include "common/exceptions/exceptions.h"
#include "common/network/conn.h"
#include "common/network/handshake.h"
#include "protocol/vrn/wire/wire.h"
#include "runtime/task.h"

namespace velkor::protocol::vrn::wire {

namespace io = common::io;

std::shared_ptr<syncWriter> syncWriter::New(std::shared_ptr<io::Writer> w, runtime::Duration write_timeout) {
  return std::shared_ptr<syncWriter>(new syncWriter(std::move(w), write_timeout));
}

// w_ is null in this mode, so each path has to test sink_ before it touches w_.
std::shared_ptr<syncWriter> syncWriter::NewOnSink(std::shared_ptr<frameSink> sink) {
  return std::shared_ptr<syncWriter>(new syncWriter(nullptr, runtime::Duration{}, std::move(sink)));
}

syncWriter::syncWriter(std::shared_ptr<io::Writer> w, runtime::Duration write_timeout, std::shared_ptr<frameSink> sink)
    : w_(std::move(w)), sink_(std::move(sink)), write_timeout_(write_timeout) {}

bool syncWriter::putOnSink(std::vector<uint8_t> frame, std::function<void()> sent) {
  if (err()) return false;
  if (sink_->put(std::move(frame), std::move(sent))) return true;
  // The sink may also refuse because the writer closed after the check above; that is not counted
  // as a drop.
  if (!err()) dropped_.fetch_add(1, std::memory_order_relaxed);
  return false;
}

Error syncWriter::err() const {
  return closed_.load(std::memory_order_acquire) ? err_ : Error();
}


io::IoResult syncWriter::Write(std::span<const uint8_t> bytes) {
  if (sink_) {
    if (putOnSink({bytes.begin(), bytes.end()}, nullptr)) return {bytes.size(), {}};
    Error e = err();
    return {0, e ? e : common::exceptions::ErrShortWrite()};
  }
  std::lock_guard lock(mu_);
  // Whole, even from a writer that takes less per call.
  Error err = writeAll(*w_, bytes);
  return {err ? 0 : bytes.size(), err};
}

Error syncWriter::SetWriteDeadline(runtime::MonoTime t) {
  if (sink_) return {};
  if (auto* c = dynamic_cast<common::network::AbstractConn*>(w_.get())) return c->SetWriteDeadline(t);
  return {};
}

Error syncWriter::writeFrame(std::span<const uint8_t> frame) {
  if (Error e = err()) return e;
  if (sink_) {
    if (putOnSink({frame.begin(), frame.end()}, nullptr)) return {};
    Error e = err();
    return e ? e : common::exceptions::ErrShortWrite();
  }
  std::lock_guard lock(mu_);
  // Checked again because the writer may have closed while this call waited for mu_; closeWrite
  // relies on it to let no frame follow the half-close.
  if (Error e = err()) return e;
  if (auto* c = dynamic_cast<common::network::AbstractConn*>(w_.get())) {
    (void)c->SetWriteDeadline(runtime::SystemClock().Now() + write_timeout_);
  }
  Error e = writeAll(*w_, frame);
  // A failed write may have left part of a frame on the stream, so nothing more may follow it.
  // close does not take mu_, which is held here.
  if (e) close(e);
  return e;
}

bool syncWriter::enqueueThen(std::vector<uint8_t> frame, std::function<void()> sent) {
  if (sink_) return putOnSink(std::move(frame), std::move(sent));
  if (err()) return false;
  std::call_once(start_once_, [this] {
    queue_ = std::make_unique<runtime::Chan<queuedFrame>>(kSyncWriterQueue);
    queue_ready_.store(queue_.get(), std::memory_order_release);
    // queue_ready_ is set before the task starts, since writeLoop dereferences it at once.
    runtime::Go([self = shared_from_this()] { self->writeLoop(); }, {.name = "vrn-leg-write"});
  });
  queuedFrame f{std::move(frame), std::move(sent)};
  if (queue_ready_.load(std::memory_order_acquire)->TrySend(f)) return true;
  if (!err()) dropped_.fetch_add(1, std::memory_order_relaxed);
  return false;
}

void syncWriter::writeLoop() {
  auto& queue = *queue_ready_.load(std::memory_order_acquire);
  for (;;) {
    std::optional<queuedFrame> f;
    runtime::RecvCase<queuedFrame> next(queue, f);
    runtime::SignalCase closed(done_);
    // Frames still queued at this point are discarded, and their sent callbacks never run.
    if (runtime::Select({&closed, &next}) == 0 || !f) return;
    if (writeFrame(f->frame)) return;
    if (f->sent) f->sent();
  }
}

void syncWriter::close(const Error& reason) {
  std::call_once(close_once_, [&] {
    err_ = reason ? reason : ErrTCPCarrierClosed();
    closed_.store(true, std::memory_order_release);
    done_.Fire();
    if (sink_) {
      sink_->shut(false);
    } else if (auto* c = dynamic_cast<common::Closer*>(w_.get())) {
      (void)c->Close();
    }
  });
}

Error syncWriter::closeWrite() {
  // Under mu_: a frame being written goes out whole first, none after.
  std::lock_guard lock(mu_);
  bool first = false;
  std::call_once(close_once_, [&] {
    err_ = ErrTCPCarrierClosed();
    closed_.store(true, std::memory_order_release);
    done_.Fire();
    first = true;
  });
  // call_once returns only after the winning call has finished, so err_ is already set here.
  if (!first) return err_;
  if (sink_) {
    sink_->shut(true);
    return {};
  }
  return common::network::CloseWrite(w_.get());
}

}  // namespace velkor::protocol::vrn::wire
