// A datagram connection over another that forwards everything and exposes
// it as its upstream; a wrapper overrides only what it changes.
#pragma once

#include <memory>

#include "common/network/conn.h"
#include "common/upstream.h"

namespace velkor::common::dialer {

class DatagramWrapper : public network::DatagramConn, public WithUpstream {
 public:
  explicit DatagramWrapper(std::shared_ptr<network::DatagramConn> conn) : conn_(std::move(conn)) {}
  network::ReadFromResult ReadFrom(io::Bytes p) override { return conn_->ReadFrom(p); }
  io::IoResult WriteTo(io::ConstBytes p, const metadata::Socksaddr& to) override { return conn_->WriteTo(p, to); }
  Error Close() override { return conn_->Close(); }
  metadata::Socksaddr LocalAddr() const override { return conn_->LocalAddr(); }
  Error SetDeadline(runtime::MonoTime t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(runtime::MonoTime t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(runtime::MonoTime t) override { return conn_->SetWriteDeadline(t); }
  Object* Upstream() const override { return conn_.get(); }

 protected:
  const std::shared_ptr<network::DatagramConn> conn_;
};

}  // namespace velkor::common::dialer
