// Stage order of one connection: SetConnection applies the settings and
// starts its reader and ping tasks; the reader hands answers to waiting
// requests (under mu_) and queues messages for the dispatcher, which runs
// their type handlers one after another; a read or ping failure marks the
// connection down, and only the loss of the current connection starts a
// reconnect task, of which one runs at a time: a server that drops every
// connection at once would otherwise add a task per drop. Requests register
// their one-slot answer queue before the frame is written, so an early
// answer is not lost, and remove it under mu_ when they end.
#include "coordinator/handler.h"
#include "runtime/counted.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "common/exceptions/exceptions.h"
#include "data/records.h"
#include "json/badoption/duration.h"
#include "runtime/task.h"
#include "runtime/timer.h"

namespace velkor::coordinator {

namespace ex = common::exceptions;
using runtime::Context;
using runtime::Duration;

Duration ReconnectWait(int attempt) {
  if (attempt <= 0) return kReconnectStep;
  return std::min<Duration>(kReconnectStep * attempt, kReconnectMax);
}

std::shared_ptr<Handler> Handler::New(const runtime::Context& ctx, runtime::Clock& clock) {
  return std::shared_ptr<Handler>(new Handler(ctx, clock));
}

Handler::Handler(const runtime::Context& ctx, runtime::Clock& clock)
    : clock_(clock),
      base_ctx_(ctx),
      pushes_(PushQueueHooks{
          [this](int type) -> std::optional<HandlerFunc> {
            std::lock_guard lock(mu_);
            auto it = handlers_.find(type);
            if (it == handlers_.end()) return std::nullopt;
            return it->second;
          },
          [this] {
            std::lock_guard lock(mu_);
            return static_cast<bool>(ctx_.Err());
          },
          // The drainer holds the handler, as every task of it does.
          [this](std::function<void()> drain) { return Spawn("coord-dispatch", std::move(drain)); }}) {
  std::tie(ctx_, cancel_) = runtime::WithCancel(base_ctx_);
}

Handler::~Handler() {
  if (cancel_) cancel_();
}

void Handler::SetConnection(std::shared_ptr<WebSocketConn> conn) {
  std::shared_ptr<WebSocketConn> old;
  runtime::CancelFunc old_cancel;
  bool unserved = false;
  {
    std::lock_guard lock(mu_);
    old = std::move(conn_);
    conn_.reset();
    old_cancel = std::move(conn_cancel_);
    conn_cancel_ = nullptr;
    if (!conn) {
      SetStatusLocked(ConnectionStatus{0});
    } else {
      // A handler whose context ended without Close gets a fresh one; a
      // closed one is not revived, so the new connection's tasks end at once.
      if (ctx_.Err() && cancel_) std::tie(ctx_, cancel_) = runtime::WithCancel(base_ctx_);
      conn->SetReadLimit(kReadLimit);
      conn->SetReadDeadline(clock_.Now() + kFirstDeadline);
      conn->SetWriteDeadline(clock_.Now() + kFirstDeadline);
      std::weak_ptr<Handler> weak = weak_from_this();
      WebSocketConn* raw = conn.get();
      runtime::Clock* clock = &clock_;
      conn->SetPongHandler([raw, clock](std::string_view) {
        raw->SetReadDeadline(clock->Now() + kReadAhead);
        return Error();
      });
      conn->SetPingHandler([weak, raw, clock](std::string_view payload) -> Error {
        raw->SetWriteDeadline(clock->Now() + kWriteAhead);
        auto self = weak.lock();
        if (!self) return ex::New("connection closed");
        std::lock_guard write(self->write_mu_);
        if (!self->IsCurrent(raw)) return ex::New("connection closed");
        return raw->WritePong(payload);
      });
      conn_ = conn;
      Context ctx;
      std::tie(ctx, conn_cancel_) = runtime::WithCancel(ctx_);
      reconnect_attempt_ = 0;
      SetStatusLocked(ConnectionStatus{1});
      auto self = shared_from_this();
      // A connection nobody reads or pings would look up and hear nothing:
      // without both tasks it counts as lost (below), which reconnects.
      unserved = bool(Spawn("coord-read", [self, conn, ctx] { self->ReadLoop(conn, ctx); }));
      if (!unserved) unserved = bool(Spawn("coord-ping", [self, conn, ctx] { self->PingLoop(conn, ctx); }));
    }
  }
  if (unserved) MarkConnectionDown(conn);
  if (old_cancel) old_cancel();
  if (old) {
    (void)old->WriteClose(1000, "", clock_.Now() + kCloseDeadline);
    (void)old->Close();
  }
}

void Handler::RegisterHandler(data::ServerMessage type, HandlerFunc fn) {
  std::lock_guard lock(mu_);
  handlers_[static_cast<int>(type)] = std::move(fn);
}

void Handler::SetHTTPSync(HTTPSyncFunc fn) {
  std::lock_guard lock(mu_);
  http_sync_ = std::move(fn);
}

void Handler::SetTransportModeFunc(TransportModeFunc fn) {
  std::lock_guard lock(mu_);
  transport_mode_ = std::move(fn);
}

void Handler::SetStatusCallback(StatusChangeFunc fn) {
  std::lock_guard lock(mu_);
  status_callback_ = std::move(fn);
}

void Handler::SetReconnectCallback(ReconnectFunc fn) {
  std::lock_guard lock(mu_);
  reconnect_callback_ = std::move(fn);
}

void Handler::SetReconnectEnabled(bool enabled) {
  std::lock_guard lock(mu_);
  reconnect_enabled_ = enabled;
  if (!enabled) reconnect_attempt_ = 0;
}

void Handler::SetStatus(ConnectionStatus status) {
  std::lock_guard lock(mu_);
  SetStatusLocked(status);
}

ConnectionStatus Handler::Status() {
  std::lock_guard lock(mu_);
  return status_;
}

bool Handler::IsConnected() {
  std::lock_guard lock(mu_);
  return conn_ && (status_.value == 1 || status_.value == 2);
}

bool Handler::IsCurrent(const WebSocketConn* conn) {
  std::lock_guard lock(mu_);
  return conn_.get() == conn;
}

int64_t Handler::Mode() {
  TransportModeFunc fn;
  {
    std::lock_guard lock(mu_);
    fn = transport_mode_;
  }
  return fn ? fn() : kTransportAuto;
}

void Handler::SetStatusLocked(ConnectionStatus status) {
  if (status == status_) return;
  status_ = status;
  if (status.value == 0) {
    // Waiting requests read an empty answer as "server error".
    for (auto& [id, queue] : responses_) {
      Answer empty = std::make_shared<data::SMCMessage>();
      (void)queue->TrySend(empty);
    }
    no_handler_requests_.clear();
  }
  if (status_callback_) {
    auto cb = status_callback_;
    // Without a task to spare this change goes untold; the next one tells
    // the status as it then is.
    (void)Spawn("coord-status", [cb, status] { cb(status); });
  }
}

Result<Answer> Handler::SendRequest(const data::CMSMessage& message, runtime::Duration timeout) {
  return SendRequestSync(message, timeout, false);
}

Result<Answer> Handler::SendRequestNoHandler(const data::CMSMessage& message, runtime::Duration timeout) {
  return SendRequestSync(message, timeout, true);
}

Result<Answer> Handler::SendRequestSync(const data::CMSMessage& message, runtime::Duration timeout,
                                        bool no_handler) {
  int64_t mode = Mode();
  if (message.type() == data::HEARTBEAT) {
    if (!IsConnected()) return Answer();
    return FailedResponse(WriteWebSocket(message, timeout, no_handler));
  }
  if (mode == kTransportWebSocket) return FailedResponse(WriteWebSocket(message, timeout, no_handler));
  if (mode == kTransportHTTP) return SendHTTP(message, no_handler);
  bool waits = !message.handle_id().empty() && timeout > Duration::zero();
  if (IsConnected()) {
    auto result = FailedResponse(WriteWebSocket(message, timeout, no_handler));
    if (result.Ok() || !waits) return result;
  }
  return SendHTTP(message, no_handler);
}

Result<Answer> Handler::SendHTTP(const data::CMSMessage& message, bool no_handler) {
  HTTPSyncFunc fn;
  {
    std::lock_guard lock(mu_);
    fn = http_sync_;
  }
  if (!fn) return ex::New("http sync not configured");
  auto result = fn(message);
  // The answer to this program's own request: it always joins the queue.
  if (result.Ok() && *result && !no_handler) pushes_.Dispatch(*result, (*result)->ByteSizeLong(), true);
  return FailedResponse(std::move(result));
}

Result<Answer> Handler::WriteWebSocket(const data::CMSMessage& message, runtime::Duration timeout,
                                       bool no_handler) {
  std::shared_ptr<WebSocketConn> conn;
  Context ctx;
  {
    std::lock_guard lock(mu_);
    conn = conn_;
    ctx = ctx_;
  }
  if (!conn) return ex::New("no active connection");
  const std::string& id = message.handle_id();
  bool waits = !id.empty() && timeout > Duration::zero();
  std::shared_ptr<Queue> queue;
  if (waits) {
    queue = std::make_shared<Queue>(1);
    std::lock_guard lock(mu_);
    responses_[id] = queue;
    if (no_handler) no_handler_requests_.insert(id);
  }
  struct Unregister {
    Handler* h;
    const std::string& id;
    bool active;
    ~Unregister() {
      if (!active) return;
      std::lock_guard lock(h->mu_);
      h->responses_.erase(id);
      h->no_handler_requests_.erase(id);
    }
  } unregister{this, id, waits};

  std::string bytes;
  if (!data::EncodeEnvelope(message, &bytes)) return ex::Cause(ex::New("encode failed"), "marshal protobuf message");
  Error err;
  {
    std::lock_guard write(write_mu_);
    conn->SetWriteDeadline(clock_.Now() + kWriteAhead);
    err = conn->WriteBinary(bytes);
  }
  if (err) {
    MarkConnectionDown(conn);
    return ex::Cause(err, "failed to write protobuf message");
  }
  if (!waits) return Answer();

  auto timer = runtime::Timer::New(clock_, timeout);
  std::optional<Answer> answer;
  std::optional<runtime::MonoTime> fired;
  runtime::RecvCase got(*queue, answer);
  runtime::SignalCase done(ctx.Done());
  runtime::RecvCase expired(timer->C(), fired);
  int chosen = runtime::Select({&got, &done, &expired});
  timer->Stop();
  if (chosen == 0) return answer ? *answer : Answer();
  if (chosen == 1) return ctx.Err();
  StartReconnect();
  return ex::New("request timeout after ", json::badoption::DurationString(timeout.count()));
}

Error Handler::SendHeartbeat() {
  auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Wall().time_since_epoch()).count();
  data::HeartbeatPayload beat;
  beat.set_timestamp(now_ms);
  beat.set_status("online");
  data::CMSMessage message;
  message.set_type(data::HEARTBEAT);
  message.set_timestamp(now_ms);
  if (!beat.SerializeToString(message.mutable_payload())) return ex::New("marshal heartbeat payload");
  auto result = SendRequestSync(message, Duration::zero(), false);
  return result.Ok() ? Error() : result.Err();
}

void Handler::ReadLoop(std::shared_ptr<WebSocketConn> conn, runtime::Context ctx) {
  while (!ctx.Err()) {
    if (!IsCurrent(conn.get())) return;
    conn->SetReadDeadline(clock_.Now() + kReadAhead);
    auto frame = conn->ReadMessage();
    if (!frame.Ok()) {
      MarkConnectionDown(conn);
      return;
    }
    if (!frame->binary) continue;
    auto message = std::make_shared<data::SMCMessage>();
    if (!data::DecodeEnvelope(frame->data, message.get())) continue;  // undecodable: dropped
    Deliver(std::move(message), frame->data.size());
  }
}

void Handler::Deliver(std::shared_ptr<data::SMCMessage> message, size_t size) {
  bool answer = false;
  if (!message->handle_id().empty()) {
    std::lock_guard lock(mu_);
    auto it = responses_.find(message->handle_id());
    if (it != responses_.end()) {
      answer = true;
      Answer copy = message;
      (void)it->second->TrySend(copy);  // a second answer while the first is unread is dropped
    }
    if (no_handler_requests_.count(message->handle_id())) return;
  }
  pushes_.Dispatch(std::move(message), size, answer);
}

void Handler::PingLoop(std::shared_ptr<WebSocketConn> conn, runtime::Context ctx) {
  auto ticker = runtime::Ticker::New(clock_, kPingPeriod);
  for (;;) {
    std::optional<runtime::MonoTime> tick;
    runtime::RecvCase ticked(ticker->C(), tick);
    runtime::SignalCase done(ctx.Done());
    if (runtime::Select({&done, &ticked}) == 0) break;
    if (!IsCurrent(conn.get())) break;
    Error err;
    {
      std::lock_guard write(write_mu_);
      err = conn->WritePing("");
    }
    if (err) {
      MarkConnectionDown(conn);
      break;
    }
  }
  ticker->Stop();
}

void Handler::MarkConnectionDown(const std::shared_ptr<WebSocketConn>& conn) {
  bool current = false;
  runtime::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    if (conn_ == conn) {
      current = true;
      conn_.reset();
      cancel = std::move(conn_cancel_);
      conn_cancel_ = nullptr;
      SetStatusLocked(ConnectionStatus{0});
    }
  }
  // A connection cleared or replaced on purpose is no loss: reconnecting
  // then would cancel the connect attempt that replaced it.
  if (!current) return;
  if (cancel) cancel();
  (void)conn->Close();
  StartReconnect();
}

void Handler::StartReconnect() {
  {
    std::lock_guard lock(mu_);
    if (reconnecting_) {
      reconnect_again_ = true;
      return;
    }
    reconnecting_ = true;
    reconnect_again_ = false;
  }
  auto self = shared_from_this();
  if (Spawn("coord-reconnect", [self] { self->ReconnectLoop(); })) {
    std::lock_guard lock(mu_);
    reconnecting_ = false;
  }
}

void Handler::Reconnect() { StartReconnect(); }

Error Handler::Spawn(const char* name, std::function<void()> fn) {
  return runtime::SpawnCounted(tasks_, shared_from_this(), name, std::move(fn));
}

void Handler::ReconnectLoop() {
  runtime::CountedScope counted(reconnect_tasks_);
  // Every way out clears reconnecting_ under mu_ together with the reason to
  // stop, so a loss reported meanwhile either finds this task or starts one.
  for (;;) {
    Context ctx;
    {
      std::lock_guard lock(mu_);
      ctx = ctx_;
    }
    // The mode is the coordinator's, read outside mu_ (its lock comes first).
    bool http = Mode() == kTransportHTTP;
    int attempt = 0;
    {
      std::lock_guard lock(mu_);
      if (ctx.Err() || http || conn_) {
        reconnecting_ = false;
        return;
      }
      if (!reconnect_enabled_) {
        SetStatusLocked(ConnectionStatus{0});
        reconnecting_ = false;
        return;
      }
      SetStatusLocked(ConnectionStatus{2});
      attempt = reconnect_attempt_++;
    }
    // The wait runs whole; only the handler's end cuts it short.
    auto timer = runtime::Timer::New(clock_, ReconnectWait(attempt));
    std::optional<runtime::MonoTime> fired;
    runtime::RecvCase expired(timer->C(), fired);
    runtime::SignalCase done(ctx.Done());
    if (runtime::Select({&done, &expired}) == 0) {
      timer->Stop();
      std::lock_guard lock(mu_);
      reconnecting_ = false;
      return;
    }
    ReconnectFunc cb;
    {
      std::lock_guard lock(mu_);
      if (!reconnect_enabled_) {
        SetStatusLocked(ConnectionStatus{0});
        reconnecting_ = false;
        return;
      }
      cb = reconnect_callback_;
      reconnect_again_ = false;
    }
    if (!cb) continue;
    if (!cb()) {
      std::lock_guard lock(mu_);
      reconnect_attempt_ = 0;
      // The connection this attempt made was lost while it synced: that
      // loss found this task running and asked it to go on.
      if (reconnect_again_ && !conn_ && !ctx_.Err()) {
        reconnect_again_ = false;
        continue;
      }
      reconnecting_ = false;
      return;
    }
  }
}

bool Handler::DropConnection() {
  std::shared_ptr<WebSocketConn> conn;
  {
    std::lock_guard lock(mu_);
    conn = conn_;
  }
  if (!conn) return false;
  (void)conn->Close();
  return true;
}

Error Handler::Close() {
  runtime::CancelFunc cancel, conn_cancel;
  std::shared_ptr<WebSocketConn> conn;
  {
    std::lock_guard lock(mu_);
    cancel = std::move(cancel_);
    cancel_ = nullptr;
    conn_cancel = std::move(conn_cancel_);
    conn_cancel_ = nullptr;
    conn = std::move(conn_);
    conn_.reset();
    if (conn) SetStatusLocked(ConnectionStatus{0});
  }
  if (conn_cancel) conn_cancel();
  if (cancel) cancel();
  return conn ? conn->Close() : Error();
}

namespace {

std::mutex random_mu;
RandomSource random_source;  // guarded by random_mu; getrandom when empty

// Fills buf from the random source; false when it fails (EINTR is retried
// a bounded number of times, any other failure is final).
bool FillRandom(unsigned char* buf, size_t len) {
  RandomSource source;
  {
    std::lock_guard lock(random_mu);
    source = random_source;
  }
  size_t got = 0;
  for (int tries = 0; got < len && tries < 16; ++tries) {
    ssize_t n = source ? source(buf + got, len - got) : ::getrandom(buf + got, len - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      return false;
    }
  }
  return got == len;
}

}  // namespace

void SetRandomSourceForTesting(RandomSource source) {
  std::lock_guard lock(random_mu);
  random_source = std::move(source);
}

std::string GenerateRequestID() {
  unsigned char bytes[8];
  if (!FillRandom(bytes, sizeof(bytes))) {
    // Never the same twice in this process, and apart from other processes'
    // by the time of the first: enough to match an answer to its wait.
    static std::atomic<uint64_t> counter{static_cast<uint64_t>(
        std::chrono::steady_clock::now().time_since_epoch().count() ^ (uint64_t(::getpid()) << 40))};
    uint64_t v = counter.fetch_add(0x9e3779b97f4a7c15ULL);
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(v >> (8 * i));
  }
  char text[17];
  for (int i = 0; i < 8; ++i) std::snprintf(text + 2 * i, 3, "%02x", bytes[i]);
  return std::string(text, 16);
}

Error HandleError(const data::SMCMessage* answer) {
  if (answer == nullptr) return ex::New("unknown_error");
  data::ErrorPayload payload;
  if (!payload.ParseFromString(answer->payload())) {
    return ex::Cause(ex::New("cannot parse invalid wire-format data"), "unmarshal error payload");
  }
  return ex::New(payload.message());
}

Result<Answer> FailedResponse(Result<Answer> result) {
  if (!result.Ok() || !*result) return result;
  const data::SMCMessage& answer = **result;
  if (answer.type() != data::SERVER_ERROR || answer.success()) return result;
  data::ErrorPayload payload;
  if (!payload.ParseFromString(answer.payload()) || payload.message().empty()) return ex::New("server error");
  return ex::New("server: ", payload.message());
}

}  // namespace velkor::coordinator
