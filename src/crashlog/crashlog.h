// Crash records: small text files under the user's configuration folder
// ("velkor/crashes") that survive the process, so the next run can report
// them. A run file is created at every start and takes the report of a
// fatal error as the process dies (a normal run leaves its header only); a
// panic record is written by the last-chance failure handler. Pending
// lists what earlier runs left, deleting damaged files, records older than
// 30 days and all but the newest 20.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/exceptions/error.h"
#include "runtime/clock.h"

namespace velkor::crashlog {

struct Crash {
  std::string Name;  // inside the crash folder
  std::string Kind;  // "fatal" (a run file) or "panic"
  std::string AppVersion;
  std::string ClientVersion;
  int64_t StartedAt = 0;  // Unix milliseconds
  int64_t At = 0;         // the file's modification time, Unix milliseconds
  std::string Error;
  std::string Stack;
};

inline constexpr size_t kMaxStack = 262144;
inline constexpr size_t kMaxRecords = 20;
inline constexpr auto kMaxAge = std::chrono::hours(720);

// Reads one record from a crash file's content (its modification time is
// `at`); nothing when it is not a valid record. The body read is at most
// kMaxStack bytes.
std::optional<Crash> ParseRecord(std::istream& in, int64_t at);

// One crash folder's records. The process-wide functions below use one
// store on the user's folder; tests make their own.
class Store {
 public:
  struct Options {
    std::function<std::string()> dir;  // the crash folder, empty when there is none
    runtime::Clock* clock = nullptr;   // wall time of names and ages; the system clock when null
    int pid = 0;                       // 0: this process
    // Makes the open run file the process's crash output.
    std::function<velkor::Error(int fd)> set_crash_output;
  };
  explicit Store(Options options);
  ~Store();

  std::string Dir() const;
  velkor::Error Start(const std::string& app_version, const std::string& client_version);
  velkor::Error WritePanic(const std::string& error, const std::string& stack);
  std::vector<Crash> Pending();
  void Remove(const std::string& name);

 private:
  int64_t NowMillis();

  const Options o_;
  std::mutex mu_;  // guards the fields below, never the file work
  std::string dir_;
  std::string run_file_;
  std::string app_version_;
  std::string client_version_;
  int64_t started_at_ = 0;
  int run_fd_ = -1;
};

// The crash folder: the user's configuration folder, "velkor", "crashes";
// empty when the system names no configuration folder.
std::string Dir();
velkor::Error Start(const std::string& app_version, const std::string& client_version);
velkor::Error WritePanic(const std::string& error, const std::string& stack);
std::vector<Crash> Pending();
void Remove(const std::string& name);

// The detail of the stacks in fatal reports (the engine's debug option
// "traceback"): "none" writes the error line alone; any other level, or
// none given, the frames too.
void SetTraceBack(const std::string& level);

// A panic that escapes a task becomes a panic record (its text, and the
// task's name as its stack) before the process ends.
void RecordTaskPanics();

}  // namespace velkor::crashlog
