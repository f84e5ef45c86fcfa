/*
 * Supplies the cryptography and the byte reading needed to open QUIC packets, on top of OpenSSL.
 * Secrets go through HKDFExtract and HKDFExpandLabel to become keys and nonce masks, which
 * AEADAESGCMTLS13 binds into an object that seals and opens payloads. AESBlock encrypts the single
 * block used for header protection. SpanReader and ReadUvarint walk the bytes and report running
 * out of data as errors. Wrong sizes passed to the key and nonce functions panic, while data that
 * does not authenticate gives an ordinary error.
 */
#include "sniff/qtls/qtls.h"

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/hmac.h>

#include <cstring>
#include <memory>

namespace velkor::sniff::qtls {

namespace {

using common::exceptions::ErrEOF;
using common::exceptions::ErrUnexpectedEOF;
using common::exceptions::New;

Bytes HMACSHA256(ConstBytes key, ConstBytes data) {
  Bytes out(32);
  unsigned int len = 32;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len) ==
      nullptr) {
    Panic("quic: HMAC failed");
  }
  return out;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

const EVP_CIPHER* GCMFor(size_t key_len) {
  // Any length other than 32 selects AES-128, so this relies on AEADAESGCMTLS13 admitting only 16
  // and 32.
  return key_len == 32 ? EVP_aes_256_gcm() : EVP_aes_128_gcm();
}

}  // namespace

Bytes HKDFExtract(ConstBytes salt, ConstBytes secret) { return HMACSHA256(salt, secret); }

Bytes HKDFExpandLabel(ConstBytes secret, ConstBytes context, std::string_view label, size_t length) {
  // HkdfLabel: uint16 length, opaque label<7..255> = "tls13 " + label, opaque context<0..255>.
  Bytes info;
  std::string full = "tls13 " + std::string(label);
  // The block counter is one byte and each block gives 32 bytes, hence the limit of 255 * 32. The
  // label and context lengths must each fit in one byte as well.
  if (length > 255 * 32 || full.size() > 255 || context.size() > 255) {
    Panic("quic: HKDF-Expand-Label invocation failed unexpectedly");
  }
  // For label "key", length 16 and no context, info is 00 10, 09, "tls13 key", 00.
  info.push_back(static_cast<uint8_t>(length >> 8));
  info.push_back(static_cast<uint8_t>(length));
  info.push_back(static_cast<uint8_t>(full.size()));
  info.insert(info.end(), full.begin(), full.end());
  info.push_back(static_cast<uint8_t>(context.size()));
  info.insert(info.end(), context.begin(), context.end());
  // HKDF-Expand (RFC 5869 section 2.3).
  Bytes out;
  Bytes t;
  // Each block is the HMAC of the previous block, info and the counter; the first has no previous
  // block. A length of 48 takes two rounds, and the resize below cuts their 64 bytes down.
  for (uint8_t i = 1; out.size() < length; ++i) {
    Bytes block = t;
    block.insert(block.end(), info.begin(), info.end());
    block.push_back(i);
    t = HMACSHA256(secret, block);
    out.insert(out.end(), t.begin(), t.end());
  }
  out.resize(length);
  if (out.size() != length) Panic("quic: HKDF-Expand-Label invocation failed unexpectedly");
  return out;
}

Result<std::array<uint8_t, 16>> AESBlock(ConstBytes key, ConstBytes block) {
  if (key.size() != 16 || block.size() != 16) return New("quic: bad header protection input");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::array<uint8_t, 16> out{};
  int len = 0;
  // ECB on exactly one block is the bare AES permutation. The output is complete after the update,
  // so no final call is made.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &len, block.data(), 16) != 1 || len != 16) {
    return New("quic: AES failed");
  }
  return out;
}

XorNonceAEAD AEADAESGCMTLS13(ConstBytes key, ConstBytes nonce_mask) {
  if (nonce_mask.size() != 12) Panic("tls: internal error: wrong nonce length");
  if (key.size() != 16 && key.size() != 32) Panic("tls: internal error: wrong key length");
  std::array<uint8_t, 12> mask{};
  std::memcpy(mask.data(), nonce_mask.data(), 12);
  return XorNonceAEAD(Bytes(key.begin(), key.end()), mask);
}

std::array<uint8_t, 12> XorNonceAEAD::Nonce(ConstBytes nonce) const {
  if (nonce.size() != NonceSize) Panic("tls: internal error: wrong nonce length");
  // The mask itself stays untouched: a copy takes the XOR.
  std::array<uint8_t, 12> n = nonce_mask_;
  // The packet's 8 bytes land on the last 8 of the 12 mask bytes; the first 4 are used as they
  // are.
  for (size_t i = 0; i < 8; ++i) n[4 + i] ^= nonce[i];
  return n;
}

Result<Bytes> XorNonceAEAD::Seal(ConstBytes nonce, ConstBytes plaintext, ConstBytes additional) const {
  auto iv = Nonce(nonce);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  Bytes out(plaintext.size() + Overhead);
  int len = 0;
  int total = 0;
  // The cipher is chosen first without key or nonce, because the nonce length has to be set before
  // the nonce is given. The additional data goes in with a null output, so it is authenticated but
  // not written, and it must precede the plaintext.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), GCMFor(key_.size()), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), iv.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, additional.data(), static_cast<int>(additional.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1) {
    return New("cipher: seal failed");
  }
  total = len;
  // The tag exists only after the final call. It is placed right behind the ciphertext, where Open
  // looks for it.
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + total, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + plaintext.size()) != 1) {
    return New("cipher: seal failed");
  }
  return out;
}

Result<Bytes> XorNonceAEAD::Open(ConstBytes nonce, ConstBytes ciphertext, ConstBytes additional) const {
  static const Error auth_failed = New("cipher: message authentication failed");
  // Input too short to hold a tag gets the same error as a failed check, so callers have one case
  // to handle.
  if (ciphertext.size() < Overhead) return auth_failed;
  auto iv = Nonce(nonce);
  size_t body = ciphertext.size() - Overhead;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  Bytes out(body);
  int len = 0;
  uint8_t tag[16];
  std::memcpy(tag, ciphertext.data() + body, 16);
  // The update writes plaintext before anything is verified; the final call compares the tag, and
  // out is returned only if that succeeds. The expected tag must therefore be set before the final
  // call.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), GCMFor(key_.size()), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), iv.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, additional.data(), static_cast<int>(additional.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &len, ciphertext.data(), static_cast<int>(body)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &len) != 1) {
    return auth_failed;
  }
  return out;
}

common::io::IoResult SpanReader::Read(common::io::Bytes dst) {
  if (pos_ >= data_.size()) return {0, ErrEOF()};
  // A short read is normal: the end is reported only by a call that starts with nothing left.
  size_t n = std::min(dst.size(), data_.size() - pos_);
  std::memcpy(dst.data(), data_.data() + pos_, n);
  pos_ += n;
  return {n, Error()};
}

common::varbin::ByteResult SpanReader::ReadByte() {
  if (pos_ >= data_.size()) return {0, ErrEOF()};
  return {data_[pos_++], Error()};
}

Result<ConstBytes> SpanReader::Next(size_t n) {
  // pos_ never passes the end, so the subtraction cannot wrap. On failure the position stays put,
  // and asking for 0 bytes at the end succeeds.
  if (n > data_.size() - pos_) return ErrUnexpectedEOF();
  // A view into the underlying data, not a copy, so it is valid only as long as those bytes are.
  ConstBytes out = data_.subspan(pos_, n);
  pos_ += n;
  return out;
}

Result<uint64_t> ReadUvarint(common::varbin::Reader& r) {
  auto first = r.ReadByte();
  if (first.err) return first.err;
  // The top two bits select 1, 2, 4 or 8 bytes and the other six begin the value. 41 02 means two
  // bytes: (1 << 8) | 2 = 258.
  size_t len = size_t{1} << (first.b >> 6);
  uint64_t v = first.b & 0x3f;
  for (size_t i = 1; i < len; ++i) {
    auto b = r.ReadByte();
    // Running out before the first byte is a plain end of data, but inside a number it means
    // truncation, so the error is changed. Bytes already read stay consumed.
    if (b.err) return common::exceptions::Is(b.err, ErrEOF()) ? ErrUnexpectedEOF() : b.err;
    v = (v << 8) | b.b;
  }
  return v;
}

}  // namespace velkor::sniff::qtls
