// The TCP control block: one connection's protocol state without I/O. The
// driver feeds it received segments (Input) and user calls, then calls Poll,
// which runs due timers and hands every segment to send to the sink; PollAt
// gives the next instant Poll must run. Time is a monotonic duration since
// an arbitrary epoch. The block is not thread-safe: its driver serialises.
//
// Files by concern: tcb.cpp (set-up and user calls), input.cpp (segment
// arrival), output.cpp (what to send), recovery.cpp (loss recovery, its
// state in recovery.h), timers.cpp (the only place that arms and fires
// timers).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/exceptions/error.h"
#include "tun/stack/tcp/byte_queue.h"
#include "tun/stack/tcp/recv_queue.h"
#include "tun/stack/tcp/congestion.h"
#include "tun/stack/tcp/reassembly.h"
#include "tun/stack/tcp/recovery.h"
#include "tun/stack/tcp/rtt.h"
#include "tun/stack/tcp/sack.h"
#include "tun/stack/tcp/segment.h"

namespace velkor::tun::stack::tcp {

using Time = std::chrono::nanoseconds;

enum class State : uint8_t {
  kClosed,
  kSynSent,
  kSynReceived,
  kEstablished,
  kFinWait1,
  kFinWait2,
  kCloseWait,
  kClosing,
  kLastAck,
  kTimeWait,
};
const char* StateName(State s);

struct BufferRange {
  size_t min = 4096;
  size_t def = 1 << 20;
  size_t max = 8 << 20;
};

enum class CongestionKind : uint8_t { kReno, kCubic };

struct Config {
  uint16_t mss = 1460;  // largest IPv4 segment payload (MTU - 40); IPv6 takes 20 less
  BufferRange rcvbuf{4096, 1 << 20, 8 << 20};
  BufferRange sndbuf{4096, 1 << 20, 6 << 20};
  bool sack = true;
  bool timestamps = true;
  bool window_scale = true;
  bool moderate_rcvbuf = true;
  CongestionKind congestion = CongestionKind::kCubic;
  std::chrono::nanoseconds time_wait = std::chrono::seconds(60);
  std::chrono::nanoseconds fin_wait2 = std::chrono::seconds(60);
  std::chrono::nanoseconds delayed_ack = std::chrono::milliseconds(40);
  int syn_retries = 5;
  int data_retries = 15;
  // Largest segment handed to a link that segments itself (TSO); 0 = MSS.
  uint32_t gso_max = 0;
};

struct Keepalive {
  bool enabled = false;
  std::chrono::nanoseconds idle = std::chrono::hours(2);
  std::chrono::nanoseconds interval = std::chrono::seconds(75);
  int count = 9;
};

class SegmentSink {
 public:
  virtual ~SegmentSink() = default;
  // The segment and its payload are valid only during the call.
  virtual void Send(const Segment& seg) = 0;
  // A data segment whose payload is the n bytes at offset off of q
  // (seg.payload is empty), so a sink with storage of its own copies them
  // once, straight into it. The default gathers them and calls Send.
  virtual void SendFrom(const Segment& seg, const ByteQueue& q, size_t off, size_t n);
};

// Errors the block reports to its user.
const Error& ErrConnectionReset();
const Error& ErrConnectionRefused();
const Error& ErrTimedOut();

class Tcb {
 public:
  // Passive open from a peer's SYN: SYN-RECEIVED with the SYN-ACK due.
  static std::unique_ptr<Tcb> Accept(const Config& cfg, const Segment& syn, Seq iss, Time now);
  // Active open: SYN-SENT with the SYN due.
  static std::unique_ptr<Tcb> Connect(const Config& cfg, uint16_t local_port, uint16_t remote_port, Seq iss,
                                      Time now);

  void Input(Time now, const Segment& seg);
  // Whether seg is a new connection's SYN that may take over this 4-tuple
  // while it waits in TIME-WAIT (RFC 6191, as Linux judges it): its
  // sequence number is above rcv_nxt, or its timestamp is newer than the
  // last one seen, and PAWS does not turn it away. The owner then ends the
  // wait (EndTimeWait) and treats the SYN as a new attempt.
  bool TakesOverTimeWait(Time now, const Segment& seg) const;
  // Ends TIME-WAIT at once, cleanly and without a segment.
  void EndTimeWait();
  void Poll(Time now, SegmentSink& sink);
  std::optional<Time> PollAt() const;

  // User calls. Send takes what fits in the send buffer and returns the count.
  Result<size_t> Send(std::span<const uint8_t> data);
  // Returns 0 at end of stream; check Readable() first to tell it from "no data".
  Result<size_t> Recv(std::span<uint8_t> out);
  // Recv in two steps, for a reader that copies without the owner's lock:
  // views of up to max received bytes (the pieces' count returned), which
  // stay valid until ConsumeRecv, even across ShutdownRead and Close; then
  // ConsumeRecv(n) drops the n bytes copied. One reader at a time.
  size_t PeekRecv(size_t max, std::span<std::span<const uint8_t>> out);
  void ConsumeRecv(size_t n);
  // Whether a reader is about to take what arrives (it waits or spins in a
  // read). The ACK that in-order data calls for then leaves with that read,
  // carrying the reopened window, instead of from the delivering task; a
  // short delayed-ACK wait bounds it.
  void SetReaderWaiting(bool waiting) { reader_waiting_ = waiting; }
  // Whether the delivering task hands packets over in batches and sends the
  // ACKs owed once a batch ends (WakeBatch). One-segment packets are then
  // acknowledged once per batch, as if the link had merged them, instead of
  // every second one; the delayed-ACK timer bounds the wait.
  void SetAcksAtBatchEnd(bool on) { batch_acks_ = on; }
  bool AckOwedAtBatchEnd() const { return ack_at_batch_end_; }
  // The batch ended: an ACK owed then is due now.
  void EndAckBatch() {
    if (ack_at_batch_end_) ack_now_ = true;
  }
  void ShutdownWrite();  // FIN after the queued data
  void ShutdownRead();   // later data is acknowledged and dropped
  void Close();          // both; a reset if unread data is dropped
  void Abort();          // reset now
  void SetKeepalive(const Keepalive& k, Time now);

  State state() const { return state_; }
  const Error& error() const { return error_; }
  bool Established() const;  // the handshake completed at some point
  bool Readable() const;     // data, end of stream or an error
  bool Writable() const;     // buffer space or an error
  size_t SendSpace() const;
  size_t BufferedIn() const { return recvq_.Size(); }
  size_t BufferedOut() const { return sendq_.Size(); }
  size_t RcvBufLimit() const { return rcvbuf_; }
  size_t SendBufLimit() const { return sndbuf_; }
  size_t Allocated() const { return recvq_.Allocated() + sendq_.Allocated() + reasm_.Cost(); }
  uint16_t local_port() const { return local_port_; }
  uint16_t remote_port() const { return remote_port_; }
  uint32_t send_mss() const { return smss_; }
  const CongestionState& congestion() const { return cc_; }
  const RttEstimator& rtt() const { return rtt_; }
  uint64_t retransmits() const { return retransmitted_segments_; }
  uint64_t timeouts() const { return timeouts_; }
  uint64_t spurious_timeouts() const { return rec_.spurious_timeouts; }
  uint64_t lost_retransmits() const { return rec_.lost_retransmits; }

  Tcb(const Config& cfg, Seq iss, Time now);

 private:
  // input.cpp
  void InputSynSent(Time now, const Segment& seg);
  bool AcceptableSeq(const Segment& seg) const;
  bool PawsRejects(Time now, const Segment& seg) const;
  void ProcessAck(Time now, const Segment& seg);
  void ProcessData(Time now, const Segment& seg);
  void AfterRecv(size_t n);  // the reader took n bytes
  void ProcessFin(Time now);
  void TakeSynOptions(const Segment& syn, Time now);
  void DeliverInOrder(std::span<const uint8_t> data, const PayloadHold* hold = nullptr);
  void Reset(const Error& err);
  void EnterTimeWait(Time now);
  void MoveDrs(Time now, size_t copied);

  // output.cpp
  void Output(Time now, SegmentSink& sink);
  // Returns the sequence space used, 0 when nothing was sent.
  uint32_t SendData(Time now, SegmentSink& sink, Seq seq, uint32_t len, bool retransmit);
  void SendAck(Time now, SegmentSink& sink);
  void SendControl(Time now, SegmentSink& sink, Seq seq, uint8_t flags);
  void FillCommon(Time now, Segment& seg);
  uint32_t RcvWindow() const;  // bytes we can take
  uint16_t WindowField();      // advertises and records the right edge
  uint64_t Pipe() const;
  Seq DataEnd() const;  // seq after the last queued byte
  bool FinReady() const;

  // timers.cpp
  void RunTimers(Time now);
  void OnDataSent(Time now);
  void OnAckOfNewData(Time now);
  void OnAllAcked();
  void OnZeroWindow(Time now);
  void OnWindowUpdate(Time now);  // the peer's window after an ACK
  void OnFinWait2(Time now);
  void OnTimeWait(Time now);
  void OnClosed();
  void OnSegmentReceived(Time now);
  void OnDataReceivedNeedsAck(Time now, size_t bytes);
  void BoundAckWait(Time now);
  void OnAckSent();
  void OnRetransmitTimeout(Time now);
  void OnPersistTimeout(Time now);
  void OnKeepaliveTimeout(Time now);
  void ArmKeepalive(Time now);

  Config cfg_;
  State state_ = State::kClosed;
  Error error_;
  uint16_t local_port_ = 0;
  uint16_t remote_port_ = 0;
  bool ever_established_ = false;

  // Send side.
  Seq iss_ = 0;
  Seq snd_una_ = 0;
  Seq snd_nxt_ = 0;
  Seq snd_max_ = 0;
  uint64_t snd_wnd_ = 0;
  uint64_t max_snd_wnd_ = 0;
  Seq snd_wl1_ = 0, snd_wl2_ = 0;
  uint8_t snd_wscale_ = 0;
  ByteQueue sendq_;  // unacknowledged and unsent data; first byte is sndq_seq_
  Seq sndq_seq_ = 0;
  size_t sndbuf_ = 0;
  bool write_shut_ = false;  // FIN queued
  bool fin_sent_ = false;
  bool fin_acked_ = false;
  bool syn_acked_ = false;
  uint32_t smss_ = 536;  // send MSS, options excluded

  // Receive side.
  Seq irs_ = 0;
  Seq rcv_nxt_ = 0;
  Seq rcv_adv_ = 0;  // right edge we advertised
  uint8_t rcv_wscale_ = 0;
  RecvQueue recvq_;
  Reassembly reasm_;
  size_t rcvbuf_ = 0;
  bool read_shut_ = false;
  bool user_closed_ = false;
  bool fin_received_ = false;
  std::optional<Seq> rcv_fin_seq_;  // FIN seen out of order

  // Options agreed.
  bool wscale_ok_ = false;
  bool sack_ok_ = false;
  bool ts_ok_ = false;
  uint32_t ts_recent_ = 0;
  Seq last_ack_sent_ = 0;

  // Estimation and congestion.
  RttEstimator rtt_;
  bool rtt_timing_ = false;
  Seq rtt_seq_ = 0;
  Time rtt_start_{0};
  std::unique_ptr<CongestionControl> cc_ops_;
  CongestionState cc_;
  Recovery rec_;  // recovery.h, steps in recovery.cpp
  // PAWS (RFC 7323 5): when ts_recent_ was last taken.
  Time ts_recent_at_{0};

  // recovery.cpp
  void StartRecovery(Time now);
  void UpdateRecovery();  // the retransmission list after an ACK
  void PrrOnAck(int64_t delivered);
  void OutputRecovery(Time now, SegmentSink& sink);
  // Next unsacked piece at or after from and below limit that no live
  // retransmission covers; false when none.
  bool FindHole(Seq from, Seq limit, Seq* start, Seq* end) const;
  uint32_t SendNew(Time now, SegmentSink& sink, uint64_t room);
  void AddRxt(Seq start, Seq end);
  uint64_t retransmitted_segments_ = 0;
  uint64_t timeouts_ = 0;

  // Receive-buffer moderation.
  Time drs_start_{0};
  size_t drs_copied_ = 0;
  Time rcv_rtt_{0};

  // Pending output.
  bool ack_now_ = false;
  uint32_t unacked_segments_ = 0;
  bool reader_waiting_ = false;
  bool ack_on_read_ = false;  // the next read sends the ACK owed
  bool batch_acks_ = false;
  bool ack_at_batch_end_ = false;  // the end of the delivering batch sends it
  bool send_syn_ = false;
  bool send_rst_ = false;
  Seq rst_seq_ = 0;
  bool probe_due_ = false;  // keep-alive or zero-window probe

  // Timers: an unset optional is a stopped timer.
  std::optional<Time> rto_at_;
  std::optional<Time> persist_at_;
  std::optional<Time> delack_at_;
  std::optional<Time> keepalive_at_;
  std::optional<Time> close_at_;  // TIME-WAIT, FIN-WAIT-2 and orphan limits
  int retries_ = 0;
  int persist_backoff_ = 0;
  Keepalive keepalive_;
  int keepalive_probes_ = 0;
  Time last_recv_{0};
};

}  // namespace velkor::tun::stack::tcp
