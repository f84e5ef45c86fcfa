/*
 * Runs the stream copies between socket pairs, recording writers and scripted connections, and
 * checks the bytes delivered, the counts, the buffer sizes, the errors and which connections end
 * up closed. One-direction tests copy on the test's own thread, with the source filled beforehand
 * or fed by a writer thread. Most two-way tests run CopyConn on a relay thread while the test
 * plays both far ends. The result that thread stores is a plain variable, so it must be read only
 * after the join.
 */
#include "common/bufio/copy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

#include "common/bufio/cached.h"
#include "common/bufio/counter.h"
#include "common/bufio/extended.h"
#include "common/bufio/peer_harness.h"
#include "common/exceptions/exceptions.h"
#include "common/network/handshake.h"
#include "common/socket/socket.h"
#include "runtime/signal.h"
#include "runtime/task.h"

namespace velkor::common::bufio {
namespace {

using exceptions::ErrEOF;
using exceptions::ErrNetClosed;
using exceptions::Is;
using socket::StreamConn;

using testing::ReadAll;

// What is written to one end is read from the other. The check is an EXPECT because gtest's ASSERT
// macros cannot be used in a function that returns a value.
std::pair<std::shared_ptr<StreamConn>, std::shared_ptr<StreamConn>> Pair() {
  auto p = socket::StreamPair();
  EXPECT_TRUE(p.Ok());
  return *p;
}

// A destination that records each buffer it is given and can fail.
class RecordingWriter : public io::Writer, public network::ExtendedWriter {
 public:
  // A failing write records nothing in data and reports 0 bytes.
  io::IoResult Write(io::ConstBytes p) override {
    if (fail) return {0, exceptions::ErrClosedPipe()};
    data.append(reinterpret_cast<const char*>(p.data()), p.size());
    return {p.size(), Error()};
  }
  // The capacity is noted before Write can fail, so raw_caps also lists buffers whose write
  // failed. Going through Write keeps data and fail common to both ways of writing.
  Error WriteBuffer(network::BufferPtr b) override {
    raw_caps.push_back(b->RawCap());
    return Write(b->Bytes()).err;
  }
  std::string data;
  std::vector<size_t> raw_caps;
  bool fail = false;
};

// Also takes gathered writes.
class VectorisedRecorder : public RecordingWriter, public network::VectorisedWriter {
 public:
  // Records how many buffers came in one call. Their capacities are not added to raw_caps, so
  // after a switch to gathered writes that list stops growing.
  Error WriteVectorised(std::vector<network::BufferPtr> buffers) override {
    batches.push_back(buffers.size());
    for (auto& b : buffers) {
      if (Error e = Write(b->Bytes()).err) return e;
    }
    return Error();
  }
  std::vector<size_t> batches;
};

// A source that takes handshake-failure reports.
class HandshakeSource : public io::Reader, public network::WithHandshakeFailure {
 public:
  // Yields one byte per call and never ends, so a copy from this source can stop only on a write
  // error.
  io::IoResult Read(io::Bytes p) override {
    p[0] = 'x';
    return {1, Error()};
  }
  // Keeps the error it was told of and returns a different one, so that the test can tell the two
  // apart in the copy's result.
  Error HandshakeFailure(const Error& err) override {
    reported = err;
    return exceptions::New("reset failed");
  }
  Error reported;
};

TEST(Copy, BytesThenEndOfStream) {
  auto [a, b] = Pair();
  ASSERT_FALSE(a->Write(io::AsBytes("hello world")).err);
  // The bytes are queued in the socket before the close, so the copy can run on this same thread:
  // it reads 11 bytes, then the end of the stream.
  ASSERT_FALSE(a->Close());
  RecordingWriter w;
  CopyResult r = CopyWithIncreateBuffer(&w, b.get(), kCopyGrowThreshold, kCopyBatchSize);
  EXPECT_FALSE(r.err) << r.err.String();
  EXPECT_EQ(r.n, 11);
  EXPECT_EQ(w.data, "hello world");
  EXPECT_EQ(w.raw_caps, std::vector<size_t>{32768}) << "one pooled buffer from the read waiter";
}

TEST(Copy, MissingEnds) {
  RecordingWriter w;
  auto [a, b] = Pair();
  EXPECT_EQ(CopyWithIncreateBuffer(&w, nullptr, 0, 0).err.Text(), "nil reader");
  EXPECT_EQ(CopyWithIncreateBuffer(nullptr, a.get(), 0, 0).err.Text(), "nil writer");
}

TEST(Copy, FirstWriteFailureIsReportedToTheSource) {
  HandshakeSource src;
  RecordingWriter w;
  w.fail = true;
  CopyResult r = CopyWithIncreateBuffer(&w, &src, kCopyGrowThreshold, kCopyBatchSize);
  EXPECT_TRUE(Is(r.err, exceptions::ErrClosedPipe()));
  // The returned error must hold both parts: the write's own error, found by Is, and the failure
  // of the report to the source.
  EXPECT_NE(r.err.Text().find("write handshake failure: reset failed"), std::string::npos) << r.err.Text();
  EXPECT_TRUE(Is(src.reported, exceptions::ErrClosedPipe()));
  EXPECT_EQ(r.n, 0);

  // A socket source: the error comes back unchanged.
  auto [a, b] = Pair();
  ASSERT_FALSE(a->Write(io::AsBytes("x")).err);
  // The writer still has fail set, so the same write error now arises with a source that takes no
  // reports.
  r = CopyWithIncreateBuffer(&w, b.get(), kCopyGrowThreshold, kCopyBatchSize);
  EXPECT_TRUE(r.err.SameAs(exceptions::ErrClosedPipe()));
}

TEST(Copy, GrowsAfterThresholdAndGoesVectorised) {
  for (bool vectorised : {false, true}) {
    SCOPED_TRACE(vectorised);
    auto [a, b] = Pair();
    std::string sent(300000, 'q');
    // The pattern's length does not divide the piece size: 1000 % 26 is 12, so the first piece
    // starts with 'a' and the second with 'm'. A lost or swapped piece therefore shows up in the
    // comparison.
    for (size_t i = 0; i < sent.size(); i++) sent[i] = static_cast<char>('a' + i % 26);
    // Needs its own thread: 300,000 bytes may not fit in the socket, and the writes would then
    // block with nobody reading. The thread holds its own share of a.
    std::thread writer([&, a = a] {
      // Pieces of 1,000 bytes, so that the threshold falls inside the stream.
      for (size_t off = 0; off < sent.size(); off += 1000) {
        (void)a->Write(io::AsBytes(std::string_view(sent).substr(off, 1000)));
      }
      (void)a->Close();
    });
    std::unique_ptr<RecordingWriter> w;
    VectorisedRecorder* vr = nullptr;
    if (vectorised) {
      auto v = std::make_unique<VectorisedRecorder>();
      // The raw pointer gives access to batches after ownership moves to w, which lives until the
      // end of the iteration.
      vr = v.get();
      w = std::move(v);
    } else {
      w = std::make_unique<RecordingWriter>();
    }
    // The threshold of 100,000 lies a third of the way in, so the copy starts with 32,768-byte
    // buffers and still has data left after the switch.
    CopyResult r = CopyWithIncreateBuffer(w.get(), b.get(), 100000, kCopyBatchSize);
    writer.join();
    ASSERT_FALSE(r.err) << r.err.String();
    EXPECT_EQ(r.n, 300000);
    EXPECT_EQ(w->data, sent);
    ASSERT_FALSE(w->raw_caps.empty());
    EXPECT_EQ(w->raw_caps.front(), 32768u);
    if (vectorised) {
      EXPECT_FALSE(vr->batches.empty()) << "switched to gathered writes";
      for (size_t n : vr->batches) EXPECT_LE(n, 8u);
    } else {
      // Checked for the plain writer only, since gathered writes leave no entries in raw_caps.
      EXPECT_EQ(w->raw_caps.back(), 65535u) << "grown buffers";
    }
  }
}

TEST(Copy, ThresholdZeroNeverGrows) {
  auto [a, b] = Pair();
  std::thread writer([a = a] {
    std::string chunk(10000, 'z');
    for (int i = 0; i < 100; i++) (void)a->Write(io::AsBytes(chunk));
    (void)a->Close();
  });
  RecordingWriter w;
  // A threshold of 0 turns growth off. The 1,000,000 bytes sent are well past the default of
  // 512,000, so a copy that fell back to the default would show larger buffers here.
  CopyResult r = CopyWithIncreateBuffer(&w, b.get(), 0, kCopyBatchSize);
  writer.join();
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.n, 1000000);
  for (size_t c : w.raw_caps) EXPECT_EQ(c, 32768u);
}

TEST(Copy, CountsEachByteOnceAndDrainsCachesInOrder) {
  auto [a, b] = Pair();
  ASSERT_FALSE(a->Write(io::AsBytes("live")).err);
  ASSERT_FALSE(a->Close());
  // counter(outer cache(inner cache(extended(socket))))
  auto inner = NewCachedConn(b, buf::As(io::AsBytes("inner ")));
  // Each cache puts its bytes ahead of whatever it wraps, so the outer text has to come out first
  // and the socket's last.
  auto outer = NewCachedConn(inner, buf::As(io::AsBytes("outer ")));
  std::atomic<int64_t> read_total{0}, write_total{0};
  auto counter = NewCounterConn(NewExtendedConn(outer), {[&](int64_t n) { read_total += n; }},
                                {[&](int64_t n) { write_total += n; }});
  RecordingWriter w;
  CopyResult r = CopyWithIncreateBuffer(&w, counter.get(), kCopyGrowThreshold, kCopyBatchSize);
  ASSERT_FALSE(r.err) << r.err.String();
  EXPECT_EQ(w.data, "outer inner live");
  EXPECT_EQ(r.n, 4) << "the count covers the bytes after the cached data";
  // 6 bytes of "outer ", 6 of "inner " and 4 of "live". The counter sees cached bytes too, unlike
  // r.n, which is 4.
  EXPECT_EQ(read_total.load(), 16);
  EXPECT_EQ(write_total.load(), 0) << "the destination has no counter";
  // Once its cached bytes are taken, the wrapper reports that it can be bypassed.
  EXPECT_TRUE(outer->ReaderReplaceable());
}

TEST(Copy, CachedBytesThenEndOfStream) {
  auto [a, b] = Pair();
  ASSERT_FALSE(a->Close());
  auto cached = NewCachedConn(b, buf::As(io::AsBytes("early")));
  RecordingWriter w;
  CopyResult r = CopyWithIncreateBuffer(&w, cached.get(), kCopyGrowThreshold, kCopyBatchSize);
  ASSERT_FALSE(r.err);
  // No live bytes follow the cached ones, so the count is 0 although five bytes were delivered.
  EXPECT_EQ(r.n, 0);
  EXPECT_EQ(w.data, "early");
}

// CopyConn between (a1 <-> a2) and (b1 <-> b2): the relay joins a2 and b1.
struct Relay {
  std::shared_ptr<StreamConn> a1, a2, b1, b2;
  // An upload travels from a1 to a2, through the copy to b1 and on to b2. A download takes the
  // reverse path. Tests hold a1 and b2 as the client and the far side.
  Relay() {
    std::tie(a1, a2) = Pair();
    std::tie(b1, b2) = Pair();
  }
};

TEST(CopyConn, HalfCloseKeepsTheOtherDirectionFlowing) {
  Relay r;
  Error result;
  std::thread relay([&] { result = CopyConn(runtime::Background(), r.a2, r.b1); });
  ASSERT_FALSE(r.a1->Write(io::AsBytes("request")).err);
  ASSERT_FALSE(r.a1->CloseWrite());
  // ReadAll returns only at the end of the stream, so this also proves that the half-close on a1
  // was passed on through b1.
  EXPECT_EQ(ReadAll(*r.b2), "request") << "end of stream reached the far side";
  // The other direction still flows after the first has ended.
  ASSERT_FALSE(r.b2->Write(io::AsBytes("response")).err);
  ASSERT_FALSE(r.b2->Write(io::AsBytes(" more")).err);
  // Ends the download as well. With both directions finished cleanly, CopyConn closes a2 and b1
  // and returns no error.
  ASSERT_FALSE(r.b2->CloseWrite());
  EXPECT_EQ(ReadAll(*r.a1), "response more");
  relay.join();
  EXPECT_FALSE(result) << result.String();
  EXPECT_TRUE(r.a2->Closed());
  EXPECT_TRUE(r.b1->Closed());
}

// A connection without half-close (forwards a socket, hides CloseWrite).
class NoHalfClose : public network::Conn, public WithUpstream {
 public:
  explicit NoHalfClose(std::shared_ptr<network::Conn> c) : c_(std::move(c)) {}
  io::IoResult Read(io::Bytes p) override { return c_->Read(p); }
  io::IoResult Write(io::ConstBytes p) override { return c_->Write(p); }
  Error Close() override {
    // Atomic because the directions run on separate tasks and either may close the connection.
    closes++;
    return c_->Close();
  }
  metadata::Socksaddr LocalAddr() const override { return {}; }
  metadata::Socksaddr RemoteAddr() const override { return {}; }
  Error SetDeadline(network::MonoTime t) override { return c_->SetDeadline(t); }
  Error SetReadDeadline(network::MonoTime t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(network::MonoTime t) override { return c_->SetWriteDeadline(t); }
  // Exposes nothing below, so no WriteCloser is found.
  Object* Upstream() const override { return nullptr; }
  std::atomic<int> closes{0};

 private:
  std::shared_ptr<network::Conn> c_;
};

TEST(CopyConn, DestinationWithoutHalfCloseIsClosedWhenItsDirectionEnds) {
  Relay r;
  auto dest = std::make_shared<NoHalfClose>(r.b1);
  Error result;
  std::thread relay([&] { result = CopyConn(runtime::Background(), r.a2, dest); });
  ASSERT_FALSE(r.a1->Write(io::AsBytes("bye")).err);
  // Ends the upload. The destination cannot be half-closed, so it is closed in full, which is how
  // b2 sees the end of the stream.
  ASSERT_FALSE(r.a1->CloseWrite());
  EXPECT_EQ(ReadAll(*r.b2), "bye");
  relay.join();  // closing the destination ended the other direction too
  // At least one and not exactly one, because the closing of both connections at the end may call
  // Close again.
  EXPECT_GE(dest->closes.load(), 1);
  EXPECT_TRUE(r.a2->Closed());
}

// The far side takes the request and never answers nor closes: once the
// client left, the stream lasts the half-close time-out (on the context's
// clock) and no longer; one that never carries a byte, its idle time-out.
TEST(CopyConn, AStreamEndsAtItsTimeOuts) {
  using namespace std::chrono_literals;
  for (bool client_left : {true, false}) {
    Relay r;
    runtime::FakeClock clock;
    Error result;
    std::thread relay([&] {
      result = CopyConn(runtime::WithClock(runtime::Background(), clock), r.a2, r.b1, {.idle = 60s, .half_close = 10s});
    });
    runtime::Duration limit = 60s;
    if (client_left) {
      ASSERT_FALSE(r.a1->Write(io::AsBytes("request")).err);
      ASSERT_FALSE(r.a1->CloseWrite());
      EXPECT_EQ(ReadAll(*r.b2), "request") << "the end reached the far side: the upload has ended";
      limit = 10s;
    } else {
      // Waits until both directions are blocked in a read, so that the clock does not move before
      // the stream is under way. The loop gives up after 5000 rounds of 200 microseconds, about a
      // second, so it cannot hang.
      for (int i = 0; i < 5000 && (r.a2->Parked() < 1 || r.b1->Parked() < 1); i++) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
    // Stops one second short of the limit, then goes one second past it. For the 10-second
    // half-close that is 9 seconds, with the stream still open, and then 11.
    clock.Advance(limit - 1s);
    EXPECT_FALSE(r.a2->Closed()) << client_left;
    clock.Advance(2s);
    relay.join();
    EXPECT_TRUE(r.a2->Closed());
    EXPECT_TRUE(r.b1->Closed());
    EXPECT_TRUE(exceptions::IsTimeout(result)) << client_left << ": " << result.String();
  }
}

TEST(CopyConn, CancelWhileBothDirectionsBlock) {
  Relay r;
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  Error result;
  std::thread relay([&, ctx = ctx] { result = CopyConn(ctx, r.a2, r.b1); });
  // Cancelling before both reads are parked would test a different case, a context that ends
  // before the copy blocks.
  for (int i = 0; i < 5000 && (r.a2->Parked() < 1 || r.b1->Parked() < 1); i++) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // No far end has closed or sent anything, so the cancel is what wakes the two reads and lets the
  // join return.
  cancel();
  relay.join();
  EXPECT_TRUE(Is(result, exceptions::ErrCanceled())) << result.String();
  EXPECT_TRUE(r.a2->Closed());
  EXPECT_TRUE(r.b1->Closed());
}

TEST(CopyConn, BothDirectionsFailing) {
  Relay r;
  // Both far ends reset: each direction's write fails.
  ASSERT_FALSE(r.a1->Write(io::AsBytes("to b")).err);
  // Data is queued both ways before the closes, so each direction first reads something and then
  // meets its error when writing to a peer that has gone.
  ASSERT_FALSE(r.b2->Write(io::AsBytes("to a")).err);
  ASSERT_FALSE(r.a1->Close());
  ASSERT_FALSE(r.b2->Close());
  Error result = CopyConn(runtime::Background(), r.a2, r.b1);
  ASSERT_TRUE(result);
  std::string text = result.Text();
  EXPECT_NE(text.find("upload: "), std::string::npos) << text;
  EXPECT_NE(text.find("download: "), std::string::npos) << text;
  // The joined error has to count as closed as a whole, not just one of its two parts.
  EXPECT_TRUE(exceptions::IsClosed(result)) << "broken pipes and resets are normal ends";
}

// A connection whose reads fail at once, or wait until it is closed.
class ScriptedConn : public network::Conn {
 public:
  // An empty error selects the waiting behaviour: Read blocks until Close fires the signal, then
  // returns ErrNetClosed.
  explicit ScriptedConn(Error fail) : fail_(std::move(fail)) {}
  io::IoResult Read(io::Bytes) override {
    if (fail_) return {0, fail_};
    closed_.Wait();
    return {0, ErrNetClosed()};
  }
  // Claims to take everything, so a direction can end only through its read.
  io::IoResult Write(io::ConstBytes p) override { return {p.size(), Error()}; }
  Error Close() override {
    closed_.Fire();
    return Error();
  }
  metadata::Socksaddr LocalAddr() const override { return {}; }
  metadata::Socksaddr RemoteAddr() const override { return {}; }
  Error SetDeadline(network::MonoTime) override { return Error(); }
  Error SetReadDeadline(network::MonoTime) override { return Error(); }
  Error SetWriteDeadline(network::MonoTime) override { return Error(); }

 private:
  Error fail_;
  runtime::Signal closed_;
};

TEST(CopyConn, ErrorsAreListedInTheOrderTheDirectionsEnded) {
  // Either direction fails first; closing its destination then ends the other.
  for (bool download_first : {true, false}) {
    Error broken = exceptions::New("broken");
    // The upload reads from source and the download from destination, so the connection given the
    // error decides which direction fails first. The other read stays blocked until that failure
    // closes its connection, which fixes the order without any sleeps.
    auto source = std::make_shared<ScriptedConn>(download_first ? Error() : broken);
    auto destination = std::make_shared<ScriptedConn>(download_first ? broken : Error());
    std::string text = CopyConn(runtime::Background(), source, destination).Text();
    size_t up = text.find("upload: "), down = text.find("download: ");
    ASSERT_NE(up, std::string::npos) << text;
    ASSERT_NE(down, std::string::npos) << text;
    // When the download fails first its text must come earlier, so the comparison is true in
    // exactly that round.
    EXPECT_EQ(down < up, download_first) << text;
  }
}

TEST(CopyConn, DownloadTaskThatCannotStartClosesBoth) {
  Relay r;
  // Returning 0 lets a task start, so only the one named "download" is refused.
  runtime::SetStartFaultForTesting([](const runtime::TaskOptions& o) { return o.name == "download" ? EAGAIN : 0; });
  Error result = CopyConn(runtime::Background(), r.a2, r.b1);
  // Cleared before the checks, so that the hook does not carry over into later tests.
  runtime::SetStartFaultForTesting(nullptr);
  EXPECT_EQ(result.Text(), "create task: " + exceptions::Errno(EAGAIN).Text());
  EXPECT_TRUE(r.a2->Closed());
  EXPECT_TRUE(r.b1->Closed());
}

// The real-peer relay: socat on both ends, 100 MB each way at once through
// CopyConn between two loopback TCP connections, checked by hash.
TEST(CopyConn, RelaysBetweenTwoSocatPeers) {
  if (access("/usr/bin/socat", X_OK) != 0) GTEST_SKIP() << "socat is not installed";
  constexpr uint64_t kSize = 100ull << 20;
  auto la = socket::ListenTCP(socket::Address::Loopback4());
  auto lb = socket::ListenTCP(socket::Address::Loopback4());
  ASSERT_TRUE(la.Ok() && lb.Ok());
  auto peer = [](const socket::Address& to) {
    // The -t option keeps socat relaying for up to 30 seconds after one side has ended. With its
    // short default, a peer whose input finished first could quit while data was still coming the
    // other way.
    return testing::Child::Spawn({"socat", "-t", "30", "-b", "65536", "STDIO",
                                  "TCP:127.0.0.1:" + std::to_string(to.Port())});
  };
  testing::Child pa = peer((*la)->LocalAddress());
  testing::Child pb = peer((*lb)->LocalAddress());
  ASSERT_GT(pa.pid, 0);
  ASSERT_GT(pb.pid, 0);
  // Each peer dials its own listener, so ca belongs to pa and cb to pb whichever connects first.
  auto ca = (*la)->Accept();
  auto cb = (*lb)->Accept();
  ASSERT_TRUE(ca.Ok() && cb.Ok());

  Error relay_err;
  std::thread relay([&] { relay_err = CopyConn(runtime::Background(), *ca, *cb); });
  // Feeding and draining run on four threads at once, because a pipe that nobody reads would fill
  // up and stall the whole relay.
  testing::Hash got_a, got_b;
  std::thread feed_a([&] {
    testing::Feed(pa.in, 1, kSize);
    pa.CloseIn();
  });
  std::thread feed_b([&] {
    testing::Feed(pb.in, 2, kSize);
    pb.CloseIn();
  });
  std::thread drain_a([&] { got_a = testing::Drain(pa.out); });
  std::thread drain_b([&] { got_b = testing::Drain(pb.out); });
  // The seeds are crossed: stream 1 goes into pa and must come out of pb, and stream 2 the other
  // way. Data echoed back to its sender would give the wrong hash.
  testing::Hash want_a = testing::HashOfStream(2, kSize), want_b = testing::HashOfStream(1, kSize);
  feed_a.join();
  feed_b.join();
  drain_a.join();
  drain_b.join();
  relay.join();
  EXPECT_FALSE(relay_err) << relay_err.String();
  EXPECT_EQ(got_a.count, kSize);
  EXPECT_EQ(got_b.count, kSize);
  EXPECT_EQ(got_a.h, want_a.h);
  EXPECT_EQ(got_b.h, want_b.h);
  // Both peers must also exit with status 0, so a transfer that socat itself counts as failed is
  // caught even if the hashes match.
  EXPECT_EQ(pa.Wait(std::chrono::seconds(30)), 0);
  EXPECT_EQ(pb.Wait(std::chrono::seconds(30)), 0);
}

}  // namespace
}  // namespace velkor::common::bufio
