// The plain "udp-multipath" mode: UDP legs to several entries, every game
// datagram sent as one uplink packet on every leg, replies taken from
// whichever leg delivers first, duplicates dropped by packet id.
#include <cstring>

#include "common/bufio/extended.h"
#include "common/exceptions/exceptions.h"
#include "common/metadata/serializer.h"
#include "data/records.h"
#include "protocol/vrn/client/client.h"
#include "protocol/vrn/client/plain_downlink.h"
#include "runtime/task.h"
#include "protocol/vrn/flow/flow.h"

namespace velkor::protocol::vrn::client {

using flow::RouteCount;

namespace ex = common::exceptions;
using common::metadata::Serializer;
using common::metadata::SocksaddrSerializer;

namespace {

// Each reader allocates one buffer of this size and reuses it for every read, copying out what it
// keeps.
constexpr size_t kLegReadBuffer = 32768;
// Bounds how long a reader sits in Read before it looks at done_ again, so a quiet leg still
// notices the end within half a second.
constexpr runtime::Duration kLegReadWindow = std::chrono::milliseconds(500);

// Has to agree with the hop loop of putUplinkHeader, since buffers are sized from it: one IPv4 hop
// is 3 bytes of magic plus 7 of address, 10 in all.
size_t hopsLen(const std::vector<Socksaddr>& hops) {
  size_t n = 0;
  for (const auto& h : hops) n += wire::kEdgeMagic.size() + Serializer::AddrPortLen(h);
  return n;
}

// Every uplink field in front of the datagram, for one leg.
struct Uplink {
  Socksaddr destination;
  wire::RelayTag tag;
  // Goes into the header and into the tag, so it must not change once the tag is computed.
  uint8_t routes = 1;
  UUID user, connection, packet;
};

// Appends the header at the buffer's write position, in wire order: hops, magic, destination, tag,
// two single bytes, three ids. The caller must leave uplinkHeaderLen bytes free for the same hops;
// with less, the write fails and the buffer holds a partial header that must not be sent.
Error putUplinkHeader(network::Buffer& b, const Uplink& u, const std::vector<Socksaddr>& hops) {
  for (const auto& h : hops) {
    if (b.WriteString(wire::kEdgeMagic).err) return ex::ErrShortBuffer();
    if (Error e = SocksaddrSerializer().WriteAddrPort(b, h)) return e;
  }
  if (b.WriteString(wire::kMagic).err) return ex::ErrShortBuffer();
  if (Error e = SocksaddrSerializer().WriteAddrPort(b, u.destination)) return e;
  if (b.Write(u.tag).err) return ex::ErrShortBuffer();
  if (b.WriteByte(u.routes)) return ex::ErrShortBuffer();
  // The same 1 is an argument of uplinkTag in uplinkOf; the two have to change together, or the
  // tag no longer matches the header.
  if (b.WriteByte(1)) return ex::ErrShortBuffer();
  if (b.Write(u.user.bytes).err || b.Write(u.connection.bytes).err || b.Write(u.packet.bytes).err)
    return ex::ErrShortBuffer();
  return Error();
}

// The uplink fields of one datagram of the connection: ids, route count, tag.
Result<Uplink> uplinkOf(const InboundContext& m, io::ConstBytes payload, const Socksaddr& destination) {
  // Credentials are looked up and parsed again for each datagram, so replaced or removed ones take
  // effect on the next write.
  if (!m.Credentials) return wire::ErrMissingCredentials();
  auto user = common::uuid::Parse(m.Credentials->user_id());
  if (!user.Ok()) return user.Err();
  auto session = common::uuid::Parse(m.Credentials->session_id());
  if (!session.Ok()) return session.Err();
  Uplink u;
  // One id per datagram, not per leg: the copies on all legs share it, which is what lets a
  // receiver recognise them as duplicates.
  u.packet = common::uuid::NewV6();
  u.user = *user;
  u.connection = m.ConnectionID;
  // A caller without a usable destination gets the one the connection was opened for.
  u.destination = destination.IsValid() ? destination : m.Destination;
  u.routes = RouteCount(m);
  // The tag takes in the payload, so the payload must be final by now. The session id enters the
  // tag but is not written to the header. Hops are not an input, so one tag serves all legs, and a
  // route refresh between here and the send does not invalidate it.
  auto tag = wire::uplinkTag(*session, u.routes, 1, u.user, u.connection, u.packet, u.destination, payload);
  if (!tag.Ok()) return tag.Err();
  u.tag = *tag;
  return u;
}

// Exact length of what putUplinkHeader writes for these hops. With one IPv4 hop and an IPv4
// destination it is 10 + 3 + 7 + 82 = 102 bytes.
size_t uplinkHeaderLen(const Uplink& u, const std::vector<Socksaddr>& hops) {
  return hopsLen(hops) + wire::kMagic.size() + Serializer::AddrPortLen(u.destination) + wire::kUplinkFixedLen;
}

// Takes over the buffer whatever the outcome. A leg that accepts buffers gets it handed on; for
// others the bytes are written and the buffer is released here, after the write that still reads
// from it.
Error writeLeg(network::Conn& leg, network::BufferPtr b) {
  if (auto* w = dynamic_cast<network::ExtendedWriter*>(&leg)) return w->WriteBuffer(std::move(b));
  Error err = leg.Write(b->Bytes()).err;
  b.Release();
  return err;
}

}  // namespace

// Picks at most count routes, in list order, with distinct entries. UDP-capable routes are tried
// first, and the rest are considered only if that finds none: asked for two with one capable, it
// returns just that one. The pointers lead into route, which must outlive them.
std::vector<const data::NodeRoute*> plainUDPRoutes(const data::RelayRoute& route, size_t count) {
  auto pass = [&](bool need_udp) {
    std::vector<const data::NodeRoute*> out;
    std::vector<std::string> entries;
    for (const auto& r : route.routes()) {
      if (out.size() >= count) break;
      if (r.hops_size() == 0 || (need_udp && !r.udp_available())) continue;
      // The first hop's address identifies a leg. applyRoute later finds a leg's new hops by that
      // address alone, so two routes through one entry would be indistinguishable there.
      const std::string& entry = r.hops()[0].ip();
      if (std::find(entries.begin(), entries.end(), entry) != entries.end()) continue;
      entries.push_back(entry);
      out.push_back(&r);
    }
    return out;
  };
  auto out = pass(true);
  if (!out.empty()) return out;
  return pass(false);
}

// Settles the number of routes, dials a leg for each, then the upstream, and only then builds the
// connection, starts its readers and hooks it up to route refreshes. Until the connection exists,
// legs dialed so far must be closed by hand on failure.
Result<std::shared_ptr<network::NetPacketConn>> dialPlainPacket(Multipath& mp, const runtime::Context& ctx,
                                                                std::shared_ptr<InboundContext> metadata) {
  adapter::Coordinator* coordinator = mp.coordinator();
  mp.ensureDNSProfileState(*metadata);
  std::vector<std::string> ifaces{""};
  // Either way ifaces keeps exactly one element, which the upstream dial below relies on when it
  // takes ifaces[0].
  if (metadata->Profile && metadata->ProfileState) {
    ifaces = {mp.bindInterfaceForDirect(*metadata)};
    if (coordinator) coordinator->Stats().RecordConnectionInterface(metadata->ConnectionID, ifaces[0]);
  }
  size_t count = 1;
  if (coordinator) {
    count = coordinator->Planning().EffectiveUdpRoutesForInterface(metadata->ProfileState, "");
    if (count == 0) count = 1;
  } else if (metadata->ProfileState && metadata->ProfileState->has_udp_connections()) {
    count = metadata->ProfileState->udp_connections();
  }
  // A profile state that sets udp_connections to 0 arrives here as 0; at least one route is tried
  // regardless.
  if (count == 0) count = 1;
  // A minimum, not a fixed number: 1 becomes 3, while 5 stays 5.
  if (isDNSConnection(*metadata) && count < 3) count = 3;
  // A copy, so refreshes replacing the metadata's route cannot pull it away.
  Ref<data::RelayRoute> relay = metadata->RelayRoute;
  auto routes = plainUDPRoutes(*relay, count);

  std::vector<clientPacketConn::Leg> legs;
  std::vector<std::vector<Socksaddr>> hops;
  // Captures the vector by reference, so it closes whatever has been dialed by the time it is
  // called.
  auto closeLegs = [&legs] {
    for (auto& l : legs) (void)l.conn->Close();
  };
  for (const auto& iface : ifaces) {
    for (const auto* route : routes) {
      LegDialerOptions o;
      o.iface = iface;
      auto dialer = mp.newDialer(o);
      // A route that cannot be dialed is skipped and not replaced by another, so there may be
      // fewer legs than count. Only having none at all is an error.
      if (!dialer.Ok()) continue;
      Socksaddr entry = relayEntry(*route, metadata.get());
      auto conn = (*dialer)->DialContext(ctx, "udp", entry);
      if (!conn.Ok()) continue;
      auto marked = mp.markGamingLeg(*conn, metadata.get());
      std::string name = iface;
      if (name.empty() && coordinator) name = coordinator->Planning().EffectiveProfileDefaultInterface(metadata->ProfileState);
      auto counted = mp.plainLegs().count(common::bufio::NewExtendedConn(marked), metadata.get(), name);
      // legs and hops grow together; index i must mean the same leg in both, as the connection
      // pairs them by position from here on.
      legs.push_back({counted, name, entry});
      hops.push_back(relayHops(route, metadata.get()));
    }
  }
  if (legs.empty()) return ex::New("no routes or conns");

  LegDialerOptions up;
  if (metadata->Profile) {
    up.iface = ifaces[0];
    if (up.iface.empty() && coordinator) up.iface = coordinator->Planning().EffectiveProfileDefaultInterface(metadata->ProfileState);
  }
  auto dialer = mp.newDialer(up);
  if (!dialer.Ok()) {
    closeLegs();
    return ex::Cause(dialer.Err(), "failed to dial packet conn");
  }
  // A failure here fails the whole dial even though legs are up, hence the closing of the legs
  // before each return.
  auto upstream = (*dialer)->DialContext(ctx, "udp", metadata->Destination);
  if (!upstream.Ok()) {
    closeLegs();
    return ex::Cause(upstream.Err(), "failed to dial packet conn");
  }

  // legs is copied, not moved, because its size is still needed for the log line at the end.
  auto conn = std::make_shared<clientPacketConn>(*upstream, legs, hops, mp.shared_from_this(), metadata);
  // Cannot happen in the constructor: the readers take shared_from_this, which works only once a
  // shared_ptr owns the object.
  conn->startReaders();
  mp.plainLegs().report(metadata.get(), conn->legReports());
  // The refresh callback holds weak references, so a registration does not keep the connection or
  // the multipath alive; if either is gone, the callback does nothing.
  std::weak_ptr<clientPacketConn> weak = conn;
  std::weak_ptr<Multipath> self = mp.weak_from_this();
  auto unregister = mp.registerRelayRouteRefresh(*metadata, [weak, self, metadata, ctx](Ref<data::RelayRoute> rr) {
    auto c = weak.lock();
    auto m = self.lock();
    if (!c || !m) return;
    int changed = c->applyRoute(rr.get());
    m->logRelayHopsUpdated(ctx, metadata.get(), "udp-multipath", changed);
    // legReports takes the routes lock itself, so it has to come after applyRoute has returned and
    // let go of it.
    if (changed > 0) m->plainLegs().report(metadata.get(), c->legReports());
  });
  // The refresh is unregistered before the reported legs are cleared; the other way round, a
  // refresh in between could report them again.
  conn->setUnregister([unregister, self, metadata] {
    unregister();
    if (auto m = self.lock()) m->plainLegs().clear(metadata.get());
  });
  mp.logRelayMode(ctx, metadata.get(), "udp-multipath", 0, static_cast<int>(legs.size()), 0);
  return std::shared_ptr<network::NetPacketConn>(conn);
}

// connection_ is initialised from the metadata_ member, as the parameter has been moved from.
// Members are initialised in declaration order, so metadata_ must stay declared ahead of
// connection_. legs and routes must have equal length.
clientPacketConn::clientPacketConn(std::shared_ptr<network::Conn> upstream, std::vector<Leg> legs,
                                   std::vector<std::vector<Socksaddr>> routes, std::shared_ptr<Multipath> multipath,
                                   std::shared_ptr<InboundContext> metadata)
    : upstream_(std::move(upstream)),
      legs_(std::move(legs)),
      multipath_(std::move(multipath)),
      metadata_(std::move(metadata)),
      routes_(std::move(routes)),
      packets_(wire::newRelayPacketDedupCache()),
      connection_(metadata_->ConnectionID) {
  // Taken once: the readers must not read the metadata the writers may see replaced.
  if (metadata_->Credentials) {
    // If the id does not parse, the key stays empty and readLoop passes everything to the queue
    // without looking for challenges.
    if (auto key = common::uuid::Parse(metadata_->Credentials->session_id()); key.Ok()) challengeKey_ = *key;
  }
}

// Each reader owns a reference, so this cannot run until they have all ended. The legs are closed
// by Close, the upstream here.
clientPacketConn::~clientPacketConn() { (void)upstream_->Close(); }

void clientPacketConn::setUnregister(Unregister unregister) {
  std::lock_guard lock(unregisterMu_);
  unregister_ = std::move(unregister);
}

// Grows with the number of legs: 3 * 262 + 343 = 1129 for three. It is advice to callers, not a
// requirement, as WritePacket builds a new buffer when the room is too small.
int clientPacketConn::FrontHeadroom() const { return static_cast<int>(262 * legs_.size() + 343); }

std::vector<adapter::RelayLeg> clientPacketConn::legReports() const {
  std::shared_lock lock(routesMu_);
  std::vector<adapter::RelayLeg> out;
  for (size_t i = 0; i < legs_.size(); i++) out.push_back(plainRelayLeg(legs_[i].iface, "udp", routes_[i], legs_[i].entry));
  return out;
}

// Replaces hops in place, leaving sockets alone, and returns how many legs changed. A leg whose
// entry is absent from the new route keeps its old hops, and a null route changes nothing. The
// exclusive lock waits for writers, which hold the shared one while they send.
int clientPacketConn::applyRoute(const data::RelayRoute* route) {
  if (route == nullptr) return 0;
  std::unique_lock lock(routesMu_);
  int changed = 0;
  for (size_t i = 0; i < legs_.size(); i++) {
    std::string entry = legs_[i].entry.IsIP() ? legs_[i].entry.Addr.String() : legs_[i].entry.Fqdn;
    for (const auto& r : route->routes()) {
      if (r.hops_size() == 0 || r.hops()[0].ip() != entry) continue;
      auto hops = relayHops(&r, metadata_.get());
      bool same = hops.size() == routes_[i].size();
      for (size_t k = 0; same && k < hops.size(); k++)
        same = hops[k].Addr == routes_[i][k].Addr && hops[k].Port == routes_[i][k].Port &&
               hops[k].Fqdn == routes_[i][k].Fqdn;
      if (!same) {
        routes_[i] = std::move(hops);
        changed++;
      }
      // The first route with this entry decides, whether or not its hops differ.
      break;
    }
  }
  return changed;
}

void clientPacketConn::startReaders() {
  std::call_once(startOnce_, [this] {
    auto self = shared_from_this();
    for (size_t i = 0; i < legs_.size(); i++) {
      // Counted before the task is launched, so a reader that has not yet run is already included.
      readers_.fetch_add(1);
      runtime::Go([self, i] { self->readLoop(i); }, {"vrn-udp-leg", runtime::kSmallStack});
    }
  });
}

// Sends the answer as an ordinary uplink with its own packet id and tag, but over the given leg
// only. It runs on that leg's reader and takes the shared lock because a refresh may be replacing
// the hops.
Error clientPacketConn::answerChallenge(size_t leg, const wire::ProofToken& token) {
  const auto answer = wire::proofAnswer(token);
  auto uplink = uplinkOf(*metadata_, answer, metadata_->Destination);
  if (!uplink.Ok()) return uplink.Err();
  std::shared_lock lock(routesMu_);
  if (leg >= legs_.size()) return ex::New("no such leg");
  network::BufferPtr b = common::buf::NewSize(uplinkHeaderLen(*uplink, routes_[leg]) + answer.size());
  Error err = putUplinkHeader(*b, *uplink, routes_[leg]);
  if (!err && b->Write(answer).err) err = ex::ErrShortBuffer();
  if (err) {
    b.Release();
    return err;
  }
  return writeLeg(*legs_[leg].conn, std::move(b));
}

// Reads one leg until done_ fires or the socket is closed. Challenges are answered on the spot;
// everything else is queued unchecked, as duplicates and foreign packets are sorted out later by
// readPacket on the consumer's side.
void clientPacketConn::readLoop(size_t leg) {
  auto& conn = legs_[leg].conn;
  std::vector<uint8_t> buf(kLegReadBuffer);
  while (!done_.Fired()) {
    (void)conn->SetReadDeadline(runtime::SystemClock().Now() + kLegReadWindow);
    io::IoResult r = conn->Read(buf);
    // A timeout only means the window passed without data; going round checks done_ and sets a new
    // deadline.
    if (r.err && ex::IsTimeout(r.err)) continue;
    (void)conn->SetReadDeadline(network::kNoDeadline);
    if (r.err) {
      // Errors other than a closed socket do not end the reader, so a leg can recover from a
      // passing failure.
      if (ex::IsClosed(r.err)) break;
      continue;
    }
    if (challengeKey_) {
      if (auto token = wire::parseRelayChallenge({buf.data(), r.n}, connection_, *challengeKey_)) {
        (void)answerChallenge(leg, *token);
        continue;
      }
    }
    // A copy, because buf is overwritten by the next read while this item may still wait in the
    // queue.
    std::optional<std::vector<uint8_t>> item(std::vector<uint8_t>(buf.begin(), buf.begin() + r.n));
    runtime::SendCase<std::vector<uint8_t>> send(recvCh_, *item);
    runtime::SignalCase stop(done_);
    // Index 1 is the stop signal. Waiting on both keeps a reader from hanging on a queue nobody
    // empties after Close.
    if (runtime::Select({&send, &stop}) == 1) break;
  }
  readers_.fetch_sub(1);
}

// Waits for the next queued datagram of whichever leg; once the connection is closed it reports
// end of file instead of blocking.
Result<std::vector<uint8_t>> clientPacketConn::next() {
  std::optional<std::vector<uint8_t>> got;
  runtime::RecvCase<std::vector<uint8_t>> recv(recvCh_, got);
  runtime::SignalCase stop(done_);
  if (runtime::Select({&recv, &stop}) == 1 || !got) return ex::ErrEOF();
  return std::move(*got);
}

// Strips and checks one downlink, leaving the datagram in b and returning its source. ReadFrom and
// ReadPacket treat an error here as a packet to skip, not as a failed read.
Result<Socksaddr> clientPacketConn::readPacket(network::Buffer& b) {
  // The session id this connection's uplinks are tagged with.
  auto creds = metadata_->Credentials;
  if (!creds) return wire::ErrMissingCredentials();
  auto session = common::uuid::Parse(creds->session_id());
  if (!session.Ok()) return session.Err();
  return plainDownlink(b, *packets_, metadata_->ConnectionID, *session);
}

network::ReadFromResult clientPacketConn::ReadFrom(io::Bytes p) {
  for (;;) {
    auto got = next();
    if (!got.Ok()) return {0, {}, got.Err()};
    network::BufferPtr view = common::buf::As(*got);
    auto source = readPacket(*view);
    if (!source.Ok()) continue;
    // A datagram longer than p is cut and the rest is lost: 10 bytes read into 4 give n = 4.
    size_t n = std::min(p.size(), view->Len());
    std::memcpy(p.data(), view->Bytes().data(), n);
    Socksaddr from = source->IsFqdn() ? *source : Socksaddr{source->Addr, source->Port, ""};
    return {n, from, Error()};
  }
}

Result<Socksaddr> clientPacketConn::ReadPacket(network::Buffer& buffer) {
  for (;;) {
    auto got = next();
    if (!got.Ok()) return got.Err();
    network::BufferPtr view = common::buf::As(*got);
    auto source = readPacket(*view);
    if (!source.Ok()) continue;
    size_t n = std::min(buffer.FreeLen(), view->Len());
    (void)buffer.Write(view->Bytes().first(n));
    return *source;
  }
}

// Builds the uplink once and then a buffer per leg, as hop lists differ in length. It fails only
// if no leg took the datagram, and then returns the error of the last leg that failed.
io::IoResult clientPacketConn::WriteTo(io::ConstBytes p, const Socksaddr& addr) {
  auto uplink = uplinkOf(*metadata_, p, addr);
  if (!uplink.Ok()) return {0, uplink.Err()};
  const Uplink& u = *uplink;

  std::shared_lock lock(routesMu_);
  if (legs_.empty()) return {0, ex::New("no multipath connections")};
  Error last;
  bool carried = false;
  for (size_t i = 0; i < legs_.size(); i++) {
    // Exactly what is written: 5 bytes of payload behind a 102-byte header make 107.
    size_t size = uplinkHeaderLen(u, routes_[i]) + p.size();
    network::BufferPtr b = common::buf::NewSize(size);
    Error err = putUplinkHeader(*b, u, routes_[i]);
    if (!err && b->Write(p).err) err = ex::ErrShortBuffer();
    if (!err) err = writeLeg(*legs_[i].conn, std::move(b));
    if (err) {
      last = err;
    } else {
      carried = true;
    }
  }
  // One leg that carried the datagram is enough.
  if (carried) return {p.size(), Error()};
  return {0, last};
}

// Owns the buffer and releases it on each way out. Success follows the same rule as in WriteTo.
Error clientPacketConn::WritePacket(network::BufferPtr buffer, const Socksaddr& destination) {
  auto uplink = uplinkOf(*metadata_, buffer->Bytes(), destination);
  if (!uplink.Ok()) {
    buffer.Release();
    return uplink.Err();
  }
  const Uplink& u = *uplink;

  std::shared_lock lock(routesMu_);
  if (legs_.empty()) {
    buffer.Release();
    return ex::New("no multipath connections");
  }
  Error last;
  bool carried = false;
  for (size_t i = 0; i < legs_.size(); i++) {
    size_t header = uplinkHeaderLen(u, routes_[i]);
    network::BufferPtr b;
    Error err;
    if (buffer->Start() >= header) {
      b = buffer->ToOwned();
      // Moves the start back by the header length with nothing in the buffer, so the header lands
      // right before the payload. With the payload at 1129 and a 102-byte header, writing begins
      // at 1027 and ends at 1129.
      b->Resize(b->Start() - header, 0);
      err = putUplinkHeader(*b, u, routes_[i]);
      // Widens the view over the header just written and the payload that already follows it.
      b->Resize(b->Start(), header + buffer->Len());
    } else {
      // Too little front room for this leg's hops: a buffer of the final size.
      b = common::buf::NewSize(header + buffer->Len());
      err = putUplinkHeader(*b, u, routes_[i]);
      if (!err && b->Write(buffer->Bytes()).err) err = ex::ErrShortBuffer();
    }
    if (!err) {
      err = writeLeg(*legs_[i].conn, std::move(b));
    } else {
      // writeLeg would have consumed b; after a header failure it is still owned here.
      b.Release();
    }
    if (err) {
      last = err;
    } else {
      carried = true;
    }
  }
  // Only now, since each round of the loop reads the payload and its position from it.
  buffer.Release();
  if (carried) return Error();
  return last;
}

// Unregisters first, so no new refresh arrives, then fires done_ before closing the legs so that
// readers see the stop, and finally empties the queue. Later calls do nothing and return no error.
Error clientPacketConn::Close() {
  Error result;
  std::call_once(closeOnce_, [this, &result] {
    Unregister u;
    {
      std::lock_guard lock(unregisterMu_);
      // Taken out under the lock but called outside it, so the callback does not run with the
      // mutex held.
      u = std::exchange(unregister_, nullptr);
    }
    if (u) u();
    done_.Fire();
    for (const auto& l : legs_)
      if (Error e = l.conn->Close()) result = e;
    while (recvCh_.TryRecv()) {
    }
  });
  return result;
}

}  // namespace velkor::protocol::vrn::client
