/*
 * Runs the device: it opens and closes the bind, starts and stops peers, keeps the table from
 * local indices to peers and sessions, and answers handshake messages. TUN events drive Up and
 * Down, while queued handshakes and fired timers reach ControlLoop on a single task. A completed
 * handshake yields a keypair that is stored under its index and moved into the peer's previous,
 * current and next slots. stateMu_ orders up, down, rebind and close; separate locks guard the
 * identity, the peers, the indices and each peer's handshake and keypairs. Close is final, since
 * Up refuses a closed device.
 */
#include "transport/wireguard/device.h"

#include <cstring>

#include "common/exceptions/exceptions.h"

namespace velkor::transport::wireguard {

namespace exceptions = common::exceptions;

namespace {
// Beyond this many queued handshake messages the device is under load and
// asks initiators for a cookie first.
constexpr size_t kUnderLoadQueue = 512;
}  // namespace

static void StopPeer(Peer& peer);

std::shared_ptr<WireGuardDevice> WireGuardDevice::New(std::shared_ptr<TunDevice> tun, std::shared_ptr<Bind> bind,
                                    WireGuardDeviceOptions options) {
  std::shared_ptr<WireGuardDevice> d(new WireGuardDevice(std::move(tun), std::move(bind), std::move(options)));
  // The tasks start only once a shared_ptr owns the device: StartPeer uses weak_from_this, which
  // would be empty before that.
  d->Start();
  return d;
}

WireGuardDevice::WireGuardDevice(std::shared_ptr<TunDevice> tun, std::shared_ptr<Bind> bind, WireGuardDeviceOptions options)
    : tun_(std::move(tun)),
      bind_(std::move(bind)),
      log_(options.logger ? options.logger : common::logger::NOP()),
      clock_(options.clock ? options.clock : &runtime::SystemClock()) {}

WireGuardDevice::~WireGuardDevice() { Close(); }

void WireGuardDevice::Start() {
  control_ = runtime::Task::Spawn([this] { ControlLoop(); }, {.name = "wg-control"});
  tunReader_ = runtime::Task::Spawn([this] { TunReader(); }, {.name = "wg-tun-read"});
  eventReader_ = runtime::Task::Spawn([this] { EventReader(); }, {.name = "wg-events"});
}

void WireGuardDevice::EventReader() {
  for (;;) {
    auto ev = tun_->Events().Recv();
    // Close ends this task by closing the event channel.
    if (!ev) return;
    // The events are bits, so one value can carry both; up is then handled first.
    if (*ev & kEventUp) {
      if (Error err = Up()) log_->Error("up: ", err);
    }
    if (*ev & kEventDown) {
      if (Error err = Down()) log_->Error("down: ", err);
    }
  }
}

// Succeeds without doing anything if the device is already up. stateMu_ is held throughout, so
// Down, BindUpdate or Close cannot run in the middle.
Error WireGuardDevice::Up() {
  std::lock_guard lock(stateMu_);
  if (closed_) return exceptions::ErrNetClosed();
  if (up_) return {};
  auto opened = bind_->Open(listenPort_.load());
  if (!opened.Ok()) return exceptions::Cause(opened.Err(), "open bind");
  // A mark of 0 is not passed on, and a failure to set one does not keep the device down.
  if (uint32_t mark = fwmark_.load()) (void)bind_->SetMark(mark);
  port_ = opened.Value().port;
  for (auto& fn : opened.Value().receivers)
    receivers_.push_back(runtime::Task::Spawn([this, fn] { Receiver(fn); }, {.name = "wg-receive"}));
  // Must precede StartPeer, which returns at once while up_ is false.
  up_ = true;
  std::vector<std::shared_ptr<Peer>> peers;
  {
    std::shared_lock plock(peersMu);
    // Copying the list lets peersMu go before peers are started and packets sent.
    for (auto& [k, p] : peers_) peers.push_back(p);
  }
  for (auto& p : peers) {
    StartPeer(p);
    if (p->persistentKeepaliveInterval.load()) SendKeepalive(*p);
  }
  return {};
}

// Reopens the bind with the current port and mark and leaves peers and sessions alone. A device
// that is down picks the values up at its next Up.
Error WireGuardDevice::BindUpdate() {
  std::lock_guard lock(stateMu_);
  if (closed_) return common::exceptions::ErrNetClosed();
  if (!up_) return {};
  StopReceivers();
  auto opened = bind_->Open(listenPort_.load());
  if (!opened.Ok()) {
    // With no receivers left the device counts as down, so a later Up tries the bind again.
    up_ = false;
    return common::exceptions::Cause(opened.Err(), "open bind");
  }
  if (uint32_t mark = fwmark_.load()) (void)bind_->SetMark(mark);
  port_ = opened.Value().port;
  for (auto& fn : opened.Value().receivers)
    receivers_.push_back(runtime::Task::Spawn([this, fn] { Receiver(fn); }, {.name = "wg-receive"}));
  return {};
}

// The bind is closed first because that makes the receivers fail; a Join before it could wait for
// ever. The caller holds stateMu_, which guards receivers_.
void WireGuardDevice::StopReceivers() {
  (void)bind_->Close();
  for (auto& t : receivers_) t.Join();
  receivers_.clear();
}

Error WireGuardDevice::Down() {
  std::lock_guard lock(stateMu_);
  if (!up_) return {};
  up_ = false;
  StopReceivers();
  std::vector<std::shared_ptr<Peer>> peers;
  {
    std::shared_lock plock(peersMu);
    for (auto& [k, p] : peers_) peers.push_back(p);
  }
  // The peers stay in the table and their keypairs are not expired here, unlike in RemovePeer.
  for (auto& p : peers) StopPeer(*p);
  return {};
}

void WireGuardDevice::Close() {
  {
    std::lock_guard lock(stateMu_);
    // The exchange makes a second call, such as the destructor's after an explicit Close, return
    // at once.
    if (closed_.exchange(true)) return;
    up_ = false;
    StopReceivers();
  }
  (void)tun_->Close();
  // The closes must come before the joins, as they let blocked tasks return. stateMu_ is already
  // released, because the event task may be waiting for it in Up or Down.
  tun_->Events().Close();
  controlQueue_.Close();
  tunReader_.Join();
  eventReader_.Join();
  control_.Join();
  RemoveAllPeers();
  std::lock_guard lock(indexMu_);
  index_.clear();
}

void WireGuardDevice::PostTimers(const std::shared_ptr<Peer>& peer) {
  ControlItem item;
  item.kind = ControlItem::kTimers;
  item.peer = peer;
  // A full queue must not lose a timer: the fired bits stay in the peer, and the flag sends
  // ControlLoop through all peers to collect them.
  if (!controlQueue_.TrySend(item)) timerBacklog_ = true;
}

// False with 511 items waiting, true with 512. Timer items share the queue and count too.
bool WireGuardDevice::UnderLoad() { return controlQueue_.Len() >= kUnderLoadQueue; }

// ---- peers

std::shared_ptr<Peer> WireGuardDevice::LookupPeer(const Key& publicKey) {
  std::shared_lock lock(peersMu);
  auto it = peers_.find(publicKey);
  return it == peers_.end() ? nullptr : it->second;
}

std::shared_ptr<Peer> WireGuardDevice::NewPeer(const Key& publicKey) {
  auto peer = std::make_shared<Peer>(*this);
  peer->publicKey = publicKey;
  peer->cookies.Init(publicKey);
  {
    std::shared_lock ilock(identityMu);
    peer->hs.remoteStatic = publicKey;
    // This product depends only on the two static keys, so it is computed here and again only when
    // SetPrivateKey changes ours.
    if (identity_.set && !X25519(identity_.privateKey, publicKey, peer->hs.precomputedStaticStatic))
      peer->hs.precomputedStaticStatic.fill(0);
  }
  std::unique_lock lock(peersMu);
  peers_[publicKey] = peer;
  return peer;
}

static void StopPeer(Peer& peer) {
  // Cleared before the timers stop, so the handshake handlers already turn this peer's messages
  // away.
  peer.running = false;
  StopTimers(peer);
}

void WireGuardDevice::StartPeer(const std::shared_ptr<Peer>& peer) {
  if (!up_) return;
  InitTimers(*peer, weak_from_this());
  {
    std::lock_guard lock(peer->lastSentMu);
    peer->lastSentHandshake.reset();
  }
  // Set last, so a handler that sees running true finds the timers initialised.
  peer->running = true;
}

void WireGuardDevice::RemovePeer(const Key& publicKey) {
  std::shared_ptr<Peer> peer;
  {
    std::unique_lock lock(peersMu);
    auto it = peers_.find(publicKey);
    if (it == peers_.end()) return;
    peer = it->second;
    // The allowed IPs go under the same lock as the map entry. The local shared_ptr keeps the peer
    // alive for the cleanup after the lock is released.
    allowedIPs_.RemoveByPeer(peer.get());
    peers_.erase(it);
  }
  StopPeer(*peer);
  ExpireKeypairs(*peer);
  std::lock_guard lock(peer->handshakeMu);
  // Index 0 means none, as NewIndex never hands it out.
  if (peer->hs.localIndex) RemoveIndex(peer->hs.localIndex);
  peer->hs.Clear();
}

void WireGuardDevice::RemoveAllPeers() {
  std::vector<Key> keys;
  {
    std::shared_lock lock(peersMu);
    // RemovePeer takes peersMu exclusively and changes the map, so the keys are copied first.
    for (auto& [k, p] : peers_) keys.push_back(k);
  }
  for (auto& k : keys) RemovePeer(k);
}

Error WireGuardDevice::SetPrivateKey(const Key& key) {
  std::vector<std::shared_ptr<Peer>> peers;
  {
    std::unique_lock lock(identityMu);
    // Setting the same key again returns early, so running sessions survive.
    if (identity_.set && Equal(identity_.privateKey, key)) return {};
    identity_.privateKey = key;
    identity_.publicKey = PublicKey(key);
    identity_.set = !IsZero(key);
    cookieChecker_.Init(identity_.publicKey, clock_->Now());
  }
  Key pub = PublicKey(key);
  {
    std::shared_lock lock(peersMu);
    for (auto& [k, p] : peers_) peers.push_back(p);
  }
  // A peer with our own public key cannot exist; the others get a fresh
  // static-static product and lose their sessions.
  for (auto& p : peers) {
    // The loop walks a copy without holding peersMu, which RemovePeer needs to take.
    if (Equal(p->publicKey, pub)) {
      RemovePeer(p->publicKey);
      continue;
    }
    {
      std::lock_guard lock(p->handshakeMu);
      if (!X25519(key, p->publicKey, p->hs.precomputedStaticStatic)) p->hs.precomputedStaticStatic.fill(0);
    }
    ExpireKeypairs(*p);
  }
  return {};
}

// Takes the keypairs out under keypairsMu and removes their indices after releasing it, so the two
// locks are not nested. Packets that name those indices then find no entry.
void WireGuardDevice::ExpireKeypairs(Peer& peer) {
  std::shared_ptr<Keypair> kps[3];
  {
    std::lock_guard lock(peer.keypairsMu);
    kps[0] = std::move(peer.previous);
    kps[1] = std::move(peer.current);
    kps[2] = std::move(peer.next);
  }
  for (auto& kp : kps)
    if (kp) RemoveIndex(kp->localIndex);
}

// ---- index table

uint32_t WireGuardDevice::NewIndex(const std::shared_ptr<Peer>& peer, std::shared_ptr<Keypair> kp) {
  std::lock_guard lock(indexMu_);
  for (;;) {
    uint32_t idx;
    RandomBytes({reinterpret_cast<uint8_t*>(&idx), sizeof idx});
    // 0 is reserved for no index, and an index in use is drawn again. Check and insertion share
    // one hold of the lock, so two callers cannot get the same index.
    if (idx == 0 || index_.count(idx)) continue;
    index_[idx] = IndexEntry{peer, std::move(kp)};
    return idx;
  }
}

void WireGuardDevice::SetIndexKeypair(uint32_t index, std::shared_ptr<Keypair> kp) {
  std::lock_guard lock(indexMu_);
  auto it = index_.find(index);
  // If the index was removed in the meantime nothing is added, so a peer removed during its
  // handshake does not return to the table.
  if (it != index_.end()) it->second.keypair = std::move(kp);
}

// The session a finished handshake derived, under its local index.
std::shared_ptr<Keypair> WireGuardDevice::InstallKeypair(const std::shared_ptr<Peer>& peer, const SessionKeys& keys,
                                                         bool initiator) {
  auto kp = std::make_shared<Keypair>();
  kp->send = keys.send;
  kp->recv = keys.recv;
  kp->created = clock_->Now();
  kp->isInitiator = initiator;
  kp->localIndex = keys.localIndex;
  kp->remoteIndex = keys.remoteIndex;
  kp->peer = peer;
  // Done last, so a lookup cannot find a half-filled keypair.
  SetIndexKeypair(kp->localIndex, kp);
  return kp;
}

void WireGuardDevice::RemoveIndex(uint32_t index) {
  std::lock_guard lock(indexMu_);
  index_.erase(index);
}

WireGuardDevice::IndexEntry WireGuardDevice::LookupIndex(uint32_t index) {
  std::lock_guard lock(indexMu_);
  auto it = index_.find(index);
  // Returns a copy whose pointers stay valid after the lock is gone; no match gives an empty
  // entry, so callers test peer.
  return it == index_.end() ? IndexEntry{} : it->second;
}

// ---- control task

void WireGuardDevice::ControlLoop() {
  for (;;) {
    auto item = controlQueue_.Recv();
    if (!item) return;
    if (item->kind == ControlItem::kHandshake) {
      HandleHandshake(*item);
    } else if (item->kind == ControlItem::kTimers) {
      // The exchange takes all fired bits at once, so of several items queued for a peer the first
      // does the work and later ones may find 0. A peer that no longer exists is skipped.
      if (auto p = item->peer.lock()) RunTimers(*p, p->firedTimers.exchange(0));
    }
    if (timerBacklog_.exchange(false)) {
      std::vector<std::shared_ptr<Peer>> peers;
      {
        std::shared_lock lock(peersMu);
        for (auto& [k, p] : peers_) peers.push_back(p);
      }
      for (auto& p : peers)
        if (uint32_t f = p->firedTimers.exchange(0)) RunTimers(*p, f);
    }
  }
}

void WireGuardDevice::HandleHandshake(ControlItem& item) {
  std::span<uint8_t> msg(item.msg);
  // Only the type is read here, so a queued message must already have the length its type calls
  // for.
  switch (LoadLE32(msg.data())) {
    case kMessageInitiation:
      HandleInitiation(msg, item.from);
      break;
    case kMessageResponse:
      HandleResponse(msg, item.from);
      break;
    case kMessageCookieReply:
      HandleCookieReply(msg);
      break;
    default:
      break;
  }
}

void WireGuardDevice::HandleCookieReply(std::span<uint8_t> msg) {
  auto entry = LookupIndex(LoadLE32(msg.data() + cookiereply::kReceiver));
  if (!entry.peer || !entry.peer->running) return;
  if (!entry.peer->cookies.ConsumeReply(msg.data(), clock_->Now())) counters.droppedInvalid++;
}

void WireGuardDevice::HandleInitiation(std::span<uint8_t> msg, const RemoteEndpoint& from) {
  // mac1 costs one keyed hash, so it comes before the cookie check and the far dearer public-key
  // work.
  if (!cookieChecker_.CheckMAC1(msg)) {
    counters.droppedInvalid++;
    return;
  }
  // Under load the sender must first show that it receives at its address: it gets a cookie and
  // has to retry with a mac2 made from it.
  if (UnderLoad() && !cookieChecker_.CheckMAC2(msg, from, clock_->Now())) {
    uint8_t reply[kCookieReplySize];
    cookieChecker_.CreateReply(msg, LoadLE32(msg.data() + initiation::kSender), from, clock_->Now(), reply);
    std::span<uint8_t> one[] = {std::span<uint8_t>(reply)};
    (void)bind_->Send(one, from);
    counters.cookiesSent++;
    return;
  }
  Identity self;
  {
    std::shared_lock lock(identityMu);
    // Working on a copy keeps identityMu free during the key exchange.
    self = identity_;
  }
  InitiationOpening opening;
  if (!OpenInitiation(self, msg.data(), opening)) {
    counters.droppedInvalid++;
    return;
  }
  // The opened message reveals the sender's static key, and only that tells which peer it is.
  auto peer = LookupPeer(opening.remoteStatic);
  if (!peer || !peer->running) {
    counters.droppedInvalid++;
    return;
  }
  uint8_t resp[kResponseSize];
  SessionKeys keys;
  {
    std::lock_guard lock(peer->handshakeMu);
    if (!FinishInitiation(peer->hs, opening, msg.data(), clock_->Now())) {
      counters.droppedInvalid++;
      return;
    }
    if (peer->hs.localIndex) RemoveIndex(peer->hs.localIndex);
    uint32_t idx = NewIndex(peer, nullptr);
    // The response carries the index, so it is registered before the response exists and must be
    // taken back if a step fails.
    if (!CreateResponse(peer->hs, idx, NewPrivateKey(), resp) || !DeriveSession(peer->hs, keys)) {
      RemoveIndex(idx);
      peer->hs.Clear();
      return;
    }
  }
  auto kp = InstallKeypair(peer, keys, false);
  std::shared_ptr<Keypair> dropped[2];
  {
    std::lock_guard lock(peer->keypairsMu);
    dropped[0] = std::move(peer->next);
    dropped[1] = std::move(peer->previous);
    // As responder we park the session in next and leave current untouched, since the initiator
    // has not yet shown that it holds the keys.
    peer->next = kp;
  }
  for (auto& d : dropped)
    if (d) RemoveIndex(d->localIndex);
  peer->SetEndpoint(from);
  peer->rxBytes += msg.size();
  peer->txBytes += sizeof resp;
  // The MACs cover the finished response, so resp must not change after this.
  peer->cookies.AddMACs(resp, clock_->Now());
  peer->lastHandshakeNanos = clock_->Wall().time_since_epoch().count();
  counters.handshakesCompleted++;
  // Timer events before the send: the answer to it may come back at once,
  // and its events must come after these.
  OnSessionDerived(*peer);
  OnAnyAuthenticatedPacketReceived(*peer);
  OnAnyAuthenticatedPacketTraversal(*peer);
  OnAnyAuthenticatedPacketSent(*peer);
  std::span<uint8_t> one[] = {std::span<uint8_t>(resp)};
  if (Error err = bind_->Send(one, from)) log_->Debug("send handshake response: ", err);
}

void WireGuardDevice::HandleResponse(std::span<uint8_t> msg, const RemoteEndpoint& from) {
  if (!cookieChecker_.CheckMAC1(msg)) {
    counters.droppedInvalid++;
    return;
  }
  if (UnderLoad() && !cookieChecker_.CheckMAC2(msg, from, clock_->Now())) {
    uint8_t reply[kCookieReplySize];
    cookieChecker_.CreateReply(msg, LoadLE32(msg.data() + response::kSender), from, clock_->Now(), reply);
    std::span<uint8_t> one[] = {std::span<uint8_t>(reply)};
    (void)bind_->Send(one, from);
    counters.cookiesSent++;
    return;
  }
  auto entry = LookupIndex(LoadLE32(msg.data() + response::kReceiver));
  // An entry that already has a keypair belongs to a finished handshake, so a repeated response
  // stops here.
  if (!entry.peer || entry.keypair || !entry.peer->running) {
    counters.droppedInvalid++;
    return;
  }
  auto& peer = entry.peer;
  Identity self;
  {
    std::shared_lock lock(identityMu);
    self = identity_;
  }
  SessionKeys keys;
  {
    std::lock_guard lock(peer->handshakeMu);
    // Compared again under the lock, because a newer handshake may have replaced the index since
    // the lookup.
    if (peer->hs.localIndex != LoadLE32(msg.data() + response::kReceiver) ||
        !ConsumeResponse(self, peer->hs, msg.data()) || !DeriveSession(peer->hs, keys)) {
      counters.droppedInvalid++;
      return;
    }
  }
  auto kp = InstallKeypair(peer, keys, true);
  std::shared_ptr<Keypair> dropped[2];
  {
    std::lock_guard lock(peer->keypairsMu);
    // As initiator we use the new session K at once. With previous P, current C and next N the
    // result is previous N and current K, and P and C are dropped; without N it is previous C and
    // current K, and only P goes.
    if (peer->next) {
      dropped[0] = std::move(peer->current);
      dropped[1] = std::move(peer->previous);
      peer->previous = std::move(peer->next);
    } else {
      dropped[0] = std::move(peer->previous);
      peer->previous = std::move(peer->current);
    }
    peer->current = kp;
  }
  for (auto& d : dropped)
    if (d) RemoveIndex(d->localIndex);
  peer->SetEndpoint(from);
  peer->rxBytes += msg.size();
  peer->lastHandshakeNanos = clock_->Wall().time_since_epoch().count();
  counters.handshakesCompleted++;
  OnHandshakeComplete(*peer);
  OnSessionDerived(*peer);
  OnAnyAuthenticatedPacketReceived(*peer);
  OnAnyAuthenticatedPacketTraversal(*peer);
  // The first transport message confirms the session to the responder.
  bool staged;
  {
    std::lock_guard lock(peer->stagedMu);
    staged = !peer->staged.empty();
  }
  // Something has to be sent even with no data waiting, so a keepalive takes its place.
  if (staged)
    SendStaged(*peer);
  else
    SendKeepalive(*peer);
}

}  // namespace velkor::transport::wireguard
