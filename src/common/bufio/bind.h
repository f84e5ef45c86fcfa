// Adapters between the stream and the packet form of a connection:
// BoundPacketConn, a stream view of a packet connection bound to one remote
// address; ServerPacketConn, a stream view of a server-side packet connection
// that answers whoever sent last; UnbindPacketConn, a packet view of a
// connected stream whose datagrams all come from and go to its peer.
//
// Each keeps the inner connection as its upstream and passes every operation
// it does not change straight to it. All three offer read waiters built on
// the inner connection's waiter, found by the copy loops through the creator
// contracts, so direct socket reads survive the adapter. A waiter keeps its
// connection alive.
#pragma once

#include <memory>
#include <mutex>

#include "common/network/upstream.h"

namespace velkor::common::bufio {

using metadata::Socksaddr;
using network::Buffer;
using network::BufferPtr;
using network::MonoTime;

// The address as a system UDP address: IP and port, no domain name.
inline Socksaddr UDPForm(const Socksaddr& addr) { return {addr.Addr, addr.Port, ""}; }

// A packet connection that is also a stream connection to one peer.
class BindPacketConn : public network::NetPacketConn, public network::Conn {
 public:
  Socksaddr LocalAddr() const override = 0;
  Error SetDeadline(MonoTime t) override = 0;
  Error SetReadDeadline(MonoTime t) override = 0;
  Error SetWriteDeadline(MonoTime t) override = 0;
};

class BoundPacketConn final : public BindPacketConn,
                              public network::ReadWaitCreator,
                              public WithUpstream,
                              public std::enable_shared_from_this<BoundPacketConn> {
 public:
  BoundPacketConn(std::shared_ptr<network::NetPacketConn> conn, Socksaddr addr)
      : conn_(std::move(conn)), addr_(std::move(addr)) {}

  // One datagram; its sender is dropped.
  io::IoResult Read(io::Bytes p) override;
  // One datagram to the bound address.
  io::IoResult Write(io::ConstBytes p) override { return conn_->WriteTo(p, addr_); }
  Socksaddr RemoteAddr() const override { return addr_; }
  // Null when the inner connection has no packet waiter.
  std::shared_ptr<network::ReadWaiter> CreateReadWaiter() override;

  network::ReadFromResult ReadFrom(io::Bytes p) override { return conn_->ReadFrom(p); }
  io::IoResult WriteTo(io::ConstBytes p, const Socksaddr& addr) override { return conn_->WriteTo(p, addr); }
  Result<Socksaddr> ReadPacket(Buffer& buffer) override { return conn_->ReadPacket(buffer); }
  Error WritePacket(BufferPtr buffer, const Socksaddr& destination) override {
    return conn_->WritePacket(std::move(buffer), destination);
  }
  Error Close() override { return conn_->Close(); }
  Socksaddr LocalAddr() const override { return conn_->LocalAddr(); }
  Error SetDeadline(MonoTime t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(MonoTime t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(MonoTime t) override { return conn_->SetWriteDeadline(t); }
  Object* Upstream() const override { return conn_.get(); }

 private:
  const std::shared_ptr<network::NetPacketConn> conn_;
  const Socksaddr addr_;
};

// Reads remember their sender, and writes go back to it. The sender is
// replaced whole under a lock: a write never sees half of an update.
class ServerPacketConn final : public network::ExtendedConn,
                               public network::NetPacketConn,
                               public network::ReadWaitCreator,
                               public WithUpstream,
                               public std::enable_shared_from_this<ServerPacketConn> {
 public:
  explicit ServerPacketConn(std::shared_ptr<network::NetPacketConn> conn) : conn_(std::move(conn)) {}

  io::IoResult Read(io::Bytes p) override;
  Error ReadBuffer(Buffer& buffer) override;
  io::IoResult Write(io::ConstBytes p) override { return conn_->WriteTo(p, UDPForm(RemoteAddr())); }
  Error WriteBuffer(BufferPtr buffer) override { return conn_->WritePacket(std::move(buffer), RemoteAddr()); }
  // The sender of the last datagram read; empty before the first.
  Socksaddr RemoteAddr() const override;
  std::shared_ptr<network::ReadWaiter> CreateReadWaiter() override;

  network::ReadFromResult ReadFrom(io::Bytes p) override { return conn_->ReadFrom(p); }
  io::IoResult WriteTo(io::ConstBytes p, const Socksaddr& addr) override { return conn_->WriteTo(p, addr); }
  Result<Socksaddr> ReadPacket(Buffer& buffer) override { return conn_->ReadPacket(buffer); }
  Error WritePacket(BufferPtr buffer, const Socksaddr& destination) override {
    return conn_->WritePacket(std::move(buffer), destination);
  }
  Error Close() override { return conn_->Close(); }
  Socksaddr LocalAddr() const override { return conn_->LocalAddr(); }
  Error SetDeadline(MonoTime t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(MonoTime t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(MonoTime t) override { return conn_->SetWriteDeadline(t); }
  Object* Upstream() const override { return conn_.get(); }

  void SetRemoteAddr(Socksaddr addr);

 private:
  const std::shared_ptr<network::NetPacketConn> conn_;
  mutable std::mutex mu_;
  Socksaddr remote_addr_;
};

// Every datagram comes from, and goes to, the stream's peer, taken once here.
class UnbindPacketConn final : public network::NetPacketConn,
                               public network::PacketReadWaitCreator,
                               public WithUpstream,
                               public std::enable_shared_from_this<UnbindPacketConn> {
 public:
  explicit UnbindPacketConn(std::shared_ptr<network::ExtendedConn> conn)
      : conn_(std::move(conn)), addr_(conn_->RemoteAddr()) {}

  // One stream read, reported as coming from the peer.
  network::ReadFromResult ReadFrom(io::Bytes p) override;
  // The address is ignored: everything goes to the peer.
  io::IoResult WriteTo(io::ConstBytes p, const Socksaddr&) override { return conn_->Write(p); }
  Result<Socksaddr> ReadPacket(Buffer& buffer) override;
  Error WritePacket(BufferPtr buffer, const Socksaddr&) override { return conn_->WriteBuffer(std::move(buffer)); }
  // Null when the stream has no read waiter.
  std::shared_ptr<network::PacketReadWaiter> CreatePacketReadWaiter() override;

  Error Close() override { return conn_->Close(); }
  Socksaddr LocalAddr() const override { return conn_->LocalAddr(); }
  Socksaddr RemoteAddr() const { return conn_->RemoteAddr(); }
  Error SetDeadline(MonoTime t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(MonoTime t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(MonoTime t) override { return conn_->SetWriteDeadline(t); }
  Object* Upstream() const override { return conn_.get(); }

 private:
  const std::shared_ptr<network::ExtendedConn> conn_;
  const Socksaddr addr_;
};

// The constructors lift plain system connections to the buffer contracts first.
std::shared_ptr<BindPacketConn> NewBindPacketConn(std::shared_ptr<network::DatagramConn> conn, Socksaddr addr);
std::shared_ptr<ServerPacketConn> NewServerPacketConn(std::shared_ptr<network::DatagramConn> conn);
std::shared_ptr<network::NetPacketConn> NewUnbindPacketConn(std::shared_ptr<network::Conn> conn);

}  // namespace velkor::common::bufio
