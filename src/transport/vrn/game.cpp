/*
 * Builds and tunes game pipe sessions and makes their priming and ping traffic. Protocol state is
 * touched inside WithVrn callbacks, and PingFrameLocked expects to be called from within one.
 * PingPipeSession and PingFrame share it and differ only in who sends the frame.
 */
#include "transport/vrn/game.h"

#include <algorithm>

#include "transport/vrn/snmp.h"

namespace velkor::transport::vrn {

const Socksaddr& PipeAddr() {
  static const Socksaddr addr{{}, 0, std::string(kPipeAddrName)};
  return addr;
}

void Apply(const PipeTuning& t, UDPSession& s) {
  s.SetNoDelay(t.NoDelay ? 1 : 0, std::clamp(t.IntervalMs, 10, 100), std::clamp(t.FastResend, 0, 5), 1);
  int w = std::clamp(t.Window, 32, 1024);
  s.SetWindowSize(w, w);
  s.SetACKNoDelay(t.AckNoDelay);
}

std::shared_ptr<UDPSession> NewGamePipeSessionTuned(uint32_t conv, std::shared_ptr<common::network::PacketConn> conn,
                                                    int mtu, const PipeTuning& tuning, bool noDeadLink, bool fed,
                                                    common::ioloop::Loop* loop) {
  // The loop is used only by a fed session; the other branch ignores it.
  auto s = fed ? UDPSession::NewFed(conv, std::move(conn), PipeAddr(), loop)
               : NewUDPSession(conv, std::move(conn), false, PipeAddr());
  Apply(tuning, *s);
  if (noDeadLink) s->SetDeadLink(0);
  if (!s->SetMtu(mtu > 0 ? mtu : static_cast<int>(kMtuDefault))) s->SetMtu(static_cast<int>(kMtuDefault));
  return s;
}

void PrimePipeSession(UDPSession* s) {
  if (!s) return;
  s->WithVrn([](Vrn& v) {
    // Set before the flush so that this same flush can carry the ask.
    v.probe |= kAskSend;
    v.Flush(CurrentMs(), FlushKind::kFull);
    return 0;
  });
}

std::optional<PingFrameResult> PingFrameLocked(Vrn& v, uint32_t now) {
  if (v.state != 0) return std::nullopt;
  PingFrameResult r;
  r.frame.resize(kOverhead);
  r.ts = now;
  // An empty push numbered just below snd_una takes no new sequence number; with snd_una at 0 the
  // number wraps to 0xFFFFFFFF.
  SegmentHeader{v.conv, kCmdPush, 0, v.WndUnused(), now, v.snd_una - 1, v.rcv_nxt, 0}.Encode(r.frame.data());
  // Counted when built, so a frame from PingFrame counts even if the caller drops it.
  Add(DefaultSnmp().OutSegs);
  return r;
}

std::pair<uint32_t, bool> PingPipeSession(UDPSession* s) {
  if (!s) return {0, false};
  return s->WithVrn([s](Vrn& v) -> std::pair<uint32_t, bool> {
    // Tested before the frame is built, so a session without an output does not raise the counter.
    if (!v.output) return {0, false};
    auto r = PingFrameLocked(v, CurrentMs());
    if (!r) return {0, false};
    v.output(r->frame.data(), r->frame.size());
    return {r->ts, true};
  });
}

std::optional<PingFrameResult> PingFrame(UDPSession* s) {
  if (!s) return std::nullopt;
  return s->WithVrn([](Vrn& v) { return PingFrameLocked(v, CurrentMs()); });
}

}  // namespace velkor::transport::vrn
