#include <climits>
#include <cstring>

#include <google/protobuf/io/coded_stream.h>

#include "data/records.h"

namespace data {

namespace {

using google::protobuf::io::CodedOutputStream;

// Field 2, length-delimited: the payload of both envelopes.
constexpr uint32_t kPayloadTag = (2u << 3) | 2u;
// A received envelope's own fields are copied aside up to this size so the
// payload is skipped in one parse; larger ones are parsed whole.
constexpr size_t kHeadLimit = 512;

template <class Envelope>
bool EncodeWith(const Envelope& envelope, const google::protobuf::MessageLite& payload, std::string* frame) {
  if (!envelope.payload().empty()) return false;
  const size_t head = envelope.ByteSizeLong();
  const size_t body = payload.ByteSizeLong();
  if (body > INT_MAX || head > INT_MAX - body - 6) return false;
  const size_t total = head + 1 + CodedOutputStream::VarintSize32(static_cast<uint32_t>(body)) + body;
  frame->resize(total);
  auto* start = reinterpret_cast<uint8_t*>(frame->data());
  uint8_t* p = envelope.SerializeWithCachedSizesToArray(start);
  p = CodedOutputStream::WriteVarint32ToArray(kPayloadTag, p);
  p = CodedOutputStream::WriteVarint32ToArray(static_cast<uint32_t>(body), p);
  p = payload.SerializeWithCachedSizesToArray(p);
  return p == start + total;
}

// Reads a base-128 varint at *p (at most ten bytes, within end).
bool ReadVarint(const uint8_t*& p, const uint8_t* end, uint64_t* out) {
  uint64_t v = 0;
  for (int shift = 0; shift < 64 && p < end; shift += 7) {
    uint8_t b = *p++;
    v |= uint64_t(b & 0x7f) << shift;
    if (!(b & 0x80)) {
      *out = v;
      return true;
    }
  }
  return false;
}

// Finds the one payload field among the envelope's top-level fields: the
// offsets of its tag and of its end, and of its bytes. False when the frame
// is no plain sequence of fields or carries the payload more than once, so
// the caller parses it whole.
bool FindPayload(std::string_view frame, size_t* field, size_t* bytes, size_t* end) {
  const auto* base = reinterpret_cast<const uint8_t*>(frame.data());
  const uint8_t* p = base;
  const uint8_t* stop = base + frame.size();
  bool found = false;
  while (p < stop) {
    const uint8_t* at = p;
    uint64_t tag, n;
    if (!ReadVarint(p, stop, &tag) || tag > UINT32_MAX || (tag >> 3) == 0) return false;
    switch (tag & 7) {
      case 0:
        if (!ReadVarint(p, stop, &n)) return false;
        break;
      case 1:
        if (stop - p < 8) return false;
        p += 8;
        break;
      case 5:
        if (stop - p < 4) return false;
        p += 4;
        break;
      case 2:
        if (!ReadVarint(p, stop, &n) || n > size_t(stop - p)) return false;
        if (tag == kPayloadTag) {
          if (found) return false;
          found = true;
          *field = size_t(at - base);
          *bytes = size_t(p - base);
          *end = size_t(p - base) + n;
        }
        p += n;
        break;
      default:  // groups: left to the full parse
        return false;
    }
  }
  if (!found) *field = *bytes = *end = frame.size();
  return true;
}

}  // namespace

bool EncodeEnvelope(const CMSMessage& envelope, const google::protobuf::MessageLite& payload, std::string* frame) {
  return EncodeWith(envelope, payload, frame);
}
bool EncodeEnvelope(const SMCMessage& envelope, const google::protobuf::MessageLite& payload, std::string* frame) {
  return EncodeWith(envelope, payload, frame);
}

bool DecodeEnvelope(std::string_view frame, SMCMessage* envelope, std::string_view* payload) {
  if (frame.size() > INT_MAX) return false;
  size_t field, bytes, end;
  if (FindPayload(frame, &field, &bytes, &end) && field + (frame.size() - end) <= kHeadLimit) {
    char head[kHeadLimit];
    const size_t rest = frame.size() - end;
    std::memcpy(head, frame.data(), field);
    std::memcpy(head + field, frame.data() + end, rest);
    if (!envelope->ParseFromArray(head, static_cast<int>(field + rest))) return false;
    *payload = frame.substr(bytes, end - bytes);
    return true;
  }
  if (!envelope->ParseFromArray(frame.data(), static_cast<int>(frame.size()))) return false;
  *payload = envelope->payload();
  return true;
}

bool DecodePayload(std::string_view bytes, google::protobuf::MessageLite* payload) {
  return bytes.size() <= INT_MAX && payload->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
}

}  // namespace data
