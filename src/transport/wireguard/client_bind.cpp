/*
 * Carries datagrams over one connection that Receive and Send both obtain through Connect. A
 * failed read or write closes that connection and marks it done, and the next Connect replaces it.
 * Close fires the done signal and cancels the context, after which calls fail as closed until Open
 * installs a fresh pair. Where locks nest, connAccess_ is the outer one and stateMu_ or connMu_
 * the inner.
 */
#include "transport/wireguard/client_bind.h"

#include "common/bufio/bind.h"
#include "common/exceptions/exceptions.h"
#include "runtime/timer.h"
#include "service/pause/pause.h"
#include "service/registry.h"
#include "transport/wireguard/socket_bind.h"

namespace velkor::transport::wireguard {

namespace exceptions = common::exceptions;
namespace metadata = common::metadata;

// Receive and Send may both fail on the same connection; the exchange lets only the first caller
// close it, and later ones get the closed error.
Error ClientBind::WireConn::Close() {
  std::lock_guard lock(access);
  if (done.exchange(true)) return exceptions::ErrNetClosed();
  (void)conn->Close();
  return {};
}

// The pause manager is looked up in ctx_, not in the moved-from parameter, which relies on ctx_
// being declared first. It may be null, and WaitAndPause checks for that.
ClientBind::ClientBind(runtime::Context ctx, std::shared_ptr<common::logger::Logger> logger,
                       std::shared_ptr<common::network::Dialer> dialer, bool isConnect, RemoteEndpoint connectAddr,
                       Reserved reserved, runtime::Clock* clock)
    : ctx_(std::move(ctx)),
      logger_(logger ? std::move(logger) : common::logger::NOP()),
      pauseManager_(service::FromContext<service::pause::Manager>(ctx_)),
      clock_(clock ? clock : &runtime::SystemClock()),
      dialer_(std::move(dialer)),
      isConnect_(isConnect),
      connectAddr_(connectAddr),
      reserved_(reserved),
      done_(std::make_shared<runtime::Signal>()) {}

ClientBind::~ClientBind() { (void)Close(); }

void ClientBind::SetReservedForEndpoint(const RemoteEndpoint& ep, Reserved reserved) { reservedForEndpoint_[ep] = reserved; }

// The lock is needed because Open can replace the pointer itself.
bool ClientBind::DoneFired() {
  std::lock_guard lock(stateMu_);
  return done_->Fired();
}

Error ClientBind::Prepare() {
  auto c = Connect();
  return c.Ok() ? Error{} : c.Err();
}

Result<BindOpen> ClientBind::Open(uint16_t) {
  {
    std::lock_guard lock(stateMu_);
    // Reopening swaps in a new signal instead of resetting the old one, so a wait that copied the
    // old pointer still ends.
    if (done_->Fired()) done_ = std::make_shared<runtime::Signal>();
    auto [c, cancel] = runtime::WithCancel(ctx_);
    bindCtx_ = c;
    bindDone_ = cancel;
  }
  BindOpen out;
  out.port = 0;  // the dialer picks the local side
  // The receiver captures this, so it must not be called once the bind is destroyed.
  out.receivers.push_back([this](std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                 std::span<RemoteEndpoint> eps) { return Receive(bufs, sizes, eps); });
  return out;
}

Error ClientBind::Close() {
  runtime::CancelFunc cancel;
  {
    std::lock_guard lock(stateMu_);
    done_->Fire();
    cancel = bindDone_;
  }
  // Cancelled before connAccess_ is taken: Connect holds that lock while dialling, and Close would
  // otherwise wait for the dial to finish by itself.
  if (cancel) cancel();
  std::lock_guard lock(connAccess_);
  if (auto c = Current()) (void)c->Close();
  return {};
}

Result<std::shared_ptr<ClientBind::WireConn>> ClientBind::Connect() {
  if (auto c = Current(); c && !c->done) return c;
  std::lock_guard lock(connAccess_);
  runtime::Context ctx;
  {
    std::lock_guard slock(stateMu_);
    // Close fires the signal before taking connAccess_. Either this check sees it, or Close waits
    // for the lock and then finds the connection published below.
    if (done_->Fired()) return exceptions::ErrNetClosed();
    ctx = bindCtx_;
  }
  // Checked again because another caller may have connected while this one waited for connAccess_.
  if (auto c = Current(); c && !c->done) return c;
  std::shared_ptr<common::network::DatagramConn> pc;
  if (isConnect_) {
    auto dialed = dialer_->DialContext(ctx, "udp", metadata::SocksaddrFrom(connectAddr_.addr, connectAddr_.port));
    if (!dialed.Ok()) return dialed.Err();
    // The wrapper lets Receive and Send use ReadFrom and WriteTo in both modes.
    pc = common::bufio::NewUnbindPacketConn(dialed.Value());
  } else {
    auto listened = dialer_->ListenPacket(ctx, metadata::SocksaddrFrom(common::netip::Addr::IPv4Unspecified(), 0));
    if (!listened.Ok()) return listened.Err();
    pc = listened.Value();
  }
  auto wc = std::make_shared<WireConn>();
  wc->conn = std::move(pc);
  {
    std::lock_guard clock(connMu_);
    conn_ = wc;
  }
  return wc;
}

// Both waits end when the bind closes: Close (and so the device's shutdown,
// which joins the receive task) must not wait for a network to come back.
void ClientBind::WaitAndPause() {
  // Copied out so the waits run without stateMu_, which Close needs to fire the signal.
  std::shared_ptr<runtime::Signal> done;
  {
    std::lock_guard lock(stateMu_);
    done = done_;
  }
  if (pauseManager_ && !pauseManager_->WaitActive(*done)) return;
  auto timer = runtime::Timer::New(*clock_, std::chrono::seconds(1));
  std::optional<runtime::MonoTime> fired;
  runtime::RecvCase expired(timer->C(), fired);
  runtime::SignalCase closed(*done);
  (void)runtime::Select({&expired, &closed});
  (void)timer->Stop();
}

// Handles one datagram per call, using only the first element of each span. Until the bind is
// closed, a failure is logged and reported as zero datagrams without an error, so the caller can
// simply call again.
Result<size_t> ClientBind::Receive(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                   std::span<RemoteEndpoint> eps) {
  auto c = Connect();
  if (!c.Ok()) {
    if (DoneFired()) return c.Err();
    logger_->Error(exceptions::Cause(c.Err(), "connect to server"));
    WaitAndPause();
    return size_t(0);
  }
  auto& wc = c.Value();
  auto r = wc->conn->ReadFrom(bufs[0]);
  if (r.err) {
    (void)wc->Close();
    if (DoneFired()) return r.err;
    logger_->Error(exceptions::Cause(r.err, "read packet"));
    return size_t(0);
  }
  sizes[0] = r.n;
  // Shorter datagrams lack the three bytes and pass unchanged: {2, 7, 7, 7, 5} becomes {2, 0, 0,
  // 0, 5}, while {2, 7, 7} stays.
  if (r.n > 3) bufs[0][1] = bufs[0][2] = bufs[0][3] = 0;
  // Unmapping makes an IPv4-mapped source compare equal to the plain IPv4 endpoint.
  eps[0] = RemoteEndpoint{r.addr.Addr.Unmap(), r.addr.Port};
  return size_t(1);
}

Error ClientBind::Send(std::span<std::span<uint8_t>> bufs, const RemoteEndpoint& ep) {
  auto c = Connect();
  if (!c.Ok()) {
    // Delays the error so that repeated sends don't turn into a tight dial loop.
    WaitAndPause();
    return c.Err();
  }
  auto& wc = c.Value();
  auto to = metadata::SocksaddrFrom(ep.addr, ep.port);
  for (auto& b : bufs) {
    if (b.size() > 3) {
      // Looked up by the endpoint the caller names, even in connect mode. The bytes are written
      // into the caller's own buffer.
      auto it = reservedForEndpoint_.find(ep);
      const Reserved& r = it == reservedForEndpoint_.end() ? reserved_ : it->second;
      b[1] = r[0];
      b[2] = r[1];
      b[3] = r[2];
    }
    auto w = wc->conn->WriteTo(b, to);
    // The rest of the batch is dropped: if the second of three writes fails, the first is already
    // sent and the third is never tried.
    if (w.err) {
      (void)wc->Close();
      return w.err;
    }
  }
  return {};
}

Result<RemoteEndpoint> ClientBind::ParseEndpoint(std::string_view text) { return ParseEndpointText(text); }

}  // namespace velkor::transport::wireguard
