// Connections live in the idle pool between exchanges, keyed by scheme and
// authority; an exchange takes one (or dials), owns it while it runs, and
// gives it back only when the answer was read whole and both sides keep it
// alive. A reused connection the server closed meanwhile fails before any
// answer arrives: the exchange is then tried once more on a new connection.
#include <utility>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <netdb.h>
#include <strings.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "common/exceptions/exceptions.h"
#include "common/http/sync_stream.h"
#include "common/http/transport.h"
#include "common/metadata/addr.h"
#include "common/socket/socket.h"
#include "common/tls/tls.h"
#include "option/tls.h"
#include "runtime/clock.h"
#include "tls/tls.h"

namespace velkor::common::http {

namespace bhttp = boost::beast::http;
namespace ex = common::exceptions;
using internal::SyncStream;

namespace {

// Marks a failure as one of connecting: IsDialError finds it by this type. Errors of the TLS setup
// and handshake in dial are returned without it.
class DialErrorImpl final : public ex::ErrorImpl {
 public:
  DialErrorImpl(std::string address, Error cause) : address_(std::move(address)), cause_(std::move(cause)) {}
  std::string Text() const override { return "dial tcp " + address_ + ": " + cause_.Text(); }
  const Error* Unwrap() const override { return &cause_; }

 private:
  std::string address_;
  Error cause_;
};

Error DialError(const std::string& address, const Error& cause) {
  return Error(std::make_shared<DialErrorImpl>(address, cause));
}

bool HasHeader(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return true;
  }
  return false;
}

// The limit is on the decoded size and is checked after each chunk, so out passes it by at most
// one 16384-byte buffer before the call fails. Each return after a successful init calls
// inflateEnd first, which frees the decoder's memory.
Result<std::string> Gunzip(const std::string& in, size_t limit) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return ex::New("gzip: init failed");
  std::string out;
  char buf[16384];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&z);
      return ex::New("gzip: invalid data");
    }
    out.append(buf, sizeof buf - z.avail_out);
    if (out.size() > limit) {
      inflateEnd(&z);
      return ex::New("gzip: body over ", limit, " bytes");
    }
    // Input used up with room left in buf means that the data was cut short. A full buf may hide
    // more decoded bytes, so the loop then runs again.
    if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) {
      inflateEnd(&z);
      return ex::New("gzip: unexpected end of data");
    }
  }
  inflateEnd(&z);
  return out;
}

}  // namespace

bool IsDialError(const Error& err) { return ex::Cast<DialErrorImpl>(err) != nullptr; }

std::pair<std::string, std::string> SplitAuthority(const std::string& authority, const std::string& scheme) {
  std::string_view host, port;
  if (metadata::SplitHostPort(authority, &host, &port)) return {std::string(host), std::string(port)};
  return {std::string(metadata::unwrapIPv6Address(authority)), scheme == "https" ? "443" : "80"};
}

Result<std::shared_ptr<network::Conn>> SystemDial(const runtime::Context& ctx, const std::string& network,
                                                  const std::string& address) {
  (void)network;
  auto [host, port] = SplitAuthority(address, "http");
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return ex::New("lookup ", host, ": ", ::gai_strerror(rc));
  Error last = ex::New("no addresses for ", host);
  // One deadline for the whole list, counted from the end of the lookup, not 30 s for each
  // address.
  auto deadline = runtime::SystemClock().Now() + std::chrono::seconds(30);
  socket::Setup setup;
  setup.context = &ctx;
  for (auto* a = res; a; a = a->ai_next) {
    socket::Address to(a->ai_addr, a->ai_addrlen);
    auto c = socket::DialTCPWith(to, deadline, setup, {}, false);
    if (c.Ok()) {
      ::freeaddrinfo(res);
      return std::shared_ptr<network::Conn>(c.Value());
    }
    last = c.Err();
  }
  ::freeaddrinfo(res);
  return last;
}

struct Transport::Idle {};

Transport::Transport(TransportOptions options) : options_(std::move(options)) {}

Transport::~Transport() { CloseIdleConnections(); }

uint64_t Transport::Dials() const {
  std::lock_guard lock(mu_);
  return dials_;
}

void Transport::CloseIdleConnections() {
  decltype(idle_) drop;
  {
    std::lock_guard lock(mu_);
    // Swapped out under the lock and closed after it, so other exchanges do not wait for the
    // closes. Connections in use are not in the pool and stay open.
    drop.swap(idle_);
  }
  for (auto& [key, list] : drop) {
    for (auto& [c, at] : list) (void)c->Close();
  }
}

// Takes the newest entry, since putIdle appends. With a timeout of 90 s and entries aged 100, 95
// and 10 s, it returns the last and leaves the others for a later call; if the newest is too old,
// so are the rest, and the loop empties the list. Stale ones are closed outside the lock.
std::shared_ptr<network::Conn> Transport::takeIdle(const std::string& key) {
  std::vector<std::shared_ptr<network::Conn>> stale;
  std::shared_ptr<network::Conn> out;
  {
    std::lock_guard lock(mu_);
    auto it = idle_.find(key);
    if (it == idle_.end()) return nullptr;
    auto now = runtime::SystemClock().Now();
    auto& list = it->second;
    while (!list.empty()) {
      auto [c, at] = std::move(list.back());
      list.pop_back();
      if (now - at > options_.idle_timeout) {
        stale.push_back(std::move(c));
        continue;
      }
      out = std::move(c);
      break;
    }
  }
  for (auto& c : stale) (void)c->Close();
  return out;
}

// Takes over conn: it is pooled, or closed when the key already has max_idle_per_host entries. The
// move happens only on the pooled path, so conn is still valid for the close below.
void Transport::putIdle(const std::string& key, std::shared_ptr<network::Conn> conn) {
  {
    std::lock_guard lock(mu_);
    auto& list = idle_[key];
    if (list.size() < options_.max_idle_per_host) {
      list.emplace_back(std::move(conn), runtime::SystemClock().Now());
      return;
    }
  }
  (void)conn->Close();
}

Result<std::shared_ptr<network::Conn>> Transport::dial(const runtime::Context& ctx, const ClientRequest& request) {
  auto [host, port] = SplitAuthority(request.host, request.scheme);
  std::string address = metadata::JoinHostPort(host, port);
  {
    std::lock_guard lock(mu_);
    // Counted before the attempt, so failed dials are included.
    dials_++;
  }
  auto made = options_.dial ? options_.dial(ctx, "tcp", address) : SystemDial(ctx, "tcp", address);
  if (!made.Ok()) return DialError(address, made.Err());
  auto conn = made.Value();
  if (request.scheme != "https") return conn;
  option::OutboundTLSOptions o;
  o.Enabled = true;
  o.ServerName = host;
  o.MinVersion = "1.2";
  o.ALPN = std::vector<std::string>{"http/1.1"};
  if (!options_.roots.empty()) o.Certificate = options_.roots;
  auto config = ::velkor::tls::NewSTDClient(ctx, host, o);
  if (!config.Ok()) {
    (void)conn->Close();
    return config.Err();
  }
  auto handshake = [&]() -> Result<std::shared_ptr<common::tls::Conn>> {
    // Zero or less means no limit of its own: only ctx bounds the handshake.
    if (options_.tls_handshake_timeout <= runtime::Duration::zero()) {
      return ::velkor::tls::ClientHandshake(ctx, conn, **config);
    }
    auto [bounded, stop] = runtime::WithTimeout(ctx, options_.tls_handshake_timeout, options_.clock);
    auto r = common::tls::ClientHandshake(bounded, conn, **config);
    // Worked out before stop(), which ends bounded itself. When ctx has ended too, the caller's
    // cancel is taken as the cause, so the handshake's own error is returned and not the timeout.
    bool timed_out = !r.Ok() && bounded.Err() && !ctx.Err();
    stop();
    if (timed_out) return ex::New("tls handshake timeout");
    return r;
  };
  auto t = handshake();
  if (!t.Ok()) {
    (void)conn->Close();
    return t.Err();
  }
  return std::shared_ptr<network::Conn>(t.Value());
}

// on_headers runs before the body is read, and once at most: the retry is only for failures before
// the headers are complete. A status such as 503 is a result, not an error.
Result<ClientResponse> Transport::RoundTrip(const runtime::Context& ctx, const ClientRequest& request,
                                            const std::function<void(int status)>& on_headers) {
  if (request.scheme != "http" && request.scheme != "https")
    return ex::New("unsupported protocol scheme \"", request.scheme, "\"");
  // The host is used as written, so "localhost" and "localhost:80" have separate pool entries.
  const std::string key = request.scheme + "://" + request.host;
  // Compression is asked for only when the caller did not set the header; the body is then decoded
  // before it is returned. A caller who sets it gets the body as sent.
  const bool gzip = !HasHeader(request.headers, "Accept-Encoding") && request.method != "HEAD";

  bhttp::request<bhttp::string_body> req;
  try {
    req.method_string(request.method);
    req.target(request.target);
    req.version(11);
    req.set(bhttp::field::host, request.host);
    // set replaces, so a caller's Host wins over the one above and a repeated name keeps its last
    // value.
    for (const auto& [name, value] : request.headers) req.set(name, value);
    if (gzip) req.set(bhttp::field::accept_encoding, "gzip");
    req.body() = request.body;
    if (request.has_body || !request.body.empty()) req.prepare_payload();
  } catch (const std::exception& e) {
    return ex::New("create http request: ", e.what());
  }

  for (int attempt = 0; attempt < 2; attempt++) {
    if (Error err = ctx.Err()) return err;
    auto conn = takeIdle(key);
    const bool reused = conn != nullptr;
    if (!conn) {
      auto made = dial(ctx, request);
      if (!made.Ok()) return made.Err();
      conn = made.Value();
    }
    // Closing the connection is what frees a blocked read or write when ctx ends. The callback
    // holds its own reference, so conn is alive even if it runs late.
    auto stop = runtime::AfterFunc(ctx, [conn] { (void)conn->Close(); });
    SyncStream s(*conn);
    boost::beast::error_code ec;
    bhttp::write(s, req, ec);
    boost::beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(options_.body_limit);
    parser.header_limit(64 << 10);
    // An answer to HEAD may state a length but carries no body; without skip the parser would wait
    // for one.
    if (request.method == "HEAD") parser.skip(true);
    if (!ec) bhttp::read_header(s, buffer, parser, ec);
    // A failed write lands here too, since it skips the read; a pooled connection the server has
    // dropped can fail at either.
    if (ec) {
      stop();
      (void)conn->Close();
      // Asked first, because the callback's close shows up as a stream error that would hide the
      // real cause.
      if (Error err = ctx.Err()) return err;
      // The server dropped the pooled connection before answering.
      if (reused && attempt == 0) continue;
      if (s.StreamError() && !s.StreamError().SameAs(ex::ErrEOF())) return s.StreamError();
      return ex::New("read http response: ", ec.message());
    }
    if (on_headers) on_headers(static_cast<int>(parser.get().result_int()));
    // A body of known length is read straight into its string: through the
    // parser every byte would be copied once more from the read buffer.
    std::string direct;
    bool read_direct = false;
    if (!parser.is_done() && !parser.chunked() && parser.content_length()) {
      const uint64_t n = *parser.content_length();
      // This path bypasses the parser's body reading, so the limit is applied here, before resize
      // allocates the stated length.
      if (n > options_.body_limit) {
        stop();
        (void)conn->Close();
        return ex::New("read http response: body over ", options_.body_limit, " bytes");
      }
      direct.resize(static_cast<size_t>(n));
      // read_header may have taken in the start of the body. With 30 of 100 bytes in buffer, 30
      // are copied and the loop reads the other 70. Bytes beyond the body stay in buffer and rule
      // out reuse below.
      size_t have = std::min<size_t>(buffer.size(), direct.size());
      if (have) {
        auto data = buffer.data();
        std::memcpy(direct.data(), data.data(), have);
        buffer.consume(have);
      }
      while (have < direct.size()) {
        auto r = conn->Read(io::Bytes(reinterpret_cast<uint8_t*>(direct.data()) + have, direct.size() - have));
        have += r.n;
        if (r.err && have < direct.size()) {
          stop();
          (void)conn->Close();
          if (Error err = ctx.Err()) return err;
          return r.err.SameAs(ex::ErrEOF()) ? ex::New("read http response: unexpected end of body") : r.err;
        }
      }
      read_direct = true;
    } else if (!parser.is_done()) {
      // Chunked bodies, and those that end with the connection, need the parser to find their end.
      bhttp::read(s, buffer, parser, ec);
    }
    // False when the callback had already started: the connection is then closed or about to be
    // and must not be pooled.
    const bool stopped = stop();
    if (ec) {
      (void)conn->Close();
      if (Error err = ctx.Err()) return err;
      if (ec == bhttp::error::body_limit) return ex::New("read http response: body over ", options_.body_limit, " bytes");
      if (s.StreamError() && !s.StreamError().SameAs(ex::ErrEOF())) return s.StreamError();
      return ex::New("read http response: ", ec.message());
    }
    auto& res = parser.get();
    ClientResponse out;
    out.status = static_cast<int>(res.result_int());
    bool gzipped = false;
    for (const auto& f : res) {
      std::string name(f.name_string());
      if (gzip && ::strcasecmp(name.c_str(), "Content-Encoding") == 0 && ::strcasecmp(std::string(f.value()).c_str(), "gzip") == 0) {
        gzipped = true;
        continue;
      }
      out.headers.emplace_back(std::move(name), std::string(f.value()));
    }
    out.body = read_direct ? std::move(direct) : std::move(res.body());
    // Bytes left in buffer would be lost with it, and the next exchange would start in the middle
    // of the stream; such a connection is closed.
    if (res.keep_alive() && stopped && buffer.size() == 0) {
      putIdle(key, conn);
    } else {
      (void)conn->Close();
    }
    // The connection is already pooled or closed by now, so a body that fails to decode does not
    // cost a reusable one.
    if (gzipped) {
      auto plain = Gunzip(out.body, options_.body_limit);
      if (!plain.Ok()) return plain.Err();
      out.body = std::move(plain).Value();
      // The length described the encoded body.
      std::erase_if(out.headers, [](const auto& h) { return ::strcasecmp(h.first.c_str(), "Content-Length") == 0; });
    }
    return out;
  }
  return ex::New("http: connection lost");
}

}  // namespace velkor::common::http
