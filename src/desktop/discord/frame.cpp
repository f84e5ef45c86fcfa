/*
 * Turns operations and payloads into length-prefixed byte frames and back, and judges what a reply
 * means. ParseFrame reads the header through ReadFrameHeader, so the size limit is enforced before
 * a payload is copied. Nothing here keeps state between calls.
 */
#include "desktop/discord/frame.h"

#include "json/json.h"

namespace velkor::desktop::discord {

namespace ex = common::exceptions;

// Operation 1 with the payload "hello" gives 01 00 00 00 05 00 00 00, then the five letters.
std::string EncodeFrame(uint32_t op, std::string_view payload) {
  std::string out(8, '\0');
  uint32_t len = uint32_t(payload.size());
  for (int i = 0; i < 4; i++) {
    out[i] = char(op >> (8 * i));
    out[4 + i] = char(len >> (8 * i));
  }
  out.append(payload);
  return out;
}

Result<FrameHeader> ReadFrameHeader(std::span<const uint8_t> h) {
  if (h.size() < 8) return ex::New("discord frame header of ", h.size(), " bytes");
  FrameHeader f;
  for (int i = 0; i < 4; i++) {
    f.op |= uint32_t(h[i]) << (8 * i);
    f.length |= uint32_t(h[4 + i]) << (8 * i);
  }
  if (f.length > kMaxFrame) return ex::New("discord frame of ", f.length, " bytes");
  return f;
}

namespace {

struct ReplyData {
  std::string Message;
};
struct Reply {
  std::string Evt;
  ReplyData Data;
};

void JSONDescribe(json::Record<ReplyData>& r) {
  r.Name("discord.replyData");
  r.Field("Message", &ReplyData::Message, "message");
}
void JSONDescribe(json::Record<Reply>& r) {
  r.Name("discord.reply");
  r.Field("Evt", &Reply::Evt, "evt");
  r.Field("Data", &Reply::Data, "data");
}

}  // namespace

Error CommandReply(uint32_t op, std::string_view payload) {
  if (op == kOpClose) return ex::New("discord closed: ", payload);
  Reply r;
  // A payload that does not parse is no failure; past this point only a readable ERROR event is
  // one.
  if (json::Unmarshal(payload, &r)) return {};
  if (r.Evt == "ERROR") return ex::New("discord: ", r.Data.Message);
  return {};
}

Result<size_t> ParseFrame(std::string_view stream, Frame& out) {
  if (stream.size() < 8) return size_t(0);
  auto h = ReadFrameHeader({reinterpret_cast<const uint8_t*>(stream.data()), 8});
  if (!h.Ok()) return h.Err();
  // The size check above keeps this subtraction from wrapping. A 5-byte payload needs 13 bytes in
  // the stream; until they are there, out stays untouched.
  if (stream.size() - 8 < h.Value().length) return size_t(0);
  out.op = h.Value().op;
  out.payload.assign(stream.substr(8, h.Value().length));
  return size_t(8) + h.Value().length;
}

}  // namespace velkor::desktop::discord
