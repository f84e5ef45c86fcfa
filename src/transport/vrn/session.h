// UDPSession: one control block over one packet connection, as a reliable,
// ordered connection with blocking Read and Write, deadlines and Close.
//
// Stages: Write -> Vrn::Send + Flush under mu -> output callback copies each
// datagram into a pool buffer (headerSize bytes of room in front: the cipher
// header, then 8 bytes of FEC header when FEC is on) -> chPostProcessing
// (2,048, dropped when full; the ARQ resends) -> send task: FEC header and
// parity shards, sealing, dup copies; batches of up to 64 written to conn.
// A fed session's entry points skip the queue while nothing waits in it:
// their datagrams go straight into the batch they send at their end.
// The read task (or, for a session of a listener, the listener's) checks the
// source, opens the datagram and feeds Vrn::Input under mu; FEC frames go
// through the decoder first, out-of-band frames to their handler. A tick on
// the shared TimedSched flushes and puts itself again after the interval the
// flush returned; a fed session's ticks run on a tick wheel instead, and
// only while its block has something to send, resend, ack or ask.
//
// Ownership: a datagram buffer belongs to the queue, then to the send task,
// then to conn's WritePacket. Locks: mu guards the control block, the FEC
// decoder and the mode fields; the FEC encoder belongs to the send task;
// deadlines, stored errors and the rate limiter are atomics read without it,
// the out-of-band handler sits behind a lock of its own and is called
// outside both; the output callback runs under mu and never waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "common/ioloop/loop.h"
#include "common/metadata/addr.h"
#include "common/network/conn.h"
#include "runtime/chan.h"
#include "runtime/signal.h"
#include "transport/vrn/cipher/crypt.h"
#include "transport/vrn/fec/decoder.h"
#include "transport/vrn/fec/encoder.h"
#include "transport/vrn/vrn.h"

namespace velkor::transport::vrn {

using common::metadata::Socksaddr;

// "timeout": an expired deadline; a time-out and temporary.
const Error& ErrTimeout();
// "invalid operation"
const Error& ErrInvalidOperation();
// "not the owner of this connection"
const Error& ErrNotOwner();
// "OOB requires FEC to be enabled"
const Error& ErrOOBRequiresFEC();
// "OOB payload too large"
const Error& ErrOOBTooLarge();

class Listener;
class SharedSenders;

// Datagrams waiting for the send task; a full queue drops (the ARQ resends).
// A flush may put a whole window out at once; the ring's pages come as its
// positions reach them.
inline constexpr size_t kSendQueue = 2048;

// Called on the receiving task with an out-of-band payload; the bytes are
// valid for the call only.
using OOBHandler = std::function<void(common::io::ConstBytes payload)>;

// Token bucket for SetRateLimit: burst 96,000 bytes, starts full.
class RateLimiter {
 public:
  explicit RateLimiter(uint32_t bytes_per_second);
  // Waits until n bytes are granted; a request above the burst is not waited for.
  void WaitN(size_t n);

 private:
  std::mutex mu_;
  double rate_;
  double tokens_;
  runtime::MonoTime last_;
};

// Same UDP endpoint: ports and zones equal, an IPv4 address equal to its
// IPv4-mapped IPv6 form.
bool SameUDPAddr(const Socksaddr& a, const Socksaddr& b);

class UDPSession final : public common::network::Conn, public std::enable_shared_from_this<UDPSession> {
 public:
  // Starts the send task, the read task and the first tick. conn is closed
  // by Close only when ownConn. An invalid remote takes the first sender.
  static std::shared_ptr<UDPSession> New(uint32_t conv, std::shared_ptr<common::network::PacketConn> conn,
                                         bool ownConn, Socksaddr remote);
  // The full form. FEC is on for sending when both shard counts are above 0
  // (receiving is always armed); block may be null. With a listener no read
  // task starts: the listener feeds the session.
  static std::shared_ptr<UDPSession> New(uint32_t conv, int dataShards, int parityShards,
                                         const std::shared_ptr<Listener>& listener,
                                         std::shared_ptr<common::network::PacketConn> conn, bool ownConn,
                                         Socksaddr remote, std::shared_ptr<cipher::BlockCrypt> block);
  // As New without FEC, cipher or listener, but no read task starts: the
  // owner hands each datagram to Feed from a task of its own. Nor does a
  // send task: its datagrams go out from the process's shared senders
  // ("vrn-sender", one per usable core), so a fed session is a record and
  // no thread. The shared senders never wait: SetRateLimit does not apply.
  // With a loop its ticks run on that loop's timers instead of a tick
  // wheel's task: a session whose datagrams the loop reads and whose game
  // socket it watches then runs there from the read to the send.
  static std::shared_ptr<UDPSession> NewFed(uint32_t conv, std::shared_ptr<common::network::PacketConn> conn,
                                            Socksaddr remote, common::ioloop::Loop* loop = nullptr);
  ~UDPSession() override;
  // NewFed's: one allocation for the session and its count, which a fed
  // session's every datagram and tick touch (only the session makes a tag).
  class FedTag {
    friend class UDPSession;
    FedTag() = default;
  };
  UDPSession(FedTag, uint32_t conv, std::shared_ptr<common::network::PacketConn> conn, Socksaddr remote);

  // A datagram for a fed session, from its remote (the owner checked that);
  // the bytes are read during the call only.
  void Feed(common::io::ConstBytes datagram);

  // One message, or the next part of one, per call.
  common::io::IoResult Read(common::io::Bytes b) override;
  common::io::IoResult Write(common::io::ConstBytes b) override;
  // Accepted whole once fewer than snd_wnd segments wait; the count is the bytes taken.
  common::io::IoResult WriteBuffers(std::span<const common::io::ConstBytes> buffers);
  Error Close() override;
  // Why the session was closed at its start (its task could not start);
  // empty for a session that started.
  Error StartError();
  Socksaddr LocalAddr() const override { return conn_->LocalAddr(); }
  Socksaddr RemoteAddr() const override { return remote_; }
  Error SetDeadline(runtime::MonoTime t) override;
  Error SetReadDeadline(runtime::MonoTime t) override;
  Error SetWriteDeadline(runtime::MonoTime t) override;

  void SetWriteDelay(bool on);
  void SetWindowSize(int snd, int rcv);
  // The smaller of mtu and 1,500, less the header room; false (nothing
  // changed) when that leaves 24 bytes or less.
  bool SetMtu(int mtu);
  void SetStreamMode(bool on);
  void SetACKNoDelay(bool on);
  void SetDUP(int n);
  void SetNoDelay(int nodelay, int interval, int resend, int nc);
  // 0 disables the dead-link check.
  void SetDeadLink(uint32_t n);
  Error SetDSCP(int dscp);
  Error SetReadBuffer(int bytes);
  Error SetWriteBuffer(int bytes);
  // 0: no limit.
  void SetRateLimit(uint32_t bytes_per_second);
  void SetLogger(VrnLogType mask, Vrn::LogOutput log);
  // Runs f on conn under mu; only for an owned conn.
  Error Control(const std::function<Error(common::network::PacketConn&)>& f);
  uint32_t GetConv() const { return conv_; }
  uint32_t GetRTO();
  int32_t GetSRTT();
  int32_t GetSRTTVar();
  std::tuple<uint64_t, uint64_t, uint64_t> GetSendCounts();
  bool DeadLinkDisabled();
  // Bytes in front of every datagram for the cipher and FEC headers.
  int HeaderSize() const { return headerSize_; }

  // Out-of-band frames bypass the ARQ; they need FEC on for sending.
  // A null handler ignores every payload.
  Error SetOOBHandler(OOBHandler handler);
  // The ARQ MTU less 4 with FEC on, else 0.
  int GetOOBMaxSize();
  // Waits while the send queue is full; fails once the session closes.
  Error SendOOB(common::io::ConstBytes payload);

  // For the tuning layer: runs f on the control block under mu. f must not
  // call back into the session.
  template <class F>
  auto WithVrn(F&& f) {
    struct Arm {
      UDPSession* s;
      ~Arm() { s->ArmTick(); }  // after the lock: what f left may need a tick
    } arm{this};
    std::lock_guard lock(mu_);
    return f(*vrn_);
  }
  // Hands one finished datagram to the send path, as the control block's output does.
  void Output(const uint8_t* area, size_t size);

  // Message mode: every whole message goes to handler instead of Read, in
  // order, from the task that feeds the session (those already received
  // first); on_closed runs once when the session closes (at once when it
  // has). Set once.
  void TakeOverMessages(std::function<void(common::buf::BufferPtr)> handler, std::function<void()> on_closed);
  // Queues b when the send window has room, never waits: *queued (when
  // given) tells whether it had. The error of a closed or failed session.
  Error TryWrite(common::io::ConstBytes b, bool* queued = nullptr);

 private:
  struct SendRequest {
    common::buf::BufferPtr buffer;
    bool oob = false;
  };
  friend class Listener;
  friend class SharedSenders;
  UDPSession(uint32_t conv, int dataShards, int parityShards, const std::shared_ptr<Listener>& listener,
             std::shared_ptr<common::network::PacketConn> conn, bool ownConn, Socksaddr remote,
             std::shared_ptr<cipher::BlockCrypt> block);
  // Starts the tasks (the read task unless fed) and the first tick.
  static void Start(const std::shared_ptr<UDPSession>& s, bool fed);

  // session_io.cpp
  void PostProcess();
  // A shared sender's turn: at most a batch of queued requests out; true
  // when more wait.
  bool SendRound();
  // Puts a fed session on its shared sender's list unless it is there.
  void ScheduleSend();
  // What a fed session queued goes out on the calling task, unless a shared
  // sender has it already: no hand-off for the datagrams that a Feed, Write
  // or TryWrite makes. Only from those entry points, which hold no lock of
  // an owner's (Close and the tick, which may, schedule instead). holding:
  // the caller has the send flag and sendBatch_ holds its output; queued:
  // it put datagrams in the queue (neither: nothing of its own to send).
  void SendInline(bool holding, bool queued);
  // Marks the session's entry points on this task: their output is sent by
  // the scope's end, not scheduled. While nothing queued waits, the scope
  // takes the send flag at its first datagram and puts its datagrams
  // straight into the batch, not through the queue.
  class InlineSend {
   public:
    explicit InlineSend(UDPSession* s);
    ~InlineSend();
    InlineSend(const InlineSend&) = delete;
    InlineSend& operator=(const InlineSend&) = delete;
    // The entry point left its block idle and its tick off: nothing to arm.
    void Idle() { arm_ = false; }

   private:
    friend class UDPSession;
    // The innermost scope of a fed session on this task, if any.
    static thread_local InlineSend* innermost_;
    UDPSession* s_;
    InlineSend* outer_;
    bool holding_ = false;
    bool queued_ = false;  // put a datagram in the queue
    bool arm_ = true;
  };
  // The lines a datagram's steps use, asked for before the locks (Vrn::Prefetch).
  void Prefetch() const;
  // The pipe clock's now: on the session's own loop (on the system clock)
  // a reading the loop's round shares, else a read of the clock.
  uint32_t NowMs() const;
  // The loop's time for its timers, the same way.
  runtime::MonoTime LoopNow() const;
  // FEC header and parity, sealing and dup copies of one request, appended to batch.
  size_t Prepare(SendRequest req, int dup, std::vector<common::buf::BufferPtr>& batch);
  // Seals the datagram in buf in place (no-op without a cipher).
  void Seal(common::buf::Buffer& buf);
  void DefaultTx(std::vector<common::buf::BufferPtr>& batch);
  void ReadLoop();
  void PacketInput(common::io::Bytes data);
  // An opened datagram (the listener opens before it routes).
  void OpenedInput(common::io::ConstBytes data);
  void VrnInput(common::io::ConstBytes data);
  void FecInput(common::io::ConstBytes data, uint16_t type);  // under mu
  void Update();
  // Running on the loop that ticks this session.
  bool OnOwnLoop() const { return loop_ != nullptr && loop_->InLoop(); }
  // The tick due at once (on its own loop only): what the round's reads
  // and writes left for the peer leaves in one full flush at its end, the
  // acks riding on the round's data.
  void FlushAtRoundEnd();
  // A write (under mu): the buffers to the block in pieces of at most mss,
  // then a flush at once, or left to the next tick (writeDelay) or, on_loop,
  // to the round's end (true); a full window flushes at once either way.
  bool QueueLocked(std::span<const common::io::ConstBytes> buffers, bool on_loop);
  // The next tick of a fed session, unless one is set or its block has
  // nothing to send, resend, ack or ask: an idle fed session takes no tick.
  void ArmTick();
  // Nothing sent waits for its ack, nothing queued, owed or asked (under mu).
  bool IdleLocked() const;
  // Milliseconds to the next resend, at most the interval (under mu).
  uint32_t NextTickLocked(uint32_t now);
  void PutTick(uint32_t ms);
  // Hands the received messages to the message handler, when one is set.
  void DeliverMessages();
  // DeliverMessages' two halves: the block's messages into delivering_
  // (under deliverMu_ and mu_), then to the handler (under deliverMu_).
  void TakeMessagesLocked();
  void HandOnLocked();
  void NotifyReadEvent();
  void NotifyWriteEvent();
  void NotifyReadError(Error err);
  void NotifyWriteError(Error err);
  void SignalEvents();  // under mu

  // Close has begun (die_ fires a moment later).
  bool Closed() const { return dieOnce_.load(std::memory_order_acquire); }

  const uint32_t conv_;
  const std::shared_ptr<common::network::PacketConn> conn_;
  const bool ownConn_;
  const Socksaddr remote_;
  const std::weak_ptr<Listener> listener_;
  const bool hasListener_;
  const std::shared_ptr<cipher::BlockCrypt> block_;
  const size_t cipherHeader_;   // cipher header: AEAD nonce, 20 for other ciphers, 0
  const size_t cipherTrailer_;  // AEAD tag
  std::unique_ptr<fec::FECEncoder> fecEncoder_;  // the send task's; set at creation
  int headerSize_ = 0;                           // cipher header, + 8 with an encoder; set at creation
  // What each datagram's steps read, on one line: a relay's loop runs
  // hundreds of sessions, and the session a datagram belongs to is cold.
  alignas(64) std::mutex mu_;
  std::unique_ptr<Vrn> vrn_;  // guarded by mu_
  std::atomic<bool> dieOnce_{false};
  std::atomic<bool> writeFailed_{false};  // socketWriteError_ is stored
  bool sharedSend_ = false;               // set at the start, before any output
  std::atomic<bool> sendScheduled_{false};
  std::atomic<bool> tickArmed_{false};  // a fed session's next tick is on its wheel
  std::atomic<bool> takenOver_{false};
  bool ackNoDelay_ = false;  // guarded by mu_
  bool writeDelay_ = false;  // guarded by mu_
  // A fed session on a loop: its tick, armed on that loop's thread only and
  // let go there (the wheel holds it by pointer).
  common::ioloop::Loop* loop_ = nullptr;  // set at the start
  // Made by the first blocking Read or Write: a taken-over session has none.
  runtime::LazyEvent readEvent_;
  runtime::LazyEvent writeEvent_;
  std::atomic<int> dup_{0};  // read by the senders without mu_
  // A fed session's send batch, used by whoever set sendScheduled_ (kept
  // empty between rounds, its room kept).
  std::vector<common::buf::BufferPtr> sendBatch_;

  std::vector<uint8_t> recvbuf_;  // guarded by mu_
  size_t bufptrOff_ = 0;          // unread rest of recvbuf_: [bufptrOff_, bufptrEnd_)
  size_t bufptrEnd_ = 0;
  std::unique_ptr<fec::FECDecoder> fecDecoder_;  // guarded by mu_; made by the first FEC frame

  std::atomic<int64_t> rd_{0};  // deadlines as MonoTime nanoseconds, 0 = none
  std::atomic<int64_t> wd_{0};

  runtime::Signal die_;
  std::once_flag socketReadErrorOnce_, socketWriteErrorOnce_;
  Error socketReadError_, socketWriteError_;  // written once, before the matching signal fires
  runtime::Signal chSocketReadError_, chSocketWriteError_;
  runtime::Chan<SendRequest> chPostProcessing_{kSendQueue};
  std::shared_ptr<common::ioloop::Timer> loopTick_;
  std::atomic<std::shared_ptr<RateLimiter>> rateLimiter_;
  // A lock rather than an atomic shared_ptr: ThreadSanitizer cannot follow
  // the library's lock bit inside the pointer.
  std::mutex oobMu_;
  std::shared_ptr<const OOBHandler> callbackForOOB_;  // guarded by oobMu_; replaced whole, called outside
  // Held while messages are taken and handed on, so they go in order.
  std::mutex deliverMu_;
  std::function<void(common::buf::BufferPtr)> messageHandler_;  // guarded by deliverMu_
  std::vector<common::buf::BufferPtr> delivering_;              // guarded by deliverMu_
  std::mutex closedHookMu_;
  std::function<void()> onClosed_;  // guarded by closedHookMu_; taken by Close
  Error startError_;                // guarded by closedHookMu_
};

// Creates a session without FEC, cipher or listener.
inline std::shared_ptr<UDPSession> NewUDPSession(uint32_t conv, std::shared_ptr<common::network::PacketConn> conn,
                                                 bool ownConn, Socksaddr remote) {
  return UDPSession::New(conv, std::move(conn), ownConn, std::move(remote));
}

// Creates a session with FEC (dataShards + parityShards, 0 for none) and an
// optional packet cipher, without a listener.
inline std::shared_ptr<UDPSession> NewUDPSession(uint32_t conv, int dataShards, int parityShards,
                                                 std::shared_ptr<common::network::PacketConn> conn, bool ownConn,
                                                 Socksaddr remote, std::shared_ptr<cipher::BlockCrypt> block) {
  return UDPSession::New(conv, dataShards, parityShards, nullptr, std::move(conn), ownConn, std::move(remote),
                         std::move(block));
}

}  // namespace velkor::transport::vrn
