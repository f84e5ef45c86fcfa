// The Noise_IKpsk2 handshake of the protocol, without I/O: each step takes
// the handshake state and message bytes and fills the other. The caller
// holds the peer's handshake lock around every step, finds peers by their
// static key or by index, and adds the MACs (cookie.h).
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "runtime/clock.h"
#include "transport/wireguard/crypto.h"
#include "transport/wireguard/messages.h"

namespace velkor::transport::wireguard {

using Timestamp = std::array<uint8_t, 12>;  // TAI64N

// TAI64N of a wall-clock time.
Timestamp TAI64N(runtime::WallTime t);

struct Identity {
  Key privateKey{};
  Key publicKey{};
  bool set = false;
};

enum class HandshakeState { kZeroed, kInitiationCreated, kInitiationConsumed, kResponseCreated, kResponseConsumed };

struct Handshake {
  HandshakeState state = HandshakeState::kZeroed;
  Key hash{}, chainKey{}, localEphemeral{}, remoteEphemeral{};
  Key remoteStatic{};
  Key presharedKey{};
  Key precomputedStaticStatic{};  // DH(our static, their static); zero when low-order
  uint32_t localIndex = 0, remoteIndex = 0;
  Timestamp lastTimestamp{};
  std::optional<runtime::MonoTime> lastInitiationConsumption;

  // Clears the ephemeral state and the chaining values; keeps the peer's keys.
  void Clear();
};

// The keys of one session, as derived at the end of a handshake.
struct SessionKeys {
  Key send{}, recv{};
  bool isInitiator = false;
  uint32_t localIndex = 0, remoteIndex = 0;
};

// Initiator: writes the initiation up to (not including) mac1.
// ephemeralPrivate is a fresh key (NewPrivateKey); tests pass fixed ones.
bool CreateInitiation(const Identity& self, Handshake& hs, uint32_t localIndex, const Timestamp& now,
                      const Key& ephemeralPrivate, uint8_t msg[kInitiationSize]);

// Responder, first half: decrypts the initiator's static key. The state is
// kept in the result until the peer is known.
struct InitiationOpening {
  Key hash{}, chainKey{}, remoteEphemeral{}, remoteStatic{};
  uint32_t sender = 0;
};
bool OpenInitiation(const Identity& self, const uint8_t msg[kInitiationSize], InitiationOpening& out);
// Responder, second half, with that peer's handshake: checks the timestamp
// (strictly newer than the last one) and the initiation rate, then keeps the
// state in hs.
bool FinishInitiation(Handshake& hs, const InitiationOpening& opening, const uint8_t msg[kInitiationSize],
                      runtime::MonoTime now);

// Responder: writes the response up to mac1.
bool CreateResponse(Handshake& hs, uint32_t localIndex, const Key& ephemeralPrivate, uint8_t msg[kResponseSize]);
// Initiator: hs is the handshake the response's receiver index named.
bool ConsumeResponse(const Identity& self, Handshake& hs, const uint8_t msg[kResponseSize]);

// Derives the session keys after kResponseConsumed (initiator) or
// kResponseCreated (responder) and zeroes the handshake.
bool DeriveSession(Handshake& hs, SessionKeys& out);

}  // namespace velkor::transport::wireguard
