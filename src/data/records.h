// The generated records of the coordination schema, for source files only:
// this header brings in the Protocol Buffers runtime, which must not reach a
// header that other packages include (use "data/coordinator.h" there).
#pragma once

#include "data/coordinator.h"
#include "data/coordinator.pb.h"

#include <string>
#include <string_view>

namespace data {

// The envelope codec of the coordinator's link: a payload is serialised
// straight into its envelope's payload field (no copy of its own) and the
// envelope once into the frame; a received frame is parsed once and its
// payload read from the envelope's own field.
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

}  // namespace data
