// The client connection of one SOCKS CONNECT. Its reply waits until the
// outbound side is known: the success reply (with the outbound's local
// address) or the failure reply is written once, by the first report, read
// or write.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "common/network/handshake.h"
#include "common/network/upstream.h"

namespace velkor::common::socks {

class LazyConn final : public network::Conn,
                       public network::WithConnHandshakeSuccess,
                       public network::WithHandshakeFailure,
                       public WithUpstream,
                       public network::ReaderWithUpstream,
                       public network::WriterWithUpstream {
 public:
  // version is 4 or 5; anything else stops the program.
  LazyConn(std::shared_ptr<network::Conn> conn, uint8_t version);

  // Writes the success reply unless a reply was written; its write error.
  Error ConnHandshakeSuccess(network::Conn* outbound) override;
  // Writes the failure reply; the invalid-argument error when a reply was
  // written already.
  Error HandshakeFailure(const Error& err) override;

  // Before any reply, the success reply with this connection's own address.
  io::IoResult Read(io::Bytes p) override;
  io::IoResult Write(io::ConstBytes p) override;

  bool ReaderReplaceable() const override { return written_.load(std::memory_order_acquire); }
  bool WriterReplaceable() const override { return written_.load(std::memory_order_acquire); }
  Object* Upstream() const override { return conn_.get(); }

  Error Close() override { return conn_->Close(); }
  metadata::Socksaddr LocalAddr() const override { return conn_->LocalAddr(); }
  metadata::Socksaddr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetDeadline(network::MonoTime t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(network::MonoTime t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(network::MonoTime t) override { return conn_->SetWriteDeadline(t); }

 private:
  Error EnsureReply();

  const std::shared_ptr<network::Conn> conn_;
  const uint8_t version_;
  // Reports normally come before the copy tasks start; the lock only keeps a
  // read and a write that race from both writing a reply.
  std::mutex mu_;
  std::atomic<bool> written_{false};
};

std::shared_ptr<LazyConn> NewLazyConn(std::shared_ptr<network::Conn> conn, uint8_t version);

}  // namespace velkor::common::socks
