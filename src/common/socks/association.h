// One SOCKS 5 UDP association as a packet connection: every datagram on the
// relay socket carries 0, 0, a fragment number and the SOCKS address in
// front of its payload. Closing the association closes the relay socket and
// then the TCP control connection.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "common/network/conn.h"
#include "common/network/upstream.h"

namespace velkor::common::socks {

using metadata::Socksaddr;
using network::Buffer;
using network::BufferPtr;
using network::MonoTime;

// "socks5: invalid packet": a relay datagram shorter than 3 bytes.
const Error& ErrInvalidPacket();

// 3 header bytes, type, length, a 255-byte name and the port.
inline constexpr int kAssociateHeadroom = 3 + 1 + 1 + 255 + 2;

class AssociatePacketConn final : public network::NetPacketConn,
                                  public network::Conn,
                                  public network::PacketReadWaitCreator,
                                  public network::WithFrontHeadroom,
                                  public WithUpstream,
                                  public std::enable_shared_from_this<AssociatePacketConn> {
 public:
  AssociatePacketConn(std::shared_ptr<network::Conn> relay, Socksaddr remote, std::shared_ptr<network::Conn> control);

  // Fragmented datagrams (fragment number other than 0) are dropped: a piece
  // is never passed on as a whole datagram.
  Result<Socksaddr> ReadPacket(Buffer& buffer) override;
  Error WritePacket(BufferPtr buffer, const Socksaddr& destination) override;
  network::ReadFromResult ReadFrom(io::Bytes p) override;
  io::IoResult WriteTo(io::ConstBytes p, const Socksaddr& addr) override;
  io::IoResult Read(io::Bytes p) override;
  io::IoResult Write(io::ConstBytes p) override;

  Socksaddr RemoteAddr() const override;
  Socksaddr LocalAddr() const override { return relay_->LocalAddr(); }
  Error SetDeadline(MonoTime t) override { return relay_->SetDeadline(t); }
  Error SetReadDeadline(MonoTime t) override { return relay_->SetReadDeadline(t); }
  Error SetWriteDeadline(MonoTime t) override { return relay_->SetWriteDeadline(t); }
  // Relay socket, then the control connection; the last error of the two.
  Error Close() override;

  int FrontHeadroom() const override { return kAssociateHeadroom; }
  Object* Upstream() const override { return ext_.get(); }
  // Null when the relay socket has no read waiter.
  std::shared_ptr<network::PacketReadWaiter> CreatePacketReadWaiter() override;

  const std::shared_ptr<network::Conn>& Control() const { return control_; }
  void SetRemoteAddr(Socksaddr addr);
  // Datagrams to a destination it refuses are dropped. Set before the first
  // read.
  void SetDestinationFilter(std::function<bool(const Socksaddr&)> refuse) { refuse_ = std::move(refuse); }
  bool Refused(const Socksaddr& destination) const { return refuse_ && refuse_(destination); }

 private:
  const std::shared_ptr<network::Conn> relay_;
  const std::shared_ptr<network::ExtendedConn> ext_;
  const std::shared_ptr<network::Conn> control_;
  mutable std::mutex mu_;
  Socksaddr remote_;
  std::function<bool(const Socksaddr&)> refuse_;
};

std::shared_ptr<AssociatePacketConn> NewAssociatePacketConn(std::shared_ptr<network::Conn> relay, Socksaddr remote,
                                                            std::shared_ptr<network::Conn> control);

// Parses one relay datagram in place: the buffer keeps only the payload.
// False (with no error) for a fragment, which the caller drops.
Result<Socksaddr> ParseDatagram(Buffer& datagram, bool* fragment);

}  // namespace velkor::common::socks
