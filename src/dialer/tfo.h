// TCP fast open: a stream dial that returns at once with a connection whose
// first write opens the TCP connection and carries the written bytes in the
// SYN. Reads and the other operations that need the real connection wait
// for that first write.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "dialer/default.h"
#include "common/network/upstream.h"
#include "common/upstream.h"
#include "runtime/signal.h"

namespace velkor::dialer {

// With fast open on and a "tcp" network: a lazy connection. Otherwise an
// ordinary dial.
Result<std::shared_ptr<Conn>> DialSlowContext(const PlatformDialer& dialer, const runtime::Context& ctx,
                                              std::string_view network, const Socksaddr& destination);

class SlowOpenConn final : public Conn,
                           public common::WithUpstream,
                           public common::network::ReaderWithUpstream,
                           public common::network::WriterWithUpstream,
                           public common::network::WithLazyHeadroom,
                           public common::network::EarlyConn {
 public:
  SlowOpenConn(PlatformDialer dialer, runtime::Context ctx, std::string network, Socksaddr destination);

  common::io::IoResult Read(common::io::Bytes p) override;
  // The first write reports its whole length with the dial's error, or 0
  // when it was refused before dialing (closed).
  common::io::IoResult Write(common::io::ConstBytes p) override;
  // Copies the connection's bytes to w once it is open.
  common::io::IoResult WriteTo(common::io::Writer& w);
  Error Close() override;
  Socksaddr LocalAddr() const override;
  Socksaddr RemoteAddr() const override;
  Error SetDeadline(runtime::MonoTime t) override;
  Error SetReadDeadline(runtime::MonoTime t) override;
  Error SetWriteDeadline(runtime::MonoTime t) override;

  Object* Upstream() const override { return Opened().get(); }
  bool ReaderReplaceable() const override { return Opened() != nullptr; }
  bool WriterReplaceable() const override { return Opened() != nullptr; }
  bool LazyHeadroom() const override { return Opened() == nullptr; }
  bool NeedHandshake() override { return Opened() == nullptr; }

 private:
  std::shared_ptr<Conn> Opened() const {
    std::lock_guard lock(conn_access_);
    return conn_;
  }
  // Waits for create or done; the connection, or the error to return.
  Result<std::shared_ptr<Conn>> AwaitOpen(bool done_is_eof);

  const PlatformDialer dialer_;
  const runtime::Context ctx_;
  const std::string network_;
  const Socksaddr destination_;
  // A plain lock: the library's atomic shared_ptr is opaque to ThreadSanitizer.
  mutable std::mutex conn_access_;
  std::shared_ptr<Conn> conn_;  // guarded by conn_access_
  runtime::Signal create_;
  runtime::Signal done_;
  std::mutex access_;
  std::once_flag close_once_;
  Error err_;  // written before create_ fires
};

}  // namespace velkor::dialer
