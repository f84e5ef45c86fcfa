/*
 * Runs the sampling profiler into a temporary file until the span ends or the stop signal fires,
 * then returns the file's contents. A mutex admits one profile at a time, and a second caller
 * fails at once instead of waiting.
 */
#include "engine/cpu_profile.h"

#include <gperftools/profiler.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "common/exceptions/exceptions.h"
#include "runtime/timer.h"

namespace velkor::engine {

namespace ex = common::exceptions;

namespace {
std::mutex profiling;  // held for the whole span of a profile
// Kept apart from the mutex so that a query neither takes the lock nor makes a starting profile
// fail.
std::atomic<bool> running{false};
}  // namespace

bool CPUProfileRunning() { return running.load(); }

Result<std::string> CPUProfile(runtime::Duration span, runtime::Signal& stop) {
  std::unique_lock busy(profiling, std::try_to_lock);
  if (!busy.owns_lock()) return ex::New("cpu profiling already in use");
  // The profiler writes a file: a private one, gone once read.
  char path[] = "/tmp/velkor-cpu-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) return ex::Cause(ex::Errno(errno), "create profile file");
  ::close(fd);
  // Unlinks the file on every return below, including a failed start.
  struct Remove {
    const char* path;
    ~Remove() { ::unlink(path); }
  } remove{path};
  if (!ProfilerStart(path)) return ex::New("could not enable cpu profiling");
  running.store(true);
  auto timer = runtime::Timer::New(runtime::SystemClock(), span);
  std::optional<runtime::MonoTime> fired;
  runtime::RecvCase ended(timer->C(), fired);
  runtime::SignalCase stopped(stop);
  (void)runtime::Select({&ended, &stopped});
  timer->Stop();
  // Must come before the read: stopping flushes the remaining samples to the file.
  ProfilerStop();
  running.store(false);
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

}  // namespace velkor::engine
