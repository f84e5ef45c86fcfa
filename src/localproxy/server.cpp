// The local reverse proxy. Each request is read whole (so every attempt can
// send the body again), then forwarded: idempotent calls race up to three
// upstreams and take the first good answer; other calls try one upstream
// after another, moving on only when the connection could not be made. An
// attempt carries its own time-out timer (the request's context clock) and
// flag; the preferred upstream `current` changes only atomically.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "common/exceptions/exceptions.h"
#include "common/http/server.h"
#include "common/winiphlpapi/sock_diag.h"
#include "localproxy/cors.h"
#include "localproxy/localproxy.h"
#include "localproxy/transport.h"
#include "localproxy/url.h"
#include "runtime/chan.h"
#include "runtime/task.h"
#include "runtime/timer.h"

namespace velkor::localproxy {

namespace ex = common::exceptions;
namespace chttp = common::http;

namespace {

// Bounds the wait for the response headers, not the body, because Forward stops the timer once
// headers arrive.
constexpr auto kAttemptTimeout = std::chrono::seconds(8);
constexpr auto kShutdownLimit = std::chrono::seconds(2);
// StopLocked sleeps this long with mu_ held, so a restart through Proxy::Start binds no sooner
// than 150 ms after the old server stopped.
constexpr auto kAfterStop = std::chrono::milliseconds(150);

// Flushes after each line, since stdio buffers whole blocks when stdout is a pipe or a file.
void Print(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Builds the proxy's own answers. It adds no CORS headers; callers apply them where a page should
// be able to read the text.
chttp::ServerResponse TextAnswer(int status, const std::string& text) {
  chttp::ServerResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.body = text + "\n";
  return r;
}

// These methods only read, so sending one twice, or to three upstreams at once, changes nothing
// there. OPTIONS does not get this far from a client: Handle answers it first.
bool MayAlwaysRetry(const std::string& method) { return method == "GET" || method == "HEAD" || method == "OPTIONS"; }

// A failed dial means the upstream saw no request, so even a POST may go to the next one. A POST
// that broke later may already have taken effect and is not repeated.
bool mayRetry(const std::string& method, const Error& err) {
  return MayAlwaysRetry(method) || chttp::IsDialError(err);
}

// Hop-by-hop headers a reverse proxy does not pass on.
void RemoveHopByHop(chttp::Headers& h) {
  // Connection can name further headers meant for this hop, so it is read before the loop below
  // deletes it. In "keep-alive, X-Trace" the comma is at 10, the next piece starts at 11, and its
  // leading space is trimmed before X-Trace is removed.
  std::string listed = headerValue(h, "Connection");
  size_t start = 0;
  while (start < listed.size()) {
    size_t comma = listed.find(',', start);
    if (comma == std::string::npos) comma = listed.size();
    std::string name = listed.substr(start, comma - start);
    while (!name.empty() && name.front() == ' ') name.erase(0, 1);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    if (!name.empty()) removeHeader(h, name);
    start = comma + 1;
  }
  for (const char* n : {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
                        "Te", "Trailer", "Transfer-Encoding", "Upgrade"})
    removeHeader(h, n);
}

// The address of the socket's peer: a client's own "X-Forwarded-For" would
// let any page name the address the upstream records.
std::string clientIP(const chttp::ServerRequest& in) {
  std::string_view host, port;
  if (common::metadata::SplitHostPort(in.remote_addr, &host, &port)) return std::string(host);
  return in.remote_addr;
}

// The user whose program holds the connection's far end, when it is on
// this host: the client's socket has our end as its remote one. A socket
// of either family may have made it.
std::optional<uint32_t> PeerOwner(const common::metadata::Socksaddr& remote, const common::metadata::Socksaddr& local) {
  if (!remote.IsIP() || !local.IsIP()) return std::nullopt;
  // Unmapping lets an IPv4 peer that reached an IPv6 listening socket be looked up as plain IPv4.
  const auto peer = remote.Addr.Unmap(), here = local.Addr.Unmap();
  if (peer.Is4() && here.Is4()) {
    // The lookup takes 16 bytes for either family; an IPv4 address fills the first four and the
    // rest stay zero.
    std::array<uint8_t, 16> p{}, h{};
    std::memcpy(p.data(), peer.As4().data(), 4);
    std::memcpy(h.data(), here.As4().data(), 4);
    auto v4 = common::winiphlpapi::LocalPeerOwner(false, p, remote.Port, h, local.Port);
    if (v4.Ok()) return *v4;
  }
  // A miss among IPv4 sockets is not final: an IPv6 socket connected to an IPv4 address is listed
  // with the IPv6 ones.
  auto v6 = common::winiphlpapi::LocalPeerOwner(true, peer.As16(), remote.Port, here.As16(), local.Port);
  if (v6.Ok()) return *v6;
  return std::nullopt;
}

// Every request leaves stamped with this device's hash and the program's
// identity, so only this user's own programs may use the proxy: another
// account of the machine, or a peer on another host, is refused at once.
bool SameUser(const common::metadata::Socksaddr& remote, const common::metadata::Socksaddr& local) {
  // Time of the last refusal line in seconds, shared by all connections and by successive servers
  // in the process.
  static std::atomic<int64_t> last_line{0};
  auto owner = PeerOwner(remote, local);
  // An owner that cannot be found counts as a stranger, so a failed lookup refuses the connection.
  if (owner && *owner == ::geteuid()) return true;
  // One line in a while: a flood of refused connections is no flood of lines.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          runtime::SystemClock().Now().time_since_epoch()).count();
  int64_t last = last_line.load();
  // Threads that read the same old time compete in the exchange and one of them prints. With a
  // last line at 100, a refusal at 109 is silent and one at 110 is printed.
  if (now - last >= 10 && last_line.compare_exchange_strong(last, now)) {
    Print("localproxy: refused a connection from " + remote.String() + ": " +
          (owner ? "another user's (uid " + std::to_string(*owner) + ")" : std::string("not a program of this host")));
  }
  return false;
}

// State of one forward, shared by the code that runs it and the timer that may cut it short.
struct Attempt {
  // True while a failure may be handed back for another try; when false, Forward has to turn the
  // failure into an answer.
  bool retry = false;
  Error err;
  // Set before the context is cancelled, so Forward, woken by the cancel, can tell a time-out from
  // a client that went away.
  std::atomic<bool> timed_out{false};
  std::shared_ptr<runtime::Timer> timer;
};

// What a raced task reports to Race. A 5xx answer sets both answered and failed: it does not win,
// but rec is kept in case nothing better comes.
struct Outcome {
  int idx = 0;
  chttp::ServerResponse rec;
  bool answered = false;  // rec holds an upstream answer
  bool failed = false;
  bool timed_out = false;
  Error err;
};

}  // namespace

// One listening run of the proxy. It has to be held by a shared_ptr, since raced tasks take
// shared_from_this to keep it alive until they finish.
class Server : public std::enable_shared_from_this<Server> {
 public:
  static Result<std::shared_ptr<Server>> Start(const Config& config, const std::vector<URL>& targets);
  Error Stop();

 private:
  chttp::ServerResponse Handle(chttp::ServerRequest& in);
  chttp::ServerResponse ServeUpstreams(chttp::ServerRequest& in);
  chttp::ServerResponse Race(chttp::ServerRequest& in);
  // One forward through upstream idx; nullopt when the attempt recorded its
  // failure instead of answering.
  std::optional<chttp::ServerResponse> Forward(const runtime::Context& ctx, chttp::ServerRequest& in, size_t idx,
                                               Attempt& attempt, bool* answered);

  Config config_;
  std::vector<URL> targets_;
  // Index into targets_ where the next request starts. ServeUpstreams moves it off a failed
  // upstream, and Race sets it to the winner.
  std::atomic<uint32_t> current_{0};
  std::unique_ptr<rebindingTransport> transport_;
  std::shared_ptr<chttp::Server> http_;
  // Stop has to join this before the object goes: destroying a joinable std::thread ends the
  // process.
  std::thread serve_;
};

Result<std::shared_ptr<Server>> Server::Start(const Config& config, const std::vector<URL>& targets) {
  auto s = std::make_shared<Server>();
  s->config_ = config;
  s->targets_ = targets;
  s->transport_ = std::make_unique<rebindingTransport>(config.Context, config.DNS, config.BindIface, config.Roots);
  std::string listen = config.Listen.empty() ? kDefaultListen : config.Listen;
  // The HTTP server keeps the handler and this object keeps the HTTP server, so a shared pointer
  // in the handler would form a cycle that is never freed.
  std::weak_ptr<Server> weak = s;
  chttp::ServerOptions options;
  options.admit = SameUser;
  auto http = chttp::Server::Listen(
      listen,
      [weak](chttp::ServerRequest& in) {
        auto self = weak.lock();
        return self ? self->Handle(in) : TextAnswer(502, "Upstream error");
      },
      options);
  if (!http.Ok()) return ex::Cause(http.Err(), "listen ", listen);
  s->http_ = http.Value();
  // The thread holds its own reference to the HTTP server and none to this object, so it does not
  // extend this object's life.
  s->serve_ = std::thread([h = s->http_] {
    if (Error err = h->Serve()) Print("localproxy: serve error: " + err.Text());
  });
  std::string joined;
  for (size_t i = 0; i < config.Targets.size(); i++) joined += (i ? ", " : "") + config.Targets[i];
  Print("localproxy: listening on " + listen + " -> " + joined);
  return s;
}

Error Server::Stop() {
  // Shutdown comes first because it is what ends Serve; joining before it would wait on a thread
  // that is still serving.
  Error err = http_->Shutdown(kShutdownLimit);
  if (serve_.joinable()) serve_.join();
  return err;
}

// Runs the checks from cheapest refusal to forwarding: host, preflight, page, body. Nothing
// reaches an upstream until they have all passed.
chttp::ServerResponse Server::Handle(chttp::ServerRequest& in) {
  // Only requests addressed to the proxy itself: a page under a foreign name
  // that resolves to loopback is its own origin and needs no allowance.
  if (!hostAllowed(in, config_.Listen.empty() ? kDefaultListen : config_.Listen)) {
    return TextAnswer(403, "Host not allowed");
  }
  if (in.method == "OPTIONS") return handlePreflight(in, config_.Origins);
  // Refused before forwarding, because leaving out the CORS headers would only hide the answer
  // from the page while the upstream still acted on the request.
  if (!pageAllowed(in.Get("Origin"), in.Get("Referer"), config_.Origins)) {
    auto r = TextAnswer(403, "Origin not allowed");
    applyCorsHeaders(r.headers, in.Get("Origin"), in.Get("Referer"), config_.Origins);
    return r;
  }
  // A body cut short must not go upstream as if it were complete.
  if (in.body_error) {
    Print("localproxy: read request body: " + in.method + " " + in.target + " -> unexpected EOF");
    auto r = TextAnswer(400, "Bad request body");
    applyCorsHeaders(r.headers, in.Get("Origin"), in.Get("Referer"), config_.Origins);
    return r;
  }
  if (in.has_body && in.body.empty() && in.method != "GET" && in.method != "HEAD")
    Print("localproxy: warning empty " + in.method + " body for " + in.target);
  return ServeUpstreams(in);
}

// Ends in one of three ways: an upstream answer with *answered true, the proxy's own 502 or 504
// with *answered false, or nullopt with attempt.err set so the caller can go on. It edits a copy
// of the headers, so the same request can be forwarded again.
std::optional<chttp::ServerResponse> Server::Forward(const runtime::Context& ctx, chttp::ServerRequest& in,
                                                     size_t idx, Attempt& attempt, bool* answered) {
  const URL& up = targets_[idx];
  const std::string origin = in.Get("Origin"), referer = in.Get("Referer");
  chttp::ClientRequest req;
  req.method = in.method;
  req.scheme = up.scheme;
  req.host = up.Host();
  // A target path of "/api" and a request for "/v1/x?a=1" give "/api/v1/x?a=1"; the client's query
  // is already part of in.target.
  req.target = up.path + in.target;
  req.headers = in.headers;
  RemoveHopByHop(req.headers);
  // Host and Content-Length describe the client's connection to the proxy; the upstream's host
  // travels in req.host.
  removeHeader(req.headers, "Host");
  removeHeader(req.headers, "Content-Length");
  const std::string up_origin = up.scheme + "://" + up.Host();
  if (!origin.empty()) setHeader(req.headers, "Origin", up_origin);
  if (!referer.empty()) setHeader(req.headers, "Referer", up_origin);
  // Set again from the original request, so it survives even if the client's Connection header
  // listed it.
  if (std::string ct = in.Get("Content-Type"); !ct.empty()) setHeader(req.headers, "Content-Type", ct);
  setHeader(req.headers, "User-Agent",
            config_.SemVer == "0.0.0-dev" ? "Velkor-Desktop/dev" : "Velkor-Desktop/" + config_.SemVer);
  removeHeader(req.headers, "Accept-Encoding");
  std::string addressed = in.Get("Host");
  setHeader(req.headers, "X-Forwarded-Host", addressed.empty() ? in.local_addr : addressed);
  setHeader(req.headers, "X-Forwarded-Proto", up.scheme);
  setHeader(req.headers, "X-Forwarded-For", clientIP(in));
  setHeader(req.headers, "X-Version-Core", config_.CoreVersion);
  setHeader(req.headers, "X-Version-Client", config_.ClientVersion);
  setHeader(req.headers, "X-Client-ID", config_.DeviceHash ? config_.DeviceHash() : std::string());
  // Removed first, so a value sent by the client cannot pass when the check below is unset or says
  // no.
  removeHeader(req.headers, "X-Device-Virtual");
  if (config_.IsVirtualMachine && config_.IsVirtualMachine()) setHeader(req.headers, "X-Device-Virtual", "1");
  req.body = in.body;
  req.has_body = !in.body.empty();
  const std::string full = up.scheme + "://" + up.Host() + req.target;

  auto res = transport_->RoundTrip(ctx, req, [&attempt](int) {
    // A slow body no longer counts against the time-out.
    if (attempt.timer) attempt.timer->Stop();
  });
  if (!res.Ok()) {
    Error err = res.Err();
    // The timer's cancel would otherwise read as an ordinary cancelled request. Replacing the
    // error does not affect mayRetry, since timers are armed only for methods that may always be
    // retried.
    if (attempt.timed_out.load()) err = ex::New("no answer in time");
    if (attempt.retry && mayRetry(in.method, err)) {
      attempt.err = err;
      return std::nullopt;
    }
    attempt.err = err;
    Print("localproxy: upstream error: " + in.method + " " + full + " -> " + err.Text());
    auto r = attempt.timed_out.load() ? TextAnswer(504, "Velkor servers are slow to respond")
                                      : TextAnswer(502, "Upstream error");
    // The forwarded request's origin is the upstream's own.
    applyCorsHeaders(r.headers, origin.empty() ? "" : up_origin, referer.empty() ? "" : up_origin, config_.Origins);
    *answered = false;
    return r;
  }
  auto& got = res.Value();
  // Only logged here: the status is passed on as it is, and the caller decides whether a 5xx
  // counts as a failure.
  if (got.status >= 400) Print("localproxy: upstream " + std::to_string(got.status) + " for " + in.method + " " + full);
  chttp::ServerResponse out;
  out.status = got.status;
  out.headers = std::move(got.headers);
  RemoveHopByHop(out.headers);
  removeHeader(out.headers, "Content-Length");
  applyCorsHeaders(out.headers, origin, referer, config_.Origins);
  out.body = std::move(got.body);
  *answered = true;
  return out;
}

// Needs at least one target because of the modulo; Proxy::Start refuses an empty list. An
// upstream's error status ends the loop like any other answer, and only nullopt moves on.
chttp::ServerResponse Server::ServeUpstreams(chttp::ServerRequest& in) {
  const size_t n = targets_.size();
  if (n >= 2 && MayAlwaysRetry(in.method)) return Race(in);
  auto& clock = runtime::ClockFrom(config_.Context);
  // Read once, so changes by other requests do not disturb this walk. With three targets and a
  // start of 2 the order is 2, 0, 1.
  size_t start = current_.load() % n;
  std::optional<chttp::ServerResponse> last;
  for (size_t i = 0; i < n; i++) {
    size_t idx = (start + i) % n;
    auto attempt = std::make_shared<Attempt>();
    // False for the last upstream, so its failure comes back as an answer and the loop ends there.
    attempt->retry = i < n - 1;
    auto [ctx, cancel] = runtime::WithCancel(in.ctx);
    // Other methods run without a time-out here. With two or more targets GET and HEAD go to Race,
    // so this timer serves a proxy with a single target.
    if (in.method == "GET" || in.method == "HEAD") {
      // Weak: the timer keeps its function, and the attempt keeps the timer.
      attempt->timer = runtime::Timer::AfterFunc(clock, kAttemptTimeout, [weak = std::weak_ptr<Attempt>(attempt), cancel = cancel] {
        if (auto a = weak.lock()) a->timed_out.store(true);
        cancel();
      });
    }
    bool answered = false;
    auto r = Forward(ctx, in, idx, *attempt, &answered);
    if (attempt->timer) attempt->timer->Stop();
    cancel();
    if (r) return *r;
    // The client's own context has ended, so the failure says nothing about the upstream and
    // current_ stays.
    if (in.ctx.Err()) break;
    size_t next = (idx + 1) % n;
    uint32_t expected = static_cast<uint32_t>(idx);
    // Moves on only if current_ still names the failed upstream. If two requests fail on 0, the
    // first sets 1 and the second finds 1 and leaves it, instead of skipping a further upstream.
    current_.compare_exchange_strong(expected, static_cast<uint32_t>(next));
    Print("localproxy: " + in.method + " " + in.target + " failed on " + targets_[idx].Host() + " (" +
          attempt->err.Text() + "); moving to " + targets_[next].Host());
  }
  // Reached only through the break above, as the last attempt always yields an answer.
  auto r = TextAnswer(502, "Upstream error");
  applyCorsHeaders(r.headers, in.Get("Origin"), in.Get("Referer"), config_.Origins);
  return r;
}

// Starts up to three forwards at once and returns the first whose status is below 500. The losers
// are cancelled but not waited for, so whatever the tasks touch is shared or owned by them.
chttp::ServerResponse Server::Race(chttp::ServerRequest& in) {
  const size_t n = targets_.size();
  const size_t k = std::min<size_t>(n, 3);
  const size_t start = current_.load() % n;
  auto& clock = runtime::ClockFrom(config_.Context);
  // Room for one outcome per task, so a late TrySend finds space even when nobody receives any
  // more.
  auto results = std::make_shared<runtime::Chan<Outcome>>(k);
  std::vector<runtime::CancelFunc> cancels;
  // The raced tasks read the request after this call returns: they share a copy.
  auto shared = std::make_shared<chttp::ServerRequest>(in);
  for (size_t i = 0; i < k; i++) {
    size_t idx = (start + i) % n;
    auto [ctx, cancel] = runtime::WithCancel(in.ctx);
    cancels.push_back(cancel);
    auto attempt = std::make_shared<Attempt>();
    // With this set and a method that may always be retried, each transport failure comes back as
    // nullopt and only real upstream answers are returned.
    attempt->retry = true;
    attempt->timer = runtime::Timer::AfterFunc(clock, kAttemptTimeout, [weak = std::weak_ptr<Attempt>(attempt), cancel = cancel] {
      if (auto a = weak.lock()) a->timed_out.store(true);
      cancel();
    });
    runtime::Go(
        [self = shared_from_this(), shared, idx, attempt, ctx = ctx, results] {
          bool answered = false;
          auto r = self->Forward(ctx, *shared, idx, *attempt, &answered);
          attempt->timer->Stop();
          Outcome o;
          o.idx = static_cast<int>(idx);
          o.timed_out = attempt->timed_out.load();
          o.err = attempt->err;
          if (r && answered) {
            o.rec = std::move(*r);
            o.answered = true;
          }
          // A 404 is a valid answer and can win; a 503 cannot.
          o.failed = bool(attempt->err) || !o.answered || o.rec.status >= 500;
          (void)results->TrySend(o);
        },
        {.name = "localproxy-race"});
  }
  std::vector<Outcome> failures;
  for (size_t got = 0; got < k; got++) {
    auto o = results->Recv();
    if (!o) break;
    if (!o->failed) {
      for (size_t i = 0; i < cancels.size(); i++) {
        // Cancel i belongs to upstream (start + i) % n. With four targets and a start of 3, the
        // cancels serve upstreams 3, 0 and 1, so if 0 wins, cancels[1] is spared.
        if ((start + i) % n != static_cast<size_t>(o->idx)) cancels[i]();
      }
      uint32_t old = current_.exchange(static_cast<uint32_t>(o->idx));
      if (old != static_cast<uint32_t>(o->idx))
        Print("localproxy: " + in.method + " " + in.target + " answered first by " + targets_[o->idx].Host());
      if (o->rec.status == 0) o->rec.status = 200;
      // Releases the winner's context too, now that its body is held in full. The losers are
      // cancelled a second time, so a CancelFunc has to bear repeated calls.
      for (auto& c : cancels) c();
      return std::move(o->rec);
    }
    failures.push_back(std::move(*o));
  }
  for (auto& c : cancels) c();
  bool any_timeout = false;
  for (const auto& f : failures) {
    any_timeout = any_timeout || f.timed_out;
    // A failure without an error is a 5xx answer, so its status becomes the text.
    Error e = f.err ? f.err : ex::New("status ", f.rec.status);
    Print("localproxy: upstream error: " + in.method + " " + in.target + " on " + targets_[f.idx].Host() + " -> " +
          e.Text() + " (status " + std::to_string(f.answered ? f.rec.status : 0) + ")");
  }
  // Only the failure that arrived last counts. A time-out followed by a 503 returns that 503,
  // while a 503 followed by a time-out gives the 504 below.
  if (!failures.empty() && failures.back().answered && failures.back().rec.status >= 500)
    return std::move(failures.back().rec);
  auto r = any_timeout ? TextAnswer(504, "Velkor servers are slow to respond") : TextAnswer(502, "Upstream error");
  applyCorsHeaders(r.headers, in.Get("Origin"), in.Get("Referer"), config_.Origins);
  return r;
}

Proxy::Proxy() = default;
Proxy::~Proxy() { (void)Stop(); }

bool Proxy::Running() {
  std::lock_guard lock(mu_);
  return server_ != nullptr;
}

// A repeated call with the same listen address, targets, context and DNS router keeps the running
// server. Otherwise the old one is stopped first, which frees its port, and an error after that
// leaves the proxy stopped.
Error Proxy::Start(Config config) {
  std::lock_guard lock(mu_);
  std::string listen = config.Listen.empty() ? kDefaultListen : config.Listen;
  std::string target;
  for (size_t i = 0; i < config.Targets.size(); i++) target += (i ? "," : "") + config.Targets[i];
  if (server_ && listen_ == listen && target_ == target && ctx_.SameAs(config.Context) && dns_ == config.DNS)
    return {};
  if (Error err = StopLocked()) return err;
  if (config.Targets.empty()) return ex::New("no upstream");
  std::vector<URL> targets;
  for (const auto& t : config.Targets) {
    auto u = ParseURL(t);
    if (!u || u->host.empty()) return ex::Cause(ex::New("invalid URL"), "parse target ", t);
    targets.push_back(*u);
  }
  auto s = Server::Start(config, targets);
  if (!s.Ok()) return s.Err();
  // Recorded only after a successful start, so the comparison above always describes the server
  // that is running.
  server_ = s.Value();
  listen_ = listen;
  target_ = target;
  ctx_ = config.Context;
  dns_ = config.DNS;
  return {};
}

Error Proxy::Stop() {
  std::lock_guard lock(mu_);
  return StopLocked();
}

// The caller must hold mu_. The server is dropped even when its shutdown reports an error, so a
// later Start begins afresh; with nothing running this does nothing.
Error Proxy::StopLocked() {
  if (!server_) return {};
  Error err = server_->Stop();
  server_.reset();
  listen_.clear();
  target_.clear();
  dns_.reset();
  std::this_thread::sleep_for(kAfterStop);
  return err;
}

}  // namespace velkor::localproxy
