#include "common/format/format.h"

namespace velkor::common::format {

std::string Seconds(double seconds) {
  auto v = static_cast<int64_t>(seconds * 100);
  return ToString(v / 100, ".", (v % 100) / 10, v % 10);
}

}  // namespace velkor::common::format
