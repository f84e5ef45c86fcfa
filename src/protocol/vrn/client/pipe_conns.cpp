// The pipe connections the router gets: the stream of a TCP game with its
// half-close linger, and the datagrams of a UDP game.
#include <algorithm>
#include <cstring>

#include "common/bufio/extended.h"
#include "common/exceptions/exceptions.h"
#include "data/records.h"
#include "protocol/vrn/client/relay_session.h"
#include "runtime/task.h"
#include "runtime/timer.h"

namespace velkor::protocol::vrn::client {

namespace ex = common::exceptions;

namespace {

// The count goes into the atomic lastRead_ and is later subtracted from a ticker time, so both
// must share one epoch and unit.
int64_t connNanos(runtime::Clock& clock) { return clock.Now().time_since_epoch().count(); }

Socksaddr asNetwork(Socksaddr a) { return a; }

}  // namespace

// vrnStreamConn

// A connection dropped without Close still ends its session: the readers
// hold the session and would otherwise run on.
vrnStreamConn::~vrnStreamConn() { session_->closePaths(); }

io::IoResult vrnStreamConn::Read(io::Bytes p) {
  io::IoResult r = session_->sess->Read(p);
  // Only delivered bytes count as activity, including those that arrive together with an error; an
  // empty read does not postpone the linger's end.
  if (r.n > 0) lastRead_.store(connNanos(runtime::ClockFrom(session_->carrier->context())));
  return r;
}

io::IoResult vrnStreamConn::Write(io::ConstBytes p) {
  if (writeClosed_.load()) return {0, ex::ErrNetClosed()};
  io::ConstBytes parts[1] = {p};
  return session_->sess->WriteBuffers(parts);
}

Error vrnStreamConn::Close() {
  session_->closePaths();
  return {};
}

Error vrnStreamConn::CloseWrite() {
  // The first caller starts the linger task; repeated calls find the flag set and return success
  // without a second one.
  if (writeClosed_.exchange(true)) return {};
  // The task's own reference keeps the connection alive, so after a half-close, dropping the last
  // outside reference does not run the destructor until the linger ends.
  auto self = shared_from_this();
  runtime::Go([self] { self->lingerAfterCloseWrite(); }, {.name = "relay-linger", .stack_size = runtime::kSmallStack});
  return {};
}

// Polls instead of re-arming a timer on each read. With a 10 s linger the period is min(2.5 s, 1
// s) = 1 s, so the close comes up to about one period late.
void vrnStreamConn::lingerAfterCloseWrite() {
  runtime::Clock& clock = runtime::ClockFrom(session_->carrier->context());
  const int64_t start = connNanos(clock);
  const auto period = std::min<runtime::Duration>(closeWriteLinger / 4, std::chrono::seconds(1));
  auto ticker = runtime::Ticker::New(clock, period);
  for (;;) {
    std::optional<runtime::MonoTime> at;
    runtime::SignalCase ended(session_->done);
    runtime::RecvCase<runtime::MonoTime> tick(ticker->C(), at);
    // Index 0 means the session ended by itself, so there is nothing left to close here.
    if (runtime::Select({&ended, &tick}) == 0 || !at) {
      ticker->Stop();
      return;
    }
    // Reads from before the half-close do not shorten the wait: with a 10 s linger, a read at 2 s
    // and a half-close at 60 s, the limit is 70 s; a read at 65 s moves it to 75 s.
    int64_t base = std::max(start, lastRead_.load());
    if (at->time_since_epoch().count() - base >= std::chrono::nanoseconds(closeWriteLinger).count()) break;
  }
  ticker->Stop();
  if (auto& logger = session_->carrier->logger()) {
    logger->DebugContext(session_->carrier->context(), "relay stream half-closed and idle ",
                         "10s", "; closing session");
  }
  session_->closePaths();
}

Socksaddr vrnStreamConn::LocalAddr() const { return {}; }
Socksaddr vrnStreamConn::RemoteAddr() const { return asNetwork(session_->carrier->metadata()->Destination); }
Error vrnStreamConn::SetDeadline(runtime::MonoTime t) { return session_->sess->SetDeadline(t); }
Error vrnStreamConn::SetReadDeadline(runtime::MonoTime t) { return session_->sess->SetReadDeadline(t); }
Error vrnStreamConn::SetWriteDeadline(runtime::MonoTime t) { return session_->sess->SetWriteDeadline(t); }

// vrnPacketConn

vrnPacketConn::~vrnPacketConn() {
  // This also runs after an explicit Close, so both calls are then made a second time.
  session_->closePaths();
  (void)upstream_->Close();
}

// The sender reported is the fixed reply_, not something read from the datagram; a failed read
// reports an empty address.
network::ReadFromResult vrnPacketConn::ReadFrom(io::Bytes p) {
  io::IoResult r = session_->sess->Read(p);
  if (r.err) return {r.n, {}, r.err};
  return {r.n, reply_, Error()};
}

// Reads straight into the buffer's free space and extends it only on success.
Result<Socksaddr> vrnPacketConn::ReadPacket(network::Buffer& buffer) {
  io::IoResult r = session_->sess->Read(buffer.FreeBytes());
  if (r.err) return r.err;
  (void)buffer.Extend(r.n);
  return reply_;
}

// The address argument is ignored: whatever the caller names, the datagram goes into this session.
io::IoResult vrnPacketConn::WriteTo(io::ConstBytes p, const Socksaddr&) {
  io::ConstBytes parts[1] = {p};
  return session_->sess->WriteBuffers(parts);
}

Error vrnPacketConn::WritePacket(network::BufferPtr buffer, const Socksaddr&) {
  io::ConstBytes parts[1] = {buffer->Bytes()};
  io::IoResult r = session_->sess->WriteBuffers(parts);
  // Released only after the write, because parts points into the buffer, and on failure too.
  buffer.Release();
  return r.err;
}

Error vrnPacketConn::Close() {
  session_->closePaths();
  // The caller sees only the upstream's close result.
  return upstream_->Close();
}

Socksaddr vrnPacketConn::LocalAddr() const { return {}; }
Socksaddr vrnPacketConn::RemoteAddr() const { return reply_; }
Error vrnPacketConn::SetDeadline(runtime::MonoTime t) { return session_->sess->SetDeadline(t); }
Error vrnPacketConn::SetReadDeadline(runtime::MonoTime t) { return session_->sess->SetReadDeadline(t); }
Error vrnPacketConn::SetWriteDeadline(runtime::MonoTime t) { return session_->sess->SetWriteDeadline(t); }

}  // namespace velkor::protocol::vrn::client
