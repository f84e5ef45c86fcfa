// One run of the program: the engine built from a configuration file with
// this build's components, started, and closed when asked to stop.
#pragma once

#include <functional>
#include <string>

#include "common/exceptions/error.h"
#include "runtime/context.h"

namespace velkor::cmd {

// Registers this build's engine constructors (process-wide), once before
// the first run.
void RegisterComponents();

// The base context of a run: the parent's service registry (a new one when
// it has none) with the five type registries of this build.
runtime::Context BaseContext(const runtime::Context& parent);

// Reads the file, builds and starts the engine, calls wait (which returns
// when the program is to stop), then closes the engine. A failure to read,
// build or start is returned; a failed close too, after everything closed.
// The end of the parent context during start-up is a stop, not a failure:
// what started is closed, wait is not called and none is returned.
// Without a level in the file the engine logs from info up.
Error Run(const runtime::Context& parent, const std::string& config_path, const std::function<void()>& wait);

// Raises the soft limit of open descriptors to the hard limit, as servers
// do: every proxied connection holds two or more. Gives the soft limit in
// force afterwards.
Result<uint64_t> RaiseOpenFileLimit();

}  // namespace velkor::cmd
