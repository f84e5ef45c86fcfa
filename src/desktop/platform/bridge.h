// The bridge's frames between the front end and the program, the same in
// the web view and over the headless WebSocket: a call
// {"id": method id, "args": [...], "seq": n}, its reply {"seq": n,
// "result": value} or {"seq": n, "error": text}, an event
// {"name": text, "data": value}, {"ready": true} when a page's runtime
// is up, and {"window": control, "seq": n} for the page's own title bar
// (answered like a call). Also the server side of the WebSocket framing the headless bridge
// speaks (text frames from a browser, masked as clients must).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/exceptions/error.h"
#include "desktop/platform/framework.h"

namespace velkor::desktop::platform {

inline constexpr size_t kMaxCallFrame = 4 << 20;

struct CallFrame {
  bool ready = false;  // the runtime-ready notice (no call)
  // A window control of the page's own window (no call): "minimise",
  // "toggle-maximise", "close", "drag" or "is-maximised".
  std::string window;
  uint32_t id = 0;
  std::string args = "[]";  // a JSON array
  int64_t seq = 0;
};

Result<CallFrame> ParseCallFrame(std::string_view text);
std::string ReplyFrame(int64_t seq, const Reply& reply);
// Runs a window control on w (the framework's UI thread for a toolkit);
// "is-maximised" answers true or false, the others null.
Reply WindowControl(Window& w, std::string_view control);
std::string EventFrame(std::string_view name, std::string_view json);

// WebSocket framing.
struct WSFrame {
  bool fin = true;
  uint8_t opcode = 0;  // 1 text, 2 binary, 8 close, 9 ping, 10 pong, 0 continuation
  std::string payload;  // unmasked
};
// One frame from the start of buf: the frame and how many bytes it took;
// 0 bytes taken when more input is needed. Unmasked or oversized frames
// and reserved bits are errors.
struct WSParse {
  size_t used = 0;
  WSFrame frame;
};
Result<WSParse> ParseClientFrame(std::string_view buf, size_t max_payload = kMaxCallFrame);
std::string ServerFrame(uint8_t opcode, std::string_view payload);
// The handshake's Sec-WebSocket-Accept value for a client key.
std::string AcceptKey(std::string_view client_key);

}  // namespace velkor::desktop::platform
