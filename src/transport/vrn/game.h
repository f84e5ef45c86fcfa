// Game pipes: the session the tunnel makes per game connection, with its
// tuning, priming and ping frames. A game pipe has no FEC, cipher or
// listener, does not own its packet connection, and names its peer with the
// pipe address, which the connection underneath must report as the source of
// every datagram.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "transport/vrn/session.h"

namespace velkor::transport::vrn {

inline constexpr std::string_view kPipeAddrName = "velkor-pipe";
// The placeholder peer address of every game pipe: its text is "velkor-pipe".
const Socksaddr& PipeAddr();

struct PipeTuning {
  int IntervalMs = 40;  // clamped to 10..100
  int FastResend = 1;   // clamped to 0..5
  bool AckNoDelay = true;
  bool NoDelay = true;
  int Window = 256;     // clamped to 32..1,024
};

// No-delay values (congestion window always off), windows and ack mode.
void Apply(const PipeTuning& t, UDPSession& s);

// A tuned game pipe over conn; mtu <= 0 means 1,400, a refused size keeps 1,400.
// fed: no read task; the owner hands it each datagram (UDPSession::Feed),
// and with a loop its ticks run there.
std::shared_ptr<UDPSession> NewGamePipeSessionTuned(uint32_t conv, std::shared_ptr<common::network::PacketConn> conn,
                                                    int mtu, const PipeTuning& tuning, bool noDeadLink,
                                                    bool fed = false, common::ioloop::Loop* loop = nullptr);

// Sends a window ask at once, so a datagram crosses in each direction.
void PrimePipeSession(UDPSession* s);

struct PingFrameResult {
  std::vector<uint8_t> frame;  // 24 bytes
  uint32_t ts = 0;
};
// A ping frame of the block, or none once the block is dead; counts one OutSegs.
std::optional<PingFrameResult> PingFrameLocked(Vrn& v, uint32_t now);
// Sends a ping frame through the pipe's own send path; (ts, sent).
std::pair<uint32_t, bool> PingPipeSession(UDPSession* s);
// Builds a ping frame for the caller to send itself.
std::optional<PingFrameResult> PingFrame(UDPSession* s);

}  // namespace velkor::transport::vrn
