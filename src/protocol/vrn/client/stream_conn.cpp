// The plain "tcp-stream" mode: one TCP leg to the entry; the first write
// carries the stream header, whose hops follow route refreshes until then.
#include <cstring>

#include "common/bufio/extended.h"
#include "common/exceptions/exceptions.h"
#include "common/metadata/serializer.h"
#include "data/records.h"
#include "protocol/vrn/client/client.h"

namespace velkor::protocol::vrn::client {

namespace ex = common::exceptions;
using common::metadata::SocksaddrSerializer;

namespace {

// Appends to the caller's vector and never reports an error. It keeps a reference, so the vector
// must outlive it.
class VecWriter final : public io::Writer {
 public:
  explicit VecWriter(std::vector<uint8_t>& out) : out_(out) {}
  io::IoResult Write(io::ConstBytes src) override {
    out_.insert(out_.end(), src.begin(), src.end());
    return {src.size(), Error()};
  }

 private:
  std::vector<uint8_t>& out_;
};

void put(std::vector<uint8_t>& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }
// The raw bytes of the id, with no length or separator.
void put(std::vector<uint8_t>& out, const UUID& id) { out.insert(out.end(), id.bytes.begin(), id.bytes.end()); }

// The first route (in list order) with a hop that starts at the entry IP
// (any entry when it is empty), preferring one of fewer than 3 hops.
const data::NodeRoute* sameEntryRoute(const data::RelayRoute& rr, const std::string& entry_ip) {
  const data::NodeRoute* first = nullptr;
  for (const auto& r : rr.routes()) {
    if (r.hops_size() == 0) continue;
    if (!entry_ip.empty() && r.hops()[0].ip() != entry_ip) continue;
    // A short route ends the search at once; a longer one is only remembered. With matching routes
    // of 4, 3 and 2 hops the last is returned, with 4 and 3 hops the first.
    if (r.hops_size() < 3) return &r;
    if (first == nullptr) first = &r;
  }
  return first;
}

// Compares position by position, so the same hops in another order count as a change.
bool sameHops(const std::vector<Socksaddr>& a, const std::vector<Socksaddr>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (a[i].Addr != b[i].Addr || a[i].Port != b[i].Port || a[i].Fqdn != b[i].Fqdn) return false;
  return true;
}

}  // namespace

// Dials the entry, wraps the connection for counting and registers for route refreshes, which may
// still change the hops while no header is built. The route needs at least one hop, as its first
// hop's IP is read below. A failed dialer or dial returns before anything is registered.
Result<std::shared_ptr<network::Conn>> dialPlainStream(Multipath& mp, const runtime::Context& ctx,
                                                       std::shared_ptr<InboundContext> metadata,
                                                       const data::NodeRoute& route) {
  adapter::Coordinator* coordinator = mp.coordinator();
  std::string iface = mp.bindInterfaceForDirect(*metadata);
  if (coordinator) coordinator->Stats().RecordConnectionInterface(metadata->ConnectionID, iface);
  LegDialerOptions o;
  o.iface = iface;
  o.tcp_fast_open = true;
  auto dialer = mp.newDialer(o);
  if (!dialer.Ok()) return ex::Cause(dialer.Err(), "failed to create dialer");
  Socksaddr entry = relayEntry(route, metadata.get());
  auto raw = (*dialer)->DialContext(ctx, "tcp", entry);
  if (!raw.Ok()) return ex::Cause(raw.Err(), "failed to dial context");
  // Only the counting and the leg reports use this name; the dialer was already created with the
  // empty one.
  if (iface.empty() && coordinator) iface = coordinator->Planning().EffectiveProfileDefaultInterface(metadata->ProfileState);
  auto counted = mp.plainLegs().count(common::bufio::NewExtendedConn(*raw), metadata.get(), iface);
  std::vector<Socksaddr> hops = relayHops(&route, metadata.get());
  mp.logRelayMode(ctx, metadata.get(), "tcp-stream", 1, 0, 0);
  auto conn = std::make_shared<clientConn>(counted, metadata, hops);
  mp.plainLegs().report(metadata.get(), {plainRelayLeg(iface, "tcp", hops, entry)});

  std::string entry_ip = route.hops()[0].ip();
  // Weak pointers, so the registered callback keeps neither the connection nor the Multipath
  // alive.
  std::weak_ptr<clientConn> weak = conn;
  std::weak_ptr<Multipath> self = mp.weak_from_this();
  auto unregister = mp.registerRelayRouteRefresh(
      *metadata, [weak, self, metadata, entry_ip, iface, entry, ctx](Ref<data::RelayRoute> rr) {
        if (!rr || rr->routes_size() == 0) return;
        auto c = weak.lock();
        auto m = self.lock();
        if (!c || !m) return;
        // The TCP connection to the entry is already open, so only a route through the same entry
        // can be taken over.
        const data::NodeRoute* winner = sameEntryRoute(*rr, entry_ip);
        if (winner == nullptr) return;
        std::vector<Socksaddr> hops = relayHops(winner, metadata.get());
        // False once the header has taken its hops or when nothing changed; then nothing is logged
        // or reported.
        if (!c->replaceHops(hops)) return;
        m->logRelayHopsUpdated(ctx, metadata.get(), "tcp-stream", 1);
        m->plainLegs().report(metadata.get(), {plainRelayLeg(iface, "tcp", hops, entry)});
      });
  conn->setUnregister([unregister, self, metadata] {
    // Unregistering comes first: in the other order, a refresh between the two steps could report
    // the leg again after it was cleared.
    unregister();
    if (auto m = self.lock()) m->plainLegs().clear(metadata.get());
  });
  return std::shared_ptr<network::Conn>(conn);
}

clientConn::clientConn(std::shared_ptr<network::ExtendedConn> conn, std::shared_ptr<InboundContext> metadata,
                       std::vector<Socksaddr> hops)
    : conn_(std::move(conn)), metadata_(std::move(metadata)), hopRoutes_(std::move(hops)) {}

// The check and the replacement share one exclusive lock with takeHops, so new hops either reach
// the header or are refused.
bool clientConn::replaceHops(std::vector<Socksaddr> hops) {
  std::unique_lock lock(hopMu_);
  if (headerSent_ || sameHops(hops, hopRoutes_)) return false;
  hopRoutes_ = std::move(hops);
  return true;
}

std::vector<Socksaddr> clientConn::hops() const {
  std::shared_lock lock(hopMu_);
  return hopRoutes_;
}

// Freezes the hops: from here on replaceHops refuses, even though the header has not been written
// yet.
std::vector<Socksaddr> clientConn::takeHops() {
  std::unique_lock lock(hopMu_);
  headerSent_ = true;
  return hopRoutes_;
}

// Set after construction, because the refresh callback behind it needs a weak pointer to the
// finished connection.
void clientConn::setUnregister(Unregister unregister) {
  std::lock_guard lock(closeMu_);
  unregister_ = std::move(unregister);
}

// Grows with the current hops: one hop asks for 326 + 262 = 588 bytes, two for 850. With enough
// front room WriteBuffer can avoid copying the payload.
int clientConn::FrontHeadroom() const {
  std::shared_lock lock(hopMu_);
  return static_cast<int>(326 + 262 * hopRoutes_.size());
}

// Settles the credentials and computes the tag over the session, destination, user and connection
// id. It does not touch the hops.
Result<clientConn::Prepared> clientConn::prepare() const {
  std::optional<wire::CredentialIDs> creds;
  if (metadata_->Credentials) creds = wire::CredentialIDs{metadata_->Credentials->user_id(), metadata_->Credentials->session_id()};
  auto pub = wire::publishedCredentials();
  // Published credentials win when they belong to the same user or when the metadata has none.
  // With user u1 and session s1 in the metadata, published u1/s2 gives s2, while published u2/s3
  // leaves s1.
  if (pub && (!creds || creds->user_id == pub->user_id)) creds = pub->IDs();
  if (!creds) return wire::ErrMissingCredentials();
  auto user = common::uuid::Parse(creds->user_id);
  if (!user.Ok()) return ex::Cause(user.Err(), "failed to parse user ID");
  auto session = common::uuid::Parse(creds->session_id);
  if (!session.Ok()) return ex::Cause(session.Err(), "failed to parse session ID");
  auto tag = wire::authTag(*session, metadata_->Destination, *user, metadata_->ConnectionID);
  if (!tag.Ok()) return tag.Err();
  return Prepared{*user, *tag};
}

// Lays out one magic and address per hop in route order, then the main magic, destination, user
// id, connection id and tag. With no hops it starts at the main magic. The session id is not
// written; it enters only through the tag.
Result<std::vector<uint8_t>> clientConn::header(const Prepared& p, const std::vector<Socksaddr>& hops) const {
  std::vector<uint8_t> out;
  VecWriter w(out);
  for (const auto& h : hops) {
    put(out, wire::kEdgeMagic);
    if (Error e = SocksaddrSerializer().WriteAddrPort(w, h)) return e;
  }
  put(out, wire::kMagic);
  if (Error e = SocksaddrSerializer().WriteAddrPort(w, metadata_->Destination)) return e;
  put(out, p.user);
  put(out, metadata_->ConnectionID);
  out.insert(out.end(), p.tag.begin(), p.tag.end());
  return out;
}

io::IoResult clientConn::Write(io::ConstBytes p) {
  if (written_.load()) return conn_->Write(p);
  // Runs before takeHops, so missing or malformed credentials leave the hops open to later
  // refreshes.
  auto prepared = prepare();
  if (!prepared.Ok()) return {p.size(), prepared.Err()};
  auto built = header(*prepared, takeHops());
  if (!built.Ok()) return {p.size(), built.Err()};
  std::vector<uint8_t> out = std::move(*built);
  // Header and first payload leave in a single write to the connection.
  out.insert(out.end(), p.begin(), p.end());
  io::IoResult r = conn_->Write(out);
  if (!r.err) written_.store(true);
  return {p.size(), r.err};
}

// Does the same as Write for an owned buffer: it is released on each error path here and otherwise
// either moved into the connection or copied and released.
Error clientConn::WriteBuffer(network::BufferPtr buffer) {
  if (written_.load()) return conn_->WriteBuffer(std::move(buffer));
  auto prepared = prepare();
  if (!prepared.Ok()) {
    buffer.Release();
    return prepared.Err();
  }
  auto built = header(*prepared, takeHops());
  if (!built.Ok()) {
    buffer.Release();
    return built.Err();
  }
  const std::vector<uint8_t>& h = *built;
  written_.store(true);
  // Start() is the free room before the payload. A 300-byte header fits in place when Start() is
  // 588, but not when it is 64.
  if (buffer->Start() < h.size()) {
    // Too little front room: one buffer of the final size instead.
    network::BufferPtr whole = common::buf::NewSize(h.size() + buffer->Len());
    (void)whole->Write(h);
    (void)whole->Write(buffer->Bytes());
    buffer.Release();
    return conn_->WriteBuffer(std::move(whole));
  }
  // Opens the room directly before the payload, so the header lands in front of it and the payload
  // stays where it is.
  io::Bytes front = buffer->ExtendHeader(h.size());
  std::memcpy(front.data(), h.data(), h.size());
  return conn_->WriteBuffer(std::move(buffer));
}

Error clientConn::Close() {
  Unregister u;
  {
    std::lock_guard lock(closeMu_);
    // Taken out under the lock and run after it is released: a second Close finds nothing to
    // unregister, and the callback never runs with closeMu_ held.
    u = std::exchange(unregister_, nullptr);
  }
  if (u) u();
  return conn_->Close();
}

}  // namespace velkor::protocol::vrn::client
