// The debug HTTP listener (private to the engine).
#pragma once

#include <string>

namespace velkor::engine {

// Closes the listener the previous build opened (its connections dropped at
// once), then listens on the address when it is not empty. Failures are
// logged on the standard logger; the build goes on.
void ApplyDebugListenOption(const std::string& listen);

}  // namespace velkor::engine
