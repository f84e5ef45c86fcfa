// The listening sockets of one inbound: a TCP socket with its accept task, a
// UDP socket with a packet-in task that hands each datagram to the owner and
// a packet-out task that sends the owner's replies from a bounded queue.
#pragma once

#include <atomic>
#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "adapter/adapter.h"
#include "common/control/bind.h"
#include "common/ioloop/loop.h"
#include "common/ioloop/udp_batch.h"
#include "common/logger/throttle.h"
#include "common/logger/logger.h"
#include "common/network/conn.h"
#include "common/network/side_poll.h"
#include "common/socket/socket.h"
#include "option/shared.h"
#include "runtime/chan.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/signal.h"

namespace velkor::listener {

inline constexpr size_t kPacketOutboundCapacity = 64;
inline constexpr size_t kReceiveBufferSize = 16384;
inline constexpr size_t kOOBSize = 1024;
// Connections one listener serves at once in tasks of their own, unless the
// listen options say otherwise ("max_connections").
inline constexpr size_t kDefaultMaxConnections = 1024;
// One source address (other than loopback, which is this host's own
// programs) holds at most this share of the connections, so that one
// client reconnecting fast cannot keep every slot.
inline constexpr size_t kSourceShareDivisor = 4;
// What an open connection costs in descriptors at most (its socket, the one
// it was relayed to, a wake-up descriptor for each of its two copies), and
// the descriptors kept for everything else: a listener serves no more
// connections than the process's descriptor limit leaves room for, so a
// flood ends in refusals, not in every open failing for everyone.
inline constexpr size_t kDescriptorsPerConnection = 4;
inline constexpr size_t kReservedDescriptors = 128;
// The connections a listener with these options serves at once: the
// option ("max_connections", else kDefaultMaxConnections), held to the
// descriptor limit's room (at least 1).
size_t MaxConnections(const option::ListenOptions& o);
// How long a proxy inbound's client has for its handshake, unless the listen
// options say otherwise ("handshake_timeout").
inline constexpr runtime::Duration kDefaultHandshakeTimeout = std::chrono::seconds(5);

inline runtime::Duration HandshakeTimeout(const option::ListenOptions& o) {
  return o.HandshakeTimeout.ns > 0 ? runtime::Duration(o.HandshakeTimeout.ns) : kDefaultHandshakeTimeout;
}
// The limits of the streams a proxy inbound or the relay carries for other
// hosts, unless the listen options say otherwise ("idle_timeout",
// "half_close_timeout"): a stream that moves nothing either way, or whose
// other direction moves nothing once one has ended, is closed.
inline constexpr runtime::Duration kDefaultIdleTimeout = std::chrono::minutes(5);
inline constexpr runtime::Duration kDefaultHalfCloseTimeout = std::chrono::seconds(10);
inline runtime::Duration IdleTimeout(const option::ListenOptions& o) {
  return o.IdleTimeout.ns > 0 ? runtime::Duration(o.IdleTimeout.ns) : kDefaultIdleTimeout;
}
inline runtime::Duration HalfCloseTimeout(const option::ListenOptions& o) {
  return o.HalfCloseTimeout.ns > 0 ? runtime::Duration(o.HalfCloseTimeout.ns) : kDefaultHalfCloseTimeout;
}

struct Options {
  runtime::Context Context;
  std::shared_ptr<common::logger::ContextLogger> Logger;
  std::vector<std::string> Network;  // "tcp" and/or "udp"
  option::ListenOptions Listen;
  std::shared_ptr<adapter::ConnectionHandlerEx> ConnectionHandler;
  std::shared_ptr<adapter::PacketHandlerEx> PacketHandler;
  std::shared_ptr<adapter::OOBPacketHandlerEx> OOBPacketHandler;
  bool ThreadUnsafePacketWriter = false;  // true: a buffer per datagram
  bool DisablePacketOutput = false;
  runtime::Clock* Clock = nullptr;  // for the accept back-off; the system clock when null
  // On a wildcard UDP bind: every reply to a source leaves from the address
  // that source last sent to (IP_PKTINFO / IPV6_RECVPKTINFO), not from the
  // one the route would choose, which the client may not accept.
  bool ReplyFromDestination = false;
  // The UDP socket's receive buffer in bytes, past net.core.rmem_max when
  // the process may, else up to it; zero: the system's default.
  int UDPReadBuffer = 0;
  // Rounds of other work the UDP read task runs between its reads, waiting
  // for either (network/side_poll.h): one wake-up for both, and their
  // replies leave with the batch's. Held from the read task's start to its
  // end when claimed; must outlive the listener.
  common::network::SidePoll* SidePoll = nullptr;
  // Loops that serve the UDP address instead of the read task: a socket per
  // loop on the same address (SO_REUSEPORT; the kernel keeps each client on
  // one of them), read by its loop, and a reply written on a loop leaves in
  // that loop's batch when its round ends. SidePoll is left alone then.
  // Must outlive the listener.
  common::ioloop::LoopGroup* Loops = nullptr;
};

// The local address each source last sent to, for at most 2 x kGeneration
// sources: when the newer generation is full it becomes the older one, so a
// source that keeps sending keeps its entry. Thread-safe.
class ReplySources {
 public:
  static constexpr size_t kGeneration = 16384;
  using Local = common::ioloop::LocalAddr;
  // locked: false for a table one thread keeps (a loop's own).
  explicit ReplySources(bool locked = true) : locked_(locked) {}
  // True when the entry is new or changed.
  bool Learn(const common::metadata::Socksaddr& source, const Local& local);
  std::optional<Local> Find(const common::metadata::Socksaddr& source);
  size_t Size();
  // The generations begun so far.
  uint64_t Generation() const { return generation_.load(std::memory_order_relaxed); }
  // A loop's own table tells the shared one only what is new to it (Learn
  // true). Once the shared table began a generation since the last call
  // (shared_generation), Learn is true again for each source the loop
  // still hears, once: told again before the shared table lets it go.
  void Follow(uint64_t shared_generation);

 private:
  struct Key {
    std::array<uint8_t, 16> ip{};
    uint16_t port = 0;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const;
  };

  // A set-associative copy of what newer_ holds for IPv4 sources, looked
  // at first: a source that keeps sending from the same address costs a
  // compare, not a map lookup. An entry is one word (valid bit, an index
  // into locals_, address, port), so the sources of a busy loop share a few
  // cache lines. Every entry is in newer_ as well, so it is emptied (with
  // locals_) whenever newer_ becomes the older generation.
  static constexpr size_t kRecentSets = 1024;
  static constexpr size_t kRecentWays = 2;
  static constexpr size_t kRecentLocals = 127;
  // The word of an IPv4 source without its local index; 0 for any other.
  static uint64_t RecentKey(const Key& k);
  static size_t RecentSet(uint64_t key);
  // The local address of key's entry, if there is one.
  const Local* FindRecent(uint64_t key) const;
  void PutRecent(uint64_t key, const Local& local);
  // Empties the recent table and its locals.
  void ClearRecent();

  static Key KeyOf(const common::metadata::Socksaddr& source);
  const bool locked_;
  std::mutex mu_;
  struct Entry {
    Local local;
    uint32_t told = 0;  // the shared table's generation (Follow) when it was last told
  };
  std::unordered_map<Key, Entry, KeyHash> newer_, older_;
  std::unique_ptr<uint64_t[]> recent_;  // made with the first entry
  std::vector<Local> locals_;
  std::atomic<uint64_t> generation_{0};
  uint32_t followed_ = 0;  // the shared table's generation Follow last saw
};

class Listener final : public common::network::PacketWriter, public std::enable_shared_from_this<Listener> {
 public:
  static std::shared_ptr<Listener> New(Options options);

  Error Start();
  // Does not wait for the tasks.
  Error Close();

  std::shared_ptr<common::socket::TCPListener> TCPListener() const { return tcp_listener_; }
  std::shared_ptr<common::socket::UDPConn> UDPConn() const { return udp_conn_; }
  option::ListenOptions ListenOptions() const { return options_.Listen; }
  common::metadata::Socksaddr UDPAddr() const { return udp_addr_; }
  // Accepted connections closed unserved: over the bound, or no task could
  // be started for them.
  uint64_t Refused() const { return refused_.load(); }
  // Connections open now: accepted and not yet let go by whatever the
  // handler handed them to.
  size_t Active() const { return active_.load(); }
  size_t MaxConnections() const { return max_connections_; }
  // The most connections one non-loopback source holds at once.
  size_t MaxConnectionsPerSource() const { return max_per_source_; }
  std::shared_ptr<common::network::PacketWriter> PacketWriter() { return shared_from_this(); }
  // Sources whose replies leave from the address they sent to (ReplyFromDestination).
  size_t ReplySourceCount() { return reply_sources_.Size(); }

  // Takes the buffer in every case. A full queue drops the packet (success),
  // or gives the closed error after Close.
  Error WritePacket(common::buf::BufferPtr buffer, const common::metadata::Socksaddr& destination) override;
  void WriteIsThreadUnsafe() {}

  // Further sockets with the listener's bind, mark and reuse controls after
  // the caller's own.
  Result<std::shared_ptr<common::network::Conn>> DialContext(common::socket::Setup setup, runtime::Duration timeout,
                                                     const runtime::Context& ctx, std::string_view network,
                                                     const common::metadata::Socksaddr& address);
  Result<std::shared_ptr<common::network::DatagramConn>> ListenPacket(common::socket::Setup setup, const runtime::Context& ctx,
                                                              std::string_view network,
                                                              const common::metadata::Socksaddr& address);

 private:
  explicit Listener(Options options);
  Result<std::shared_ptr<common::socket::TCPListener>> ListenTCP();
  Result<std::shared_ptr<common::socket::UDPConn>> ListenUDP();
  Result<std::shared_ptr<common::socket::UDPConn>> OpenUDP(const common::socket::Address& address, const common::socket::Setup& setup,
                                                   const std::string& network, const common::metadata::Socksaddr& bind);
  struct ReadSlots;
  struct Port;
  void LoopTCPIn();
  void LoopUDPIn();
  // Hands a read batch's datagrams to the handler.
  void Deliver(ReadSlots& slots, size_t got, ReplySources* local);
  // A loop's turn on its socket: a few batches, never waiting.
  void ReadPort(Port& port);
  // The port of the loop this thread runs, if any.
  Port* PortHere();
  // On a loop: into its batch; false when this is no loop of the listener's.
  bool WriteOnLoop(common::buf::BufferPtr& buffer, const common::metadata::Socksaddr& destination);
  void LoopUDPOut();
  // Sends the replies written during the read task's batch (that task only).
  void FlushBatch();
  // To the writing task's queue; a full one drops the packet.
  void QueueOut(common::buf::BufferPtr buffer, const common::metadata::Socksaddr& destination);
  void Refuse(const std::shared_ptr<common::network::Conn>& conn, const common::metadata::Socksaddr& source, const Error& why);
  // Takes a slot of the source's share; false when its share is used up.
  bool TakeSourceSlot(const common::metadata::Socksaddr& source);
  void ReturnSourceSlot(const common::metadata::Socksaddr& source);
  // The bind address and the network name for sockets of that kind.
  common::metadata::Socksaddr BindAddr() const;
  std::string NetworkFor(std::string_view kind) const;
  common::control::Func Controls(std::string_view network, const common::metadata::Socksaddr& bind, bool udp) const;
  void AddOwnControls(common::socket::Setup& setup, std::string_view network,
                      const common::metadata::Socksaddr& address) const;
  common::socket::Setup SetupFor(std::string_view network, const common::metadata::Socksaddr& bind, bool udp) const;

  const Options options_;
  runtime::Clock& clock_;
  std::shared_ptr<common::socket::TCPListener> tcp_listener_;
  std::shared_ptr<common::socket::UDPConn> udp_conn_;
  common::metadata::Socksaddr udp_addr_;
  runtime::Chan<common::network::PacketBufferPtr> packet_outbound_{kPacketOutboundCapacity};
  runtime::Signal packet_outbound_closed_;
  std::atomic<bool> shutdown_{false};
  const size_t max_connections_;
  const size_t max_per_source_;
  std::atomic<size_t> active_{0};
  std::atomic<uint64_t> refused_{0};
  common::logger::Throttle refused_log_;
  common::logger::Throttle accept_error_log_;
  std::mutex sources_mu_;
  struct SourceHash {
    size_t operator()(const std::array<uint8_t, 16>& ip) const;
  };
  std::unordered_map<std::array<uint8_t, 16>, size_t, SourceHash> sources_;  // guarded by sources_mu_
  struct Pending {
    common::buf::BufferPtr buffer;
    common::metadata::Socksaddr destination;
  };
  // This task's held replies: those of the read task's batch, or of
  // another task's write round (the listener it is for is `batching`).
  static std::vector<Pending>& PendingHere();
  bool pktinfo_ = false;  // ReplyFromDestination on a wildcard UDP socket
  ReplySources reply_sources_;
  std::vector<std::shared_ptr<Port>> ports_;  // with Loops: one per loop, the first over udp_conn_
};

// A destination on this host's own loopback: a loopback or unspecified
// address (the latter reaches the host itself), or "localhost" and the names
// under it. A name that resolves there later is caught by the dial guard.
bool IsLoopbackDestination(const common::metadata::Socksaddr& destination);

// The dial guard: under this context every address the dialer is about to
// dial is checked, so a name that resolves to this host is refused as well
// as one that says so. It guards the whole host, not loopback alone: the
// addresses of its own interfaces reach the services its firewall keeps
// from other hosts.
// refused = false lifts it again, for dials of the engine's own made on
// the client's behalf (the resolver's queries).
runtime::Context WithLoopbackRefused(const runtime::Context& ctx, bool refused = true);
bool LoopbackRefused(const runtime::Context& ctx);
// Ports of this host's own addresses (not loopback) the guard leaves open
// under ctx: a relay's users reach its echo service so, for their relay
// checks. Empty for none.
runtime::Context WithHostPortsAllowed(const runtime::Context& ctx, std::vector<uint16_t> ports);
const std::vector<uint16_t>& HostPortsAllowed(const runtime::Context& ctx);
// A loopback or unspecified address, or one of this host's interface
// addresses (as they are now, host_addresses.h).
bool IsThisHost(const common::netip::Addr& address);
// The refusal when ctx refuses loopback and address is on this host
// (IsThisHost), unless it is one of the host's own addresses at a port ctx
// allows (HostPortsAllowed); else none.
Error CheckDialAddress(const runtime::Context& ctx, const common::metadata::Socksaddr& address);

// A proxy inbound's client may reach this host's own services when it is
// on loopback itself, or when the inbound's configuration allows it.
inline bool MayReachLoopback(const common::metadata::Socksaddr& source, bool allowed) {
  return allowed || source.Addr.Unmap().IsLoopback();
}

// Warns once, at start, when a proxy inbound listens where other hosts can
// reach it and asks for no credentials.
void WarnIfOpenProxy(const std::shared_ptr<common::logger::ContextLogger>& logger, const Listener& listener, bool has_users);

}  // namespace velkor::listener
