// The tunnel's client end: the "vrn" outbound, its dialer with the relay
// failover loop, and Multipath, which chooses per connection between direct
// dialing, the pipe modes and the two plain modes ("tcp-stream": one TCP leg
// whose first write carries the stream header; "udp-multipath": every
// datagram on every UDP leg, the first answer wins). Also the QoS marking of
// game legs, the relay route refresh registration, the plain legs' reports
// and the relay check.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <shared_mutex>
#include <string>
#include <vector>

#include "adapter/coordinator.h"
#include "adapter/outbound/registry.h"
#include "common/metadata/addr.h"
#include "common/network/conn.h"
#include "common/network/dialer.h"
#include "common/network/upstream.h"
#include "data/coordinator.h"
#include "protocol/vrn/client/relay_check_parse.h"
#include "protocol/vrn/wire/wire.h"
#include "runtime/chan.h"
#include "runtime/clock.h"
#include "runtime/context.h"

namespace velkor::transport::vrn {
struct PipeTuning;
}

namespace velkor::protocol::vrn::client {

namespace plan {
class relayPlanner;
class entryMemory;
struct relayPath;
struct relaySessionPlan;
}  // namespace plan
class vrnRelayConn;
class runningSessions;

using adapter::InboundContext;
using adapter::Ref;
using common::metadata::Socksaddr;
using common::uuid::UUID;
namespace network = common::network;
namespace io = common::io;

// Durations other parts of the tunnel client refer to.
inline constexpr runtime::Duration tcpLegWriteTimeout = std::chrono::seconds(5);
inline constexpr runtime::Duration swapVerifyTimeout = std::chrono::seconds(6);
inline constexpr runtime::Duration startOverBaseDelay = std::chrono::seconds(2);
inline constexpr runtime::Duration deadSessionGiveUp = std::chrono::seconds(30);
inline constexpr runtime::Duration neverAnsweredWindow = std::chrono::seconds(6);
inline constexpr runtime::Duration closeWriteLinger = std::chrono::seconds(10);

// The dialer options' domain resolver of every tunnel dial.
inline constexpr std::string_view kRemoteResolver = "remote-velkor";

using RelayRouteCallback = std::function<void(Ref<data::RelayRoute>)>;
using Unregister = std::function<void()>;

// A DNS connection: sniffed as "dns" or sent to port 53.
bool isDNSConnection(const InboundContext& metadata);

// Relay hop label of one path: its hop IPs joined with "->".
std::string relayRouteHopLabel(const data::NodeRoute* route);
// "relay=none", or "relay=<name> id=<id> relay_ip=<addr> path=<hops>".
std::string relaySelectionLabel(const InboundContext* metadata);

// The relay hops to name in a header or an uplink packet: the one hop of a
// one-hop route, else the hops after the entry, each at the server port.
std::vector<Socksaddr> relayHops(const data::NodeRoute* route, const InboundContext* metadata);
// The entry of a route: its first hop's IP text at the server port.
Socksaddr relayEntry(const data::NodeRoute& route, const InboundContext* metadata);
// The key under which a connection's relay route is stored; empty without a node.
std::string relayRouteKey(adapter::Coordinator* coordinator, const InboundContext& metadata);

// A plain leg as the coordinator's charts know it.
adapter::RelayLeg plainRelayLeg(std::string_view iface, std::string_view network, std::span<const Socksaddr> hops,
                                const Socksaddr& entry);

// The reply address a direct packet connection reports.
Socksaddr replyDestination(const InboundContext* metadata, const Socksaddr* remote);

// The pipe modes' dial functions; set by the pipe sessions when they are
// built. Until then a pipe profile fails with "not included".
struct PipeDialers {
  std::function<Result<std::shared_ptr<network::Conn>>(const runtime::Context&, std::shared_ptr<InboundContext>)>
      stream;
  std::function<Result<std::shared_ptr<network::NetPacketConn>>(const runtime::Context&,
                                                                std::shared_ptr<InboundContext>)>
      packet;
};

// Builds the dialer of one tunnel dial (the dialer options: the interface to
// bind to, "" for the system's choice; TCP fast open and multipath; the
// "remote-velkor" domain resolver). Tests replace the system's.
struct LegDialerOptions {
  std::string iface;
  bool tcp_fast_open = false;
  bool tcp_multipath = false;
};
using DialerFactory =
    std::function<Result<std::shared_ptr<network::Dialer>>(const runtime::Context&, const LegDialerOptions&)>;
Result<std::shared_ptr<network::Dialer>> systemDialer(const runtime::Context& ctx, const LegDialerOptions& options);

struct plainRelaySession {
  std::string profileID;
  std::string routeTag;
  std::vector<adapter::RelayLeg> legs;
};

// The plain modes' legs as the coordinator's charts know them: each open
// plain connection's legs, reported again every 5 s while any is open, and
// their byte counting.
class plainLegReports : public std::enable_shared_from_this<plainLegReports> {
 public:
  plainLegReports(std::shared_ptr<adapter::Coordinator> coordinator, runtime::Clock& clock);
  ~plainLegReports();

  // The leg under the coordinator's byte counters of its interface.
  std::shared_ptr<network::ExtendedConn> count(std::shared_ptr<network::ExtendedConn> conn,
                                               const InboundContext* metadata, std::string_view iface);
  void report(const InboundContext* metadata, std::vector<adapter::RelayLeg> legs);
  void clear(const InboundContext* metadata);
  size_t sessions();

 private:
  void refresh();
  void arm();

  const std::shared_ptr<adapter::Coordinator> coordinator_;
  runtime::Clock& clock_;
  std::mutex mu_;
  std::map<UUID, plainRelaySession> open_;
  bool running_ = false;
  runtime::TimerId timer_ = 0;
};

class Multipath;

// The pipe modes' side of Multipath: the planner their legs open with, the
// entry memory, the registry of running sessions' routes, the dial and the
// start-up of a relay session, and the stream and packet connections over it.
class pipeSessions {
 public:
  explicit pipeSessions(Multipath& owner);

  Result<std::shared_ptr<network::Conn>> dialVrnStreamConn(const runtime::Context& ctx,
                                                           std::shared_ptr<InboundContext> metadata);
  Result<std::shared_ptr<network::NetPacketConn>> dialVrnPacketConn(const runtime::Context& ctx,
                                                                    std::shared_ptr<InboundContext> metadata);
  Result<std::shared_ptr<vrnRelayConn>> dialVrnRelay(const runtime::Context& ctx,
                                                     std::shared_ptr<InboundContext> metadata, std::string_view network);
  std::shared_ptr<vrnRelayConn> startVrnRelay(const runtime::Context& ctx, std::shared_ptr<InboundContext> metadata,
                                              std::string_view network, std::vector<plan::relayPath> legs,
                                              std::shared_ptr<plan::relaySessionPlan> plan);
  transport::vrn::PipeTuning clientPipeTuning() const;
  // The planner the pipe sessions open their legs with; made on first use.
  std::shared_ptr<plan::relayPlanner> pipePlanner();
  std::shared_ptr<plan::entryMemory> entryMemory();
  // The registry of running sessions' routes (shared_routes.h).
  runningSessions& running();
  // A new session's plan adopts the routes of the oldest running session
  // with the same identity.
  void followRunningSession(const InboundContext& metadata, plan::relaySessionPlan* plan);
  // Sessions start without their keepalive task (tests drive the ticks).
  void setKeepaliveForTesting(bool on) { keepalive_.store(on); }
  bool keepaliveOn() const { return keepalive_.load(); }

 private:
  Multipath& owner_;
  std::mutex mu_;
  std::shared_ptr<plan::entryMemory> failed_;    // guarded by mu_
  std::shared_ptr<plan::relayPlanner> planner_;  // guarded by mu_
  std::shared_ptr<runningSessions> running_;     // guarded by mu_
  std::atomic<bool> keepalive_{true};
};

// The plain modes' dials: "tcp-stream" on the given route, "udp-multipath"
// on the connection's routes (stream_conn.cpp, packet_conn.cpp).
Result<std::shared_ptr<network::Conn>> dialPlainStream(Multipath& mp, const runtime::Context& ctx,
                                                       std::shared_ptr<InboundContext> metadata,
                                                       const data::NodeRoute& route);
Result<std::shared_ptr<network::NetPacketConn>> dialPlainPacket(Multipath& mp, const runtime::Context& ctx,
                                                                std::shared_ptr<InboundContext> metadata);

// What the tunnel dials for routed connections: the choice of mode per
// connection (direct, pipe, plain), direct dialing, the QoS marking of game
// legs, the route refresh registration and the relay log lines. The pipe
// modes and the plain legs' reports are parts of their own.
class Multipath : public std::enable_shared_from_this<Multipath> {
 public:
  static std::shared_ptr<Multipath> NewMultipath(const runtime::Context& ctx, adapter::LoggerPtr logger);
  Multipath(const runtime::Context& ctx, adapter::LoggerPtr logger, std::shared_ptr<adapter::Coordinator> coordinator);

  // Stream dial of one attempt: direct, pipe or plain "tcp-stream".
  Result<std::shared_ptr<network::Conn>> DialEarlyConn(const runtime::Context& ctx,
                                                       std::shared_ptr<InboundContext> metadata);
  // Packet dial: direct, pipe or plain "udp-multipath".
  Result<std::shared_ptr<network::NetPacketConn>> DialPacketConn(const runtime::Context& ctx,
                                                                 std::shared_ptr<InboundContext> metadata);

  // Direct dialing (direct.cpp).
  void ensureDNSProfileState(InboundContext& metadata);
  std::string bindInterfaceForDirect(InboundContext& metadata);
  Result<std::shared_ptr<network::Conn>> DialDirectEarlyConn(const runtime::Context& ctx,
                                                             std::shared_ptr<InboundContext> metadata);
  Result<std::shared_ptr<network::NetPacketConn>> DialDirectPacketConn(const runtime::Context& ctx,
                                                                       std::shared_ptr<InboundContext> metadata);

  // QoS marking of game legs.
  bool wantsGamingPriority(const InboundContext* metadata);
  std::shared_ptr<network::Conn> markGamingLeg(std::shared_ptr<network::Conn> conn, const InboundContext* metadata);

  // Route refresh registration and the relay log lines.
  Unregister registerRelayRouteRefresh(const InboundContext& metadata, RelayRouteCallback callback);
  Ref<data::RelayRoute> domesticRelayRoute(const InboundContext& metadata, Ref<data::RelayRoute> route);
  void logOutboundRelay(const runtime::Context& ctx, const InboundContext* metadata, const Socksaddr& destination);
  void logRelayMode(const runtime::Context& ctx, const InboundContext* metadata, std::string_view mode, int tcp_paths,
                    int udp_paths, int mtu);
  void logRelayHopsUpdated(const runtime::Context& ctx, const InboundContext* metadata, std::string_view mode,
                           int paths);

  adapter::Coordinator* coordinator() const { return coordinator_.get(); }
  const std::shared_ptr<adapter::Coordinator>& sharedCoordinator() const { return coordinator_; }
  const adapter::LoggerPtr& logger() const { return logger_; }
  const runtime::Context& context() const { return ctx_; }
  runtime::Clock& clock() const { return clock_; }

  pipeSessions& pipes() { return pipes_; }
  plainLegReports& plainLegs() { return *plain_; }

  // For the pipe sessions and tests.
  void setPipeDialers(PipeDialers dialers);
  void setDialerFactoryForTesting(DialerFactory factory);
  Result<std::shared_ptr<network::Dialer>> newDialer(const LegDialerOptions& options) const;

 private:
  const runtime::Context ctx_;
  const adapter::LoggerPtr logger_;
  const std::shared_ptr<adapter::Coordinator> coordinator_;
  runtime::Clock& clock_;

  const std::shared_ptr<plainLegReports> plain_;
  pipeSessions pipes_{*this};

  mutable std::mutex dialMu_;
  PipeDialers pipe_;
  DialerFactory dialerFactory_;
};

// The plain "tcp-stream" connection: the first write carries the stream
// header; the hops it names follow route refreshes until then.
class clientConn final : public network::ExtendedConn,
                         public network::WithFrontHeadroom,
                         public network::ReaderWithUpstream,
                         public network::WriterWithUpstream,
                         public common::WithUpstream {
 public:
  clientConn(std::shared_ptr<network::ExtendedConn> conn, std::shared_ptr<InboundContext> metadata,
             std::vector<Socksaddr> hops);

  io::IoResult Read(io::Bytes p) override { return conn_->Read(p); }
  Error ReadBuffer(network::Buffer& buffer) override { return conn_->ReadBuffer(buffer); }
  io::IoResult Write(io::ConstBytes p) override;
  Error WriteBuffer(network::BufferPtr buffer) override;
  Error Close() override;
  Socksaddr LocalAddr() const override { return conn_->LocalAddr(); }
  Socksaddr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetDeadline(runtime::MonoTime t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(runtime::MonoTime t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(runtime::MonoTime t) override { return conn_->SetWriteDeadline(t); }
  int FrontHeadroom() const override;
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return written_.load(); }
  common::Object* Upstream() const override { return conn_.get(); }

  // The refresh: new hops unless the header already took them; true when replaced.
  bool replaceHops(std::vector<Socksaddr> hops);
  std::vector<Socksaddr> hops() const;
  void setUnregister(Unregister unregister);

 private:
  struct Prepared {
    UUID user;
    wire::RelayTag tag;
  };
  // Credentials and MAC, before the hops are taken.
  Result<Prepared> prepare() const;
  std::vector<Socksaddr> takeHops();
  Result<std::vector<uint8_t>> header(const Prepared& p, const std::vector<Socksaddr>& hops) const;

  const std::shared_ptr<network::ExtendedConn> conn_;
  const std::shared_ptr<InboundContext> metadata_;
  mutable std::shared_mutex hopMu_;
  std::vector<Socksaddr> hopRoutes_;
  bool headerSent_ = false;
  std::atomic<bool> written_{false};
  std::mutex closeMu_;
  Unregister unregister_;
};

// The plain "udp-multipath" packet connection.
class clientPacketConn final : public network::NetPacketConn,
                               public network::WithFrontHeadroom,
                               public network::ReaderWithUpstream,
                               public network::WriterWithUpstream,
                               public common::WithUpstream,
                               public std::enable_shared_from_this<clientPacketConn> {
 public:
  struct Leg {
    std::shared_ptr<network::Conn> conn;
    std::string iface;
    Socksaddr entry;
  };
  clientPacketConn(std::shared_ptr<network::Conn> upstream, std::vector<Leg> legs,
                   std::vector<std::vector<Socksaddr>> routes, std::shared_ptr<Multipath> multipath,
                   std::shared_ptr<InboundContext> metadata);
  ~clientPacketConn() override;

  network::ReadFromResult ReadFrom(io::Bytes p) override;
  Result<Socksaddr> ReadPacket(network::Buffer& buffer) override;
  io::IoResult WriteTo(io::ConstBytes p, const Socksaddr& addr) override;
  Error WritePacket(network::BufferPtr buffer, const Socksaddr& destination) override;
  Error Close() override;
  Socksaddr LocalAddr() const override { return upstream_->LocalAddr(); }
  Socksaddr RemoteAddr() const { return upstream_->RemoteAddr(); }
  Error SetDeadline(runtime::MonoTime t) override { return upstream_->SetDeadline(t); }
  Error SetReadDeadline(runtime::MonoTime t) override { return upstream_->SetReadDeadline(t); }
  Error SetWriteDeadline(runtime::MonoTime t) override { return upstream_->SetWriteDeadline(t); }
  int FrontHeadroom() const override;
  // Not replaceable: the upstream socket never carries game data.
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }
  common::Object* Upstream() const override { return upstream_.get(); }

  void startReaders();
  // Checks and strips the downlink header; the source on success.
  Result<Socksaddr> readPacket(network::Buffer& b);
  // The refresh: applies a route's hops to the legs by entry; legs changed.
  int applyRoute(const data::RelayRoute* route);
  std::vector<adapter::RelayLeg> legReports() const;
  void setUnregister(Unregister unregister);
  size_t legCount() const { return legs_.size(); }

  // The relay asks whether leg receives what it sends there: the token back
  // over that leg.
  Error answerChallenge(size_t leg, const wire::ProofToken& token);

 private:
  void readLoop(size_t leg);
  Result<std::vector<uint8_t>> next();

  const std::shared_ptr<network::Conn> upstream_;
  const std::vector<Leg> legs_;
  const std::shared_ptr<Multipath> multipath_;
  const std::shared_ptr<InboundContext> metadata_;
  mutable std::shared_mutex routesMu_;
  std::vector<std::vector<Socksaddr>> routes_;
  std::unique_ptr<wire::DedupCache> packets_;
  const UUID connection_;
  std::optional<UUID> challengeKey_;  // the session id challenges are tagged with; set before the readers start
  runtime::Chan<std::vector<uint8_t>> recvCh_{256};
  runtime::Signal done_;
  std::once_flag startOnce_;
  std::once_flag closeOnce_;
  std::mutex unregisterMu_;
  Unregister unregister_;
  std::atomic<int> readers_{0};
};

// The routes of the plain packet mode: distinct entries, UDP-capable first.
std::vector<const data::NodeRoute*> plainUDPRoutes(const data::RelayRoute& route, size_t count);

// The failover contract the dial loop sees.
class relayFailoverCoordinator {
 public:
  virtual ~relayFailoverCoordinator() = default;
  virtual bool NextRelay(InboundContext& metadata) = 0;
  virtual Error RejectConnection(InboundContext& metadata) = 0;
};

template <class T>
using DialFunc = std::function<Result<T>()>;
Result<std::shared_ptr<network::Conn>> dialRelayFailover(const runtime::Context& ctx,
                                                         relayFailoverCoordinator* failover, InboundContext& metadata,
                                                         bool dns, const DialFunc<std::shared_ptr<network::Conn>>& dial);
Result<std::shared_ptr<network::NetPacketConn>> dialRelayFailover(
    const runtime::Context& ctx, relayFailoverCoordinator* failover, InboundContext& metadata, bool dns,
    const DialFunc<std::shared_ptr<network::NetPacketConn>>& dial);

// A connection UUID for metadata that has none.
void ensureConnectionID(InboundContext* metadata);

// The "vrn" outbound.
class Outbound final : public adapter::outbound::Adapter,
                       public adapter::ConnectionHandlerEx,
                       public adapter::PacketConnectionHandlerEx,
                       public adapter::InterfaceUpdateListener,
                       public std::enable_shared_from_this<Outbound> {
 public:
  static std::shared_ptr<Outbound> NewOutbound(const runtime::Context& ctx, std::shared_ptr<adapter::Router> router,
                                               adapter::LoggerPtr logger, std::string tag);

  Result<std::shared_ptr<network::Conn>> DialContext(const runtime::Context& ctx, std::string_view network,
                                                     const Socksaddr& destination) override;
  Result<std::shared_ptr<network::DatagramConn>> ListenPacket(const runtime::Context& ctx,
                                                              const Socksaddr& destination) override;
  void NewConnectionEx(const runtime::Context& ctx, std::shared_ptr<adapter::Conn> conn, InboundContext metadata,
                       adapter::CloseHandler on_close) override;
  void NewPacketConnectionEx(const runtime::Context& ctx, std::shared_ptr<adapter::PacketConn> conn,
                             InboundContext metadata, adapter::CloseHandler on_close) override;
  void InterfaceUpdated() override {}

  const std::shared_ptr<Multipath>& multipath() const { return multipath_; }

  // vrnDialer: the same dials without the outbound's log line.
  Result<std::shared_ptr<network::Conn>> vrnDialContext(const runtime::Context& ctx, std::string_view network,
                                                        const Socksaddr& destination);
  Result<std::shared_ptr<network::NetPacketConn>> vrnListenPacket(const runtime::Context& ctx,
                                                                  const Socksaddr& destination);

  Outbound(const runtime::Context& ctx, adapter::LoggerPtr logger, std::string tag);

 private:
  relayFailoverCoordinator* failover();

  std::shared_ptr<adapter::ConnectionManager> connection_;
  std::shared_ptr<adapter::Coordinator> coordinator_;
  adapter::LoggerPtr logger_;
  std::shared_ptr<Multipath> multipath_;
  std::unique_ptr<relayFailoverCoordinator> failover_;
};

// The relay check: one echo probe (UDP: up to three, 300 ms apart) through a
// route to the relay's echo service; the round trip of the first answer.
using RelayCheckDial = std::function<Result<std::shared_ptr<network::Conn>>(std::string_view network,
                                                                            const Socksaddr& address)>;
inline constexpr uint16_t kRelayEchoPort = 9998;
Result<runtime::Duration> CheckRelay(const runtime::Context& ctx, const RelayCheckDial& dial,
                                     const data::NodeRoute* route, uint16_t service_port, bool tcp,
                                     Ref<data::CredentialsPayload> credentials);
// The process-wide hook the coordinator's relay health check calls.
using CheckRelayFunc = decltype(&CheckRelay);
extern const CheckRelayFunc checkRelayHook;

struct relayCheckSent {
  std::atomic<int64_t> at[3] = {0, 0, 0};
  runtime::Clock* clock = nullptr;
  void mark(uint32_t seq);
  runtime::Duration since(uint32_t seq) const;
};

}  // namespace velkor::protocol::vrn::client
