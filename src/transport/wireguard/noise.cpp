/*
 * Runs both sides of the WireGuard handshake, carrying a chaining key and a transcript hash from
 * step to step. The initiator calls CreateInitiation, then ConsumeResponse; the responder calls
 * OpenInitiation, FinishInitiation on the handshake of the peer it revealed, then CreateResponse.
 * DeriveSession ends either path. Both sides must mix the same values in the same order, or the
 * next Open fails. Nothing here takes a lock, so callers must serialize use of a Handshake.
 */
#include "transport/wireguard/noise.h"

#include <cstring>
#include <string_view>

namespace velkor::transport::wireguard {

namespace {

// Both strings are hashed byte for byte, without a trailing NUL. Changing one character gives a
// different starting state, and no other implementation could complete a handshake.
constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
constexpr runtime::Duration kInitiationRate = std::chrono::milliseconds(20);

ConstBytes Text(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The chaining key and hash every handshake starts from.
struct Initial {
  Key chainKey, hash;
  Initial() {
    chainKey = Hash({Text(kConstruction)});
    hash = Hash({chainKey, Text(kIdentifier)});
  }
};
const Initial& InitialState() {
  static const Initial init;
  return init;
}

void MixHash(Key& h, ConstBytes data) { h = Hash({h, data}); }
// Keeps only the first KDF output; steps that also need an encryption key call KDF directly.
void MixKey(Key& ck, ConstBytes input) { KDF(ck, input, &ck); }
Key CopyKey(const uint8_t* p) {
  Key k;
  std::memcpy(k.data(), p, k.size());
  return k;
}

}  // namespace

// Big-endian seconds, then big-endian nanoseconds, so that memcmp in FinishInitiation orders
// timestamps by time. The base is 2^62 plus 10 seconds: 1.5 s after the epoch gives seconds
// 0x400000000000000b and nanoseconds 0x1dcd6500. Times before the epoch are not handled.
Timestamp TAI64N(runtime::WallTime t) {
  auto ns = t.time_since_epoch().count();
  uint64_t secs = 0x400000000000000aULL + static_cast<uint64_t>(ns / 1000000000);
  uint32_t nanos = static_cast<uint32_t>(ns % 1000000000);
  Timestamp out;
  for (int i = 0; i < 8; i++) out[i] = static_cast<uint8_t>(secs >> (56 - 8 * i));
  for (int i = 0; i < 4; i++) out[8 + i] = static_cast<uint8_t>(nanos >> (24 - 8 * i));
  return out;
}

// Leaves the static and preshared keys alone, and also lastTimestamp, so an old initiation is
// still refused after the handshake is cleared.
void Handshake::Clear() {
  Wipe(hash);
  Wipe(chainKey);
  Wipe(localEphemeral);
  remoteEphemeral.fill(0);
  localIndex = remoteIndex = 0;
  state = HandshakeState::kZeroed;
}

bool CreateInitiation(const Identity& self, Handshake& hs, uint32_t localIndex, const Timestamp& now,
                      const Key& ephemeralPrivate, uint8_t msg[kInitiationSize]) {
  if (!self.set || IsZero(hs.precomputedStaticStatic)) return false;
  const Initial& init = InitialState();
  hs.chainKey = init.chainKey;
  hs.hash = init.hash;
  // The responder's static key goes in first; OpenInitiation mixes its own public key at this
  // point, so a message meant for another key fails to open.
  MixHash(hs.hash, hs.remoteStatic);

  // mac1 and mac2, bytes 116 to 147, stay zero when this function returns.
  std::memset(msg, 0, kInitiationSize);
  StoreLE32(msg, kMessageInitiation);
  StoreLE32(msg + initiation::kSender, localIndex);
  hs.localEphemeral = ephemeralPrivate;
  Key ephemeralPublic = PublicKey(ephemeralPrivate);
  std::memcpy(msg + initiation::kEphemeral, ephemeralPublic.data(), 32);
  MixKey(hs.chainKey, ephemeralPublic);
  MixHash(hs.hash, ephemeralPublic);

  Key ss, key;
  if (!X25519(hs.localEphemeral, hs.remoteStatic, ss)) return false;
  KDF(hs.chainKey, ss, &hs.chainKey, &key);
  // 48 bytes are the 32-byte key plus a 16-byte tag. Nonce 0 can recur because each derived key
  // seals one message.
  Seal(key, 0, self.publicKey, hs.hash, {msg + initiation::kStatic, 48});
  // The ciphertext is hashed, not the plaintext, so the receiver can mix the very bytes it got.
  MixHash(hs.hash, {msg + initiation::kStatic, 48});

  KDF(hs.chainKey, hs.precomputedStaticStatic, &hs.chainKey, &key);
  Seal(key, 0, now, hs.hash, {msg + initiation::kTimestamp, 28});
  MixHash(hs.hash, {msg + initiation::kTimestamp, 28});
  Wipe(ss);
  Wipe(key);
  hs.localIndex = localIndex;
  hs.state = HandshakeState::kInitiationCreated;
  return true;
}

// Takes no Handshake, because the peer is unknown until its static key is decrypted. That key is
// only a claim at this stage: anyone knowing our public key can seal one. FinishInitiation proves
// it. On false, out may be partly filled.
bool OpenInitiation(const Identity& self, const uint8_t msg[kInitiationSize], InitiationOpening& out) {
  if (!self.set || LoadLE32(msg) != kMessageInitiation) return false;
  const Initial& init = InitialState();
  out.chainKey = init.chainKey;
  out.hash = init.hash;
  MixHash(out.hash, self.publicKey);
  out.remoteEphemeral = CopyKey(msg + initiation::kEphemeral);
  MixKey(out.chainKey, out.remoteEphemeral);
  MixHash(out.hash, out.remoteEphemeral);

  Key ss, key;
  if (!X25519(self.privateKey, out.remoteEphemeral, ss)) return false;
  KDF(out.chainKey, ss, &out.chainKey, &key);
  bool ok = Open(key, 0, {msg + initiation::kStatic, 48}, out.hash, out.remoteStatic);
  Wipe(ss);
  Wipe(key);
  if (!ok) return false;
  MixHash(out.hash, {msg + initiation::kStatic, 48});
  out.sender = LoadLE32(msg + initiation::kSender);
  return true;
}

// hs must belong to the peer whose key is opening.remoteStatic; this is not checked here. All work
// is done on copies, so a rejected message leaves hs unchanged.
bool FinishInitiation(Handshake& hs, const InitiationOpening& opening, const uint8_t msg[kInitiationSize],
                      runtime::MonoTime now) {
  if (IsZero(hs.precomputedStaticStatic)) return false;
  Key chainKey = opening.chainKey, hash = opening.hash, key;
  KDF(chainKey, hs.precomputedStaticStatic, &chainKey, &key);
  Timestamp ts;
  // Opens only if the sender shares the static-static secret, which proves it holds the claimed
  // key.
  bool ok = Open(key, 0, {msg + initiation::kTimestamp, 28}, hash, ts);
  Wipe(key);
  if (!ok) return false;
  MixHash(hash, {msg + initiation::kTimestamp, 28});
  // Replays carry an old timestamp; a flood of fresh ones is held to the rate.
  if (std::memcmp(ts.data(), hs.lastTimestamp.data(), ts.size()) <= 0) return false;
  // With one accepted at 100 ms, another at 115 ms is refused and one at 120 ms passes. Refused
  // ones do not move the mark.
  if (hs.lastInitiationConsumption && now - *hs.lastInitiationConsumption < kInitiationRate) return false;

  hs.hash = hash;
  hs.chainKey = chainKey;
  hs.remoteIndex = opening.sender;
  hs.remoteEphemeral = opening.remoteEphemeral;
  hs.lastTimestamp = ts;
  hs.lastInitiationConsumption = now;
  // Set whatever the state was before, so an initiation of our own still pending is dropped and
  // ConsumeResponse will refuse its answer.
  hs.state = HandshakeState::kInitiationConsumed;
  return true;
}

bool CreateResponse(Handshake& hs, uint32_t localIndex, const Key& ephemeralPrivate, uint8_t msg[kResponseSize]) {
  if (hs.state != HandshakeState::kInitiationConsumed) return false;
  std::memset(msg, 0, kResponseSize);
  StoreLE32(msg, kMessageResponse);
  StoreLE32(msg + response::kSender, localIndex);
  StoreLE32(msg + response::kReceiver, hs.remoteIndex);

  hs.localEphemeral = ephemeralPrivate;
  Key ephemeralPublic = PublicKey(ephemeralPrivate);
  std::memcpy(msg + response::kEphemeral, ephemeralPublic.data(), 32);
  MixHash(hs.hash, ephemeralPublic);
  MixKey(hs.chainKey, ephemeralPublic);

  Key ss;
  // Ephemeral with ephemeral first, then ephemeral with the initiator's static key.
  // ConsumeResponse computes the same two secrets from its own private halves, in this order.
  if (!X25519(hs.localEphemeral, hs.remoteEphemeral, ss)) return false;
  MixKey(hs.chainKey, ss);
  if (!X25519(hs.localEphemeral, hs.remoteStatic, ss)) return false;
  MixKey(hs.chainKey, ss);
  Wipe(ss);

  Key tau, key;
  // One call yields the next chaining key, tau for the transcript and the sealing key, so a
  // differing preshared key makes the initiator's Open fail.
  KDF(hs.chainKey, hs.presharedKey, &hs.chainKey, &tau, &key);
  MixHash(hs.hash, tau);
  // Nothing is encrypted: the 16 bytes are just the tag, which authenticates the transcript so
  // far.
  Seal(key, 0, {}, hs.hash, {msg + response::kEmpty, 16});
  MixHash(hs.hash, {msg + response::kEmpty, 16});
  Wipe(tau);
  Wipe(key);
  hs.localIndex = localIndex;
  hs.state = HandshakeState::kResponseCreated;
  return true;
}

// Accepted only while our initiation is outstanding, so a second response is refused. The receiver
// index is not compared here; finding the right hs is up to the caller.
bool ConsumeResponse(const Identity& self, Handshake& hs, const uint8_t msg[kResponseSize]) {
  if (!self.set || LoadLE32(msg) != kMessageResponse || hs.state != HandshakeState::kInitiationCreated) return false;
  // Work on copies: a forged response must leave the handshake untouched.
  Key hash = hs.hash, chainKey = hs.chainKey;
  Key remoteEphemeral = CopyKey(msg + response::kEphemeral);
  MixHash(hash, remoteEphemeral);
  MixKey(chainKey, remoteEphemeral);
  Key ss;
  if (!X25519(hs.localEphemeral, remoteEphemeral, ss)) return false;
  MixKey(chainKey, ss);
  if (!X25519(self.privateKey, remoteEphemeral, ss)) return false;
  MixKey(chainKey, ss);
  Wipe(ss);

  Key tau, key;
  KDF(chainKey, hs.presharedKey, &chainKey, &tau, &key);
  MixHash(hash, tau);
  // The plaintext has length 0, but a C++ array cannot, hence one unused byte.
  uint8_t empty[1];
  bool ok = Open(key, 0, {msg + response::kEmpty, 16}, hash, {empty, 0});
  Wipe(tau);
  Wipe(key);
  if (!ok) return false;
  MixHash(hash, {msg + response::kEmpty, 16});

  hs.hash = hash;
  hs.chainKey = chainKey;
  hs.remoteEphemeral = remoteEphemeral;
  hs.remoteIndex = LoadLE32(msg + response::kSender);
  hs.state = HandshakeState::kResponseConsumed;
  return true;
}

// The first key protects initiator to responder traffic and the second the reverse, so the two
// roles assign them crosswise and one side's send equals the other's recv.
bool DeriveSession(Handshake& hs, SessionKeys& out) {
  Key first, second;
  if (hs.state == HandshakeState::kResponseConsumed) {
    KDF(hs.chainKey, {}, &first, &second);
    out.send = first;
    out.recv = second;
    out.isInitiator = true;
  } else if (hs.state == HandshakeState::kResponseCreated) {
    KDF(hs.chainKey, {}, &first, &second);
    out.send = second;
    out.recv = first;
    out.isInitiator = false;
  } else {
    return false;
  }
  // The indices must be copied before Clear zeroes them. Clear also resets the state, so a second
  // call returns false and the same keys are not derived twice.
  out.localIndex = hs.localIndex;
  out.remoteIndex = hs.remoteIndex;
  Wipe(first);
  Wipe(second);
  hs.Clear();
  return true;
}

}  // namespace velkor::transport::wireguard
