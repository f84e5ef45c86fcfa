// The pipe hub: one datagram pipe session per connection UUID whose pipe
// segments arrive over any of the connection's legs. Each session runs over
// an in-memory packet connection (injectPacketConn); its data goes to the
// router once, as a stream (vrnUpstreamConn) or as a packet connection
// (vrnUpstreamPacketConn), and every segment it sends fans out to all
// downlink-eligible legs of the connection's route session. The hub also
// answers leg lists and standby probes and keeps the memory of ended
// sessions behind the close notices.
//
// Locks: each part's mutex guards its part of the session map only; createMu_ the
// check-then-store of a new session, never the routing, which runs on a
// task of its own; endedMu_ the ended map. No hub lock is held while the
// route session's mutex, the caches or a writer are used.
#pragma once

#include <array>
#include <atomic>
#include <deque>
#include <list>
#include <functional>
#include <map>
#include <unordered_map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "adapter/router.h"
#include "common/ioloop/loop.h"
#include "common/keyhash/keyhash.h"
#include "common/network/conn.h"
#include "common/network/take_over.h"
#include "protocol/vrn/server/intake.h"
#include "protocol/vrn/server/users.h"
#include "runtime/chan.h"
#include "runtime/context.h"
#include "runtime/signal.h"
#include "transport/vrn/game.h"

namespace velkor::protocol::vrn::server {

inline constexpr size_t kInjectQueue = 2048;
inline constexpr std::string_view kCloseNotice = "VELKOR-CLOSE";
inline constexpr size_t kStandbyProbeLen = 24;
inline constexpr int kCloseNotices = 3;
inline constexpr runtime::Duration kCloseNoticeGap = std::chrono::milliseconds(300);
inline constexpr runtime::Duration kEndedMemory = std::chrono::seconds(120);
inline constexpr runtime::Duration kEndedPruneEvery = std::chrono::seconds(30);
inline constexpr runtime::Duration kEndedAnswerGap = std::chrono::seconds(1);
// The pipe MTU of a session carried only by carriers.
inline constexpr int kCarrierOnlyMtu = 1400;

// The packet connection under one pipe session: segments are put in from
// the legs and read by the session; what the session writes goes to the
// output function.
class injectPacketConn final : public common::network::PacketConn,
                               public std::enable_shared_from_this<injectPacketConn> {
 public:
  using Output = std::function<Error(std::span<const uint8_t>)>;
  using Sink = std::function<void(common::io::ConstBytes)>;
  explicit injectPacketConn(Output out);

  // Never waits: a full queue loses its oldest segment. False once closed.
  bool deliver(std::span<const uint8_t> segment);
  // From now on each segment goes to sink at once, on the delivering task
  // (the listener's read task, a carrier's), instead of to ReadPacket: a
  // session fed so needs no read task, and a segment no hand-off. What was
  // queued before goes first. Set once, before any read.
  void feedTo(Sink sink);
  runtime::Signal& closed() { return closed_; }
  size_t queued();

  Result<Socksaddr> ReadPacket(common::buf::Buffer& buffer) override;
  Error WritePacket(common::buf::BufferPtr buffer, const Socksaddr& destination) override;
  Error Close() override;
  Socksaddr LocalAddr() const override { return transport::vrn::PipeAddr(); }
  Error SetDeadline(runtime::MonoTime) override { return {}; }
  Error SetReadDeadline(runtime::MonoTime) override { return {}; }
  Error SetWriteDeadline(runtime::MonoTime) override { return {}; }

 private:
  const Output out_;
  Sink sink_;  // set once by feedTo, before feeding starts
  std::atomic<bool> feeding_{false};
  std::mutex mu_;
  // A list: a fed session never queues, and an empty list holds no memory.
  std::list<common::buf::BufferPtr> queue_;  // guarded by mu_
  runtime::LazyEvent wake_;  // made by the first ReadPacket: a fed session has none
  runtime::Signal closed_;
};

// The stream view of a pipe session that the router receives.
class vrnUpstreamConn final : public common::network::Conn, public common::network::WriteCloser {
 public:
  vrnUpstreamConn(std::shared_ptr<transport::vrn::UDPSession> sess, Socksaddr destination)
      : sess_(std::move(sess)), destination_(std::move(destination)) {}
  common::io::IoResult Read(common::io::Bytes b) override { return sess_->Read(b); }
  common::io::IoResult Write(common::io::ConstBytes b) override;
  // Nothing goes to the client: later writes fail.
  Error CloseWrite() override;
  Error Close() override { return sess_->Close(); }
  Socksaddr LocalAddr() const override { return {}; }
  Socksaddr RemoteAddr() const override { return destination_; }
  Error SetDeadline(runtime::MonoTime t) override { return sess_->SetDeadline(t); }
  Error SetReadDeadline(runtime::MonoTime t) override { return sess_->SetReadDeadline(t); }
  Error SetWriteDeadline(runtime::MonoTime t) override { return sess_->SetWriteDeadline(t); }

 private:
  const std::shared_ptr<transport::vrn::UDPSession> sess_;
  const Socksaddr destination_;
  std::atomic<bool> writeClosed_{false};
};

// The packet view: each pipe message is one datagram from the destination;
// writes go to the pipe whatever their address. Taken over, its messages go
// to the handler from the pipe's read task and a write that finds the send
// window full is dropped, so the flow needs no copy task.
class vrnUpstreamPacketConn final : public common::network::PacketConn, public common::network::PacketReadTakeOver {
 public:
  vrnUpstreamPacketConn(std::shared_ptr<transport::vrn::UDPSession> sess, Socksaddr destination)
      : sess_(std::move(sess)), destination_(std::move(destination)) {}
  Result<Socksaddr> ReadPacket(common::buf::Buffer& buffer) override;
  Error WritePacket(common::buf::BufferPtr buffer, const Socksaddr& destination) override;
  bool TakeOverReads(std::shared_ptr<common::network::UDPHandlerEx> handler, std::function<void()> on_closed) override;
  Error Close() override { return sess_->Close(); }
  Socksaddr LocalAddr() const override { return {}; }
  Error SetDeadline(runtime::MonoTime t) override { return sess_->SetDeadline(t); }
  Error SetReadDeadline(runtime::MonoTime t) override { return sess_->SetReadDeadline(t); }
  Error SetWriteDeadline(runtime::MonoTime t) override { return sess_->SetWriteDeadline(t); }

 private:
  const std::shared_ptr<transport::vrn::UDPSession> sess_;
  const Socksaddr destination_;
  std::atomic<bool> takenOver_{false};
};

// The owner (an inbound) that this thread's calls run under, set for the
// length of a call by the frame that holds it (a datagram's intake): the
// hooks and the hub beneath it use it without a reference of their own, an
// atomic change of a count that the loops of every core share.
class heldOwner {
 public:
  explicit heldOwner(const void* owner) : outer_(current_) { current_ = owner; }
  ~heldOwner() { current_ = outer_; }
  heldOwner(const heldOwner&) = delete;
  heldOwner& operator=(const heldOwner&) = delete;
  static bool holds(const void* owner) { return owner != nullptr && (current_ == owner || round_ == owner); }
  // The owner this thread's loop holds for the rest of its round (null:
  // none), set and cleared by whoever holds it.
  static void holdForRound(const void* owner) { round_ = owner; }

 private:
  static inline thread_local const void* current_ = nullptr;
  static inline thread_local const void* round_ = nullptr;
  const void* const outer_;
};

// What the hub uses of the inbound. Pipe sessions outlive the inbound on
// their own tasks: the hub touches intake and users only while owner lives.
// The owner holds the hub for all of its life, so a live owner is a live hub.
struct hubHost {
  std::weak_ptr<void> owner;
  const void* ownerId = nullptr;  // the owner's address, for heldOwner
  runtime::Context ctx;
  std::string tag;
  std::shared_ptr<adapter::ConnectionRouterEx> router;
  const userTable* users = nullptr;
  relayIntake* intake = nullptr;
  // The writer of downlink datagrams, the owner's: used only while the
  // owner lives, so no reference is taken (an atomic on a line that the
  // loops of every core share, per segment).
  std::function<common::network::PacketWriter*()> downlink;
  std::function<void(const runtime::Context&, std::string_view level, const std::string& line)> log;
  runtime::Clock* clock = &runtime::SystemClock();
  // A new pipe session's place in its user's quota, held for the session's
  // life; none refuses the session. Unset: no quota.
  std::function<std::shared_ptr<void>(const UUID& user)> admitSession;
  // The context a session's destination is dialed in, given the client's
  // address. Unset: the hub's own.
  std::function<runtime::Context(const runtime::Context&, const Socksaddr& source)> destinationContext;
  // The loops sessions run on when not made on one (a carrier's); none:
  // such sessions tick on the pipe's own wheels.
  common::ioloop::LoopGroup* loops = nullptr;
};

class vrnHub final : public std::enable_shared_from_this<vrnHub> {
 public:
  explicit vrnHub(hubHost host) : host_(std::move(host)) {}

  // An uplink payload; true when the hub took it.
  // source: the client's address, none for a carrier's frame. pipe: the
  // session this caller fed last (see relayIntakeHooks::feedPipe), fed
  // while it is the connection's without a look-up, and set to the one
  // found otherwise.
  bool FeedPacket(const Socksaddr& destination, const std::string& game_network, const UUID& connection,
                  const UUID& user, std::span<const uint8_t> payload, const Socksaddr& source = {},
                  std::weak_ptr<void>* pipe = nullptr);
  // Creates the connection's pipe session when it has none and routes it on
  // a task of its own.
  void ensureSession(const Socksaddr& destination, const std::string& game_network, const UUID& connection,
                     const UUID& user, bool over_tcp, const Socksaddr& source);
  bool hasActiveSession(const UUID& connection);
  // The route session left the cache. Never touches the caches: it runs
  // under their lock.
  void closeSession(const UUID& connection);
  // The inbound is closing: every session ends, unremembered and with no
  // close notice, so its routed flow ends with it.
  void closeAll();
  // to_unproven: with no proven leg, the source heard last gets it too (a
  // close notice: a few a session, each smaller than what drew it).
  // route: the connection's route session when its pipe was made, taken
  // while it surely is still the cached one, in place of a look-up.
  Error sendDownlink(const Socksaddr& destination, const UUID& connection, std::span<const uint8_t> payload,
                     bool to_unproven = false, const std::weak_ptr<routeSession>* route = nullptr);
  void dropFailedCarriers(routeSession& session, const std::vector<std::shared_ptr<syncWriter>>& carriers,
                          const UUID& connection);
  bool routeSessionHasTCPCarrier(const UUID& connection);
  bool routeSessionHasUDPSource(const UUID& connection);

  // Sends one challenge over key: the pipe's ping when the connection has a
  // pipe of the session's owner, else a challenge packet; the session
  // learns its token first.
  void challengeLeg(routeSession& session, const legKey& key, const std::shared_ptr<syncWriter>& carrier,
                    const Socksaddr& destination, const UUID& connection);
  // Leg lists and standby probes; true when consumed.
  bool handleRelayLegControl(routeSession& session, const Socksaddr& destination, syncWriter* carrier,
                             const UUID& connection, const Socksaddr& source, std::span<const uint8_t> payload);
  void sendLegDownlink(routeSession& session, const Socksaddr& destination, const UUID& connection,
                       const Socksaddr& source, syncWriter* carrier, std::span<const uint8_t> payload);

  // Close notices.
  void markEnded(const Socksaddr& destination, const UUID& connection);
  void rememberEnded(const Socksaddr& destination, const UUID& connection);
  void endByClient(const UUID& connection);
  bool answerEnded(const UUID& connection);
  void sendCloseNotice(const Socksaddr& destination, const UUID& connection);
  void pruneEnded(runtime::MonoTime now);

  // When set, receives each close notice instead of the network.
  std::function<void(const UUID&)> closeNoticeHook;

  size_t endedForTest();
  std::shared_ptr<transport::vrn::UDPSession> pipeForTest(const UUID& connection);

 private:
  struct vrnServerSession {
    UUID connUUID;
    UUID owner;  // the user whose packets feed it
    Socksaddr destination;
    std::shared_ptr<injectPacketConn> carrier;
    std::shared_ptr<transport::vrn::UDPSession> sess;
    std::atomic<bool> routed{false};
    std::atomic<bool> closing{false};
    std::atomic<bool> gone{false};  // out of the map: a caller's memory of it is stale
    std::shared_ptr<void> quota;  // the user's place, given back with the entry
    // Closes the pipe and its queue the first time; true for that caller.
    // A flag, not a once_flag: the pipe's close may call back into it.
    bool closeOnceNow();
    // A segment for the pipe: fed to it straight, as the carrier's sink
    // would, once in the map (the carrier feeds from then on).
    void feed(std::span<const uint8_t> segment) {
      if (!carrier->closed().Fired()) sess->Feed(segment);
    }
  };
  struct endedSession {
    Socksaddr destination;
    runtime::MonoTime at;
    runtime::MonoTime notifiedAt;
  };
  using Key = std::array<uint8_t, 16>;

  // The owner for one call: nothing to take when the calling frame holds it.
  struct ownerRef {
    std::shared_ptr<void> kept;
    bool held = false;
    explicit operator bool() const { return held || kept != nullptr; }
  };
  ownerRef holdOwner() const {
    if (heldOwner::holds(host_.ownerId)) return {nullptr, true};
    return {host_.owner.lock(), false};
  }
  std::shared_ptr<vrnServerSession> find(const UUID& connection);
  std::shared_ptr<vrnServerSession> take(const UUID& connection, const vrnServerSession* only = nullptr);
  transport::vrn::PipeTuning tuningFor(const UUID& user);
  void routeVrnSession(const runtime::Context& ctx, std::shared_ptr<vrnServerSession> entry,
                       const std::string& game_network, adapter::CloseHandler close);
  void log(const runtime::Context& ctx, std::string_view level, const std::string& line) {
    if (host_.log) host_.log(ctx, level, line);
  }
  // One downlink packet over one leg: a carrier's frame queued without
  // waiting, else a datagram to the source; counted in relayDown.
  void sendOverLeg(routeSession& session, const Socksaddr& source, syncWriter* carrier,
                   std::span<const uint8_t> packet);

  const hubHost host_;
  // Looked up for every segment: hashed, not an ordered walk of compares,
  // and in parts by key, each with its own lock on its own line, so the
  // loops of several cores seldom meet on one.
  struct alignas(64) sessionPart {
    std::shared_mutex mu;
    std::unordered_map<Key, std::shared_ptr<vrnServerSession>, common::keyhash::StdHash<Key>> map;  // guarded by mu
  };
  static constexpr size_t kSessionParts = 16;
  sessionPart& partOf(const Key& key) { return parts_[partHash_(key) % kSessionParts]; }
  const common::keyhash::StdHash<Key> partHash_;  // seeded once: a key keeps its part
  std::array<sessionPart, kSessionParts> parts_;
  std::mutex createMu_;
  std::mutex endedMu_;
  std::map<Key, endedSession> ended_;  // guarded by endedMu_
  std::atomic<int64_t> endedPrunedAt_{0};
};

}  // namespace velkor::protocol::vrn::server
