/*
 * Exercises the stage names, the two start routines and LegacyStart without real waiting. Staged
 * moves a FakeClock forward inside its Start, so the timer in the code under test sees an exact
 * duration, and the slow-start line goes to a temporary file that ReadAll reads back. The
 * components of a test append to one shared call list, which shows the order of calls across them
 * as well as where a failure stopped the run.
 */
#include "adapter/lifecycle.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/exceptions/exceptions.h"

namespace velkor::adapter {
namespace {

using namespace std::chrono_literals;

// The stream was just written to, so it must be rewound before reading; the rewind also makes the
// switch from writing to reading valid.
std::string ReadAll(std::FILE* f) {
  std::string out;
  std::rewind(f);
  char buf[256];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

// Takes `took` of fake time at its one slow stage and records every call.
class Staged : public LifecycleService {
 public:
  Staged(runtime::FakeClock& clock, std::string name, std::vector<std::string>& calls)
      : clock_(clock), name_(std::move(name)), calls_(calls) {}
  Error Start(StartStage stage) override {
    calls_.push_back(name_ + "@" + stage.String());
    // The clock moves before the failure check, so a step can be both slow and failing.
    if (stage == slow_stage) clock_.Advance(took);
    if (stage == fail_stage) return fail;
    return {};
  }
  Error Close() override { return {}; }
  std::string Name() const override { return name_; }

  // 0xff matches none of the four stages, so a Staged is neither slow nor failing until a test
  // sets these fields.
  StartStage slow_stage{0xff};
  runtime::Duration took{};
  StartStage fail_stage{0xff};
  Error fail;

 private:
  runtime::FakeClock& clock_;
  std::string name_;
  std::vector<std::string>& calls_;
};

TEST(StartStage, Names) {
  EXPECT_EQ(StartStateInitialize.String(), "initialize");
  EXPECT_EQ(StartStateStart.String(), "start");
  EXPECT_EQ(StartStatePostStart.String(), "post-start");
  EXPECT_EQ(StartStateStarted.String(), "finish-start");
  // 4 is the first value past the last stage; the panic surfaces as a PanicException.
  EXPECT_THROW(StartStage{4}.String(), PanicException);
}

struct SlowCase {
  runtime::Duration took;
  std::string line;  // empty: nothing printed
};

// The threshold is inclusive: 99 ms prints nothing and 100 ms prints. 100999 microseconds prints
// as 100ms because the fraction is cut off, not rounded.
TEST(Start, SlowStartLines) {
  const SlowCase cases[] = {
      {150ms, "startup: core post-start coordinator 150ms\n"},
      {99ms, ""},
      {100ms, "startup: core post-start coordinator 100ms\n"},
      {std::chrono::microseconds(100999), "startup: core post-start coordinator 100ms\n"},
  };
  for (const auto& c : cases) {
    runtime::FakeClock clock;
    std::vector<std::string> calls;
    auto svc = std::make_shared<Staged>(clock, "coordinator", calls);
    svc->slow_stage = StartStatePostStart;
    svc->took = c.took;
    std::FILE* out = std::tmpfile();
    ASSERT_FALSE(StartNamed(StartStatePostStart, {svc}, {&clock, out}));
    EXPECT_EQ(ReadAll(out), c.line) << c.took.count();
    std::fclose(out);
  }
}

// Start knows components only as Lifecycle, so the line carries the type name and the service name
// "x" does not appear.
TEST(Start, SlowLineNamesImplementationType) {
  runtime::FakeClock clock;
  std::vector<std::string> calls;
  auto svc = std::make_shared<Staged>(clock, "x", calls);
  svc->slow_stage = StartStateStart;
  svc->took = 120ms;
  std::FILE* out = std::tmpfile();
  ASSERT_FALSE(Start(StartStateStart, {svc}, {&clock, out}));
  EXPECT_EQ(ReadAll(out), "startup: core start velkor::adapter::(anonymous namespace)::Staged 120ms\n");
  std::fclose(out);
}

// The second of three components fails. The first and second are called and the third is not, and
// only the named variant puts the stage and name before "boom".
TEST(Start, ErrorsAndOrder) {
  struct Case {
    bool named;
    StartStage stage;
    std::string want_error;
    std::vector<std::string> want_calls;
  };
  const Case cases[] = {
      {false, StartStateStart, "boom", {"a@start", "coordinator@start"}},
      {true, StartStateStart, "start coordinator: boom", {"a@start", "coordinator@start"}},
      {true, StartStatePostStart, "post-start coordinator: boom", {"a@post-start", "coordinator@post-start"}},
      {true, StartStateInitialize, "", {"a@initialize", "coordinator@initialize", "c@initialize"}},
  };
  for (const auto& c : cases) {
    runtime::FakeClock clock;
    std::vector<std::string> calls;
    auto a = std::make_shared<Staged>(clock, "a", calls);
    auto b = std::make_shared<Staged>(clock, "coordinator", calls);
    auto d = std::make_shared<Staged>(clock, "c", calls);
    Error cause = common::exceptions::New("boom");
    // The initialize case is the one without an error, so its fail stage is set to a value no
    // stage has and all three components run.
    b->fail_stage = c.stage == StartStateInitialize ? StartStage{0xff} : c.stage;
    b->fail = cause;
    // A null output means standard output, but the fake clock does not move here, so nothing is
    // printed.
    Error err = c.named ? StartNamed(c.stage, {a, b, d}, {&clock, nullptr})
                        : Start(c.stage, {a, b, d}, {&clock, nullptr});
    EXPECT_EQ(err.Text(), c.want_error);
    EXPECT_EQ(calls, c.want_calls);
    if (!c.want_error.empty()) {
      // The original error must still be found through the added text.
      EXPECT_TRUE(common::exceptions::Is(err, cause));
    }
  }
}

// Offers only parameterless steps.
class Legacy : public PreStarter, public SimpleStarter, public PostStarter {
 public:
  Error PreStart() override { return Note("pre"); }
  Error Start() override { return Note("start"); }
  Error PostStart() override { return Note("post"); }
  std::vector<std::string> calls;

 private:
  // Returns an error named after the step, so one case checks both which step ran and that
  // LegacyStart passes its error on.
  Error Note(const char* what) {
    calls.push_back(what);
    return common::exceptions::New(what);
  }
};

class OnlyPost : public PostStarter {
 public:
  Error PostStart() override {
    ++calls;
    return {};
  }
  int calls = 0;
};

// Each parameterless step belongs to one stage. PostStart runs at "finish-start", and "post-start"
// makes no call and gives no error.
TEST(LegacyStart, ByStage) {
  struct Case {
    StartStage stage;
    std::string want;  // call made and error text; empty: none
  };
  const Case cases[] = {
      {StartStateInitialize, "pre"},
      {StartStateStart, "start"},
      {StartStatePostStart, ""},
      {StartStateStarted, "post"},
  };
  for (const auto& c : cases) {
    Legacy legacy;
    Error err = LegacyStart(&legacy, c.stage);
    EXPECT_EQ(err.Text(), c.want) << c.stage.String();
    if (c.want.empty()) {
      EXPECT_TRUE(legacy.calls.empty());
    } else {
      EXPECT_EQ(legacy.calls, std::vector<std::string>{c.want});
    }
  }
  // A component with just one of the steps is accepted at a stage it has no step for, and its
  // counter stays at 0.
  OnlyPost post;
  EXPECT_FALSE(LegacyStart(&post, StartStatePostStart));
  EXPECT_EQ(post.calls, 0);
  EXPECT_FALSE(LegacyStart(&post, StartStateStarted));
  EXPECT_EQ(post.calls, 1);
}

// A component with the staged contract gets all four stages as they are, including "post-start",
// where a parameterless one gets nothing.
TEST(LegacyStart, StagedContractWins) {
  runtime::FakeClock clock;
  std::vector<std::string> calls;
  auto staged = std::make_shared<Staged>(clock, "s", calls);
  for (auto stage : kListStartStages) EXPECT_FALSE(LegacyStart(staged, stage));
  EXPECT_EQ(calls, (std::vector<std::string>{"s@initialize", "s@start", "s@post-start", "s@finish-start"}));
  // A null component counts as started without error. The cast gives the template a type to
  // deduce.
  EXPECT_FALSE(LegacyStart(static_cast<Staged*>(nullptr), StartStateStart));
}

}  // namespace
}  // namespace velkor::adapter
