/*
 * Checks the front end's JSON calls, builds the replies and events that answer them, and packs and
 * unpacks WebSocket frames. ParseCallFrame yields a ready notice, a window control or a method
 * call; WindowControl carries out the second kind and returns a Reply, which ReplyFrame ties to
 * its call by seq. The functions keep no state between calls, so a caller of ParseClientFrame
 * holds the unread bytes itself.
 */
#include "desktop/platform/bridge.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>

#include "common/exceptions/exceptions.h"
#include "json/json.h"

namespace velkor::desktop::platform {

namespace ex = common::exceptions;

namespace {

struct WireCall {
  // Optional so that a call without an id can be told from one with id 0.
  std::optional<uint32_t> id;
  json::RawMessage args;
  int64_t seq = 0;
  bool ready = false;
  std::string window;
};
void JSONDescribe(json::Record<WireCall>& r) {
  r.Name("platform.WireCall");
  r.Field("ID", &WireCall::id, "id");
  r.Field("Args", &WireCall::args, "args");
  r.Field("Seq", &WireCall::seq, "seq");
  r.Field("Ready", &WireCall::ready, "ready");
  r.Field("Window", &WireCall::window, "window");
}

// Keep in step with the branches of WindowControl: a name listed only here parses, then gets an
// error reply.
constexpr std::string_view kControls[] = {"minimise", "toggle-maximise", "close", "drag", "is-maximised"};

std::string Quote(std::string_view s) {
  std::string out;
  json::AppendJSONString(out, s, false);
  return out;
}

}  // namespace

Result<CallFrame> ParseCallFrame(std::string_view text) {
  if (text.size() > kMaxCallFrame) return ex::New("bridge: call too large");
  WireCall w;
  if (Error err = json::Unmarshal(text, &w)) return ex::Cause(err, "bridge: bad call");
  CallFrame f;
  f.ready = w.ready;
  f.seq = w.seq;
  // The order decides mixed frames: ready wins over window, and window over id, so the fields that
  // lose are ignored.
  if (f.ready) return f;
  if (!w.window.empty()) {
    if (std::find(std::begin(kControls), std::end(kControls), w.window) == std::end(kControls)) {
      return ex::New("bridge: unknown window control");
    }
    f.window = w.window;
    return f;
  }
  if (!w.id) return ex::New("bridge: call without a method id");
  f.id = *w.id;
  // Null arguments leave the default "[]". Otherwise the first byte after white space is enough to
  // tell an array, since the whole text has already parsed as JSON.
  if (!w.args.IsNull()) {
    std::string_view a = w.args.Bytes();
    while (!a.empty() && std::isspace(static_cast<unsigned char>(a.front()))) a.remove_prefix(1);
    if (a.empty() || a.front() != '[') return ex::New("bridge: arguments are not a list");
    f.args = std::string(w.args.Bytes());
  }
  return f;
}

std::string ReplyFrame(int64_t seq, const Reply& reply) {
  std::string out = "{\"seq\":" + std::to_string(seq);
  if (reply.ok) {
    // The result is inserted as it stands, so it must already be valid JSON; only the error text
    // is quoted here.
    out += ",\"result\":" + (reply.json.empty() ? std::string("null") : reply.json);
  } else {
    out += ",\"error\":" + Quote(reply.error);
  }
  return out + "}";
}

Reply WindowControl(Window& w, std::string_view control) {
  if (control == "minimise") {
    w.Minimise();
  } else if (control == "toggle-maximise") {
    w.ToggleMaximise();
  } else if (control == "close") {
    w.Close();  // the window's closing handler decides (the main window hides)
  } else if (control == "drag") {
    w.StartDrag();
  } else if (control == "is-maximised") {
    return Reply{true, w.IsMaximised() ? "true" : "false", ""};
  } else {
    return Reply{false, "", "unknown window control"};
  }
  return Reply{};
}

std::string EventFrame(std::string_view name, std::string_view json) {
  return "{\"name\":" + Quote(name) + ",\"data\":" + (json.empty() ? std::string("null") : std::string(json)) + "}";
}

// Returning p with used still 0 asks for more input, and the caller retries with a longer buffer.
// Fragments are not joined: fin and opcode are handed on for the caller to do so.
Result<WSParse> ParseClientFrame(std::string_view buf, size_t max_payload) {
  WSParse p;
  if (buf.size() < 2) return p;
  auto b0 = static_cast<uint8_t>(buf[0]), b1 = static_cast<uint8_t>(buf[1]);
  if (b0 & 0x70) return ex::New("websocket: reserved bits set");
  p.frame.fin = (b0 & 0x80) != 0;
  p.frame.opcode = b0 & 0x0F;
  uint8_t op = p.frame.opcode;
  if (op != 0 && op != 1 && op != 2 && op != 8 && op != 9 && op != 10) return ex::New("websocket: unknown opcode");
  if (!(b1 & 0x80)) return ex::New("websocket: unmasked client frame");
  uint64_t len = b1 & 0x7F;
  size_t at = 2;
  if (len == 126 || len == 127) {
    size_t n = len == 126 ? 2 : 8;
    if (buf.size() < at + n) return p;
    len = 0;
    // The extended length is big-endian: the bytes 0x01 0x00 give 256.
    for (size_t i = 0; i < n; i++) len = (len << 8) | static_cast<uint8_t>(buf[at + i]);
    at += n;
  }
  // The protocol limits control frames to 125 bytes and forbids splitting them.
  if (op >= 8 && (len > 125 || !p.frame.fin)) return ex::New("websocket: bad control frame");
  // Checked before the payload arrives, so a huge declared length fails at once instead of making
  // the caller buffer towards it.
  if (len > max_payload) return ex::New("websocket: frame too large");
  if (buf.size() < at + 4) return p;
  const char* mask = buf.data() + at;
  at += 4;
  // The check above ensures at does not exceed the buffer size, so this subtraction cannot wrap;
  // at + len could with a large max_payload.
  if (buf.size() - at < len) return p;
  p.frame.payload.assign(buf.data() + at, static_cast<size_t>(len));
  for (size_t i = 0; i < p.frame.payload.size(); i++) p.frame.payload[i] ^= mask[i % 4];
  p.used = at + static_cast<size_t>(len);
  return p;
}

std::string ServerFrame(uint8_t opcode, std::string_view payload) {
  std::string out;
  // The top bit marks a final frame, so each message goes out whole: text (1) starts with 0x81.
  // The length byte's mask bit stays clear, as servers must not mask.
  out.push_back(static_cast<char>(0x80 | opcode));
  size_t n = payload.size();
  if (n < 126) {
    out.push_back(static_cast<char>(n));
  } else if (n <= 0xFFFF) {
    // 300 bytes, for example, are written as 126, 0x01, 0x2C.
    out.push_back(126);
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(127);
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((uint64_t(n) >> shift) & 0xFF));
  }
  return out + std::string(payload);
}

std::string AcceptKey(std::string_view client_key) {
  // The WebSocket standard fixes this suffix; any change makes browsers reject the handshake.
  std::string text = std::string(client_key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // The 20-byte digest encodes to 28 characters plus a terminating zero, which n leaves out.
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

}  // namespace velkor::desktop::platform
