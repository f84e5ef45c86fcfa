// UDP sockets of a userspace stack, for dials through the tunnel: bound to
// one of the stack's addresses on a free port of the ephemeral range, and
// either connected to one remote (a stream-shaped Conn whose reads and
// writes are whole datagrams) or open to any (a DatagramConn). Datagrams
// wait in a bounded queue; beyond it new ones are dropped, as a full socket
// buffer does. Deadlines are instants of the stack's clock.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/network/conn.h"
#include "runtime/context.h"
#include "tun/stack/stack.h"

namespace velkor::transport::wireguard {

class StackUDP;

// remote present: connected to it. local is the stack's address of the
// remote's family.
Result<std::shared_ptr<StackUDP>> OpenStackUDP(std::shared_ptr<tun::stack::Stack> stack,
                                               const common::netip::Addr& local,
                                               std::optional<common::metadata::Socksaddr> remote);

class StackUDP final : public common::network::Conn, public common::network::DatagramConn {
 public:
  static constexpr size_t kQueueLimit = 256;
  ~StackUDP() override;

  // Connected only: datagrams of the remote; one larger than dst is
  // ErrShortBuffer.
  common::io::IoResult Read(common::io::Bytes dst) override;
  common::io::IoResult Write(common::io::ConstBytes src) override;
  common::network::ReadFromResult ReadFrom(common::io::Bytes p) override;
  common::io::IoResult WriteTo(common::io::ConstBytes p, const common::metadata::Socksaddr& addr) override;
  Error Close() override;
  common::metadata::Socksaddr LocalAddr() const override { return local_; }
  common::metadata::Socksaddr RemoteAddr() const override { return remote_.value_or(common::metadata::Socksaddr{}); }
  Error SetDeadline(runtime::MonoTime t) override;
  Error SetReadDeadline(runtime::MonoTime t) override;
  Error SetWriteDeadline(runtime::MonoTime t) override;

 private:
  friend Result<std::shared_ptr<StackUDP>> OpenStackUDP(std::shared_ptr<tun::stack::Stack>,
                                                        const common::netip::Addr&,
                                                        std::optional<common::metadata::Socksaddr>);
  class Entry;
  StackUDP() = default;
  void Deliver(std::span<const uint8_t> payload, const common::metadata::Socksaddr& from);
  void Shut();

  std::weak_ptr<StackUDP> self_;
  std::shared_ptr<tun::stack::Stack> stack_;
  tun::stack::TransportEndpointID id_;
  tun::stack::NetworkProtocolNumber proto_ = 0;
  common::metadata::Socksaddr local_;
  std::optional<common::metadata::Socksaddr> remote_;

  struct Datagram {
    std::vector<uint8_t> bytes;
    common::metadata::Socksaddr from;
  };
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Datagram> queue_;
  bool closed_ = false;
  runtime::MonoTime read_deadline_{};
  runtime::MonoTime write_deadline_{};
  runtime::TimerId timer_ = 0;
  uint64_t dropped_ = 0;
};

}  // namespace velkor::transport::wireguard
