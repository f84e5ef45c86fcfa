// The multipath carrier: its leg list, the receive queue the pipe reads, the
// activity stamp and the session's switches. The send side is
// carrier_send.cpp.
#include "protocol/vrn/client/carrier.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "common/exceptions/exceptions.h"
#include "common/network/handshake.h"
#include "common/socket/socket.h"
#include "common/upstream.h"
#include "common/uuid/uuid.h"
#include "protocol/vrn/wire/sync_writer.h"
#include "runtime/task.h"
#include "transport/vrn/game.h"
#include "protocol/vrn/flow/flow.h"

namespace velkor::protocol::vrn::client {

using flow::FlowOf;

namespace ex = common::exceptions;

namespace {

// Bounds the make-room loop of deliver against concurrent deliverers.
constexpr int kDeliverTries = 64;

// Raw tick count of the clock, the unit that lastActivity_ stores and idleFor subtracts.
int64_t clockNanos(runtime::Clock& clock) { return clock.Now().time_since_epoch().count(); }

// Finds each UDP leg's socket once per list, so a datagram's pass needs no lookup. A TCP leg gets
// an empty entry to keep socks index-aligned with legs, since the sender pairs legs[i] with
// socks[i].
std::shared_ptr<const carrierPaths> pathSetOf(std::vector<relayPath> legs) {
  auto set = std::make_shared<carrierPaths>();
  set->socks.reserve(legs.size());
  for (const auto& l : legs) set->socks.push_back(l.isTCP ? legSocket{} : findLegSocket(l));
  set->legs = std::move(legs);
  return set;
}

}  // namespace

// A signal that has already fired wins even when the deadline has passed; otherwise a past
// deadline returns at once without arming a timer.
bool waitUntil(runtime::Clock& clock, runtime::Signal& s, runtime::MonoTime deadline) {
  if (s.Fired()) return true;
  if (clock.Now() >= deadline) return false;
  // Shared with the timer callback, so a callback running as this function returns still has a
  // live signal to fire.
  auto late = std::make_shared<runtime::Signal>();
  runtime::TimerId timer = clock.Schedule(deadline, [late] { late->Fire(); });
  runtime::SignalCase fired(s);
  runtime::SignalCase expired(*late);
  (void)runtime::Select({&fired, &expired});
  (void)clock.Cancel(timer);
  // Asks s itself rather than which case woke the wait, so a signal that fires together with the
  // timer counts as fired.
  return s.Fired();
}

// The carrier must be owned by a shared_ptr: the close notice calls shared_from_this to keep it
// alive in its send tasks.
std::shared_ptr<multipathCarrier> multipathCarrier::newMultipathCarrier(
    const runtime::Context& ctx, adapter::LoggerPtr logger, std::shared_ptr<InboundContext> metadata,
    std::string gameNetwork, std::shared_ptr<relaySessionPlan> sessionPlan, std::vector<relayPath> legs,
    std::shared_ptr<adapter::Coordinator> coordinator) {
  return std::make_shared<multipathCarrier>(ctx, std::move(logger), std::move(metadata), std::move(gameNetwork),
                                            std::move(sessionPlan), std::move(legs), std::move(coordinator));
}

multipathCarrier::multipathCarrier(const runtime::Context& ctx, adapter::LoggerPtr logger,
                                   std::shared_ptr<InboundContext> metadata, std::string gameNetwork,
                                   std::shared_ptr<relaySessionPlan> sessionPlan, std::vector<relayPath> legs,
                                   std::shared_ptr<adapter::Coordinator> coordinator)
    : ctx_(ctx),
      logger_(std::move(logger)),
      metadata_(std::move(metadata)),
      gameNetwork_(std::move(gameNetwork)),
      coordinator_(std::move(coordinator)),
      clock_(runtime::ClockFrom(ctx)),
      paths_(pathSetOf(std::move(legs))),
      sessionPlan_(std::move(sessionPlan)),
      dedup_(wire::newRelayPacketDedupCache(runtime::ClockFrom(ctx))) {}

Socksaddr multipathCarrier::LocalAddr() const { return transport::vrn::PipeAddr(); }

void multipathCarrier::touch() { lastActivity_.store(clockNanos(clock_), std::memory_order_relaxed); }

// A carrier never touched reports zero, not the clock's whole reading. With a stamp of
// 5,000,000,000 and a clock at 7,000,000,000 the result is 2 s.
runtime::Duration multipathCarrier::idleFor() const {
  int64_t at = lastActivity_.load(std::memory_order_relaxed);
  if (at == 0) return runtime::Duration::zero();
  return std::chrono::nanoseconds(clockNanos(clock_) - at);
}

// Not a pure query: when the planner refuses the fallback it resets the switch and its stamp, so
// later calls return false until the switch is set again.
bool multipathCarrier::onTCPOnly(const plan::relayPlanner& planner, const InboundContext& metadata) {
  if (!tcpOnly.load()) return false;
  if (planner.dialing().relayTransportFallbackEnabled(metadata)) return true;
  tcpOnly.store(false);
  tcpSwitchedAt.store(0);
  return false;
}

std::vector<relayPath> multipathCarrier::pathsCopy() const { return pathsSnapshot()->legs; }

// The returned pointer keeps its set alive and unchanged after a later replacement, so a send pass
// runs without holding pathMu_.
std::shared_ptr<const carrierPaths> multipathCarrier::pathsSnapshot() const {
  std::shared_lock lock(pathMu_);
  return paths_;
}

void multipathCarrier::setPaths(std::vector<relayPath> legs,
                                const std::function<void(const std::vector<relayPath>&)>& also) {
  // Built before the lock is taken, so socket lookups don't hold up readers.
  auto next = pathSetOf(std::move(legs));
  std::unique_lock lock(pathMu_);
  paths_ = next;
  // Runs with pathMu_ held exclusively: a callback that calls plan, pathsSnapshot or another user
  // of the lock would deadlock.
  if (also) also(paths_->legs);
}

// Copy, edit and swap happen under one exclusive lock, so concurrent edits can't overwrite each
// other. The callback must not take pathMu_ again.
bool multipathCarrier::editPaths(const std::function<bool(std::vector<relayPath>&)>& edit) {
  std::unique_lock lock(pathMu_);
  std::vector<relayPath> next = paths_->legs;
  if (!edit(next)) return false;
  paths_ = pathSetOf(std::move(next));
  return true;
}

std::shared_ptr<relaySessionPlan> multipathCarrier::plan() const {
  std::shared_lock lock(pathMu_);
  return sessionPlan_;
}

void multipathCarrier::setPlan(std::shared_ptr<relaySessionPlan> next) {
  std::unique_lock lock(pathMu_);
  sessionPlan_ = std::move(next);
}

// Without an interface name, the hook or the flap table, dialling is not skipped.
bool multipathCarrier::skipFlappingIface(std::string_view iface) {
  if (iface.empty() || !hooks.calmOtherIfaceCarries || !flaps) return false;
  if (!flaps->ifaceCoolingOff(iface, clock_.Now())) return false;
  return hooks.calmOtherIfaceCarries(iface);
}

bool multipathCarrier::dialsHeld() {
  if (!hooks.dialHeld || !hooks.dialHeld()) return false;
  dialWaits.store(true);
  return true;
}

// Firing wakes readers blocked in Select; payloads still queued are not handed out by later reads.
Error multipathCarrier::Close() {
  closed_.Fire();
  return {};
}

void multipathCarrier::deliver(std::span<const uint8_t> payload) {
  touch();
  if (closed_.Fired()) return;
  // The queue outlives the caller's span, so it needs its own bytes; one copy serves every retry.
  std::vector<uint8_t> copy(payload.begin(), payload.end());
  // With 2048 payloads queued, the first try fails, one is removed and the second try fits unless
  // another deliverer took the slot. After 64 failed tries the new payload is dropped.
  for (int i = 0; i < kDeliverTries; i++) {
    if (closed_.Fired()) return;
    if (inject_.TrySend(copy)) return;
    if (closed_.Fired()) return;
    (void)inject_.TryRecv();  // the oldest queued payload makes room
  }
}

network::ReadFromResult multipathCarrier::ReadFrom(io::Bytes p) {
  if (closed_.Fired()) return {0, {}, ex::ErrClosedPipe()};
  std::optional<std::vector<uint8_t>> got;
  runtime::RecvCase<std::vector<uint8_t>> recv(inject_, got);
  runtime::SignalCase stop(closed_);
  // Index 1 is the stop case; an empty got means the receive ended without a payload.
  if (runtime::Select({&recv, &stop}) == 1 || !got) return {0, {}, ex::ErrClosedPipe()};
  // A 1500-byte payload read into a 1200-byte span returns 1200, and the other 300 bytes are lost
  // because the payload has left the queue.
  size_t n = std::min(p.size(), got->size());
  if (n > 0) std::memcpy(p.data(), got->data(), n);
  return {n, transport::vrn::PipeAddr(), Error()};
}

Result<Socksaddr> multipathCarrier::ReadPacket(network::Buffer& buffer) {
  if (closed_.Fired()) return ex::ErrClosedPipe();
  std::optional<std::vector<uint8_t>> got;
  runtime::RecvCase<std::vector<uint8_t>> recv(inject_, got);
  runtime::SignalCase stop(closed_);
  if (runtime::Select({&recv, &stop}) == 1 || !got) return ex::ErrClosedPipe();
  // Checked before writing, so the buffer is never partly filled. The refused payload is already
  // off the queue, and the next read gets the one after it.
  if (got->size() > buffer.FreeLen()) return ex::ErrShortBuffer();
  (void)buffer.Write(*got);
  return transport::vrn::PipeAddr();
}

io::IoResult multipathCarrier::WriteTo(io::ConstBytes p, const Socksaddr& addr) { return sender_.write(p, addr); }

Error multipathCarrier::WritePacket(network::BufferPtr buffer, const Socksaddr& destination) {
  io::IoResult r = sender_.write(buffer->Bytes(), destination);
  // Released on success and failure alike; TCP legs queue their own copy of the bytes, so nothing
  // still refers to the buffer.
  buffer.Release();
  return r.err;
}

}  // namespace velkor::protocol::vrn::client
