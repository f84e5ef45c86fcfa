// The receive path. Each receiver task owns a batch of datagram buffers;
// transport messages are opened in place (the plain packet then starts at
// offset kTransportHeaderSize), checked against the counter window (under
// the session's replayMu, after the tag proved them) and against the
// sender's allowed IPs, and written to the TUN device as one batch.
// Handshake messages are copied to the control task's queue.
#include <cstring>

#include "common/exceptions/exceptions.h"
#include "runtime/task.h"
#include "transport/wireguard/device.h"

namespace velkor::transport::wireguard {

namespace {
constexpr size_t kDatagramSize = 65536;
constexpr size_t kMaxReceiveBatch = 32;
// Batches further apart than this count as sparse traffic.
constexpr auto kSparseArrivalGap = std::chrono::microseconds(200);
}  // namespace

// Receiving and writing to the TUN device run on two tasks over a few
// groups of datagram buffers: this task fills a group and opens its
// messages in place, the writer writes the group's packets and hands the
// group back. After a pause, with nothing in flight, this task writes the
// group itself.
void WireGuardDevice::Receiver(ReceiveFunc fn) {
  constexpr size_t kGroups = 4;
  size_t batch = std::max<size_t>(1, std::min(bind_->BatchSize(), kMaxReceiveBatch));
  struct Group {
    std::unique_ptr<uint8_t[]> storage;  // batch buffers of kDatagramSize, touched only as written
    std::vector<std::span<uint8_t>> toTun;
  };
  std::vector<Group> groups(kGroups);
  for (auto& g : groups) {
    g.storage.reset(new uint8_t[batch * kDatagramSize]);
    g.toTun.reserve(batch);
  }
  runtime::Chan<uint32_t> free(kGroups), ready(kGroups);
  for (uint32_t i = 0; i < kGroups; i++) (void)free.TrySend(i);
  std::atomic<size_t> inflight{0};
  auto write = [&](Group& g) {
    auto w = tun_->Write(g.toTun, kTransportHeaderSize);
    if (!w.Ok() && !closed_) log_->Error("write to tun: ", w.Err());
  };
  runtime::Task writer = runtime::Task::Spawn(
      [&] {
        for (;;) {
          auto id = ready.Recv();
          if (!id) return;
          write(groups[*id]);
          (void)free.TrySend(*id);
          inflight.fetch_sub(1, std::memory_order_release);
        }
      },
      {.name = "wg-tun-write"});

  std::vector<std::span<uint8_t>> bufs(batch);
  std::vector<size_t> sizes(batch);
  std::vector<RemoteEndpoint> eps(batch);
  auto last = std::chrono::steady_clock::time_point{};
  for (;;) {
    auto id = free.Recv();
    if (!id) break;
    Group& g = groups[*id];
    for (size_t i = 0; i < batch; i++) bufs[i] = {g.storage.get() + i * kDatagramSize, kDatagramSize};
    auto r = fn(bufs, sizes, eps);
    if (!r.Ok()) {
      if (!closed_ && up_ && !common::exceptions::IsClosed(r.Err())) log_->Debug("receive: ", r.Err());
      break;
    }
    g.toTun.clear();
    for (size_t i = 0; i < r.Value(); i++) {
      std::span<uint8_t> msg(bufs[i].data(), sizes[i]);
      ssize_t n = ReceiveDatagram(msg, eps[i], false);
      if (n > 0) g.toTun.push_back(std::span<uint8_t>(bufs[i].data(), kTransportHeaderSize + n));
    }
    auto now = std::chrono::steady_clock::now();
    bool sparse = now - last > kSparseArrivalGap;
    last = now;
    if (g.toTun.empty() || (sparse && inflight.load(std::memory_order_acquire) == 0)) {
      if (!g.toTun.empty()) write(g);
      (void)free.TrySend(*id);
      continue;
    }
    inflight.fetch_add(1, std::memory_order_relaxed);
    (void)ready.TrySend(*id);
  }
  ready.Close();
  writer.Join();
}

ssize_t WireGuardDevice::ReceiveDatagram(std::span<uint8_t> msg, const RemoteEndpoint& from, bool inlineHandshake) {
  if (msg.size() < 4) {
    counters.droppedShort++;
    return -1;
  }
  uint32_t type = LoadLE32(msg.data());
  if (type == kMessageTransport) {
    if (msg.size() < kTransportMinSize) {
      counters.droppedShort++;
      return -1;
    }
    std::shared_ptr<Peer> peer;
    return ReceiveTransport(msg, from, peer);
  }
  size_t want = type == kMessageInitiation    ? kInitiationSize
                : type == kMessageResponse    ? kResponseSize
                : type == kMessageCookieReply ? kCookieReplySize
                                              : 0;
  if (!want || msg.size() != want) {
    counters.droppedInvalid++;
    return -1;
  }
  ControlItem item;
  item.kind = ControlItem::kHandshake;
  item.msg.assign(msg.begin(), msg.end());
  item.from = from;
  if (inlineHandshake)
    HandleHandshake(item);
  else if (!controlQueue_.TrySend(item))
    counters.droppedInvalid++;
  return -1;
}

ssize_t WireGuardDevice::ReceiveTransport(std::span<uint8_t> msg, const RemoteEndpoint& from, std::shared_ptr<Peer>& peerOut) {
  auto entry = LookupIndex(LoadLE32(msg.data() + transport::kReceiver));
  if (!entry.keypair || !entry.peer) {
    counters.droppedNoSession++;
    return -1;
  }
  Keypair& kp = *entry.keypair;
  Peer& peer = *entry.peer;
  runtime::MonoTime now = clock_->Now();
  uint64_t counter = LoadLE64(msg.data() + transport::kCounter);
  if (now - kp.created >= kRejectAfterTime || counter >= kRejectAfterMessages) {
    counters.droppedNoSession++;
    return -1;
  }
  std::span<uint8_t> sealed = msg.subspan(kTransportHeaderSize);
  if (!Open(kp.recv, counter, sealed, {}, sealed)) {
    counters.droppedInvalid++;
    return -1;
  }
  {
    std::lock_guard lock(kp.replayMu);
    if (!kp.replay.Validate(counter, kRejectAfterMessages)) {
      counters.droppedReplay++;
      return -1;
    }
  }
  // The first message on the responder's new session confirms it.
  std::shared_ptr<Keypair> dropped;
  bool rotated = false;
  {
    std::lock_guard lock(peer.keypairsMu);
    if (peer.next == entry.keypair) {
      dropped = std::move(peer.previous);
      peer.previous = std::move(peer.current);
      peer.current = std::move(peer.next);
      rotated = true;
    }
  }
  if (dropped) RemoveIndex(dropped->localIndex);
  {
    std::lock_guard lock(peer.endpointMu);
    if (!peer.endpoint || !(*peer.endpoint == from)) peer.endpoint = from;
  }
  peer.rxBytes += msg.size();
  OnAnyAuthenticatedPacketReceived(peer);
  OnAnyAuthenticatedPacketTraversal(peer);
  if (rotated) {
    bool staged;
    {
      std::lock_guard lock(peer.stagedMu);
      staged = !peer.staged.empty();
    }
    if (staged) SendStaged(peer);
  }
  // An initiator whose session nears its end starts the next one in time.
  if (kp.isInitiator && now - kp.created > kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout &&
      !peer.sentLastMinuteHandshake.exchange(true)) {
    if (peer.Current() == entry.keypair) SendInitiation(peer, false);
  }

  size_t plain = sealed.size() - kTagSize;
  if (plain == 0) return 0;  // keepalive
  const uint8_t* p = sealed.data();
  size_t total;
  std::span<const uint8_t> src;
  if ((p[0] >> 4) == 4 && plain >= 20) {
    total = size_t(p[2]) << 8 | p[3];
    src = {p + 12, 4};
    if (total < 20) total = 0;
  } else if ((p[0] >> 4) == 6 && plain >= 40) {
    total = 40 + (size_t(p[4]) << 8 | p[5]);
    src = {p + 8, 16};
  } else {
    counters.droppedInvalid++;
    return -1;
  }
  if (total == 0 || total > plain) {
    counters.droppedInvalid++;
    return -1;
  }
  {
    std::shared_lock lock(peersMu);
    if (allowedIPs_.Lookup(src.data(), src.size()) != &peer) {
      counters.droppedSource++;
      return -1;
    }
  }
  OnDataReceived(peer);
  peerOut = entry.peer;
  return static_cast<ssize_t>(total);
}

}  // namespace velkor::transport::wireguard
