// The send path. The TUN reader reads a batch into its own buffers, each
// packet at offset kTransportHeaderSize so that the header, padding and tag
// are written around it in place; packets for one peer go to the bind as
// one batch. Packets without a usable session are copied to the peer's
// staged queue (bounded) and a handshake starts; the control task sends
// them when the session exists. keypairsMu is held only to take the
// current session; the nonce is an atomic counter.
#include <cstring>

#include "common/exceptions/exceptions.h"
#include "runtime/task.h"
#include "transport/wireguard/device.h"

namespace velkor::transport::wireguard {

namespace {

constexpr size_t kMaxPacket = 65535;
// Packets further apart than this count as sparse traffic.
constexpr auto kSparseGap = std::chrono::microseconds(200);
constexpr size_t kBufferSize = kTransportHeaderSize + kMaxPacket + 16 + kTagSize;

// The destination address of an IP packet, or empty when it is too short.
std::span<const uint8_t> Destination(std::span<const uint8_t> pkt) {
  if (pkt.empty()) return {};
  uint8_t version = pkt[0] >> 4;
  if (version == 4 && pkt.size() >= 20) return pkt.subspan(16, 4);
  if (version == 6 && pkt.size() >= 40) return pkt.subspan(24, 16);
  return {};
}

}  // namespace

std::shared_ptr<Keypair> WireGuardDevice::SendableKeypair(Peer& peer) {
  auto kp = peer.Current();
  if (!kp) return nullptr;
  if (clock_->Now() - kp->created >= kRejectAfterTime || kp->sendNonce.load() >= kRejectAfterMessages) return nullptr;
  return kp;
}

size_t WireGuardDevice::SealInPlace(Peer& peer, Keypair& kp, std::span<uint8_t> buf, size_t n) {
  uint64_t nonce = kp.sendNonce.fetch_add(1);
  if (nonce >= kRejectAfterMessages) return 0;
  // Pad to 16 bytes, but never beyond the MTU.
  size_t padded = (n + 15) & ~size_t(15);
  uint32_t mtu = tun_->MTU();
  if (mtu && padded > mtu) padded = n > mtu ? n : mtu;
  uint8_t* p = buf.data();
  std::memset(p + kTransportHeaderSize + n, 0, padded - n);
  StoreLE32(p, kMessageTransport);
  StoreLE32(p + transport::kReceiver, kp.remoteIndex);
  StoreLE64(p + transport::kCounter, nonce);
  std::span<uint8_t> plain(p + kTransportHeaderSize, padded);
  Seal(kp.send, nonce, plain, {}, {p + kTransportHeaderSize, padded + kTagSize});
  return kTransportHeaderSize + padded + kTagSize;
}

bool WireGuardDevice::SendBuffers(Peer& peer, std::span<std::span<uint8_t>> bufs, bool data) {
  auto ep = peer.GetEndpoint();
  if (!ep) return false;
  uint64_t total = 0;
  for (auto& b : bufs) total += b.size();
  // Timer events before the send, as a reply may be handled at once.
  OnAnyAuthenticatedPacketTraversal(peer);
  OnAnyAuthenticatedPacketSent(peer);
  if (data) OnDataSent(peer);
  Error err = bind_->Send(bufs, *ep);
  if (err) {
    log_->Debug("send to ", ep->String(), ": ", err);
    return false;
  }
  peer.txBytes += total;
  return true;
}

void WireGuardDevice::SendInitiation(Peer& peer, bool isRetry) {
  if (!peer.running) return;
  if (!isRetry) peer.handshakeAttempts = 0;
  runtime::MonoTime now = clock_->Now();
  {
    std::lock_guard lock(peer.lastSentMu);
    if (peer.lastSentHandshake && now - *peer.lastSentHandshake < kRekeyTimeout) return;
    peer.lastSentHandshake = now;
  }
  Identity self;
  {
    std::shared_lock lock(identityMu);
    self = identity_;
  }
  uint8_t msg[kInitiationSize];
  {
    std::lock_guard lock(peer.handshakeMu);
    if (peer.hs.localIndex) RemoveIndex(peer.hs.localIndex);
    uint32_t idx = NewIndex(peer.shared_from_this(), nullptr);
    if (!CreateInitiation(self, peer.hs, idx, TAI64N(clock_->Wall()), NewPrivateKey(), msg)) {
      RemoveIndex(idx);
      peer.hs.Clear();
      return;
    }
  }
  peer.cookies.AddMACs(msg, now);
  OnHandshakeInitiated(peer);
  auto ep = peer.GetEndpoint();
  if (!ep) return;
  OnAnyAuthenticatedPacketTraversal(peer);
  OnAnyAuthenticatedPacketSent(peer);
  std::span<uint8_t> one[] = {std::span<uint8_t>(msg)};
  if (Error err = bind_->Send(one, *ep)) log_->Debug("send handshake initiation to ", ep->String(), ": ", err);
  peer.txBytes += sizeof msg;
}

void WireGuardDevice::SendKeepalive(Peer& peer) {
  {
    std::lock_guard lock(peer.stagedMu);
    if (!peer.staged.empty()) {
      // Staged packets confirm the session as well as a keepalive would.
      goto staged;
    }
  }
  {
    auto kp = SendableKeypair(peer);
    if (!kp) {
      SendInitiation(peer, false);
      return;
    }
    uint8_t buf[kTransportHeaderSize + kTagSize];
    size_t n = SealInPlace(peer, *kp, buf, 0);
    if (!n) return;
    std::span<uint8_t> one[] = {std::span<uint8_t>(buf, n)};
    SendBuffers(peer, one, false);
    return;
  }
staged:
  SendStaged(peer);
}

void WireGuardDevice::StagePacket(Peer& peer, std::span<const uint8_t> packet) {
  std::lock_guard lock(peer.stagedMu);
  if (peer.staged.size() >= kMaxStagedPackets) peer.staged.pop_front();
  peer.staged.emplace_back(packet.begin(), packet.end());
}

void WireGuardDevice::SendStaged(Peer& peer) {
  auto kp = SendableKeypair(peer);
  if (!kp) {
    SendInitiation(peer, false);
    return;
  }
  std::deque<std::vector<uint8_t>> packets;
  {
    std::lock_guard lock(peer.stagedMu);
    packets.swap(peer.staged);
  }
  std::vector<uint8_t> buf;
  for (auto& pkt : packets) {
    buf.resize(kTransportHeaderSize + pkt.size() + 16 + kTagSize);
    std::memcpy(buf.data() + kTransportHeaderSize, pkt.data(), pkt.size());
    size_t n = SealInPlace(peer, *kp, buf, pkt.size());
    if (!n) {
      StagePacket(peer, pkt);
      continue;
    }
    std::span<uint8_t> one[] = {std::span<uint8_t>(buf.data(), n)};
    SendBuffers(peer, one, !pkt.empty());
  }
}

// Encrypts the plain packets of bufs (each at offset kTransportHeaderSize,
// sizes[i] long, room for padding and tag behind it) and sends them, one
// bind call per run of packets for the same peer.
static void SendBatch(WireGuardDevice& d, std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes,
                      std::vector<std::span<uint8_t>>& out) {
  std::shared_ptr<Peer> runPeer;
  std::shared_ptr<Keypair> runKp;
  bool rekey = false;
  auto flush = [&] {
    if (runPeer && !out.empty()) {
      d.SendBuffers(*runPeer, out, true);
      if (rekey) d.SendInitiation(*runPeer, false);
    }
    out.clear();
    rekey = false;
  };
  for (size_t i = 0; i < bufs.size(); i++) {
    std::span<const uint8_t> pkt(bufs[i].data() + kTransportHeaderSize, sizes[i]);
    auto dst = Destination(pkt);
    if (dst.empty()) {
      d.counters.droppedShort++;
      continue;
    }
    std::shared_ptr<Peer> peer;
    {
      std::shared_lock lock(d.peersMu);
      Peer* p = d.allowedIPs_.Lookup(dst.data(), dst.size());
      if (p) peer = p->shared_from_this();
    }
    if (!peer || !peer->running) {
      d.counters.droppedNoPeer++;
      continue;
    }
    if (peer != runPeer) {
      flush();
      runPeer = peer;
      runKp = d.SendableKeypair(*peer);
    }
    size_t n = runKp ? d.SealInPlace(*peer, *runKp, bufs[i], sizes[i]) : 0;
    if (!n) {
      d.StagePacket(*peer, pkt);
      d.SendInitiation(*peer, false);
      continue;
    }
    if (runKp->isInitiator && !rekey) {
      rekey = runKp->sendNonce.load() > kRekeyAfterMessages ||
              d.Clock().Now() - runKp->created > kRekeyAfterTime;
    }
    out.push_back(bufs[i].first(n));
  }
  flush();
}

// Two stages on two tasks: this one reads packets into slots of one arena;
// the encrypter takes whatever is ready (up to a bind batch), encrypts it
// and sends it with one call per run of packets to a peer. Slots go back
// and forth over two channels, so nothing is allocated per packet. When
// a packet comes after a pause and nothing is in flight, the reader sends
// it itself, which spares sparse traffic the hand-over; order holds, as
// only the reader adds to the flight.
void WireGuardDevice::TunReader() {
  constexpr size_t kSlots = 128, kSendBatch = 32;
  uint32_t mtu = tun_->MTU();
  size_t payload = mtu ? std::max<size_t>(mtu, 1500) : kMaxPacket;
  size_t slotSize = kTransportHeaderSize + payload + 16 + kTagSize;
  std::vector<uint8_t> arena(kSlots * slotSize);
  std::vector<size_t> sizes(kSlots);
  runtime::Chan<uint32_t> free(kSlots), ready(kSlots);
  std::atomic<size_t> inflight{0};
  for (uint32_t i = 0; i < kSlots; i++) (void)free.TrySend(i);
  auto slot = [&](uint32_t i) { return std::span<uint8_t>(arena.data() + i * slotSize, slotSize); };

  runtime::Task encrypter = runtime::Task::Spawn(
      [&] {
        std::vector<uint32_t> ids;
        std::vector<std::span<uint8_t>> bufs;
        std::vector<size_t> lens;
        std::vector<std::span<uint8_t>> sendBufs;
        sendBufs.reserve(kSendBatch);
        for (;;) {
          auto first = ready.Recv();
          if (!first) return;
          ids.assign(1, *first);
          while (ids.size() < kSendBatch) {
            auto more = ready.TryRecv();
            if (!more) break;
            ids.push_back(*more);
          }
          bufs.clear();
          lens.clear();
          for (uint32_t id : ids) {
            bufs.push_back(slot(id));
            lens.push_back(sizes[id]);
          }
          if (up_) SendBatch(*this, bufs, lens, sendBufs);
          for (uint32_t id : ids) (void)free.TrySend(id);
          inflight.fetch_sub(ids.size(), std::memory_order_release);
        }
      },
      {.name = "wg-encrypt"});

  int failures = 0;
  size_t one = 0;
  std::vector<std::span<uint8_t>> inlineOut;
  inlineOut.reserve(1);
  auto last = std::chrono::steady_clock::time_point{};
  for (;;) {
    auto id = free.Recv();
    if (!id) break;
    // Room after the packet stays for padding and the tag.
    std::span<uint8_t> readBufs[] = {slot(*id).first(slotSize - 16 - kTagSize)};
    auto r = tun_->Read(readBufs, std::span<size_t>(&one, 1), kTransportHeaderSize);
    if (!r.Ok()) {
      (void)free.TrySend(*id);
      if (closed_ || common::exceptions::IsClosed(r.Err())) break;
      if (common::exceptions::Is(r.Err(), common::exceptions::ErrShortBuffer())) {
        counters.droppedShort++;  // larger than the MTU allows: dropped, never cut
        continue;
      }
      log_->Error("read from tun: ", r.Err());
      // A device that keeps failing is gone; do not spin on it.
      if (++failures >= 16) break;
      continue;
    }
    failures = 0;
    if (!r.Value() || !up_) {
      (void)free.TrySend(*id);
      continue;
    }
    // Sparse traffic (the last packet a while ago) with nothing in flight
    // is sent at once; dense traffic goes through the encrypter.
    auto now = std::chrono::steady_clock::now();
    bool sparse = now - last > kSparseGap;
    last = now;
    if (sparse && inflight.load(std::memory_order_acquire) == 0) {
      std::span<uint8_t> bufs[] = {slot(*id)};
      SendBatch(*this, bufs, std::span<size_t>(&one, 1), inlineOut);
      (void)free.TrySend(*id);
      continue;
    }
    sizes[*id] = one;
    inflight.fetch_add(1, std::memory_order_relaxed);
    (void)ready.TrySend(*id);
  }
  ready.Close();
  encrypter.Join();
}

void WireGuardDevice::InputPackets(std::span<const std::span<const uint8_t>> packets) {
  thread_local std::vector<uint8_t> storage;
  thread_local std::vector<std::span<uint8_t>> out;
  if (!up_) return;
  for (auto pkt : packets) {
    if (pkt.size() > kMaxPacket) {
      counters.droppedShort++;
      continue;
    }
    storage.resize(kBufferSize);
    std::memcpy(storage.data() + kTransportHeaderSize, pkt.data(), pkt.size());
    std::span<uint8_t> one[] = {std::span<uint8_t>(storage)};
    size_t size = pkt.size();
    SendBatch(*this, one, std::span<size_t>(&size, 1), out);
  }
}

}  // namespace velkor::transport::wireguard
