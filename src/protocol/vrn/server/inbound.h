// The "vrn" inbound: the relay end of the tunnel on one listen address. TCP
// connections are authenticated and become plain relayed streams, carriers
// of relay packets or edge forwards; UDP datagrams of at least 73 bytes that
// begin with "VRN" pass the relay packet intake, "EDG" datagrams are edge
// forwards. Plainly relayed datagrams become flows of their user's own NAT
// table (relay_flows.h), edge datagrams flows of a table of their own; a
// relayed flow's replies fan out to the connection's sources as downlink
// packets.
//
// Every authenticated stream (plain, carrier, edge) holds a place of its
// user's share of the stream slots (shares.h) for its whole life; the
// listener holds its source to a share of them too. A plain stream ends when
// it moves nothing for the idle time-out or, once one direction has ended,
// the half-close time-out; a carrier when no frame comes for the idle one.
//
// The data path runs on the process's I/O loops (one per core): the
// listener's UDP sockets, the pipe sessions and their game sockets, and
// every authenticated "VRN" stream once its head was read: a record of the
// loop of its connection (streamRecord) reads its mode byte; a carrier's
// frames are read and its downlink frames written there; a plain stream is
// routed and dialed on a worker, and copied by the connection's tasks.
// Nothing on a loop waits. Edge streams, and streams whose head was read on
// a task of their own, are served on tasks.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "adapter/inbound/registry.h"
#include "common/ioloop/loop.h"
#include "listener/listener.h"
#include "common/udpnat2/service.h"
#include "option/inbound.h"
#include "common/logger/throttle.h"
#include "protocol/vrn/server/hops.h"
#include "protocol/vrn/server/hub.h"
#include "protocol/vrn/server/intake.h"
#include "protocol/vrn/server/metered_conn.h"
#include "protocol/vrn/server/relay_flows.h"
#include "protocol/vrn/server/shares.h"
#include "protocol/vrn/server/stream_heads.h"
#include "protocol/vrn/server/stream_intake.h"
#include "protocol/vrn/server/usage.h"
#include "protocol/vrn/server/users.h"
#include "protocol/vrn/wire/sync_writer.h"
#include "runtime/timer.h"

namespace velkor::protocol::vrn::server {

// The UDP socket's receive buffer: every player's datagrams wait there while
// the loop is behind. 512 KiB (the kernel counts twice that) is some tens of
// milliseconds of a core's work: a burst of many players waits instead of
// being dropped, and the kernel's default (a fifth of it) no longer drops the
// acknowledgements ending a download. At 4 MiB a stall of a few hundred
// milliseconds left a standing queue of 100-200 ms on a loaded relay, which
// then spent more a datagram and never caught up; now what a stall piles up
// beyond it is dropped and resent by the pipes, and the relay is back in a
// second or two.
inline constexpr int kRelayReadBuffer = 512 << 10;
// One user holds at most this share of the stream slots ("max_connections").
inline constexpr size_t kStreamShareDivisor = 4;

class Inbound final : public adapter::inbound::Adapter, public std::enable_shared_from_this<Inbound> {
 public:
  // Fails for a user the table refuses (checkUserConfig), naming it.
  static Result<std::shared_ptr<Inbound>> New(const runtime::Context& ctx, std::shared_ptr<adapter::ConnectionRouterEx> router,
                                      adapter::LoggerPtr logger, std::string tag, option::VrnInboundOptions options,
                                      runtime::Clock& clock = runtime::SystemClock());
  ~Inbound() override;

  Error Start(adapter::StartStage stage) override;
  Error Close() override;

  // The management interface of a host process. A refused user changes
  // nothing and the error names its field.
  Error UpdateUsers(const std::vector<option::VelkorSession>& users);
  Error CreateUser(const option::VelkorSession& user);
  void DeleteUser(const UUID& user);
  std::shared_ptr<const userSession> GetUser(const UUID& user) const;
  std::vector<UsageDelta> FlushUsage();

  void NewConnectionEx(const runtime::Context& ctx, std::shared_ptr<adapter::Conn> conn,
                       adapter::InboundContext metadata, adapter::CloseHandler on_close);
  void NewPacketEx(adapter::BufferPtr buffer, const Socksaddr& source);
  void NewPacketConnectionEx(const runtime::Context& ctx, std::shared_ptr<adapter::PacketConn> conn,
                             const Socksaddr& source, const Socksaddr& destination, adapter::CloseHandler on_close);

  std::shared_ptr<listener::Listener> Listener() const { return listener_; }
  // Edge datagrams and streams refused for their hop.
  uint64_t EdgeHopsRefused() const { return hops_refused_.load(); }
  relayIntake& intake() { return *intake_; }
  vrnHub& hub() { return *hub_; }
  // Authenticated streams run as records of the loops right now.
  size_t streamsOnLoops();

 private:
  class Handlers;
  class packetWriter;
  class streamRecord;
  friend class streamRecord;
  Inbound(const runtime::Context& ctx, std::shared_ptr<adapter::ConnectionRouterEx> router, adapter::LoggerPtr logger,
          std::string tag);

  void log(const runtime::Context& ctx, std::string_view level, const std::string& line);
  // Acts on a judged head: closes the stream, or serves it (on this task
  // when on_task, else on its loop or a task of its own, within the bound
  // of streams). ahead: what was read after an authenticated head.
  void serveHead(const runtime::Context& ctx, std::shared_ptr<adapter::Conn> conn, adapter::InboundContext metadata,
                 adapter::CloseHandler on_close, streamIntake in, bool on_task, std::vector<uint8_t> ahead = {});
  void serveStream(const runtime::Context& ctx, std::shared_ptr<adapter::Conn> conn, adapter::InboundContext metadata,
                   adapter::CloseHandler on_close, streamIntake in);
  // Reads the head on this task, within the handshake time-out, and serves it.
  void readAndServe(const runtime::Context& ctx, std::shared_ptr<adapter::Conn> conn, adapter::InboundContext metadata,
                    adapter::CloseHandler on_close);
  void runCarrier(const runtime::Context& ctx, std::shared_ptr<adapter::Conn> conn, const Socksaddr& source,
                  streamIntake in);
  // An authenticated stream's record on its connection's loop; served on a
  // task instead without loops or a plain socket as conn.
  bool canServeOnLoop(const adapter::Conn& conn) const;
  void serveOnLoop(const runtime::Context& ctx, std::shared_ptr<adapter::Conn> conn, adapter::InboundContext metadata,
                   adapter::CloseHandler on_close, streamIntake in, std::vector<uint8_t> ahead);
  // Ends every record (Close).
  void closeRecords();
  // A carrier's start, on its loop: its writer, or none (closed).
  std::shared_ptr<syncWriter> startCarrier(const std::shared_ptr<adapter::Conn>& conn, const Socksaddr& source,
                                           const streamIntake& in, std::shared_ptr<wire::frameSink> sink);
  // A plain stream, its bytes after the head in ahead: routed and dialed on
  // a worker, then carried by the connection manager on loop, the stream's
  // own (no copy tasks when both ends are plain sockets).
  void routePlain(const runtime::Context& ctx, std::shared_ptr<adapter::Conn> conn,
                  adapter::InboundContext metadata, adapter::CloseHandler on_close, const streamIntake& in,
                  std::vector<uint8_t> ahead, common::ioloop::Loop* loop);
  // The context a user's destination is dialed in: one that refuses this
  // host's loopback unless the user is on it too or the options allow it.
  runtime::Context destinationContext(const runtime::Context& ctx, const Socksaddr& source) const;
  void edgeStream(const runtime::Context& ctx, std::shared_ptr<adapter::Conn> conn, adapter::InboundContext metadata,
                  adapter::CloseHandler on_close, streamIntake in);
  void edgeDatagram(std::span<uint8_t> bytes, const Socksaddr& source);
  bool hopAllowed(const runtime::Context& ctx, hopVerdict verdict, const Socksaddr& hop);
  std::shared_ptr<void> admitSession(const UUID& user);
  std::shared_ptr<network::PacketWriter> downlinkWriter();

  const runtime::Context ctx_;
  const std::shared_ptr<adapter::ConnectionRouterEx> router_;
  const adapter::LoggerPtr logger_;
  usageMeter usage_;
  userTable users_{usage_};
  std::unique_ptr<relayIntake> intake_;
  std::shared_ptr<vrnHub> hub_;
  std::shared_ptr<listener::Listener> listener_;
  std::unique_ptr<relayFlows> udp_nat_;
  // Edge flows have a table of their own: whatever comes as edge traffic
  // cannot crowd the connections' flows out.
  std::unique_ptr<common::udpnat2::Service> edge_nat_;
  std::unique_ptr<hopPolicy> hops_;
  std::unique_ptr<sessionQuota> quota_;
  std::shared_ptr<headReader> heads_;
  runtime::Duration handshake_timeout_{};
  runtime::Duration idle_timeout_{}, half_close_timeout_{};
  runtime::Clock* clock_ = &runtime::SystemClock();
  size_t max_streams_ = 0;
  bool allow_loopback_ = false;
  std::unique_ptr<placeShares> streams_;  // authenticated streams, each user's share
  common::ioloop::LoopGroup* loops_ = nullptr;
  // Streams run by the loops, ended by Close.
  std::mutex records_mu_;
  std::map<streamRecord*, std::shared_ptr<streamRecord>> records_;  // guarded by records_mu_
  bool closed_ = false;                                              // guarded by records_mu_
  // Ends the task that expires timed-out route sessions once a second.
  std::shared_ptr<runtime::Signal> stop_ = std::make_shared<runtime::Signal>();
  std::shared_ptr<runtime::Ticker> expire_ticker_;
  std::atomic<uint64_t> hops_refused_{0};
  common::logger::Throttle hop_log_, quota_log_, streams_log_;
};

// option::VelkorSession as a user entry.
userConfig userConfigOf(const option::VelkorSession& s);

}  // namespace velkor::protocol::vrn::server
