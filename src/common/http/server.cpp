// Each accepted connection runs on a task of its own: read one request
// (headers within the limit, then the body), call the handler, write the
// answer, and go on while both sides keep the connection alive. A
// connection is "idle" between requests; Shutdown closes idle ones at once
// and active ones after their answer.
#include <utility>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <strings.h>

#include <thread>

#include "common/exceptions/exceptions.h"
#include "common/http/server.h"
#include "common/http/sync_stream.h"
#include "runtime/clock.h"
#include "runtime/task.h"
#include "runtime/timer.h"

namespace velkor::common::http {

namespace bhttp = boost::beast::http;
namespace ex = common::exceptions;
using internal::SyncStream;

struct Server::Conn {
  std::shared_ptr<socket::StreamConn> stream;
  std::atomic<bool> idle{true};
};

std::string ServerRequest::Get(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return {};
}

Result<std::shared_ptr<Server>> Server::Listen(const std::string& address, ServerHandler handler,
                                               ServerOptions options) {
  auto parsed = socket::FromSocksaddr(metadata::ParseSocksaddr(address));
  if (!parsed.Ok()) return parsed.Err();
  auto l = socket::ListenTCP(parsed.Value());
  if (!l.Ok()) return l.Err();
  auto s = std::shared_ptr<Server>(new Server());
  s->handler_ = std::move(handler);
  s->options_ = options;
  s->listener_ = l.Value();
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  s->ctx_ = ctx;
  s->cancel_ = cancel;
  return s;
}

Server::~Server() {
  if (cancel_) cancel_();
  if (listener_) (void)listener_->Close();
}

std::string Server::Addr() const { return socket::ToSocksaddr(listener_->LocalAddress()).String(); }

Error Server::Serve() {
  for (;;) {
    auto accepted = listener_->Accept();
    if (!accepted.Ok()) {
      if (closing_.load()) return {};
      if (ex::IsClosed(accepted.Err())) return accepted.Err();
      // Out of descriptors and the like: wait a little rather than spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    auto c = std::make_shared<Conn>();
    c->stream = accepted.Value();
    {
      std::lock_guard lock(mu_);
      if (closing_.load()) {
        (void)c->stream->Close();
        continue;
      }
      conns_.insert(c);
      tasks_.fetch_add(1);
    }
    auto self = shared_from_this();
    Error started = runtime::TryGo([self, c] { self->ServeConn(c); },
                                   runtime::TaskOptions{.name = "http-conn", .stack_size = runtime::kSmallStack});
    if (started) {
      (void)c->stream->Close();
      std::lock_guard lock(mu_);
      conns_.erase(c);
      if (tasks_.fetch_sub(1) == 1 && closing_.load()) all_done_.Fire();
    }
  }
}

void Server::ServeConn(std::shared_ptr<Conn> c) {
  auto [ctx, cancel] = runtime::WithCancel(ctx_);
  auto stop = runtime::AfterFunc(ctx, [c] { (void)c->stream->Close(); });
  SyncStream s(*c->stream);
  boost::beast::flat_buffer buffer;
  const std::string remote = c->stream->RemoteAddr().String();
  const std::string local = c->stream->LocalAddr().String();
  const bool admitted = !options_.admit || options_.admit(c->stream->RemoteAddr(), c->stream->LocalAddr());
  while (admitted) {
    c->idle.store(true);
    if (closing_.load()) break;
    (void)c->stream->SetReadDeadline(runtime::SystemClock().Now() + options_.read_header_timeout);
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<uint32_t>(options_.header_limit));
    parser.body_limit(options_.body_limit);
    boost::beast::error_code ec;
    bhttp::read_header(s, buffer, parser, ec);
    if (ec) break;
    c->idle.store(false);
    (void)c->stream->SetReadDeadline({});
    bool has_body = parser.chunked() || (parser.content_length() && *parser.content_length() > 0);
    if (!parser.is_done()) bhttp::read(s, buffer, parser, ec);
    // A body that does not read whole still gets an answer from the
    // handler (which knows what to say); the connection ends after it.
    const bool body_failed = bool(ec);
    auto& req = parser.get();
    ServerRequest in;
    in.method = std::string(req.method_string());
    in.target = std::string(req.target());
    for (const auto& f : req) in.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    in.body = std::move(req.body());
    in.has_body = has_body;
    in.remote_addr = remote;
    in.local_addr = local;
    in.ctx = ctx;
    in.body_error = body_failed;
    const bool keep = req.keep_alive() && !body_failed;
    ServerResponse out = handler_(in);
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(out.status), req.version()};
    for (const auto& [k, v] : out.headers) {
      // Framing is ours to set.
      if (::strcasecmp(k.c_str(), "Content-Length") == 0 || ::strcasecmp(k.c_str(), "Transfer-Encoding") == 0 ||
          ::strcasecmp(k.c_str(), "Connection") == 0)
        continue;
      res.insert(k, v);
    }
    res.body() = std::move(out.body);
    const bool again = keep && !closing_.load();
    res.keep_alive(again);
    res.prepare_payload();
    if (in.method == "HEAD") res.content_length(res.body().size()), res.body().clear();
    boost::beast::error_code wec;
    bhttp::write(s, res, wec);
    if (wec || !again) break;
  }
  stop();
  cancel();
  (void)c->stream->Close();
  std::lock_guard lock(mu_);
  conns_.erase(c);
  if (tasks_.fetch_sub(1) == 1 && closing_.load()) all_done_.Fire();
}

Error Server::Shutdown(runtime::Duration limit) {
  std::vector<std::shared_ptr<Conn>> idle;
  {
    std::lock_guard lock(mu_);
    if (closing_.exchange(true)) return {};
    (void)listener_->Close();
    for (const auto& c : conns_) {
      if (c->idle.load()) idle.push_back(c);
    }
    if (tasks_.load() == 0) all_done_.Fire();
  }
  // An idle connection is waiting for the next request: close it now. One
  // that turned busy in between sees closing_ after its answer.
  for (const auto& c : idle) (void)c->stream->Close();
  auto timer = runtime::Timer::New(runtime::SystemClock(), limit);
  std::optional<runtime::MonoTime> fired;
  runtime::RecvCase<runtime::MonoTime> on_timer(timer->C(), fired);
  runtime::SignalCase on_done(all_done_);
  bool done = runtime::Select({&on_done, &on_timer}) == 0;
  timer->Stop();
  if (!done) {
    cancel_();
    std::lock_guard lock(mu_);
    for (const auto& c : conns_) (void)c->stream->Close();
    return ex::New("http server shutdown: requests still running after ", limit.count() / 1'000'000, "ms");
  }
  return {};
}

}  // namespace velkor::common::http
