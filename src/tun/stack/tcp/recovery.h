// Loss-recovery state of one connection, kept apart from the rest of the
// control block: SACK recovery (RFC 6675) with lost-retransmission
// detection, proportional rate reduction (RFC 6937), and what undoing a
// needless time-out takes. The steps that use it are in recovery.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "tun/stack/tcp/sack.h"
#include "tun/stack/tcp/seq.h"

namespace velkor::tun::stack::tcp {

struct Recovery {
  Scoreboard scoreboard;
  Seq recover = 0;   // RecoveryPoint: snd_max when recovery began
  Seq high_rxt = 0;  // end of the highest hole retransmitted
  uint32_t dupacks = 0;
  // Unsacked data below lost_edge is lost. Every retransmission of the
  // episode is kept in sequence order with the send edge (snd_max) when it
  // left: once the peer SACKs data at or beyond that edge, first sent after
  // it, and still lacks the retransmission, it was lost as well and goes
  // again without waiting for a time-out.
  struct Rxt {
    Seq start, end, mark;
    bool lost;
  };
  std::vector<Rxt> rxts;
  Seq lost_edge = 0;
  std::optional<Seq> rescue_rxt;  // RescueRxt: one tail resend per episode
  bool fast_rxt_due = false;      // the first resend ignores the window
  bool after_rto = false;         // no fast recovery until recover is acked
  // Proportional rate reduction.
  uint64_t prr_delivered = 0;
  uint64_t prr_out = 0;
  uint64_t recover_fs = 0;
  // Spurious time-outs: the window before the first time-out of a series,
  // and the first resend after it. The ACK that covers the resend shows it
  // was not needed when it echoes an older timestamp than the resend's
  // (RFC 3522) or reports the resend as a duplicate (D-SACK, RFC 3708).
  uint64_t undo_cwnd = 0;
  uint64_t undo_ssthresh = 0;
  bool rto_rxt_pending = false;
  struct RtoResend {
    std::optional<uint32_t> ts;
    Seq start, end;
  };
  std::optional<RtoResend> rto_rxt;
  uint64_t spurious_timeouts = 0;
  uint64_t lost_retransmits = 0;
};

}  // namespace velkor::tun::stack::tcp
