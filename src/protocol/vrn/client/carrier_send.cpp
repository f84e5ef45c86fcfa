#include "protocol/vrn/client/carrier_send.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "common/exceptions/exceptions.h"
#include "common/network/handshake.h"
#include "common/upstream.h"
#include "protocol/vrn/client/carrier.h"
#include "protocol/vrn/flow/flow.h"
#include "protocol/vrn/wire/sync_writer.h"
#include "runtime/task.h"
#include "transport/vrn/game.h"

namespace velkor::protocol::vrn::client {

using flow::FlowOf;

namespace ex = common::exceptions;

namespace {

constexpr std::string_view kCloseNoticeTag = "VELKOR-CLOSE";
// A pipe datagram (at most the session MTU) and its head join on the stack.
constexpr size_t kCarrierJoinRoom = 2048;

bool wouldBlock(int code) { return code == EAGAIN || code == EWOULDBLOCK || code == ENOBUFS; }

// Head and payload in one span over room when they fit, for a single send.
outgoingDatagram joinDatagram(const wire::UplinkHead& head, std::span<const uint8_t> payload,
                              std::array<uint8_t, kCarrierJoinRoom>& room) {
  outgoingDatagram d{head, payload, {}};
  if (d.size() > room.size()) return d;
  std::memcpy(room.data(), head.bytes.data(), head.len);
  if (!payload.empty()) std::memcpy(room.data() + head.len, payload.data(), payload.size());
  d.whole = std::span<const uint8_t>(room.data(), d.size());
  return d;
}

std::span<const uint8_t> closeNoticePayload() {
  return {reinterpret_cast<const uint8_t*>(kCloseNoticeTag.data()), kCloseNoticeTag.size()};
}

}  // namespace

legSocket findLegSocket(const relayPath& leg) {
  if (!leg.conn) return {};
  auto unwrapped = network::UnwrapCountWriter(leg.conn.get());
  legSocket out;
  out.sock = common::Cast<common::socket::UDPConn>(unwrapped.inner);
  if (out.sock != nullptr) out.counters = std::move(unwrapped.counters);
  out.prefix.resize(wire::relayEdgePrefixesLen(leg.hops));
  if (auto put = wire::putRelayEdgePrefixes(out.prefix, leg.hops); !put.Ok()) out.prefixErr = put.Err();
  return out;
}

io::IoResult carrierSender::write(io::ConstBytes p, const Socksaddr& addr) {
  // The notice is the last packet the relay gets; a TCP leg is half-closed after it.
  if (noticeSent_.load(std::memory_order_acquire)) return {0, ex::ErrClosedPipe()};
  c_.touch();
  Socksaddr destination = wire::relayPacketDestination(FlowOf(*c_.metadata()), &addr);
  UUID packet = common::uuid::NewV6(clock_);
  bool blocked = false;
  bool ok = false;
  auto head = wire::buildRelayUplinkHead(FlowOf(*c_.metadata()), c_.gameNetwork(), destination, packet, p);
  if (head.Ok()) {
    std::array<uint8_t, kCarrierJoinRoom> room;
    outgoingDatagram d = joinDatagram(*head, p, room);
    ok = passOver(*c_.pathsSnapshot(), false, d, blocked).first;
    if (!ok) ok = passOver(*c_.pathsSnapshot(), true, d, blocked).first;
  }
  if (!ok) {
    if (c_.closed().Fired()) return {0, ex::ErrClosedPipe()};
    // A leg without room is still a leg: the pipe resends, nothing is redialled.
    if (!blocked && c_.hooks.onNoPath) c_.hooks.onNoPath();
  }
  return {p.size(), Error()};
}

std::pair<bool, Error> carrierSender::writeToPaths(const Socksaddr& destination, bool quiet, const UUID& packet,
                                                   std::span<const uint8_t> payload) {
  auto head = wire::buildRelayUplinkHead(FlowOf(*c_.metadata()), c_.gameNetwork(), destination, packet, payload);
  if (!head.Ok()) return {false, head.Err()};
  std::array<uint8_t, kCarrierJoinRoom> room;
  outgoingDatagram d = joinDatagram(*head, payload, room);
  bool blocked = false;
  return passOver(*c_.pathsSnapshot(), quiet, d, blocked);
}

std::pair<bool, Error> carrierSender::writeOnePath(const Socksaddr& destination, bool quiet, const relayPath& leg,
                                                   const UUID& packet, std::span<const uint8_t> payload) {
  auto head = wire::buildRelayUplinkHead(FlowOf(*c_.metadata()), c_.gameNetwork(), destination, packet, payload);
  if (!head.Ok()) return {false, head.Err()};
  std::array<uint8_t, kCarrierJoinRoom> room;
  outgoingDatagram d = joinDatagram(*head, payload, room);
  Error err;
  switch (sendOn(leg, nullptr, d, quiet, err)) {
    case legSendOutcome::kTaken:
      return {true, Error()};
    case legSendOutcome::kBlocked:
      return {false, Error()};
    case legSendOutcome::kFailed:
      break;
  }
  return {false, err};
}

std::pair<bool, Error> carrierSender::passOver(const carrierPaths& set, bool quiet, const outgoingDatagram& d,
                                               bool& blocked) {
  const std::vector<relayPath>& legs = set.legs;
  if (legs.empty()) return {false, ex::New("no relay paths")};
  // Two walks over the list instead of sorted copies: no allocation per datagram.
  Error first;
  bool udpTaken = false;
  size_t tcpLegs = 0;
  const relayPath* onlyTCP = nullptr;
  // Every UDP leg in order, none waiting for room: the first to take the
  // datagram decides the outcome, the others still get their copy.
  for (size_t i = 0; i < legs.size(); i++) {
    const relayPath& l = legs[i];
    if (l.backup) continue;
    if (l.isTCP) {
      tcpLegs++;
      onlyTCP = &l;
      continue;
    }
    Error err;
    legSendOutcome o = sendOn(l, &set.socks[i], d, quiet, err);
    if (o == legSendOutcome::kTaken) udpTaken = true;
    if (o == legSendOutcome::kBlocked) blocked = true;
    if (o == legSendOutcome::kFailed && !first) first = err;
  }
  if (udpTaken) {
    for (const relayPath& l : legs) {
      if (l.backup || !l.isTCP) continue;
      Error ignored;
      (void)sendOn(l, nullptr, d, true, ignored);
    }
    return {true, first};
  }
  if (tcpLegs == 0) return {false, first};
  if (tcpLegs == 1) {
    Error err;
    legSendOutcome o = sendOn(*onlyTCP, nullptr, d, quiet, err);
    if (o == legSendOutcome::kBlocked) blocked = true;
    return {o == legSendOutcome::kTaken, err ? err : first};
  }
  bool any = false;
  for (const relayPath& l : legs) {
    if (l.backup || !l.isTCP) continue;
    Error err;
    legSendOutcome o = sendOn(l, nullptr, d, quiet, err);
    if (o == legSendOutcome::kTaken) any = true;
    if (o == legSendOutcome::kBlocked) blocked = true;
    if (o == legSendOutcome::kFailed && !first) first = err;
  }
  return {any, first};
}

legSendOutcome carrierSender::sendOn(const relayPath& leg, const legSocket* found, const outgoingDatagram& d,
                                     bool quiet, Error& err) {
  const auto fail = [&](Error e, size_t bytes) {
    err = std::move(e);
    if (!quiet) reportFailed(leg, err, bytes);
    return legSendOutcome::kFailed;
  };
  const auto drop = [&] {
    blocked_.fetch_add(1, std::memory_order_relaxed);
    return legSendOutcome::kBlocked;
  };
  const wire::UplinkHead& head = d.head;
  const std::span<const uint8_t> payload = d.payload;
  if (!leg.conn) return fail(ex::ErrNetClosed(), d.size());

  if (leg.isTCP) {
    // No edge prefixes: a TCP leg's hops travel in its authentication block.
    size_t body = d.size();
    if (body > wire::kMaxFrameBody) return fail(wire::ErrFrameTooLarge(), body);
    std::vector<uint8_t> frame(2 + body);
    frame[0] = static_cast<uint8_t>(body >> 8);
    frame[1] = static_cast<uint8_t>(body);
    std::memcpy(frame.data() + 2, head.bytes.data(), head.len);
    if (!payload.empty()) std::memcpy(frame.data() + 2 + head.len, payload.data(), payload.size());
    if (leg.tcp) {
      std::function<void()> sent;
      if (c_.hooks.onPathWrite) sent = [hook = c_.hooks.onPathWrite, id = leg.id] { hook(id); };
      if (leg.tcp->enqueueThen(std::move(frame), std::move(sent))) return legSendOutcome::kTaken;
      if (Error closed = leg.tcp->err()) return fail(closed, body);
      return drop();  // the queue is full; the writer counted it
    }
    if (Error e = wire::writeAll(*leg.conn, frame)) return fail(e, body);
    if (c_.hooks.onPathWrite) c_.hooks.onPathWrite(leg.id);
    return legSendOutcome::kTaken;
  }

  legSocket resolved;
  if (found == nullptr) {
    resolved = findLegSocket(leg);
    found = &resolved;
  }
  const size_t total = found->prefix.size() + d.size();
  if (found->prefixErr) return fail(found->prefixErr, total);
  if (auto* sock = found->sock) {
    // Without edge prefixes one send of the joined datagram, as a plain
    // socket write; otherwise one gathered datagram. Never waits for room.
    struct sending {
      const std::vector<uint8_t>* prefix;
      const outgoingDatagram* d;
      ssize_t n = -1;
      int code = 0;
    } st{&found->prefix, &d};
    // One pointer captured: the callback fits the function's own storage.
    sending* sp = &st;
    Error cerr = sock->Control([sp](int fd) {
      const outgoingDatagram& out = *sp->d;
      const bool single = sp->prefix->empty() && !out.whole.empty();
      iovec iov[3];
      size_t count = 0;
      if (!single) {
        if (!sp->prefix->empty()) iov[count++] = {const_cast<uint8_t*>(sp->prefix->data()), sp->prefix->size()};
        if (!out.whole.empty()) {
          iov[count++] = {const_cast<uint8_t*>(out.whole.data()), out.whole.size()};
        } else {
          iov[count++] = {const_cast<uint8_t*>(out.head.bytes.data()), out.head.len};
          if (!out.payload.empty()) iov[count++] = {const_cast<uint8_t*>(out.payload.data()), out.payload.size()};
        }
      }
      msghdr m{};
      m.msg_iov = iov;
      m.msg_iovlen = count;
      for (int i = 0; i < 8; i++) {  // EINTR only
        sp->n = single ? ::send(fd, out.whole.data(), out.whole.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                       : ::sendmsg(fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sp->n >= 0 || errno != EINTR) break;
      }
      if (sp->n < 0) sp->code = errno;
    });
    const ssize_t n = st.n;
    const int code = st.code;
    if (cerr) return fail(cerr, total);
    if (n < 0) {
      if (wouldBlock(code)) return drop();
      return fail(ex::Errno(code), total);
    }
    for (const auto& count : found->counters) count(n);
    if (c_.hooks.onPathWrite) c_.hooks.onPathWrite(leg.id);
    return legSendOutcome::kTaken;
  }

  // A leg without a socket underneath: one buffer of the final size.
  std::vector<uint8_t> packet(total);
  if (!found->prefix.empty()) std::memcpy(packet.data(), found->prefix.data(), found->prefix.size());
  uint8_t* at = packet.data() + found->prefix.size();
  std::memcpy(at, head.bytes.data(), head.len);
  if (!payload.empty()) std::memcpy(at + head.len, payload.data(), payload.size());
  io::IoResult r = leg.conn->Write(packet);
  if (r.err) {
    if (ex::Is(r.err, ex::Errno(EAGAIN))) return drop();
    return fail(r.err, total);
  }
  if (c_.hooks.onPathWrite) c_.hooks.onPathWrite(leg.id);
  return legSendOutcome::kTaken;
}

void carrierSender::reportFailed(const relayPath& leg, const Error& err, size_t bytes) {
  if (c_.hooks.onPathWriteFailed) {
    c_.hooks.onPathWriteFailed(leg.id, err);
    return;
  }
  if (c_.logger()) {
    c_.logger()->WarnContext(c_.context(), "relay ", leg.isTCP ? "tcp" : "udp", " path write failed packet_bytes=", bytes,
                         " err=", err.Text());
  }
}

void carrierSender::sendCloseNoticeOn(const Socksaddr& destination, const relayPath& leg, const UUID& packet) {
  if (!leg.isTCP || !leg.tcp) {
    (void)writeOnePath(destination, true, leg, packet, closeNoticePayload());
    return;
  }
  // Written now rather than queued: the legs close right after the notice,
  // and closing a leg's writer drops what its queue still holds.
  auto payload = closeNoticePayload();
  auto head = wire::buildRelayUplinkHead(FlowOf(*c_.metadata()), c_.gameNetwork(), destination, packet, payload);
  if (!head.Ok()) return;
  std::vector<uint8_t> frame(2 + head->len + payload.size());
  frame[0] = static_cast<uint8_t>((frame.size() - 2) >> 8);
  frame[1] = static_cast<uint8_t>(frame.size() - 2);
  std::memcpy(frame.data() + 2, head->bytes.data(), head->len);
  std::memcpy(frame.data() + 2 + head->len, payload.data(), payload.size());
  (void)leg.tcp->writeFrame(frame);
}

void carrierSender::sendClientCloseNotice() { sendClientCloseNotice(clock_.Now() + kCloseNoticeWait); }

void carrierSender::sendClientCloseNotice(runtime::MonoTime deadline) {
  noticeSent_.store(true, std::memory_order_release);
  auto legs = c_.pathsCopy();
  if (legs.empty()) return;
  Socksaddr destination = wire::relayPacketDestination(FlowOf(*c_.metadata()), &transport::vrn::PipeAddr());
  struct pending {
    std::mutex mu;
    int left = 0;
    std::vector<int> legLeft;  // sends still to return, per leg
    runtime::Signal allSent;
  };
  auto state = std::make_shared<pending>();
  state->legLeft.assign(legs.size(), 0);
  // The last send of a TCP leg half-closes it: the relay reads both notices,
  // then the end, and ends the leg itself.
  const auto returned = [](pending& st, const relayPath& leg, size_t i) {
    bool halfClose = false;
    bool all = false;
    {
      std::lock_guard lock(st.mu);
      halfClose = --st.legLeft[i] == 0 && leg.isTCP;
      all = --st.left == 0;
    }
    if (halfClose) {
      if (leg.tcp) {
        (void)leg.tcp->closeWrite();
      } else if (leg.conn) {
        (void)network::CloseWrite(leg.conn.get());
      }
    }
    if (all) st.allSent.Fire();
  };
  const UUID packets[2] = {common::uuid::NewV6(clock_), common::uuid::NewV6(clock_)};
  {
    std::lock_guard lock(state->mu);
    state->left = int(2 * legs.size());
    for (auto& n : state->legLeft) n = 2;
  }
  // A UDP leg's own socket never waits (MSG_DONTWAIT): its notices go out
  // here, so they are in the kernel before the legs close, however late a
  // task would start on a loaded host (or if none can start). A send that
  // may wait (a TCP leg, a leg without a socket) has a task of its own.
  std::vector<bool> here(legs.size());
  for (size_t i = 0; i < legs.size(); i++) here[i] = !legs[i].isTCP && findLegSocket(legs[i]).sock != nullptr;
  auto self = c_.shared_from_this();
  for (const UUID& packet : packets) {
    for (size_t i = 0; i < legs.size(); i++) {
      const relayPath& leg = legs[i];
      if (here[i]) {
        sendCloseNoticeOn(destination, leg, packet);
        returned(*state, leg, i);
        continue;
      }
      Error started = runtime::TryGo(
          [self, state, destination, leg, packet, i, returned] {
            self->sender().sendCloseNoticeOn(destination, leg, packet);
            returned(*state, leg, i);
          },
          {.name = "relay-close-notice"});
      if (started) returned(*state, leg, i);
    }
  }
  (void)waitUntil(clock_, state->allSent, deadline);
}

}  // namespace velkor::protocol::vrn::client
