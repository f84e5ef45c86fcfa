// One HTTP/1.1 exchange on the framing library, run synchronously over our
// stream: the calls block in the stream's reads and writes, and a deadline
// on the injected clock or the caller's context ends them by closing it.
#include <utility>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <atomic>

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

}  // namespace

Result<Response> RoundTrip(const runtime::Context& ctx, runtime::Clock& clock, std::shared_ptr<network::Conn> stream,
                           const Request& request, runtime::MonoTime deadline, size_t body_limit) {
  auto timed_out = std::make_shared<std::atomic<bool>>(false);
  runtime::TimerId timer = 0;
  if (deadline != runtime::MonoTime{}) {
    timer = clock.Schedule(deadline, [stream, timed_out] {
      timed_out->store(true);
      (void)stream->Close();
    });
  }
  auto stop = runtime::AfterFunc(ctx, [stream] { (void)stream->Close(); });
  auto finish = [&](Error err) -> Error {
    stop();
    if (timer) clock.Cancel(timer);
    (void)stream->Close();
    if (Error c = ctx.Err()) return c;
    if (timed_out->load()) return ex::ErrIOTimeout();
    return err;
  };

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
  if (ec) return finish(s.StreamError() ? s.StreamError() : ex::New("write http request: ", ec.message()));

  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(body_limit);
  parser.header_limit(64 << 10);
  bhttp::read(s, buffer, parser, ec);
  if (ec) {
    if (ec == bhttp::error::body_limit) return finish(ex::New("read http response: body over ", body_limit, " bytes"));
    if (s.StreamError() && !s.StreamError().SameAs(ex::ErrEOF())) return finish(s.StreamError());
    return finish(ex::New("read http response: ", ec.message()));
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
  auto timed_out = std::make_shared<std::atomic<bool>>(false);
  runtime::TimerId timer = 0;
  if (deadline != runtime::MonoTime{}) {
    timer = clock.Schedule(deadline, [stream, timed_out] {
      timed_out->store(true);
      (void)stream->Close();
    });
  }
  auto stop = runtime::AfterFunc(ctx, [stream] { (void)stream->Close(); });
  auto finish = [&](Error err) -> Error {
    stop();
    if (timer) clock.Cancel(timer);
    if (!err && !ctx.Err() && !timed_out->load()) return {};
    (void)stream->Close();
    if (Error c = ctx.Err()) return c;
    if (timed_out->load()) return ex::ErrIOTimeout();
    return err;
  };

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
  if (ec) return finish(s.StreamError() ? s.StreamError() : ex::New("write proxy request: ", ec.message()));

  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::empty_body> parser;
  parser.header_limit(16 << 10);
  parser.skip(true);  // an answer to CONNECT has no body: the tunnel follows
  bhttp::read_header(s, buffer, parser, ec);
  if (ec) {
    if (s.StreamError() && !s.StreamError().SameAs(ex::ErrEOF())) return finish(s.StreamError());
    return finish(ex::New("read proxy answer: ", ec.message()));
  }
  int status = static_cast<int>(parser.get().result_int());
  if (status < 200 || status > 299) return finish(ex::New("proxy CONNECT status ", status));
  // The server speaks only after our first bytes: anything here is the
  // proxy's and would corrupt the tunnel.
  if (buffer.size() != 0) return finish(ex::New("proxy sent data after its CONNECT answer"));
  return finish({});
}

}  // namespace velkor::common::http
