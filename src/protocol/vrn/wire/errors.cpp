/*
 * Defines the wire layer's shared error values. Each accessor builds its error on the first call
 * and returns a reference to that same object from then on, so callers can match a failure with
 * exceptions::Is.
 */
#include "common/exceptions/exceptions.h"
#include "protocol/vrn/wire/wire.h"

namespace velkor::protocol::vrn::wire {

// The function-local static is initialized once even when several threads make the first call
// together. The text is what Text() returns, and frame_test.cpp compares some of these strings
// literally.
#define VELKOR_WIRE_ERROR(name, text)                           \
  const Error& name() {                                         \
    static const Error e = common::exceptions::New(text);       \
    return e;                                                   \
  }

VELKOR_WIRE_ERROR(ErrMissingCredentials, "missing credentials")
VELKOR_WIRE_ERROR(ErrFrameTooLarge, "relay frame too large")
VELKOR_WIRE_ERROR(ErrInvalidFrameLength, "invalid relay frame length")
VELKOR_WIRE_ERROR(ErrInvalidMagic, "invalid magic bytes")
VELKOR_WIRE_ERROR(ErrInvalidConnectionUUID, "invalid connection UUID")
VELKOR_WIRE_ERROR(ErrInvalidPacketVersion, "invalid packet UUID version")
VELKOR_WIRE_ERROR(ErrInvalidPrefix, "invalid relay packet prefix")
VELKOR_WIRE_ERROR(ErrTruncatedPacket, "truncated relay packet")
VELKOR_WIRE_ERROR(ErrDuplicatePacket, "duplicate packet")
VELKOR_WIRE_ERROR(ErrInvalidTag, "invalid relay packet tag")
VELKOR_WIRE_ERROR(ErrTCPCarrierClosed, "tcp carrier closed")
VELKOR_WIRE_ERROR(ErrTCPCarrierEvicted, "tcp carrier evicted: too many carriers")
VELKOR_WIRE_ERROR(ErrTCPCarrierLeft, "tcp carrier closed: the client left this leg")

#undef VELKOR_WIRE_ERROR

}  // namespace velkor::protocol::vrn::wire
