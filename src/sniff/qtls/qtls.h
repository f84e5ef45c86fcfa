// QUIC Initial protection helpers: HKDF-Expand-Label, the TLS 1.3 per-record
// nonce AEAD over AES-GCM, one-block AES for header protection, and QUIC's
// variable-length integers.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/exceptions/exceptions.h"
#include "common/varbin/varbin.h"

namespace velkor::sniff::qtls {

using Bytes = std::vector<uint8_t>;
using ConstBytes = std::span<const uint8_t>;

// HKDF-Extract with SHA-256.
Bytes HKDFExtract(ConstBytes salt, ConstBytes secret);
// HKDF-Expand-Label (TLS 1.3) with SHA-256; the output has exactly length bytes.
Bytes HKDFExpandLabel(ConstBytes secret, ConstBytes context, std::string_view label, size_t length);

// AES-128 encryption of one 16-byte block (the header protection mask).
Result<std::array<uint8_t, 16>> AESBlock(ConstBytes key, ConstBytes block);

// AES-GCM whose 8-byte nonces are XORed into the last 8 bytes of a 12-byte mask.
class XorNonceAEAD {
 public:
  static constexpr size_t NonceSize = 8;
  static constexpr size_t Overhead = 16;

  XorNonceAEAD(Bytes key, std::array<uint8_t, 12> nonce_mask) : key_(std::move(key)), nonce_mask_(nonce_mask) {}

  // Returns ciphertext followed by the 16-byte tag.
  Result<Bytes> Seal(ConstBytes nonce, ConstBytes plaintext, ConstBytes additional) const;
  // Takes ciphertext followed by its tag; fails with "cipher: message authentication failed".
  Result<Bytes> Open(ConstBytes nonce, ConstBytes ciphertext, ConstBytes additional) const;

 private:
  std::array<uint8_t, 12> Nonce(ConstBytes nonce) const;
  Bytes key_;
  std::array<uint8_t, 12> nonce_mask_;
};

// The mask must be 12 bytes and the key 16 or 32; anything else is a programming error.
XorNonceAEAD AEADAESGCMTLS13(ConstBytes key, ConstBytes nonce_mask);

// A byte reader over a span that never reads past it.
class SpanReader final : public common::varbin::Reader {
 public:
  explicit SpanReader(ConstBytes data) : data_(data) {}
  common::io::IoResult Read(common::io::Bytes dst) override;
  common::varbin::ByteResult ReadByte() override;
  // Takes the next n bytes as a view; short data is "unexpected EOF" and takes nothing.
  Result<ConstBytes> Next(size_t n);
  size_t Pos() const { return pos_; }
  size_t Len() const { return data_.size() - pos_; }

 private:
  ConstBytes data_;
  size_t pos_ = 0;
};

// RFC 9000 variable-length integer: 1, 2, 4 or 8 bytes by the two high bits.
Result<uint64_t> ReadUvarint(common::varbin::Reader& r);

}  // namespace velkor::sniff::qtls
