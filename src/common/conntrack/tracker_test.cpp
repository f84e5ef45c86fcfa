/*
 * Exercises DefaultTracker with fake connections that have fixed addresses and count their closes,
 * so a test can tell closing from unregistering. Membership is read back through Count, CheckConn,
 * CheckPacketConn and CheckDestination. The memory guard is off by default; the tests that turn it
 * on supply their own memory reading and release, and one uses a fake clock so that the intervals
 * pass without waiting.
 */
#include "common/conntrack/tracker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "service/registry.h"

namespace velkor::common::conntrack {
namespace {

using metadata::Socksaddr;

// A stream with chosen addresses that counts its closes.
class FakeConn final : public network::Conn {
 public:
  FakeConn(Socksaddr local, Socksaddr remote) : local_(local), remote_(remote) {}
  io::IoResult Read(io::Bytes) override { return {0, exceptions::ErrEOF()}; }
  io::IoResult Write(io::ConstBytes p) override { return {p.size(), {}}; }
  Error Close() override {
    closes++;
    return {};
  }
  Socksaddr LocalAddr() const override { return local_; }
  Socksaddr RemoteAddr() const override { return remote_; }
  Error SetDeadline(runtime::MonoTime) override { return {}; }
  Error SetReadDeadline(runtime::MonoTime) override { return {}; }
  Error SetWriteDeadline(runtime::MonoTime) override { return {}; }
  // Atomic because close-all on one thread can close a fake while another thread closes its
  // wrapper.
  std::atomic<int> closes{0};

 private:
  Socksaddr local_, remote_;
};

class FakePacketConn final : public network::PacketConn {
 public:
  explicit FakePacketConn(Socksaddr local) : local_(local) {}
  Result<Socksaddr> ReadPacket(buf::Buffer&) override { return exceptions::ErrEOF(); }
  Error WritePacket(buf::BufferPtr, const Socksaddr&) override { return {}; }
  Error Close() override {
    closes++;
    return {};
  }
  Socksaddr LocalAddr() const override { return local_; }
  Error SetDeadline(runtime::MonoTime) override { return {}; }
  Error SetReadDeadline(runtime::MonoTime) override { return {}; }
  Error SetWriteDeadline(runtime::MonoTime) override { return {}; }
  std::atomic<int> closes{0};

 private:
  Socksaddr local_;
};

Socksaddr A(const char* text) { return metadata::ParseSocksaddr(text); }
AddrPort AP(const char* text) {
  Socksaddr s = A(text);
  return {s.Addr, s.Port};
}

TEST(Tracker, RegistersChecksAndUnregistersOnce) {
  auto tracker = DefaultTracker::New();
  auto c = std::make_shared<FakeConn>(A("10.0.0.1:1000"), A("1.1.1.1:443"));
  auto wrapped = tracker->NewConn(c);
  ASSERT_TRUE(wrapped.Ok());
  EXPECT_TRUE(tracker->CheckConn(AP("10.0.0.1:1000"), AP("1.1.1.1:443")));
  EXPECT_FALSE(tracker->CheckConn(AP("10.0.0.1:1000"), AP("1.1.1.2:443")));
  // An unknown local address reads as the empty address.
  EXPECT_TRUE(tracker->CheckConn(AP("10.0.0.9:1"), AddrPort{}));
  EXPECT_EQ(tracker->Count(), 1);
  // Closing twice unregisters once and closes the stream twice.
  (void)(*wrapped)->Close();
  (void)(*wrapped)->Close();
  EXPECT_EQ(c->closes, 2);
  EXPECT_EQ(tracker->Count(), 0);
  EXPECT_FALSE(tracker->CheckConn(AP("10.0.0.1:1000"), AP("1.1.1.1:443")));
  EXPECT_EQ(dynamic_cast<WithUpstream*>(wrapped->get())->Upstream(), c.get());
}

TEST(Tracker, SharedLocalAddressLaterRemoteWinsFirstUnregistrationRemoves) {
  auto tracker = DefaultTracker::New();
  auto c1 = std::make_shared<FakeConn>(A("10.0.0.1:1000"), A("1.1.1.1:443"));
  auto c2 = std::make_shared<FakeConn>(A("10.0.0.1:1000"), A("2.2.2.2:443"));
  auto cb1 = tracker->NewConnEx(c1);
  auto cb2 = tracker->NewConnEx(c2);
  ASSERT_TRUE(cb1.Ok() && cb2.Ok());
  EXPECT_TRUE(tracker->CheckConn(AP("10.0.0.1:1000"), AP("2.2.2.2:443")));
  (*cb1)(Error());
  // cb1 erased the shared address key, so c2 can no longer be found by address although it is
  // still counted.
  EXPECT_FALSE(tracker->CheckConn(AP("10.0.0.1:1000"), AP("2.2.2.2:443")));
  EXPECT_EQ(tracker->Count(), 1);
  (*cb2)(Error());
  (*cb2)(Error());
  EXPECT_EQ(tracker->Count(), 0);
}

TEST(Tracker, CloseAllEndsMembershipButLaterRegistrationsCount) {
  auto tracker = DefaultTracker::New();
  auto c = std::make_shared<FakeConn>(A("10.0.0.1:1000"), A("1.1.1.1:443"));
  auto p = std::make_shared<FakePacketConn>(A("0.0.0.0:5353"));
  auto wc = tracker->NewConn(c);
  auto wp = tracker->NewPacketConn(p);
  ASSERT_TRUE(wc.Ok() && wp.Ok());
  EXPECT_TRUE(tracker->CheckPacketConn(AP("0.0.0.0:5353")));
  EXPECT_FALSE(tracker->CheckPacketConn(AP("127.0.0.1:5353")));
  tracker->Close();
  // One close, not two: the tracker closes the connection itself and leaves its wrapper alone.
  EXPECT_EQ(c->closes, 1);
  EXPECT_EQ(p->closes, 1);
  EXPECT_EQ(tracker->Count(), 0);
  // Address entries stay until each is unregistered.
  EXPECT_TRUE(tracker->CheckPacketConn(AP("0.0.0.0:5353")));
  (void)(*wc)->Close();
  (void)(*wp)->Close();
  // Unregistering after close-all must not lower the count again: the entries are already out of
  // the lists.
  EXPECT_EQ(tracker->Count(), 0);
  EXPECT_FALSE(tracker->CheckPacketConn(AP("0.0.0.0:5353")));
  auto again = tracker->NewConn(std::make_shared<FakeConn>(A("10.0.0.2:1"), A("1.1.1.1:1")));
  EXPECT_EQ(tracker->Count(), 1);
}

TEST(Tracker, PendingDestinations) {
  auto tracker = DefaultTracker::New();
  auto remove1 = tracker->AddPendingDestination(AP("1.1.1.1:53"));
  auto remove2 = tracker->AddPendingDestination(AP("1.1.1.1:53"));
  EXPECT_TRUE(tracker->CheckDestination(AP("1.1.1.1:53")));
  remove1();
  // A repeated removal must not take the second, equal entry with it.
  remove1();
  EXPECT_TRUE(tracker->CheckDestination(AP("1.1.1.1:53")));
  remove2();
  EXPECT_FALSE(tracker->CheckDestination(AP("1.1.1.1:53")));
}

TEST(Tracker, MemoryGuardClosesEverythingPastTheLimitAtMostEvery3s) {
  runtime::FakeClock clock;
  std::atomic<uint64_t> memory{100};
  // freed is changed by a task outside the test's thread while the test polls it.
  std::atomic<int> measured{0}, freed{0};
  TrackerOptions options;
  options.KillerEnabled = true;
  options.MemoryLimit = 1000;
  options.Clock = &clock;
  options.ReadMemory = [&] {
    measured++;
    return memory.load();
  };
  options.FreeMemory = [&] { freed++; };
  auto tracker = DefaultTracker::New(options);
  auto c1 = std::make_shared<FakeConn>(A("10.0.0.1:1"), A("1.1.1.1:1"));
  auto p1 = std::make_shared<FakePacketConn>(A("10.0.0.1:2"));
  ASSERT_TRUE(tracker->NewConn(c1).Ok());  // measures: under the limit
  // The fake time has not moved since the first registration, so this one passes without a
  // measurement.
  ASSERT_TRUE(tracker->NewPacketConn(p1).Ok());
  EXPECT_EQ(measured, 1);
  memory = 5000;
  clock.Advance(std::chrono::milliseconds(2900));
  EXPECT_FALSE(tracker->KillerCheck());  // 2.9 s: no measurement
  EXPECT_EQ(measured, 1);
  clock.Advance(std::chrono::milliseconds(100));
  // 3.0 s: measures, past the limit: everything closes, the new one too.
  auto c2 = std::make_shared<FakeConn>(A("10.0.0.1:3"), A("1.1.1.1:3"));
  auto refused = tracker->NewConn(c2);
  ASSERT_FALSE(refused.Ok());
  EXPECT_EQ(refused.Err().String(), "out of memory");
  EXPECT_EQ(measured, 2);
  EXPECT_EQ(c1->closes, 1);
  EXPECT_EQ(p1->closes, 1);
  // c2 was never in the list; NewConn closed it when the check failed.
  EXPECT_EQ(c2->closes, 1);
  EXPECT_EQ(tracker->Count(), 0);
  // The release runs 1 s later on a task of its own.
  EXPECT_EQ(freed, 0);
  clock.Advance(std::chrono::seconds(1));
  // Polls for up to 200 times 5 ms, 1 s of real time.
  for (int i = 0; i < 200 && freed == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(freed, 1);
  // The next measurement comes 3 s after the last.
  clock.Advance(std::chrono::seconds(1));
  // Fake time is 5 s and the last measurement was at 3 s, so 2 s have passed: no error, although
  // memory still reads 5000.
  EXPECT_FALSE(tracker->KillerCheck());
  EXPECT_EQ(measured, 2);
}

TEST(Tracker, GuardWithLimitZeroFiresOnTheFirstRegistration) {
  TrackerOptions options;
  options.KillerEnabled = true;
  options.ReadMemory = [] { return uint64_t{1}; };
  // The release is due 1 s later on the system clock, possibly after this test ends, so it
  // captures nothing.
  options.FreeMemory = [] {};
  auto tracker = DefaultTracker::New(options);
  // The first check measures whatever the clock says, and 1 is above the default limit of 0.
  auto cb = tracker->NewConnEx(std::make_shared<FakeConn>(A("10.0.0.1:1"), A("1.1.1.1:1")));
  EXPECT_FALSE(cb.Ok());
  EXPECT_GT(ReadResidentMemory(), 0u);
}

TEST(Tracker, ContextKeepsAnExistingTracker) {
  auto ctx = ContextWithDefaultTracker(runtime::Background(), false, 0);
  auto first = service::FromContext<Tracker>(ctx);
  // Without this, two null results would compare equal below.
  ASSERT_TRUE(first);
  // The second call asks for a guard with a limit of 1, which is ignored because the context has a
  // tracker.
  auto again = ContextWithDefaultTracker(ctx, true, 1);
  EXPECT_EQ(service::FromContext<Tracker>(again), first);
}

TEST(Tracker, ConcurrentRegistrationsAndCloseAll) {
  auto tracker = DefaultTracker::New();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; i++) {
        auto c = std::make_shared<FakeConn>(A("10.0.0.1:1"), A("1.1.1.1:1"));
        auto w = tracker->NewConn(c);
        // Thread 0 does this at i = 0, 50, 100 and 150, between a registration and its close, so
        // later unregistrations meet emptied lists.
        if (i % 50 == 0 && t == 0) tracker->Close();
        if (w.Ok()) (void)(*w)->Close();
      }
    });
  }
  for (auto& th : threads) th.join();
  // All 800 registrations share one address pair, and each wrapper was closed, so none may remain.
  EXPECT_EQ(tracker->Count(), 0);
}

}  // namespace
}  // namespace velkor::common::conntrack
