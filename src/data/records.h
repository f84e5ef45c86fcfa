// The generated records of the coordination schema, for source files only:
// this header brings in the Protocol Buffers runtime, which must not reach a
// header that other packages include (use "data/coordinator.h" there).
#pragma once

#include "data/coordinator.h"
#include "data/coordinator.pb.h"

#include <string>
#include <string_view>

namespace data {

// The envelope codec of the coordinator's link. SetPayload serialises a
// payload straight into its envelope's payload field (no copy of its own),
// EncodeEnvelope writes the envelope once into the frame, DecodeEnvelope
// parses a received frame once and DecodePayload reads the payload from the
// envelope's own field.
template <class Envelope>
inline bool SetPayload(Envelope* envelope, const google::protobuf::MessageLite& payload) {
  return payload.SerializeToString(envelope->mutable_payload());
}
inline bool EncodeEnvelope(const google::protobuf::MessageLite& envelope, std::string* frame) {
  return envelope.SerializeToString(frame);
}
inline bool DecodeEnvelope(std::string_view frame, SMCMessage* envelope) {
  return envelope->ParseFromArray(frame.data(), static_cast<int>(frame.size()));
}
inline bool DecodePayload(const SMCMessage& envelope, google::protobuf::MessageLite* payload) {
  return payload->ParseFromString(envelope.payload());
}

// The same without any copy of the payload's bytes, for a frame that lives
// while its payload is read. EncodeEnvelope writes the envelope's own fields
// (its payload field must be empty) and then the payload field, the payload
// serialised straight into the frame's buffer. DecodeEnvelope parses the
// envelope's own fields, leaving its payload field empty, and points
// *payload at the payload's bytes inside frame (or, for a frame it has to
// parse whole, inside *envelope); DecodePayload parses those bytes in place.
bool EncodeEnvelope(const CMSMessage& envelope, const google::protobuf::MessageLite& payload, std::string* frame);
bool EncodeEnvelope(const SMCMessage& envelope, const google::protobuf::MessageLite& payload, std::string* frame);
bool DecodeEnvelope(std::string_view frame, SMCMessage* envelope, std::string_view* payload);
bool DecodePayload(std::string_view bytes, google::protobuf::MessageLite* payload);

}  // namespace data
