// The jump target reader on any argument list: what it returns is one of
// the arguments' rest and a valid target.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "desktop/jumplist/target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velkor::desktop::jumplist;
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size; i++) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back().push_back(char(data[i]));
    }
  }
  std::string t = JumpTargetFromArgs(args);
  if (t.empty()) return 0;
  bool found = false;
  for (const auto& a : args) found = found || a == "--jump=" + t;
  if (!found || !ValidTarget(t)) std::abort();
  return 0;
}
