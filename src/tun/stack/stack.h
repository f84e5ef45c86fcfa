// A userspace TCP/IP stack instance. Several can live in one process (one per
// filtered adapter, TUN or WireGuard device). Packets enter on the link
// endpoint's dispatch task (NIC -> IPv4/IPv6 -> transport demux -> endpoint,
// default handler, or the protocol's unknown-destination answer) and leave
// through Route::WritePacket on whichever task sends.
//
// Transport protocols plug in through TransportProtocol: UDP is built in, TCP
// registers itself the same way. Locks: mu_ guards the tables below; no
// handler, endpoint or link call runs under it.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "common/exceptions/error.h"
#include "runtime/clock.h"
#include "tun/internal/gtcpip/address.h"
#include "tun/stack/link_endpoint.h"
#include "tun/stack/packet_buffer.h"
#include "tun/stack/stats.h"

namespace velkor::tun::stack {

using internal::gtcpip::AddressWithPrefix;
using internal::gtcpip::kICMPv4ProtocolNumber;
using internal::gtcpip::kICMPv6ProtocolNumber;
using internal::gtcpip::kIPv4ProtocolNumber;
using internal::gtcpip::kIPv6ProtocolNumber;
using internal::gtcpip::kTCPProtocolNumber;
using internal::gtcpip::kUDPProtocolNumber;
using internal::gtcpip::Subnet;

using NICID = int32_t;

inline constexpr uint8_t kDefaultTTL = 64;

struct TransportEndpointID {
  uint16_t LocalPort = 0;
  Address LocalAddress;
  uint16_t RemotePort = 0;
  Address RemoteAddress;
  bool operator==(const TransportEndpointID&) const = default;
};

// What the network layer learnt of a received packet.
struct NetworkInfo {
  NetworkProtocolNumber protocol = 0;
  Address source;
  Address destination;
  uint8_t ttl = 0;
};

// A connection or socket that the demuxer hands matching packets to.
class TransportEndpoint {
 public:
  virtual ~TransportEndpoint() = default;
  virtual void HandlePacket(const TransportEndpointID& id, PacketBufferPtr pkt) = 0;
  // Ends the endpoint at once (stack teardown); it unregisters itself.
  virtual void Abort() = 0;
};

class Stack;

class TransportProtocol {
 public:
  virtual ~TransportProtocol() = default;
  virtual TransportProtocolNumber Number() const = 0;
  // Checks and consumes the transport header of a received packet and
  // reports its ports; false when malformed (the protocol counts it).
  // checksum_verified: the link already verified checksums.
  virtual bool Parse(PacketBuffer& pkt, const NetworkInfo& net, bool checksum_verified,
                     uint16_t& src_port, uint16_t& dst_port) = 0;
  // Protocols that keep a connection table of their own take their
  // connections' packets here, before the stack's endpoints and the default
  // handler see them; true when taken.
  virtual bool DeliverToConnection(const TransportEndpointID& id, const NetworkInfo& net,
                                   PacketBufferPtr& pkt) {
    return false;
  }
  // The connections of such a table, for teardown (Stack::Endpoints).
  virtual std::vector<std::shared_ptr<TransportEndpoint>> Endpoints() { return {}; }
  // A packet that no endpoint and no default handler took.
  virtual void HandleUnknownDestinationPacket(const TransportEndpointID& id, const NetworkInfo& net,
                                              PacketBufferPtr pkt) = 0;
  // Protocol cores own no timers: when a deadline they reported is due the
  // stack calls Poll with the current time, and they return their next one
  // (none: nothing pending). Runs on the stack's timer task (on the system
  // clock) or the thread advancing a fake clock, never on the system
  // clock's own thread.
  virtual std::optional<runtime::MonoTime> Poll(runtime::MonoTime now) { return std::nullopt; }
  virtual void Close() {}
};

// Called for every packet of a protocol that matches no endpoint; true when
// it took the packet. Runs on the dispatch task.
using DefaultHandler = std::function<bool(const TransportEndpointID&, const PacketBufferPtr&)>;

struct RouteEntry {
  Subnet Destination;
  Address Gateway;
  NICID NIC = 0;
};

struct NetworkHeaderParams {
  TransportProtocolNumber Protocol = 0;
  uint8_t TTL = kDefaultTTL;
  uint8_t TOS = 0;
};

class NIC;

// A resolved path for sending: addresses, protocol and the NIC to use.
class Route {
 public:
  Route() = default;
  Address LocalAddress;
  Address RemoteAddress;
  NetworkProtocolNumber NetProto = 0;
  NICID NicID = 0;

  uint8_t DefaultTTL() const { return kDefaultTTL; }
  // Link header plus IP header bytes a sender must reserve.
  size_t MaxHeaderLength() const;
  // Whether the sender must fill the transport checksum itself.
  bool RequiresTXTransportChecksum() const;
  uint32_t MTU() const;
  // Largest TCP packet the link segments itself (0: none).
  uint32_t GSOMaxSize() const;
  // Whether the link takes gathered sends (kCapabilityGatherWrite).
  bool GathersWrites() const;
  // How a packet of total bytes (IP header included) leaves (ShapeOfSend);
  // nothing leaves without a NIC.
  SendShape ShapeOf(size_t total, uint16_t gso_size) const;
  // Pushes the IP header (fragmenting when the link needs it) and sends.
  Error WritePacket(const NetworkHeaderParams& params, PacketBufferPtr pkt) const;

 private:
  friend class Stack;
  std::shared_ptr<NIC> nic_;
  std::weak_ptr<Stack> stack_;
};

// Stack-wide TCP settings, read by the TCP protocol when it is added.
struct TCPSettings {
  bool SACKEnabled = false;
  bool ModerateReceiveBuffer = false;
  int Recovery = 0;
  struct Range {
    int Min = 4096, Default = 1 << 20, Max = 4 << 20;
  };
  Range ReceiveBuffer, SendBuffer;
};

struct StackOptions {
  bool IPv4 = true;
  bool IPv6 = true;
  bool UDP = true;
  bool ICMP = true;  // ICMPv4 with IPv4, ICMPv6 with IPv6
  runtime::Clock* Clock = nullptr;  // the system clock when absent
};

class Stack : public std::enable_shared_from_this<Stack> {
 public:
  static std::shared_ptr<Stack> New(StackOptions options = {});
  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  // Creating the NIC attaches it to the endpoint, which starts delivery.
  Error CreateNIC(NICID id, std::shared_ptr<LinkEndpoint> endpoint);
  Error RemoveNIC(NICID id);
  Error AddProtocolAddress(NICID id, const AddressWithPrefix& addr);
  // Send from any source address.
  Error SetSpoofing(NICID id, bool on);
  // Accept packets for any destination address.
  Error SetPromiscuousMode(NICID id, bool on);

  void SetRouteTable(std::vector<RouteEntry> routes);
  void AddRoute(const RouteEntry& route);
  std::vector<RouteEntry> GetRouteTable() const;
  // A route to remote, sending from local (any of the NIC's own addresses
  // when empty). nic 0 means any NIC.
  Result<Route> FindRoute(NICID nic, const Address& local, const Address& remote,
                          NetworkProtocolNumber proto, bool multicast_loop) const;
  // Moves on whenever what FindRoute would answer may change (routes,
  // NICs, their addresses or spoofing): a route kept from an older
  // generation must be looked up again.
  uint64_t RouteGeneration() const { return route_generation_.load(std::memory_order_acquire); }

  void AddTransportProtocol(std::shared_ptr<TransportProtocol> protocol);
  std::shared_ptr<TransportProtocol> GetTransportProtocol(TransportProtocolNumber number) const;
  void SetTransportProtocolHandler(TransportProtocolNumber number, DefaultHandler handler);

  Error RegisterTransportEndpoint(TransportProtocolNumber proto, const TransportEndpointID& id,
                                  std::shared_ptr<TransportEndpoint> ep);
  void UnregisterTransportEndpoint(TransportProtocolNumber proto, const TransportEndpointID& id);
  // Every endpoint still registered, and the connections the protocols
  // keep themselves, for teardown.
  std::vector<std::shared_ptr<TransportEndpoint>> Endpoints() const;

  // ICMP port-unreachable (IPv4 type 3 code 3, IPv6 type 1 code 4) to the
  // sender of a received packet, quoting its start.
  Error SendPortUnreachable(const PacketBufferPtr& pkt);

  // Refuses buffer ranges that are not 0 < min <= default <= max.
  Error SetTCPSettings(const TCPSettings& s);
  TCPSettings GetTCPSettings() const;

  // Detaches every link endpoint, drops the handlers (which may hold the
  // stack) and closes the protocols. Registered endpoints stay until the
  // owner aborts them (Endpoints()). Idempotent.
  void Close();
  // Close, then abort every endpoint still held.
  void CloseAndAbort();
  bool Closed() const { return closed_.load(std::memory_order_acquire); }

  // Named event: some protocol's next deadline is now at (or before) `at`.
  // The only way the stack's one timer gets armed (stack_timers.cpp).
  void OnDeadlineChanged(runtime::MonoTime at);

  Stats& GetStats() { return stats_; }
  runtime::Clock& Clock() const { return *clock_; }

  // Receive path entry from the network layers (internal use).
  void DeliverTransportPacket(NIC& nic, const NetworkInfo& net, TransportProtocolNumber proto,
                              PacketBufferPtr pkt);
  class Network;  // IPv4 and IPv6 state (fragment reassembly, ids)
  Network& IPv4Layer() const { return *ipv4_; }
  Network& IPv6Layer() const { return *ipv6_; }
  const StackOptions& Options() const { return options_; }

 private:
  explicit Stack(StackOptions options);

  struct EndpointKey {
    TransportProtocolNumber proto;
    TransportEndpointID id;
    bool operator==(const EndpointKey&) const = default;
  };
  struct EndpointKeyHash {
    size_t operator()(const EndpointKey& k) const;
  };
  std::shared_ptr<TransportEndpoint> FindEndpoint(TransportProtocolNumber proto,
                                                  const TransportEndpointID& id) const;

  void RunTimers();
  void ArmAtLocked(std::optional<runtime::MonoTime> at);
  void CancelTimers();
  // The clock's callback on clocks other than the system clock (a test's
  // fake clock runs callbacks on the thread that advances it, which then
  // does the work itself). On the system clock, whose one thread serves the
  // whole process, the stack's timer task waits for its deadlines instead.
  void TimerFired();
  struct TimerTaskState;
  static void TimerTask(std::weak_ptr<Stack> weak, std::shared_ptr<TimerTaskState> state);
  void StopTimerTask();

  StackOptions options_;
  runtime::Clock* clock_;
  std::atomic<bool> closed_{false};
  Stats stats_;
  std::unique_ptr<Network> ipv4_, ipv6_;

  mutable std::shared_mutex mu_;
  std::unordered_map<NICID, std::shared_ptr<NIC>> nics_;
  std::vector<RouteEntry> routes_;
  std::atomic<uint64_t> route_generation_{0};
  void RoutesChanged();
  std::array<std::shared_ptr<TransportProtocol>, 256> protocols_{};
  std::array<std::shared_ptr<const DefaultHandler>, 256> handlers_{};
  std::unordered_map<EndpointKey, std::shared_ptr<TransportEndpoint>, EndpointKeyHash> endpoints_;
  TCPSettings tcp_;

  std::mutex timer_mu_;  // guards the timer fields below
  std::optional<runtime::MonoTime> armed_at_;
  runtime::TimerId timer_id_ = 0;

  // What the timer task shares with the stack; the task keeps it, so it
  // outlives a stack that ends on the task.
  struct TimerTaskState {
    std::mutex mu;  // guards the fields below
    std::condition_variable cv;
    std::optional<runtime::MonoTime> wake_at;  // when the task polls next
    bool stop = false;
    std::thread thread;
  };
  const bool timer_task_wanted_;
  const std::shared_ptr<TimerTaskState> task_ = std::make_shared<TimerTaskState>();
};

}  // namespace velkor::tun::stack
