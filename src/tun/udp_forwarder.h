// The UDP forwarder of a userspace stack: every datagram that matches no
// endpoint becomes a datagram of a flow of the UDP NAT table, one flow per
// (client, destination) pair, and each new flow goes to the handler.
// Replies come back through the flow's UDPBackWriter, which sends them
// through the stack from the address the client sent to. A refused flow
// gets an ICMP port-unreachable, or nothing for the drop error.
#pragma once

#include <any>
#include <memory>
#include <mutex>

#include "common/network/conn.h"
#include "common/network/handshake.h"
#include "common/logger/logger.h"
#include "common/udpnat2/service.h"
#include "tun/stack/stack.h"
#include "tun/tun_stack.h"

namespace velkor::tun {

// Sends a port-unreachable to the sender of a received packet (ICMP type 3
// code 3 for IPv4, ICMPv6 type 1 code 4 otherwise).
Error gWriteUnreachable(stack::Stack& stack, const stack::PacketBufferPtr& pkt);

class UDPForwarder : public std::enable_shared_from_this<UDPForwarder> {
 public:
  // Flows live for timeout after their last datagram, in a sharded table.
  static std::shared_ptr<UDPForwarder> NewUDPForwarder(runtime::Context ctx, std::shared_ptr<stack::Stack> stack,
                                                       std::shared_ptr<Handler> handler, runtime::Duration timeout,
                                                       runtime::Clock* clock = nullptr,
                                                       std::shared_ptr<common::logger::Logger> logger = nullptr);

  // The stack's default UDP handler: always true, the stack never answers
  // a UDP datagram itself.
  bool HandlePacket(const stack::TransportEndpointID& id, const stack::PacketBufferPtr& pkt);
  // Installs HandlePacket as the stack's default handler for protocol 17.
  void Install();
  // The NAT table's prepare callback for the first datagram of a pair; the
  // user data is the stack packet.
  common::udpnat2::Prepared PreparePacketConnection(const Socksaddr& source, const Socksaddr& destination,
                                                    const std::any& user);

  common::udpnat2::Service& NAT() { return *udpNat_; }

 private:
  UDPForwarder() = default;

  runtime::Context ctx_;
  std::shared_ptr<stack::Stack> stack_;
  std::shared_ptr<Handler> handler_;
  std::unique_ptr<common::udpnat2::Service> udpNat_;
};

// The reply side of one flow. It holds the flow's first packet until the
// handler reports the outcome, so that a failure can still be answered.
class UDPBackWriter final : public common::network::PacketWriter,
                            public common::network::WithHandshakeSuccess,
                            public common::network::WithHandshakeFailure {
 public:
  UDPBackWriter(std::shared_ptr<stack::Stack> stack, stack::PacketBufferPtr packet, stack::Address source,
                uint16_t source_port, stack::NetworkProtocolNumber network);

  // One reply from destination to the client. The buffer is released on
  // every path.
  Error WritePacket(common::buf::BufferPtr buffer, const Socksaddr& destination) override;
  Error HandshakeSuccess() override;
  // A port-unreachable for the first packet; nothing for the drop error.
  // "invalid argument" once the outcome was reported.
  Error HandshakeFailure(const Error& err) override;

 private:
  std::mutex access_;  // guards packet_
  std::shared_ptr<stack::Stack> stack_;
  stack::PacketBufferPtr packet_;
  const stack::Address source_;
  const uint16_t sourcePort_;
  const stack::NetworkProtocolNumber sourceNetwork_;
};

}  // namespace velkor::tun
