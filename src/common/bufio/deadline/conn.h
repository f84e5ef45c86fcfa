// A stream connection whose read deadlines are emulated by a Reader: for
// sources that cannot stop a read under way. Writes, close, addresses and
// the other deadlines go to the connection itself; SetDeadline does not set
// the emulated read deadline (callers use SetReadDeadline).
#pragma once

#include <memory>

#include "common/bufio/deadline/reader.h"
#include "common/network/upstream.h"

namespace velkor::common::bufio::deadline {

class Conn final : public network::ExtendedConn,
                   public WithUpstream,
                   public network::WithUpstreamReader,
                   public network::ReaderWithUpstream,
                   public network::WriterWithUpstream,
                   public WithoutReadDeadline {
 public:
  Conn(std::shared_ptr<network::ExtendedConn> conn, std::shared_ptr<deadline::Reader> reader)
      : conn_(std::move(conn)), reader_(std::move(reader)) {}

  io::IoResult Read(io::Bytes p) override { return reader_->Read(p); }
  Error ReadBuffer(buf::Buffer& buffer) override { return reader_->ReadBuffer(buffer); }
  Error SetReadDeadline(runtime::MonoTime t) override { return reader_->SetReadDeadline(t); }
  bool ReaderReplaceable() const override { return reader_->ReaderReplaceable(); }
  Object* UpstreamReader() const override { return reader_->UpstreamReader(); }

  io::IoResult Write(io::ConstBytes p) override { return conn_->Write(p); }
  Error WriteBuffer(buf::BufferPtr buffer) override { return conn_->WriteBuffer(std::move(buffer)); }
  Error Close() override { return conn_->Close(); }
  network::Socksaddr LocalAddr() const override { return conn_->LocalAddr(); }
  network::Socksaddr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetDeadline(runtime::MonoTime t) override { return conn_->SetDeadline(t); }
  Error SetWriteDeadline(runtime::MonoTime t) override { return conn_->SetWriteDeadline(t); }
  bool WriterReplaceable() const override { return true; }
  Object* Upstream() const override { return conn_.get(); }
  // This wrapper is the additional read deadline.
  bool NeedAdditionalReadDeadline() const override { return false; }

 private:
  const std::shared_ptr<network::ExtendedConn> conn_;
  const std::shared_ptr<deadline::Reader> reader_;
};

// The connection itself when it already is a Conn of this package.
std::shared_ptr<network::ExtendedConn> NewConn(std::shared_ptr<network::Conn> conn,
                                               runtime::Clock& clock = runtime::SystemClock());

}  // namespace velkor::common::bufio::deadline
