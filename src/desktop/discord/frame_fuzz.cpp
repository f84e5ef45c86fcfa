// The frame reader on any byte stream: frames that parse encode back to
// the same bytes, and none is longer than the limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/discord/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velkor::desktop::discord;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Bounded: every taken frame moves forward by at least its 8-byte header.
  while (!in.empty()) {
    Frame f;
    auto n = ParseFrame(in, f);
    if (!n.Ok() || n.Value() == 0) break;
    if (f.payload.size() > kMaxFrame || EncodeFrame(f.op, f.payload) != in.substr(0, n.Value())) std::abort();
    (void)CommandReply(f.op, f.payload);
    in.remove_prefix(n.Value());
  }
  return 0;
}
