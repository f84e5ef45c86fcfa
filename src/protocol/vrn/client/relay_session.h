// The relay session of one pipe-mode connection: its legs, the carrier over
// them, the datagram pipe over the carrier, one reader per leg, the late-leg
// join, the close (with its notices) and the two connections the router
// gets: vrnStreamConn for a TCP game, vrnPacketConn for a UDP game.
//
// The session is a record of parts, each with its own file: the stamps of
// its legs (leg_stamps.h), the repair shell around the I/O-free repair core
// (session_repair.h, repair_core.h), the refresh and its schedule
// (refresh.h, refresh_schedule.h), the keepalive's timers (keepalive.h) and
// the reports (session_reports.h). This file holds the start-up, the
// readers and the close (relay_session.cpp, leg_readers.cpp).
//
// Locks, in order: the refresh lock, the repair lock, the carrier's path
// lock, the plan's mutex, then the leaf locks beside their state: the stamp
// lock (which may be held while the process-wide flap lock is taken, never
// the other way round) and readerMu. The gate, the redial record and the
// reports each have a lock of their own, taken alone. The flags read
// without a lock are atomics.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "protocol/vrn/client/carrier.h"
#include "protocol/vrn/client/client.h"
#include "protocol/vrn/client/keepalive.h"
#include "protocol/vrn/client/leg_stamps.h"
#include "protocol/vrn/client/link_quality.h"
#include "protocol/vrn/client/refresh.h"
#include "protocol/vrn/client/refresh_schedule.h"
#include "protocol/vrn/client/session_repair.h"
#include "protocol/vrn/client/session_reports.h"
#include "runtime/signal.h"
#include "transport/vrn/game.h"
#include "transport/vrn/session.h"

namespace velkor::protocol::vrn::client {

inline constexpr runtime::Duration kLegReadDeadline = std::chrono::milliseconds(500);
inline constexpr size_t kLegReadBufferSize = 32768;
inline constexpr std::string_view kCloseNotice = "VELKOR-CLOSE";
inline constexpr std::string_view kLegListAck = "VELKOR-LEGSOK";

// The pipe's tuning: the defaults, each set field replacing its default, clamped.
transport::vrn::PipeTuning pipeTuning(const option::VelkorProtocol* settings);
// The connection id's four big-endian words XORed: the relay computes the same.
using wire::pipeConversation;
// Shapes of the legs for the sizing rules.
std::vector<wire::LegShape> legShapes(const std::vector<relayPath>& legs);
// The log's word for the transports of a session's paths.
std::string_view relayModeWord(int tcp, int udp);
// What a leg's TCP writes go through.
wire::LegWriter legWriterOf(const relayPath& leg);
void closeLegs(const std::vector<relayPath>& legs);
// The pipe's MTU for the legs, against every route of the connection's pool.
int sessionMtu(plan::relayPlanner* planner, const InboundContext* md, const std::vector<relayPath>& legs);

class vrnRelayConn final : public std::enable_shared_from_this<vrnRelayConn> {
 public:
  vrnRelayConn() = default;
  ~vrnRelayConn();

  // Start-up's parts, in order (relay_session.cpp; one leg's reader in
  // leg_readers.cpp).
  void installCarrierHooks();
  void startReaders();
  void startReader(const relayPath& leg);

  // Late legs: the queue's results until it closes (relay_session.cpp).
  void joinLateLegs(std::shared_ptr<plan::relayLegQueue> late, bool slim);
  bool attachLatePath(const plan::relayLegDial& dial);
  void ensureSessionMtu(const runtime::Context& ctx);

  // Readers and downlink (leg_readers.cpp).
  void readPath(const relayPath& leg);
  Result<std::vector<uint8_t>> readDownlink(uint64_t leg, common::buf::Buffer& packet);
  // A downlink that failed its tag may be the relay's challenge of the leg:
  // its token goes back over the leg.
  void answerChallenge(const relayPath& leg, std::span<const uint8_t> packet, const Error& failed);
  void deliverDownlink(std::vector<uint8_t> payload, const relayPath& leg);
  bool pathActive(const relayPath& leg) const;

  // The legs' stamps on the session's clock (leg_readers.cpp).
  void markRecv(uint64_t leg);
  void markRead(uint64_t leg);
  void markSend(uint64_t leg);
  // A leg's first real datagram: the young-death count and its entry's
  // failure records are cleared.
  void legDelivered(uint64_t leg);

  // The list (relay_session.cpp).
  void dropPath(const relayPath& leg);
  // Drops the leg, forgets its stamps and closes it.
  void retirePath(const relayPath& leg);
  // The last two steps alone, for a leg already out of the list.
  void closeDroppedPath(const relayPath& leg);
  std::vector<relayPath> pathsCopy() const;
  std::pair<int, int> legCounts() const;  // TCP, UDP

  // The one way a session ends; only the first call acts.
  void closePaths();
  void closeFromRelay();
  bool ended() const { return done.Fired(); }
  // The relay's close notice ended the session.
  bool endedByRelay() const { return relayEnded_.load(); }
  bool refreshSet() const { return refreshReady.load(std::memory_order_acquire) && refresh != nullptr; }
  runtime::Clock& clock() const;

  std::shared_ptr<multipathCarrier> carrier;
  std::shared_ptr<Multipath> multipath;
  std::shared_ptr<plan::relayPlanner> planner;  // kept while late dials run
  std::shared_ptr<transport::vrn::UDPSession> sess;
  std::shared_ptr<linkQuality> link;
  std::string gameNetwork;
  runtime::MonoTime openedAt{};
  runtime::Signal done;
  std::atomic<bool> slim{false};
  std::atomic<int> vrnMtu{0};
  // Set before any task of the session runs; in use once refreshReady is.
  RelayRouteCallback refresh;
  std::atomic<bool> refreshReady{false};

  legStampBook stamps;
  sessionRepair repair{*this};
  sessionRefresh refresher{*this};
  refreshScheduler refreshes{*this};
  sessionKeepalive keepalive{*this};
  sessionReports reports{*this};

 private:
  void readUDPPath(const relayPath& leg);
  void readTCPPath(const relayPath& leg);
  // Until deadline: the readers of the listed TCP legs reach the relay's end.
  void drainTCPLegs(runtime::MonoTime deadline);

  std::once_flag startOnce_;
  std::once_flag closeOnce_;
  std::atomic<bool> relayEnded_{false};
  std::mutex readerMu_;
  std::set<uint64_t> readerKeys_;  // guarded by readerMu_
  // Raised when a TCP leg's reader ended; guarded by readerMu_.
  std::map<uint64_t, std::shared_ptr<runtime::Signal>> tcpReaderEnded_;
  std::mutex unregisterMu_;
  Unregister unregister_;  // guarded by unregisterMu_

  friend class pipeSessions;
};

// The TCP game's connection: reads and writes the pipe in stream mode; a
// half-close lingers until nothing was read for closeWriteLinger.
class vrnStreamConn final : public network::Conn,
                            public network::WriteCloser,
                            public std::enable_shared_from_this<vrnStreamConn> {
 public:
  explicit vrnStreamConn(std::shared_ptr<vrnRelayConn> session) : session_(std::move(session)) {}
  ~vrnStreamConn() override;

  io::IoResult Read(io::Bytes p) override;
  io::IoResult Write(io::ConstBytes p) override;
  Error Close() override;
  Error CloseWrite() override;
  Socksaddr LocalAddr() const override;
  Socksaddr RemoteAddr() const override;
  Error SetDeadline(runtime::MonoTime t) override;
  Error SetReadDeadline(runtime::MonoTime t) override;
  Error SetWriteDeadline(runtime::MonoTime t) override;

  const std::shared_ptr<vrnRelayConn>& session() const { return session_; }

 private:
  void lingerAfterCloseWrite();

  const std::shared_ptr<vrnRelayConn> session_;
  std::atomic<bool> writeClosed_{false};
  std::atomic<int64_t> lastRead_{0};  // clock nanoseconds; 0: before the first read
};

// The UDP game's connection: one pipe message per datagram. The upstream
// socket to the destination never carries game data, so it is not
// replaceable and copy loops stop at it.
class vrnPacketConn final : public network::NetPacketConn,
                            public network::WithFrontHeadroom,
                            public network::ReaderWithUpstream,
                            public network::WriterWithUpstream,
                            public common::WithUpstream {
 public:
  vrnPacketConn(std::shared_ptr<vrnRelayConn> session, std::shared_ptr<network::Conn> upstream, Socksaddr reply)
      : session_(std::move(session)), upstream_(std::move(upstream)), reply_(std::move(reply)) {}
  ~vrnPacketConn() override;

  network::ReadFromResult ReadFrom(io::Bytes p) override;
  Result<Socksaddr> ReadPacket(network::Buffer& buffer) override;
  io::IoResult WriteTo(io::ConstBytes p, const Socksaddr& addr) override;
  Error WritePacket(network::BufferPtr buffer, const Socksaddr& destination) override;
  Error Close() override;
  Socksaddr LocalAddr() const override;
  Socksaddr RemoteAddr() const;
  Error SetDeadline(runtime::MonoTime t) override;
  Error SetReadDeadline(runtime::MonoTime t) override;
  Error SetWriteDeadline(runtime::MonoTime t) override;
  int FrontHeadroom() const override { return 0; }
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }
  common::Object* Upstream() const override { return upstream_.get(); }

  const std::shared_ptr<vrnRelayConn>& session() const { return session_; }

 private:
  const std::shared_ptr<vrnRelayConn> session_;
  const std::shared_ptr<network::Conn> upstream_;
  const Socksaddr reply_;
};

}  // namespace velkor::protocol::vrn::client
