// A relay session's leg readers and downlink: one reader task per leg (UDP
// with a 500 ms read window into a 32 KiB buffer, TCP frame by frame), the
// downlink's checks before anything counts, the control payloads, and the
// stamps the readers and the carrier's sends leave.
//
// A packet only proves a leg alive once its tag checked out: anyone who
// knows the connection id can send the rest. The stamps are the stamp
// book's (its leaf lock); readerMu guards the reader records.
#include <cstring>

#include "common/buf/buffer.h"
#include "common/exceptions/exceptions.h"
#include "protocol/vrn/client/relay_session.h"
#include "protocol/vrn/flow/flow.h"
#include "protocol/vrn/wire/sync_writer.h"
#include "runtime/task.h"

namespace velkor::protocol::vrn::client {

using flow::FlowOf;

namespace ex = common::exceptions;

namespace {

bool payloadIs(const std::vector<uint8_t>& p, std::string_view tag) {
  return p.size() == tag.size() && std::memcmp(p.data(), tag.data(), tag.size()) == 0;
}

}  // namespace

void vrnRelayConn::startReader(const relayPath& leg) {
  std::shared_ptr<runtime::Signal> ended;
  {
    std::lock_guard lock(readerMu_);
    if (!readerKeys_.insert(leg.id).second) return;
    if (leg.isTCP) {
      ended = std::make_shared<runtime::Signal>();
      tcpReaderEnded_[leg.id] = ended;
    }
  }
  const MonoTime now = clock().Now();
  stamps.started(leg.id, now);
  if (link) link->addLeg(leg.id, now);
  auto self = shared_from_this();
  runtime::Go(
      [self, leg, ended] {
        self->readPath(leg);
        if (self->link) self->link->dropLeg(leg.id);
        {
          std::lock_guard lock(self->readerMu_);
          self->readerKeys_.erase(leg.id);
          if (ended) self->tcpReaderEnded_.erase(leg.id);
        }
        if (ended) ended->Fire();
      },
      {.name = "relay-leg-read", .stack_size = runtime::kSmallStack});
}

void vrnRelayConn::readPath(const relayPath& leg) {
  if (leg.isTCP) {
    readTCPPath(leg);
  } else {
    readUDPPath(leg);
  }
}

void vrnRelayConn::readUDPPath(const relayPath& leg) {
  if (!leg.conn) return;
  while (!done.Fired()) {
    // Sockets keep the system clock's deadlines.
    (void)leg.conn->SetReadDeadline(runtime::SystemClock().Now() + kLegReadDeadline);
    common::buf::BufferPtr buf = common::buf::NewSize(kLegReadBufferSize);
    io::IoResult r = leg.conn->Read(buf->FreeBytes());
    if (r.err && ex::IsTimeout(r.err)) {
      buf.Release();
      continue;
    }
    (void)leg.conn->SetReadDeadline(network::kNoDeadline);
    if (r.err) {
      buf.Release();
      repair.legReadEnded(r.err, leg);
      return;
    }
    (void)buf->Extend(r.n);
    const auto raw = buf->Bytes();
    auto payload = readDownlink(leg.id, *buf);
    if (!payload.Ok()) answerChallenge(leg, raw, payload.Err());
    buf.Release();
    if (payload.Ok()) deliverDownlink(std::move(*payload), leg);
  }
}

void vrnRelayConn::readTCPPath(const relayPath& leg) {
  if (!leg.conn) return;
  (void)leg.conn->SetReadDeadline(network::kNoDeadline);
  // Reads on after the close until the relay's end or the leg's close: a
  // leg closed with data unread is reset, and the reset can lose the close
  // notice still on its way.
  for (;;) {
    auto frame = wire::readTCPRelayFrame(*leg.conn);
    if (!frame.Ok()) {
      repair.legReadEnded(frame.Err(), leg);
      return;
    }
    common::buf::BufferPtr b = std::move(*frame);
    if (done.Fired()) {
      b.Release();
      continue;
    }
    const auto raw = b->Bytes();
    auto payload = readDownlink(leg.id, *b);
    if (!payload.Ok()) answerChallenge(leg, raw, payload.Err());
    b.Release();
    if (payload.Ok()) deliverDownlink(std::move(*payload), leg);
  }
}

Result<std::vector<uint8_t>> vrnRelayConn::readDownlink(uint64_t leg, common::buf::Buffer& packet) {
  auto key = wire::downlinkKey(FlowOf(*carrier->metadata()));
  if (!key.Ok()) return key.Err();
  auto parsed = wire::parseDownlinkRelayPacket(packet, carrier->dedup(), carrier->metadata()->ConnectionID, *key);
  if (!parsed.Ok()) return parsed.Err();
  // Only a packet that proves the session tells the leg is alive: anyone
  // who knows the connection id can send the rest.
  markRead(leg);
  // Every copy counts for the link statistics, duplicates included.
  if (link) link->observe(leg, parsed->payload, clock().Now(), parsed->packet_id);
  if (parsed->duplicate) return wire::ErrDuplicatePacket();
  return std::vector<uint8_t>(parsed->payload.begin(), parsed->payload.end());
}

void vrnRelayConn::answerChallenge(const relayPath& leg, std::span<const uint8_t> packet, const Error& failed) {
  if (!ex::Is(failed, wire::ErrInvalidTag()) || done.Fired()) return;
  auto key = wire::downlinkKey(FlowOf(*carrier->metadata()));
  if (!key.Ok()) return;
  auto token = wire::parseRelayChallenge(packet, carrier->metadata()->ConnectionID, *key);
  if (!token) return;
  const auto answer = wire::proofAnswer(*token);
  const Socksaddr destination = wire::relayPacketDestination(FlowOf(*carrier->metadata()), nullptr);
  (void)carrier->sender().writeOnePath(destination, true, leg, common::uuid::NewV6(clock()), answer);
}

void vrnRelayConn::deliverDownlink(std::vector<uint8_t> payload, const relayPath& leg) {
  if (done.Fired()) return;
  if (payloadIs(payload, kCloseNotice)) {
    auto self = shared_from_this();
    runtime::Go([self] { self->closeFromRelay(); }, {.name = "relay-ended", .stack_size = runtime::kSmallStack});
    return;
  }
  if (payload.size() == kLegListAck.size() + 4 &&
      std::memcmp(payload.data(), kLegListAck.data(), kLegListAck.size()) == 0) {
    const uint8_t* g = payload.data() + kLegListAck.size();
    wire::noteLegListAck(keepalive.legList,
                         uint32_t(g[0]) << 24 | uint32_t(g[1]) << 16 | uint32_t(g[2]) << 8 | uint32_t(g[3]));
    return;
  }
  if (!pathActive(leg)) return;
  stamps.lastDownlink.store(nanosOf(clock().Now()));
  carrier->deliver(payload);
}

bool vrnRelayConn::pathActive(const relayPath& leg) const {
  auto set = carrier->pathsSnapshot();
  for (const auto& l : set->legs)
    if (l.id == leg.id) return true;
  return false;
}

void vrnRelayConn::markRecv(uint64_t leg) { stamps.markRecv(leg, clock().Now()); }

void vrnRelayConn::markRead(uint64_t leg) {
  if (stamps.markRead(leg, clock().Now())) legDelivered(leg);
}

void vrnRelayConn::markSend(uint64_t leg) { stamps.markSend(leg, clock().Now()); }

void vrnRelayConn::legDelivered(uint64_t leg) {
  refreshes.redials.worked();
  auto set = carrier->pathsSnapshot();
  for (const auto& l : set->legs) {
    if (l.id != leg) continue;
    if (carrier->cooldowns) carrier->cooldowns->entryWorked(l.iface, l.entry, l.isTCP);
    if (carrier->failed) carrier->failed->worked(l.iface, l.entry, l.isTCP);
    return;
  }
}

void vrnRelayConn::drainTCPLegs(runtime::MonoTime deadline) {
  std::vector<std::shared_ptr<runtime::Signal>> readers;
  {
    auto set = carrier->pathsSnapshot();
    std::lock_guard lock(readerMu_);
    for (const auto& l : set->legs) {
      if (!l.isTCP) continue;
      if (auto it = tcpReaderEnded_.find(l.id); it != tcpReaderEnded_.end()) readers.push_back(it->second);
    }
  }
  for (const auto& r : readers)
    if (!waitUntil(clock(), *r, deadline)) return;
}

}  // namespace velkor::protocol::vrn::client
