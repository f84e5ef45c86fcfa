/*
 * Puts off a TCP dial until there are bytes to send with it. The first Write dials while holding
 * access_, stores the connection in conn_ or the failure in err_, then fires create_, which wakes
 * a Read or WriteTo waiting in AwaitOpen. Close fires done_, which ends the same wait when no dial
 * has finished. Once conn_ is set, calls are passed on to that connection.
 */
#include "dialer/tfo.h"

#include "common/bufio/copy.h"
#include "common/exceptions/exceptions.h"
#include "common/network/network.h"
#include "runtime/chan.h"

namespace velkor::dialer {

namespace {
constexpr int64_t kLargeBufferThreshold = 512000;
}  // namespace

Result<std::shared_ptr<Conn>> DialSlowContext(const PlatformDialer& dialer, const runtime::Context& ctx,
                                              std::string_view network, const Socksaddr& destination) {
  if (dialer.fast_open && common::network::NetworkName(network) == "tcp") {
    return std::shared_ptr<Conn>(std::make_shared<SlowOpenConn>(dialer, ctx, std::string(network), destination));
  }
  return dialer.Dial(ctx, network, destination);
}

SlowOpenConn::SlowOpenConn(PlatformDialer dialer, runtime::Context ctx, std::string network, Socksaddr destination)
    : dialer_(std::move(dialer)), ctx_(std::move(ctx)), network_(std::move(network)), destination_(destination) {}

common::io::IoResult SlowOpenConn::Write(common::io::ConstBytes p) {
  // Once the connection is open, writes skip access_ and the signal tests.
  if (auto conn = Opened()) return conn->Write(p);
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard lock(access_);
    // A writer that waited on access_ during another's dial lands here: it shares that dial's
    // error, or sends its own bytes on the new connection.
    if (create_.Fired()) {
      if (err_) return {0, err_};
      conn = Opened();
    } else if (done_.Fired()) {
      return {0, common::exceptions::ErrNetClosed()};
    } else {
      auto dialed = dialer_.DialFastOpen(ctx_, network_, destination_, p);
      if (dialed.Ok()) {
        // conn_ is set before create_ fires, because a reader woken by create_ uses the connection
        // without testing it for null.
        std::lock_guard conn_lock(conn_access_);
        conn_ = *dialed;
      } else {
        err_ = dialed.Err();
      }
      create_.Fire();
      // A Close that came during the dial found nothing to close. (Close
      // fires done before it reads conn_ under the same lock.)
      if (dialed.Ok() && done_.Fired()) (void)(*dialed)->Close();
      if (!dialed.Ok()) return {0, err_};
      // The dial took all of p, so nothing is left for the caller to send again.
      return {p.size(), Error()};
    }
  }
  return conn->Write(p);
}

// create_ is tested before done_, so a connection that was opened and then closed is still
// returned. A null connection means closed before opening, and is returned only with done_is_eof.
Result<std::shared_ptr<Conn>> SlowOpenConn::AwaitOpen(bool done_is_eof) {
  if (!create_.Fired() && !done_.Fired()) {
    runtime::SignalCase created(create_);
    runtime::SignalCase closed(done_);
    runtime::Select({&created, &closed});
  }
  if (create_.Fired()) {
    if (err_) return err_;
    return Opened();
  }
  if (done_is_eof) return std::shared_ptr<Conn>();
  return common::exceptions::ErrNetClosed();
}

common::io::IoResult SlowOpenConn::Read(common::io::Bytes p) {
  if (auto conn = Opened()) return conn->Read(p);
  auto conn = AwaitOpen(false);
  if (!conn.Ok()) return {0, conn.Err()};
  return (*conn)->Read(p);
}

common::io::IoResult SlowOpenConn::WriteTo(common::io::Writer& w) {
  auto conn = AwaitOpen(true);
  if (!conn.Ok()) return {0, conn.Err()};
  if (!*conn) return {0, Error()};
  common::bufio::CopyResult r = common::bufio::CopyWithIncreateBuffer(&w, conn->get(), kLargeBufferThreshold, common::bufio::kCopyBatchSize);
  return {static_cast<size_t>(r.n), r.err};
}

Error SlowOpenConn::Close() {
  std::call_once(close_once_, [this] {
    done_.Fire();
    if (auto conn = Opened()) (void)conn->Close();
  });
  return {};
}

Socksaddr SlowOpenConn::LocalAddr() const {
  auto conn = Opened();
  return conn ? conn->LocalAddr() : Socksaddr{};
}

Socksaddr SlowOpenConn::RemoteAddr() const {
  auto conn = Opened();
  return conn ? conn->RemoteAddr() : Socksaddr{};
}

// Before the connection opens this fails with EINVAL, and the deadline is not kept for later.
Error SlowOpenConn::SetDeadline(runtime::MonoTime t) {
  auto conn = Opened();
  return conn ? conn->SetDeadline(t) : common::exceptions::Errno(EINVAL);
}

Error SlowOpenConn::SetReadDeadline(runtime::MonoTime t) {
  auto conn = Opened();
  return conn ? conn->SetReadDeadline(t) : common::exceptions::Errno(EINVAL);
}

Error SlowOpenConn::SetWriteDeadline(runtime::MonoTime t) {
  auto conn = Opened();
  return conn ? conn->SetWriteDeadline(t) : common::exceptions::Errno(EINVAL);
}

}  // namespace velkor::dialer
