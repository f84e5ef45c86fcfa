// libFuzzer entry over the debug listener's request line reader: a line it
// accepts has a method and a path that starts with "/" and lies inside the
// input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/debug_listener.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view head(reinterpret_cast<const char*>(data), size);
  auto line = velkor::engine::ParseRequestLine(head);
  if (!line) return 0;
  if (line->method.empty() || line->path.empty() || line->path[0] != '/') std::abort();
  if (line->path.data() < head.data() || line->path.data() + line->path.size() > head.data() + head.size()) {
    std::abort();
  }
  return 0;
}
