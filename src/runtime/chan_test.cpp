#include <gtest/gtest.h>

#include <thread>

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

}  // namespace
}  // namespace velkor::runtime
