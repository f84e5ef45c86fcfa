#include "tun/stack/tcp/protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <thread>

#include "common/exceptions/exceptions.h"
#include "runtime/clock.h"
#include "tun/stack/tcp/recv_queue.h"
#include "tun/stack/tcp/testing.h"

namespace velkor::tun::stack::tcp {
namespace {

using namespace std::chrono_literals;
namespace exceptions = common::exceptions;

// Keeps what the protocol writes; the test plays the client by hand.
class Recorder final : public NetworkWriter {
 public:
  void WriteSegment(const Address& src, const Address& dst, std::span<const uint8_t> tcp, uint16_t) override {
    // A slow first data write: a writer racing it would land first.
    if (tcp.size() > 40 && slow_data.exchange(false)) std::this_thread::sleep_for(30ms);
    if (tcp.size() > 40 && hold_data.exchange(false)) {
      // Held until the test lets go (bounded).
      std::unique_lock lock(mu);
      held = true;
      cv.notify_all();
      if (!cv.wait_for(lock, 5s, [&] { return let_go; })) hold_timed_out = true;
    }
    std::lock_guard lock(mu);
    EXPECT_TRUE(ChecksumValid(tcp, PseudoSum(src.Span(), dst.Span(), static_cast<uint32_t>(tcp.size()))));
    auto w = std::make_unique<testing::Wire>();
    w->bytes.assign(tcp.begin(), tcp.end());
    w->seg = ParseSegment(w->bytes).Value();
    got.push_back(std::move(w));
    cv.notify_all();
  }
  // With pieces on, data comes from the send queue's chunks; during_data
  // runs (once) in the first such write, before its bytes are read.
  bool TakesPieces() const override { return pieces; }
  void WriteSegment(OutPacket& pkt, Path*) override {
    if (pkt.piece_count && during_data) std::exchange(during_data, nullptr)();
    std::vector<uint8_t> whole(pkt.Bytes().begin(), pkt.Bytes().end());
    for (auto p : pkt.Pieces()) whole.insert(whole.end(), p.begin(), p.end());
    if (pkt.checksum_pending) SetChecksum(whole, PseudoSum(pkt.src.Span(), pkt.dst.Span(), uint32_t(whole.size())));
    WriteSegment(pkt.src, pkt.dst, whole, pkt.gso_size);
  }
  std::vector<std::unique_ptr<testing::Wire>> Take() {
    std::lock_guard lock(mu);
    std::vector<std::unique_ptr<testing::Wire>> r;
    for (auto& w : got) r.push_back(std::move(w));
    got.clear();
    return r;
  }
  // Waits (bounded) for n segments in total.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return got.size() >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::unique_ptr<testing::Wire>> got;
  std::atomic<bool> slow_data{false};
  bool pieces = false;
  std::function<void()> during_data;
  // The next data write waits for let_go (guarded by mu, as held is).
  std::atomic<bool> hold_data{false};
  bool held = false, let_go = false, hold_timed_out = false;
};

struct Family {
  const char* name;
  Address client, server;
};

const uint8_t kC4[] = {10, 0, 0, 2}, kS4[] = {93, 184, 216, 34};
const uint8_t kC6[] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
const uint8_t kS6[] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

class ProtocolTest : public ::testing::TestWithParam<Family> {
 protected:
  ProtocolTest() : proto(clock, rec, Config{}, 4) {}

  void SetUp() override {
    proto.SetRequestHandler([this](PendingRequest r) {
      std::lock_guard lock(mu);
      requests.push_back(std::move(r));
      cv.notify_all();
    });
  }
  ~ProtocolTest() override {
    for (auto& t : threads) t.join();
  }

  void Send(Segment seg) {
    seg.src_port = cport;
    seg.dst_port = 443;
    std::vector<uint8_t> b(seg.WireLen());
    EncodeSegment(seg, b);
    SetChecksum(b, PseudoSum(C().Span(), S().Span(), static_cast<uint32_t>(b.size())));
    proto.Deliver(C(), S(), b);
  }
  Segment Syn(Seq seq = 100) {
    Segment s;
    s.seq = seq;
    s.flags = kSyn;
    s.window = 65535;
    s.mss = 1460;
    s.wscale = 7;
    s.sack_permitted = true;
    s.ts = syn_ts;
    return s;
  }
  Segment Ack(uint8_t flags = kAck, std::span<const uint8_t> data = {}) {
    Segment s;
    s.seq = cseq;
    s.ack = sseq;
    s.flags = flags;
    s.window = 65535;
    s.payload = data;
    return s;
  }
  std::optional<PendingRequest> NextRequest() {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, 5s, [&] { return !requests.empty(); })) return std::nullopt;
    auto r = std::move(requests.front());
    requests.pop_front();
    return r;
  }
  // Completes a handshake: SYN, Accept on a task, the client's ACK.
  std::shared_ptr<Conn> Establish() {
    Send(Syn());
    auto req = NextRequest();
    EXPECT_TRUE(req.has_value());
    Result<std::shared_ptr<Conn>> res = exceptions::ErrNetClosed();
    std::thread t([&] { res = req->Accept(runtime::Context()); });
    EXPECT_TRUE(rec.WaitFor(1));
    auto out = rec.Take();
    EXPECT_EQ(out.at(0)->seg.flags, kSyn | kAck);
    sseq = out[0]->seg.seq + 1;
    cseq = 101;
    Send(Ack());
    t.join();
    EXPECT_TRUE(res.Ok());
    return res.Ok() ? res.Value() : nullptr;
  }

  Address C() const { return GetParam().client; }
  Address S() const { return GetParam().server; }

  runtime::FakeClock clock;
  Recorder rec;
  Protocol proto;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<PendingRequest> requests;
  std::vector<std::thread> threads;
  uint16_t cport = 50000;
  Seq cseq = 101, sseq = 0;
  std::optional<Timestamps> syn_ts;  // the timestamps of the client's SYNs
};

TEST_P(ProtocolTest, SynWaitsForTheOwnersDecision) {
  Send(Syn());
  auto req = NextRequest();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->id().remote, C());
  EXPECT_EQ(req->id().local, S());
  EXPECT_EQ(req->id().local_port, 443);
  Send(Syn());  // retransmitted while pending: ignored
  clock.Advance(3s);
  EXPECT_TRUE(rec.Take().empty());
  EXPECT_EQ(proto.PendingRequests(), 1u);
  // Anything else on the pending flow matches no connection: reset, and the
  // attempt stays undecided.
  Segment stray = Ack();
  stray.ack = 777;
  Send(stray);
  auto out = rec.Take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->seg.flags, kRst);
  EXPECT_EQ(out[0]->seg.seq, 777u);
  EXPECT_EQ(proto.PendingRequests(), 1u);
  std::lock_guard lock(mu);
  EXPECT_TRUE(requests.empty());
}

TEST_P(ProtocolTest, RefusalIsResetOrSilence) {
  Send(Syn());
  NextRequest()->Refuse(true);
  auto out = rec.Take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->seg.flags, kRst | kAck);
  EXPECT_EQ(out[0]->seg.ack, 101u);
  Send(Syn());
  NextRequest()->Refuse(false);
  EXPECT_TRUE(rec.Take().empty());
  // Each retransmitted SYN after a silent drop is a new attempt.
  Send(Syn());
  EXPECT_TRUE(NextRequest().has_value());
}

// Attempts that never complete (dials to addresses that drop, forged
// sources) cannot keep a new one out: an address at its cap gives up its own
// oldest, a full table the oldest of all, each silently and with its owner
// told; late decisions on a given-up request touch nothing.
TEST_P(ProtocolTest, FullSlotsGiveUpTheOldestAttemptForANewOne) {
  Protocol p(clock, rec, Config{}, RequestLimits(4, 2));
  std::deque<PendingRequest> got;
  p.SetRequestHandler([&](PendingRequest r) { got.push_back(std::move(r)); });
  auto from = [&](uint8_t host, uint16_t port) {
    Address a = C();
    a.bytes[a.len - 1] = host;
    Segment seg = Syn();
    seg.src_port = port;
    seg.dst_port = 443;
    std::vector<uint8_t> b(seg.WireLen());
    EncodeSegment(seg, b);
    SetChecksum(b, PseudoSum(a.Span(), S().Span(), static_cast<uint32_t>(b.size())));
    p.Deliver(a, S(), b);
    EXPECT_FALSE(got.empty());
    if (got.empty()) return std::optional<PendingRequest>();
    auto r = std::move(got.front());
    got.pop_front();
    return std::optional<PendingRequest>(std::move(r));
  };
  int gave_up[8] = {};
  auto a1 = from(1, 1), a2 = from(1, 2);
  ASSERT_TRUE(a1 && a2);
  a1->OnGiveUp([&] { ++gave_up[0]; });
  a2->OnGiveUp([&] { ++gave_up[1]; });
  // Address 1 is at its cap: its third attempt takes its oldest's slot.
  auto a3 = from(1, 3);
  ASSERT_TRUE(a3);
  EXPECT_EQ(gave_up[0], 1);
  EXPECT_EQ(gave_up[1], 0);
  EXPECT_FALSE(a1->Pending());
  EXPECT_EQ(p.PendingRequests(), 2u);
  // Other addresses fill the table; then the oldest of all goes.
  auto b1 = from(2, 1), c1 = from(3, 1);
  ASSERT_TRUE(b1 && c1);
  EXPECT_EQ(gave_up[1], 0);
  auto d1 = from(4, 1);
  ASSERT_TRUE(d1);
  EXPECT_EQ(gave_up[1], 1);
  EXPECT_EQ(p.PendingRequests(), 4u);
  EXPECT_EQ(p.stats().requests_given_up.load(), 2u);
  EXPECT_EQ(p.stats().syns_ignored.load(), 0u);
  // The client's retry of a given-up attempt is a new request; the old
  // one's late refusal and its accept touch nothing.
  auto a1_again = from(1, 1);
  ASSERT_TRUE(a1_again);  // a3, now the oldest of all, made room
  a1->Refuse(true);
  EXPECT_FALSE(a1->Accept(runtime::Context()).Ok());
  EXPECT_TRUE(a1_again->Pending());
  EXPECT_TRUE(rec.Take().empty());  // every give-up was silent
  // Registered late: runs at once.
  a2->OnGiveUp([&] { ++gave_up[2]; });
  EXPECT_EQ(gave_up[2], 1);

  // Given up mid-handshake: Accept stops waiting and the client is reset.
  Result<std::shared_ptr<Conn>> res = exceptions::ErrNetClosed();
  std::thread t([&] { res = b1->Accept(runtime::Context()); });
  ASSERT_TRUE(rec.WaitFor(1));
  EXPECT_EQ(rec.Take().at(0)->seg.flags, kSyn | kAck);
  auto e1 = from(5, 1);  // b1 is the oldest now
  t.join();
  EXPECT_FALSE(res.Ok());
  auto out = rec.Take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0]->seg.Has(kRst));
  EXPECT_TRUE(p.Endpoints().empty());
  EXPECT_EQ(p.PendingRequests(), 4u);
  p.Close();
}

TEST_P(ProtocolTest, StraySegmentsAreReset) {
  proto.SetRequestHandler(nullptr);
  Send(Syn());  // no handler: refused
  Segment ack = Ack();
  ack.ack = 777;
  Send(ack);
  Segment rst = Ack(kRst);
  Send(rst);  // never answered
  auto out = rec.Take();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]->seg.flags, kRst | kAck);
  EXPECT_EQ(out[1]->seg.flags, kRst);
  EXPECT_EQ(out[1]->seg.seq, 777u);
  EXPECT_EQ(proto.stats().resets_sent.load(), 2u);
}

TEST_P(ProtocolTest, DamagedSegmentsAreCountedAndDropped) {
  Segment s = Syn();
  s.src_port = cport;
  s.dst_port = 443;
  std::vector<uint8_t> b(s.WireLen());
  EncodeSegment(s, b);
  SetChecksum(b, PseudoSum(C().Span(), S().Span(), static_cast<uint32_t>(b.size())));
  b[5] ^= 1;
  proto.Deliver(C(), S(), b);
  proto.Deliver(C(), S(), std::span(b).first(10));
  EXPECT_EQ(proto.stats().bad_checksum.load(), 2u);
  EXPECT_EQ(proto.PendingRequests(), 0u);
}

TEST_P(ProtocolTest, EstablishedStreamReadsWritesAndHalfCloses) {
  auto conn = Establish();
  ASSERT_TRUE(conn);
  EXPECT_EQ(proto.PendingRequests(), 0u);
  const uint8_t hello[] = {'h', 'i'};
  Send(Ack(kAck | kPsh, hello));
  cseq += 2;
  uint8_t buf[16];
  auto n = conn->Read(buf);
  ASSERT_TRUE(n.Ok());
  EXPECT_EQ(n.Value(), 2u);
  ASSERT_TRUE(conn->Write(hello).Ok());
  ASSERT_FALSE(conn->CloseWrite());
  auto out = rec.Take();
  bool saw_data = false, saw_fin = false;
  for (auto& w : out) {
    saw_data |= w->seg.payload.size() == 2;
    saw_fin |= w->seg.Has(kFin);
  }
  EXPECT_TRUE(saw_data);
  EXPECT_TRUE(saw_fin);
  // Reads still deliver the client's data after our FIN.
  Send(Ack(kAck, hello));
  cseq += 2;
  n = conn->Read(buf);
  ASSERT_TRUE(n.Ok());
  EXPECT_EQ(n.Value(), 2u);
  Send(Ack(kAck | kFin));
  n = conn->Read(buf);
  ASSERT_FALSE(n.Ok());
  EXPECT_TRUE(n.Err().SameAs(exceptions::ErrEOF()));
  EXPECT_FALSE(conn->Close());
}

// Segments written from the send queue's chunks keep their bytes when the
// connection is reset mid-write (its queue lets every chunk go) and another
// queue takes blocks from the pool meanwhile.
TEST_P(ProtocolTest, PiecesKeepTheirBytesWhenTheQueueLetsGoMidWrite) {
  rec.pieces = true;
  auto conn = Establish();
  ASSERT_TRUE(conn);
  std::vector<uint8_t> data(48 * 1024);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 11 + 3);
  ByteQueue thief;
  std::vector<uint8_t> junk(16 * ByteQueue::kChunk, 0xEE);
  rec.during_data = [&] {
    Send(Ack(kRst));
    thief.Append(junk);
  };
  (void)conn->Write(data);  // reports the reset or what it queued
  size_t checked = 0;
  for (auto& w : rec.Take()) {  // the Recorder checked every checksum
    size_t off = w->seg.seq - sseq;
    for (size_t i = 0; i < w->seg.payload.size(); ++i) ASSERT_EQ(w->seg.payload[i], data.at(off + i)) << off + i;
    checked += w->seg.payload.size();
  }
  EXPECT_GT(checked, 0u);
  EXPECT_EQ(conn->state(), State::kClosed);
}

// A reader made ready while a wake batch lives is woken when it ends.
TEST_P(ProtocolTest, ReadersMadeReadyInAWakeBatchWakeAtItsEnd) {
  auto conn = Establish();
  ASSERT_TRUE(conn);
  size_t got = 0;
  std::thread reader([&] {
    uint8_t b[8];
    auto r = conn->Read(b);
    if (r.Ok()) got = r.Value();
  });
  std::this_thread::sleep_for(20ms);  // let the reader block
  {
    WakeBatch batch;
    const uint8_t hello[] = {'h', 'i'};
    Send(Ack(kAck | kPsh, hello));
    cseq += 2;
  }
  reader.join();
  EXPECT_EQ(got, 2u);
}

// One-segment packets delivered in a wake batch are acknowledged once, when
// the batch ends, instead of every second one; a gap is still reported at
// once.
TEST_P(ProtocolTest, OneSegmentPacketsInABatchAreAcknowledgedAtItsEnd) {
  auto conn = Establish();
  ASSERT_TRUE(conn);
  (void)rec.Take();
  std::vector<uint8_t> data(1000, 7);  // below the MSS
  auto send = [&](int n) {
    for (int i = 0; i < n; ++i) {
      Send(Ack(kAck, data));
      cseq += static_cast<uint32_t>(data.size());
    }
  };
  send(6);
  EXPECT_EQ(rec.Take().size(), 3u);
  WakeBatch batch;
  send(6);
  EXPECT_TRUE(rec.Take().empty());
  batch.Flush();
  auto out = rec.Take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->seg.ack, cseq);
  Seq hole = cseq;
  cseq += static_cast<uint32_t>(data.size());
  send(1);
  out = rec.Take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->seg.ack, hole);
  EXPECT_GT(out[0]->seg.sack_count, 0u);
}

TEST_P(ProtocolTest, ReadDeadlineAndCloseWakeBlockedCalls) {
  auto conn = Establish();
  ASSERT_TRUE(conn);
  Error read_err, close_err;
  std::thread reader([&] {
    uint8_t b[4];
    auto r = conn->Read(b);
    read_err = r.Err();
  });
  ASSERT_FALSE(conn->SetReadDeadline(clock.Now() + 1s));
  // Let the reader block, then pass the deadline.
  std::this_thread::sleep_for(20ms);
  clock.Advance(1s);
  reader.join();
  EXPECT_TRUE(exceptions::IsTimeout(read_err));

  ASSERT_FALSE(conn->SetReadDeadline(runtime::MonoTime{}));
  std::thread reader2([&] {
    uint8_t b[4];
    close_err = conn->Read(b).Err();
  });
  std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(conn->Close());
  ASSERT_FALSE(conn->Close());  // idempotent
  reader2.join();
  EXPECT_TRUE(exceptions::IsClosed(close_err));
}

// An in-place read sees at most max bytes, in order; what its taker leaves
// stays for the next read, and the end of the stream reads as for Read.
TEST_P(ProtocolTest, InPlaceReadsLeaveWhatTheTakerDidNotUse) {
  auto conn = Establish();
  ASSERT_TRUE(conn);
  std::vector<uint8_t> stream(3000);
  for (size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<uint8_t>(i * 13 + i / 251);
  for (size_t off = 0; off < stream.size(); off += 1000) {
    Send(Ack(kAck, std::span(stream).subspan(off, 1000)));
    cseq += 1000;
  }
  std::vector<uint8_t> got;
  size_t offered = 0;
  auto n = conn->ReadInPlace(2500, [&](std::span<const std::span<const uint8_t>> pieces) {
    for (auto p : pieces) {
      offered += p.size();
      got.insert(got.end(), p.begin(), p.end());
    }
    got.resize(700);
    return size_t{700};
  });
  ASSERT_TRUE(n.Ok());
  EXPECT_EQ(n.Value(), 700u);
  EXPECT_EQ(offered, 2500u);
  std::vector<uint8_t> b(4000);
  auto r = conn->Read(b);
  ASSERT_TRUE(r.Ok());
  got.insert(got.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(r.Value()));
  EXPECT_EQ(got, stream);
  Send(Ack(kAck | kFin));
  n = conn->ReadInPlace(100, [](std::span<const std::span<const uint8_t>>) { return size_t{0}; });
  ASSERT_FALSE(n.Ok());
  EXPECT_TRUE(n.Err().SameAs(exceptions::ErrEOF()));
}

// Reads copy without the connection's lock while segments keep arriving
// and a close comes in mid-stream: what was read is the stream's start, in
// order, and the read then fails as closed.
TEST_P(ProtocolTest, ReadsRacingArrivalsAndCloseGetTheStreamsStart) {
  auto conn = Establish();
  ASSERT_TRUE(conn);
  std::vector<uint8_t> stream(300 * 1000);
  for (size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<uint8_t>(i * 7 + i / 997);
  std::vector<uint8_t> got;
  Error end;
  std::thread reader([&] {
    std::vector<uint8_t> b(RecvQueue::kChunk + 700);  // pieces of several chunks
    for (;;) {
      auto r = conn->Read(b);
      if (!r.Ok()) {
        end = r.Err();
        return;
      }
      got.insert(got.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(r.Value()));
    }
  });
  for (size_t off = 0; off < stream.size(); off += 1000) {
    Send(Ack(kAck, std::span(stream).subspan(off, 1000)));
    cseq += 1000;
    if (off == 200 * 1000) {
      ASSERT_FALSE(conn->Close());
    }
  }
  reader.join();
  EXPECT_TRUE(exceptions::IsClosed(end));
  ASSERT_LE(got.size(), 201 * 1000u);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), stream.begin()));
}

TEST_P(ProtocolTest, WriteStoppedMidwayReportsWhatItQueued) {
  // The client never acknowledges: the send buffer fills and the writer
  // waits until its deadline passes or the connection closes.
  std::vector<uint8_t> big(8 << 20, 0x42);
  for (bool by_deadline : {true, false}) {
    ++cport;
    auto conn = Establish();
    ASSERT_TRUE(conn);
    if (by_deadline) {
      ASSERT_FALSE(conn->SetWriteDeadline(clock.Now() + 1s));
    }
    WriteResult w;
    std::thread writer([&] { w = conn->Write(big); });
    // Stopped once the writer has queued: its first segment is out.
    EXPECT_TRUE(rec.WaitFor(1));
    if (by_deadline) {
      clock.Advance(2s);
    } else {
      ASSERT_FALSE(conn->Close());
    }
    writer.join();
    EXPECT_TRUE(by_deadline ? exceptions::IsTimeout(w.err) : exceptions::IsClosed(w.err)) << w.err.Text();
    EXPECT_GT(w.n, 0u);
    EXPECT_LT(w.n, big.size());
    conn->Abort();
    rec.Take();
  }
}

TEST_P(ProtocolTest, SegmentsLeaveInTheOrderTheyWereBuilt) {
  auto conn = Establish();
  ASSERT_TRUE(conn);
  rec.Take();
  std::vector<uint8_t> a(1000, 'a'), b(1000, 'b');
  rec.slow_data = true;
  std::thread first([&] { EXPECT_TRUE(conn->Write(a).Ok()); });
  // The second write starts while the first one's segment is being written.
  for (int i = 0; i < 500 && rec.slow_data; ++i) std::this_thread::sleep_for(1ms);
  std::thread second([&] { EXPECT_TRUE(conn->Write(b).Ok()); });
  first.join();
  second.join();
  ASSERT_TRUE(rec.WaitFor(2));
  auto out = rec.Take();
  std::vector<Seq> seqs;
  for (auto& w : out) {
    if (!w->seg.payload.empty()) seqs.push_back(w->seg.seq);
  }
  ASSERT_EQ(seqs.size(), 2u);
  EXPECT_EQ(seqs[1], seqs[0] + 1000);
}

TEST_P(ProtocolTest, ArrivalThatBuildsNothingDoesNotWaitForAnotherWrite) {
  auto conn = Establish();
  ASSERT_TRUE(conn);
  rec.Take();
  std::vector<uint8_t> a(1000, 'a');
  rec.hold_data = true;
  std::thread writer([&] { EXPECT_TRUE(conn->Write(a).Ok()); });
  {
    std::unique_lock lock(rec.mu);
    ASSERT_TRUE(rec.cv.wait_for(lock, 5s, [&] { return rec.held; }));
  }
  // A duplicate ACK while the write is held: nothing to send, so the
  // delivering thread goes on at once (it waited for the write before).
  Send(Ack());
  bool waited;
  {
    std::lock_guard lock(rec.mu);
    waited = rec.hold_timed_out;
    rec.let_go = true;
    rec.cv.notify_all();
  }
  writer.join();
  EXPECT_FALSE(waited);
  ASSERT_TRUE(rec.WaitFor(1));
  auto out = rec.Take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->seg.payload.size(), 1000u);
}

TEST_P(ProtocolTest, DeadlineChangesKeepOneTimerPerDirection) {
  auto conn = Establish();
  ASSERT_TRUE(conn);
  size_t base = clock.PendingTimers();
  for (int i = 1; i <= 1000; ++i) {
    ASSERT_FALSE(conn->SetReadDeadline(clock.Now() + std::chrono::milliseconds(1000 + i)));
    ASSERT_FALSE(conn->SetWriteDeadline(clock.Now() + std::chrono::milliseconds(2000 + i)));
  }
  EXPECT_LE(clock.PendingTimers(), base + 2);
  for (int i = 1; i <= 1000; ++i) ASSERT_FALSE(conn->SetDeadline(clock.Now() + std::chrono::milliseconds(i)));
  EXPECT_LE(clock.PendingTimers(), base + 2);
  ASSERT_FALSE(conn->SetDeadline(runtime::MonoTime{}));
  EXPECT_LE(clock.PendingTimers(), base);
  // A moved deadline still ends a wait.
  ASSERT_FALSE(conn->SetReadDeadline(clock.Now() + 10s));
  ASSERT_FALSE(conn->SetReadDeadline(clock.Now() + 1s));
  Error err;
  std::thread reader([&] {
    uint8_t b[4];
    err = conn->Read(b).Err();
  });
  std::this_thread::sleep_for(20ms);
  clock.Advance(1s);
  reader.join();
  EXPECT_TRUE(exceptions::IsTimeout(err));
}

TEST_P(ProtocolTest, HandshakeFailureResetsAndReportsTheError) {
  Send(Syn());
  auto req = NextRequest();
  Result<std::shared_ptr<Conn>> res = exceptions::ErrNetClosed();
  std::thread t([&] { res = req->Accept(runtime::Context()); });
  ASSERT_TRUE(rec.WaitFor(1));
  rec.Take();
  // The client resets instead of completing the handshake.
  Segment rst;
  rst.seq = 101;
  rst.flags = kRst;
  Send(rst);
  t.join();
  ASSERT_FALSE(res.Ok());
  EXPECT_TRUE(res.Err().SameAs(ErrConnectionRefused()));
  EXPECT_EQ(proto.PendingRequests(), 0u);
  EXPECT_TRUE(proto.Endpoints().empty());
}

TEST_P(ProtocolTest, CancelledHandshakeGivesUp) {
  Send(Syn());
  auto req = NextRequest();
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context());
  Result<std::shared_ptr<Conn>> res = exceptions::ErrNetClosed();
  std::thread t([&, c = ctx] { res = req->Accept(c); });
  ASSERT_TRUE(rec.WaitFor(1));
  rec.Take();
  cancel();
  t.join();
  ASSERT_FALSE(res.Ok());
  EXPECT_TRUE(exceptions::IsCanceled(res.Err()));
  auto out = rec.Take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0]->seg.Has(kRst));
}

// Our side closes first, so the 4-tuple waits in TIME-WAIT; the client
// then reuses its port. A SYN with a higher sequence number or a newer
// timestamp is a new attempt at once; any other gets the old connection's
// ACK, and the client's reset to it ends the wait, so its next SYN is one.
TEST_P(ProtocolTest, NewAttemptOverTimeWait) {
  struct Case {
    const char* name;
    int32_t seq_delta;  // the new SYN's sequence number, from rcv_nxt
    std::optional<Timestamps> first_ts, new_ts;
    bool takes_over;
  };
  const Case cases[] = {
      {"higher sequence", 100000, std::nullopt, std::nullopt, true},
      {"lower sequence", -5000, std::nullopt, std::nullopt, false},
      {"newer timestamp", -5000, Timestamps{1000, 0}, Timestamps{2000, 0}, true},
      {"older timestamp", 100000, Timestamps{1000, 0}, Timestamps{500, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++cport;
    cseq = 101;
    syn_ts = c.first_ts;
    auto conn = Establish();
    ASSERT_TRUE(conn);
    ASSERT_FALSE(conn->Close());
    ASSERT_TRUE(rec.WaitFor(1));
    auto out = rec.Take();
    ASSERT_TRUE(out.at(0)->seg.Has(kFin));
    sseq += 1;
    Send(Ack(kAck | kFin));  // acknowledges our FIN and sends the client's
    cseq += 1;
    ASSERT_TRUE(rec.WaitFor(1));
    rec.Take();
    ASSERT_EQ(conn->state(), State::kTimeWait);
    clock.Advance(2s);

    syn_ts = c.new_ts;
    Seq seq = cseq + static_cast<uint32_t>(c.seq_delta);
    Send(Syn(seq));
    if (c.takes_over) {
      EXPECT_TRUE(rec.Take().empty());
      EXPECT_EQ(conn->state(), State::kClosed);
      EXPECT_TRUE(proto.Endpoints().empty());
      auto req = NextRequest();
      ASSERT_TRUE(req);
      req->Refuse(false);
      continue;
    }
    out = rec.Take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->seg.flags, kAck);  // the old connection's ACK
    EXPECT_EQ(out[0]->seg.ack, cseq);
    EXPECT_EQ(proto.PendingRequests(), 0u);
    Segment rst;
    rst.seq = out[0]->seg.ack;
    rst.flags = kRst;
    Send(rst);
    EXPECT_EQ(conn->state(), State::kClosed);
    Send(Syn(seq));  // the client's retry
    auto req = NextRequest();
    ASSERT_TRUE(req);
    req->Refuse(false);
    EXPECT_TRUE(rec.Take().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Families, ProtocolTest,
                         ::testing::Values(Family{"v4", Address::From(kC4), Address::From(kS4)},
                                           Family{"v6", Address::From(kC6), Address::From(kS6)}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velkor::tun::stack::tcp
