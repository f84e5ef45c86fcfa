/*
 * Serves proxy requests from one client connection in a loop: each pass sets a read deadline,
 * reads a request head, checks credentials, and then tunnels, upgrades or forwards. Tunnel and
 * upgrade end the loop, while a forward that returns no error lets it read the next head. Forwards
 * and upgrades talk to the handler over an in-memory pipe whose far end a separate task serves.
 * The client's BufferedReader is shared by all steps, so bytes it has already taken in must be
 * drained before anything reads the raw connection.
 */
#include "common/httpproxy/handshake.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "common/base64/base64.h"
#include "common/bufio/cached.h"
#include "common/bufio/copy.h"
#include "common/exceptions/exceptions.h"
#include "common/pipe/pipe.h"
#include "runtime/task.h"

namespace velkor::common::httpproxy {

namespace {

using exceptions::Cause;
using exceptions::New;
using metadata::Socksaddr;
using buf::BufferPtr;

// Our own realm word in the challenge.
constexpr const char* kChallenge = "Basic realm=\"velkor\" charset=\"UTF-8\"";

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// bytes above 127 would be as plain char.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The result points into the caller's storage, so that storage must outlive it.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

Error WriteString(network::Conn& conn, std::string_view s) { return conn.Write(io::AsBytes(s)).err; }

std::string VersionText(int major, int minor) {
  return "HTTP/" + std::to_string(major) + "." + std::to_string(minor);
}

// The target's host and port; port 0 becomes 443 for https and wss, else 80.
Socksaddr TargetAddress(const URL& url) {
  std::string_view host = url.Host;
  std::string_view h, p;
  Socksaddr addr;
  if (metadata::SplitHostPort(host, &h, &p)) {
    addr = metadata::ParseSocksaddrHostPortStr(h, p);
  } else {
    addr = metadata::ParseSocksaddrHostPortStr(metadata::unwrapIPv6Address(host), "");
  }
  if (addr.Port == 0) addr.Port = (url.Scheme == "https" || url.Scheme == "wss") ? 443 : 80;
  return addr;
}

// On success ctx is replaced by one that carries the user; on failure it is left as it was. The
// name is kept outside the branches only so that the error can tell a rejected user from an
// unusable or absent header.
Error Authenticate(runtime::Context& ctx, const Request& req, const auth::Authenticator& authenticator) {
  bool present = req.Fields.Has("Proxy-Authorization");
  std::string value = req.Fields.Get("Proxy-Authorization");
  std::string user;
  // The scheme name is case-insensitive (RFC 7235).
  if (value.size() > 6 && Lower(std::string_view(value).substr(0, 6)) == "basic ") {
    std::string decoded = DecodeBasicLenient(TrimBlanks(std::string_view(value).substr(6)));
    // Only the first colon separates, so a password may hold more of them: "bob:a:b" gives user
    // "bob" and password "a:b".
    size_t colon = decoded.find(':');
    if (colon != std::string::npos) {
      user = decoded.substr(0, colon);
      if (authenticator.Verify(user, decoded.substr(colon + 1))) {
        ctx = auth::ContextWithUser(ctx, user);
        return Error();
      }
    }
  }
  if (!user.empty()) return New("http: authentication failed, username=", user);
  if (present) return New("http: authentication failed, unusable Proxy-Authorization header");
  return New("http: authentication failed, no Proxy-Authorization header");
}

// The request line in origin form with the given version, the Host line and
// the other fields.
std::string OriginHead(const Request& req, std::string_view version, const std::string& host, const Header& fields,
                       std::string_view extra) {
  std::string head = req.Method + " " + (req.Url.Path.empty() ? std::string("/") : req.Url.Path) + " " +
                     std::string(version) + "\r\n";
  head += "Host: " + host + "\r\n";
  for (const auto& [k, v] : fields.Fields()) {
    // The Host line is already written from the argument, so the client's own field is skipped to
    // avoid sending two.
    if (k == "Host") continue;
    head += k + ": " + v + "\r\n";
  }
  // The extra text must be empty or whole lines that each end in CRLF, because the next append is
  // the empty line that closes the head.
  head += extra;
  head += "\r\n";
  return head;
}

// Bytes the reader took in behind a head, as a buffer of their own.
Error PassReadAhead(bufio::BufferedReader& reader, network::Conn& to) {
  BufferPtr ahead = reader.TakeBuffered();
  if (!ahead) return Error();
  return to.Write(ahead->Bytes()).err;
}

// Each read or write on the routed stream gets the exchange time limit
// afresh, so a destination that stalls ends the exchange.
class IdleReader final : public io::Reader {
 public:
  IdleReader(network::Conn& c, runtime::Duration d) : c_(c), d_(d) {}
  io::IoResult Read(io::Bytes p) override {
    (void)c_.SetReadDeadline(runtime::SystemClock().Now() + d_);
    return c_.Read(p);
  }

 private:
  network::Conn& c_;
  runtime::Duration d_;
};

class IdleWriter final : public io::Writer {
 public:
  IdleWriter(network::Conn& c, runtime::Duration d) : c_(c), d_(d) {}
  io::IoResult Write(io::ConstBytes p) override {
    (void)c_.SetWriteDeadline(runtime::SystemClock().Now() + d_);
    return c_.Write(p);
  }

 private:
  network::Conn& c_;
  runtime::Duration d_;
};

// The routed stream's close error, set from whatever task ends it.
class ErrorCell {
 public:
  // stored_ is kept apart from the error because a normal end is reported as an empty error, which
  // would otherwise look like no report at all. The lock is released before the notify so that a
  // woken waiter can take it at once.
  void Store(const Error& err) {
    {
      std::lock_guard lock(mu_);
      err_ = err;
      stored_ = true;
    }
    stored_cv_.notify_all();
  }
  // Does not wait: an empty result means either a normal end or that nothing has been reported
  // yet.
  Error Load() {
    std::lock_guard lock(mu_);
    return err_;
  }
  // The routed side closes its stream before it reports why, so a read that
  // saw the close waits briefly for the reason.
  Error LoadAfterReport(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    // The predicate makes a report that came before the wait return at once and ignores spurious
    // wakeups. When the limit passes without a report, the result is the empty error.
    stored_cv_.wait_for(lock, limit, [&] { return stored_; });
    return err_;
  }

 private:
  std::mutex mu_;
  std::condition_variable stored_cv_;
  bool stored_ = false;
  Error err_;
};

// A destination the options refuse gets 403, and the connection ends.
Error RefuseDestination(network::Conn& conn, const Request& req, const Socksaddr& destination,
                        const HandshakeOptions& options) {
  // An empty result covers both no rule being set and a destination the rule lets through. After a
  // refusal the result is an error even if the 403 was written well, and that error is what ends
  // the request loop.
  if (!options.refuse_destination || !options.refuse_destination(destination)) return Error();
  Error err = New("http: destination not allowed: ", destination.String());
  return exceptions::Errors(err, WriteString(conn, ResponseWith(req, 403, {})));
}

Error Tunnel(const runtime::Context& ctx, std::shared_ptr<network::Conn> conn, bufio::BufferedReader& reader,
             const Request& req, const std::shared_ptr<network::TCPConnectionHandlerEx>& handler, const Socksaddr& source,
             network::CloseHandler on_close, const HandshakeOptions& options) {
  Socksaddr destination = TargetAddress(req.Url);
  if (Error err = RefuseDestination(*conn, req, destination, options)) return err;
  std::string reply = VersionText(req.ProtoMajor, req.ProtoMinor) + " 200 Connection established\r\n\r\n";
  if (Error err = WriteString(*conn, reply)) return Cause(err, "write http response");
  std::shared_ptr<network::Conn> stream = conn;
  // A client may send tunnel data right behind its CONNECT head, and the reader may have taken it
  // in already. Those bytes are put in front of the connection, or the handler would never see
  // them.
  if (BufferPtr ahead = reader.TakeBuffered()) {
    stream = std::make_shared<bufio::CachedConn>(conn, std::move(ahead));
  }
  handler->NewConnectionEx(ctx, std::move(stream), source, destination, std::move(on_close));
  return Error();
}

Error Upgrade(const runtime::Context& ctx, std::shared_ptr<network::Conn> conn, bufio::BufferedReader& reader,
              Request req, const std::shared_ptr<network::TCPConnectionHandlerEx>& handler, const Socksaddr& source,
              const HandshakeOptions& options) {
  Socksaddr destination = TargetAddress(req.Url);
  if (Error err = RefuseDestination(*conn, req, destination, options)) return err;
  // The handler gets one end of the pipe and this task keeps the other. The handler runs in a task
  // of its own because this one still has to write the request and then copy in both directions.
  // The lambda holds shared pointers by value, so both ends outlive whichever side finishes first.
  auto [ours, theirs] = pipe::Pipe();
  std::shared_ptr<network::Conn> a = ours, b = theirs;
  if (Error err = runtime::TryGo(
          [ctx, handler, b, a, source, destination] {
            handler->NewConnectionEx(ctx, b, source, destination, [a, b](const Error& err) {
              if (err) (void)common::Close(a, b);
            });
          },
          {"http-upgrade", runtime::kSmallStack})) {
    (void)common::Close(a, b);
    (void)WriteString(*conn, ResponseWith(req, 502, {}));
    return Cause(err, "http: upgrade");
  }
  // Only the proxy credentials are dropped. Unlike Forward, this path keeps the Connection and
  // Upgrade fields, since the destination has to see them to switch protocols.
  req.Fields.Del("Proxy-Authorization");
  std::string host = req.Host.empty() ? req.Url.Host : req.Host;
  std::string extra;
  // The body goes on re-chunked: its coding is named once, by us.
  if (req.Body.kind == Framing::kChunked) {
    req.Fields.Del("Transfer-Encoding");
    extra = "Transfer-Encoding: chunked\r\n";
  }
  if (Error err = WriteString(*a, OriginHead(req, VersionText(req.ProtoMajor, req.ProtoMinor), host, req.Fields, extra))) {
    (void)common::Close(a, b);
    return Cause(err, "http: write upgrade request");
  }
  if (Error err = CopyBody(*a, reader, req.Body, req.Body.kind == Framing::kChunked)) {
    (void)common::Close(a, b);
    return Cause(err, "http: write upgrade request");
  }
  // This must follow the body, which is drawn from the same reader, and come before the raw copy,
  // which reads the connection directly and would miss whatever is still buffered.
  if (Error err = PassReadAhead(reader, *a)) {
    (void)common::Close(a, b);
    return err;
  }
  return bufio::CopyConn(ctx, conn, a);
}

// One absolute-form request forwarded over a routed stream; none when the
// connection may carry another request.
Error Forward(const runtime::Context& ctx, std::shared_ptr<network::Conn> conn, bufio::BufferedReader& reader,
              Request req, const std::shared_ptr<network::TCPConnectionHandlerEx>& handler, const Socksaddr& source,
              const HandshakeOptions& options) {
  // Both the keep-alive wish and the client's Host field are read before the hop-by-hop removal,
  // which deletes Proxy-Connection and any field that Connection names. An HTTP/1.0 client is
  // never kept alive here.
  bool keep_alive = !(req.ProtoMajor == 1 && req.ProtoMinor == 0) &&
                    Lower(TrimBlanks(req.Fields.Get("Proxy-Connection"))) == "keep-alive";
  std::string client_host = req.Fields.Get("Host");
  RemoveHopByHopHeaders(req.Fields);
  RemoveExtraHTTPHostPort(req);
  std::string host = req.Host;
  if (!client_host.empty() && client_host != req.Url.Host) host = client_host;

  if (req.Url.Scheme.empty() || req.Url.Host.empty()) {
    // The body of a refused request is skipped so that the next head lines up.
    class Discard final : public io::Writer {
     public:
      io::IoResult Write(io::ConstBytes p) override { return {p.size(), Error()}; }
    } discard;
    if (Error err = CopyBody(discard, reader, req.Body, false)) return err;
    // A successful write returns no error, so the loop goes on to the next request on this
    // connection.
    return WriteString(*conn, ResponseWith(req, 400, {}));
  }

  auto [exchange_ctx, cancel] = runtime::WithCancel(ctx);
  // Plain copies of the structured bindings, which lambdas cannot capture by name before C++20;
  // the pipe ends below are copied for the same reason.
  const runtime::Context exchange = exchange_ctx;
  auto [ours, theirs] = pipe::Pipe();
  std::shared_ptr<network::Conn> a = ours, b = theirs;
  // Shared with the close callback, which may still run after this function has returned.
  auto close_error = std::make_shared<ErrorCell>();
  // Cancels the routed task's context and closes both pipe ends. It refers to locals, so it must
  // run before they go; each return below this point calls it first.
  auto cleanup = [&, cancel = cancel] {
    cancel();
    (void)common::Close(a, b);
  };

  Error client_err;
  // Records whether a handler task exists that could report a close. While it is false, the
  // failure path below must not wait for a report.
  bool routed = false;
  if (req.Url.Scheme != "http") {
    client_err = New("http: unsupported protocol scheme \"", req.Url.Scheme, "\"");
  } else if (Error refused = RefuseDestination(*conn, req, TargetAddress(req.Url), options)) {
    cleanup();
    return refused;
  } else {
    Socksaddr destination = TargetAddress(req.Url);
    routed = true;
    client_err = runtime::TryGo(
        [exchange, handler, a, b, source, destination, close_error] {
          handler->NewConnectionEx(exchange, b, source, destination, [a, b, close_error](const Error& err) {
            // Stored before the pipe is closed here, so a read woken by that close can already
            // find the reason.
            close_error->Store(err);
            // A normal end leaves our end open, so that a body delimited by
            // the close still reads to its end; a failure wakes our reads.
            if (err) {
              (void)common::Close(a, b);
            } else {
              (void)b->Close();
            }
          });
        },
        {"http-forward", runtime::kSmallStack});
    // No task, no routed stream: nothing will report a close.
    if (client_err) routed = false;
  }
  if (!client_err && routed) {
    // The framing lines are rebuilt from the parsed body, not passed through: Transfer-Encoding
    // went with the hop-by-hop fields and the client's Content-Length is deleted below. A body of
    // 12 bytes thus yields exactly one "Content-Length: 12". The stream serves a single exchange,
    // hence "Connection: close".
    std::string extra;
    if (req.Body.kind == Framing::kLength) extra = "Content-Length: " + std::to_string(req.Body.length) + "\r\n";
    if (req.Body.kind == Framing::kChunked) extra = "Transfer-Encoding: chunked\r\n";
    extra += "Connection: close\r\n";
    req.Fields.Del("Content-Length");
    IdleWriter upload(*a, options.exchange_timeout);
    // Sent onward as HTTP/1.1 whatever the client spoke.
    client_err = upload.Write(io::AsBytes(OriginHead(req, "HTTP/1.1", host, req.Fields, extra))).err;
    if (!client_err) client_err = CopyBody(upload, reader, req.Body, req.Body.kind == Framing::kChunked);
  }
  (void)conn->SetReadDeadline(network::kNoDeadline);

  bufio::BufferedReader upstream(a);
  std::optional<Response> resp;
  if (!client_err) {
    (void)a->SetReadDeadline(runtime::SystemClock().Now() + options.exchange_timeout);
    // The request method is passed along because the answer to a HEAD has no body even when its
    // fields give a length.
    Result<Response> got = ReadResponse(upstream, req.Method);
    if (got.Ok()) {
      resp = std::move(*got);
    } else {
      client_err = got.Err();
    }
  }
  if (client_err) {
    // A missing route or a timeout gives no reason to expect a report, so the cell is read as it
    // stands. Otherwise the stream probably broke because the routed side closed it, and up to 500
    // ms is allowed for the cause to arrive.
    Error routed_err = !routed || exceptions::IsTimeout(client_err)
                           ? close_error->Load()
                           : close_error->LoadAfterReport(std::chrono::milliseconds(500));
    cleanup();
    Error write_err = WriteString(*conn, ResponseWith(req, 502, {}));
    return exceptions::Errors(routed_err, client_err, write_err);
  }

  RemoveHopByHopHeaders(resp->Fields);
  // A body whose end only its close marks cannot be followed by another response.
  if (resp->Body.kind == Framing::kUntilClose) keep_alive = false;
  // An HTTP/1.0 client does not understand chunks, so for it the body is sent decoded and its end
  // is marked by closing the connection.
  bool chunked = resp->Body.kind == Framing::kChunked && !(req.ProtoMajor == 1 && req.ProtoMinor == 0);
  std::string head = VersionText(resp->ProtoMajor, resp->ProtoMinor) + " " + std::to_string(resp->StatusCode) + " " +
                     resp->Reason + "\r\n";
  // A body-less answer (HEAD, 204, 304) keeps its Content-Length as sent.
  if (resp->Body.kind != Framing::kNone) resp->Fields.Del("Content-Length");
  if (keep_alive) {
    resp->Fields.Set("Proxy-Connection", "keep-alive");
    resp->Fields.Set("Connection", "keep-alive");
    resp->Fields.Set("Keep-Alive", "timeout=4");
  } else {
    resp->Fields.Set("Connection", "close");
  }
  for (const auto& [k, v] : resp->Fields.Fields()) head += k + ": " + v + "\r\n";
  // Written from the parsed length, since the received field was removed above and would otherwise
  // appear twice.
  if (resp->Body.kind == Framing::kLength) head += "Content-Length: " + std::to_string(resp->Body.length) + "\r\n";
  if (resp->Body.kind == Framing::kChunked) {
    if (chunked) {
      head += "Transfer-Encoding: chunked\r\n";
    } else {
      // Agrees with the "Connection: close" already in the head: chunked is false here only for
      // HTTP/1.0, for which keep_alive was false from the start.
      keep_alive = false;
    }
  }
  head += "\r\n";

  Error write_err = WriteString(*conn, head);
  if (!write_err) {
    // The deadline set for the head would otherwise cover the entire body. This reader renews it
    // at each read, so a long download may outlast the limit as long as data keeps coming.
    auto idle = std::make_shared<IdleReader>(*a, options.exchange_timeout);
    // Whatever the head reader took in already comes first.
    BufferPtr ahead = upstream.TakeBuffered();
    std::shared_ptr<io::Reader> body_source = idle;
    if (ahead) {
      class Prefixed final : public io::Reader {
       public:
        Prefixed(BufferPtr b, std::shared_ptr<io::Reader> r) : b_(std::move(b)), r_(std::move(r)) {}
        io::IoResult Read(io::Bytes p) override {
          // A read is served from the buffer alone until that is empty, and only then from the
          // stream, so the order of the bytes is kept.
          if (b_ && !b_->IsEmpty()) return b_->Read(p);
          return r_->Read(p);
        }

       private:
        BufferPtr b_;
        std::shared_ptr<io::Reader> r_;
      };
      body_source = std::make_shared<Prefixed>(std::move(ahead), idle);
    }
    bufio::BufferedReader body(body_source, 16384);
    write_err = CopyBody(*conn, body, resp->Body, chunked);
  }
  cleanup();
  if (write_err) return exceptions::Errors(close_error->Load(), write_err);
  // No error tells the request loop to read another head from this client.
  if (keep_alive) return Error();
  return conn->Close();
}

}  // namespace

std::string DecodeBasicLenient(std::string_view text) {
  std::string out;
  // Decodes four characters at a time, so a fault costs only what follows it. "Ym9iOnB3Zg" gives
  // "bob:pw": the groups at 0 and 4 decode, and the last two characters are no full group.
  // Comparing i + 4 with the size also avoids an underflow on short input.
  for (size_t i = 0; i + 4 <= text.size(); i += 4) {
    auto group = base64::Decode(text.substr(i, 4));
    if (!group) break;
    out.append(group->begin(), group->end());
    // Padding can only end the text, so whatever follows it is ignored.
    if (text[i + 3] == '=') break;
  }
  return out;
}

void RemoveHopByHopHeaders(Header& header) {
  for (const char* name : {"Proxy-Connection", "Proxy-Authenticate", "Proxy-Authorization", "TE", "Trailers",
                           "Transfer-Encoding", "Upgrade"}) {
    header.Del(name);
  }
  // Copied before the field is deleted, because the names cut out below are views into this
  // string.
  std::string connection = header.Get("Connection");
  header.Del("Connection");
  size_t pos = 0;
  // For "close, X-Foo" (12 characters) the first comma is at 5, so "close" is deleted and pos
  // becomes 6. Then no comma is left, "X-Foo" is deleted and pos becomes 13, which ends the loop.
  // An empty value makes one pass that deletes nothing.
  while (pos <= connection.size()) {
    size_t comma = connection.find(',', pos);
    if (comma == std::string::npos) comma = connection.size();
    std::string_view name = TrimBlanks(std::string_view(connection).substr(pos, comma - pos));
    if (!name.empty()) header.Del(name);
    pos = comma + 1;
  }
}

void RemoveExtraHTTPHostPort(Request& request) {
  std::string host = request.Host.empty() ? request.Url.Host : request.Host;
  std::string_view h, p;
  if (metadata::SplitHostPort(host, &h, &p) && p == "80") {
    // The split takes the brackets off an IPv6 address, so they are put back: "[::1]:80" becomes
    // "[::1]", and "example.com:80" becomes "example.com". Other ports stay. For http nothing is
    // lost, as TargetAddress fills in 80 again.
    host = std::string(h).find(':') != std::string::npos ? "[" + std::string(h) + "]" : std::string(h);
  }
  request.Host = host;
  request.Url.Host = host;
}

std::string ResponseWith(const Request& request, int status,
                         const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out = VersionText(request.ProtoMajor, request.ProtoMinor) + " " + std::to_string(status) + " " +
                    std::string(StatusText(status)) + "\r\n";
  for (const auto& [k, v] : fields) out += CanonicalHeaderKey(k) + ": " + v + "\r\n";
  // The explicit zero length tells the client where the response ends, so the connection can carry
  // another one after it.
  out += "Content-Length: 0\r\n\r\n";
  return out;
}

Error HandleConnectionEx(const runtime::Context& ctx, std::shared_ptr<network::Conn> conn,
                         bufio::BufferedReader& reader, const std::shared_ptr<auth::Authenticator>& authenticator,
                         std::shared_ptr<network::TCPConnectionHandlerEx> handler, const Socksaddr& source,
                         network::CloseHandler on_close, const HandshakeOptions& options) {
  for (bool first = true;; first = false) {
    // The deadline set from this limit covers the head and also a forwarded request's body,
    // because Forward lifts it only after the upload.
    runtime::Duration limit =
        first && options.handshake_timeout > runtime::Duration{} ? options.handshake_timeout : options.read_timeout;
    (void)conn->SetReadDeadline(runtime::SystemClock().Now() + limit);
    Result<Request> req = ReadRequest(reader);
    if (!req.Ok()) return Cause(req.Err(), "read http request");
    // A fresh copy for each request, so the user found for one does not carry over to the next.
    runtime::Context request_ctx = ctx;
    if (authenticator) {
      if (Error err = Authenticate(request_ctx, *req, *authenticator)) {
        // The client gets the challenge, but the connection still ends: an error is returned
        // whether or not the write succeeds, so a retry with credentials needs a new connection.
        if (Error werr = WriteString(*conn, ResponseWith(*req, 407, {{"Proxy-Authenticate", kChallenge}}))) {
          return werr;
        }
        return err;
      }
    }
    if (req->Method == "CONNECT") {
      (void)conn->SetReadDeadline(network::kNoDeadline);
      return Tunnel(request_ctx, conn, reader, *req, handler, source, std::move(on_close), options);
    }
    if (Lower(req->Fields.Get("Connection")) == "upgrade") {
      (void)conn->SetReadDeadline(network::kNoDeadline);
      return Upgrade(request_ctx, conn, reader, std::move(*req), handler, source, options);
    }
    if (Error err = Forward(request_ctx, conn, reader, std::move(*req), handler, source, options)) return err;
  }
}

}  // namespace velkor::common::httpproxy
