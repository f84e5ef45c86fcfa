// The multipath carrier: the packet connection a pipe-mode relay session's
// datagram pipe runs over. It owns no socket: every pipe datagram becomes one
// uplink relay packet (one packet id, one MAC) sent on every non-backup leg
// (its sender, carrier_send.h), and every downlink payload a leg reader
// accepts is queued for the pipe.
// It is also the session's shared state record the leg planning reaches:
// the live leg list under its lock, the downlink packet id memory, the hooks
// into the session, the activity stamp, the entry cool-downs and the TCP-only
// switch.
//
// pathMu guards paths and sessionPlan; readers take copies under the read
// lock. The stamps, flags and counters are atomics. hooks is set once, by the
// session's start-up, before any leg reader or the pipe runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "adapter/coordinator.h"
#include "common/network/conn.h"
#include "common/network/upstream.h"
#include "common/socket/socket.h"
#include "protocol/vrn/client/carrier_send.h"
#include "protocol/vrn/client/plan/entry_memory.h"
#include "protocol/vrn/client/plan/iface_flaps.h"
#include "protocol/vrn/client/plan/plan.h"
#include "protocol/vrn/wire/wire.h"
#include "runtime/chan.h"
#include "runtime/context.h"
#include "runtime/signal.h"

namespace velkor::protocol::vrn::client {

using adapter::InboundContext;
using common::metadata::Socksaddr;
using common::uuid::UUID;
using plan::relayPath;
using plan::relaySessionPlan;
namespace network = common::network;
namespace io = common::io;

inline constexpr size_t kCarrierInjectQueue = 2048;
// How long a session's close waits for its notices, and for its TCP legs to
// drain to the relay's end, together.
inline constexpr runtime::Duration kCloseNoticeWait = std::chrono::milliseconds(250);

// Waits for s until deadline on clock; whether s fired.
bool waitUntil(runtime::Clock& clock, runtime::Signal& s, runtime::MonoTime deadline);

// The session behind a carrier, each hook possibly absent.
struct carrierHooks {
  std::function<void(uint64_t leg)> onPathWrite;
  std::function<void(uint64_t leg, const Error& err)> onPathWriteFailed;
  std::function<bool(uint64_t leg)> legWorking;
  std::function<bool(std::string_view iface)> takeLegChange;
  std::function<bool(std::string_view iface)> calmOtherIfaceCarries;
  std::function<void()> onNoPath;
  std::function<bool()> dialHeld;
  std::function<void()> dialed;
};

class multipathCarrier final : public network::NetPacketConn, public std::enable_shared_from_this<multipathCarrier> {
 public:
  static std::shared_ptr<multipathCarrier> newMultipathCarrier(const runtime::Context& ctx, adapter::LoggerPtr logger,
                                                               std::shared_ptr<InboundContext> metadata,
                                                               std::string gameNetwork,
                                                               std::shared_ptr<relaySessionPlan> sessionPlan,
                                                               std::vector<relayPath> legs,
                                                               std::shared_ptr<adapter::Coordinator> coordinator);
  multipathCarrier(const runtime::Context& ctx, adapter::LoggerPtr logger, std::shared_ptr<InboundContext> metadata,
                   std::string gameNetwork, std::shared_ptr<relaySessionPlan> sessionPlan, std::vector<relayPath> legs,
                   std::shared_ptr<adapter::Coordinator> coordinator);

  // The pipe's side. ReadPacket refuses a payload larger than the buffer's
  // room (ErrShortBuffer, as a socket would); ReadFrom cuts it to the span.
  Result<Socksaddr> ReadPacket(network::Buffer& buffer) override;
  Error WritePacket(network::BufferPtr buffer, const Socksaddr& destination) override;
  network::ReadFromResult ReadFrom(io::Bytes p) override;
  io::IoResult WriteTo(io::ConstBytes p, const Socksaddr& addr) override;
  // Raises closed once; never closes legs.
  Error Close() override;
  Socksaddr LocalAddr() const override;
  Error SetDeadline(runtime::MonoTime) override { return {}; }
  Error SetReadDeadline(runtime::MonoTime) override { return {}; }
  Error SetWriteDeadline(runtime::MonoTime) override { return {}; }

  void touch();
  runtime::Duration idleFor() const;
  // The TCP-only switch, cleared when the connection no longer allows the
  // transport fallback.
  bool onTCPOnly(const plan::relayPlanner& planner, const InboundContext& metadata);

  // One downlink payload for the pipe; never waits: a full queue loses its
  // oldest payload.
  void deliver(std::span<const uint8_t> payload);

  std::vector<relayPath> pathsCopy() const;
  std::shared_ptr<const carrierPaths> pathsSnapshot() const;
  // Replaces the leg list; `also` runs under the write lock (the session's copy).
  void setPaths(std::vector<relayPath> legs, const std::function<void(const std::vector<relayPath>&)>& also = nullptr);
  // Edits the leg list under the write lock; false from edit leaves it unchanged.
  bool editPaths(const std::function<bool(std::vector<relayPath>&)>& edit);
  std::shared_ptr<relaySessionPlan> plan() const;
  void setPlan(std::shared_ptr<relaySessionPlan> next);

  const runtime::Context& context() const { return ctx_; }
  const adapter::LoggerPtr& logger() const { return logger_; }
  const std::shared_ptr<InboundContext>& metadata() const { return metadata_; }
  const std::string& gameNetwork() const { return gameNetwork_; }
  adapter::Coordinator* coordinator() const { return coordinator_.get(); }
  wire::DedupCache& dedup() { return *dedup_; }
  runtime::Signal& closed() { return closed_; }
  std::shared_mutex& pathMu() const { return pathMu_; }

  // Whether reconciliation should dial no new leg on the interface now: it
  // is in a flap hold while a calm other interface carries the session.
  bool skipFlappingIface(std::string_view iface);
  // Whether reconciliation must not dial now (the redial back-off); a held
  // dial raises dialWaits.
  bool dialsHeld();

  // The send side: every datagram on the legs, one packet on one leg, the
  // close notice.
  carrierSender& sender() { return sender_; }

  carrierHooks hooks;
  // The process-wide flap tracking; tests give a carrier a table of its own.
  std::shared_ptr<plan::ifaceFlapTable> flaps = plan::processIfaceFlaps();
  std::shared_ptr<plan::entryMemory> failed;
  std::unique_ptr<plan::entryCooldowns> cooldowns;  // the per-session entry cool-downs
  std::atomic<bool> legChangeWaits{false};
  std::atomic<bool> dialWaits{false};
  std::atomic<bool> tcpOnly{false};
  std::atomic<int64_t> tcpSwitchedAt{0};

 private:

  const runtime::Context ctx_;
  const adapter::LoggerPtr logger_;
  const std::shared_ptr<InboundContext> metadata_;
  const std::string gameNetwork_;
  const std::shared_ptr<adapter::Coordinator> coordinator_;
  runtime::Clock& clock_;

  mutable std::shared_mutex pathMu_;
  // Replaced whole by every change, so a datagram's pass takes the list
  // without copying it.
  std::shared_ptr<const carrierPaths> paths_;  // guarded by pathMu_
  std::shared_ptr<relaySessionPlan> sessionPlan_;  // guarded by pathMu_

  std::unique_ptr<wire::DedupCache> dedup_;
  runtime::Chan<std::vector<uint8_t>> inject_{kCarrierInjectQueue};
  runtime::Signal closed_;
  carrierSender sender_{*this, clock_};
  std::atomic<int64_t> lastActivity_{0};  // clock nanoseconds; 0: never
};

}  // namespace velkor::protocol::vrn::client
