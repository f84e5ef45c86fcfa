// Vrn: the ARQ control block of one pipe session. A protocol core without
// I/O: every call takes the pipe clock's `now` (CurrentMs for the session, a
// fake counter in tests), consumes input and emits datagrams through the
// output callback; Flush and Check tell when it next wants to run. It owns no
// socket, timer or lock; its session serialises every call under its mutex,
// and the output callback runs under that mutex and must copy what it keeps.
//
// Files: vrn.cpp (set-up, setters, Send), receiver.cpp (out-of-order store,
// PeekSize, Recv), input.cpp (Input), output.cpp (Flush), rtt.cpp (the RTT
// estimate), timers.cpp (Update, Check and the window-probe wait). The field
// names are the wire protocol's own.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <unordered_set>
#include <vector>

#include "common/prefetch.h"
#include "transport/vrn/ring_buffer.h"
#include "transport/vrn/segment.h"

namespace velkor::transport::vrn {

inline constexpr uint32_t kWndSnd = 32;
inline constexpr uint32_t kWndRcv = 32;
inline constexpr uint32_t kMtuDefault = 1400;
inline constexpr uint32_t kMtuMin = 25;
inline constexpr uint32_t kRtoDefault = 200;
inline constexpr uint32_t kRtoMin = 100;
inline constexpr uint32_t kRtoNoDelay = 30;
inline constexpr uint32_t kRtoMax = 60000;
// The longest round trip an ACK's echoed timestamp may claim; one further in
// the past (or in the future) is no sample.
inline constexpr uint32_t kRttSampleMax = kRtoMax;
inline constexpr uint32_t kInterval = 100;
inline constexpr uint32_t kThreshInit = 2;
inline constexpr uint32_t kThreshMin = 2;
inline constexpr uint32_t kDeadLink = 20;
inline constexpr uint32_t kProbeInit = 500;
inline constexpr uint32_t kProbeLimit = 120000;
inline constexpr uint32_t kAskSend = 1;  // probe bit: send a window ask
inline constexpr uint32_t kAskTell = 2;  // probe bit: send a window tell
// The queues start small and grow with what they hold: a game pipe holds a
// segment or two, and a relay holds thousands of pipes.
inline constexpr size_t kQueueSlots = 8;

bool RttSampleInWindow(int32_t rtt);

enum class FlushKind { kAck = 1, kFull = 2 };
// Input's packet kind: a datagram as received, or one rebuilt by error correction.
enum class PacketKind { kRegular = 0, kRebuilt = 1 };

using VrnLogType = uint32_t;

struct AckItem {
  uint32_t sn = 0;
  uint32_t ts = 0;
};

// Out-of-order receive store: a min-heap by serial sn plus the set of present
// numbers for the duplicate test.
class SegmentHeap {
 public:
  void Push(Segment s);
  Segment Pop();
  const Segment& Top() const { return segments_.front(); }
  bool Has(uint32_t sn) const { return marks_.count(sn) != 0; }
  size_t Len() const { return segments_.size(); }

 private:
  std::vector<Segment> segments_;
  std::unordered_set<uint32_t> marks_;
};

class Vrn {
 public:
  // (area, size): emit the first size bytes of area as one datagram.
  using Output = std::function<void(const uint8_t* area, size_t size)>;
  using LogOutput = std::function<void(const char* text)>;

  Vrn(uint32_t conv, Output output);
  Vrn(const Vrn&) = delete;
  Vrn& operator=(const Vrn&) = delete;

  // 0; -1 for empty data; -2 when the data needs more than 255 fragments.
  int Send(std::span<const uint8_t> data);
  // Size of the next complete message; -1 when none.
  int PeekSize();
  // Bytes copied; -1 when no complete message; -2 when dst is too small.
  int Recv(std::span<uint8_t> dst);
  // The next message when it is one segment with a payload: its pool
  // buffer, taken out as Recv would copy it (the same hand-over from the
  // store, the same window tell); null otherwise, with nothing changed.
  common::buf::BufferPtr TakeWhole();
  // 0; -1 short datagram or foreign conv; -2 len past the end; -3 bad cmd.
  int Input(uint32_t now, std::span<const uint8_t> data, PacketKind kind, bool ack_no_delay);
  // Emits what is owed; returns ms until a retransmission falls due, at most interval.
  uint32_t Flush(uint32_t now, FlushKind kind);
  void Update(uint32_t now);
  uint32_t Check(uint32_t now);

  int SetMtu(int mtu);
  int NoDelay(int nodelay, int interval, int resend, int nc);
  int WndSize(int sndwnd, int rcvwnd);
  int WaitSnd() const { return static_cast<int>(snd_buf.Len() + snd_queue.Len()); }
  void SetLogger(VrnLogType mask, LogOutput log);
  // Free receive window in segments, as advertised.
  uint16_t WndUnused() const;
  // Sets mtu and mss and a new assembly area; no bounds checks.
  void ApplyMtu(uint32_t mtu);
  // Asks for the block's own lines ahead of its use: a relay's loop runs
  // hundreds of sessions in turn, so a block is cold by its turn, and its
  // lines come in together rather than one miss after another. A hint
  // only: it reads nothing, and a lock taken after it waits for none.
  void Prefetch() const { common::PrefetchLines(this, sizeof(Vrn)); }

  // Counters.
  uint64_t sentSegs = 0;
  uint64_t resentSegs = 0;
  uint64_t timedOutSegs = 0;

  uint32_t conv;
  uint32_t mtu = kMtuDefault;
  uint32_t mss = kMtuDefault - kOverhead;
  uint32_t state = 0;
  uint32_t snd_una = 0;
  uint32_t snd_nxt = 0;
  uint32_t rcv_nxt = 0;
  uint32_t ssthresh = kThreshInit;
  int32_t rx_rttvar = 0;
  int32_t rx_srtt = 0;
  uint32_t rx_rto = kRtoDefault;
  uint32_t rx_minrto = kRtoMin;
  uint32_t snd_wnd = kWndSnd;
  uint32_t rcv_wnd = kWndRcv;
  uint32_t rmt_wnd = kWndRcv;
  uint32_t cwnd = 0;
  uint32_t incr = 0;
  uint32_t probe = 0;
  uint32_t ts_probe = 0;
  uint32_t probe_wait = 0;
  uint32_t interval = kInterval;
  uint32_t ts_flush = kInterval;
  uint32_t nodelay = 0;
  uint32_t updated = 0;
  uint32_t dead_link = kDeadLink;
  int32_t fastresend = 0;
  int32_t nocwnd = 0;
  int32_t stream = 0;
  VrnLogType logmask = 0;

  RingBuffer<Segment> snd_queue{kQueueSlots};
  RingBuffer<Segment> rcv_queue{kQueueSlots};
  RingBuffer<Segment> snd_buf{kQueueSlots};
  SegmentHeap rcv_buf;
  std::vector<AckItem> acklist;
  std::vector<uint8_t> buffer;
  Output output;
  LogOutput log;

 private:
  // input.cpp
  void ParseUna(uint32_t una, bool* slid);
  void ShrinkBuf();
  void ParseAck(uint32_t sn);
  bool ParseFastack(uint32_t sn, uint32_t ts);
  void ParseData(const SegmentHeader& h, std::span<const uint8_t> payload, bool* repeat);
  void MoveReady();
  // rtt.cpp
  void UpdateAck(int32_t rtt);
  // timers.cpp
  void ProbeTiming(uint32_t now);
};

}  // namespace velkor::transport::vrn
