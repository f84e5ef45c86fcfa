/*
 * Covers two layers: one bounded Subscriber, and an Observer that fans a source Subscriber out to
 * a separate queue and done signal per subscription. A value emitted on the observer passes
 * through the source queue before it reaches those queues, so it can be lost at either bound: the
 * source capacity, or the one given to NewObserver. A blocking Recv or FiresSoon lets a test catch
 * up with the fan-out before it looks with TryRecv or Len. An end shows twice, as a fired done
 * signal and as nullopt from Recv once the queue is drained.
 */
#include "common/observable/observable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/exceptions/exceptions.h"
#include "runtime/timer.h"

namespace velkor::common::observable {
namespace {

using exceptions::ErrFileClosed;
using exceptions::Is;

// Waits at most 5 s for the signal; a fan-out that never sets it fails the test.
bool FiresSoon(const Done& done) {
  // Select returns the index of the case that completed, so 0 means the signal and 1 the timer.
  // The system clock makes this a real wait.
  auto timer = runtime::Timer::New(runtime::SystemClock(), std::chrono::seconds(5));
  runtime::SignalCase fired(done.Signal());
  std::optional<runtime::MonoTime> t;
  runtime::RecvCase<runtime::MonoTime> timeout(timer->C(), t);
  return runtime::Select({&fired, &timeout}) == 0;
}

struct Entry {
  uint8_t level;
  std::string message;
};

TEST(Subscriber, FullQueueDropsLaterValues) {
  Subscriber<int> source(128);
  // The 200 offers come from the thread that later drains, so an Emit that waited for room would
  // hang here. Values 0 to 127 fit and the 72 from 128 on are dropped: the oldest survive, not the
  // newest.
  for (int i = 0; i < 200; i++) source.Emit(i);
  auto [queue, done] = source.Subscription();
  EXPECT_EQ(queue.Len(), 128u);
  for (int i = 0; i < 128; i++) EXPECT_EQ(queue.TryRecv(), i);
  EXPECT_EQ(queue.TryRecv(), std::nullopt);
  // Losing values to a full queue does not end the subscription.
  EXPECT_FALSE(done.Fired());
}

TEST(Subscriber, EmitAfterCloseIsNoOpAndCloseTwiceFails) {
  Subscriber<int> source(4);
  source.Emit(1);
  // An empty Error converts to false, so EXPECT_FALSE means that the call succeeded.
  EXPECT_FALSE(source.Close());
  EXPECT_TRUE(Is(source.Close(), ErrFileClosed()));
  source.Emit(2);
  auto [queue, done] = source.Subscription();
  EXPECT_TRUE(done.Fired());
  EXPECT_EQ(queue.Recv(), 1);  // queued before the end
  // A closed and drained queue returns at once instead of blocking. The 2 would turn up here if
  // Emit still queued after Close.
  EXPECT_EQ(queue.Recv(), std::nullopt);
}

TEST(Subscriber, ConsumerPastItsNapsIsWokenByAnOfferAndByTheEnd) {
  Subscriber<int> s(4);
  auto h = s.Subscription();
  std::vector<std::optional<int>> got;
  // The first Recv is to be woken by the Emit and the second by the Close. Only this thread
  // touches got until join, so it needs no lock.
  std::thread consumer([&] {
    got.push_back(h.queue.Recv());
    got.push_back(h.queue.Recv());
  });
  // Long enough for the consumer to stop napping and wait on the queue.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  s.Emit(5);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(s.Close());
  consumer.join();
  EXPECT_EQ(got, (std::vector<std::optional<int>>{5, std::nullopt}));
}

TEST(Observer, StalledSubscriberLosesOnlyItsOwnEntries) {
  auto source = std::make_shared<Subscriber<Entry>>(128);
  auto observer = NewObserver(source, 64);
  auto stalled = observer->Subscribe();
  auto reader = observer->Subscribe();
  ASSERT_TRUE(stalled.Ok());
  ASSERT_TRUE(reader.Ok());
  // Paced by the reader so that the source never overflows.
  for (int i = 0; i < 200; i++) {
    // One entry is in flight at a time, so the source bound of 128 is never reached. Only the
    // stalled queue fills: it keeps entries 0 to 63 and misses the other 136.
    observer->Emit(Entry{2, "entry " + std::to_string(i)});
    auto got = reader->queue.Recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->message, "entry " + std::to_string(i));
  }
  // Unsubscribing takes the fan-out's lock, so the step that delivered the
  // last entry to the reader has also finished with the stalled queue.
  observer->UnSubscribe(reader->queue);
  for (int i = 0; i < 64; i++) {
    auto got = stalled->queue.TryRecv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->message, "entry " + std::to_string(i));
  }
  EXPECT_EQ(stalled->queue.TryRecv(), std::nullopt);
}

TEST(Observer, CloseEndsEverySubscriptionAndRefusesNewOnes) {
  auto source = std::make_shared<Subscriber<int>>(16);
  auto observer = NewObserver(source, 8);
  auto a = observer->Subscribe();
  auto b = observer->Subscribe();
  ASSERT_TRUE(a.Ok() && b.Ok());
  observer->Emit(7);
  // The blocking Recv waits for the fan-out to deliver; a TryRecv could run too early.
  EXPECT_EQ(a->queue.Recv(), 7);
  ASSERT_EQ(b->queue.Len(), 1u);  // delivered in the same fan-out step
  EXPECT_FALSE(observer->Close());
  EXPECT_TRUE(FiresSoon(a->done));
  EXPECT_TRUE(FiresSoon(b->done));
  EXPECT_EQ(b->queue.TryRecv(), 7);  // still there after the end
  EXPECT_TRUE(Is(observer->Close(), ErrFileClosed()));
  auto late = observer->Subscribe();
  EXPECT_TRUE(Is(late.Err(), ErrFileClosed()));
}

TEST(Observer, SourceClosedElsewhereEndsFanOutButNotTheObserver) {
  auto source = std::make_shared<Subscriber<int>>(16);
  auto observer = NewObserver(source, 8);
  auto a = observer->Subscribe();
  ASSERT_TRUE(a.Ok());
  // Closing the source directly bypasses the observer, which still accepts Subscribe afterwards,
  // unlike after its own Close.
  EXPECT_FALSE(source->Close());
  EXPECT_TRUE(FiresSoon(a->done));
  auto late = observer->Subscribe();
  ASSERT_TRUE(late.Ok());
  // Nothing distributes values any more, so the late subscription stays empty and open until it is
  // unsubscribed.
  observer->Emit(1);
  EXPECT_EQ(late->queue.TryRecv(), std::nullopt);
  EXPECT_FALSE(late->done.Fired());
  observer->UnSubscribe(late->queue);
  // UnSubscribe fires the signal before it returns, hence the direct check without FiresSoon.
  EXPECT_TRUE(late->done.Fired());
}

TEST(Observer, UnSubscribeEndsOnlyThatSubscription) {
  auto source = std::make_shared<Subscriber<int>>(16);
  auto observer = NewObserver(source, 8);
  auto a = observer->Subscribe();
  auto b = observer->Subscribe();
  ASSERT_TRUE(a.Ok() && b.Ok());
  observer->UnSubscribe(a->queue);
  observer->UnSubscribe(a->queue);              // twice
  observer->UnSubscribe(Subscription<int>());  // never recorded
  EXPECT_TRUE(a->done.Fired());
  EXPECT_EQ(a->queue.Recv(), std::nullopt);
  observer->Emit(3);
  // Receiving 3 on b proves that a fan-out step ran after the removal, which gives the empty check
  // on a its meaning.
  EXPECT_EQ(b->queue.Recv(), 3);
  EXPECT_EQ(a->queue.TryRecv(), std::nullopt);
  EXPECT_FALSE(b->done.Fired());
}

TEST(Observer, ManyProducersOneOrderPerSubscription) {
  auto source = std::make_shared<Subscriber<int>>(128);
  auto observer = NewObserver(source, 1024);
  auto sub = observer->Subscribe();
  ASSERT_TRUE(sub.Ok());
  constexpr int kProducers = 4, kPerProducer = 2000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; p++) {
    producers.emplace_back([&, p] {
      // Each producer has its own range of 2000 rising values, so a value names its producer: 4100
      // / 2000 is 2.
      for (int i = 0; i < kPerProducer; i++) observer->Emit(p * kPerProducer + i);
    });
  }
  for (auto& t : producers) t.join();
  (void)observer->Close();
  // Drops are allowed; reordering within one producer is not.
  std::vector<int> last(kProducers, -1);
  // Ends only because the observer was closed above: the rest is drained, then Recv gives nullopt.
  // The -1 start lets producer 0's first value, 0, pass the strict comparison.
  while (auto v = sub->queue.Recv()) {
    int p = *v / kPerProducer;
    EXPECT_GT(*v, last[p]);
    last[p] = *v;
  }
  EXPECT_TRUE(sub->done.Fired());
}

}  // namespace
}  // namespace velkor::common::observable
