/*
 * Turns protocol events into armed or stopped timers, and expiries into handshakes, keepalives and
 * key erasure. The On... functions go through Mod and Del, which keep each timer's pending flag in
 * step with it. An expiry does no work on the clock's thread: it sets a bit in the peer's
 * firedTimers and posts the peer, and RunTimers later acts on the bits it is given. InitTimers
 * must come before a timer can be armed, and nothing is armed while the peer isn't running.
 */
#include "transport/wireguard/timers.h"

#include "transport/wireguard/device.h"

namespace velkor::transport::wireguard {

namespace {

// Spreads retries over 0 to 333 ms, so that two peers don't keep starting handshakes at the same
// moment; r = 1000 gives 332 ms.
runtime::Duration Jitter() {
  uint32_t r;
  RandomBytes({reinterpret_cast<uint8_t*>(&r), sizeof r});
  return std::chrono::milliseconds(r % 334);
}

void Mod(Peer& peer, TimerKind kind, runtime::Duration d) {
  if (!peer.running) return;
  auto& t = peer.timers[kind];
  if (!t.timer) return;
  // Set before Reset: a very short timer could otherwise expire first, and its cleared flag would
  // be overwritten with true.
  t.pending = true;
  t.timer->Reset(d);
}

// Works on a stopped peer too, unlike Mod, so StopTimers may run after running is cleared. It
// doesn't take back a bit already set in firedTimers.
void Del(Peer& peer, TimerKind kind) {
  auto& t = peer.timers[kind];
  if (!t.timer) return;
  t.pending = false;
  t.timer->Stop();
}

void MakeTimers(Peer& peer, const std::weak_ptr<WireGuardDevice>& device) {
  // The peer owns its timers, so a strong reference in the callback would keep the peer alive
  // through itself.
  std::weak_ptr<Peer> weak = peer.weak_from_this();
  for (int k = 0; k < kTimerCount; k++) {
    auto& t = peer.timers[k];
    // Brief, as the clock asks: mark the expiry and wake the control task.
    t.timer = runtime::Timer::AfterFunc(peer.device.Clock(), std::chrono::hours(24 * 365), [weak, device, k] {
      auto d = device.lock();
      auto p = weak.lock();
      if (!d || !p) return;
      // Cleared before the post, so RunTimers sees the timer as idle and may arm it again. The
      // bits are or-ed in, so expiries of several timers before the task runs all survive.
      p->timers[k].pending = false;
      p->firedTimers.fetch_or(1u << k);
      d->PostTimers(p);
    });
    // AfterFunc starts the timer at once; the year-long delay only keeps it from firing before
    // this stop.
    t.timer->Stop();
  }
}

}  // namespace

void InitTimers(Peer& peer, const std::weak_ptr<WireGuardDevice>& device) {
  std::call_once(peer.timersMade, [&] { MakeTimers(peer, device); });
}

void StopTimers(Peer& peer) {
  for (int k = 0; k < kTimerCount; k++) Del(peer, static_cast<TimerKind>(k));
}

bool TimerPending(Peer& peer, TimerKind kind) { return peer.timers[kind].pending.load(); }

void OnHandshakeInitiated(Peer& peer) { Mod(peer, kTimerRetransmitHandshake, kRekeyTimeout + Jitter()); }

void OnHandshakeComplete(Peer& peer) {
  Del(peer, kTimerRetransmitHandshake);
  peer.handshakeAttempts = 0;
  peer.sentLastMinuteHandshake = false;
}

void OnSessionDerived(Peer& peer) { Mod(peer, kTimerZeroKeyMaterial, kRejectAfterTime * 3); }

// A pending timer is left alone, so the wait counts from the first unanswered packet; restarting
// it on each send would let steady traffic postpone the new handshake forever.
void OnDataSent(Peer& peer) {
  if (!TimerPending(peer, kTimerNewHandshake))
    Mod(peer, kTimerNewHandshake, kKeepaliveTimeout + kRekeyTimeout + Jitter());
}

// The first packet starts the wait for a keepalive. More data during that wait only sets the flag,
// which makes RunTimers arm one further round.
void OnDataReceived(Peer& peer) {
  if (!TimerPending(peer, kTimerSendKeepalive))
    Mod(peer, kTimerSendKeepalive, kKeepaliveTimeout);
  else
    peer.needAnotherKeepalive = true;
}

// Whatever was sent already tells the other side we are alive, so the passive keepalive is no
// longer needed.
void OnAnyAuthenticatedPacketSent(Peer& peer) {
  if (TimerPending(peer, kTimerSendKeepalive)) Del(peer, kTimerSendKeepalive);
}

void OnAnyAuthenticatedPacketReceived(Peer& peer) {
  if (TimerPending(peer, kTimerNewHandshake)) Del(peer, kTimerNewHandshake);
}

void OnAnyAuthenticatedPacketTraversal(Peer& peer) {
  if (uint16_t s = peer.persistentKeepaliveInterval.load()) Mod(peer, kTimerPersistentKeepalive, std::chrono::seconds(s));
}

void WireGuardDevice::RunTimers(Peer& peer, uint32_t fired) {
  if (!peer.running) return;
  if (fired & (1u << kTimerRetransmitHandshake)) {
    // With a limit of 2, retries go out at counts 0, 1 and 2; with the first initiation that makes
    // 4 attempts, hence the + 2 in the log.
    if (peer.handshakeAttempts.load() > kMaxTimerHandshakes) {
      log_->Debug("handshake did not complete after ", kMaxTimerHandshakes + 2, " attempts, giving up");
      Del(peer, kTimerSendKeepalive);
      {
        std::lock_guard lock(peer.stagedMu);
        peer.staged.clear();
      }
      // An erasure already under way keeps its earlier deadline.
      if (!TimerPending(peer, kTimerZeroKeyMaterial)) Mod(peer, kTimerZeroKeyMaterial, kRejectAfterTime * 3);
    } else {
      peer.handshakeAttempts++;
      SendInitiation(peer, true);
    }
  }
  if (fired & (1u << kTimerSendKeepalive)) {
    SendKeepalive(peer);
    if (peer.needAnotherKeepalive.exchange(false)) Mod(peer, kTimerSendKeepalive, kKeepaliveTimeout);
  }
  if (fired & (1u << kTimerNewHandshake)) SendInitiation(peer, false);
  if (fired & (1u << kTimerZeroKeyMaterial)) {
    ExpireKeypairs(peer);
    std::lock_guard lock(peer.handshakeMu);
    // The index is removed while the handshake state still names it; zero means none is
    // registered.
    if (peer.hs.localIndex) RemoveIndex(peer.hs.localIndex);
    peer.hs.Clear();
  }
  if (fired & (1u << kTimerPersistentKeepalive)) {
    // Read again, since the interval may have been set to zero after the timer was armed.
    if (peer.persistentKeepaliveInterval.load()) SendKeepalive(peer);
  }
}

}  // namespace velkor::transport::wireguard
