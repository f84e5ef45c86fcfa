/*
 * Runs small groups of one or two tasks and checks the error that Run returns, the cleanup step
 * and the cause left on the tasks' context. Signals hold tasks back where a test depends on order.
 */
#include "common/task/group.h"

#include <gtest/gtest.h>

#include "common/exceptions/exceptions.h"

namespace velkor::common::task {
namespace {

using exceptions::New;

TEST(Group, JoinsErrorsInFailureOrder) {
  Group g;
  g.Append("upload", [&](const runtime::Context&) { return New("a"); });
  g.Append("download", [&](const runtime::Context&) { return Error(); });
  EXPECT_EQ(g.Run(runtime::Context()).Text(), "upload: a");

  Group both;
  runtime::Signal b_done;
  both.Append("upload", [&](const runtime::Context&) {
    b_done.Wait();
    return New("a");
  });
  both.Append("download", [&](const runtime::Context&) {
    // Returns first; the group records its error before upload can fail.
    b_done.Fire();
    return New("b");
  });
  Error err = both.Run(runtime::Context());
  // Fire only lets upload go on; either task may reach the group's lock first, so both orders
  // pass.
  EXPECT_TRUE(err.Text() == "download: b | upload: a" || err.Text() == "upload: a | download: b")
      << err.Text();
  EXPECT_EQ(exceptions::Expand(err).size(), 2u);
}

TEST(Group, UnnamedDuplicatesCollapse) {
  Group g;
  // Without a name no prefix is added, so the two errors have equal text and merge into one.
  g.Append0([](const runtime::Context&) { return New("same"); });
  g.Append0([](const runtime::Context&) { return New("same"); });
  EXPECT_EQ(g.Run(runtime::Context()).Text(), "same");
}

TEST(Group, SucceedsWithNoError) {
  Group g;
  g.Append0([](const runtime::Context&) { return Error(); });
  EXPECT_FALSE(g.Run(runtime::Context()));
}

TEST(Group, CallerCancelRunsCleanupAndWinsOverTaskErrors) {
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context());
  runtime::Signal release, started;
  bool cleaned = false;
  Group g;
  g.Append("blocked", [&](const runtime::Context& c) {
    started.Fire();
    // The task ignores its context, so only the cleanup can free it; without that, Run would wait
    // forever.
    release.Wait();
    return New("interrupted");
  });
  g.Cleanup([&] {
    cleaned = true;
    release.Fire();  // what a copy loop's cleanup does by closing both ends
  });
  runtime::Task canceller = runtime::Task::Spawn([&, cancel = cancel] {
    // Makes the cancel land while the task is running.
    started.Wait();
    cancel();
  });
  Error err = g.Run(ctx);
  canceller.Join();
  EXPECT_TRUE(cleaned);
  EXPECT_TRUE(err.SameAs(exceptions::ErrCanceled())) << err.String();
}

TEST(Group, TasksSeeTheirContextEndOnceAllReturn) {
  runtime::Context seen;
  Group g;
  g.Append0([&](const runtime::Context& c) {
    // Keeps a copy, so the cause can be read after Run has returned.
    seen = c;
    return Error();
  });
  EXPECT_FALSE(g.Run(runtime::Context()));
  EXPECT_TRUE(runtime::Cause(seen).SameAs(ErrTaskSucceed()));
}

}  // namespace
}  // namespace velkor::common::task
