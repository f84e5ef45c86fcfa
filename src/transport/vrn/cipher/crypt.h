// Packet ciphers of the datagram pipe. A BlockCrypt works in place (the
// pipe passes one buffer as both destination and source); an AEADCrypt is
// recognised by the pipe, which then seals and opens with its nonce instead.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "common/exceptions/error.h"
#include "common/io/io.h"

namespace velkor::transport::vrn::cipher {

using common::io::Bytes;
using common::io::ConstBytes;

class BlockCrypt {
 public:
  virtual ~BlockCrypt() = default;
  // dst and src are the same size; they may be the same range.
  virtual void Encrypt(Bytes dst, ConstBytes src) = 0;
  virtual void Decrypt(Bytes dst, ConstBytes src) = 0;
};

// AES in CFB mode over the whole datagram, from a fixed zero IV: the
// framing's 16 random bytes in front make every datagram's stream differ.
// The key is 16, 24 or 32 bytes.
Result<std::unique_ptr<BlockCrypt>> NewAESBlockCrypt(ConstBytes key);

class AEADCrypt final : public BlockCrypt {
 public:
  // AES-128-GCM (16-byte key) and ChaCha20-Poly1305 (32-byte key).
  static Result<std::unique_ptr<AEADCrypt>> NewAES128GCM(ConstBytes key);
  static Result<std::unique_ptr<AEADCrypt>> NewChaCha20Poly1305(ConstBytes key);
  ~AEADCrypt() override;

  size_t NonceSize() const { return nonce_size_; }
  size_t Overhead() const { return tag_size_; }

  // Appends the sealing of plaintext (ciphertext, then the tag) after the
  // first len bytes of room and returns room's first len + plaintext + tag
  // bytes. plaintext may start exactly at room[len] (sealing in place).
  // Room that is too small is a programming error.
  Bytes Seal(Bytes room, size_t len, ConstBytes nonce, ConstBytes plaintext, ConstBytes ad);
  // Writes the plaintext of ciphertext (which ends with the tag) to dst,
  // which may be ciphertext's own start; fails when the tag does not match.
  Result<Bytes> Open(Bytes dst, ConstBytes nonce, ConstBytes ciphertext, ConstBytes ad);

  // The pipe never calls these on an AEAD cipher.
  void Encrypt(Bytes dst, ConstBytes src) override;
  void Decrypt(Bytes dst, ConstBytes src) override;

 private:
  struct Ctx;
  AEADCrypt() = default;
  static Result<std::unique_ptr<AEADCrypt>> Make(const void* cipher, ConstBytes key, size_t key_size);

  size_t nonce_size_ = 0;
  size_t tag_size_ = 0;
  // Sealing (send stage) and opening (receiving task) run at once: one
  // context and lock each.
  std::mutex seal_mu_;
  Ctx* seal_ = nullptr;  // guarded by seal_mu_
  std::mutex open_mu_;
  Ctx* open_ = nullptr;  // guarded by open_mu_
};

}  // namespace velkor::transport::vrn::cipher
