#include "common/bufio/bind.h"

#include "common/bufio/extended.h"
#include "common/bufio/read_waiter.h"

namespace velkor::common::bufio {

namespace {

// Each waiter holds its connection, which holds the inner connection and
// with it the inner waiter (which may be borrowed from it).

class BindPacketReadWaiter final : public network::ReadWaiter {
 public:
  BindPacketReadWaiter(std::shared_ptr<BoundPacketConn> conn, std::shared_ptr<network::PacketReadWaiter> inner)
      : conn_(std::move(conn)), inner_(std::move(inner)) {}
  bool InitializeReadWaiter(const network::ReadWaitOptions& options) override {
    return inner_->InitializeReadWaiter(options);
  }
  Result<BufferPtr> WaitReadBuffer() override {
    Result<network::WaitPacket> p = inner_->WaitReadPacket();
    if (!p.Ok()) return p.Err();
    return std::move(p->buffer);
  }

 private:
  const std::shared_ptr<BoundPacketConn> conn_;
  const std::shared_ptr<network::PacketReadWaiter> inner_;
};

class ServerPacketReadWaiter final : public network::ReadWaiter {
 public:
  ServerPacketReadWaiter(std::shared_ptr<ServerPacketConn> conn, std::shared_ptr<network::PacketReadWaiter> inner)
      : conn_(std::move(conn)), inner_(std::move(inner)) {}
  bool InitializeReadWaiter(const network::ReadWaitOptions& options) override {
    return inner_->InitializeReadWaiter(options);
  }
  Result<BufferPtr> WaitReadBuffer() override {
    Result<network::WaitPacket> p = inner_->WaitReadPacket();
    if (!p.Ok()) return p.Err();
    conn_->SetRemoteAddr(std::move(p->source));
    return std::move(p->buffer);
  }

 private:
  const std::shared_ptr<ServerPacketConn> conn_;
  const std::shared_ptr<network::PacketReadWaiter> inner_;
};

class UnbindPacketReadWaiter final : public network::PacketReadWaiter {
 public:
  UnbindPacketReadWaiter(std::shared_ptr<UnbindPacketConn> conn, std::shared_ptr<network::ReadWaiter> inner,
                         Socksaddr addr)
      : conn_(std::move(conn)), inner_(std::move(inner)), addr_(std::move(addr)) {}
  bool InitializeReadWaiter(const network::ReadWaitOptions& options) override {
    return inner_->InitializeReadWaiter(options);
  }
  Result<network::WaitPacket> WaitReadPacket() override {
    Result<BufferPtr> b = inner_->WaitReadBuffer();
    if (!b.Ok()) return b.Err();
    return network::WaitPacket{std::move(*b), addr_};
  }

 private:
  const std::shared_ptr<UnbindPacketConn> conn_;
  const std::shared_ptr<network::ReadWaiter> inner_;
  const Socksaddr addr_;
};

}  // namespace

io::IoResult BoundPacketConn::Read(io::Bytes p) {
  network::ReadFromResult r = conn_->ReadFrom(p);
  return {r.n, r.err};
}

std::shared_ptr<network::ReadWaiter> BoundPacketConn::CreateReadWaiter() {
  auto inner = CreatePacketReadWaiter(conn_.get());
  if (!inner) return nullptr;
  return std::make_shared<BindPacketReadWaiter>(shared_from_this(), std::move(inner));
}

io::IoResult ServerPacketConn::Read(io::Bytes p) {
  network::ReadFromResult r = conn_->ReadFrom(p);
  if (r.err) return {r.n, r.err};
  SetRemoteAddr(std::move(r.addr));
  return {r.n, Error()};
}

Error ServerPacketConn::ReadBuffer(Buffer& buffer) {
  Result<Socksaddr> from = conn_->ReadPacket(buffer);
  if (!from.Ok()) return from.Err();
  SetRemoteAddr(std::move(*from));
  return Error();
}

Socksaddr ServerPacketConn::RemoteAddr() const {
  std::lock_guard lock(mu_);
  return remote_addr_;
}

void ServerPacketConn::SetRemoteAddr(Socksaddr addr) {
  std::lock_guard lock(mu_);
  remote_addr_ = std::move(addr);
}

std::shared_ptr<network::ReadWaiter> ServerPacketConn::CreateReadWaiter() {
  auto inner = CreatePacketReadWaiter(conn_.get());
  if (!inner) return nullptr;
  return std::make_shared<ServerPacketReadWaiter>(shared_from_this(), std::move(inner));
}

network::ReadFromResult UnbindPacketConn::ReadFrom(io::Bytes p) {
  io::IoResult r = conn_->Read(p);
  if (r.err) return {r.n, {}, r.err};
  return {r.n, UDPForm(addr_), Error()};
}

Result<Socksaddr> UnbindPacketConn::ReadPacket(Buffer& buffer) {
  if (Error err = conn_->ReadBuffer(buffer)) return err;
  return addr_;
}

std::shared_ptr<network::PacketReadWaiter> UnbindPacketConn::CreatePacketReadWaiter() {
  auto inner = CreateReadWaiter(conn_.get());
  if (!inner) return nullptr;
  return std::make_shared<UnbindPacketReadWaiter>(shared_from_this(), std::move(inner), addr_);
}

std::shared_ptr<BindPacketConn> NewBindPacketConn(std::shared_ptr<network::DatagramConn> conn, Socksaddr addr) {
  return std::make_shared<BoundPacketConn>(NewPacketConn(std::move(conn)), std::move(addr));
}

std::shared_ptr<ServerPacketConn> NewServerPacketConn(std::shared_ptr<network::DatagramConn> conn) {
  return std::make_shared<ServerPacketConn>(NewPacketConn(std::move(conn)));
}

std::shared_ptr<network::NetPacketConn> NewUnbindPacketConn(std::shared_ptr<network::Conn> conn) {
  return std::make_shared<UnbindPacketConn>(NewExtendedConn(std::move(conn)));
}

}  // namespace velkor::common::bufio
