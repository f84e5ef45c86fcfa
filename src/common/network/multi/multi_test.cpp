/*
 * Drives serial dialing and the two-family race with a scripted dialer and a fake clock. The
 * dialer reports each attempt on a channel before it acts, so tests can check which addresses were
 * tried and in what order. Race tests run the dial on a task of its own while the test thread
 * advances the clock, cancels or watches; the timer of the race moves only by those advances.
 * Fakes record what was closed, which shows that a losing connection is not leaked.
 */
#include "common/network/multi/multi.h"

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <map>
#include <thread>
#include <mutex>

#include "common/exceptions/exceptions.h"
#include "runtime/chan.h"
#include "runtime/task.h"
#include "runtime/timer.h"

namespace velkor::common::network {
namespace {

using namespace std::chrono_literals;

// Carries no data: reads end at once and writes accept everything. It only remembers the address
// it was dialed for and whether it was closed.
class FakeConn final : public Conn {
 public:
  explicit FakeConn(std::string addr) : addr(std::move(addr)) {}
  io::IoResult Read(io::Bytes) override { return {0, exceptions::ErrEOF()}; }
  io::IoResult Write(io::ConstBytes p) override { return {p.size(), {}}; }
  Error Close() override {
    closed = true;
    return {};
  }
  Socksaddr LocalAddr() const override { return {}; }
  Socksaddr RemoteAddr() const override { return metadata::ParseSocksaddr(addr); }
  Error SetDeadline(MonoTime) override { return {}; }
  Error SetReadDeadline(MonoTime) override { return {}; }
  Error SetWriteDeadline(MonoTime) override { return {}; }
  std::string addr;
  // Atomic because a losing racer closes the connection on its own task while the test thread
  // polls the flag.
  std::atomic<bool> closed{false};
};

class FakeDatagram final : public DatagramConn {
 public:
  Error Close() override { return {}; }
  io::IoResult WriteTo(io::ConstBytes p, const Socksaddr&) override { return {p.size(), {}}; }
  ReadFromResult ReadFrom(io::Bytes) override { return {0, {}, exceptions::ErrEOF()}; }
  Socksaddr LocalAddr() const override { return {}; }
  Error SetDeadline(MonoTime) override { return {}; }
  Error SetReadDeadline(MonoTime) override { return {}; }
  Error SetWriteDeadline(MonoTime) override { return {}; }
};

enum class Behave { kOk, kFail, kHang, kHangThenOk };

// Scripted per address ("ip:port" text). Attempts are reported on a channel;
// hanging dials end with their context, kHangThenOk ones connect anyway.
class FakeDialer final : public Dialer {
 public:
  // Fill it before dialing starts: racers read it without taking the mutex. An address that is not
  // listed is refused.
  std::map<std::string, Behave> script;
  // Buffered so that a dial can report and go on while the test isn't receiving; with capacity 0
  // each attempt would stall until it was read.
  runtime::Chan<std::string> attempts{64};
  // Guards the list of connections made, which racers append to while a test may be searching it.
  std::mutex mu;
  std::vector<std::shared_ptr<FakeConn>> made;

  Result<std::shared_ptr<Conn>> DialContext(const runtime::Context& ctx, std::string_view,
                                            const Socksaddr& dest) override {
    std::string key = dest.String();
    attempts.Send(key);
    // count is asked first because operator[] on a missing key would insert the enum's first
    // value, kOk, and turn an unlisted address into a working one.
    Behave b = script.count(key) ? script[key] : Behave::kFail;
    if (b == Behave::kHang || b == Behave::kHangThenOk) {
      // Waits for the context to be cancelled; no clock is involved. After that kHang returns the
      // context's error, while kHangThenOk falls through and connects, like a dial that completes
      // just as the race is lost.
      ctx.Done().Wait();
      if (b == Behave::kHang) return ctx.Err();
    }
    if (b == Behave::kFail) return exceptions::New("refused ", key);
    auto c = std::make_shared<FakeConn>(key);
    std::lock_guard lock(mu);
    made.push_back(c);
    return std::shared_ptr<Conn>(c);
  }
  Result<std::shared_ptr<DatagramConn>> ListenPacket(const runtime::Context&, const Socksaddr& dest) override {
    std::string key = dest.String();
    attempts.Send(key);
    // Only kOk listens; the two hanging behaviours count as a refusal here.
    if (script.count(key) && script[key] == Behave::kOk) return std::shared_ptr<DatagramConn>(std::make_shared<FakeDatagram>());
    return exceptions::New("refused ", key);
  }
  // The next attempt, waiting at most 5 s.
  std::string NextAttempt() {
    auto timer = runtime::Timer::New(runtime::SystemClock(), 5s);
    std::optional<std::string> got;
    std::optional<runtime::MonoTime> t;
    runtime::RecvCase<std::string> a(attempts, got);
    runtime::RecvCase<runtime::MonoTime> timeout(timer->C(), t);
    if (runtime::Select({&a, &timeout}) != 0) return "<none>";
    return *got;
  }
  // Takes what is in the channel without waiting. The list is complete only when the dials have
  // ended; before that, an empty one means no attempt has been reported yet.
  std::vector<std::string> Drain() {
    std::vector<std::string> out;
    while (auto a = attempts.TryRecv()) out.push_back(*a);
    return out;
  }
};

netip::Addr A(const char* t) { return *netip::ParseAddr(t); }
// Only its port goes into the dials, as the addresses are passed separately; the name shows up in
// the errors for an empty list.
const Socksaddr kDest = metadata::ParseSocksaddr("example.com:443");

TEST(DialSerial, FirstSuccessStopsAndErrorsJoin) {
  auto d = std::make_shared<FakeDialer>();
  d->script["10.0.0.2:443"] = Behave::kOk;
  auto c = DialSerial(runtime::Background(), d, "tcp", kDest, {A("10.0.0.1"), A("10.0.0.2"), A("10.0.0.3")});
  ASSERT_TRUE(c.Ok());
  EXPECT_EQ(static_cast<FakeConn&>(**c).addr, "10.0.0.2:443");
  EXPECT_EQ(d->Drain(), (std::vector<std::string>{"10.0.0.1:443", "10.0.0.2:443"}));
  auto failed = DialSerial(runtime::Background(), d, "tcp", kDest, {A("10.0.0.1"), A("10.0.0.3")});
  // Errors are joined in the order of the attempts; the single failure below has no separator.
  EXPECT_EQ(failed.Err().Text(), "refused 10.0.0.1:443 | refused 10.0.0.3:443");
  auto one = DialSerial(runtime::Background(), d, "tcp", kDest, {A("10.0.0.1")});
  EXPECT_EQ(one.Err().Text(), "refused 10.0.0.1:443");
  d->Drain();
}

TEST(DialSerial, EmptyListIsAnError) {
  auto d = std::make_shared<FakeDialer>();
  auto c = DialSerial(runtime::Background(), d, "tcp", kDest, {});
  EXPECT_FALSE(c.Ok());
  EXPECT_EQ(c.Err().Text(), "dial example.com:443: no IP addresses");
  auto l = ListenSerial(runtime::Background(), d, kDest, {});
  EXPECT_FALSE(l.Ok());
  EXPECT_EQ(l.Err().Text(), "listen example.com:443: no IP addresses");
  EXPECT_TRUE(d->Drain().empty());
}

TEST(ListenSerial, ReturnsTheAddressUsed) {
  auto d = std::make_shared<FakeDialer>();
  d->script["[2001:db8::2]:443"] = Behave::kOk;
  auto l = ListenSerial(runtime::Background(), d, kDest, {A("2001:db8::1"), A("2001:db8::2")});
  ASSERT_TRUE(l.Ok());
  EXPECT_EQ(l->addr, A("2001:db8::2"));
  auto failed = ListenSerial(runtime::Background(), d, kDest, {A("2001:db8::1")});
  EXPECT_EQ(failed.Err().Text(), "refused [2001:db8::1]:443");
}

// Each method fails with a text that tells which path was taken, so the error alone shows whether
// DialSerial went through the addresses itself.
class RacerDialer final : public ParallelDialer {
 public:
  Result<std::shared_ptr<Conn>> DialContext(const runtime::Context&, std::string_view, const Socksaddr&) override {
    return exceptions::New("serial path");
  }
  Result<std::shared_ptr<DatagramConn>> ListenPacket(const runtime::Context&, const Socksaddr&) override {
    return exceptions::New("serial path");
  }
  Result<std::shared_ptr<Conn>> DialParallel(const runtime::Context&, std::string_view, const Socksaddr&,
                                             const std::vector<netip::Addr>& addrs) override {
    handed = addrs.size();
    return exceptions::New("raced by the dialer");
  }
  size_t handed = 0;
};

TEST(DialSerial, ParallelDialerTakesTheWholeJob) {
  auto d = std::make_shared<RacerDialer>();
  auto c = DialSerial(runtime::Background(), d, "tcp", kDest, {A("10.0.0.1"), A("::1")});
  EXPECT_EQ(c.Err().Text(), "raced by the dialer");
  // Both addresses arrive in one call although they are of different families: DialSerial doesn't
  // split the list.
  EXPECT_EQ(d->handed, 2u);
}

// Runs DialParallel on its own task under a fake clock.
struct ParallelRun {
  runtime::FakeClock clock;
  std::shared_ptr<FakeDialer> dialer = std::make_shared<FakeDialer>();
  // Room for one result lets the task finish before Wait is called, and lets a test look at Len()
  // to see whether the dial has returned.
  runtime::Chan<Result<std::shared_ptr<Conn>>> done{1};
  std::optional<runtime::Task> task;  // Task() cannot be named outside the runtime
  runtime::CancelFunc cancel;
  // The default delay is zero, which DialParallel replaces by 300 ms.
  void Start(std::vector<netip::Addr> addrs, bool prefer_ipv6 = false, runtime::Duration delay = {}) {
    // The fake clock travels in the context, where the race looks for the clock of its timer.
    auto [ctx, c] = runtime::WithCancel(runtime::WithClock(runtime::Background(), clock));
    cancel = c;
    // The task uses this object's dialer and channel through the captured pointer, so a started
    // run must not be destroyed before Wait has joined it.
    task.emplace(runtime::Task::Spawn([=, this] {
      done.Send(DialParallel(ctx, dialer, "tcp", kDest, addrs, prefer_ipv6, delay));
    }));
  }
  Result<std::shared_ptr<Conn>> Wait() {
    // Receives first, then joins. Call it once for each Start, as there is only one result to
    // take.
    auto r = done.Recv();
    task->Join();
    return std::move(*r);
  }
};

TEST(DialParallel, OneFamilyIsSerialWithoutDelay) {
  ParallelRun run;
  run.dialer->script["10.0.0.2:443"] = Behave::kOk;
  run.Start({A("10.0.0.1"), A("10.0.0.2")});
  auto c = run.Wait();  // no clock advance needed
  ASSERT_TRUE(c.Ok());
  EXPECT_EQ(run.dialer->Drain(), (std::vector<std::string>{"10.0.0.1:443", "10.0.0.2:443"}));
}

TEST(DialParallel, PrimaryFailureStartsFallbackAtOnce) {
  ParallelRun run;
  run.dialer->script["[2001:db8::2]:443"] = Behave::kOk;
  // v6a, v4a, v6b, v4b without prefer-IPv6: v4a then v4b, then v6a, v6b.
  run.Start({A("2001:db8::1"), A("10.0.0.1"), A("2001:db8::2"), A("::ffff:10.0.0.2")});
  // The clock isn't advanced, so the delay can't run out: the fallback can start only because both
  // addresses of the IPv4 group have failed.
  auto c = run.Wait();
  ASSERT_TRUE(c.Ok());
  EXPECT_EQ(static_cast<FakeConn&>(**c).addr, "[2001:db8::2]:443");
  EXPECT_EQ(run.dialer->Drain(), (std::vector<std::string>{"10.0.0.1:443", "[::ffff:10.0.0.2]:443",
                                                           "[2001:db8::1]:443", "[2001:db8::2]:443"}));
}

TEST(DialParallel, FallbackAfterDelayWinsAndLateLoserIsClosed) {
  ParallelRun run;
  run.dialer->script["10.0.0.1:443"] = Behave::kHangThenOk;
  run.dialer->script["[2001:db8::1]:443"] = Behave::kOk;
  run.Start({A("10.0.0.1"), A("2001:db8::1")});
  // Seeing this attempt also proves that the timer is armed, since RaceFallback creates it before
  // starting the primary. Advancing earlier could move the clock before the delay began to count.
  EXPECT_EQ(run.dialer->NextAttempt(), "10.0.0.1:443");
  run.clock.Advance(299ms);
  EXPECT_TRUE(run.dialer->Drain().empty());
  // Reaches 300 ms in total, the default delay, and the fallback must start exactly now.
  run.clock.Advance(1ms);
  EXPECT_EQ(run.dialer->NextAttempt(), "[2001:db8::1]:443");
  auto c = run.Wait();
  ASSERT_TRUE(c.Ok());
  EXPECT_EQ(static_cast<FakeConn&>(**c).addr, "[2001:db8::1]:443");
  // The primary's context was cancelled; it connected anyway and must be closed.
  auto closed = [&](const char* addr) {
    std::lock_guard lock(run.dialer->mu);
    for (const auto& c : run.dialer->made) {
      if (c->addr == addr) return c->closed.load();
    }
    return false;
  };
  // The loser is closed on its own task, possibly after DialParallel has returned, so the test
  // polls in real time: 500 rounds of 10 ms, 5 s at most.
  for (int i = 0; i < 500 && !closed("10.0.0.1:443"); i++) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(closed("10.0.0.1:443"));
  EXPECT_FALSE(closed("[2001:db8::1]:443"));
}

TEST(DialParallel, PrimarySucceedingBeforeDelayMakesNoFallback) {
  ParallelRun run;
  run.dialer->script["[2001:db8::1]:443"] = Behave::kOk;
  run.Start({A("10.0.0.1"), A("2001:db8::1")}, /*prefer_ipv6=*/true, 50ms);
  ASSERT_TRUE(run.Wait().Ok());
  // Goes far beyond the 50 ms delay after the race is over; a timer still in use would show up as
  // an IPv4 attempt.
  run.clock.Advance(1s);
  EXPECT_EQ(run.dialer->Drain(), (std::vector<std::string>{"[2001:db8::1]:443"}));
}

TEST(DialParallel, FallbackFailingFirstKeepsWaitingForThePrimary) {
  ParallelRun run;
  run.dialer->script["10.0.0.1:443"] = Behave::kHang;
  run.Start({A("10.0.0.1"), A("2001:db8::1")}, false, -1ms);  // negative: fallback at once
  std::vector<std::string> seen{run.dialer->NextAttempt(), run.dialer->NextAttempt()};
  // The two racers are separate tasks and may report in either order, so the attempts are sorted
  // before they are compared.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"10.0.0.1:443", "[2001:db8::1]:443"}));
  // Gives the refused fallback real time to hand its failure to the loop; advancing the fake clock
  // would not do that.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(run.done.Len(), 0u);  // the fallback failed; still waiting for the primary
  // Both racer contexts derive from this one, so the hanging primary returns its context's error.
  // Now both sides have failed, and the result is the primary's cancellation rather than the
  // fallback's refusal.
  run.cancel();                   // the caller gives up: the primary's dial ends with it
  auto r = run.Wait();
  EXPECT_TRUE(exceptions::IsCanceled(r.Err())) << r.Err().String();
}

TEST(DialParallel, BothFailingGivesThePrimaryError) {
  ParallelRun run;
  run.Start({A("2001:db8::9"), A("10.0.0.9")});
  // IPv6 comes first in the list, yet the IPv4 error is returned: preference, not list order,
  // decides which error counts. The second run prefers IPv6 and gets the other one.
  EXPECT_EQ(run.Wait().Err().Text(), "refused 10.0.0.9:443");
  ParallelRun v6;
  v6.Start({A("2001:db8::9"), A("10.0.0.9")}, true);
  EXPECT_EQ(v6.Wait().Err().Text(), "refused [2001:db8::9]:443");
}

}  // namespace
}  // namespace velkor::common::network
