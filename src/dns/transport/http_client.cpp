/*
 * Sends POST requests over TLS connections and returns the status and, for a 200, a body of at
 * most max_body bytes. Client::RoundTrip has RoundTripOnce pick a usable HTTP/2 connection, else
 * an idle HTTP/1.1 one, and dial only when there is neither. On HTTP/2 the caller queues a stream
 * and sleeps until the connection's tasks finish it; on HTTP/1.1 the caller does the writing and
 * reading itself. The client's mutex may be held while a connection's mutex is taken, and
 * connection code does not call back into Client, so the locks must keep that order.
 */
#include "dns/transport/http_client.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <map>

#include "common/bufio/buffered_reader.h"
#include "common/exceptions/exceptions.h"
#include "common/httpproxy/message.h"
#include "runtime/chan.h"
#include "runtime/signal.h"
#include "runtime/task.h"

namespace velkor::dns::transport::http {

namespace exceptions = common::exceptions;
namespace httpproxy = common::httpproxy;
namespace io = common::io;

namespace {

Error HTTP2Error(int code) { return exceptions::New("http2: ", nghttp2_strerror(code)); }

Error BodyTooLarge(size_t max) { return exceptions::New("response body larger than ", max, " bytes"); }

std::string StatusLine(int status, std::string_view reason) {
  std::string text = std::to_string(status);
  if (!reason.empty()) text.append(" ").append(reason);
  return text;
}

// The cast to unsigned char matters: std::tolower is undefined for the negative values a plain
// char can hold.
std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Succeeds only when the whole text is a number that fits: "200" gives 200, while "", "12x", "-1"
// and a value past 64 bits return false. Test the result before using *out, since "12x" still
// leaves 12 there.
bool ParseDecimal(std::string_view text, uint64_t* out) {
  if (text.empty()) return false;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && p == text.data() + text.size();
}

// Collects a body into memory up to a limit.
class LimitedBody final : public io::Writer {
 public:
  LimitedBody(std::vector<uint8_t>& out, size_t max) : out_(out), max_(max) {}
  io::IoResult Write(io::ConstBytes p) override {
    // A chunk that would cross the limit is refused whole: with max_ 10 and 8 bytes held, a chunk
    // of 3 adds nothing and fails.
    if (out_.size() + p.size() > max_) return {0, BodyTooLarge(max_)};
    out_.insert(out_.end(), p.begin(), p.end());
    return {p.size(), {}};
  }

 private:
  std::vector<uint8_t>& out_;
  size_t max_;
};

}  // namespace

// One request on an HTTP/2 connection. Guarded by the connection's mutex.
struct H2Stream {
  int32_t id = 0;
  std::vector<uint8_t> out;
  size_t out_pos = 0;
  std::vector<uint8_t> in;
  int status = 0;
  // Once a header has arrived, FailLocked no longer marks the request for another try.
  bool got_headers = false;
  // Set by the first outcome or by a caller that gives up; from then on the callbacks leave the
  // stream's result alone.
  bool finished = false;
  bool retry = false;  // the server never took the request
  Result<Response> result = exceptions::New("http2: no response");
  runtime::Signal done;
};

// An HTTP/2 connection: the nghttp2 session under one mutex, a read task that
// feeds it what arrives, and a write task that sends what it has queued (so a
// blocked write never holds the mutex or stops the reader).
class H2Conn : public std::enable_shared_from_this<H2Conn> {
 public:
  H2Conn(std::shared_ptr<common::tls::Conn> conn, size_t max_body) : conn_(std::move(conn)), max_body_(max_body) {}
  // Both tasks hold a shared_ptr to this object, so the session is freed only after they have
  // ended.
  ~H2Conn() {
    if (session_) nghttp2_session_del(session_);
  }

  // The object must already be owned by a shared_ptr, because the tasks take shared_from_this().
  // The session is set up without the mutex, as no other task can reach it yet.
  Error Start() {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (int rv = nghttp2_session_callbacks_new(&callbacks)) return HTTP2Error(rv);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, OnFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, OnDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, OnStreamClose);
    int rv = nghttp2_session_client_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    if (rv) return HTTP2Error(rv);
    // The stream limit bounds the streams the server may open, not the requests sent from this
    // side.
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                         {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
    if (int srv = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 2)) return HTTP2Error(srv);
    // The settings are only queued so far; the preset flag makes WriteLoop send them on its first
    // pass.
    kicked_ = true;
    auto self = shared_from_this();
    if (Error err = runtime::TryGo([self] { self->WriteLoop(); }, {.name = "doh-h2-write"})) return err;
    // The write task already runs and waits on wake_, so Close has to mark the connection dead to
    // let it return.
    if (Error err = runtime::TryGo([self] { self->ReadLoop(); }, {.name = "doh-h2-read"})) {
      Close();
      return err;
    }
    return {};
  }

  void Close() {
    {
      std::lock_guard lock(mu_);
      FailLocked(exceptions::ErrNetClosed());
    }
    (void)conn_->Close();
  }

  // False after a GOAWAY although older streams may still be served, so a connection can be
  // neither usable nor dead.
  bool Usable() {
    std::lock_guard lock(mu_);
    return !dead_ && nghttp2_session_check_request_allowed(session_) != 0;
  }
  bool Dead() {
    std::lock_guard lock(mu_);
    return dead_;
  }
  bool Idle() {
    std::lock_guard lock(mu_);
    return streams_.empty();
  }

  // Queues the request, waits for the stream's signal or the end of ctx, then reads the outcome
  // under the mutex. Some paths leave *retry as it was, so the caller must preset it.
  Result<Response> RoundTrip(const runtime::Context& ctx, const Request& request, bool* retry) {
    auto stream = std::make_shared<H2Stream>();
    stream->out = request.body;
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", "POST"}, {":scheme", "https"}, {":authority", request.authority}, {":path", request.path}};
    // HTTP/2 requires lowercase field names, and the pseudo-header fields above must come before
    // all others.
    for (const auto& [name, value] : request.headers) fields.emplace_back(LowerASCII(name), value);
    fields.emplace_back("content-length", std::to_string(request.body.size()));
    // The entries point into fields, which must not change until the submit. Without the no-copy
    // flags nghttp2 copies names and values there, so fields need not live longer.
    std::vector<nghttp2_nv> nva;
    for (auto& [name, value] : fields) {
      nva.push_back({reinterpret_cast<uint8_t*>(name.data()), reinterpret_cast<uint8_t*>(value.data()), name.size(),
                     value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    int32_t id;
    {
      std::lock_guard lock(mu_);
      // The connection was chosen earlier under the client's lock and may have died since. Nothing
      // has been sent yet, so the request can go elsewhere.
      if (dead_ || !nghttp2_session_check_request_allowed(session_)) {
        *retry = true;
        return dead_ ? exceptions::Cause(err_, "http2") : exceptions::New("http2: connection is going away");
      }
      nghttp2_data_provider body{};
      body.source.ptr = stream.get();
      body.read_callback = ReadBody;
      // nghttp2 keeps the raw stream pointer as body source and as user data; the entry in
      // streams_ keeps that memory alive until OnStreamClose.
      id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &body, stream.get());
      if (id < 0) return HTTP2Error(id);
      stream->id = id;
      streams_[id] = stream;
      KickLocked();
    }
    runtime::SignalCase answered(stream->done), ended(ctx.Done());
    (void)runtime::Select({&answered, &ended});
    std::lock_guard lock(mu_);
    // An outcome that came before the mutex was taken wins, even if ctx has ended too.
    if (!stream->finished) {
      // The caller gave up: the stream is reset, the connection goes on.
      stream->finished = true;
      // The entry stays in streams_, because nghttp2 holds the pointer until the reset closes the
      // stream.
      if (!dead_) {
        (void)nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        KickLocked();
      }
      return ctx.Err();
    }
    *retry = stream->retry;
    return stream->result;
  }

 private:
  void KickLocked() {
    kicked_ = true;
    wake_.notify_all();
  }

  // The first outcome stands: a 404 finished in OnFrameRecv is not replaced when the stream closes
  // later. With reset, the server is also told to stop sending.
  void FinishLocked(H2Stream* s, Result<Response> result, bool reset) {
    if (s->finished) return;
    s->finished = true;
    s->result = std::move(result);
    s->done.Fire();
    if (reset && !dead_) {
      (void)nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_CANCEL);
      KickLocked();
    }
  }

  void FailLocked(const Error& err) {
    if (dead_) return;
    dead_ = true;
    err_ = err;
    for (const auto& [id, stream] : streams_) {
      // Must come before FinishLocked, which wakes the caller that will read retry.
      if (!stream->finished) stream->retry = !stream->got_headers;
      FinishLocked(stream.get(), exceptions::Cause(err, "http2"), false);
    }
    wake_.notify_all();
  }

  void WriteLoop() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return dead_ || kicked_; });
      if (dead_) return;
      // Cleared before draining, so a request queued during the unlocked write below sets it again
      // and gets another pass.
      kicked_ = false;
      for (;;) {
        std::string out;
        // The size is tested before each piece, so a batch exceeds 64 KiB by less than its last
        // piece.
        while (out.size() < 64 * 1024) {
          const uint8_t* data = nullptr;
          ssize_t n = nghttp2_session_mem_send(session_, &data);
          if (n < 0) {
            FailLocked(HTTP2Error(static_cast<int>(n)));
            lock.unlock();
            (void)conn_->Close();
            return;
          }
          if (n == 0) break;
          // The bytes belong to nghttp2 and are valid only until the next send call, so they are
          // copied before the mutex is released.
          out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
        }
        if (out.empty()) break;
        lock.unlock();
        Error err = io::WriteAll(*conn_, {reinterpret_cast<const uint8_t*>(out.data()), out.size()}).err;
        lock.lock();
        if (err) {
          FailLocked(err);
          lock.unlock();
          (void)conn_->Close();
          return;
        }
      }
    }
  }

  void ReadLoop() {
    std::vector<uint8_t> buffer(16 * 1024 + 512);
    for (;;) {
      io::IoResult got = conn_->Read(buffer);
      std::unique_lock lock(mu_);
      if (dead_) break;
      // Bytes that come together with an error are fed in first, so an answer that completes just
      // as the connection ends still counts.
      if (got.n > 0) {
        // The receive callbacks run inside this call with the mutex held, so they use the Locked
        // methods and must not lock it themselves.
        ssize_t rv = nghttp2_session_mem_recv(session_, buffer.data(), got.n);
        if (rv < 0) {
          FailLocked(HTTP2Error(static_cast<int>(rv)));
          break;
        }
        // Input can leave nghttp2 with frames to send, such as a settings acknowledgement, a ping
        // reply or a window update.
        KickLocked();
        // Neither direction is wanted once the session is over, for example after a GOAWAY when
        // the last stream has closed.
        if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
          FailLocked(exceptions::New("connection finished"));
          break;
        }
      }
      if (got.err) {
        FailLocked(got.err);
        break;
      }
    }
    (void)conn_->Close();
  }

  static H2Stream* StreamOf(nghttp2_session* session, int32_t id) {
    return static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(session, id));
  }

  // nghttp2 pulls the request body through here. With a 100-byte body and room for 60, the calls
  // give 60, then 40 with the end flag; an empty body gives 0 and the end flag at once.
  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void*) {
    auto* s = static_cast<H2Stream*>(source->ptr);
    size_t n = std::min(length, s->out.size() - s->out_pos);
    if (n > 0) std::memcpy(buf, s->out.data() + s->out_pos, n);
    s->out_pos += n;
    if (s->out_pos == s->out.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  static int OnHeader(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto* self = static_cast<H2Conn*>(user);
    H2Stream* s = StreamOf(session, frame->hd.stream_id);
    if (!s || s->finished) return 0;
    s->got_headers = true;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    uint64_t number = 0;
    if (n == ":status" && ParseDecimal(v, &number) && number < 1000) {
      s->status = static_cast<int>(number);
    } else if (n == "content-length" && ParseDecimal(v, &number) && number > self->max_body_) {
      self->FinishLocked(s, BodyTooLarge(self->max_body_), true);
    }
    return 0;
  }

  static int OnFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto* self = static_cast<H2Conn*>(user);
    H2Stream* s = StreamOf(session, frame->hd.stream_id);
    // A status from 100 to 199 is an interim answer, so the stream goes on waiting for the final
    // header block.
    if (!s || s->finished || s->status < 200) return 0;
    // Only a 200 answer's body is of use; another status ends the request now.
    if (s->status != 200) {
      Response r;
      r.status = s->status;
      r.status_text = StatusLine(s->status, httpproxy::StatusText(s->status));
      self->FinishLocked(s, std::move(r), true);
    }
    return 0;
  }

  static int OnDataChunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    auto* self = static_cast<H2Conn*>(user);
    H2Stream* s = StreamOf(session, id);
    if (!s || s->finished) return 0;
    // Catches bodies whose length was not announced. Only this stream fails: a nonzero return
    // would be an error for the whole session and its other requests.
    if (s->in.size() + len > self->max_body_) {
      self->FinishLocked(s, BodyTooLarge(self->max_body_), true);
      return 0;
    }
    s->in.insert(s->in.end(), data, data + len);
    return 0;
  }

  // A 200 becomes a success only here, after the stream has closed without an error, so a body cut
  // short by a reset is never returned as an answer.
  static int OnStreamClose(nghttp2_session* session, int32_t id, uint32_t error_code, void* user) {
    auto* self = static_cast<H2Conn*>(user);
    H2Stream* s = StreamOf(session, id);
    if (s && !s->finished) {
      if (error_code != NGHTTP2_NO_ERROR) {
        // REFUSED_STREAM means the server did no work on the request, so sending it again cannot
        // run it twice.
        s->retry = error_code == NGHTTP2_REFUSED_STREAM;
        self->FinishLocked(s, exceptions::New("http2: stream reset: ", nghttp2_http2_strerror(error_code)), false);
      } else if (s->status != 200) {
        self->FinishLocked(s, exceptions::New("http2: response without status"), false);
      } else {
        Response r;
        r.status = 200;
        r.status_text = StatusLine(200, httpproxy::StatusText(200));
        r.body = std::move(s->in);
        self->FinishLocked(s, std::move(r), false);
      }
    }
    // Comes last, as it may free the stream; a caller still waiting holds its own reference.
    self->streams_.erase(id);
    return 0;
  }

  const std::shared_ptr<common::tls::Conn> conn_;
  const size_t max_body_;
  std::mutex mu_;
  std::condition_variable wake_;
  nghttp2_session* session_ = nullptr;
  bool dead_ = false;
  bool kicked_ = false;
  Error err_;
  std::map<int32_t, std::shared_ptr<H2Stream>> streams_;
};

// An HTTP/1.1 connection; the reader keeps what was read ahead.
struct H1Conn {
  std::shared_ptr<common::tls::Conn> conn;
  std::shared_ptr<common::bufio::BufferedReader> reader;
  bool reused = false;
};

namespace {

// One request on conn; *reusable tells whether the connection may carry the next.
Result<Response> H1RoundTrip(const runtime::Context& ctx, H1Conn& c, const Request& request, size_t max_body,
                             bool* reusable, bool* retry) {
  *reusable = false;
  std::string head = "POST " + request.path + " HTTP/1.1\r\nHost: " + request.authority + "\r\n";
  for (const auto& [name, value] : request.headers) head += name + ": " + value + "\r\n";
  head += "Content-Length: " + std::to_string(request.body.size()) + "\r\n\r\n";
  head.append(request.body.begin(), request.body.end());
  auto conn = c.conn;
  (void)conn->SetDeadline(ctx.Deadline().value_or(common::network::kNoDeadline));
  // The deadline covers a time-out, this covers a cancel: closing the connection unblocks a read
  // or write in progress.
  auto stop = runtime::AfterFunc(ctx, [conn] { (void)conn->Close(); });
  Result<Response> result = [&]() -> Result<Response> {
    if (Error err = io::WriteAll(*conn, {reinterpret_cast<const uint8_t*>(head.data()), head.size()}).err) {
      *retry = c.reused;
      return err;
    }
    auto response = httpproxy::ReadResponse(*c.reader, "POST");
    if (!response.Ok()) {
      // A kept connection the server closed meanwhile: nothing was answered.
      *retry = c.reused && c.reader->Buffered() == 0;
      return response.Err();
    }
    Response r;
    r.status = response->StatusCode;
    r.status_text = StatusLine(response->StatusCode, response->Reason);
    // The body of any other status stays unread and *reusable stays false, so its leftovers cannot
    // be taken for the next answer.
    if (r.status != 200) return r;
    const auto& framing = response->Body;
    if (framing.kind == httpproxy::Framing::kLength && framing.length > max_body) return BodyTooLarge(max_body);
    // Still needed after the length check, for chunked bodies and those that end with the
    // connection.
    LimitedBody body(r.body, max_body);
    if (Error err = httpproxy::CopyBody(body, *c.reader, framing, false)) return err;
    // HTTP/1.1 keeps the connection unless told "close", HTTP/1.0 only when told "keep-alive". A
    // body that ends with the close leaves nothing to reuse.
    std::string connection = LowerASCII(response->Fields.Get("Connection"));
    *reusable = framing.kind != httpproxy::Framing::kUntilClose && connection != "close" &&
                (response->ProtoMinor >= 1 || connection == "keep-alive");
    return r;
  }();
  // False means the close callback has already started, so the connection cannot be kept. An
  // answer that was complete by then is still returned.
  bool stopped = stop();
  if (!stopped) {
    *reusable = false;
    *retry = false;
    if (!result.Ok() && ctx.Err()) return ctx.Err();
  }
  // A kept connection must not carry this request's deadline while it sits idle.
  if (*reusable) (void)conn->SetDeadline(common::network::kNoDeadline);
  return result;
}

}  // namespace

Client::Client(DialFunc dial, size_t max_body) : dial_(std::move(dial)), max_body_(max_body) {}

Client::~Client() {
  for (const auto& c : h2_) c->Close();
  for (const auto& c : idle_h1_) (void)c->conn->Close();
}

std::shared_ptr<Client> Client::Clone() const { return std::make_shared<Client>(dial_, max_body_); }

uint64_t Client::Dials() const {
  std::lock_guard lock(mu_);
  return dials_;
}

// Connections leave the lists under the mutex and are closed after it is released. A request that
// had just picked one of them finds it dead in H2Conn::RoundTrip and is sent again.
void Client::CloseIdleConnections() {
  std::vector<std::shared_ptr<H2Conn>> h2;
  std::deque<std::shared_ptr<H1Conn>> h1;
  {
    std::lock_guard lock(mu_);
    h1.swap(idle_h1_);
    // Busy connections move to the front: of A busy, B idle and C busy, only B ends up at or after
    // the returned position.
    auto busy = std::partition(h2_.begin(), h2_.end(), [](const auto& c) { return !c->Idle(); });
    h2.assign(busy, h2_.end());
    h2_.erase(busy, h2_.end());
  }
  for (const auto& c : h2) c->Close();
  for (const auto& c : h1) (void)c->conn->Close();
}

Result<Response> Client::RoundTrip(const runtime::Context& ctx, const Request& request) {
  // A request the server never took (a kept connection it had closed, a
  // refused stream) goes out once more over a new connection.
  bool retry = false;
  auto r = RoundTripOnce(ctx, request, &retry);
  // The second pass picks a connection by the same rules and its result is final, so a request is
  // tried at most twice.
  if (r.Ok() || !retry || ctx.Err()) return r;
  return RoundTripOnce(ctx, request, &retry);
}

Result<Response> Client::RoundTripOnce(const runtime::Context& ctx, const Request& request, bool* retry) {
  std::shared_ptr<H2Conn> h2;
  std::shared_ptr<H1Conn> h1;
  {
    std::lock_guard lock(mu_);
    // Only dead connections leave the list; one that takes no new requests but still serves old
    // ones stays, so the destructor can close it.
    std::erase_if(h2_, [](const auto& c) { return c->Dead(); });
    for (const auto& c : h2_) {
      if (c->Usable()) {
        h2 = c;
        break;
      }
    }
    if (!h2 && !idle_h1_.empty()) {
      // Taking it off the list makes this request its only user until a fully read answer puts it
      // back.
      h1 = std::move(idle_h1_.front());
      idle_h1_.pop_front();
    }
  }
  bool dialed = !h2 && !h1;
  if (dialed) {
    // Dialing runs without the mutex, so a slow handshake does not hold up requests that already
    // have a connection.
    auto conn = dial_(ctx);
    if (!conn.Ok()) return conn.Err();
    {
      std::lock_guard lock(mu_);
      dials_++;
    }
    if ((*conn)->ConnectionState().NegotiatedProtocol == "h2") {
      h2 = std::make_shared<H2Conn>(*conn, max_body_);
      if (Error err = h2->Start()) {
        (void)(*conn)->Close();
        return err;
      }
      // Listed only after Start succeeded, so other requests never see a connection without a
      // session.
      std::lock_guard lock(mu_);
      h2_.push_back(h2);
    } else {
      h1 = std::make_shared<H1Conn>();
      h1->conn = *conn;
      h1->reader = common::bufio::NewBufferedReader(*conn);
    }
  }
  if (h2) {
    auto r = h2->RoundTrip(ctx, request, retry);
    // A failure on a connection dialed for this very request is not tried again.
    if (dialed) *retry = false;
    return r;
  }
  bool reusable = false;
  auto r = H1RoundTrip(ctx, *h1, request, max_body_, &reusable, retry);
  if (!reusable) {
    (void)h1->conn->Close();
    return r;
  }
  h1->reused = true;
  std::lock_guard lock(mu_);
  idle_h1_.push_back(std::move(h1));
  return r;
}

}  // namespace velkor::dns::transport::http
