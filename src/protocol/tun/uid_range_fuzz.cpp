// libFuzzer entry over the UID range text of the TUN inbound's options: an
// accepted text has a colon with digits on both sides, and its range written
// back in decimal reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol/tun/inbound.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = velkor::protocol::tun::ParseUIDRange(text);
  if (!r.Ok()) return 0;
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) std::abort();
  auto again = velkor::protocol::tun::ParseUIDRange(std::to_string(r.Value().Start) + ":" +
                                                    std::to_string(r.Value().End));
  if (!again.Ok() || !(again.Value() == r.Value())) std::abort();
  return 0;
}
