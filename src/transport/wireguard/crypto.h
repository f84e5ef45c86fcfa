// The primitives of the protocol: X25519, BLAKE2s (hash, keyed MAC, HMAC and
// the protocol's KDF), ChaCha20-Poly1305 and XChaCha20-Poly1305, on OpenSSL.
// All functions are safe to call from any number of threads at once; the
// AEAD keeps one cipher context per thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace velkor::transport::wireguard {

using Key = std::array<uint8_t, 32>;
using Mac = std::array<uint8_t, 16>;
using Bytes = std::span<uint8_t>;
using ConstBytes = std::span<const uint8_t>;

constexpr size_t kTagSize = 16;

// Fills b from the system's random source.
void RandomBytes(Bytes b);

// A clamped fresh private key.
Key NewPrivateKey();
Key PublicKey(const Key& privateKey);
// DH(private, public); false when the result is all zero (a low-order point).
bool X25519(const Key& privateKey, const Key& publicKey, Key& out);

// BLAKE2s-256 of the concatenated parts.
Key Hash(std::initializer_list<ConstBytes> parts);
// Keyed BLAKE2s with a 16-byte output; key of 1 to 32 bytes.
Mac MAC(ConstBytes key, std::initializer_list<ConstBytes> parts);
// Keyed BLAKE2s with an output of out.size() bytes (1 to 32).
void KeyedHash(ConstBytes key, std::initializer_list<ConstBytes> parts, Bytes out);
// HMAC over BLAKE2s-256.
Key HMAC(const Key& key, std::initializer_list<ConstBytes> parts);
// The protocol's KDF_n: n outputs chained from HMAC(key, input).
void KDF(const Key& key, ConstBytes input, Key* out1, Key* out2 = nullptr, Key* out3 = nullptr);

// ChaCha20-Poly1305 with the nonce 0^32 || LE64(counter). Seal writes
// plain.size() + 16 bytes to out (out may alias plain); Open writes
// sealed.size() - 16 bytes and reports whether the tag matched.
void Seal(const Key& key, uint64_t counter, ConstBytes plain, ConstBytes ad, Bytes out);
[[nodiscard]] bool Open(const Key& key, uint64_t counter, ConstBytes sealed, ConstBytes ad, Bytes out);
// The same with a whole 12-byte nonce.
void SealWithNonce(const Key& key, const uint8_t nonce[12], ConstBytes plain, ConstBytes ad, Bytes out);
[[nodiscard]] bool OpenWithNonce(const Key& key, const uint8_t nonce[12], ConstBytes sealed, ConstBytes ad, Bytes out);
// XChaCha20-Poly1305 with a 24-byte nonce.
void XSeal(const Key& key, const std::array<uint8_t, 24>& nonce, ConstBytes plain, ConstBytes ad, Bytes out);
[[nodiscard]] bool XOpen(const Key& key, const std::array<uint8_t, 24>& nonce, ConstBytes sealed, ConstBytes ad,
                         Bytes out);
// The HChaCha20 subkey step of XChaCha20.
Key HChaCha20(const Key& key, const uint8_t nonce16[16]);

// Constant-time equality.
bool Equal(ConstBytes a, ConstBytes b);
bool IsZero(ConstBytes a);
// Clears secrets so the compiler keeps the stores.
void Wipe(Bytes b);

}  // namespace velkor::transport::wireguard
