// The relay session of one pipe-mode connection: its legs, the carrier over
// them, the datagram pipe over the carrier, one reader per leg, the late-leg
// join, the close (with its notices) and the two connections the router
// gets: vrnStreamConn for a TCP game, vrnPacketConn for a UDP game.
//
// Locks, in order: the failover lock (failover.mu), the carrier's path lock
// (which also guards `paths`, the session's copy, replaced only together with
// the carrier's list), then the leaf locks beside their state: liveness.mu
// (which may be held while the process-wide flap lock is taken, never the
// other way round), readerMu, the plan's mutex, failover.failbackMu. The gate, the redial record and the interface
// holds each have a lock of their own, taken alone. The stamps and flags
// read without a lock are atomics.
#pragma once

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "protocol/vrn/client/carrier.h"
#include "protocol/vrn/client/client.h"
#include "protocol/vrn/client/leg_health.h"
#include "protocol/vrn/client/leg_repair.h"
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
using wire::pipeConversation;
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
  // The blackhole episode: the last recovery, the start-overs since.
  runtime::MonoTime blackholeAt{};
  runtime::MonoTime lastStartOver{};
  int startOvers = 0;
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

// The log's word for the transports of a session's paths.
std::string_view relayModeWord(int tcp, int udp);

// Leg reports: the records of a list and its signature.
std::vector<adapter::RelayLeg> relayLegsOf(const std::vector<relayPath>& legs);
std::string relayLegsSignature(const std::vector<adapter::RelayLeg>& legs);

enum class keepaliveTick { kKeepWarm, kMaintenance, kPing, kQuality };
inline constexpr runtime::Duration kKeepWarmEvery = std::chrono::seconds(4);
inline constexpr runtime::Duration kMaintenanceEvery = std::chrono::seconds(1);
inline constexpr runtime::Duration kPingEvery = std::chrono::milliseconds(250);
inline constexpr runtime::Duration kQualityEvery = std::chrono::seconds(1);
inline constexpr runtime::Duration kLegsReportRepeat = std::chrono::seconds(5);
inline constexpr runtime::Duration kRefreshCoalesce = std::chrono::milliseconds(500);
inline constexpr runtime::Duration kPathLiveWindow = std::chrono::seconds(12);
inline constexpr runtime::Duration kNoPathRedialEvery = std::chrono::seconds(2);
inline constexpr runtime::Duration kIfaceDeliveredRecv = std::chrono::seconds(2);
inline constexpr runtime::Duration kSwapRollbackCooldown = std::chrono::seconds(8);

// The legs a verdict closes when blacked-out old legs came back: per interface
// and transport as many new legs as legs returned, in order, then every old
// leg that did not return.
std::vector<relayPath> replacementsOf(const std::vector<relayPath>& returned, const std::vector<relayPath>& newLegs,
                                      const std::vector<relayPath>& oldLegs);

// The failover and failback timings.
inline constexpr size_t kBackupProbeBytes = 24;
inline constexpr runtime::Duration kFailedLegCloseAfter = std::chrono::milliseconds(200);
inline constexpr runtime::Duration kFailoverQuiet = std::chrono::seconds(15);
inline constexpr runtime::Duration kFailoverRearmEvery = std::chrono::seconds(5);
inline constexpr runtime::Duration kFailbackHoldBase = std::chrono::seconds(45);
inline constexpr runtime::Duration kFailbackHoldMax = std::chrono::seconds(600);
inline constexpr runtime::Duration kHomeGoodFor = std::chrono::seconds(10);
inline constexpr runtime::Duration kHomeAnswered = std::chrono::seconds(3);
inline constexpr runtime::Duration kQuickReturnFail = std::chrono::seconds(120);
inline constexpr runtime::Duration kStrikesForgottenAfter = std::chrono::seconds(300);
inline constexpr runtime::Duration kStandbyRearmEvery = std::chrono::seconds(30);
inline constexpr runtime::Duration kStandbyReviewEvery = std::chrono::seconds(120);

// Whether a home leg's ping allows the return home against the best ping of
// the active legs (either 0 or less: unknown, which allows it).
bool homePingQualifies(int32_t home, int32_t best);

// What the failover and failback work keeps. lastFailoverAt is written by
// promotions on whichever task saw the failure and read on the keepalive
// and refresh tasks: an atomic. The failback fields have their own leaf lock.
struct failoverState {
  std::mutex mu;  // failoverMu: serialises changes of the active leg
  std::atomic<int64_t> lastFailoverAt{0};  // clock nanoseconds; 0: none
  std::mutex failbackMu;  // a leaf: the three below
  int failbackStrikes = 0;
  runtime::MonoTime lastFailbackAt{};
  runtime::MonoTime homeGoodSince{};
  // Keepalive task only.
  runtime::MonoTime failoverRearmAt{};
  runtime::MonoTime standbyRearmAt{};
  runtime::MonoTime standbyReviewAt{};
  bool reviewed = false;  // a first review ran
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
  // A downlink that failed its tag may be the relay's challenge of the leg:
  // its token goes back over the leg.
  void answerChallenge(const relayPath& leg, std::span<const uint8_t> packet, const Error& failed);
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
  // Not blackholed and a receive, seeded or real, at most 5 s ago.
  bool legDelivering(uint64_t leg, runtime::MonoTime now);
  // A real receive less than 5 s ago (what the shared routes publish).
  bool legDeliveredRecently(uint64_t leg, runtime::MonoTime now);
  // A real receive at most 3 s ago (a standby that answers).
  bool legAnswered(uint64_t leg, runtime::MonoTime now);
  // A leg's first real datagram: the young-death count and its entry's
  // failure records are cleared.
  void legDelivered(uint64_t leg);

  // Path events and the refresh coalescer (path_events.cpp).
  void emitRelayPathEvent(std::string_view kind, const relayPath& leg);
  // Once per session, after `refresh` is set: the coalescer task.
  void startRefreshCoalescer();
  // A request for a coalesced refresh; never blocks.
  void scheduleRefresh();
  // A leg reader's loop ended with err.
  void legReadEnded(const Error& err, const relayPath& leg);
  bool refreshSet() const { return refreshReady.load(std::memory_order_acquire) && refresh != nullptr; }

  // Path write failures and the active path (active_path.cpp).
  std::optional<relayPath> currentPath(uint64_t id) const;
  bool pathIsLive(runtime::MonoTime now, const relayPath& leg);
  void forgetPathLive(uint64_t id);
  bool hasOtherActivePath(const relayPath& leg) const;
  void pathWriteFailed(uint64_t id, const Error& err);
  // At most one refresh of a session left without a path per 2 s.
  void redialNoPath();
  void ensureActivePath();
  // Drops the leg, forgets its stamps and closes it.
  void retirePath(const relayPath& leg);
  // The last two steps alone, for a leg already out of the list.
  void closeDroppedPath(const relayPath& leg);

  // Failover plan upkeep, promotion and failback (failover.cpp). A
  // promotion gives the promoted leg's id.
  std::optional<uint64_t> tryPromoteBackup(const relayPath& failed);
  // After a promotion took the failed leg's place: the events, stamps and
  // pipe prime, and the old leg closed kFailedLegCloseAfter later.
  void finishPromotion(const relayPath& promoted, const relayPath& gone, runtime::MonoTime now,
                       const char* close_task);
  void ensureFailoverBackup();
  void probeBackupPaths();
  Error writePathPacket(const Socksaddr& destination, const relayPath& path, const UUID& packet,
                        std::span<const uint8_t> payload);
  std::optional<relayPath> pickHealthyBackup(uint64_t excludeID, std::string_view preferIface,
                                             std::string_view avoidIface);
  std::optional<relayPath> pickAnsweringBackup(uint64_t excludeID, std::string_view avoidIface,
                                               runtime::MonoTime now);
  bool tryFailbackToPrimary();
  runtime::Duration failbackHold();
  void resetHomeGood();
  void noteLeftHome(std::string_view iface, runtime::MonoTime now);
  bool homeReady(runtime::MonoTime now, const relayPath& leg);
  // The time of the last promotion or return home; none when there was none.
  std::optional<runtime::MonoTime> lastFailover() const;
  void setLastFailover(runtime::MonoTime at);

  // Standbys of a multipath session with prevent-disconnect (standby.cpp).
  std::optional<uint64_t> promoteSameInternetStandby(const relayPath& failed);
  void ensureMultipathStandbys(runtime::MonoTime now);
  void reviewStandbys(runtime::MonoTime now);

  // Interface faults and flaps (leg_faults.cpp).
  bool nicInternetFault(std::string_view iface);
  bool otherIfaceDelivers(const std::vector<relayPath>& legs, std::string_view iface, runtime::MonoTime now);
  void holdIface(std::string_view iface, std::string_view reason, runtime::MonoTime now);
  bool ifaceHeld(std::string_view iface, runtime::MonoTime now);
  std::set<uint64_t> heldLegs(const std::vector<relayPath>& legs, runtime::MonoTime now);
  // The bad legs left for repair once every interface at fault is held.
  std::vector<relayPath> splitByInternetFault(const std::vector<relayPath>& all, const std::vector<relayPath>& bad,
                                              const std::set<uint64_t>& exempt, runtime::MonoTime now);
  void noteIfacesDelivering(runtime::MonoTime now);
  bool calmOtherIfaceCarries(const std::vector<relayPath>& legs, std::string_view iface, runtime::MonoTime now);

  // Leg change pacing and redials (leg_faults.cpp).
  bool mayChangeLeg(runtime::MonoTime now, const relayPath& leg);
  int holdHopChanges(const std::map<uint64_t, std::vector<Socksaddr>>& previous, runtime::MonoTime now);
  void refreshLater();
  void redialLater();
  // Whether the leg's end was booked as a young death.
  bool noteLegDeath(const Error& err, const relayPath& leg);

  // Silent and dead leg repair (dead_legs.cpp), on the keepalive task.
  void redialSilentPaths();
  void swapDeadLegs(runtime::MonoTime now);
  std::map<uint64_t, std::string> addDegradedLegs(std::vector<relayPath>& dead, const std::vector<relayPath>& all,
                                                  const std::set<uint64_t>& held, runtime::MonoTime now);
  void blameEntry(const std::vector<relayPath>& all, bool checkSame, runtime::MonoTime now, const relayPath& leg);
  bool sameIfaceDelivers(const std::vector<relayPath>& all, runtime::MonoTime now, const relayPath& leg);
  void rememberIfNeverRead(runtime::MonoTime now, const relayPath& leg);
  bool hasUsableLeg();
  std::set<std::string> workingLegTransports(runtime::MonoTime now);
  legStamps stampsCopy();

  // Blackholes, start-overs and the give-up (blackhole.cpp).
  bool recoverBlackhole(const std::vector<relayPath>& legs, runtime::MonoTime now);
  void moveOffBlackhole(const std::vector<relayPath>& bad, runtime::MonoTime now, runtime::Duration silentFor,
                        bool fix);
  void sampleFlow(runtime::MonoTime now);
  bool fastBlackhole(const std::vector<relayPath>& legs, runtime::MonoTime now);
  bool neverAnswered(const std::vector<relayPath>& legs, runtime::MonoTime now);
  void coolNeverAnswered(const std::vector<relayPath>& legs, runtime::MonoTime now);
  // Nothing, not an empty set, when no leg is marked.
  std::optional<std::set<uint64_t>> blackholedLegs();
  void clearBlackholed(const std::vector<relayPath>& legs);
  bool giveUpIfDead(runtime::MonoTime now);
  bool startOverIfSilent(runtime::MonoTime now);
  bool switchToTCP(const std::vector<relayPath>& bad, runtime::MonoTime now);
  void requestProfileFixOn(runtime::MonoTime now, const std::vector<std::string>& ifaces);
  // Promotion of standbys for blackholed legs; whether one happened.
  bool promoteForBlackhole(const std::vector<relayPath>& bad);

  // The keepalive task (keepalive.cpp): four tickers until done closes.
  void keepaliveLoop();
  // One tick's work, in the table's order.
  void runTick(keepaliveTick tick);
  void pingIfQuiet(runtime::MonoTime now);
  void pingNextLeg(runtime::MonoTime now);
  void reportQuality(runtime::MonoTime now);
  void clearReportedQuality();
  void maybeUpgradeSlim(runtime::MonoTime now);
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
  // The relay refresh (refresh.cpp): under refreshMu, without a path lock
  // held while dialing. Legs it replaced stay until verifySwap's verdict,
  // 6, 12, 18 or 24 s after since.
  void refreshRelay(Ref<data::RelayRoute> route);
  void verifySwap(std::vector<relayPath> newLegs, std::vector<relayPath> oldLegs, runtime::MonoTime since);
  // The legs marked in the blackout that answered since, in order.
  std::vector<relayPath> recoveredFromBlackout(const std::vector<relayPath>& legs, runtime::MonoTime since);
  bool anyBlackholed(const std::vector<relayPath>& legs);
  // A real receive, not a seeded stamp, after since.
  bool answeredSince(const relayPath& leg, runtime::MonoTime since);
  bool anyAnsweredSince(const std::vector<relayPath>& legs, runtime::MonoTime since);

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
  // Set before any task of the session runs; in use once refreshReady is.
  RelayRouteCallback refresh;
  std::atomic<bool> refreshReady{false};
  std::once_flag refreshOnce;
  std::atomic<bool> coalescing{false};  // refreshCh takes signals
  runtime::Chan<int> refreshCh{1};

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
  std::atomic<uint64_t> refreshRequests{0};    // requests offered, for tests
  std::atomic<uint64_t> coalescerSignals{0};   // signals the coalescer took, for tests
  std::atomic<uint64_t> refreshesRun{0};       // refreshes the coalescer ran, for tests

  legChangeGate legGate;
  legRedials redials;
  std::atomic<int64_t> refreshLaterAt{0};  // clock nanoseconds
  std::map<uint64_t, int> legStrikes;      // keepalive task only
  // The repair passes' own state; keepalive task only.
  std::map<uint64_t, legGapState> legGaps;
  runtime::MonoTime lastLegSwap{};
  std::map<std::string, runtime::MonoTime> degradedSwapAt;
  std::vector<relayFlowSample> flow;
  bool flowTrimmed = false;  // flow has lost its oldest samples
  std::map<std::string, runtime::MonoTime> autoFixAt;
  ifaceHolds ifaceHold;
  std::array<std::atomic<uint64_t>, 4> ticksRun{};  // per keepaliveTick, for tests

 private:
  void coalesceRefreshes();
  // The refresh's steps.
  void rebuildPlanIfStale(plan::relayPlanner& pl, InboundContext& md, bool& settingsChanged);
  // A route change that keeps the legs: hops re-pointed, nothing dialed.
  // False when the legs no longer match and the refresh must reconcile.
  bool updateHopsOnly(plan::relayPlanner& pl, InboundContext& md,
                      const std::map<uint64_t, std::vector<Socksaddr>>& hopsBefore);
  // The mode word of the current paths.
  std::string_view modeWord() const;
  void reconcileLegs(plan::relayPlanner& pl, InboundContext& md, const runtime::Context& dialCtx,
                     const std::map<uint64_t, std::vector<Socksaddr>>& hopsBefore);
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
