/*
 * Tests timers, contexts, task groups and the threads that tasks run on. Timer and deadline cases
 * mostly use FakeClock, where nothing fires until Advance, so their steps can be traced exactly.
 * Cases on real threads are ordered by Signals, and where a thread's end cannot be signalled they
 * poll with a limit. Thread reuse is judged by what the kernel and pthreads report: thread id,
 * name, stack size, signal mask and the entries under /proc. Tests that inject start failures set
 * a fault hook and clear it again before they go on to normal starts.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "common/exceptions/exceptions.h"
#include "runtime/chan.h"
#include "runtime/context.h"
#include "runtime/short_turns.h"
#include "runtime/signal.h"
#include "runtime/task.h"
#include "runtime/timer.h"

namespace velkor::runtime {
namespace {

using common::exceptions::ErrCanceled;
using common::exceptions::ErrDeadlineExceeded;
using common::exceptions::New;

// The calling thread's scheduler turn in ns, as the kernel reports it (0
// where it does not).
long long ThreadTurnNs() {
  // The thread-self path is the calling thread's own entry, so this must run on the thread being
  // measured.
  std::ifstream in("/proc/thread-self/sched");
  std::string line;
  while (std::getline(in, line)) {
    // Takes the number after the colon; stoll skips the padding, so "se.slice : 3000000" gives
    // 3000000.
    if (line.rfind("se.slice", 0) == 0) return std::stoll(line.substr(line.find(':') + 1));
  }
  return 0;
}

TEST(ShortTurns, ShortWhileHeldAndTheDefaultAfter) {
  // On a thread of its own, as the test runner's may be of another policy.
  std::thread([] {
    const long long before = ThreadTurnNs();
    {
      ShortTurns turns;
      // The exact value is checked only where the short turn took effect and the kernel reports
      // turns at all; elsewhere only the return to the earlier value counts.
      if (turns.Active() && before > 0) {
        EXPECT_EQ(ThreadTurnNs(), 100'000);
      }
    }
    EXPECT_EQ(ThreadTurnNs(), before);
    // Taken twice in a row, it comes back each time.
    { ShortTurns again; }
    EXPECT_EQ(ThreadTurnNs(), before);
  }).join();
}

// Counted from the clock's start, the timer is due at 5 s; the Reset at 4 s moves it to 9 s, so
// passing 5 s on the way to 8 s fires nothing and reaching 9 s fires once. The Reset after that
// makes it pending for 10 s, which is why the next Stop returns true.
TEST(Timer, StopAndResetReportWhetherPending) {
  FakeClock clock;
  int fired = 0;
  auto t = Timer::AfterFunc(clock, seconds(5), [&] { fired++; });
  clock.Advance(seconds(4));
  EXPECT_EQ(fired, 0);
  EXPECT_TRUE(t->Reset(seconds(5))) << "pending when reset";
  clock.Advance(seconds(4));
  EXPECT_EQ(fired, 0) << "reset moved the deadline";
  clock.Advance(seconds(1));
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(t->Stop()) << "already fired";
  EXPECT_FALSE(t->Reset(seconds(1))) << "not pending when reset after firing";
  EXPECT_TRUE(t->Stop());
  clock.Advance(seconds(10));
  EXPECT_EQ(fired, 1) << "stopped timer never fires";
  // Neither the firing nor the Stop may leave an entry behind in the clock.
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(Timer, ChannelTimerDeliversFiringTime) {
  FakeClock clock;
  auto t = Timer::New(clock, milliseconds(10));
  EXPECT_FALSE(t->C().TryRecv());
  // Taken before the advance, which overshoots by 5 ms: the value received must be the instant the
  // timer was due, 10 ms, and not the 15 ms at which the clock ends up.
  MonoTime due = clock.Now() + milliseconds(10);
  clock.Advance(milliseconds(15));
  auto v = t->C().TryRecv();
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, due);
}

TEST(Ticker, TicksOnItsGridAndDropsMissedTicks) {
  FakeClock clock;
  auto t = Ticker::New(clock, seconds(1));
  clock.Advance(seconds(1));
  EXPECT_TRUE(t->C().TryRecv());
  clock.Advance(seconds(3));  // three ticks, one slot
  EXPECT_TRUE(t->C().TryRecv());
  EXPECT_FALSE(t->C().TryRecv());
  t->Stop();
  clock.Advance(seconds(5));
  EXPECT_FALSE(t->C().TryRecv());
  // A stopped ticker starts again with the new period counted from now: the clock stands at 9 s,
  // so the next tick comes at 11 s.
  t->Reset(seconds(2));
  clock.Advance(seconds(2));
  EXPECT_TRUE(t->C().TryRecv());
}

TEST(Timer, SystemClockFires) {
  Signal done;
  auto t = Timer::AfterFunc(SystemClock(), milliseconds(1), [&] { done.Fire(); });
  // The callback comes on the timer service's thread in real time, so the test blocks here instead
  // of advancing a clock.
  done.Wait();
  EXPECT_TRUE(done.Fired());
}

TEST(Context, FirstCauseWins) {
  auto [ctx, cancel] = WithCancelCause(Background());
  EXPECT_FALSE(ctx.Err());
  Error first = New("first");
  cancel(first);
  // The second cancel changes nothing. Err is ErrCanceled whatever cause was given; the cause is
  // kept apart from it.
  cancel(New("second"));
  EXPECT_TRUE(ctx.Done().Fired());
  EXPECT_TRUE(ctx.Err().SameAs(ErrCanceled()));
  EXPECT_TRUE(Cause(ctx).SameAs(first));
}

TEST(Context, CancelWithoutCauseRecordsCanceled) {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_TRUE(Cause(ctx).SameAs(ErrCanceled()));
  // The background context never ends, so it has no cause.
  EXPECT_FALSE(Cause(Background()));
}

TEST(Context, ParentCancelReachesChildrenWithItsCause) {
  auto [parent, cancel] = WithCancelCause(Background());
  // A value node has no cancel state, so the child must look past it to find the ancestor it hooks
  // onto.
  Context valued = WithValue(parent, ContextKey<int>{}, 1);
  auto [child, child_cancel] = WithCancel(valued);
  auto [grandchild, gc_cancel] = WithCancel(child);
  Error why = New("why");
  cancel(why);
  // The cause passes through two hooks, from parent to child and from child to grandchild, and
  // each copies both error and cause.
  EXPECT_TRUE(grandchild.Done().Fired());
  EXPECT_TRUE(Cause(grandchild).SameAs(why));
  EXPECT_TRUE(grandchild.Err().SameAs(ErrCanceled()));
}

TEST(Context, ChildCancelLeavesParentRunning) {
  auto [parent, cancel] = WithCancel(Background());
  auto [child, child_cancel] = WithCancel(parent);
  child_cancel();
  EXPECT_TRUE(child.Done().Fired());
  EXPECT_FALSE(parent.Done().Fired());
  cancel();
}

TEST(Context, DeadlineFiresThroughChild) {
  FakeClock clock;
  Context base = WithClock(Background(), clock);
  // No clock is passed, so WithTimeout must find the fake one through base; on the system clock
  // the advances below would do nothing.
  auto [parent, cancel] = WithTimeout(base, seconds(10));
  // The child has only the inherited deadline and no timer. At 10 s the parent's timer ends the
  // parent, whose hook hands ErrDeadlineExceeded on to the child.
  auto [child, child_cancel] = WithCancel(parent);
  ASSERT_TRUE(child.Deadline());
  EXPECT_EQ(*child.Deadline(), clock.Now() + seconds(10));
  clock.Advance(seconds(9));
  EXPECT_FALSE(child.Err());
  clock.Advance(seconds(1));
  EXPECT_TRUE(child.Err().SameAs(ErrDeadlineExceeded()));
  EXPECT_TRUE(Cause(child).SameAs(ErrDeadlineExceeded()));
  EXPECT_TRUE(common::exceptions::IsTimeout(child.Err()));
}

TEST(Context, LaterChildDeadlineKeepsParentDeadline) {
  FakeClock clock;
  auto [parent, cancel] = WithTimeout(Background(), seconds(1), &clock);
  auto [child, child_cancel] = WithTimeout(parent, seconds(5), &clock);
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  // The time left is -1 s, so the context is cancelled before WithTimeout returns, with no Advance
  // needed.
  auto [past, past_cancel] = WithTimeout(Background(), seconds(-1), &clock);
  EXPECT_TRUE(past.Err().SameAs(ErrDeadlineExceeded())) << "a deadline already past ends at once";
}

TEST(Context, ValuesShadowAndStayTyped) {
  // Keys are told apart by address, not by type or content, so one key object must serve both the
  // store and the lookup.
  static const ContextKey<std::string> kName;
  static const ContextKey<int> kOther;
  Context a = WithValue(Background(), kName, std::string("a"));
  // The node nearest the reader wins: b hides the value of a without changing it, and a still
  // reads its own.
  Context b = WithValue(a, kName, std::string("b"));
  EXPECT_EQ(*a.Get(kName), "a");
  EXPECT_EQ(*b.Get(kName), "b");
  EXPECT_EQ(b.Get(kOther), nullptr);
  auto [c, cancel] = WithCancel(b);
  EXPECT_EQ(*c.Get(kName), "b");
  cancel();
}

TEST(Context, AfterFuncRunsOnceDoneAndStopPrevents) {
  auto [ctx, cancel] = WithCancel(Background());
  Signal ran;
  auto stop = AfterFunc(ctx, [&] { ran.Fire(); });
  auto [ctx2, cancel2] = WithCancel(Background());
  std::atomic<bool> ran2{false};
  auto stop2 = AfterFunc(ctx2, [&] { ran2 = true; });
  EXPECT_TRUE(stop2());
  cancel();
  cancel2();
  // The function runs on a task of its own, so cancel returning does not mean it has run. Once it
  // has started, stop can prevent nothing and returns false.
  ran.Wait();
  EXPECT_FALSE(stop());
  EXPECT_FALSE(ran2);
}

TEST(TaskGroup, FirstErrorCancelsTheRest) {
  TaskGroup g;
  Error boom = New("boom");
  std::atomic<bool> saw_cancel{false};
  ASSERT_FALSE(g.Go([&](const Context& ctx) {
    // Returns only when the group's context ends, so g.Wait would hang if the error of the other
    // task did not cancel it.
    ctx.Done().Wait();
    saw_cancel = true;
    return Error();
  }));
  ASSERT_FALSE(g.Go([&](const Context&) { return boom; }));
  Error err = g.Wait();
  EXPECT_TRUE(err.SameAs(boom));
  EXPECT_TRUE(saw_cancel);
  EXPECT_TRUE(Cause(g.Ctx()).SameAs(boom));
}

TEST(TaskGroup, AllSucceed) {
  TaskGroup g;
  std::atomic<int> n{0};
  for (int i = 0; i < 8; i++) {
    ASSERT_FALSE(g.Go(
        [&](const Context&) {
          n++;
          return Error();
        },
        TaskOptions{.name = "worker", .stack_size = kSmallStack}));
  }
  EXPECT_FALSE(g.Wait());
  // Wait returns after the last task, so all eight increments are in.
  EXPECT_EQ(n, 8);
}

// A thread that cannot be created (here a stack no address space can hold)
// is reported, cancels the group and is not waited for.
TEST(TaskGroup, FailedStartIsReportedNotAwaited) {
  TaskGroup g;
  std::atomic<bool> saw_cancel{false};
  ASSERT_FALSE(g.Go([&](const Context& ctx) {
    // Blocks until the failed start below cancels the group; Wait can return only if that happens
    // and the task that never started is not counted.
    ctx.Done().Wait();
    saw_cancel = true;
    return Error();
  }));
  bool ran = false;
  Error err = g.Go(
      [&](const Context&) {
        ran = true;
        return Error();
      },
      TaskOptions{.name = "huge", .stack_size = SIZE_MAX / 2});
  ASSERT_TRUE(err);
  // rfind from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(err.Text().rfind("create task: ", 0), 0u) << err.Text();
  EXPECT_TRUE(g.Wait().SameAs(err));
  EXPECT_TRUE(saw_cancel);
  EXPECT_FALSE(ran);
}

// A start that fails (a real one, from a stack no address space can hold, and
// one injected as a pids limit would) is an error; the task never runs, what
// it captured is released at once, and the next start works again.
TEST(Task, FailedStartIsAnErrorNotACrash) {
  // inject chooses the fault hook over a stack too large to map, and spawn chooses Task::TrySpawn
  // over TryGo, so both ways to start meet both kinds of failure.
  struct Case {
    const char* what;
    size_t stack_size;
    bool inject;
    bool spawn;
  };
  const Case cases[] = {
      {"go, no address space", SIZE_MAX / 2, false, false},
      {"go, injected", kSmallStack, true, false},
      {"spawn, no address space", SIZE_MAX / 2, false, true},
      {"spawn, injected", kSmallStack, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int asked = 0;
    if (c.inject) {
      SetStartFaultForTesting([&](const TaskOptions& o) {
        asked++;
        // Refuses by name, so that the task named "other" below can start while the fault is still
        // set.
        return o.name == "refused" ? EAGAIN : 0;
      });
    }
    std::atomic<bool> ran{false};
    // Its use count shows whether the function, and with it whatever it captured, has been
    // destroyed.
    auto held = std::make_shared<int>(0);
    std::function<void()> fn = [&ran, held] { ran = true; };
    TaskOptions options{.name = "refused", .stack_size = c.stack_size};
    Error err;
    if (c.spawn) {
      Result<Task> t = Task::TrySpawn(std::move(fn), options);
      ASSERT_FALSE(t.Ok());
      err = t.Err();
    } else {
      err = TryGo(std::move(fn), options);
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text().rfind("create task: ", 0), 0u) << err.Text();
    if (c.inject) {
      EXPECT_EQ(err.Text(), "create task: " + common::exceptions::Errno(EAGAIN).Text());
      // One question for one start: a refused start is not tried again.
      EXPECT_EQ(asked, 1);
    }
    // Only the local pointer is left, so the failed start has already destroyed the function and
    // the copy of held inside it.
    EXPECT_EQ(held.use_count(), 1);

    // Other starts go on while the fault is set; clearing it lets all through.
    std::atomic<bool> other{false};
    Result<Task> t = Task::TrySpawn([&] { other = true; }, {.name = "other", .stack_size = kSmallStack});
    ASSERT_TRUE(t.Ok()) << t.Err().Text();
    t->Join();
    EXPECT_TRUE(other);
    // Cleared before asked goes out of scope, since the hook refers to it.
    SetStartFaultForTesting(nullptr);
    // Shared with the detached task, which may still be inside Send when Recv returns here.
    auto done = std::make_shared<Chan<int>>(1);
    // The same name as the refused task, so only the cleared fault explains why it starts now.
    ASSERT_FALSE(TryGo([done] { done->Send(1); }, {.name = "refused", .stack_size = kSmallStack}));
    EXPECT_TRUE(done->Recv().has_value());
    EXPECT_FALSE(ran);
  }
}

// The group reports an injected failure as it does a real one.
TEST(TaskGroup, InjectedStartFailureIsTheGroupsError) {
  SetStartFaultForTesting([](const TaskOptions&) { return ENOMEM; });
  TaskGroup g;
  Error err = g.Go([](const Context&) { return Error(); });
  // Cleared before the assertions, so that a failing one cannot leave the fault set for later
  // tests.
  SetStartFaultForTesting(nullptr);
  ASSERT_TRUE(err);
  EXPECT_TRUE(g.Wait().SameAs(err));
}

TEST(Task, SpawnJoins) {
  int v = 0;
  {
    // Leaving the scope joins the task, which is what makes the plain read of v below well
    // ordered.
    Task t = Task::Spawn([&] { v = 1; }, {.name = "t", .stack_size = kSmallStack});
  }
  EXPECT_EQ(v, 1);
}

TEST(TaskDeathTest, EscapedPanicEndsProcessWithCode2) {
  // The threadsafe style runs the test binary afresh for the child instead of going on from a bare
  // fork, which matters in a process that already has other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Task t = Task::Spawn([] { Panic("fixed text"); }, {.name = "doomed"});
        t.Join();
      },
      ::testing::ExitedWithCode(2), "panic: fixed text");
}

struct TaskSeen {
  pid_t tid = 0;
  std::string name;
  size_t stack = 0;
};

// Runs one detached task and waits for it to report its thread.
TaskSeen RunOne(TaskOptions options) {
  // Result and signal are shared, since the task may still be inside Fire when the waiter wakes
  // and returns.
  auto seen_ptr = std::make_shared<TaskSeen>();
  auto done = std::make_shared<Signal>();
  Go(
      [seen_ptr, done] {
        TaskSeen& seen = *seen_ptr;
        seen.tid = gettid();
        // Linux thread names hold at most 15 characters and the terminating null.
        char n[16] = {};
        pthread_getname_np(pthread_self(), n, sizeof n);
        seen.name = n;
        pthread_attr_t attr;
        // Fills attr from the running thread, so the size is what the thread really got; attr must
        // be destroyed afterwards.
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &seen.stack);
        pthread_attr_destroy(&attr);
        done->Fire();
      },
      std::move(options));
  done->Wait();
  return *seen_ptr;
}

TEST(Go, ReusesParkedThreadsWithEachTasksName) {
  constexpr int kTasks = 50;
  std::set<pid_t> threads;
  for (int i = 0; i < kTasks; i++) {
    std::string name = "pooled-" + std::to_string(i);
    TaskSeen seen = RunOne({.name = name});
    EXPECT_EQ(seen.name, name);
    threads.insert(seen.tid);
  }
  // A task reports before its thread has parked, so the next start may still need a new thread.
  // The test therefore asks only for fewer than 50 threads, not for one.
  EXPECT_LT(threads.size(), size_t{kTasks});
}

// A task started not to park ends its thread, also when it ran on a parked
// one: a burst of them leaves no idle thread behind.
TEST(Go, ATaskThatDoesNotParkEndsItsThread) {
  for (bool warm : {false, true}) {
    // Leaves a parked thread of the same stack size that the next task can pick up, to cover the
    // reused case as well as the new one.
    if (warm) (void)RunOne({.name = "warm", .stack_size = kSmallStack});
    TaskSeen seen = RunOne({.name = "once", .stack_size = kSmallStack, .park = false});
    EXPECT_EQ(seen.name, "once");
    const std::string task = "/proc/self/task/" + std::to_string(seen.tid);
    // The task reports while its thread is still running, so poll for the end of its /proc entry,
    // 10000 times 1 ms or about ten seconds at most.
    for (int i = 0; i < 10000 && std::filesystem::exists(task); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(std::filesystem::exists(task)) << (warm ? "on a parked thread" : "on a new thread");
  }
}

// Jobs one after another share a worker; a stalled job holds up no other
// (a new worker takes it); idle workers end after their linger.
TEST(Workers, ReuseAFreeWorkerStartAnotherForAStalledJobAndEndWhenIdle) {
  Workers w({.name = "job", .stack_size = kSmallStack}, std::chrono::milliseconds(50));
  std::set<pid_t> threads;
  for (int i = 0; i < 30; i++) {
    Signal done;
    pid_t tid = 0;
    ASSERT_FALSE(w.Submit([&] {
      tid = gettid();
      done.Fire();
    }));
    done.Wait();
    threads.insert(tid);
  }
  // A worker may still be finishing one job when the next is submitted, so a second worker is
  // allowed.
  EXPECT_LE(threads.size(), 2u);
  Signal release, stalled, other;
  ASSERT_FALSE(w.Submit([&] {
    stalled.Fire();
    release.Wait();
  }));
  // Makes sure the first job holds its worker before the next is submitted; other can then fire
  // only if a different worker takes that job.
  stalled.Wait();
  ASSERT_FALSE(w.Submit([&] { other.Fire(); }));
  other.Wait();
  release.Fire();
  // Both workers are idle now and should end after the 50 ms linger; the loop gives them about ten
  // seconds.
  for (int i = 0; i < 10000 && w.Running() > 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(w.Running(), 0u);
}

TEST(Go, ParkedThreadsServeOnlyTheirOwnStackSize) {
  for (int i = 0; i < 20; i++) {
    TaskSeen small = RunOne({.name = "small", .stack_size = kSmallStack});
    // The bound is 1 MiB, 1048576 bytes: the small stack must lie below it, and the task that
    // names no stack size must get at least that much.
    EXPECT_LT(small.stack, size_t{1} << 20);
    TaskSeen big = RunOne({.name = "big"});
    EXPECT_GE(big.stack, size_t{1} << 20);
    // A parked small thread handed to the big task would show up here as the same thread id.
    EXPECT_NE(small.tid, big.tid);
  }
}

// What one task leaves on its thread never reaches the next task: each finds
// its thread as a new one would be (errno 0, the starter's signal mask and,
// unnamed, the starter's name, no signal pending). The checks run on warm
// threads, so a thread that parked dirty would be picked up again.
TEST(Go, ReusedThreadsStartClean) {
  auto blocked = [](int sig) {
    sigset_t set;
    sigemptyset(&set);
    // With a null new set this changes nothing and only reads the thread's current mask.
    pthread_sigmask(SIG_BLOCK, nullptr, &set);
    return sigismember(&set, sig) == 1;
  };
  auto block = [](int sig) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  };
  // The name an unnamed task is expected to carry, read on the thread that starts the tasks.
  std::string starter = [] {
    char n[16] = {};
    pthread_getname_np(pthread_self(), n, sizeof n);
    return std::string(n);
  }();
  struct Case {
    const char* what;
    std::function<void()> dirty;
  };
  const Case cases[] = {
      {"errno", [] { errno = EIO; }},
      {"signal mask", [&] { block(SIGUSR2); }},
      {"pending signal", [&] {
         // Blocked first so that the signal stays pending on the thread; unblocked, SIGUSR2 would
         // by default end the process.
         block(SIGUSR2);
         pthread_kill(pthread_self(), SIGUSR2);
       }},
      {"thread name", [] { pthread_setname_np(pthread_self(), "dirty"); }},
  };
  for (const Case& c : cases) {
    // Which thread serves a task is not fixed, so five rounds of ten checks each make it likely
    // that the dirtied thread is picked up again.
    for (int round = 0; round < 5; round++) {
      auto done = std::make_shared<Signal>();
      Go(
          [dirty = c.dirty, done] {
            dirty();
            done->Fire();
          },
          {.name = "dirty"});
      done->Wait();
      for (int i = 0; i < 10; i++) {
        struct Seen {
          int err = 0;
          bool blocked = false;
          bool pending = false;
          std::string name;
        };
        auto seen = std::make_shared<Seen>();
        auto checked = std::make_shared<Signal>();
        Go([seen, checked, &blocked] {
          // Read before any other call, since the calls below could change errno.
          seen->err = errno;
          seen->blocked = blocked(SIGUSR2);
          sigset_t p;
          sigemptyset(&p);
          // Reports signals pending for this thread or the whole process, and only blocked ones
          // stay pending.
          sigpending(&p);
          seen->pending = sigismember(&p, SIGUSR2) == 1;
          char n[16] = {};
          pthread_getname_np(pthread_self(), n, sizeof n);
          seen->name = n;
          checked->Fire();
        });
        checked->Wait();
        ASSERT_EQ(seen->err, 0) << c.what;
        ASSERT_FALSE(seen->blocked) << c.what;
        ASSERT_FALSE(seen->pending) << c.what;
        ASSERT_EQ(seen->name, starter) << c.what;
      }
    }
  }
}

TEST(TaskDeathTest, PanicOnReusedThreadEndsProcessWithCode2) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Five tasks first leave threads to reuse, then the doomed one panics detached, with nobody to
  // join it. The wait on a signal that never fires keeps the child process from finishing by
  // itself, so exit code 2 can come only from the panic.
  EXPECT_EXIT(
      {
        for (int i = 0; i < 5; i++) (void)RunOne({.name = "warm"});
        Go([] { Panic("pooled text"); }, {.name = "doomed"});
        Signal never;
        never.Wait();
      },
      ::testing::ExitedWithCode(2), "panic: pooled text");
}

}  // namespace
}  // namespace velkor::runtime
