// A datagram connection over another that forwards everything and exposes
// it as its upstream; a wrapper overrides only what it changes.
#pragma once

#include <memory>

#include "common/network/conn.h"
#include "common/upstream.h"

namespace velkor::dialer {

class DatagramWrapper : public common::network::DatagramConn, public common::WithUpstream {
 public:
  explicit DatagramWrapper(std::shared_ptr<common::network::DatagramConn> conn) : conn_(std::move(conn)) {}
  common::network::ReadFromResult ReadFrom(common::io::Bytes p) override { return conn_->ReadFrom(p); }
  common::io::IoResult WriteTo(common::io::ConstBytes p, const common::metadata::Socksaddr& to) override { return conn_->WriteTo(p, to); }
  Error Close() override { return conn_->Close(); }
  common::metadata::Socksaddr LocalAddr() const override { return conn_->LocalAddr(); }
  Error SetDeadline(runtime::MonoTime t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(runtime::MonoTime t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(runtime::MonoTime t) override { return conn_->SetWriteDeadline(t); }
  Object* Upstream() const override { return conn_.get(); }

 protected:
  const std::shared_ptr<common::network::DatagramConn> conn_;
};

}  // namespace velkor::dialer
