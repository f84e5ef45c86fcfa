// TCP as a transport of the packet stack: the thin driver around the
// protocol core. The network layer hands every received TCP segment to
// Deliver; segments to send leave through the NetworkWriter. Connection
// attempts go to the request handler and wait there (no SYN-ACK) until the
// owner accepts or refuses them; accepted ones become blocking Conns.
//
// Locking: the connection table is hashed into buckets, each with its own
// mutex, held only to find, add or remove a connection. Each connection has
// a mutex of its own over its control block, so streams on different cores
// do not contend. The request table, the handler and the closed state have
// the protocol's mutex (the SYN path only). Order: protocol, then
// connection, then bucket. A read copies out of the receive queue without
// the connection's mutex (the chunks it copies are pinned meanwhile);
// reads of one connection take turns on a mutex of their own, taken first. Segments are gathered under the connection's
// mutex and written after it is released, in build order; handlers and the
// writer are never called under a lock. Timers run on the injected clock's
// timer service, one per connection, unless an owner drives them
// (DriveTimers). Segments are encoded once into pooled bytes with the
// writer's headroom in front, and each connection keeps the writer's Path
// (its cached route) for its writes.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "common/buf/buffer.h"
#include "common/exceptions/error.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/spin.h"
#include "tun/stack/tcp/flow.h"
#include "tun/stack/tcp/forwarder.h"
#include "tun/stack/tcp/tcb.h"

namespace velkor::tun::stack::tcp {

// A segment on its way out: encoded once into pooled bytes, at
// [buf->Start(), +Len()), with the writer's headroom in front for the
// headers of the layers below, which write theirs in place.
//
// For a writer that TakesPieces, a data segment's payload is not copied:
// buf holds the header and the payload is pieces, views of the send
// queue's chunks, which stay valid until WriteSegment returns. A large
// segment for the link to cut (gso_size above 0) then also leaves its
// checksum to the writer (checksum_pending, the field zero): the link fills
// each piece's, and a writer that ends up not segmenting it fills it whole.
struct OutPacket {
  static constexpr size_t kMaxPieces = 6;  // a 64 KiB payload over 16 KiB chunks
  Address src;
  Address dst;
  common::buf::BufferPtr buf;
  uint16_t gso_size = 0;
  bool checksum_pending = false;
  uint8_t piece_count = 0;
  std::array<std::span<const uint8_t>, kMaxPieces> pieces{};
  const ByteQueue* held = nullptr;  // the queue held for the pieces
  std::span<const uint8_t> Bytes() const { return buf->Bytes(); }
  std::span<const std::span<const uint8_t>> Pieces() const { return {pieces.data(), piece_count}; }
  size_t PiecesSize() const {
    size_t n = 0;
    for (auto p : Pieces()) n += p.size();
    return n;
  }
};


class NetworkWriter {
 public:
  virtual ~NetworkWriter() = default;
  // What a writer keeps per connection (a cached route), made once when
  // the connection is and handed to each of its writes, from one thread
  // at a time.
  class Path {
   public:
    virtual ~Path() = default;
  };
  virtual std::unique_ptr<Path> NewPath(const Address& src, const Address& dst) {
    (void)src;
    (void)dst;
    return nullptr;
  }
  // Bytes the writer wants free in front of every segment.
  virtual size_t Headroom() const { return 0; }
  // Whether WriteSegment(OutPacket&) takes payload pieces and pending
  // checksums (see OutPacket); otherwise every segment comes whole.
  virtual bool TakesPieces() const { return false; }
  // One segment; the writer may take pkt.buf and send it in place. path is
  // the connection's (null for a reset to a stray segment). The default
  // hands the bytes to the other WriteSegment.
  virtual void WriteSegment(OutPacket& pkt, Path* path) {
    (void)path;
    WriteSegment(pkt.src, pkt.dst, pkt.Bytes(), pkt.gso_size);
  }
  // One encoded TCP segment, checksum filled, from src to dst. A gso_size
  // above 0 asks the link to cut the payload into segments of that size
  // (only with Config::gso_max set).
  virtual void WriteSegment(const Address& src, const Address& dst, std::span<const uint8_t> tcp,
                            uint16_t gso_size) = 0;
};

struct Stats {
  std::atomic<uint64_t> segments_in{0};
  std::atomic<uint64_t> segments_out{0};
  std::atomic<uint64_t> malformed{0};
  std::atomic<uint64_t> bad_checksum{0};
  std::atomic<uint64_t> resets_sent{0};
  std::atomic<uint64_t> syns_ignored{0};
  std::atomic<uint64_t> requests_given_up{0};  // to make room for newer ones
};

class Conn;
class PendingRequest;
struct Shared;

class Protocol {
 public:
  using RequestHandler = std::function<void(PendingRequest)>;

  Protocol(runtime::Clock& clock, NetworkWriter& writer, Config cfg = {}, RequestLimits limits = {});
  ~Protocol();  // aborts every connection
  Protocol(const Protocol&) = delete;
  Protocol& operator=(const Protocol&) = delete;

  // Called once per new connection attempt on the delivering thread; it
  // must not block (start a task to decide). Without a handler SYNs are
  // answered with a reset.
  void SetRequestHandler(RequestHandler fn);
  // One received segment; src and dst are the IP header's addresses.
  // checksum_verified: the link vouches for the checksum (offloaded).
  // The same as DeliverToConnection, then Forward with the request handler
  // (when one is set), then ResetStray.
  void Deliver(const Address& src, const Address& dst, std::span<const uint8_t> tcp, bool checksum_verified = false);

  // The steps of Deliver for a network layer that parsed and checked the
  // segment itself. A segment of an existing connection; false when no
  // connection has it.
  bool DeliverToConnection(const Address& src, const Address& dst, const Segment& seg);
  // The forwarder's part for a segment no connection took: a new attempt's
  // SYN becomes a request handed to fn (on this thread; it must not block)
  // within limits, the oldest pending request (of its address, or of all)
  // given up for it when they are reached (see RequestTable); SYNs of
  // pending attempts are ignored (taken). Any other segment is not taken,
  // even one of a pending attempt: the caller answers it with ResetStray.
  bool Forward(const Address& src, const Address& dst, const Segment& seg, const RequestLimits& limits,
               const RequestHandler& fn);
  // The reset answering a segment nobody took (none for a reset).
  void ResetStray(const Address& src, const Address& dst, const Segment& seg);
  // Hands the connections' timers to an owner with one timer of its own
  // (the stack): each earlier deadline is reported to fn, which must be
  // brief (it runs under a connection's lock), and the owner calls Poll once
  // it is due. Set before the first connection; without it each connection
  // keeps a timer on the clock.
  void DriveTimers(std::function<void(runtime::MonoTime)> fn);
  // Runs the connections' timers due at now; returns the next deadline.
  std::optional<runtime::MonoTime> Poll(runtime::MonoTime now);
  // Active open on id (local = ours): sends the SYN and blocks until the
  // handshake completes, fails (a reset: ErrConnectionRefused) or ctx ends
  // (the attempt is then aborted). EADDRINUSE when id is taken.
  Result<std::shared_ptr<Conn>> Connect(const runtime::Context& ctx, const FlowId& id, const Config& cfg,
                                        const Keepalive& keepalive = {});
  // Aborts every connection and refuses every pending request silently;
  // returns once no segment is being written.
  void Close();
  // Connections still in the table (established, closing or in TIME-WAIT).
  std::vector<std::shared_ptr<Conn>> Endpoints();
  size_t PendingRequests();
  const Stats& stats() const;

 private:
  std::shared_ptr<Shared> s_;
};

// A connection attempt waiting for its owner's decision.
class PendingRequest {
 public:
  const FlowId& id() const { return id_; }
  // Builds the endpoint: sends the SYN-ACK and waits until the handshake
  // completes, fails, or ctx ends. On failure the request is completed with
  // a reset.
  Result<std::shared_ptr<Conn>> Accept(const runtime::Context& ctx, const Keepalive& keepalive = {});
  // The same with settings of the caller's for this connection (its mss
  // already fits the address family).
  Result<std::shared_ptr<Conn>> Accept(const runtime::Context& ctx, const Config& cfg, const Keepalive& keepalive);
  // Whether the request is still undecided.
  bool Pending() const;
  // Ends the attempt: a reset for the peer's SYN, or silence.
  void Refuse(bool reset);
  // fn runs once (on the delivering thread, briefly) should the request be
  // given up for a newer one: the owner ends its work for it (its dial). A
  // handshake under way in Accept is aborted then. Set it before deciding:
  // it runs at once when the request is no longer pending.
  void OnGiveUp(std::function<void()> fn);

 private:
  friend class Protocol;
  friend struct Shared;
  PendingRequest(std::shared_ptr<Shared> s, FlowId id, uint64_t gen) : s_(std::move(s)), id_(id), gen_(gen) {}
  std::shared_ptr<Shared> s_;
  FlowId id_;
  uint64_t gen_ = 0;  // tells this request from a later one on the same tuple
};

// What a write took: the bytes now in the stream, with the error that
// stopped it before the end (none when everything was taken). A writer
// that retries goes on after n, never from the start.
struct WriteResult {
  size_t n = 0;
  Error err;
  bool Ok() const { return !err; }
};

// While one lives on a thread, readers that segments delivered on that
// thread made ready are woken at Flush (or its end) rather than each at
// once: a link task that reads several packets in a row then pays one
// wake-up per reader, not one per packet. One per thread; not nested.
class WakeBatch {
 public:
  WakeBatch();
  ~WakeBatch();
  WakeBatch(const WakeBatch&) = delete;
  WakeBatch& operator=(const WakeBatch&) = delete;
  void Flush();
  // Whether the delivering task is behind (its queue kept packets waiting):
  // then a reader about to read sends the ACKs of merged segments itself,
  // taking that work off the task (see Tcb::SetReaderWaiting).
  void SetBehind(bool behind);
};

// A blocking stream over one control block. Deadlines are instants of the
// protocol's clock (a zero instant means none) and may be moved while a call
// waits; Close and Abort wake every waiting call.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  // Returns ErrEOF at the end of the peer's stream.
  Result<size_t> Read(std::span<uint8_t> out);
  // Read without the copy: waits as Read does, then hands views of up to max
  // received bytes, in order, to take(pieces), which returns how many of
  // them it used (those leave the stream). take runs without the
  // connection's lock (one reader at a time) and must not keep the views.
  template <typename Take>
  Result<size_t> ReadInPlace(size_t max, Take&& take) {
    return ReadPieces(max, [](void* f, std::span<const std::span<const uint8_t>> p) -> size_t {
      return (*static_cast<std::remove_reference_t<Take>*>(f))(p);
    }, &take);
  }
  // Blocks until Read would not: data, the end of the stream or an error
  // is there (none returned), or the connection closed or the read deadline
  // passed (that error returned). Lets a reader take its buffer only then.
  Error WaitReadable();
  // Writes everything unless an error, a close or the deadline stops it.
  WriteResult Write(std::span<const uint8_t> data);
  Error SetDeadline(runtime::MonoTime t);
  Error SetReadDeadline(runtime::MonoTime t);
  Error SetWriteDeadline(runtime::MonoTime t);
  Error CloseRead();
  Error CloseWrite();  // the peer receives a FIN
  Error Close();       // idempotent
  void Abort();        // reset now
  void SetKeepalive(const Keepalive& k);

  // The peer (the client that connected) and the address it connected to.
  const FlowId& id() const { return id_; }
  State state();
  size_t Allocated();

  Conn(std::shared_ptr<Shared> s, FlowId id, std::unique_ptr<Tcb> tcb);
  ~Conn();

 private:
  friend class Protocol;
  friend class PendingRequest;
  friend struct Shared;
  friend class WakeBatch;
  using Lock = std::unique_lock<std::mutex>;
  using TakePieces = size_t (*)(void*, std::span<const std::span<const uint8_t>>);
  Result<size_t> ReadPieces(size_t max, TakePieces take, void* ctx);
  // Under mu_: run output into out_, arm the timer, wake waiters, leave the
  // table once closed.
  void AfterChange();
  // Under mu_: writes out_ in the order it was built. One caller at a time
  // writes (with mu_ released); segments built meanwhile by others are
  // written by it too, after its own, so the wire sees them in build order,
  // and those others return once theirs are out.
  void Emit(Lock& lock);
  void ArmTimer();
  void OnTimer();
  void Wait(Lock& lock, int& counter);
  // A reader whose last read returned data: waits briefly for a change
  // with mu_ released (true when one came) before sleeping costs a wake-up.
  bool SpinForChange(Lock& lock);
  void WakeIfReady();
  void MoveDeadline(runtime::MonoTime t, runtime::TimerId& timer);

  std::shared_ptr<Shared> s_;
  FlowId id_;
  std::mutex read_mu_;  // one Read at a time (its copy runs without mu_)
  std::mutex mu_;       // guards everything below
  std::unique_ptr<Tcb> tcb_;
  std::condition_variable cv_;
  std::vector<OutPacket> out_;    // built, not written yet
  std::vector<OutPacket> batch_;  // being written by the emitter (not under mu_)
  std::unique_ptr<NetworkWriter::Path> path_;  // used by the one emitting
  bool emitting_ = false;
  std::thread::id emitter_;
  std::condition_variable emit_cv_;
  int emit_waiters_ = 0;
  int read_waiters_ = 0, write_waiters_ = 0, hs_waiters_ = 0;
  runtime::TimerId timer_ = 0;
  std::optional<Time> timer_at_;
  // With DriveTimers: the entry in the protocol's timer queue (guarded by
  // the queue's mutex, not mu_).
  using TimerQueue = std::multimap<Time, std::pair<std::weak_ptr<Conn>, Conn*>>;
  TimerQueue::iterator timer_entry_;
  TimerQueue::node_type timer_node_;  // the entry while it is out of the queue
  bool has_entry_ = false;
  // The queued entry's time (its count; the maximum when none), written
  // under the queue's mutex and read without it: a later deadline finds
  // the earlier entry there without taking that process-wide mutex.
  std::atomic<Time::rep> entry_at_{std::numeric_limits<Time::rep>::max()};
  runtime::MonoTime read_deadline_{};
  runtime::MonoTime write_deadline_{};
  // One clock entry per direction, moved or stopped with its deadline.
  runtime::TimerId read_deadline_timer_ = 0;
  runtime::TimerId write_deadline_timer_ = 0;
  bool closed_ = false;
  bool in_table_ = true;
  bool streaming_ = false;  // the last read returned data
  bool reader_spinning_ = false;  // a reader in SpinForChange
  runtime::SpinCredit spin_credit_;  // see SpinForChange
  // The delivering task wakes waiters after it lets go of mu_.
  bool defer_wake_ = false;
  bool wake_pending_ = false;
  // Moves on with every change of the control block, so a reader can wait
  // for one without the lock.
  std::atomic<uint64_t> changes_{0};
};

}  // namespace velkor::tun::stack::tcp
