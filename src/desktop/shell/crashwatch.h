// The crash watcher: a hidden second copy of the program that waits for the
// first to end and, when it crashed, offers to reopen it with a prompt that
// counts down from 10 s and then answers OK by itself.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/clock.h"

namespace velkor::desktop::shell {

// Exit codes in the form the watcher judges: the process's own code, or for
// a fatal signal a system exception status (at least 0xC0000000).
uint32_t SignalExitCode(int sig);
// A crash: the unhandled-fatal-error code 2 or a system exception status.
bool IsCrashCode(uint32_t code);

// Waits for a process to end and tells its exit code.
class ProcessWatch {
 public:
  virtual ~ProcessWatch() = default;
  // Nothing when the process cannot be watched or its code is unknown.
  virtual std::optional<uint32_t> WaitExitCode(int pid) = 0;
};

// The system's: a pidfd for the end; a child's code from waitid, any other
// process's from its crash records in crash_dir (a panic record: 2; a run
// record with a fatal signal: that signal's status; with an unrecovered
// failure: 2; a run record without a report: 0).
class SystemProcessWatch final : public ProcessWatch {
 public:
  explicit SystemProcessWatch(std::string crash_dir) : crash_dir_(std::move(crash_dir)) {}
  std::optional<uint32_t> WaitExitCode(int pid) override;
  // The code the records of pid in dir give.
  static std::optional<uint32_t> CodeFromRecords(const std::string& dir, int pid);

 private:
  std::string crash_dir_;
};

inline constexpr const char* kCrashCaption = "Velkor";
std::string CrashText(int seconds);

// The reopen box. Show blocks until the box closes and answers true for OK;
// SetText and PressOK may be called from another task while it shows.
class ReopenPrompt {
 public:
  virtual ~ReopenPrompt() = default;
  virtual bool Show(const std::string& caption, const std::string& text, const std::string& ok_label,
                    const std::string& cancel_label) = 0;
  virtual void SetText(const std::string& text) = 0;
  virtual void PressOK() = 0;
};

// Shows the box and counts down on clock (a task of its own): the text with
// 10 … 1, a second apart, then OK.
bool AskReopen(ReopenPrompt& prompt, runtime::Clock& clock);

struct CrashWatcher {
  ProcessWatch* watch = nullptr;
  std::function<std::unique_ptr<ReopenPrompt>()> prompt;
  std::function<void()> reopen;  // start the program again, detached
  runtime::Clock* clock = nullptr;
};

// The watched id of "--crash-watch=" arguments (the last one wins; one that
// does not parse gives 0).
long WatchedPid(const std::vector<std::string>& args);
// True when this process is a crash watcher (and has finished watching).
bool RunCrashWatcher(const std::vector<std::string>& args, CrashWatcher& w);

}  // namespace velkor::desktop::shell
