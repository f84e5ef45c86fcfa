#include "runtime/short_turns.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace velkor::runtime {

namespace {

// The kernel's sched_attr (its first version), which the C library's headers
// do not carry and the kernel's clash with.
struct SchedAttr {
  uint32_t size;
  uint32_t policy;
  uint64_t flags;
  int32_t nice;
  uint32_t priority;
  uint64_t runtime;  // for a normal thread: its turn, 0 for the default
  uint64_t deadline;
  uint64_t period;
};

// The shortest turn the kernel takes for a normal thread.
constexpr uint64_t kShortTurnNs = 100'000;

bool SetTurn(uint64_t ns) {
  SchedAttr attr{};
  attr.size = sizeof attr;
  attr.policy = SCHED_OTHER;
  errno = 0;
  int nice = getpriority(PRIO_PROCESS, 0);  // this thread's, kept as it is
  if (nice == -1 && errno != 0) return false;
  attr.nice = nice;
  attr.runtime = ns;
  return syscall(SYS_sched_setattr, 0, &attr, 0) == 0;
}

}  // namespace

ShortTurns::ShortTurns() {
  if (sched_getscheduler(0) == SCHED_OTHER) active_ = SetTurn(kShortTurnNs);
}

ShortTurns::~ShortTurns() {
  if (active_) (void)SetTurn(0);
}

}  // namespace velkor::runtime
