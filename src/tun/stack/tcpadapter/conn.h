// A TCP connection of the stack as the system's stream connection: reads
// and writes block, with deadlines on the stack's clock that may move while
// a call waits; CloseRead and CloseWrite half-close (CloseWrite sends a
// FIN); Close ends both directions; Abort resets. As a read waiter it
// fills buffers of the caller's options itself.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "common/network/conn.h"
#include "common/network/read_wait.h"
#include "tun/stack/tcpadapter/transport.h"

namespace velkor::tun::stack::tcpadapter {

class Conn final : public common::network::Conn,
                   public common::network::WriteCloser,
                   public common::network::ReadWaiter {
 public:
  Conn(std::shared_ptr<Protocol> proto, std::shared_ptr<tcp::Conn> conn);
  ~Conn() override;  // closes

  // ErrEOF at the end of the client's stream; ErrIOTimeout past the read
  // deadline; ErrNetClosed after Close.
  common::io::IoResult Read(common::io::Bytes dst) override;
  common::io::IoResult Write(common::io::ConstBytes src) override;
  // Read without the copy (tcp::Conn::ReadInPlace): take(pieces) gets views
  // of up to max received bytes and returns how many it used.
  template <typename Take>
  common::io::IoResult ReadInPlace(size_t max, Take&& take) {
    auto r = conn_->ReadInPlace(max, std::forward<Take>(take));
    if (!r.Ok()) return {0, r.Err()};
    return {r.Value(), {}};
  }
  Error Close() override;
  Error CloseRead();
  Error CloseWrite() override;
  // Resets the connection at once.
  void Abort();

  // The destination the client connected to, and the client.
  common::network::Socksaddr LocalAddr() const override { return local_; }
  common::network::Socksaddr RemoteAddr() const override { return remote_; }
  Error SetDeadline(common::network::MonoTime t) override;
  Error SetReadDeadline(common::network::MonoTime t) override;
  Error SetWriteDeadline(common::network::MonoTime t) override;

  bool InitializeReadWaiter(const common::network::ReadWaitOptions& options) override;
  Result<common::buf::BufferPtr> WaitReadBuffer() override;

  tcp::Conn& Core() { return *conn_; }
  const TransportEndpointID& ID() const { return id_; }

 private:
  std::shared_ptr<Protocol> proto_;  // keeps the writer of the core alive
  std::shared_ptr<tcp::Conn> conn_;
  TransportEndpointID id_;
  common::network::Socksaddr local_, remote_;
  std::mutex opts_mu_;
  common::network::ReadWaitOptions read_wait_options_;
};

// An active open through the stack's TCP from local (one of the stack's
// addresses), on a free port of the ephemeral range, to remote:port; blocks
// until the handshake completes, fails or ctx ends.
Result<std::shared_ptr<Conn>> Dial(const runtime::Context& ctx, const std::shared_ptr<Protocol>& proto,
                                   const Address& local, const Address& remote, uint16_t port,
                                   const tcp::Keepalive& keepalive = {});

}  // namespace velkor::tun::stack::tcpadapter
