/*
 * Runs the two ends against each other, with the blocking side usually in std::async because a
 * read and a write each wait for their partner. The checks cover byte counts, which error comes
 * back bare or wrapped, and how close and deadlines wake a blocked call. Deadline tests use a
 * FakeClock, so Advance alone decides when a time is reached. Most results hold whether or not the
 * async side has already blocked, which spares the tests from sleeping.
 */
#include "common/pipe/pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "common/exceptions/exceptions.h"
#include "runtime/task.h"

namespace velkor::common::pipe {

using exceptions::ErrClosedPipe;
using exceptions::ErrEOF;
using exceptions::ErrIOTimeout;
namespace {

using runtime::FakeClock;
using runtime::seconds;

// Only a view of s: a string made from a literal lives to the end of the full expression, which is
// long enough because Write blocks inside it.
io::ConstBytes B(const std::string& s) { return io::AsBytes(s); }

TEST(Pipe, ShortReadsTakeAWriteInPiecesAndTheWriteEndsAfterTheLast) {
  auto [a, b] = Pipe();
  std::atomic<bool> written{false};
  auto writer = std::async(std::launch::async, [&, a = a] {
    auto r = a->Write(B("0123456789"));
    written = true;
    return r;
  });
  std::string got;
  std::vector<size_t> sizes;
  for (int i = 0; i < 3; i++) {
    uint8_t p[4];
    auto r = b->Read(p);
    ASSERT_FALSE(r.err);
    sizes.push_back(r.n);
    got.append(reinterpret_cast<char*>(p), r.n);
    if (i < 2) {
      // After two reads 8 of 10 bytes are taken, so the write cannot have returned. After the
      // third the flag may be set or not yet, hence no check there.
      EXPECT_FALSE(written.load());
    }
  }
  auto w = writer.get();
  EXPECT_EQ(w.n, 10u);
  EXPECT_FALSE(w.err);
  EXPECT_EQ(sizes, (std::vector<size_t>{4, 4, 2}));
  EXPECT_EQ(got, "0123456789");
}

TEST(Pipe, EmptyWriteWakesAReaderWithZeroBytes) {
  auto [a, b] = Pipe();
  auto reader = std::async(std::launch::async, [b = b] {
    uint8_t p[8];
    return b->Read(p);
  });
  // An empty range is offered once, and the call returns only after the reader has answered it
  // with 0.
  auto w = a->Write({});
  EXPECT_FALSE(w.err);
  auto r = reader.get();
  EXPECT_EQ(r.n, 0u);
  EXPECT_FALSE(r.err);
}

TEST(Pipe, CloseFromEitherEnd) {
  // Both choices are tried because the ends are wired crosswise from one shared object.
  for (bool close_a : {true, false}) {
    auto [x, y] = Pipe();
    auto closer = close_a ? x : y;
    auto other = close_a ? y : x;
    // A reader blocked on the other end wakes with end of stream.
    auto reader = std::async(std::launch::async, [other = other] {
      uint8_t p[8];
      return other->Read(p);
    });
    EXPECT_FALSE(closer->Close());
    EXPECT_FALSE(closer->Close());
    EXPECT_TRUE(reader.get().err.SameAs(ErrEOF()));

    uint8_t p[8];
    EXPECT_TRUE(other->Read(p).err.SameAs(ErrEOF()));
    EXPECT_TRUE(other->Write(B("x")).err.SameAs(ErrClosedPipe()));
    // The closer's own close outranks everything else, so it sees ErrClosedPipe where the other
    // end sees end of stream.
    EXPECT_TRUE(closer->Read(p).err.SameAs(ErrClosedPipe()));
    EXPECT_TRUE(closer->Write(B("x")).err.SameAs(ErrClosedPipe()));
    // Even the zero time, which would only clear a deadline, is refused once either end is closed.
    EXPECT_TRUE(closer->SetDeadline({}).SameAs(ErrClosedPipe()));
    EXPECT_TRUE(other->SetDeadline({}).SameAs(ErrClosedPipe()));
    EXPECT_TRUE(other->SetReadDeadline({}).SameAs(ErrClosedPipe()));
  }
}

TEST(Pipe, CloseWakesABlockedWriterWithWhatWasTaken) {
  auto [a, b] = Pipe();
  auto writer = std::async(std::launch::async, [a = a] { return a->Write(B("abcdef")); });
  uint8_t p[2];
  ASSERT_EQ(b->Read(p).n, 2u);
  EXPECT_FALSE(b->Close());
  auto w = writer.get();
  // Two of six bytes were taken, and the close interrupts the offer of the other four.
  EXPECT_EQ(w.n, 2u);
  EXPECT_TRUE(w.err.SameAs(ErrClosedPipe()));
}

TEST(Pipe, ReadDeadlinePastFailsAtOnceAndZeroTimeLetsReadsWait) {
  FakeClock clock;
  auto [a, b] = Pipe(clock);
  ASSERT_FALSE(b->SetReadDeadline(clock.Now() - seconds(1)));
  uint8_t p[8];
  auto r = b->Read(p);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(exceptions::IsTimeout(r.err));
  EXPECT_TRUE(exceptions::Is(r.err, ErrIOTimeout()));
  EXPECT_EQ(r.err.Text(), "read pipe: i/o timeout");

  // Clearing swaps the fired signal for a fresh one; without it the next read would time out at
  // once.
  ASSERT_FALSE(b->SetReadDeadline({}));
  auto reader = std::async(std::launch::async, [b = b] {
    uint8_t q[8];
    return b->Read(q);
  });
  ASSERT_FALSE(a->Write(B("hi")).err);
  EXPECT_EQ(reader.get().n, 2u);
}

TEST(Pipe, MovingTheReadDeadlineKeepsAWaitingReadWaiting) {
  FakeClock clock;
  auto [a, b] = Pipe(clock);
  ASSERT_FALSE(b->SetReadDeadline(clock.Now() + seconds(1)));
  auto reader = std::async(std::launch::async, [b = b] {
    uint8_t q[8];
    return b->Read(q);
  });
  // The unfired signal is kept, so the outcome is the same whether the read began before or after
  // this call.
  ASSERT_FALSE(b->SetReadDeadline(clock.Now() + seconds(10)));
  clock.Advance(seconds(2));
  // These 50 ms are real time, which the fake clock ignores. The fake 2 s have passed the old
  // deadline at 1 s but not the new one at 10 s.
  EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock.Advance(seconds(8));
  auto r = reader.get();
  EXPECT_TRUE(exceptions::IsTimeout(r.err));
}

TEST(Pipe, WriteDeadlineEndsAWriteNobodyReads) {
  FakeClock clock;
  auto [a, b] = Pipe(clock);
  ASSERT_FALSE(a->SetWriteDeadline(clock.Now() + seconds(1)));
  auto writer = std::async(std::launch::async, [a = a] { return a->Write(B("abc")); });
  // If the writer starts only after this step, it finds the deadline already fired and returns the
  // same error.
  clock.Advance(seconds(1));
  auto w = writer.get();
  EXPECT_EQ(w.n, 0u);
  EXPECT_TRUE(exceptions::IsTimeout(w.err));
  EXPECT_EQ(w.err.Text(), "write pipe: i/o timeout");
}

TEST(Pipe, WaitReadBufferKeepsHeadroomAndLeavesTheRestToTheWriter) {
  auto [a, b] = Pipe();
  ReadWaitOptions opts;
  opts.FrontHeadroom = 10;
  opts.MTU = 100;
  EXPECT_FALSE(b->InitializeReadWaiter(opts));
  std::string payload(150, 'z');
  // Marks the first byte beyond the MTU, so the second buffer must begin with it if nothing was
  // lost or repeated.
  payload[100] = 'y';
  auto writer = std::async(std::launch::async, [a = a, &payload] { return a->Write(B(payload)); });
  auto first = b->WaitReadBuffer();
  ASSERT_FALSE(first.Err());
  EXPECT_EQ(first.Value()->Start(), 10u);
  EXPECT_EQ(first.Value()->Len(), 100u);
  auto second = b->WaitReadBuffer();
  ASSERT_FALSE(second.Err());
  EXPECT_EQ(second.Value()->Len(), 50u);
  EXPECT_EQ(second.Value()->Byte(0), 'y');
  EXPECT_EQ(writer.get().n, 150u);
}

TEST(Pipe, AddressesAreNamedPipe) {
  auto [a, b] = Pipe();
  // Goes through the base class to check the address that users of network::Conn see.
  std::shared_ptr<network::Conn> conn = a;
  EXPECT_EQ(conn->LocalAddr(), network::Socksaddr{}) << "no system address";
  EXPECT_EQ(b->RemoteAddr(), network::Socksaddr{});
  EXPECT_EQ(a->NetAddr().Network(), "pipe");
  EXPECT_EQ(b->NetAddr().String(), "pipe");
}

}  // namespace
}  // namespace velkor::common::pipe
