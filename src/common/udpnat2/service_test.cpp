/*
 * Drives the flow table end to end with a fake clock and a real task per flow. A test sends
 * datagrams through a Table, whose prepare callback accepts or refuses the pair; the flow's own
 * task then posts the new flow to a channel, where Next picks it up for reading, closing or
 * attaching a handler. Queueing and handler calls happen on the sending thread, so their results
 * can be checked right after Send, while Next must wait for a task and needs an earlier accepted
 * datagram. Tests share one clock and only move it forward, so times are checked relative to the
 * current moment.
 */
#include "common/udpnat2/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include "common/canceler/packet_conn.h"
#include "common/exceptions/exceptions.h"
#include "common/logger/logger_testing.h"
#include "runtime/chan.h"

namespace velkor::common::udpnat2 {
namespace {

using runtime::FakeClock;
using runtime::seconds;

Socksaddr Addr(uint8_t last, uint16_t port) { return metadata::SocksaddrFrom(netip::Addr::V4(10, 0, 0, last), port); }
// Leaves the address unset, so two results with the same port differ in the flow key by the name
// alone.
Socksaddr Domain(std::string name, uint16_t port) {
  Socksaddr s;
  s.Fqdn = std::move(name);
  s.Port = port;
  return s;
}

// Stands in for the router: each flow's task puts its flow in the channel and ends, which leaves
// the reading to the test. The room of 2048 exceeds the 1025 flows of the largest test here, so
// these tasks don't block on sending.
struct Flows : network::UDPConnectionHandlerEx {
  runtime::Chan<std::shared_ptr<Conn>> started{2048};
  void NewPacketConnectionEx(const runtime::Context&, std::shared_ptr<network::PacketConn> conn, const Socksaddr&,
                             const Socksaddr&, network::CloseHandler) override {
    // The flow arrives as a plain packet connection; the cast brings back the wider contract with
    // RemoteAddr, SetHandler and TakeOver.
    started.Send(std::dynamic_pointer_cast<Conn>(conn));
  }
  // Blocks until some flow's task has run. With several flows pending, the order is that of the
  // tasks and not that of the datagrams.
  std::shared_ptr<Conn> Next() { return started.Recv().value(); }
};

struct NullWriter : network::PacketWriter {
  Error WritePacket(BufferPtr, const Socksaddr&) override { return {}; }
};

// The clock outlives flows that handler tasks may still hold.
FakeClock& TestClock() {
  // Allocated once and not freed, because a flow keeps a plain reference to its clock and may
  // outlive the Table that made it.
  static FakeClock* clock = new FakeClock;
  return *clock;
}

// Member order matters: the service is built from flows and its callback uses prepares and accept,
// so these come first and are destroyed after it. The callback holds this, so a Table has to stay
// where it was built.
struct Table {
  std::shared_ptr<Flows> flows = std::make_shared<Flows>();
  std::atomic<int> prepares{0};
  bool accept = true;
  Service service;
  explicit Table(bool shared = false, runtime::Duration timeout = seconds(60),
                 std::shared_ptr<logger::Logger> log = nullptr)
      : service(flows,
                [this](const Socksaddr&, const Socksaddr&, const std::any&) {
                  // Counts the questions asked, not the datagrams: a datagram that finds a live
                  // flow doesn't get here.
                  prepares++;
                  Prepared p;
                  p.accept = accept;
                  p.writer = std::make_shared<NullWriter>();
                  return p;
                },
                timeout, shared, TestClock(), std::move(log)) {}
  void Send(const std::string& payload, const Socksaddr& src, const Socksaddr& dst) {
    // Only a view of the payload. NewPacket copies the bytes into its own buffer before it
    // returns, so callers may pass a temporary string.
    io::ConstBytes part = io::AsBytes(payload);
    service.NewPacket({&part, 1}, src, dst);
  }
};

// Gives a failed read back as text, so one comparison covers payloads and errors alike. On an open
// flow with nothing queued and no read deadline it waits, so a test must read no more than was
// kept.
std::string ReadString(Conn& c, size_t room = 2048) {
  BufferPtr b = buf::NewSize(room);
  auto r = c.ReadPacket(*b);
  if (!r.Ok()) return "error: " + r.Err().Text();
  auto bytes = b->Bytes();
  return std::string(bytes.begin(), bytes.end());
}

TEST(UDPNAT, FirstDatagramCreatesTheFlowAndLaterOnesReuseIt) {
  for (bool shared : {false, true}) {
    Table t(shared);
    t.Send("one", Addr(1, 1000), Addr(2, 53));
    t.Send("two", Addr(1, 1000), Addr(2, 53));
    auto flow = t.flows->Next();
    EXPECT_EQ(t.prepares.load(), 1);
    EXPECT_EQ(flow->LocalAddr(), Addr(1, 1000));
    EXPECT_EQ(flow->RemoteAddr(), Addr(2, 53));
    EXPECT_EQ(ReadString(*flow), "one");
    EXPECT_EQ(ReadString(*flow), "two");
    EXPECT_EQ(t.service.Len(), 1);
  }
}

// A datagram of zero bytes is still a datagram: it takes a place in the queue and reports its
// destination, and doesn't count as the end of the flow.
TEST(UDPNAT, EmptyDatagramIsReadAsOneAndTheFlowGoesOn) {
  Table t;
  t.Send("", Addr(1, 1000), Addr(2, 53));
  t.Send("after", Addr(1, 1000), Addr(2, 53));
  auto flow = t.flows->Next();
  BufferPtr b = buf::NewSize(2048);
  auto r = flow->ReadPacket(*b);
  ASSERT_TRUE(r.Ok()) << r.Err().Text();
  EXPECT_EQ(*r, Addr(2, 53));
  EXPECT_TRUE(b->IsEmpty());
  EXPECT_EQ(ReadString(*flow), "after");
}

TEST(UDPNAT, RefusedFlowLeavesNoEntryAndAsksAgain) {
  Table t;
  t.accept = false;
  t.Send("x", Addr(1, 1), Addr(2, 2));
  t.Send("x", Addr(1, 1), Addr(2, 2));
  // A refusal isn't remembered: the constructor callback returns no flow, nothing enters the
  // cache, and the second datagram of the pair asks again.
  EXPECT_EQ(t.prepares.load(), 2);
  EXPECT_EQ(t.service.Len(), 0);
}

TEST(UDPNAT, TwoDomainNamesOnOnePortAreTwoFlows) {
  Table t;
  t.Send("a", Addr(1, 1), Domain("a.example", 443));
  t.Send("b", Addr(1, 1), Domain("b.example", 443));
  // Same name as the first datagram, so it joins that flow: three datagrams, two questions, two
  // entries.
  t.Send("a2", Addr(1, 1), Domain("a.example", 443));
  EXPECT_EQ(t.prepares.load(), 2);
  EXPECT_EQ(t.service.Len(), 2);
}

// A burst on a new flow, queued before its handler reads: a few hundred game
// datagrams are all kept, in order; past the queue's bytes the rest drop.
TEST(UDPNAT, QueueKeepsABurstInOrderUpToItsBytes) {
  Table t;
  // The channel takes 64 and the other 236 wait beside it. At 91 to 93 payload bytes each they
  // stay far below the 512 KiB limit.
  for (int i = 0; i < 300; i++) t.Send(std::to_string(i) + std::string(90, '.'), Addr(1, 1), Addr(2, 2));
  auto flow = t.flows->Next();
  ASSERT_EQ(t.service.QueueDrops(), 0u);  // else the reads below would wait for what was dropped
  for (int i = 0; i < 300; i++) ASSERT_EQ(ReadString(*flow), std::to_string(i) + std::string(90, '.'));

  // Beyond the 64 in the channel, 136 datagrams of some 8000 bytes come to over a million bytes,
  // about twice what may wait beside it, so some must drop.
  for (int i = 0; i < 200; i++) t.Send(std::to_string(i) + std::string(8000, '.'), Addr(1, 1), Addr(2, 2));
  const uint64_t drops = t.service.QueueDrops();
  EXPECT_GT(drops, 0u);
  // The limit counts buffer bytes, which may exceed the payload. Even at 16384 per buffer, 524288
  // / 16384 = 32 fit beside the channel's 64, so at least 96 of the 200 are kept.
  EXPECT_GE(200 - drops, NATConn::kQueueSize + NATConn::kQueueBytes / 16384);
  // What was kept is the head of the burst, whole and in order; after the
  // reader caught up, the queue takes datagrams again.
  for (uint64_t i = 0; i < 200 - drops; i++) ASSERT_EQ(ReadString(*flow, 9000), std::to_string(i) + std::string(8000, '.'));
  t.Send("after", Addr(1, 1), Addr(2, 2));
  EXPECT_EQ(ReadString(*flow), "after");
  EXPECT_EQ(t.service.QueueDrops(), drops);
}

// A flood of drops costs one line per interval, which counts the rest.
TEST(UDPNAT, QueueDropsAreLoggedAtMostOncePerInterval) {
  auto log = std::make_shared<logger::testing::RecordingLogger>();
  Table t(false, seconds(60), log);
  auto flood = [&] {
    for (int i = 0; i < 200; i++) t.Send(std::string(8000, '.'), Addr(1, 1), Addr(2, 2));
  };
  flood();
  const uint64_t first = t.service.QueueDrops();
  ASSERT_GT(first, 0u);
  // The clock stands still between the floods, so these drops fall in the same interval and are
  // only counted.
  flood();
  auto lines = log->Messages(logger::Level::kWarn);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "udp flow queue full: dropped a datagram from 10.0.0.1:1 to 10.0.0.2:2");
  // Ten seconds open the next interval but stay below the flow's 60 second time-out, so the same
  // full queue gets the next datagram.
  TestClock().Advance(Service::kDropLogInterval);
  t.Send(std::string(8000, '.'), Addr(1, 1), Addr(2, 2));
  lines = log->Messages(logger::Level::kWarn);
  ASSERT_EQ(lines.size(), 2u);
  // Two drops have a line of their own, the first and this one. With 100 drops in the first flood,
  // 200 in the second and 1 now, the total is 301 and 299 were held back.
  EXPECT_EQ(lines[1], "udp flow queue full: dropped a datagram from 10.0.0.1:1 to 10.0.0.2:2 (and " +
                          std::to_string(t.service.QueueDrops() - 2) + " more since the last report)");
}

TEST(UDPNAT, ClosedFlowIsReplacedByTheNextDatagram) {
  Table t;
  t.Send("a", Addr(1, 1), Addr(2, 2));
  auto first = t.flows->Next();
  EXPECT_FALSE(first->Close());
  EXPECT_EQ(ReadString(*first), "a");  // still queued, or the closed error
  // The cache's health check rejects a closed flow, so this datagram builds a new one under the
  // same key instead of reaching the old queue.
  t.Send("b", Addr(1, 1), Addr(2, 2));
  auto second = t.flows->Next();
  EXPECT_NE(first, second);
  EXPECT_EQ(ReadString(*second), "b");
  EXPECT_EQ(t.prepares.load(), 2);
  // The replaced flow no longer owns the entry.
  EXPECT_EQ(first->Timeout(), runtime::Duration::zero());
  EXPECT_FALSE(first->SetTimeout(seconds(5)));
  EXPECT_TRUE(second->SetTimeout(seconds(5)));
}

TEST(UDPNAT, ClosedFlowReadsGiveClosedPipe) {
  Table t;
  t.Send("a", Addr(1, 1), Addr(2, 2));
  auto flow = t.flows->Next();
  EXPECT_EQ(ReadString(*flow), "a");
  (void)flow->Close();
  EXPECT_EQ(ReadString(*flow), "error: io: read/write on closed pipe");
}

// Runs on the thread that calls Send, so a test with one sender can read got without waiting or
// locking.
struct Collect : network::UDPHandlerEx {
  std::vector<std::string> got;
  void NewPacketEx(BufferPtr b, const Socksaddr&) override {
    auto bytes = b->Bytes();
    got.emplace_back(bytes.begin(), bytes.end());
  }
};

// A handler whose writer side frames each datagram in place.
struct FramingHandler : network::UDPHandlerEx,
                        virtual Object,
                        network::WithFrontHeadroom,
                        network::WithRearHeadroom {
  // Where each datagram begins in its buffer and how much room is left behind it, as the handler
  // sees them.
  std::vector<size_t> starts, rear_room;
  void NewPacketEx(BufferPtr b, const Socksaddr&) override {
    starts.push_back(b->Start());
    rear_room.push_back(b->FreeLen());
  }
  int FrontHeadroom() const override { return 24; }
  int RearHeadroom() const override { return 16; }
};

TEST(UDPNAT, AttachedHandlerTakesNewDatagramsWhileQueuedOnesStay) {
  Table t;
  t.Send("queued", Addr(1, 1), Addr(2, 2));
  auto flow = t.flows->Next();
  auto handler = std::make_shared<Collect>();
  flow->SetHandler(handler);
  t.Send("direct", Addr(1, 1), Addr(2, 2));
  EXPECT_EQ(handler->got, std::vector<std::string>{"direct"});
  EXPECT_EQ(ReadString(*flow), "queued");
}

TEST(UDPNAT, AttachedHandlerSetsTheHeadroomOfLaterBuffers) {
  Table t;
  t.Send("first", Addr(1, 1), Addr(2, 2));
  auto flow = t.flows->Next();
  auto handler = std::make_shared<FramingHandler>();
  flow->SetHandler(handler);
  t.Send("small", Addr(1, 1), Addr(2, 2));
  // Should the pooled buffer be too short for this one, NewPacket makes its own of 24 + 20000 + 16
  // = 20040 bytes, so both ways of getting a buffer must leave the same room.
  t.Send(std::string(20000, 'l'), Addr(1, 1), Addr(2, 2));
  ASSERT_EQ(handler->starts.size(), 2u);
  for (size_t i = 0; i < 2; i++) {
    EXPECT_EQ(handler->starts[i], 24u);
    EXPECT_GE(handler->rear_room[i], 16u) << "the rear room is the writer's again";
  }
}

// A handler that takes the flow over gets the queued burst first, brought to
// its headroom, then what follows, in one order even while a feeding thread
// keeps sending during the take-over.
TEST(UDPNAT, TakeOverDeliversTheQueueThenLaterDatagramsInOrder) {
  Table t(true);
  auto payload = [](int i) { return std::to_string(i) + std::string(90, '.'); };
  for (int i = 0; i < 200; i++) t.Send(payload(i), Addr(1, 1), Addr(2, 2));  // past the channel's 64
  auto flow = t.flows->Next();
  struct Ordered : FramingHandler {
    std::vector<std::string> got;
    void NewPacketEx(BufferPtr b, const Socksaddr& s) override {
      auto bytes = b->Bytes();
      got.emplace_back(bytes.begin(), bytes.end());
      FramingHandler::NewPacketEx(std::move(b), s);
    }
  };
  auto handler = std::make_shared<Ordered>();
  // Starts before the take-over, so its datagrams may land in the queue, meet the change halfway
  // or go straight to the handler. The handler's records are read only after the join.
  std::thread feeder([&] {
    for (int i = 200; i < 400; i++) t.Send(payload(i), Addr(1, 1), Addr(2, 2));
  });
  std::atomic<int> closed{0};
  flow->TakeOver(handler, [&] { closed++; });
  feeder.join();
  ASSERT_EQ(t.service.QueueDrops(), 0u);
  ASSERT_EQ(handler->got.size(), 400u);
  for (int i = 0; i < 400; i++) ASSERT_EQ(handler->got[size_t(i)], payload(i));
  // The first 200 were buffered before this handler was known, so they too must have been brought
  // to its 24 bytes of front room.
  for (size_t start : handler->starts) ASSERT_EQ(start, 24u);
  EXPECT_EQ(closed.load(), 0);
  (void)flow->Close();
  (void)flow->Close();
  // Closing twice runs the callback once.
  EXPECT_EQ(closed.load(), 1);

  // Taken over once closed: the close callback runs at once.
  t.Send("late", Addr(1, 3), Addr(2, 2));
  auto late = t.flows->Next();
  (void)late->Close();
  late->TakeOver(std::make_shared<Collect>(), [&] { closed++; });
  EXPECT_EQ(closed.load(), 2);
}

// The idle canceller leaves a flow its own time-out: a longer one is
// ignored, a shorter one is handed to the flow.
TEST(UDPNAT, CancellerUsesTheFlowsOwnTimeout) {
  Table t(false, seconds(30));
  t.Send("a", Addr(1, 1), Addr(2, 2));
  std::shared_ptr<network::PacketConn> flow = t.flows->Next();
  auto ctx = runtime::WithClock(runtime::Background(), TestClock());
  auto [c1, p1] = canceler::NewPacketConn(ctx, flow, seconds(60));
  // The same context and the same connection come back: no wrapper with a second timer is put
  // around a flow that keeps its own time-out.
  EXPECT_TRUE(c1.SameAs(ctx));
  EXPECT_EQ(p1, flow);
  EXPECT_EQ(std::dynamic_pointer_cast<Conn>(flow)->Timeout(), seconds(30));
  auto [c2, p2] = canceler::NewPacketConn(ctx, flow, seconds(10));
  EXPECT_TRUE(c2.SameAs(ctx));
  EXPECT_EQ(p2, flow);
  EXPECT_EQ(std::dynamic_pointer_cast<Conn>(flow)->Timeout(), seconds(10));
}

TEST(UDPNAT, LongDatagramsTravelWholeAndAShortReaderBufferRefusesThem) {
  Table t;
  std::string big(20000, 'q');
  big.back() = 'z';
  std::string tail = "tail";
  io::ConstBytes parts[] = {io::AsBytes(big), {}, io::AsBytes(tail)};
  t.service.NewPacket(parts, Addr(1, 1), Addr(2, 2));
  auto flow = t.flows->Next();
  auto w = flow->WaitReadPacket();
  ASSERT_TRUE(w.Ok());
  EXPECT_EQ(w.Value().buffer->Len(), big.size() + tail.size());
  // Byte 19999 is the last of the first range. Finding the z there shows the ranges were joined in
  // place, with the empty one between them adding nothing.
  EXPECT_EQ(w.Value().buffer->Byte(19999), 'z');

  t.Send(std::string(100, 'x'), Addr(1, 1), Addr(2, 2));
  EXPECT_EQ(ReadString(*flow, 50), "error: short buffer");
}

TEST(UDPNAT, ReadDeadlineEndsAWaitingRead) {
  Table t;
  t.Send("a", Addr(1, 1), Addr(2, 2));
  auto flow = t.flows->Next();
  EXPECT_EQ(ReadString(*flow), "a");
  // A deadline already past ends the read at once, so the test needs neither a second thread nor a
  // clock step.
  ASSERT_FALSE(flow->SetReadDeadline(TestClock().Now() - seconds(1)));
  EXPECT_EQ(ReadString(*flow), "error: i/o timeout");
  EXPECT_TRUE(exceptions::Is(flow->SetDeadline({}), exceptions::Errno(EINVAL)));
}

TEST(UDPNAT, IdleFlowsExpireAndDatagramsRefreshThem) {
  Table t(false, seconds(10));
  t.Send("a", Addr(1, 1), Addr(2, 2));
  auto flow = t.flows->Next();
  TestClock().Advance(seconds(4));
  EXPECT_EQ(flow->Timeout(), seconds(6));
  t.Send("b", Addr(1, 1), Addr(2, 2));  // refreshes to the full time-out
  EXPECT_EQ(flow->Timeout(), seconds(10));
  EXPECT_TRUE(flow->SetTimeout(seconds(3)));
  EXPECT_EQ(flow->Timeout(), seconds(3));
  // One second past the shortened time-out of 3, though well inside the table's usual 10.
  TestClock().Advance(seconds(4));
  // Adding another flow purges the expired one, which closes it.
  t.Send("c", Addr(1, 2), Addr(2, 2));
  auto other = t.flows->Next();
  EXPECT_TRUE(static_cast<NATConn&>(*flow).Closed());
  EXPECT_EQ(t.service.Len(), 1);
  (void)other;
}

// Idle flows end at their time-out although no datagram arrives after them.
TEST(UDPNAT, IdleFlowsEndWithoutNewTraffic) {
  for (bool shared : {false, true}) {
    Table t(shared, seconds(5));
    std::vector<std::shared_ptr<Conn>> flows;
    for (int i = 0; i < 10; i++) t.Send("x", Addr(1, static_cast<uint16_t>(2000 + i)), Addr(2, 2));
    for (int i = 0; i < 10; i++) flows.push_back(t.flows->Next());
    TestClock().Advance(seconds(4));
    EXPECT_EQ(t.service.Len(), 10);
    // Brings the total to 6 seconds against a time-out of 5. The sweep ticks once a second here,
    // since a quarter of 5 is 1.25 and the period is capped at 1.
    for (int i = 0; i < 4; i++) TestClock().Advance(runtime::milliseconds(500));  // time-out plus a second
    bool gone = false;
    // The sweep is a real task that wakes in its own time after the fake tick, so this polls in
    // real time and gives up after 5000 tries.
    for (int k = 0; k < 5000 && !gone; k++) {
      gone = t.service.Len() == 0;
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(gone) << t.service.Len() << " flows left (shared " << shared << ")";
    for (auto& f : flows) EXPECT_TRUE(static_cast<NATConn&>(*f).Closed());
  }
}

TEST(UDPNAT, FullSyncedTableEvictsTheOldestFlow) {
  Table t;
  // One flow more than the default capacity of 1024, each from its own source port, so the last
  // one pushes out the flow from port 1000.
  for (int i = 0; i < 1025; i++) t.Send("x", Addr(1, static_cast<uint16_t>(1000 + i)), Addr(2, 2));
  // Handler tasks start in any order; only the oldest flow was evicted.
  int closed = 0;
  for (int i = 0; i < 1025; i++) {
    auto flow = t.flows->Next();
    if (static_cast<NATConn&>(*flow).Closed()) {
      closed++;
      EXPECT_EQ(flow->LocalAddr().Port, 1000);
    }
  }
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(t.service.Len(), 1024);
  t.service.Purge();
  EXPECT_EQ(t.service.Len(), 0);
}

TEST(UDPNATDeath, ZeroTimeoutStops) {
  // The constructor stops before it builds the cache or starts the sweep, and the panic reaches
  // the test as an exception.
  EXPECT_THROW(Table(false, runtime::Duration::zero()), PanicException);
}

}  // namespace
}  // namespace velkor::common::udpnat2
