// A GET on its own transport whose dial wraps the connection in a watch:
// every read that brings bytes re-arms the stall timer once the answer's
// headers are in; the timer ends the exchange through its context with the
// stall error as the cause.
#include "desktop/updater/fetch.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "common/http/transport.h"
#include "common/network/conn.h"
#include "runtime/context.h"

namespace velkor::desktop::updater {

namespace ex = common::exceptions;
namespace network = common::network;
namespace io = common::io;

std::string DurationText(runtime::Duration d) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(d).count();
  if (ms < 1000) return std::to_string(ms) + "ms";
  auto m = ms / 60000, rest = ms % 60000;
  std::string s = std::to_string(rest / 1000);
  if (rest % 1000) {
    char buf[8];
    std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(rest % 1000));
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    s += frac;
  }
  return (m ? std::to_string(m) + "m" : "") + s + "s";
}

Error StallError(runtime::Duration idle) {
  return ex::New("update download stalled: no data for ", DurationText(idle));
}

namespace {

class StallWatch : public std::enable_shared_from_this<StallWatch> {
 public:
  StallWatch(runtime::Clock& clock, runtime::Duration idle, runtime::CancelCauseFunc cancel, const FetchOptions& o)
      : clock_(clock), idle_(idle), cancel_(std::move(cancel)), options_(o) {}
  ~StallWatch() { Stop(); }
  void Arm() {
    {
      std::lock_guard lock(mu_);
      armed_ = true;
      ResetLocked();
    }
    if (options_.armed) options_.armed();
  }
  void Touch(size_t n) {
    {
      std::lock_guard lock(mu_);
      if (armed_ && !fired_) ResetLocked();
    }
    if (options_.progress) options_.progress(n);
  }
  void Stop() {
    std::lock_guard lock(mu_);
    armed_ = false;
    if (timer_) clock_.Cancel(timer_);
    timer_ = 0;
  }
  bool Fired() {
    std::lock_guard lock(mu_);
    return fired_;
  }

 private:
  void ResetLocked() {
    if (timer_) clock_.Cancel(timer_);
    uint64_t gen = ++gen_;
    std::weak_ptr<StallWatch> weak = weak_from_this();
    timer_ = clock_.Schedule(clock_.Now() + idle_, [weak, gen] {
      auto self = weak.lock();
      if (!self) return;
      {
        std::lock_guard lock(self->mu_);
        if (gen != self->gen_ || !self->armed_) return;
        self->fired_ = true;
        self->timer_ = 0;
      }
      self->cancel_(StallError(self->idle_));
    });
  }
  runtime::Clock& clock_;
  const runtime::Duration idle_;
  const runtime::CancelCauseFunc cancel_;
  const FetchOptions options_;
  std::mutex mu_;
  bool armed_ = false, fired_ = false;  // guarded by mu_
  uint64_t gen_ = 0;
  runtime::TimerId timer_ = 0;
};

class WatchedConn final : public network::Conn {
 public:
  WatchedConn(std::shared_ptr<network::Conn> c, std::shared_ptr<StallWatch> w)
      : conn_(std::move(c)), watch_(std::move(w)) {}
  io::IoResult Read(io::Bytes p) override {
    auto r = conn_->Read(p);
    if (r.n > 0) watch_->Touch(r.n);
    return r;
  }
  io::IoResult Write(io::ConstBytes p) override { return conn_->Write(p); }
  Error Close() override { return conn_->Close(); }
  common::metadata::Socksaddr LocalAddr() const override { return conn_->LocalAddr(); }
  common::metadata::Socksaddr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetDeadline(runtime::MonoTime t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(runtime::MonoTime t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(runtime::MonoTime t) override { return conn_->SetWriteDeadline(t); }

 private:
  const std::shared_ptr<network::Conn> conn_;
  const std::shared_ptr<StallWatch> watch_;
};

}  // namespace

Result<FetchResult> Fetch(const std::string& url, const FetchOptions& options) {
  runtime::Clock& clock = options.clock ? *options.clock : runtime::SystemClock();
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return ex::New("updater: not an HTTP address: ", url);
  common::http::ClientRequest req;
  req.scheme = url.substr(0, scheme_end);
  if (req.scheme != "http" && req.scheme != "https") return ex::New("updater: not an HTTP address: ", url);
  // Update traffic is authenticated end to end: a plain address would hand
  // the manifests and archives to anyone on the path.
  if (req.scheme != "https") return ex::New("updater: refusing a plain http address: ", url);
  std::string rest = url.substr(scheme_end + 3);
  size_t slash = rest.find_first_of("/?");
  req.host = rest.substr(0, slash);
  req.target = slash == std::string::npos ? "/" : rest.substr(slash);
  if (req.target[0] == '?') req.target = "/" + req.target;

  auto [ctx, cancel] = runtime::WithCancelCause(runtime::Background());
  auto watch = std::make_shared<StallWatch>(clock, options.idle, cancel, options);
  common::http::TransportOptions to;
  to.roots = options.roots;
  to.body_limit = options.limit;
  to.max_idle_per_host = 0;
  to.tls_handshake_timeout = options.handshake;
  to.clock = &clock;
  to.dial = [watch](const runtime::Context& c, const std::string& network,
                     const std::string& address) -> Result<std::shared_ptr<network::Conn>> {
    auto conn = common::http::SystemDial(c, network, address);
    if (!conn.Ok()) return conn.Err();
    return std::shared_ptr<network::Conn>(std::make_shared<WatchedConn>(conn.Value(), watch));
  };
  common::http::Transport transport(to);
  // The answer's headers within 30 s.
  auto headers = std::make_shared<std::atomic<bool>>(false);
  runtime::TimerId header_timer = clock.Schedule(clock.Now() + std::chrono::seconds(30), [headers, cancel = cancel] {
    if (!headers->load()) cancel(ex::New("updater: no answer headers within 30s"));
  });
  auto r = transport.RoundTrip(ctx, req, [&](int) {
    *headers = true;
    watch->Arm();
  });
  clock.Cancel(header_timer);
  watch->Stop();
  bool stalled = watch->Fired();
  cancel(Error());
  if (!r.Ok()) return stalled ? StallError(options.idle) : r.Err();
  return FetchResult{r.Value().status, std::move(r.Value().body)};
}

}  // namespace velkor::desktop::updater
