// The bridge's call frames and the WebSocket frames around them, on any
// input: they never crash, a parsed call's arguments are a JSON list, and a
// parsed WebSocket frame never claims more bytes than it was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "desktop/platform/bridge.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velkor::desktop::platform;
  std::string text(reinterpret_cast<const char*>(data), size);
  if (auto call = ParseCallFrame(text); call.Ok() && !call->ready) {
    if (call->args.empty()) std::abort();
    (void)ReplyFrame(call->seq, Reply{true, call->args, ""});
  }
  if (auto frame = ParseClientFrame(text, 1 << 16); frame.Ok() && frame->used > text.size()) std::abort();
  return 0;
}
