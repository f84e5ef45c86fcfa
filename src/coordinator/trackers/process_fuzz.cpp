// Fuzz target: any bytes read as a profile's rule, the first line of them
// (when there is one) as a process path to match. Reading and matching must
// never crash; patterns that do not compile are skipped.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "coordinator/trackers/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto found = velkor::coordinator::trackers::ExtractProcessData(text);
  for (const auto& re : found.patterns) {
    if (!re) std::abort();
  }
  size_t cut = text.find('\n');
  std::string path(cut == std::string_view::npos ? std::string_view("C:\\Games\\x.exe") : text.substr(0, cut));
  (void)found.Matches(path);
  (void)found.Matches("/usr/bin/game");
  return 0;
}
