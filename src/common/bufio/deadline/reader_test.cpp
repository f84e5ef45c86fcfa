/*
 * Checks the emulated read deadlines with a hand-advanced clock, so that no test has to wait out a
 * real deadline. The usual course is to set a deadline, start a read on another thread, advance
 * the clock until it times out, clear the deadline and read again to collect the late bytes. Other
 * tests cover buffer headroom, when the source may be read directly, and the search for a layer
 * that needs the wrapper. The 20 ms waits are real time and show that a read is still blocked.
 */
#include "common/bufio/deadline/reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <string>

#include "common/exceptions/exceptions.h"
#include "common/pipe/pipe.h"
#include "common/upstream.h"
#include "common/bufio/deadline/conn.h"
#include "common/uot/uot.h"

namespace velkor::common::bufio::deadline {
namespace {

using runtime::FakeClock;
using runtime::milliseconds;

// One clock shared by the tests and never deleted, so it stays valid until the process ends. Its
// time carries over from test to test, which is why deadlines are set relative to Now().
FakeClock& TestClock() {
  static FakeClock* clock = new FakeClock;
  return *clock;
}

// Counts the reads that reach the source.
struct Counting : io::Reader {
  std::shared_ptr<io::Reader> inner;
  std::atomic<int> reads{0};
  // Fires once the background read has reached the source. The test waits for it before moving the
  // clock, because a deadline that has already fired would start no source read.
  runtime::Signal entered;
  io::IoResult Read(io::Bytes p) override {
    reads++;
    entered.Fire();
    return inner->Read(p);
  }
};

// One read of the given bytes together with end of stream.
struct Once : io::Reader {
  std::string data = "hello";
  bool used = false;
  io::IoResult Read(io::Bytes p) override {
    if (used) return {0, exceptions::ErrEOF()};
    used = true;
    size_t n = std::min(p.size(), data.size());
    std::memcpy(p.data(), data.data(), n);
    return {n, exceptions::ErrEOF()};
  }
};

TEST(DeadlineReader, DeadlineFiresAndTheLateBytesComeWithTheNextRead) {
  FakeClock& clock = TestClock();
  auto [a, b] = pipe::Pipe();
  auto counting = std::make_shared<Counting>();
  counting->inner = b;
  Reader r(counting, clock);
  ASSERT_FALSE(r.SetReadDeadline(clock.Now() + milliseconds(300)));

  auto first = std::async(std::launch::async, [&] {
    uint8_t p[16];
    return r.Read(p);
  });
  counting->entered.Wait();
  // One millisecond short of the deadline the read still blocks; the next step reaches exactly 300
  // and fires it.
  clock.Advance(milliseconds(299));
  EXPECT_EQ(first.wait_for(milliseconds(20)), std::future_status::timeout);
  clock.Advance(milliseconds(1));
  auto timed_out = first.get();
  EXPECT_EQ(timed_out.n, 0u);
  EXPECT_TRUE(timed_out.err.SameAs(exceptions::ErrIOTimeout()));
  EXPECT_TRUE(exceptions::IsTimeout(timed_out.err));
  EXPECT_FALSE(r.ReaderReplaceable());  // the background read is still out

  // The bytes arrive just after the caller gave up: they are not lost.
  ASSERT_FALSE(r.SetReadDeadline({}));
  auto writer = std::async(std::launch::async, [a = a] { return a->Write(io::AsBytes(std::string("12345"))); });
  uint8_t p[16];
  auto got = r.Read(p);
  ASSERT_FALSE(got.err);
  EXPECT_EQ(std::string(p, p + got.n), "12345");
  EXPECT_EQ(writer.get().n, 5u);
  // One source read served both calls: the second Read took the result of the read the first gave
  // up on.
  EXPECT_EQ(counting->reads.load(), 1);
  EXPECT_TRUE(r.ReaderReplaceable());
}

// Once, after the gate opens.
struct Gated : Once {
  // entered tells that the source read has begun; gate holds it there until the test lets the
  // bytes through.
  runtime::Signal entered, gate;
  io::IoResult Read(io::Bytes p) override {
    entered.Fire();
    gate.Wait();
    return Once::Read(p);
  }
};

TEST(DeadlineReader, BytesThenEndOfStreamDeliveredInPieces) {
  FakeClock& clock = TestClock();
  auto source = std::make_shared<Gated>();
  Reader r(source, clock);
  // A 16-byte read gives up at its deadline; its source read goes on.
  ASSERT_FALSE(r.SetReadDeadline(clock.Now() + milliseconds(100)));
  auto first = std::async(std::launch::async, [&] {
    // The source read fills its own buffer, so big may go away while that read still waits at the
    // gate.
    uint8_t big[16];
    return r.Read(big);
  });
  source->entered.Wait();
  clock.Advance(milliseconds(100));
  EXPECT_TRUE(exceptions::IsTimeout(first.get().err));
  ASSERT_FALSE(r.SetReadDeadline({}));
  source->gate.Fire();
  // The late result holds 5 bytes and end of stream: 2-byte reads get 2, 2 and 1, and the error
  // comes only with the last.
  uint8_t p[2];
  auto x = r.Read(p);
  EXPECT_EQ(x.n, 2u);
  EXPECT_FALSE(x.err);
  EXPECT_FALSE(r.ReaderReplaceable());  // a partly delivered result waits
  auto y = r.Read(p);
  EXPECT_EQ(y.n, 2u);
  EXPECT_FALSE(y.err);
  auto z = r.Read(p);
  EXPECT_EQ(z.n, 1u);
  EXPECT_TRUE(z.err.SameAs(exceptions::ErrEOF()));
}

TEST(DeadlineReader, ReadBufferAppendsBehindHeadroomWithinCapacity) {
  Reader r(std::make_shared<Once>(), TestClock());
  auto b = buf::NewSize(64);
  // Moves the start to 10; with the length then cut to 0, the bytes must land behind the reserved
  // ones.
  b->Resize(10, 0);
  b->Truncate(0);
  Error err = r.ReadBuffer(*b);
  EXPECT_TRUE(err.SameAs(exceptions::ErrEOF()));
  EXPECT_EQ(b->Start(), 10u);
  EXPECT_EQ(std::string(b->Bytes().begin(), b->Bytes().end()), "hello");
}

TEST(DeadlineReader, ReplaceableOnlyWhenIdleAndWithoutDeadline) {
  FakeClock& clock = TestClock();
  Reader r(std::make_shared<Once>(), clock);
  EXPECT_TRUE(r.ReaderReplaceable());
  ASSERT_FALSE(r.SetReadDeadline(clock.Now() + milliseconds(100)));
  // Nothing is in flight or pending here; the deadline alone makes the answer false.
  EXPECT_FALSE(r.ReaderReplaceable());
  ASSERT_FALSE(r.SetReadDeadline({}));
  EXPECT_TRUE(r.ReaderReplaceable());
}

TEST(DeadlineReader, NeedAdditionalReadDeadlineWalksTheChain) {
  auto [a, b] = pipe::Pipe();
  struct Wrap : io::Reader, common::WithUpstream {
    Object* inner;
    Object* Upstream() const override { return inner; }
    io::IoResult Read(io::Bytes) override { return {}; }
  };
  uot::Conn conn(a, {});
  Wrap outer;
  outer.inner = &conn;
  EXPECT_TRUE(NeedAdditionalReadDeadline(&conn));
  // outer gives no answer of its own, so the walk follows Upstream to conn.
  EXPECT_TRUE(NeedAdditionalReadDeadline(&outer));
  EXPECT_FALSE(NeedAdditionalReadDeadline(b.get()));
  // Reader does not implement WithoutReadDeadline; the walk goes on to Once, finds no answer and
  // ends with false.
  Reader r(std::make_shared<Once>(), TestClock());
  EXPECT_FALSE(NeedAdditionalReadDeadline(&r));
}

// The router's use: a datagram stream that cannot stop a read gets the
// wrapper, whose deadline fires while the datagram that comes later waits
// for the next read.
TEST(DeadlineConn, WrapsAStreamWithoutReadDeadlines) {
  FakeClock& clock = TestClock();
  auto [a, b] = pipe::Pipe();
  uot::Request request{true, metadata::SocksaddrFrom(netip::Addr::V4(192, 0, 2, 1), 53)};
  auto client = uot::NewConn(a, request);
  auto server = uot::NewConn(b, request);
  ASSERT_TRUE(NeedAdditionalReadDeadline(server.get()));
  std::shared_ptr<network::ExtendedConn> conn = NewConn(server, clock);
  EXPECT_FALSE(NeedAdditionalReadDeadline(conn.get()));
  EXPECT_EQ(NewConn(conn, clock), conn) << "already wrapped: the very connection";
  EXPECT_EQ(common::Cast<uot::Conn>(conn.get()), server.get());

  ASSERT_FALSE(conn->SetReadDeadline(clock.Now() + milliseconds(300)));
  auto first = std::async(std::launch::async, [&] {
    uint8_t p[16];
    return conn->Read(p);
  });
  // There is no signal from the source here, so the 20 ms also give the read time to start before
  // the clock moves.
  EXPECT_EQ(first.wait_for(milliseconds(20)), std::future_status::timeout);
  clock.Advance(milliseconds(300));
  EXPECT_TRUE(exceptions::IsTimeout(first.get().err));
  auto* replaceable = dynamic_cast<network::ReaderWithUpstream*>(conn.get());
  ASSERT_NE(replaceable, nullptr);
  EXPECT_FALSE(replaceable->ReaderReplaceable());

  // Without clearing, the fired deadline could end the next read before the datagram arrives.
  ASSERT_FALSE(conn->SetReadDeadline({}));
  auto writer = std::async(std::launch::async, [c = client] { return c->Write(io::AsBytes(std::string("late"))); });
  uint8_t p[16];
  auto got = conn->Read(p);
  ASSERT_FALSE(got.err);
  EXPECT_EQ(std::string(p, p + got.n), "late");
  EXPECT_FALSE(writer.get().err);
  EXPECT_TRUE(replaceable->ReaderReplaceable()) << "idle and no deadline: the copy may read the source";
  // The Reader was built over server itself, so that is what a copy would read from.
  EXPECT_EQ(dynamic_cast<network::WithUpstreamReader*>(conn.get())->UpstreamReader(), server.get());

  // Writes go to the connection itself.
  auto reply = std::async(std::launch::async, [c = client] {
    uint8_t q[16];
    auto r = c->Read(q);
    return std::string(q, q + r.n);
  });
  ASSERT_FALSE(conn->Write(io::AsBytes(std::string("answer"))).err);
  EXPECT_EQ(reply.get(), "answer");
  (void)conn->Close();
}

}  // namespace
}  // namespace velkor::common::bufio::deadline
