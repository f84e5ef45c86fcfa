/*
 * Lets datagram connections be read as streams, and a connected stream be read as datagrams. A
 * plain read makes one read on the inner connection and then drops, stores or supplies the
 * address. A waiter does the same around the inner waiter and passes its buffer on by move. The
 * server form shares one remembered peer between plain reads, waited reads and writes, guarded by
 * its mutex. The factories lift the system connection first and create the adapter in a
 * shared_ptr, which creating a waiter depends on.
 */
#include "common/bufio/bind.h"

#include <type_traits>

#include "common/bufio/extended.h"
#include "common/bufio/read_waiter.h"

namespace velkor::common::bufio {

namespace {

// Each waiter holds its connection, which holds the inner connection and
// with it the inner waiter (which may be borrowed from it).

// A packet waiter read as a stream: each datagram's sender is dropped, or,
// under a server connection, remembered as its peer.
template <class PacketConn>
class StreamReadWaiter final : public network::ReadWaiter {
 public:
  StreamReadWaiter(std::shared_ptr<PacketConn> conn, std::shared_ptr<network::PacketReadWaiter> inner)
      : conn_(std::move(conn)), inner_(std::move(inner)) {}
  bool InitializeReadWaiter(const network::ReadWaitOptions& options) override {
    return inner_->InitializeReadWaiter(options);
  }
  Result<BufferPtr> WaitReadBuffer() override {
    Result<network::WaitPacket> p = inner_->WaitReadPacket();
    if (!p.Ok()) return p.Err();
    // An error has already returned, so a failed wait leaves the remembered peer alone. Source and
    // buffer are separate fields, and moving one out leaves the other intact. For a bound
    // connection this branch is not compiled, and conn_ serves only to keep the connection alive.
    if constexpr (std::is_same_v<PacketConn, ServerPacketConn>) conn_->SetRemoteAddr(std::move(p->source));
    return std::move(p->buffer);
  }

 private:
  const std::shared_ptr<PacketConn> conn_;
  const std::shared_ptr<network::PacketReadWaiter> inner_;
};

// Null when the inner connection has no packet waiter.
template <class PacketConn>
std::shared_ptr<network::ReadWaiter> NewStreamReadWaiter(std::shared_ptr<PacketConn> conn, Object* inner_conn) {
  auto inner = CreatePacketReadWaiter(inner_conn);
  if (!inner) return nullptr;
  return std::make_shared<StreamReadWaiter<PacketConn>>(std::move(conn), std::move(inner));
}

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
    // The buffer moves on, while the address is copied because the same waiter hands it out again
    // with the next datagram.
    return network::WaitPacket{std::move(*b), addr_};
  }

 private:
  const std::shared_ptr<UnbindPacketConn> conn_;
  const std::shared_ptr<network::ReadWaiter> inner_;
  const Socksaddr addr_;
};

}  // namespace

io::IoResult BoundPacketConn::Read(io::Bytes p) {
  // The sender in r.addr is not compared with the bound address, so a datagram from another host
  // is returned too.
  network::ReadFromResult r = conn_->ReadFrom(p);
  return {r.n, r.err};
}

std::shared_ptr<network::ReadWaiter> BoundPacketConn::CreateReadWaiter() {
  return NewStreamReadWaiter(shared_from_this(), conn_.get());
}

io::IoResult ServerPacketConn::Read(io::Bytes p) {
  network::ReadFromResult r = conn_->ReadFrom(p);
  // Leaving here keeps the last good sender, so writes after a failed read still go to it.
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
  // Returns a copy made under the lock, so the caller can use the address while another thread's
  // read replaces it.
  return remote_addr_;
}

void ServerPacketConn::SetRemoteAddr(Socksaddr addr) {
  std::lock_guard lock(mu_);
  remote_addr_ = std::move(addr);
}

std::shared_ptr<network::ReadWaiter> ServerPacketConn::CreateReadWaiter() {
  return NewStreamReadWaiter(shared_from_this(), conn_.get());
}

network::ReadFromResult UnbindPacketConn::ReadFrom(io::Bytes p) {
  io::IoResult r = conn_->Read(p);
  if (r.err) return {r.n, {}, r.err};
  // The domain name is stripped here, whereas ReadPacket returns the stored address whole, name
  // included.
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
