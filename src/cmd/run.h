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
Error Run(const runtime::Context& parent, const std::string& config_path, const std::function<void()>& wait);

}  // namespace velkor::cmd
