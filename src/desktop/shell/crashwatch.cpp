/*
 * Waits for another process to end, works out how it ended, and after a crash asks the user
 * whether to open the program again. RunCrashWatcher takes the pid from the arguments and passes
 * the resulting code through IsCrashCode to AskReopen. The code comes straight from the kernel
 * when the process is a child, and otherwise from the records it left in the crash folder. Signals
 * are translated to Windows status values, so both sources give codes of one kind.
 */
#include "desktop/shell/crashwatch.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "crashlog/crashlog.h"

namespace velkor::desktop::shell {

namespace fs = std::filesystem;

uint32_t SignalExitCode(int sig) {
  switch (sig) {
    case SIGSEGV: return 0xC0000005;  // access violation
    case SIGBUS: return 0xC0000006;   // in-page error
    case SIGILL: return 0xC000001D;   // illegal instruction
    case SIGFPE: return 0xC0000094;   // integer divide by zero
    case SIGABRT: return 0xC0000409;  // fail-fast
    case SIGSYS: return 0xC000001D;
    case SIGTRAP: return 0x80000003;  // a breakpoint: not a crash status
    default: return 1;                // ended from outside (kill, hang-up, ...)
  }
}

// 2 is what CodeFromRecords gives for a panic or a reported error that is no signal. The bound
// leaves out SIGTRAP's 0x80000003 and the 1 of an outside kill.
bool IsCrashCode(uint32_t code) { return code == 2 || code >= 0xC0000000u; }

std::string CrashText(int seconds) {
  return "Velkor ran into a fatal error and has crashed.\n\nIt reopens in " + std::to_string(seconds) + " seconds.";
}

std::optional<uint32_t> SystemProcessWatch::CodeFromRecords(const std::string& dir, int pid) {
  if (dir.empty()) return std::nullopt;
  // The leading dash keeps pid 42 from matching a record of pid 142. In `run-1700-42.log` the tail
  // is `-42.log`, which leaves 1700 as the time.
  const std::string tail = "-" + std::to_string(pid) + ".log";
  std::string run, panic;  // the newest of each, by the time in the name
  int64_t run_ms = -1, panic_ms = -1;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (name.size() <= tail.size() || name.compare(name.size() - tail.size(), tail.size(), tail) != 0) continue;
    for (auto [prefix, best, ms] : {std::tuple{"run-", &run, &run_ms}, std::tuple{"panic-", &panic, &panic_ms}}) {
      std::string p = prefix;
      if (name.rfind(p, 0) != 0) continue;
      std::string digits = name.substr(p.size(), name.size() - p.size() - tail.size());
      char* end = nullptr;
      long long v = std::strtoll(digits.c_str(), &end, 10);
      if (digits.empty() || *end != '\0') continue;
      if (v > *ms) {
        *ms = v;
        *best = e.path().string();
      }
    }
  }
  if (run.empty()) return std::nullopt;
  // A panic older than the newest run belongs to an earlier process that had the same pid.
  if (!panic.empty() && panic_ms >= run_ms) return 2;
  std::ifstream in(run, std::ios::binary);
  if (!in) return std::nullopt;
  auto record = crashlog::ParseRecord(in, 0);
  if (!record) return 0;  // the header only: the run ended without a report
  const std::string& err = record->Error;
  const std::string sig = "fatal error: signal ";
  // atoi stops at the first non-digit; on Linux, signal 11 is SIGSEGV and gives 0xC0000005.
  if (err.rfind(sig, 0) == 0) return SignalExitCode(std::atoi(err.c_str() + sig.size()));
  return 2;
}

std::optional<uint32_t> SystemProcessWatch::WaitExitCode(int pid) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return std::nullopt;
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fd), &info, WEXITED);
  } while (r != 0 && errno == EINTR);
  // waitid succeeds only for a child. si_status then holds the exit code or the signal number,
  // depending on si_code.
  if (r == 0) {
    ::close(fd);
    if (info.si_code == CLD_EXITED) return static_cast<uint32_t>(info.si_status);
    if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) return SignalExitCode(info.si_status);
    return std::nullopt;
  }
  if (errno != ECHILD) {
    ::close(fd);
    return std::nullopt;
  }
  // Not our child: the pidfd turns readable when the process ends.
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, -1);
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fd);
  // The records are read only after the wait, when the process can no longer add to them.
  return CodeFromRecords(crash_dir_, pid);
}

bool AskReopen(ReopenPrompt& prompt, runtime::Clock& clock) {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  // Show holds the calling thread, so the countdown runs beside it: ten texts, one second each,
  // then OK is pressed.
  std::thread countdown([&] {
    // Waits one second on the clock; false when the box closed first.
    auto second = [&] {
      bool due = false;
      auto id = clock.Schedule(clock.Now() + std::chrono::seconds(1), [&] {
        std::lock_guard lock(mu);
        due = true;
        cv.notify_all();
      });
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return due || closed; });
      bool was_closed = closed;
      lock.unlock();
      if (!clock.Cancel(id) && !due) {
        // The callback is running: let it finish before its captures go.
        std::unique_lock again(mu);
        cv.wait(again, [&] { return due; });
      }
      return !was_closed;
    };
    for (int n = 10; n >= 1; n--) {
      {
        std::lock_guard lock(mu);
        if (closed) return;
      }
      prompt.SetText(CrashText(n));
      if (!second()) return;
    }
    prompt.PressOK();
  });
  bool ok = prompt.Show(kCrashCaption, CrashText(10), "Reopen now", "Cancel");
  {
    std::lock_guard lock(mu);
    closed = true;
    cv.notify_all();
  }
  // The thread uses mu, cv and closed by reference, so it must end before they go out of scope.
  countdown.join();
  return ok;
}

long WatchedPid(const std::vector<std::string>& args) {
  const std::string prefix = "--crash-watch=";
  long pid = 0;
  for (const auto& a : args) {
    if (a.size() < prefix.size() || a.compare(0, prefix.size(), prefix) != 0) continue;
    std::string digits = a.substr(prefix.size());
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(digits.c_str(), &end, 10);
    // strtol would accept a leading blank or sign, so the first character must be a digit. `12x`
    // and an overflowing number give 0, and the last matching argument decides.
    pid = (!digits.empty() && *end == '\0' && errno == 0 && std::isdigit(static_cast<unsigned char>(digits[0])))
              ? v
              : 0;
  }
  return pid;
}

// True means the arguments named a process to watch, whether or not it crashed or was reopened.
bool RunCrashWatcher(const std::vector<std::string>& args, CrashWatcher& w) {
  long pid = WatchedPid(args);
  if (pid <= 0) return false;
  auto code = w.watch ? w.watch->WaitExitCode(static_cast<int>(pid)) : std::nullopt;
  if (code && IsCrashCode(*code)) {
    auto prompt = w.prompt ? w.prompt() : nullptr;
    bool yes = prompt && AskReopen(*prompt, w.clock ? *w.clock : runtime::SystemClock());
    if (yes && w.reopen) w.reopen();
  }
  return true;
}

}  // namespace velkor::desktop::shell
