// A CPU profile of the whole process over a span, taken with the profiling
// library's sampling profiler (SIGPROF, 100 samples a second) in the CPU
// profile format that pprof tools read. One profile at a time.
#pragma once

#include <string>

#include "common/exceptions/error.h"
#include "runtime/clock.h"
#include "runtime/signal.h"

namespace velkor::engine {

// The profile's bytes after `span`, or earlier when `stop` fires. Fails when
// another profile is being taken, or when the profiler cannot start.
Result<std::string> CPUProfile(runtime::Duration span, runtime::Signal& stop);

// Whether a profile is being taken now.
bool CPUProfileRunning();

}  // namespace velkor::engine
