/*
 * Runs the watcher against real child shells that exit or kill themselves, with a fake box in
 * place of the user and a fake clock in place of the wait. Watch ties the pieces together: it
 * forks the child, runs RunCrashWatcher on a thread of its own, answers the box or moves the
 * clock, and joins before it reads the results. The last two tests need no child: they check the
 * arguments and the exit codes read from crash records in a temporary folder.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "crashlog/crashlog.h"
#include "desktop/shell/crashwatch.h"
#include "runtime/clock.h"

namespace velkor::desktop::shell {
namespace {

namespace fs = std::filesystem;

// A box the test answers; by default it waits for the countdown's OK.
class FakePrompt final : public ReopenPrompt {
 public:
  // Runs on the watcher's thread and holds it there until Answer or PressOK stores an answer. The
  // wait releases mu_, which lets SetText and Answer in from other threads meanwhile.
  bool Show(const std::string& caption, const std::string& text, const std::string& ok,
            const std::string& cancel) override {
    std::unique_lock lock(mu_);
    shown_ = true;
    box_ = caption + "|" + text + "|" + ok + "|" + cancel;
    cv_.notify_all();
    cv_.wait(lock, [&] { return answer_.has_value(); });
    return *answer_;
  }
  void SetText(const std::string& text) override {
    std::lock_guard lock(mu_);
    texts_.push_back(text);
  }
  void PressOK() override { Answer(true); }
  void Answer(bool ok) {
    std::lock_guard lock(mu_);
    // The first answer stands: a countdown that still presses OK after the test chose Cancel
    // cannot turn false into true.
    if (!answer_) answer_ = ok;
    cv_.notify_all();
  }
  bool WaitShown() {
    std::unique_lock lock(mu_);
    // The limit is real time, not the fake clock's: after 10 s without a box this answers false.
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return shown_; });
  }
  // The box as first shown, then every text the countdown set.
  std::vector<std::string> Texts() {
    std::lock_guard lock(mu_);
    // box_ is still empty when Show was never called, so the list has one entry even for a child
    // that ended normally.
    std::vector<std::string> out = {box_};
    out.insert(out.end(), texts_.begin(), texts_.end());
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool shown_ = false;
  std::optional<bool> answer_;
  std::string box_;
  std::vector<std::string> texts_;
};

// Returns without waiting for the child, so its exit status is still there for the watch to
// collect. 127 is the shell's usual code for a command that cannot be run; _exit skips the test
// program's own exit handlers in the forked copy.
pid_t Child(const std::string& script) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", script.c_str(), nullptr);
    ::_exit(127);
  }
  return pid;
}

struct Outcome {
  bool watched = false;
  bool prompted = false;
  int reopened = 0;
  std::vector<std::string> texts;
};

// Watches a child; answer: how the test answers the box (nothing: let the
// countdown run out on the fake clock).
Outcome Watch(const std::string& script, std::optional<bool> answer) {
  runtime::FakeClock clock;
  SystemProcessWatch watch("");
  auto prompt = std::make_shared<FakePrompt>();
  Outcome run;
  CrashWatcher w;
  w.watch = &watch;
  w.clock = &clock;
  // The watcher wants a unique_ptr of its own, while the test still reads the fake after the
  // watcher is done. Shared passes the calls on to the one FakePrompt and can be destroyed without
  // taking it along.
  w.prompt = [&]() -> std::unique_ptr<ReopenPrompt> {
    run.prompted = true;
    struct Shared final : ReopenPrompt {
      std::shared_ptr<FakePrompt> p;
      bool Show(const std::string& a, const std::string& b, const std::string& c, const std::string& d) override {
        return p->Show(a, b, c, d);
      }
      void SetText(const std::string& t) override { p->SetText(t); }
      void PressOK() override { p->PressOK(); }
    };
    auto s = std::make_unique<Shared>();
    s->p = prompt;
    return s;
  };
  w.reopen = [&] { run.reopened++; };
  pid_t pid = Child(script);
  // The thread uses run, w and the clock by reference, so the join below must be reached whatever
  // happens. The check on WaitShown is therefore an EXPECT, which carries on after a failure.
  std::thread watcher([&] { run.watched = RunCrashWatcher({"--crash-watch=" + std::to_string(pid)}, w); });
  // The box shows only for a crash; a normal end finishes the watcher.
  bool crash = script.find("exit 2") != std::string::npos || script.find("kill") != std::string::npos;
  if (crash) {
    EXPECT_TRUE(prompt->WaitShown());
    if (answer) {
      prompt->Answer(*answer);
    } else {
      for (int i = 0; i < 10; i++) {
        // Moving the clock before the countdown has set its timer would waste that second, so each
        // step first polls for a pending timer, for up to 2500 × 2 ms = 5 s of real time. Ten
        // steps of 1 s then run the countdown out.
        for (int k = 0; k < 2500 && clock.PendingTimers() == 0; k++) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        clock.Advance(std::chrono::seconds(1));
      }
    }
  }
  watcher.join();
  run.texts = prompt->Texts();
  return run;
}

// Exit 1 is an ordinary failure and must not prompt. The shell that sends itself SEGV leaves a
// signal instead of an exit code. With no answer given the countdown presses OK, so each crash
// must also count one reopen.
TEST(CrashWatcher, PromptsOnlyForACrash) {
  struct Case {
    std::string script;
    bool prompted;
  } cases[] = {
      {"exit 0", false},
      {"exit 1", false},
      {"exit 2", true},
      {"kill -SEGV $$", true},
  };
  for (const auto& c : cases) {
    Outcome r = Watch(c.script, std::nullopt);
    EXPECT_TRUE(r.watched) << c.script;
    EXPECT_EQ(r.prompted, c.prompted) << c.script;
    EXPECT_EQ(r.reopened, c.prompted ? 1 : 0) << c.script;
  }
}

TEST(CrashWatcher, CountdownAnswersOKAfterTenSeconds) {
  Outcome r = Watch("exit 2", std::nullopt);
  ASSERT_EQ(r.texts.size(), 11u);
  EXPECT_EQ(r.texts[0],
            "Velkor|Velkor ran into a fatal error and has crashed.\n\nIt reopens in 10 seconds.|Reopen now|Cancel");
  // The countdown sets the 10 again before it goes down, hence 1 + 10 texts. Index 11 - n maps n =
  // 10 to 1 and n = 1 to 10.
  for (int n = 10; n >= 1; n--) EXPECT_EQ(r.texts[11 - n], CrashText(n));
  EXPECT_EQ(r.reopened, 1);
}

TEST(CrashWatcher, UserAnswers) {
  EXPECT_EQ(Watch("exit 2", false).reopened, 0);  // "Cancel"
  EXPECT_EQ(Watch("exit 2", true).reopened, 1);   // "Reopen now"
}

TEST(CrashWatcher, ArgumentsThatWatchNothing) {
  // Left with null pointers and empty callbacks: RunCrashWatcher has to answer false before it
  // uses one of them.
  CrashWatcher w;
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--crash-watch="}, {"--crash-watch=abc"}, {"--crash-watch=0"}, {"--crash-watch=-4"}, {}, {"--crash-watch"}}) {
    EXPECT_FALSE(RunCrashWatcher(args, w)) << (args.empty() ? "none" : args[0]);
  }
  EXPECT_EQ(WatchedPid({"--crash-watch=5", "--crash-watch=9"}), 9);
  EXPECT_EQ(WatchedPid({"--crash-watch=5", "--crash-watch=x"}), 0);
}

TEST(CrashWatcher, CodesFromCrashRecords) {
  std::string dir = fs::temp_directory_path() / ("vkcw-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  auto store = [&](int pid) {
    return std::make_unique<crashlog::Store>(crashlog::Store::Options{
        .dir = [dir] { return dir; }, .pid = pid, .set_crash_output = [](int) { return Error(); }});
  };
  EXPECT_EQ(SystemProcessWatch::CodeFromRecords(dir, 41), std::nullopt);  // no folder

  auto clean = store(41);
  ASSERT_FALSE(clean->Start("v1", "unknown"));
  EXPECT_EQ(SystemProcessWatch::CodeFromRecords(dir, 41), 0u);
  // 4 is the beginning of 41, so the id in a record's name has to match as a whole.
  EXPECT_EQ(SystemProcessWatch::CodeFromRecords(dir, 4), std::nullopt);  // another pid

  auto segv = store(42);
  ASSERT_FALSE(segv->Start("v1", "unknown"));
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().find("-42.log") != std::string::npos) {
      // Appends a fatal report to the record Start made for 42. Signal 11 is SIGSEGV, which has to
      // come out as the access violation status.
      std::ofstream(e.path(), std::ios::app) << "fatal error: signal 11\nframe 1\n";
    }
  }
  EXPECT_EQ(SystemProcessWatch::CodeFromRecords(dir, 42), 0xC0000005u);

  auto panic = store(43);
  ASSERT_FALSE(panic->Start("v1", "unknown"));
  ASSERT_FALSE(panic->WritePanic("boom", "stack"));
  EXPECT_EQ(SystemProcessWatch::CodeFromRecords(dir, 43), 2u);
  fs::remove_all(dir);

  EXPECT_TRUE(IsCrashCode(2));
  EXPECT_TRUE(IsCrashCode(0xC0000005));
  EXPECT_FALSE(IsCrashCode(1));
  EXPECT_FALSE(IsCrashCode(SignalExitCode(SIGTERM)));
  EXPECT_TRUE(IsCrashCode(SignalExitCode(SIGABRT)));
}

}  // namespace
}  // namespace velkor::desktop::shell
