// TCP as a transport protocol of the packet stack: the adapter between the
// I/O-free TCP core (tun/stack/tcp) and the Stack. Received segments come
// through Parse (header and checksum checks on the header views), then
// DeliverToConnection (the core's connection table), then the stack's
// default TCP handler (the forwarder), then HandleUnknownDestinationPacket,
// which answers with a reset. Segments leave through the stack's routes and
// NIC, from whatever address the client connected to (spoofing).
//
// The core's connection timers go through the stack's one timer: the core
// reports each earlier deadline (OnDeadlineChanged) and the stack's Poll
// runs what is due, never on the clock's own thread. The adapter lives outside tun/stack so that the stack
// does not depend on TCP; NewUserspaceStack registers it.
#pragma once

#include <memory>

#include "tun/stack/stack.h"
#include "tun/stack/tcp/protocol.h"

namespace velkor::tun::stack::tcpadapter {

inline constexpr TransportProtocolNumber kProtocolNumber = kTCPProtocolNumber;

// Counters of the adapter beside the core's own (tcp::Stats).
struct AdapterStats {
  std::atomic<uint64_t> malformed{0};
  std::atomic<uint64_t> bad_checksum{0};
  std::atomic<uint64_t> send_errors{0};
  std::atomic<uint64_t> no_route{0};
};

class Protocol final : public TransportProtocol,
                       public tcp::NetworkWriter,
                       public std::enable_shared_from_this<Protocol> {
 public:
  static std::shared_ptr<Protocol> New(const std::shared_ptr<Stack>& stack);
  ~Protocol() override;

  TransportProtocolNumber Number() const override { return kProtocolNumber; }
  bool Parse(PacketBuffer& pkt, const NetworkInfo& net, bool checksum_verified, uint16_t& src_port,
             uint16_t& dst_port) override;
  bool DeliverToConnection(const TransportEndpointID& id, const NetworkInfo& net, PacketBufferPtr& pkt) override;
  void HandleUnknownDestinationPacket(const TransportEndpointID& id, const NetworkInfo& net,
                                      PacketBufferPtr pkt) override;
  // The core's connection timers, through the stack's one timer.
  std::optional<runtime::MonoTime> Poll(runtime::MonoTime now) override;
  void Close() override;
  // Every connection the core still holds (established, closing, TIME-WAIT).
  std::vector<std::shared_ptr<TransportEndpoint>> Endpoints() override;

  void WriteSegment(const tcp::Address& src, const tcp::Address& dst, std::span<const uint8_t> tcp,
                    uint16_t gso_size) override;
  // Segments are encoded behind this much room and sent in place; the
  // connection's path caches its route until the stack's routes change.
  void WriteSegment(tcp::OutPacket& pkt, Path* path) override;
  std::unique_ptr<Path> NewPath(const tcp::Address& src, const tcp::Address& dst) override;
  size_t Headroom() const override { return kHeadroom; }
  bool TakesPieces() const override { return true; }
  static constexpr size_t kHeadroom = 128;

  tcp::Protocol& Core() { return *core_; }
  std::shared_ptr<Stack> GetStack() const { return stack_.lock(); }
  // Settings for a new connection on id: the stack's TCP settings, the
  // MSS of its route's MTU and the route's segmentation offload.
  tcp::Config ConfigFor(const tcp::FlowId& id) const;
  const AdapterStats& stats() const { return stats_; }

 private:
  explicit Protocol(const std::shared_ptr<Stack>& stack);
  std::weak_ptr<Stack> stack_;
  // The route for src to dst: the path's while the stack's routes stay as
  // they were (then no lookup per segment), else looked up (and kept).
  const Route* RouteFor(Stack& stack, const tcp::Address& src, const tcp::Address& dst, Path* path, Route& fresh);
  std::unique_ptr<tcp::Protocol> core_;
  AdapterStats stats_;
};

// Adds TCP to the stack (replacing any TCP there) and returns it.
std::shared_ptr<Protocol> AddTo(const std::shared_ptr<Stack>& stack);
// The stack's TCP when it is this adapter, else null.
std::shared_ptr<Protocol> From(const Stack& stack);

// Conversions between the stack's and the core's addresses and identities.
tcp::Address ToCore(const Address& a);
Address FromCore(const tcp::Address& a);
// The core's flow (local = the destination the client connected to).
tcp::FlowId ToFlow(const TransportEndpointID& id);
TransportEndpointID FromFlow(const tcp::FlowId& f);

// The TCP segment of a received packet whose transport header Parse
// consumed: header and payload, contiguous.
std::span<const uint8_t> SegmentBytes(PacketBuffer& pkt);
// The segment Parse parsed, as it travels with the packet (parsed here for
// a packet that did not come through Parse); false when malformed.
bool ParsedSegment(PacketBuffer& pkt, tcp::Segment& seg);

}  // namespace velkor::tun::stack::tcpadapter
