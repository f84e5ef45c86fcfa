// One HTTP/1.1 exchange on the framing library, run synchronously over our
// stream: the calls block in the stream's reads and writes, and a deadline
// on the injected clock or the caller's context ends them by closing it.
#include <utility>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <functional>

#include "common/exceptions/exceptions.h"
#include "common/http/client.h"
#include "common/io/io.h"
#include "common/http/sync_stream.h"

namespace velkor::common::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ex = common::exceptions;
using internal::SyncStream;

// While an exchange runs, the deadline and the caller's context end it by
// closing the stream; Finish says which ended it, if either did.
class Bounded {
 public:
  Bounded(const runtime::Context& ctx, runtime::Clock& clock, std::shared_ptr<network::Conn> stream,
          runtime::MonoTime deadline)
      : ctx_(ctx), clock_(clock), stream_(std::move(stream)), timed_out_(std::make_shared<std::atomic<bool>>(false)) {
    if (deadline != runtime::MonoTime{}) {
      timer_ = clock_.Schedule(deadline, [stream = stream_, timed_out = timed_out_] {
        timed_out->store(true);
        (void)stream->Close();
      });
    }
    stop_ = runtime::AfterFunc(ctx_, [stream = stream_] { (void)stream->Close(); });
  }
  Bounded(const Bounded&) = delete;
  Bounded& operator=(const Bounded&) = delete;

  // The stream is closed unless keep_open and the exchange succeeded.
  Error Finish(Error err, bool keep_open) {
    stop_();
    if (timer_) clock_.Cancel(timer_);
    bool ended = ctx_.Err() || timed_out_->load();
    if (keep_open && !err && !ended) return {};
    (void)stream_->Close();
    if (Error c = ctx_.Err()) return c;
    if (timed_out_->load()) return ex::ErrIOTimeout();
    return err;
  }

 private:
  const runtime::Context& ctx_;
  runtime::Clock& clock_;
  std::shared_ptr<network::Conn> stream_;
  std::shared_ptr<std::atomic<bool>> timed_out_;
  runtime::TimerId timer_ = 0;
  std::function<bool()> stop_;
};

// A failed write or read: the stream's own error when it has one (a read
// that met the end of the stream says what the framing expected).
Error WriteFailed(const SyncStream& s, const beast::error_code& ec, const char* what) {
  return s.StreamError() ? s.StreamError() : ex::New(what, ec.message());
}
Error ReadFailed(const SyncStream& s, const beast::error_code& ec, const char* what) {
  if (s.StreamError() && !s.StreamError().SameAs(ex::ErrEOF())) return s.StreamError();
  return ex::New(what, ec.message());
}

}  // namespace

Result<Response> RoundTrip(const runtime::Context& ctx, runtime::Clock& clock, std::shared_ptr<network::Conn> stream,
                           const Request& request, runtime::MonoTime deadline, size_t body_limit) {
  Bounded bound(ctx, clock, stream, deadline);
  auto finish = [&](Error err) { return bound.Finish(std::move(err), false); };

  bhttp::request<bhttp::string_body> req;
  try {
    req.method(bhttp::string_to_verb(request.method));
    req.method_string(request.method);
    req.target(request.target);
    req.version(11);
    req.set(bhttp::field::host, request.host);
    for (const auto& [name, value] : request.headers) req.set(name, value);
    req.body() = request.body;
    req.prepare_payload();
  } catch (const std::exception& e) {
    return finish(ex::New("create http request: ", e.what()));
  }

  SyncStream s(*stream);
  beast::error_code ec;
  bhttp::write(s, req, ec);
  if (ec) return finish(WriteFailed(s, ec, "write http request: "));

  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(body_limit);
  parser.header_limit(64 << 10);
  bhttp::read(s, buffer, parser, ec);
  if (ec) {
    if (ec == bhttp::error::body_limit) return finish(ex::New("read http response: body over ", body_limit, " bytes"));
    return finish(ReadFailed(s, ec, "read http response: "));
  }
  Response out;
  auto& res = parser.get();
  out.status = static_cast<int>(res.result_int());
  for (const auto& field : res) out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  out.body = std::move(res.body());
  if (Error err = finish({})) return err;
  return out;
}

Error ProxyConnect(const runtime::Context& ctx, runtime::Clock& clock, const std::shared_ptr<network::Conn>& stream,
                   const std::string& target, const Headers& headers, runtime::MonoTime deadline) {
  Bounded bound(ctx, clock, stream, deadline);
  auto finish = [&](Error err) { return bound.Finish(std::move(err), true); };

  bhttp::request<bhttp::empty_body> req;
  try {
    req.method(bhttp::verb::connect);
    req.target(target);
    req.version(11);
    req.set(bhttp::field::host, target);
    for (const auto& [name, value] : headers) req.set(name, value);
  } catch (const std::exception& e) {
    return finish(ex::New("create proxy request: ", e.what()));
  }
  SyncStream s(*stream);
  beast::error_code ec;
  bhttp::write(s, req, ec);
  if (ec) return finish(WriteFailed(s, ec, "write proxy request: "));

  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::empty_body> parser;
  parser.header_limit(16 << 10);
  parser.skip(true);  // an answer to CONNECT has no body: the tunnel follows
  bhttp::read_header(s, buffer, parser, ec);
  if (ec) {
    return finish(ReadFailed(s, ec, "read proxy answer: "));
  }
  int status = static_cast<int>(parser.get().result_int());
  if (status < 200 || status > 299) return finish(ex::New("proxy CONNECT status ", status));
  // The server speaks only after our first bytes: anything here is the
  // proxy's and would corrupt the tunnel.
  if (buffer.size() != 0) return finish(ex::New("proxy sent data after its CONNECT answer"));
  return finish({});
}

}  // namespace velkor::common::http
