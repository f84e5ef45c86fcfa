/*
 * Exercises the crash record store from its first start to the cleaning up of what earlier runs
 * left. A case builds a store with Make, calls Start, then leaves records through WritePanic or
 * plants files with Put, and checks what Pending returns and which Files stay on disk. A fake
 * clock drives names and ages, so both can be compared exactly. The last case instead forks
 * children that really die, and reads their records back through a fresh store.
 */
#include "crashlog/crashlog.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "common/exceptions/exceptions.h"
#include "runtime/task.h"

namespace velkor::crashlog {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A store on a fresh folder, a fake clock and process id 42; the crash
// output hook only records the descriptor.
class CrashlogTest : public ::testing::Test {
 protected:
  // Process id and test name keep parallel processes and separate cases apart, and the first
  // remove_all clears what an earlier process with the same id left. Only the path of dir is set,
  // so creating the folder, with its mode, falls to the store.
  void SetUp() override {
    root = fs::temp_directory_path() / ("velkor-crashlog-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    dir = (root / "velkor" / "crashes").string();
  }
  void TearDown() override { fs::remove_all(root); }

  // The folder is captured by value because the hook outlives this call. The clock pointer and the
  // captured fixture mean a store must not outlive the test that made it.
  std::unique_ptr<Store> Make(std::string folder) {
    return std::make_unique<Store>(Store::Options{.dir = [folder] { return folder; },
                                                  .clock = &clock,
                                                  .pid = 42,
                                                  .set_crash_output = [this](int fd) {
                                                    crash_fd = fd;
                                                    // Read at the time of the call, so a test can make
                                                    // one Start fail and the next succeed on the same
                                                    // store.
                                                    return output_error;
                                                  }});
  }
  // The millisecond count that file names and the started field carry. It equals the store's value
  // only while the clock has not been advanced since the store call.
  int64_t Now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.Wall().time_since_epoch()).count();
  }
  // A file in the folder whose modification time is the fake clock's now
  // moved by `age` into the past.
  void Put(const std::string& name, const std::string& content, runtime::Duration age = {}) {
    // The temporary stream closes at the end of this statement. The time is set afterwards, since
    // a later flush would replace it.
    std::ofstream(fs::path(dir) / name, std::ios::binary) << content;
    auto when = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>((clock.Wall() - age).time_since_epoch()));
    fs::last_write_time(fs::path(dir) / name, std::chrono::file_clock::from_sys(when));
  }
  // Lists subfolders as well as files, and throws while the folder does not exist, so a store has
  // to be started first.
  std::set<std::string> Files() {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
  }
  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  runtime::FakeClock clock;
  fs::path root;
  std::string dir;
  int crash_fd = -1;
  Error output_error;
};

// The header holds one field a line, so the line feed inside the version turns into a space
// ("1.2\n3" reads "1.2 3") and the blanks around the client text are trimmed.
TEST_F(CrashlogTest, StartWritesTheRunFileHeaderOnce) {
  auto store = Make(dir);
  ASSERT_FALSE(store->Start("1.2\n3", " client 7 "));
  const std::string run = "run-" + std::to_string(Now()) + "-42.log";
  EXPECT_EQ(Read(fs::path(dir) / run), "velkor-crash 1\nkind: fatal\nversion: 1.2 3\nclient: client 7\nstarted: " +
                                           std::to_string(Now()) + "\n\n");
  EXPECT_GE(crash_fd, 0);
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms(0700));
  EXPECT_EQ(fs::status(fs::path(dir) / run).permissions() & fs::perms::all, fs::perms(0600));
  clock.Advance(5s);
  // The clock has moved five seconds, so a second run file would get another name. The same
  // descriptor and a single file show that a repeated Start does nothing.
  int fd = crash_fd;
  ASSERT_FALSE(store->Start("other", "other"));
  EXPECT_EQ(crash_fd, fd);
  EXPECT_EQ(Files(), std::set<std::string>{run});
  // This run's own file is never pending.
  EXPECT_TRUE(store->Pending().empty());
  EXPECT_EQ(Files(), std::set<std::string>{run});
}

// With an empty folder path, Start and WritePanic report an error, while Pending and Remove
// quietly do nothing.
TEST_F(CrashlogTest, NoConfigFolder) {
  auto store = Make("");
  EXPECT_EQ(store->Start("1", "2").Text(), "crashlog: no config dir");
  EXPECT_EQ(store->WritePanic("boom", "stack").Text(), "crashlog: not started");
  EXPECT_TRUE(store->Pending().empty());
  store->Remove("x.log");
}

// A Start whose output hook fails must leave the store unstarted, or the retry would return at
// once and one file would remain. The second in between gives the retry a name of its own, hence
// two files.
TEST_F(CrashlogTest, FailedCrashOutputLeavesNoRunFileOpenAndRetries) {
  auto store = Make(dir);
  output_error = common::exceptions::New("no output");
  EXPECT_EQ(store->Start("1", "2").Text(), "no output");
  output_error = {};
  clock.Advance(1s);
  EXPECT_FALSE(store->Start("1", "2"));
  EXPECT_EQ(Files().size(), 2u);  // the first attempt's file stays, header only
}

TEST_F(CrashlogTest, PanicRecordRoundTrip) {
  auto first = Make(dir);
  ASSERT_FALSE(first->Start("1.0", "7"));
  const int64_t started = Now();
  clock.Advance(2s);
  // The error is a header field, so its line feed becomes a space. The stack is the body: it keeps
  // its inner line breaks and loses only the last one.
  ASSERT_FALSE(first->WritePanic("index out of range\n[3]", "goroutine 1\n  main.go:10\n"));
  EXPECT_EQ(Files().count("panic-" + std::to_string(Now()) + "-42.log"), 1u);
  EXPECT_EQ(fs::status(fs::path(dir) / ("panic-" + std::to_string(Now()) + "-42.log")).permissions() & fs::perms::all,
            fs::perms(0600));
  // The next run finds it; the first run's file, header only, is dropped.
  clock.Advance(1h);
  // Both stores use process id 42, so only the advanced clock keeps the new run file from taking
  // the first one's name.
  auto next = Make(dir);
  ASSERT_FALSE(next->Start("1.1", "8"));
  auto pending = next->Pending();
  ASSERT_EQ(pending.size(), 1u);
  const Crash& c = pending[0];
  EXPECT_EQ(c.Kind, "panic");
  EXPECT_EQ(c.AppVersion, "1.0");
  EXPECT_EQ(c.ClientVersion, "7");
  // The start of the run that crashed, two seconds before the panic, and not the time in the
  // record's name.
  EXPECT_EQ(c.StartedAt, started);
  EXPECT_EQ(c.Error, "index out of range [3]");
  EXPECT_EQ(c.Stack, "goroutine 1\n  main.go:10");
  EXPECT_EQ(Files().size(), 2u);  // the panic record and the new run file
  next->Remove(c.Name);
  EXPECT_EQ(Files().size(), 1u);
}

// Each planted file stands for one reading or cleaning rule. The ages also fix the expected order,
// oldest first: 2h, 1h, then 30min.
TEST_F(CrashlogTest, ReadingAndCleaning) {
  auto store = Make(dir);
  ASSERT_FALSE(store->Start("1", "2"));
  const std::string head = "velkor-crash 1\nkind: fatal\nversion: 3\nclient: 4\nstarted: 99\n\n";
  Put("run-1-1.log", head + "\n\n  fatal error: out of memory  \nstack...\n", 2h);
  Put("run-2-1.log", head, 3h);                                   // a normal end: header only
  Put("bad.log", "not a crash file\n\nbody\n", 1h);                // no marker line
  Put("panic-3-1.log.tmp", head + "half", 1h);                     // a leftover of a write
  Put("notes.txt", "kept", 1h);                                    // foreign, not ours
  Put("old.log", head + "body\n", kMaxAge + 1min);                 // older than 30 days
  Put("noerr.log", "velkor-crash 1\nkind: panic\nstarted: x\n\nbody\n", 1h);
  Put("big.log", head + std::string(300000, 'x'), 30min);
  Put("cut.log", "velkor-crash 1\nkind: fatal", 20min);            // header without its line feed
  fs::create_directory(fs::path(dir) / "sub.log");
  auto pending = store->Pending();
  ASSERT_EQ(pending.size(), 3u);
  EXPECT_EQ(pending[0].Name, "run-1-1.log");
  EXPECT_EQ(pending[0].Error, "fatal error: out of memory");
  EXPECT_EQ(pending[0].StartedAt, 99);
  // Blank lines before the body and the line feed at its end are dropped, but the two blanks
  // inside stay. The error, taken from the same first line, is trimmed on both sides.
  EXPECT_EQ(pending[0].Stack, "fatal error: out of memory  \nstack...");
  EXPECT_EQ(pending[1].Name, "noerr.log");
  EXPECT_EQ(pending[1].Error, "");  // only fatal records take their first line
  // A started value that is no number reads as 0 and does not cost the record.
  EXPECT_EQ(pending[1].StartedAt, 0);
  EXPECT_EQ(pending[2].Name, "big.log");
  // The body of 300000 bytes is cut to the limit, and the record is still returned.
  EXPECT_EQ(pending[2].Stack.size(), kMaxStack);
  std::set<std::string> left = Files();
  for (const char* gone : {"run-2-1.log", "bad.log", "panic-3-1.log.tmp", "old.log", "cut.log"}) {
    EXPECT_EQ(left.count(gone), 0u) << gone;
  }
  EXPECT_EQ(left.count("notes.txt"), 1u);
  // A folder is neither read nor deleted, even when its name ends like a record's.
  EXPECT_EQ(left.count("sub.log"), 1u);
}

// File i is 100 - i minutes old, so of the 25 the oldest five, 0 to 4, go and 5 to 24 stay. The
// order follows the modification time: by name, panic-10 would come before panic-5.
TEST_F(CrashlogTest, KeepsTheNewestTwenty) {
  auto store = Make(dir);
  ASSERT_FALSE(store->Start("1", "2"));
  for (int i = 0; i < 25; i++) {
    Put("panic-" + std::to_string(i) + "-1.log", "velkor-crash 1\nkind: panic\n\ntrace " + std::to_string(i) + "\n",
        std::chrono::minutes(100 - i));
  }
  auto pending = store->Pending();
  ASSERT_EQ(pending.size(), 20u);
  EXPECT_EQ(pending.front().Name, "panic-5-1.log");
  EXPECT_EQ(pending.back().Name, "panic-24-1.log");
  EXPECT_EQ(Files().size(), 21u);  // the twenty and this run's file
}

TEST_F(CrashlogTest, RemoveStaysInsideTheFolder) {
  auto store = Make(dir);
  ASSERT_FALSE(store->Start("1", "2"));
  // The folder lies two levels below root, so "../../outside.log" joined to it as it stands would
  // name exactly this file.
  std::ofstream(root / "outside.log") << "x";
  store->Remove("../../outside.log");
  store->Remove("..\\outside.log");
  store->Remove("");
  EXPECT_TRUE(fs::exists(root / "outside.log"));
}

// A process that dies of a fatal signal leaves its report in its run file,
// which the next start finds; a panic escaping a task leaves a panic
// record. Each in a child of its own, on a folder of its own.
TEST_F(CrashlogTest, FatalEndsLeaveTheirRecords) {
  // The traceback text goes to SetTraceBack, panic picks the way the child ends, and frames tells
  // whether the stack should hold more than the error line.
  struct Case {
    const char* name;
    std::string traceback;
    bool panic;
    std::string kind, error;
    bool frames;
  } cases[] = {
      {"signal", "", false, "fatal", "fatal error: signal 11", true},
      {"signal without frames", "none", false, "fatal", "fatal error: signal 11", false},
      {"task panic", "", true, "panic", "the task gave up", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path config = root / c.name;
    fs::create_directories(config);
    // The child must leave by a signal or _exit: returning from here would run the fixture's
    // teardown in it and delete the folder the parent is about to read.
    pid_t child = ::fork();
    if (child == 0) {
      ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
      if (crashlog::Start("1.2.3", "v1.2.3")) ::_exit(3);
      crashlog::SetTraceBack(c.traceback);
      if (c.panic) {
        crashlog::RecordTaskPanics();
        // Should the panic not end the process, the raise below would add a fatal record, and the
        // check for one pending record would fail.
        runtime::Task::Spawn([] { velkor::Panic("the task gave up"); }).Join();
      }
      ::raise(SIGSEGV);
      ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Code 3 means the child could not start the log, 4 that it survived the signal. Other ends
    // are accepted here, and the record decides.
    ASSERT_FALSE(WIFEXITED(status) && (WEXITSTATUS(status) == 3 || WEXITSTATUS(status) == 4)) << status;
    // The next run finds it.
    Store next({.dir = [&] { return (config / "velkor" / "crashes").string(); },
                .pid = 1,
                .set_crash_output = [](int) { return Error(); }});
    // Process id 1 keeps this run file apart from the child's, and the stub hook leaves the test
    // process's own crash output alone.
    ASSERT_FALSE(next.Start("1.2.4", "v1.2.4"));
    auto pending = next.Pending();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].Kind, c.kind);
    EXPECT_EQ(pending[0].AppVersion, "1.2.3");
    EXPECT_EQ(pending[0].ClientVersion, "v1.2.3");
    EXPECT_EQ(pending[0].Error, c.error);
    if (c.kind == "fatal") {
      // The frames follow the error line, or nothing does.
      EXPECT_EQ(pending[0].Stack != c.error, c.frames) << pending[0].Stack;
    }
  }
}

}  // namespace
}  // namespace velkor::crashlog
