// The authenticated "VRN" streams on the I/O loops. A stream is a record
// of its connection's loop (the pipe session's, so that a carrier's frames,
// the session they feed and its downlinks run on one thread): it waits for
// the mode byte, then either reads carrier frames and writes the downlink
// frames queued to it, or hands a plain stream on to be routed.
//
// The record belongs to its loop's thread; other threads reach it only
// through Post (a frame queued, the writer closed). The inbound holds every
// record until it ends, so Close can end them all.
#include <sys/socket.h>
#include <sys/uio.h>

#include <climits>
#include <deque>

#include "common/bufio/stream_deadline.h"
#include "common/exceptions/exceptions.h"
#include "common/socket/socket.h"
#include "protocol/vrn/server/inbound.h"
#include "protocol/vrn/wire/wire.h"
#include "runtime/task.h"

namespace velkor::protocol::vrn::server {

namespace exceptions = common::exceptions;
namespace ioloop = common::ioloop;

namespace {

// The most a read takes: a whole frame and its length, so a frame that
// came whole is handed on in place.
constexpr size_t kReadRoom = 2 + wire::kMaxFrameBody;
// Frames one send call takes.
constexpr size_t kWriteBatch = 64;

// Plain streams are dialed on a few threads that come and go with the work:
// a slow dial holds up no other stream and no loop. Never destroyed, as
// their jobs may outlive any inbound.
runtime::Workers& DialWorkers() {
  static auto* w = new runtime::Workers({.name = "vrn-dial", .stack_size = runtime::kSmallStack});
  return *w;
}

// The loop thread's read buffer, made on first use (a thread-local array
// would be part of every thread's TLS).
uint8_t* Scratch() {
  thread_local std::unique_ptr<uint8_t[]> b;
  if (!b) b.reset(new uint8_t[kReadRoom]);
  return b.get();
}

}  // namespace

class Inbound::streamRecord final : public ioloop::Watcher, public std::enable_shared_from_this<streamRecord> {
 public:
  streamRecord(std::weak_ptr<Inbound> in, ioloop::Loop& loop, runtime::Context ctx,
               std::shared_ptr<adapter::Conn> conn, std::shared_ptr<common::socket::StreamConn> sock,
               adapter::InboundContext metadata, adapter::CloseHandler on_close, streamIntake intake,
               std::vector<uint8_t> ahead, runtime::Duration idle)
      : in_(std::move(in)),
        loop_(loop),
        ctx_(std::move(ctx)),
        conn_(std::move(conn)),
        sock_(std::move(sock)),
        metadata_(std::move(metadata)),
        on_close_(std::move(on_close)),
        intake_(std::move(intake)),
        buf_(std::move(ahead)),
        idle_limit_(idle) {
    idle_.SetCallback([this] { IdleDue(); });
    write_due_.SetCallback([this] { WriteDue(); });
    flush_.owner = this;
    release_.owner = this;
  }

  // On the loop.
  void Begin() {
    ref_ = sock_->HoldForLoop();
    if (!ref_) return End(exceptions::ErrNetClosed());
    fd_ = sock_->RawFd();
    if (Error err = loop_.Watch(fd_, EPOLLIN | EPOLLRDHUP, this, &id_)) return End(err);
    watched_ = true;
    mask_ = EPOLLIN | EPOLLRDHUP;
    last_ = loop_.Now();
    if (idle_limit_ > runtime::Duration::zero()) loop_.Arm(idle_, last_ + idle_limit_);
    // The head's read may have brought the mode and frames already.
    TakeKept(false);
    if (!ended_) Update();
  }

  // Any thread: ends the stream (the inbound closing).
  void Stop() {
    loop_.Post([self = shared_from_this()] { self->End(exceptions::ErrNetClosed()); });
  }

  // The writer's sink: its frames are written by the record, on its loop.
  class sink final : public wire::frameSink {
   public:
    explicit sink(std::weak_ptr<streamRecord> r) : r_(std::move(r)) {}
    bool put(std::vector<uint8_t> frame, std::function<void()> sent) override {
      auto r = r_.lock();
      return r && r->Put(std::move(frame), std::move(sent));
    }
    void shut(bool write_only) override {
      if (auto r = r_.lock()) r->Shut(write_only);
    }

   private:
    const std::weak_ptr<streamRecord> r_;
  };

  void OnEvents(uint32_t events) override {
    if (ended_) return;
    if (sock_->Closed()) return End(exceptions::ErrNetClosed());
    if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) && !out_.empty() && !Flush()) return;
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) ReadSome();
    if (!ended_) Update();
  }

 private:
  struct frame {
    std::vector<uint8_t> bytes;
    std::function<void()> sent;
  };
  struct hook final : ioloop::RoundHook {
    streamRecord* owner = nullptr;
    bool release = false;
    void OnRoundEnd() override {
      if (release) {
        owner->Release();
      } else {
        owner->OnFlush();
      }
    }
  };

  void ReadSome() {
    uint8_t* scratch = Scratch();
    for (int i = 0; i < 4 && !ended_ && !eof_; i++) {
      ssize_t n = ::read(fd_, scratch, kReadRoom);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) break;
        return End(exceptions::Errno(errno));
      }
      if (n == 0) {
        eof_ = true;
        break;
      }
      if (buf_.empty()) {
        // Whole frames are handed on from the loop's buffer; only a frame's
        // beginning is kept.
        const size_t used = Consume(std::span<uint8_t>(scratch, size_t(n)), false);
        if (ended_) return;
        buf_.assign(scratch + used, scratch + n);
      } else {
        buf_.insert(buf_.end(), scratch, scratch + n);
        TakeKept(false);
      }
      if (size_t(n) < kReadRoom) break;
    }
    if (!ended_ && eof_) TakeKept(true);
  }

  void TakeKept(bool ended) {
    const size_t used = Consume(buf_, ended);
    if (ended_) return;
    buf_.erase(buf_.begin(), buf_.begin() + std::ptrdiff_t(used));
    // An idle carrier holds no buffer.
    if (buf_.empty()) std::vector<uint8_t>().swap(buf_);
  }

  // Acts on data, what was read and not yet acted on; ended: the stream's
  // end came after it. How much of it was used.
  size_t Consume(std::span<uint8_t> data, bool ended) {
    if (ended_) return 0;
    auto in = in_.lock();
    if (!in) {
      End(exceptions::ErrNetClosed());
      return 0;
    }
    size_t at = 0;
    if (state_ == state::kMode) {
      auto taken = takeStreamMode(intake_, data, ended, [&](std::string_view level, const std::string& line) {
        in->log(ctx_, level, line);
      });
      if (!taken) return 0;
      at = *taken;
      if (intake_.kind == streamKind::kPlain) {
        HandOff(*in, data.subspan(at));
        return data.size();
      }
      writer_ = in->startCarrier(conn_, metadata_.Source, intake_, std::make_shared<sink>(weak_from_this()));
      if (!writer_) {
        End({});
        return 0;
      }
      connection_ = intake_.auth.connection;
      state_ = state::kCarrier;
    }
    while (!ended_ && data.size() - at >= 2) {
      const size_t len = (size_t(data[at]) << 8) | data[at + 1];
      if (len == 0) {
        End(wire::ErrInvalidFrameLength());
        return 0;
      }
      if (data.size() - at < 2 + len) break;
      last_ = loop_.Now();
      in->intake_->handleRelayPacket(data.subspan(at + 2, len), nullptr, writer_);
      at += 2 + len;
    }
    if (ended && !ended_) End(at == data.size() ? Error() : exceptions::ErrUnexpectedEOF());
    return at;
  }

  // A plain stream leaves the record's watch: it is routed and dialed on a
  // worker, and the connection manager carries it on this loop.
  void HandOff(Inbound& in, std::span<const uint8_t> ahead) {
    Unwatch();
    handed_off_ = true;
    in.routePlain(ctx_, std::move(conn_), std::move(metadata_), std::move(on_close_), intake_,
                  {ahead.begin(), ahead.end()}, &loop_);
    End({});
  }

  // Any thread.
  bool Put(std::vector<uint8_t> bytes, std::function<void()> sent) {
    if (queued_.fetch_add(1) >= wire::kSyncWriterQueue) {
      queued_.fetch_sub(1);
      return false;
    }
    if (loop_.InLoop()) {
      Queue({std::move(bytes), std::move(sent)});
      return true;
    }
    loop_.Post([self = shared_from_this(), f = frame{std::move(bytes), std::move(sent)}]() mutable {
      self->Queue(std::move(f));
    });
    return true;
  }

  void Queue(frame f) {
    if (ended_ || shut_write_) {
      queued_.fetch_sub(1);
      return;
    }
    out_.push_back(std::move(f));
    // Every frame of a round leaves in one send at its end.
    loop_.AtRoundEnd(flush_);
  }

  void OnFlush() {
    if (ended_ || out_.empty()) return;
    if (!Flush()) return;
    Update();
  }

  // False once ended.
  bool Flush() {
    bool moved = false;
    while (!out_.empty()) {
      iovec iov[kWriteBatch];
      size_t n = 0;
      for (auto it = out_.begin(); it != out_.end() && n < kWriteBatch; ++it, ++n) {
        const size_t skip = n == 0 ? sent_ : 0;
        iov[n] = {it->bytes.data() + skip, it->bytes.size() - skip};
      }
      msghdr m{};
      m.msg_iov = iov;
      m.msg_iovlen = n;
      ssize_t w = ::sendmsg(fd_, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) break;
        const Error err = exceptions::Errno(errno);
        if (writer_) writer_->close(err);
        End(err);
        return false;
      }
      moved = moved || w > 0;
      size_t left = size_t(w);
      while (left > 0 && !out_.empty()) {
        frame& f = out_.front();
        const size_t rest = f.bytes.size() - sent_;
        if (left < rest) {
          sent_ += left;
          break;
        }
        left -= rest;
        sent_ = 0;
        auto done = std::move(f.sent);
        out_.pop_front();
        queued_.fetch_sub(1);
        if (done) done();
      }
    }
    if (out_.empty()) {
      loop_.Disarm(write_due_);
      if (shut_write_) (void)::shutdown(fd_, SHUT_WR);
    } else if (moved || !write_due_.Armed()) {
      // Each frame has the write time-out to leave, counted from the last
      // progress.
      loop_.Arm(write_due_, loop_.Now() + wire::tcpLegWriteTimeout);
    }
    return true;
  }

  void WriteDue() {
    if (ended_ || out_.empty()) return;
    const Error err = exceptions::ErrIOTimeout();
    if (writer_) writer_->close(err);
    End(err);
  }

  // Any thread.
  void Shut(bool write_only) {
    loop_.Post([self = shared_from_this(), write_only] {
      if (self->ended_) return;
      if (!write_only) return self->End({});
      self->shut_write_ = true;
      if (self->out_.empty()) (void)::shutdown(self->fd_, SHUT_WR);
    });
  }

  void IdleDue() {
    if (ended_ || idle_limit_ <= runtime::Duration::zero()) return;
    const runtime::MonoTime due = last_ + idle_limit_;
    if (loop_.Now() < due) {
      loop_.Arm(idle_, due);
      return;
    }
    // No frame (or no mode byte) for the idle time-out: its client keeps a
    // live carrier warm far more often.
    End(exceptions::Cause(exceptions::ErrIOTimeout(), "stream closed: nothing moved within its time-out"));
  }

  void Update() {
    uint32_t m = eof_ ? 0 : EPOLLIN | EPOLLRDHUP;
    if (!out_.empty()) m |= EPOLLOUT;
    if (m == mask_ || !watched_) return;
    if (Error err = loop_.Modify(id_, fd_, m)) return End(err);
    mask_ = m;
  }

  void Unwatch() {
    if (watched_) loop_.Unwatch(id_, fd_);
    watched_ = false;
    ref_.Reset();
  }

  void End(const Error& why) {
    if (ended_) return;
    ended_ = true;
    loop_.Disarm(idle_);
    loop_.Disarm(write_due_);
    Unwatch();
    for (auto& f : out_) {
      (void)f;
      queued_.fetch_sub(1);
    }
    out_.clear();
    if (!handed_off_) {
      auto in = in_.lock();
      if (writer_) {
        if (in) in->intake_->removeTCPCarrier(connection_, writer_.get());
        writer_->close(wire::ErrTCPCarrierClosed());
      }
      if (conn_) (void)conn_->Close();
      if (on_close_) on_close_(why);
    }
    writer_.reset();
    conn_.reset();
    // Let go once the round is over: an event of this round may still name it.
    release_.release = true;
    loop_.AtRoundEnd(release_);
  }

  void Release() {
    auto in = in_.lock();
    if (!in) return;
    std::shared_ptr<streamRecord> last;
    {
      std::lock_guard lock(in->records_mu_);
      auto it = in->records_.find(this);
      if (it == in->records_.end()) return;
      last = std::move(it->second);
      in->records_.erase(it);
    }
    // This may be the record's last reference: nothing of it is used after.
  }

  enum class state { kMode, kCarrier };

  const std::weak_ptr<Inbound> in_;
  ioloop::Loop& loop_;
  const runtime::Context ctx_;
  std::shared_ptr<adapter::Conn> conn_;
  const std::shared_ptr<common::socket::StreamConn> sock_;
  adapter::InboundContext metadata_;
  adapter::CloseHandler on_close_;
  streamIntake intake_;
  std::vector<uint8_t> buf_;  // read, not yet acted on
  const runtime::Duration idle_limit_;
  common::socket::Fd::Ref ref_;
  int fd_ = -1;
  uint64_t id_ = 0;
  uint32_t mask_ = 0;
  bool watched_ = false;
  state state_ = state::kMode;
  bool eof_ = false, ended_ = false, handed_off_ = false, shut_write_ = false;
  std::shared_ptr<syncWriter> writer_;
  UUID connection_;
  std::deque<frame> out_;
  size_t sent_ = 0;  // of out_'s first frame
  std::atomic<size_t> queued_{0};
  runtime::MonoTime last_{};
  ioloop::Timer idle_, write_due_;
  hook flush_, release_;
};

bool Inbound::canServeOnLoop(const adapter::Conn& conn) const {
  return loops_ != nullptr && dynamic_cast<const common::socket::StreamConn*>(&conn) != nullptr;
}

void Inbound::serveOnLoop(const runtime::Context& ctx, std::shared_ptr<adapter::Conn> conn,
                          adapter::InboundContext metadata, adapter::CloseHandler on_close, streamIntake in,
                          std::vector<uint8_t> ahead) {
  auto* sock = dynamic_cast<common::socket::StreamConn*>(conn.get());
  // The loop of the connection's route session when it has one (its UDP
  // legs' reads run there), else the one its conversation picks, as a pipe
  // session started by a carrier does.
  const UUID connection = in.auth.connection;
  ioloop::Loop* loop = nullptr;
  if (auto rs = intake_->session(connection, false)) loop = rs->loop();
  if (loop == nullptr) loop = &loops_->For(conversationOf(connection));
  auto record = std::make_shared<streamRecord>(weak_from_this(), *loop, ctx, conn,
                                               std::shared_ptr<common::socket::StreamConn>(conn, sock),
                                               std::move(metadata), std::move(on_close), std::move(in),
                                               std::move(ahead), idle_timeout_);
  {
    std::lock_guard lock(records_mu_);
    if (closed_) {
      // Ended at once, as Close ended the others.
      record->Stop();
      return;
    }
    records_[record.get()] = record;
  }
  loop->Post([record] { record->Begin(); });
}

std::shared_ptr<syncWriter> Inbound::startCarrier(const std::shared_ptr<adapter::Conn>& conn, const Socksaddr& source,
                                                  const streamIntake& in, std::shared_ptr<wire::frameSink> sink) {
  auto user = users_.GetUser(in.auth.user);
  if (!user) return nullptr;
  if (auto* tcp = common::Cast<common::socket::StreamConn>(conn.get())) (void)tcp->SetNoDelay(true);
  auto writer = sink ? syncWriter::NewOnSink(std::move(sink)) : syncWriter::New(conn, wire::tcpLegWriteTimeout);
  const UUID connection = in.auth.connection;
  // Another user's connection is not this carrier's. The block itself can be
  // replayed: the carrier becomes a leg with its first fresh frame. The
  // route session is made now, legless, so that its time-out ends the pipe
  // session below when no frame ever comes.
  if (!intake_->trackRelaySource(*user, Socksaddr{}, connection, nullptr, in.game_network)) {
    writer->close(wire::ErrTCPCarrierClosed());
    return nullptr;
  }
  const std::string game_network = intake_->resolveGameNetwork(in.auth.destination, in.game_network, connection);
  // The carrier serves the connection's pipe session, made now when it has
  // none (the memory of ended sessions is not consulted here).
  if (!hub_->hasActiveSession(connection)) {
    hub_->ensureSession(in.auth.destination, game_network, connection, user->userID, true, source);
  }
  return writer;
}

void Inbound::routePlain(const runtime::Context& ctx, std::shared_ptr<adapter::Conn> conn,
                         adapter::InboundContext metadata, adapter::CloseHandler on_close, const streamIntake& in,
                         std::vector<uint8_t> ahead, ioloop::Loop* loop) {
  metadata.Destination = in.auth.destination;
  metadata.StreamIdleTimeout = idle_timeout_;
  metadata.StreamHalfCloseTimeout = half_close_timeout_;
  auto counters = in.user->usage;
  if (counters) counters->relayUp += in.auth_len;
  auto metered = std::make_shared<meteredConn>(conn, std::move(ahead), counters);
  // The dial and the routing run on a worker: a slow dial holds up no loop.
  runtime::Context dial = destinationContext(ctx, metadata.Source);
  if (loop != nullptr) dial = ioloop::WithLoop(dial, loop);
  auto job = [router = router_, dial, metered, md = std::move(metadata), on_close]() mutable {
    router->RouteConnectionEx(dial, std::move(metered), std::move(md), std::move(on_close));
  };
  if (Error err = DialWorkers().Submit(job)) {
    (void)metered->Close();
    if (on_close) on_close(err);
  }
}

void Inbound::closeRecords() {
  std::map<streamRecord*, std::shared_ptr<streamRecord>> all;
  {
    std::lock_guard lock(records_mu_);
    closed_ = true;
    all = records_;
  }
  for (auto& [raw, r] : all) r->Stop();
}

size_t Inbound::streamsOnLoops() {
  std::lock_guard lock(records_mu_);
  return records_.size();
}

}  // namespace velkor::protocol::vrn::server
