// The relay session of one pipe-mode connection: its legs, the carrier over
// them, the datagram pipe over the carrier, one reader per leg, the late-leg
// join, the close (with its notices) and the two connections the router
// gets: vrnStreamConn for a TCP game, vrnPacketConn for a UDP game.
//
// Locks, in order: the carrier's path lock (which also guards `paths`, the
// session's copy, replaced only together with the carrier's list), then the
// leaf locks beside their state: liveness.mu, readerMu. The stamps and flags
// read without a lock are atomics.
#pragma once

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "protocol/vrn/client/carrier.h"
#include "protocol/vrn/client/client.h"
#include "protocol/vrn/client/link_quality.h"
#include "protocol/vrn/wire/leglist.h"
#include "runtime/signal.h"
#include "transport/vrn/game.h"
#include "transport/vrn/session.h"

namespace velkor::protocol::vrn::client {

inline constexpr runtime::Duration kLegReadDeadline = std::chrono::milliseconds(500);
inline constexpr size_t kLegReadBufferSize = 32768;
inline constexpr runtime::Duration kLegDeliveringWindow = std::chrono::seconds(5);
inline constexpr std::string_view kCloseNotice = "VELKOR-CLOSE";
inline constexpr std::string_view kLegListAck = "VELKOR-LEGSOK";

// The pipe's tuning: the defaults, each set field replacing its default, clamped.
transport::vrn::PipeTuning pipeTuning(const option::VelkorProtocol* settings);
// The connection id's four big-endian words XORed: the relay computes the same.
uint32_t pipeConversation(const UUID& connection);
// Shapes of the legs for the sizing rules.
std::vector<wire::LegShape> legShapes(const std::vector<relayPath>& legs);

// Per-leg liveness stamps and counters (the keepalive's and the repair's).
struct legLiveness {
  std::mutex mu;  // pathLiveMu: a leaf, held for reads and writes of these only
  std::map<uint64_t, runtime::MonoTime> lastRecv;
  std::map<uint64_t, bool> seeded;
  std::map<uint64_t, runtime::MonoTime> lastSend;
  std::map<uint64_t, runtime::MonoTime> legSince;
  std::map<uint64_t, bool> blackholed;
  std::map<uint64_t, bool> blackout;
  uint64_t recvTotal = 0;
  uint64_t sendTotal = 0;
  uint64_t sentAtRecv = 0;
};

// The quality report's two rings of ten rows: the pipe's segment counters
// and the ping results of each report. Written by the keepalive task only.
struct qualityRings {
  uint64_t sendIdx = 0;
  std::array<std::array<uint64_t, 3>, 10> sendCounts{};  // sent, resent, timed out
  std::array<std::array<uint32_t, 2>, 10> pingCounts{};  // answered, lost
  // The pipe's retransmission time-outs since the previous report.
  uint32_t timedOutSince(uint64_t timedOut) const;
  // Writes this report's rows; gives Resends and Loss in percent.
  std::pair<float, float> record(uint64_t sent, uint64_t resent, uint64_t timedOut, uint32_t ok, uint32_t lost);
};

struct slimSample {
  uint64_t sent = 0;
  uint64_t recv = 0;
};
inline constexpr size_t kSlimSamples = 9;
bool slimSteady(const std::vector<slimSample>& samples);
bool slimUpgradeDue(bool steady, uint64_t recvTotal, uint64_t sendsSinceRecv, runtime::MonoTime lastSend,
                    runtime::MonoTime lastRecv, runtime::MonoTime now);

// Leg reports: the records of a list and its signature.
std::vector<adapter::RelayLeg> relayLegsOf(const std::vector<relayPath>& legs);
std::string relayLegsSignature(const std::vector<adapter::RelayLeg>& legs);

enum class keepaliveTick { kKeepWarm, kMaintenance, kPing, kQuality };
inline constexpr runtime::Duration kKeepWarmEvery = std::chrono::seconds(4);
inline constexpr runtime::Duration kMaintenanceEvery = std::chrono::seconds(1);
inline constexpr runtime::Duration kPingEvery = std::chrono::milliseconds(250);
inline constexpr runtime::Duration kQualityEvery = std::chrono::seconds(1);
inline constexpr runtime::Duration kLegsReportRepeat = std::chrono::seconds(5);

// What the failover and failback work keeps; written by the later repair
// work, empty until then.
struct failoverState {
  std::mutex mu;  // failoverMu: serialises changes of the active leg
  runtime::MonoTime lastFailoverAt{};
  int failbackStrikes = 0;
  runtime::MonoTime lastFailbackAt{};
  runtime::MonoTime homeGoodSince{};
};

class vrnRelayConn final : public std::enable_shared_from_this<vrnRelayConn> {
 public:
  vrnRelayConn() = default;
  ~vrnRelayConn();

  // Start-up's parts, in order.
  void installCarrierHooks();
  void startReaders();
  void startReader(const relayPath& leg);

  // Late legs: the queue's results until it closes.
  void joinLateLegs(std::shared_ptr<plan::relayLegQueue> late, bool slim);
  bool attachLatePath(const plan::relayLegDial& dial);
  void ensureSessionMtu(const runtime::Context& ctx);

  // Readers and downlink.
  void readPath(const relayPath& leg);
  void readUDPPath(const relayPath& leg);
  void readTCPPath(const relayPath& leg);
  Result<std::vector<uint8_t>> readDownlink(uint64_t leg, common::buf::Buffer& packet);
  void deliverDownlink(std::vector<uint8_t> payload, const relayPath& leg);
  bool pathActive(const relayPath& leg) const;
  void dropPath(const relayPath& leg);
  // The one way a session ends; only the first call acts.
  void closePaths();
  void closeFromRelay();

  // Liveness stamps.
  void markRecv(uint64_t leg);
  void markRead(uint64_t leg);
  void markSend(uint64_t leg);
  bool legDelivering(uint64_t leg, runtime::MonoTime now);
  // A real receive at most 3 s ago (a standby that answers).
  bool legAnswered(uint64_t leg, runtime::MonoTime now);
  // A leg's first real datagram: its entry's failure records are cleared.
  void legDelivered(uint64_t leg);

  // The keepalive task (keepalive.cpp): four tickers until done closes.
  void keepaliveLoop();
  // One tick's work, in the table's order.
  void runTick(keepaliveTick tick);
  void pingIfQuiet(runtime::MonoTime now);
  void pingNextLeg(runtime::MonoTime now);
  void reportQuality(runtime::MonoTime now);
  void clearReportedQuality();
  void maybeUpgradeSlim(runtime::MonoTime now);
  // The refresh request; the refresh itself lands with the route refresh work.
  void scheduleRefresh() {
    if (!done.Fired()) refreshRequests.fetch_add(1);
  }
  // scheduleRefresh after a random delay below 1 s; the timer holds the
  // session weakly.
  void scheduleRefreshSpread();
  void reportLegs();
  void clearReportedLegs();
  void tickLegList(runtime::MonoTime now);
  // Shared routes (shared_routes.cpp).
  void shareRoutes(runtime::MonoTime now);
  // The close's reports: withdrawn legs and quality, the registry record.
  void endReports();
  // The relay refresh lands with the route refresh work; nothing until then.
  void refreshRelay(Ref<data::RelayRoute>) {}

  bool ended() const { return done.Fired(); }
  std::vector<relayPath> pathsCopy() const;
  std::pair<int, int> legCounts() const;  // TCP, UDP

  std::shared_ptr<multipathCarrier> carrier;
  std::shared_ptr<Multipath> multipath;
  std::shared_ptr<plan::relayPlanner> planner;  // kept while late dials run
  std::shared_ptr<transport::vrn::UDPSession> sess;
  std::vector<relayPath> paths;  // guarded by the carrier's path lock
  std::string gameNetwork;
  runtime::Signal done;
  std::once_flag startOnce;
  std::once_flag closeOnce;
  std::atomic<bool> relayEnded{false};
  std::mutex refreshMu;

  std::mutex readerMu;
  std::set<uint64_t> readerKeys;  // guarded by readerMu
  // Raised when a TCP leg's reader ended; guarded by readerMu.
  std::map<uint64_t, std::shared_ptr<runtime::Signal>> tcpReaderEnded;

  std::mutex unregisterMu;
  Unregister unregister;  // guarded by unregisterMu
  RelayRouteCallback refresh;

  legLiveness liveness;
  failoverState failover;
  runtime::MonoTime openedAt{};
  std::atomic<int64_t> lastLegRead{0};   // clock nanoseconds; 0: never
  std::atomic<int64_t> lastDownlink{0};  // clock nanoseconds; 0: never
  std::atomic<int64_t> lastNoPathRedial{0};
  std::atomic<bool> slim{false};
  std::atomic<bool> freshPlan{false};
  wire::legListState legList;
  std::atomic<int> vrnMtu{0};

  std::shared_ptr<linkQuality> link;
  uint64_t legPingNext = 0;     // keepalive task only
  qualityRings quality;         // keepalive task only
  std::vector<slimSample> slimRate;  // keepalive task only
  // A report built while the session closed must not land after the close
  // withdrew it: the reports and the withdrawal take turns here.
  std::mutex reportsMu;
  bool reportsEnded = false;  // guarded by reportsMu
  std::mutex legsReportMu;      // legsSig and legsReportedAt: the keepalive and refresh tasks report
  std::string legsSig;
  std::optional<runtime::MonoTime> legsReportedAt;
  std::atomic<uint64_t> refreshRequests{0};
  std::array<std::atomic<uint64_t>, 4> ticksRun{};  // per keepaliveTick, for tests

 private:
  // Later work's entry points, answering their neutral defaults until then.
  void legReadEnded(const Error& err, const relayPath& leg);
  void redialNoPath() {}
  // Until deadline: the readers of the listed TCP legs reach the relay's end.
  void drainTCPLegs(runtime::MonoTime deadline);

  runtime::Clock& clock() const;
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
