// The WebSocket client on the framing library, over any of our stream
// connections.
//
// Threads: one I/O thread runs the framing's asynchronous operations (the
// library allows no blocking read beside a write); a read task pulls the
// stream's bytes for it, since our streams block. Writes to the stream run
// on the I/O thread. Callers block on their own threads, waiting on state_
// for the operation's end, a control frame or a deadline on the injected
// clock; ping and pong handlers run on the reader's thread, never on the
// I/O thread.
//
// Locks: State::mu guards the fields of State. The framing object is touched
// only on the I/O thread.
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "common/exceptions/exceptions.h"
#include "common/http/websocket.h"
#include "common/io/io.h"

namespace velkor::common::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ex = common::exceptions;
using runtime::MonoTime;

// What callers wait on: the end of their operation, a control frame, a
// failure or a deadline.
struct State {
  std::mutex mu;
  std::condition_variable cv;
  Error broken;  // the first failure; every later call returns it
  std::deque<std::pair<bool, std::string>> control;  // (ping?, data) for the reader
  MonoTime read_deadline{};
  MonoTime write_deadline{};
};

// Pulls bytes from the stream for the framing's reads, one read at a time.
class ReadPump {
 public:
  using Done = std::function<void(beast::error_code, size_t)>;

  explicit ReadPump(std::shared_ptr<network::Conn> stream) : stream_(std::move(stream)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~ReadPump() { Stop(); }

  void Start(void* data, size_t size, Done done) {
    std::lock_guard lock(mu_);
    want_ = Want{data, size, std::move(done)};
    cv_.notify_all();
  }
  // The stream's own error behind the last failed read.
  Error LastError() {
    std::lock_guard lock(mu_);
    return last_error_;
  }
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Want {
    void* data;
    size_t size;
    Done done;
  };

  void Run() {
    for (;;) {
      Want want;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || want_.has_value(); });
        if (stop_ && !want_) return;
        want = std::move(*want_);
        want_.reset();
      }
      Error err;
      size_t n = 0;
      {
        std::lock_guard lock(mu_);
        err = pending_;
        pending_ = {};
      }
      if (!err) {
        auto r = stream_->Read(io::Bytes(static_cast<uint8_t*>(want.data), want.size));
        n = r.n;
        // Bytes and an error together: the bytes now, the error next time.
        if (n > 0 && r.err) {
          std::lock_guard lock(mu_);
          pending_ = r.err;
        } else {
          err = r.err;
        }
      }
      beast::error_code ec;
      if (err) {
        std::lock_guard lock(mu_);
        last_error_ = err;
        ec = err.SameAs(ex::ErrEOF()) ? beast::error_code(asio::error::eof)
                                      : beast::error_code(asio::error::connection_reset);
      }
      want.done(ec, n);
    }
  }

  std::shared_ptr<network::Conn> stream_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Want> want_;
  Error pending_;
  Error last_error_;
  bool stop_ = false;
};

// The framing's next layer: asynchronous reads through the pump, writes
// done in place on the I/O thread; completions always posted, never run
// inside the initiating call.
class StreamLayer {
 public:
  using executor_type = asio::io_context::executor_type;

  StreamLayer(asio::io_context& ioc, std::shared_ptr<network::Conn> stream, ReadPump& pump)
      : ioc_(ioc), stream_(std::move(stream)), pump_(pump) {}
  executor_type get_executor() noexcept { return ioc_.get_executor(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, size_t)>(
        [this](auto handler, const MutableBuffers& bufs) {
          asio::mutable_buffer b = beast::buffers_front(bufs);
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          auto ex = ioc_.get_executor();
          if (b.size() == 0) {
            asio::post(ex, [h] { (*h)(beast::error_code{}, 0); });
            return;
          }
          pump_.Start(b.data(), b.size(),
                      [h, ex](beast::error_code ec, size_t n) { asio::post(ex, [h, ec, n] { (*h)(ec, n); }); });
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, size_t)>(
        [this](auto handler, const ConstBuffers& bufs) {
          size_t total = 0;
          beast::error_code ec;
          for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it) {
            asio::const_buffer b = *it;
            auto r = io::WriteAll(*stream_, io::ConstBytes(static_cast<const uint8_t*>(b.data()), b.size()));
            total += r.n;
            if (r.err) {
              ec = asio::error::broken_pipe;
              write_error_ = r.err;
              break;
            }
          }
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          asio::post(ioc_.get_executor(), [h, ec, total] { (*h)(ec, total); });
        },
        token, buffers);
  }

  void Shutdown() { (void)stream_->Close(); }
  Error WriteError() const { return write_error_; }

 private:
  asio::io_context& ioc_;
  std::shared_ptr<network::Conn> stream_;
  ReadPump& pump_;
  Error write_error_;  // I/O thread only
};

// Closing after the close handshake or a failure: the framing finds these by
// lookup in the layer's namespace.
[[maybe_unused]] void beast_close_socket(StreamLayer& s) { s.Shutdown(); }

[[maybe_unused]] void teardown(beast::role_type, StreamLayer& s, beast::error_code& ec) {
  s.Shutdown();
  ec = {};
}

template <class Handler>
void async_teardown(beast::role_type, StreamLayer& s, Handler&& handler) {
  s.Shutdown();
  auto h = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
  asio::post(s.get_executor(), [h] { (*h)(beast::error_code{}); });
}

class Client final : public WebSocketConn, public std::enable_shared_from_this<Client> {
 public:
  Client(runtime::Clock& clock, std::shared_ptr<network::Conn> stream)
      : clock_(clock),
        stream_(std::move(stream)),
        pump_(stream_),
        work_(asio::make_work_guard(ioc_)),
        ws_(ioc_, stream_, pump_) {
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::close) return;
      std::lock_guard lock(state_->mu);
      state_->control.emplace_back(kind == websocket::frame_type::ping, std::string(payload));
      state_->cv.notify_all();
    });
    io_ = std::thread([this] { ioc_.run(); });
  }

  // The closed stream fails every operation still running; the I/O thread
  // ends once they have all completed.
  ~Client() override {
    (void)Close();
    work_.reset();
    if (io_.joinable()) io_.join();
    pump_.Stop();
  }

  Error Handshake(const runtime::Context& ctx, const WebSocketDialOptions& options, MonoTime deadline) {
    // The cancel can start this after Wait has returned and the failed
    // client is gone: it holds the client only while it runs.
    auto stop = runtime::AfterFunc(ctx, [weak = weak_from_this(), ctx] {
      if (auto self = weak.lock()) self->Fail(ctx.Err());
    });
    Arm(deadline);
    auto op = std::make_shared<Op>();
    asio::post(ioc_, [this, op, options] {
      websocket::permessage_deflate pmd;
      pmd.client_enable = options.compress;
      pmd.server_enable = false;
      pmd.client_no_context_takeover = true;
      pmd.server_no_context_takeover = true;
      ws_.set_option(pmd);
      ws_.set_option(websocket::stream_base::decorator([headers = options.headers](websocket::request_type& req) {
        for (const auto& [name, value] : headers) req.set(name, value);
      }));
      ws_.write_buffer_bytes(options.buffer_bytes);
      ws_.binary(true);
      ws_.async_handshake(response_, options.host, options.path, [this, op](beast::error_code ec) {
        Error err;
        if (ec == websocket::error::upgrade_declined || ec == beast::http::error::end_of_stream ||
            (ec && response_.result_int() != 0 && response_.result_int() != 101)) {
          err = ex::New("websocket: bad handshake (status ", response_.result_int(), ")");
        } else if (ec) {
          err = ReadError(ec);
        }
        Finish(op, err);
      });
    });
    Error err = Wait(op, [deadline] { return deadline; });
    stop();
    if (!err && ctx.Err()) err = ctx.Err();
    if (err) {
      Fail(err);
      return err;
    }
    return {};
  }

  Result<WebSocketMessage> ReadMessage() override {
    std::unique_lock lock(state_->mu);
    if (state_->broken) return state_->broken;
    if (!read_) {
      read_ = std::make_shared<ReadOp>();
      asio::post(ioc_, [this, op = read_] {
        ws_.async_read(rbuf_, [this, op](beast::error_code ec, size_t) {
          Error err = ec ? ReadError(ec) : Error{};
          bool binary = ws_.got_binary();
          std::string data = beast::buffers_to_string(rbuf_.data());
          rbuf_.consume(rbuf_.size());
          std::lock_guard l(state_->mu);
          op->done = true;
          op->err = err;
          op->message = WebSocketMessage{binary, std::move(data)};
          state_->cv.notify_all();
        });
      });
    }
    for (;;) {
      if (!state_->control.empty()) {
        auto [ping, data] = std::move(state_->control.front());
        state_->control.pop_front();
        auto fn = ping ? ping_handler_ : pong_handler_;
        lock.unlock();
        Error err = fn ? fn(data) : Error{};
        if (err) {
          Fail(err);
          return err;
        }
        lock.lock();
        continue;
      }
      if (read_->done) {
        auto op = std::move(read_);
        if (op->err) {
          lock.unlock();
          Fail(op->err);
          return op->err;
        }
        return std::move(op->message);
      }
      if (state_->broken) return state_->broken;
      if (Passed(state_->read_deadline)) {
        lock.unlock();
        Fail(ex::ErrIOTimeout());
        return ex::ErrIOTimeout();
      }
      state_->cv.wait(lock);
    }
  }

  Error WriteBinary(std::string_view data) override { return Write(Kind::kBinary, data, 0, {}); }
  Error WritePing(std::string_view data) override { return Write(Kind::kPing, data, 0, {}); }
  Error WritePong(std::string_view data) override { return Write(Kind::kPong, data, 0, {}); }
  Error WriteClose(int code, std::string_view reason, MonoTime deadline) override {
    Arm(deadline);
    return Write(Kind::kClose, reason, code, deadline);
  }

  void SetReadLimit(size_t bytes) override {
    asio::post(ioc_, [this, bytes] { ws_.read_message_max(bytes); });
  }
  void SetReadDeadline(MonoTime at) override {
    {
      std::lock_guard lock(state_->mu);
      state_->read_deadline = at;
      state_->cv.notify_all();
    }
    Arm(at);
  }
  void SetWriteDeadline(MonoTime at) override {
    {
      std::lock_guard lock(state_->mu);
      state_->write_deadline = at;
      state_->cv.notify_all();
    }
    Arm(at);
  }
  void SetPingHandler(std::function<Error(std::string_view)> fn) override {
    std::lock_guard lock(state_->mu);
    ping_handler_ = std::move(fn);
  }
  void SetPongHandler(std::function<Error(std::string_view)> fn) override {
    std::lock_guard lock(state_->mu);
    pong_handler_ = std::move(fn);
  }

  Error Close() override {
    Fail(ex::ErrNetClosed());
    return {};
  }

 private:
  enum class Kind { kBinary, kPing, kPong, kClose };
  struct Op {
    bool done = false;
    Error err;
  };
  struct ReadOp : Op {
    WebSocketMessage message;
  };
  struct WriteOp : Op {
    Kind kind;
    std::string data;
    int code = 0;
  };

  // A wake-up at the deadline; the waiter compares the clock itself, so a
  // stale wake-up after a moved deadline costs only a look.
  void Arm(MonoTime at) {
    if (at == MonoTime{}) return;
    std::weak_ptr<State> weak = state_;
    clock_.Schedule(at, [weak] {
      if (auto s = weak.lock()) {
        std::lock_guard lock(s->mu);
        s->cv.notify_all();
      }
    });
  }
  bool Passed(MonoTime deadline) { return deadline != MonoTime{} && clock_.Now() >= deadline; }

  void Finish(const std::shared_ptr<Op>& op, Error err) {
    std::lock_guard lock(state_->mu);
    op->done = true;
    op->err = std::move(err);
    state_->cv.notify_all();
  }

  // Waits for op; a passed deadline or a failure ends the wait.
  template <class DeadlineFn>
  Error Wait(const std::shared_ptr<Op>& op, DeadlineFn deadline) {
    std::unique_lock lock(state_->mu);
    for (;;) {
      if (op->done) return op->err;
      if (state_->broken) return state_->broken;
      if (Passed(deadline())) {
        lock.unlock();
        Fail(ex::ErrIOTimeout());
        return ex::ErrIOTimeout();
      }
      state_->cv.wait(lock);
    }
  }

  Error Write(Kind kind, std::string_view data, int code, MonoTime own_deadline) {
    {
      std::lock_guard lock(state_->mu);
      if (state_->broken) return state_->broken;
    }
    auto op = std::make_shared<WriteOp>();
    op->kind = kind;
    op->data = std::string(data);
    op->code = code;
    asio::post(ioc_, [this, op] {
      writes_.push_back(op);
      if (writes_.size() == 1) NextWrite();
    });
    return Wait(op, [this, own_deadline] { return own_deadline != MonoTime{} ? own_deadline : state_->write_deadline; });
  }

  // I/O thread: one write, ping, pong or close at a time, in order.
  void NextWrite() {
    if (writes_.empty()) return;
    auto op = writes_.front();
    auto done = [this, op](beast::error_code ec, size_t = 0) {
      Error err;
      if (ec) err = ws_.next_layer().WriteError() ? ws_.next_layer().WriteError() : ReadError(ec);
      Finish(op, err);
      writes_.pop_front();
      NextWrite();
    };
    switch (op->kind) {
      case Kind::kBinary:
        ws_.binary(true);
        ws_.async_write(asio::buffer(op->data), done);
        break;
      case Kind::kPing:
        ws_.async_ping(websocket::ping_data(op->data.substr(0, 125)), [done](beast::error_code ec) { done(ec); });
        break;
      case Kind::kPong:
        ws_.async_pong(websocket::ping_data(op->data.substr(0, 125)), [done](beast::error_code ec) { done(ec); });
        break;
      case Kind::kClose: {
        websocket::close_reason reason(static_cast<websocket::close_code>(op->code), op->data.substr(0, 123));
        ws_.async_close(reason, [done](beast::error_code ec) { done(ec); });
        break;
      }
    }
  }

  // I/O thread: a framing error in our own words.
  Error ReadError(beast::error_code ec) {
    if (ec == websocket::error::closed) {
      const auto& r = ws_.reason();
      std::string text = "websocket: close " + std::to_string(r.code);
      if (!r.reason.empty()) text += " " + std::string(r.reason.data(), r.reason.size());
      return ex::New(text);
    }
    if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow) {
      return ex::New("websocket: read limit exceeded");
    }
    if (Error err = pump_.LastError()) return err;
    return ex::New("websocket: ", ec.message());
  }

  // The first failure sticks; the stream's close wakes the pump and any
  // write blocked on it.
  void Fail(Error err) {
    {
      std::lock_guard lock(state_->mu);
      if (state_->broken) return;
      state_->broken = err ? err : ex::ErrNetClosed();
      state_->cv.notify_all();
    }
    (void)stream_->Close();
  }

  runtime::Clock& clock_;
  std::shared_ptr<network::Conn> stream_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  ReadPump pump_;
  asio::io_context ioc_{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  websocket::stream<StreamLayer> ws_;
  std::thread io_;

  // Under state_->mu.
  std::shared_ptr<ReadOp> read_;
  std::function<Error(std::string_view)> ping_handler_;
  std::function<Error(std::string_view)> pong_handler_;

  // I/O thread only.
  beast::flat_buffer rbuf_;
  websocket::response_type response_;
  std::deque<std::shared_ptr<WriteOp>> writes_;
};

}  // namespace

Result<std::shared_ptr<WebSocketConn>> NewWebSocketClient(const runtime::Context& ctx, runtime::Clock& clock,
                                                          std::shared_ptr<network::Conn> stream,
                                                          const WebSocketDialOptions& options, MonoTime deadline) {
  auto client = std::make_shared<Client>(clock, std::move(stream));
  if (Error err = client->Handshake(ctx, options, deadline)) return err;
  return std::shared_ptr<WebSocketConn>(std::move(client));
}

}  // namespace velkor::common::http
