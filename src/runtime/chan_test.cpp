#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "runtime/chan.h"
#include "runtime/task.h"

namespace velkor::runtime {
namespace {

TEST(Chan, BoundedQueuesUpToCapacity) {
  Chan<int> ch(2);
  int v = 1;
  EXPECT_TRUE(ch.TrySend(v));
  v = 2;
  EXPECT_TRUE(ch.TrySend(v));
  v = 3;
  EXPECT_FALSE(ch.TrySend(v));
  EXPECT_EQ(v, 3) << "a failed send leaves the value with the caller";
  EXPECT_EQ(*ch.Recv(), 1);
  ch.Close();
  EXPECT_EQ(*ch.Recv(), 2) << "queued values survive close";
  EXPECT_FALSE(ch.Recv());
  EXPECT_FALSE(ch.Send(4));
}

// Rings of both kinds (calloc'ed, and mapped from fresh pages past 32 KiB)
// keep order over several laps and free exactly the values left in them.
TEST(Chan, BoundedRingLapsAndFreesWhatIsLeft) {
  for (size_t capacity : {size_t{1}, size_t{3}, size_t{4096}}) {
    SCOPED_TRACE(capacity);
    auto token = std::make_shared<int>(0);
    {
      Chan<std::shared_ptr<int>> ch(capacity);
      int next = 0, want = 0;
      for (int lap = 0; lap < 3; lap++) {
        for (size_t i = 0; i < capacity; i++) {
          auto v = std::make_shared<int>(next++);
          ASSERT_TRUE(ch.TrySend(v));
        }
        auto extra = std::make_shared<int>(-1);
        EXPECT_FALSE(ch.TrySend(extra)) << "full at capacity";
        for (size_t i = 0; i < capacity; i++) ASSERT_EQ(**ch.TryRecv(), want++);
        EXPECT_FALSE(ch.TryRecv());
      }
      // Left queued across the end of a lap, then the channel goes.
      for (size_t i = 0; i < capacity; i++) {
        auto v = token;
        ASSERT_TRUE(ch.TrySend(v));
      }
      if (capacity > 1) (void)ch.TryRecv();
      EXPECT_EQ(token.use_count(), long(capacity > 1 ? capacity : 2));
    }
    EXPECT_EQ(token.use_count(), 1) << "values left in the ring are destroyed with it";
  }
}

TEST(Chan, RendezvousSendWaitsForReceiver) {
  Chan<std::string> ch;
  std::string v = "x";
  EXPECT_FALSE(ch.TrySend(v)) << "no receiver waiting";
  std::atomic<bool> sent{false};
  Task t = Task::Spawn([&] {
    EXPECT_TRUE(ch.Send("hello"));
    sent = true;
  });
  auto got = ch.Recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "hello");
  t.Join();
  EXPECT_TRUE(sent);
}

TEST(Chan, CloseFailsParkedRendezvousSender) {
  Chan<int> ch;
  Task t = Task::Spawn([&] { EXPECT_FALSE(ch.Send(1)); });
  while (ch.Len() == 0) std::this_thread::yield();
  ch.Close();
  t.Join();
  EXPECT_FALSE(ch.TryRecv()) << "the withdrawn value is gone";
}

TEST(Select, ClosedChannelAndSignal) {
  Chan<int> ch(1);
  Signal s;
  std::optional<int> out;
  bool closed = false;
  RecvCase r(ch, out, &closed);
  SignalCase sc(s);
  EXPECT_EQ(Select({&r, &sc}, true), -1);
  s.Fire();
  EXPECT_EQ(Select({&r, &sc}), 1);
  ch.Close();
  EXPECT_EQ(Select({&r, &sc}), 0) << "a closed channel is ready first in order";
  EXPECT_TRUE(closed);
  EXPECT_FALSE(out);
}

TEST(Select, BlocksUntilAnotherTaskActs) {
  Chan<int> a(0), b(1);
  Signal quit;
  std::optional<int> out_a, out_b;
  RecvCase ra(a, out_a), rb(b, out_b);
  SignalCase q(quit);
  Task t = Task::Spawn([&] { EXPECT_TRUE(a.Send(7)); });
  EXPECT_EQ(Select({&ra, &rb, &q}), 0);
  EXPECT_EQ(*out_a, 7);
  t.Join();
}

TEST(Select, SendCaseReachesWaitingReceiver) {
  Chan<int> ch;
  Signal never;
  Task t = Task::Spawn([&] { EXPECT_EQ(*ch.Recv(), 9); });
  int v = 9;
  SendCase s(ch, v);
  SignalCase n(never);
  EXPECT_EQ(Select({&s, &n}), 0);
  t.Join();
}

TEST(Chan, ManyProducersOneConsumer) {
  Chan<int> ch(4);
  constexpr int kProducers = 4, kEach = 2000;
  std::vector<Task> tasks;
  for (int p = 0; p < kProducers; p++) {
    tasks.push_back(Task::Spawn([&] {
      for (int i = 0; i < kEach; i++) ASSERT_TRUE(ch.Send(i));
    }));
  }
  long sum = 0;
  for (int i = 0; i < kProducers * kEach; i++) sum += *ch.Recv();
  for (auto& t : tasks) t.Join();
  EXPECT_EQ(sum, long{kProducers} * kEach * (kEach - 1) / 2);
}

// Blocked senders and receivers are woken one at a time: with several of each
// on a small channel, a wake-up lost or spent on the wrong side would hang or
// drop values.
TEST(Chan, ManyProducersManyConsumersOnASmallChannel) {
  for (size_t cap : {size_t{0}, size_t{1}, size_t{3}}) {
    Chan<int> ch(cap);
    constexpr int kSide = 3, kEach = 1500;
    std::atomic<long> sum{0};
    std::atomic<int> got{0};
    std::vector<Task> tasks;
    for (int p = 0; p < kSide; p++) {
      tasks.push_back(Task::Spawn([&] {
        for (int i = 0; i < kEach; i++) ASSERT_TRUE(ch.Send(i));
      }));
      tasks.push_back(Task::Spawn([&] {
        while (auto v = ch.Recv()) {
          sum += *v;
          got++;
        }
      }));
    }
    for (size_t i = 0; i < tasks.size(); i += 2) tasks[i].Join();
    ch.Close();
    for (size_t i = 1; i < tasks.size(); i += 2) tasks[i].Join();
    EXPECT_EQ(got.load(), kSide * kEach) << "capacity " << cap;
    EXPECT_EQ(sum.load(), long{kSide} * kEach * (kEach - 1) / 2) << "capacity " << cap;
  }
}

// Close racing with senders and receivers on the bounded ring: a value whose
// Send said true is received exactly once (during or after the close), one
// whose Send said false never is.
TEST(Chan, CloseRacingWithSendsLosesAndInventsNothing) {
  for (size_t cap : {size_t{1}, size_t{2}, size_t{16}}) {
    for (int round = 0; round < 20; round++) {
      Chan<int> ch(cap);
      constexpr int kSenders = 3, kEach = 300;
      std::atomic<long> accepted_sum{0}, received_sum{0};
      std::atomic<int> accepted{0}, received{0};
      std::vector<Task> tasks;
      for (int p = 0; p < kSenders; p++) {
        tasks.push_back(Task::Spawn([&, p] {
          for (int i = 0; i < kEach; i++) {
            int v = p * kEach + i + 1;
            if (ch.Send(v)) {
              accepted++;
              accepted_sum += v;
            }
          }
        }));
      }
      Task receiver = Task::Spawn([&] {
        while (auto v = ch.Recv()) {
          received++;
          received_sum += *v;
        }
      });
      std::this_thread::sleep_for(std::chrono::microseconds(50 * round));
      ch.Close();
      for (auto& t : tasks) t.Join();
      receiver.Join();
      bool closed = false;
      EXPECT_FALSE(ch.TryRecv(&closed));
      EXPECT_TRUE(closed);
      EXPECT_EQ(received.load(), accepted.load()) << "capacity " << cap << " round " << round;
      EXPECT_EQ(received_sum.load(), accepted_sum.load()) << "capacity " << cap << " round " << round;
    }
  }
}

// Close wakes every sleeper at once, on both sides.
TEST(Chan, CloseWakesEveryBlockedSenderAndReceiver) {
  Chan<int> empty(2), full(1);
  int v = 0;
  ASSERT_TRUE(full.TrySend(v));
  std::vector<Task> tasks;
  for (int i = 0; i < 3; i++) {
    tasks.push_back(Task::Spawn([&] { EXPECT_FALSE(empty.Recv()); }));
    tasks.push_back(Task::Spawn([&] { EXPECT_FALSE(full.Send(1)); }));
  }
  // Give them a moment to block; the test holds either way.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  empty.Close();
  full.Close();
  for (auto& t : tasks) t.Join();
  EXPECT_EQ(*full.Recv(), 0) << "the queued value survives";
}

// A blocking receiver and a Select on the same channel both get served.
TEST(Select, WaitsBesideABlockingReceiver) {
  Chan<int> ch(1);
  Signal never;
  std::atomic<int> plain{0};
  Task receiver = Task::Spawn([&] {
    if (ch.Recv()) plain++;
  });
  Task selector = Task::Spawn([&] {
    std::optional<int> out;
    RecvCase r(ch, out);
    SignalCase n(never);
    EXPECT_EQ(Select({&r, &n}), 0);
    EXPECT_TRUE(out);
  });
  ASSERT_TRUE(ch.Send(1));
  ASSERT_TRUE(ch.Send(2));
  receiver.Join();
  selector.Join();
  EXPECT_EQ(plain.load(), 1);
}

}  // namespace
}  // namespace velkor::runtime
