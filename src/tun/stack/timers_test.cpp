// The stack's timer as timed traces under a fake clock.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "tun/stack/channel_endpoint.h"
#include "tun/stack/network.h"
#include "tun/stack/stack.h"
#include "tun/stack/test_packets.h"

namespace velkor::tun::stack {
namespace {

using namespace testing;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A protocol core that asks to be woken at fixed offsets from its start.
class ScriptedProtocol : public TransportProtocol {
 public:
  ScriptedProtocol(runtime::MonoTime start, std::vector<int> wake_ms) : start_(start), wake_(wake_ms) {}
  TransportProtocolNumber Number() const override { return 200; }
  bool Parse(PacketBuffer&, const NetworkInfo&, bool, uint16_t&, uint16_t&) override { return false; }
  void HandleUnknownDestinationPacket(const TransportEndpointID&, const NetworkInfo&, PacketBufferPtr) override {}
  std::optional<runtime::MonoTime> Poll(runtime::MonoTime now) override {
    // Records the time the stack passed in, as milliseconds from start, so a test can compare
    // whole traces.
    polled.push_back(int(std::chrono::duration_cast<milliseconds>(now - start_).count()));
    while (next_ < wake_.size() && start_ + milliseconds(wake_[next_]) <= now) next_++;
    // No deadline is reported once the script is used up, which lets the stack leave its timer
    // unarmed.
    if (next_ == wake_.size()) return std::nullopt;
    return start_ + milliseconds(wake_[next_]);
  }
  std::vector<int> polled;

 private:
  runtime::MonoTime start_;
  std::vector<int> wake_;
  size_t next_ = 0;
};

// Each Poll returns the next deadline, and the stack must arm its timer from that answer alone:
// the poll at 100 returns 250, the one at 250 returns 1000, and the one at 1000 returns nothing.
TEST(StackTimers, PollsProtocolCoresAtTheirDeadlines) {
  runtime::FakeClock clock;
  auto stack = Stack::New({.Clock = &clock});
  auto start = clock.Now();
  auto proto = std::make_shared<ScriptedProtocol>(start, std::vector<int>{100, 250, 1000});
  stack->AddTransportProtocol(proto);
  stack->OnDeadlineChanged(start + milliseconds(100));
  // Had this replaced the earlier deadline, or been kept beside it, the trace below would contain
  // 500.
  stack->OnDeadlineChanged(start + milliseconds(500));  // later: no effect
  clock.Advance(milliseconds(99));
  EXPECT_TRUE(proto->polled.empty());
  // One jump to 2099 ms must still give three polls, each at its own deadline and not at the end
  // of the jump.
  clock.Advance(milliseconds(2000));
  EXPECT_EQ(proto->polled, (std::vector<int>{100, 250, 1000}));
  EXPECT_EQ(clock.PendingTimers(), 0u);  // nothing left: no timer armed

  // Arms the timer again after it had gone idle, so that Close has something to cancel.
  stack->OnDeadlineChanged(clock.Now() + seconds(1));
  stack->Close();  // cancels it
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(StackTimers, OnTheSystemClockCoresArePolledOffItsThread) {
  // The system clock's one thread serves the whole process: it only wakes
  // the stack's timer task.
  runtime::Clock& clock = runtime::SystemClock();
  std::promise<std::thread::id> clock_thread;
  // The callback runs on the clock's thread and hands back that thread's id; get() blocks until it
  // has run.
  clock.Schedule(clock.Now(), [&] { clock_thread.set_value(std::this_thread::get_id()); });
  auto clock_id = clock_thread.get_future().get();

  struct Recording : ScriptedProtocol {
    using ScriptedProtocol::ScriptedProtocol;
    // Runs on a thread other than the test's, so the ids are written under mu and the test is
    // woken through cv.
    std::optional<runtime::MonoTime> Poll(runtime::MonoTime now) override {
      auto r = ScriptedProtocol::Poll(now);
      std::lock_guard lock(mu);
      threads.push_back(std::this_thread::get_id());
      cv.notify_all();
      return r;
    }
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::thread::id> threads;
  };
  auto stack = Stack::New({});
  auto start = clock.Now();
  auto proto = std::make_shared<Recording>(start, std::vector<int>{1});
  stack->AddTransportProtocol(proto);
  stack->OnDeadlineChanged(start + milliseconds(1));
  {
    std::unique_lock lock(proto->mu);
    // The predicate also covers a poll that came before the wait began; five seconds bounds a
    // stack that never polls.
    ASSERT_TRUE(proto->cv.wait_for(lock, seconds(5), [&] { return !proto->threads.empty(); }));
    for (auto id : proto->threads) EXPECT_NE(id, clock_id);
  }
  stack->CloseAndAbort();
}

TEST(StackTimers, StaleFragmentsGoWithoutFurtherTraffic) {
  runtime::FakeClock clock;
  auto ep = std::make_shared<ChannelEndpoint>(1500);
  auto stack = Stack::New({.Clock = &clock});
  ASSERT_FALSE(stack->CreateNIC(1, ep));
  // The NIC is given no address here, so this is what lets it take a packet for 10.0.0.1.
  ASSERT_FALSE(stack->SetPromiscuousMode(1, true));
  IPSpec s;
  s.src = V4(10, 0, 0, 2);
  s.dst = V4(10, 0, 0, 1);
  s.flags = 1;  // a first fragment whose rest never comes
  ep->InjectBytes(IPPacket(s, Bytes(64, 1)));
  EXPECT_EQ(stack->IPv4Layer().Fragments().Pending(), 1u);
  // The two steps bracket the reassembly timeout: the fragment is still held at 29 s and must be
  // gone by 31 s. No packet arrives in between, so only the stack's timer can have removed it.
  clock.Advance(seconds(29));
  EXPECT_EQ(stack->IPv4Layer().Fragments().Pending(), 1u);
  clock.Advance(seconds(2));
  EXPECT_EQ(stack->IPv4Layer().Fragments().Pending(), 0u);
  // The byte count must fall with the entry, or dropped fragments would go on using up the
  // reassembly budget.
  EXPECT_EQ(stack->IPv4Layer().Fragments().Bytes(), 0u);
  stack->CloseAndAbort();
}

}  // namespace
}  // namespace velkor::tun::stack
