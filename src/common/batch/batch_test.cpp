/*
 * Runs batches of jobs on real tasks and checks what Wait reports, what cause the context carries
 * and how many jobs run together. Ordering is forced by signals, so the outcome does not hang on
 * scheduling: one job waits for the batch's cancellation before failing, and a gate holds limited
 * jobs in place while they are counted.
 */
#include "common/batch/batch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/exceptions/exceptions.h"

namespace velkor::common::batch {
namespace {

using runtime::Background;

TEST(Batch, EmptyWaitCancelsContext) {
  auto [b, ctx] = Batch<int>::New(Background());
  EXPECT_FALSE(ctx.Done().Fired());
  EXPECT_TRUE(b.Wait().IsNil());
  EXPECT_TRUE(ctx.Done().Fired());
  // Wait cancels with a nil error even when no job ran, and the cause then reads as the plain
  // cancellation error.
  EXPECT_TRUE(exceptions::Is(runtime::Cause(ctx), exceptions::ErrCanceled()));
}

TEST(Batch, FirstFailureCancelsAndIsKept) {
  auto [b, ctx] = Batch<int>::New(Background());
  // Written on a job's task without a lock; reading it is sound only after Wait has seen that job
  // finish.
  std::string seen_cause;
  b.Go("ok", [] { return std::pair{1, velkor::Error()}; });
  b.Go("first", []() -> velkor::Result<int> { return exceptions::New("boom"); });
  // Fails only after the first failure cancelled the context.
  b.Go("second", [ctx = ctx, &seen_cause]() -> velkor::Result<int> {
    ctx.Done().Wait();
    seen_cause = runtime::Cause(ctx).Text();
    return exceptions::New("late");
  });
  velkor::Error err = b.Wait();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "first: boom");
  EXPECT_EQ(seen_cause, "first: boom");
  const auto* be = exceptions::Cast<batch::Error>(err);
  ASSERT_NE(be, nullptr);
  EXPECT_EQ(be->Key(), "first");
  EXPECT_EQ(runtime::Cause(ctx).Text(), "first: boom");  // Wait's cancel does not replace it

  auto results = b.Result();
  // Each job leaves a result under its key, failed ones too. These keep the job's own error,
  // without the key prefix that Wait's error has.
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results["ok"].Value, 1);
  EXPECT_TRUE(results["ok"].Err.IsNil());
  EXPECT_EQ(results["first"].Err.Text(), "boom");
  EXPECT_EQ(results["second"].Err.Text(), "late");
  EXPECT_EQ(b.Wait().Text(), "first: boom");  // again: the same record

  velkor::Error empty_cause = velkor::Error(std::make_shared<batch::Error>("k", exceptions::New("")));
  EXPECT_EQ(empty_cause.Text(), "k: ");
}

TEST(Batch, ConcurrencyLimit) {
  auto [b, ctx] = Batch<int>::New(Background(), WithConcurrencyNum(2));
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, max_running = 0, started = 0;
  // Keeps started jobs inside their body, so running cannot drop before the limit has been
  // observed.
  runtime::Signal gate;
  for (int i = 0; i < 5; i++) {
    // The job uses the test's locals by reference, so the batch must be waited for before they go
    // out of scope.
    b.Go("job" + std::to_string(i), [&, i] {
      {
        std::lock_guard lock(mu);
        started++;
        running++;
        max_running = std::max(max_running, running);
        cv.notify_all();
      }
      gate.Wait();
      std::lock_guard lock(mu);
      running--;
      return std::pair{i, velkor::Error()};
    });
  }
  {
    std::unique_lock lock(mu);
    // All five tasks exist by now, but only two find a token in the queue; the rest block before
    // their job is called.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return started == 2; }));
  }
  // Holding two tokens: the others cannot start.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(started, 2);
  }
  // A result is stored only after its job returns, so nothing is there while the gate is shut.
  auto partial = b.Result();
  EXPECT_TRUE(partial.empty());
  gate.Fire();
  auto [results, err] = b.WaitAndGetResult();
  EXPECT_TRUE(err.IsNil());
  EXPECT_EQ(results.size(), 5u);
  EXPECT_EQ(max_running, 2);
  EXPECT_TRUE(partial.empty());  // the earlier copy did not grow
}

}  // namespace
}  // namespace velkor::common::batch
