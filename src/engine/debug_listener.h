// The debug HTTP listener (private to the engine).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velkor::engine {

// Closes the listener the previous build opened (its connections dropped at
// once), then listens on the address when it is not empty. Failures are
// logged on the standard logger; the build goes on.
void ApplyDebugListenOption(const std::string& listen);

// The method, path and query of a request head's first line, or nothing for
// a line that is not "METHOD /path[?query] HTTP/x".
struct RequestLine {
  std::string_view method;
  std::string_view path;
  std::string_view query;
};
std::optional<RequestLine> ParseRequestLine(std::string_view head);

}  // namespace velkor::engine
