/*
 * Checks which form NewPacketConn picks and how the wrapped forms end an idle flow, using an
 * in-memory connection. Time-outs run on a shared fake clock while reader threads run in real
 * time, so tests with a blocked reader must give it the chance to arm its deadline. The timer form
 * cancels from its own task, the deadline form inside ReadPacket.
 */
#include "common/canceler/packet_conn.h"

#include <gtest/gtest.h>

#include <future>

#include "common/exceptions/exceptions.h"
#include "common/pipe/deadline.h"
#include "runtime/chan.h"

namespace velkor::common::canceler {
namespace {

using runtime::FakeClock;
using runtime::milliseconds;
using runtime::seconds;

FakeClock& Clock() {
  // Never destroyed, since a timer task may still use it after its test ended. Time carries on
  // from one test to the next.
  static FakeClock* clock = new FakeClock;
  return *clock;
}

// Datagrams from a channel, with a read deadline on the fake clock (or a
// setter that fails), and optionally its own idle time-out.
struct FakeConn : network::PacketConn {
  runtime::Chan<int> in{16};
  pipe::Deadline deadline{Clock()};
  bool deadlines_work = true;
  std::atomic<int> deadline_sets{0};
  Result<network::Socksaddr> ReadPacket(network::Buffer&) override {
    auto sig = deadline.Wait();
    std::optional<int> got;
    runtime::RecvCase<int> data(in, got);
    runtime::SignalCase fired(*sig);
    // Index 0 is the data case, whose value is dropped; the other case is the deadline passing.
    if (runtime::Select({&data, &fired}) == 0) return network::Socksaddr{};
    return exceptions::ErrIOTimeout();
  }
  Error WritePacket(network::BufferPtr, const network::Socksaddr&) override { return {}; }
  Error Close() override { return {}; }
  network::Socksaddr LocalAddr() const override { return {}; }
  Error SetDeadline(runtime::MonoTime) override { return {}; }
  Error SetReadDeadline(runtime::MonoTime t) override {
    if (!deadlines_work) return exceptions::Errno(EINVAL);
    deadline.Set(t);
    // Raised after the deadline is set, so a test that sees a count above zero knows the deadline
    // is armed.
    deadline_sets++;
    return {};
  }
  Error SetWriteDeadline(runtime::MonoTime) override { return {}; }
};

struct OwnTimeout : FakeConn, WithTimeout {
  // Stays 30 s even after SetTimeout, which only records the request.
  runtime::Duration left = seconds(30);
  std::vector<runtime::Duration> set;
  runtime::Duration Timeout() override { return left; }
  bool SetTimeout(runtime::Duration d) override {
    set.push_back(d);
    return true;
  }
};

runtime::Context Ctx() { return runtime::WithClock(runtime::Background(), Clock()); }

TEST(CancelerPacketConn, PicksTheFormTheConnectionAllows) {
  auto own = std::make_shared<OwnTimeout>();
  auto ctx = Ctx();
  auto [c1, p1] = NewPacketConn(ctx, own, seconds(60));
  EXPECT_TRUE(c1.SameAs(ctx));
  EXPECT_EQ(p1, own);
  EXPECT_TRUE(own->set.empty());  // the shorter 30 s stays
  // 10 s is below 30 s, so the connection is asked, accepts, and comes back unwrapped under the
  // same context.
  auto [c2, p2] = NewPacketConn(ctx, own, seconds(10));
  EXPECT_TRUE(c2.SameAs(ctx));
  EXPECT_EQ(own->set, std::vector<runtime::Duration>{seconds(10)});

  auto no_deadline = std::make_shared<FakeConn>();
  no_deadline->deadlines_work = false;
  auto [c3, p3] = NewPacketConn(ctx, no_deadline, seconds(1));
  EXPECT_FALSE(c3.SameAs(ctx));
  EXPECT_NE(dynamic_cast<TimerPacketConn*>(p3.get()), nullptr);
  (void)p3->Close();
  c3.Done().Wait();
  EXPECT_TRUE(runtime::Cause(c3).SameAs(exceptions::ErrNetClosed()));

  auto [c4, p4] = NewPacketConn(ctx, std::make_shared<FakeConn>(), seconds(1));
  EXPECT_FALSE(c4.SameAs(ctx));
  EXPECT_NE(dynamic_cast<TimeoutPacketConn*>(p4.get()), nullptr);
}

TEST(CancelerPacketConn, TimerFormEndsTheFlowWhenReadsStop) {
  auto conn = std::make_shared<FakeConn>();
  conn->deadlines_work = false;
  auto [ctx, pc] = NewPacketConn(Ctx(), conn, seconds(1));
  auto b = buf::NewSize(64);
  for (int i = 0; i < 5; i++) {
    // Five steps of 900 ms make 4.5 s, far beyond the 1 s time-out, but each read comes with 100
    // ms left and re-arms the timer. Sending first keeps the read from blocking.
    Clock().Advance(milliseconds(900));
    conn->in.Send(i);
    ASSERT_TRUE(pc->ReadPacket(*b).Ok());
  }
  EXPECT_FALSE(ctx.Done().Fired());
  Clock().Advance(seconds(1));
  ctx.Done().Wait();
  EXPECT_TRUE(runtime::Cause(ctx).SameAs(exceptions::ErrIOTimeout()));
}

TEST(CancelerPacketConn, WritesKeepAReadDeadlineFlowAliveAndIdlenessEndsIt) {
  auto conn = std::make_shared<FakeConn>();
  auto [ctx, pc] = NewTimeoutPacketConn(Ctx(), conn, seconds(1));
  auto reader = std::async(std::launch::async, [pc = pc] {
    auto b = buf::NewSize(64);
    return pc->ReadPacket(*b).Err();
  });
  // Each round re-arms the deadline; a write within the time-out keeps it going.
  for (int i = 0; i < 6; i++) {
    (void)pc->WritePacket(buf::NewSize(1), {});
    // After six rounds 3 s have passed but the last write is only 500 ms old, so a read that times
    // out re-arms.
    Clock().Advance(milliseconds(500));
  }
  EXPECT_EQ(reader.wait_for(milliseconds(20)), std::future_status::timeout);
  EXPECT_FALSE(ctx.Done().Fired());
  // Now silence: one full time-out without activity ends it.
  for (int i = 0; i < 40 && reader.wait_for(milliseconds(20)) != std::future_status::ready; i++) {
    // Small steps with real pauses let the reader re-arm in between; a deadline armed after a step
    // counts from the later time and needs further steps.
    Clock().Advance(milliseconds(500));
  }
  Error err = reader.get();
  EXPECT_TRUE(exceptions::IsTimeout(err));
  ctx.Done().Wait();
  EXPECT_TRUE(exceptions::IsTimeout(runtime::Cause(ctx)));
}

TEST(CancelerPacketConn, NeverActiveFlowEndsAtItsFirstReadTimeout) {
  auto conn = std::make_shared<FakeConn>();
  auto [ctx, pc] = NewTimeoutPacketConn(Ctx(), conn, seconds(1));
  auto reader = std::async(std::launch::async, [pc = pc] {
    auto b = buf::NewSize(64);
    return pc->ReadPacket(*b).Err();
  });
  // If the clock moved before the reader armed its deadline, that deadline would lie a second past
  // the step and the get below would block.
  for (int i = 0; i < 5000 && conn->deadline_sets.load() == 0; i++) std::this_thread::sleep_for(milliseconds(1));
  Clock().Advance(seconds(1));
  EXPECT_TRUE(exceptions::IsTimeout(reader.get()));
  // No wait is needed, because ReadPacket cancels before it returns.
  EXPECT_TRUE(ctx.Done().Fired());
}

}  // namespace
}  // namespace velkor::common::canceler
