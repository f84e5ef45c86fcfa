/*
 * Implements the packet ciphers on OpenSSL's EVP interface. AESBlock restarts CFB from the same IV
 * on every call, while AEADCrypt keeps the key in its contexts and sets a new nonce for each
 * message. Both hold one context and one mutex per direction, so the two directions do not block
 * each other. Misuse by the sending side panics, whereas Open returns errors, as its input may be
 * short or altered.
 */
#include "transport/vrn/cipher/crypt.h"

#include <openssl/evp.h>

#include <cstring>

#include "common/exceptions/exceptions.h"

namespace velkor::transport::vrn::cipher {

namespace exceptions = common::exceptions;

// Wraps the OpenSSL context so that the header needs no OpenSSL types.
struct AEADCrypt::Ctx {
  EVP_CIPHER_CTX* ctx = nullptr;
};

namespace {

class AESBlock final : public BlockCrypt {
 public:
  ~AESBlock() override {
    // Freeing a null context does nothing, so this also serves an object that Make gave up on
    // halfway.
    EVP_CIPHER_CTX_free(enc_);
    EVP_CIPHER_CTX_free(dec_);
  }
  static Result<std::unique_ptr<BlockCrypt>> Make(ConstBytes key) {
    const EVP_CIPHER* c = key.size() == 16   ? EVP_aes_128_cfb128()
                          : key.size() == 24 ? EVP_aes_192_cfb128()
                          : key.size() == 32 ? EVP_aes_256_cfb128()
                                             : nullptr;
    if (!c) return exceptions::New("aes: key must be 16, 24 or 32 bytes");
    std::unique_ptr<AESBlock> b(new AESBlock());
    b->cipher_ = c;
    // The length check above keeps this within the 32 bytes of key_; a shorter key leaves the tail
    // zero, and the chosen cipher does not read it.
    std::memcpy(b->key_, key.data(), key.size());
    b->enc_ = EVP_CIPHER_CTX_new();
    b->dec_ = EVP_CIPHER_CTX_new();
    if (!b->enc_ || !b->dec_) return exceptions::New("aes: out of memory");
    return std::unique_ptr<BlockCrypt>(std::move(b));
  }
  void Encrypt(Bytes dst, ConstBytes src) override { Run(enc_, enc_mu_, 1, dst, src); }
  void Decrypt(Bytes dst, ConstBytes src) override { Run(dec_, dec_mu_, 0, dst, src); }

 private:
  AESBlock() = default;
  void Run(EVP_CIPHER_CTX* ctx, std::mutex& mu, int enc, Bytes dst, ConstBytes src) {
    if (dst.size() < src.size()) Panic("aes: destination shorter than source");
    static const uint8_t kIV[16] = {};
    std::lock_guard lock(mu);
    int n = 0;
    // Initialising again on each call makes every datagram decrypt on its own, whatever was lost
    // or reordered before it. CFB gives as many bytes as it takes, so no final step is needed.
    if (EVP_CipherInit_ex(ctx, cipher_, nullptr, key_, kIV, enc) != 1 ||
        EVP_CipherUpdate(ctx, dst.data(), &n, src.data(), static_cast<int>(src.size())) != 1) {
      Panic("aes: cipher failed");
    }
  }
  const EVP_CIPHER* cipher_ = nullptr;
  uint8_t key_[32] = {};
  std::mutex enc_mu_;
  EVP_CIPHER_CTX* enc_ = nullptr;  // guarded by enc_mu_
  std::mutex dec_mu_;
  EVP_CIPHER_CTX* dec_ = nullptr;  // guarded by dec_mu_
};

}  // namespace

Result<std::unique_ptr<BlockCrypt>> NewAESBlockCrypt(ConstBytes key) { return AESBlock::Make(key); }

Result<std::unique_ptr<AEADCrypt>> AEADCrypt::Make(const void* cipher, ConstBytes key, size_t key_size) {
  if (key.size() != key_size) return exceptions::New("aead: wrong key size");
  const EVP_CIPHER* c = static_cast<const EVP_CIPHER*>(cipher);
  std::unique_ptr<AEADCrypt> a(new AEADCrypt());
  // Both ciphers offered here use these sizes. Open copies the tag into a 16-byte array, so
  // tag_size_ must not grow beyond that.
  a->nonce_size_ = 12;
  a->tag_size_ = 16;
  a->seal_ = new Ctx{EVP_CIPHER_CTX_new()};
  a->open_ = new Ctx{EVP_CIPHER_CTX_new()};
  // The key is set once with no nonce; Seal and Open add the nonce later. On failure the
  // destructor of a frees both contexts.
  if (!a->seal_->ctx || !a->open_->ctx || EVP_EncryptInit_ex(a->seal_->ctx, c, nullptr, key.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(a->open_->ctx, c, nullptr, key.data(), nullptr) != 1) {
    return exceptions::New("aead: cipher set-up failed");
  }
  return a;
}

Result<std::unique_ptr<AEADCrypt>> AEADCrypt::NewAES128GCM(ConstBytes key) {
  return Make(EVP_aes_128_gcm(), key, 16);
}

Result<std::unique_ptr<AEADCrypt>> AEADCrypt::NewChaCha20Poly1305(ConstBytes key) {
  return Make(EVP_chacha20_poly1305(), key, 32);
}

AEADCrypt::~AEADCrypt() {
  for (Ctx* c : {seal_, open_}) {
    if (c) EVP_CIPHER_CTX_free(c->ctx);
    delete c;
  }
}

Bytes AEADCrypt::Seal(Bytes room, size_t len, ConstBytes nonce, ConstBytes plaintext, ConstBytes ad) {
  // len is tested first because room.size() - len would wrap around. With 1500 bytes of room and
  // len 12, the plaintext may have up to 1472 bytes.
  if (len > room.size() || room.size() - len < plaintext.size() + tag_size_) {
    Panic("AEAD Seal allocated new slice, please increase MTU size");
  }
  if (nonce.size() != nonce_size_) Panic("aead: wrong nonce size");
  uint8_t* out = room.data() + len;
  // In place is fine; any other overlap is not.
  if (!plaintext.empty() && plaintext.data() != out && plaintext.data() < out + plaintext.size() + tag_size_ &&
      out < plaintext.data() + plaintext.size()) {
    Panic("aead: overlapping seal");
  }
  std::lock_guard lock(seal_mu_);
  EVP_CIPHER_CTX* ctx = seal_->ctx;
  int n = 0;
  // Null cipher and key keep those from Make and change only the nonce, which must not repeat
  // under one key.
  bool ok = EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) == 1;
  // A null output marks the input as associated data: it enters the tag but is not written out.
  if (ok && !ad.empty()) ok = EVP_EncryptUpdate(ctx, nullptr, &n, ad.data(), static_cast<int>(ad.size())) == 1;
  if (ok && !plaintext.empty()) {
    ok = EVP_EncryptUpdate(ctx, out, &n, plaintext.data(), static_cast<int>(plaintext.size())) == 1;
  }
  // The final step adds no bytes here but completes the tag, so it has to come before the tag is
  // fetched.
  ok = ok && EVP_EncryptFinal_ex(ctx, out + plaintext.size(), &n) == 1;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tag_size_), out + plaintext.size()) == 1;
  if (!ok) Panic("aead: seal failed");
  return room.first(len + plaintext.size() + tag_size_);
}

Result<Bytes> AEADCrypt::Open(Bytes dst, ConstBytes nonce, ConstBytes ciphertext, ConstBytes ad) {
  if (ciphertext.size() < tag_size_) return exceptions::New("aead: message too short");
  if (nonce.size() != nonce_size_) return exceptions::New("aead: wrong nonce size");
  const size_t body = ciphertext.size() - tag_size_;
  if (dst.size() < body) return exceptions::New("aead: destination too short");
  uint8_t tag[16];
  // A copy is needed because the control call takes a non-const pointer.
  std::memcpy(tag, ciphertext.data() + body, tag_size_);
  std::lock_guard lock(open_mu_);
  EVP_CIPHER_CTX* ctx = open_->ctx;
  int n = 0;
  bool ok = EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) == 1;
  if (ok && !ad.empty()) ok = EVP_DecryptUpdate(ctx, nullptr, &n, ad.data(), static_cast<int>(ad.size())) == 1;
  // Plaintext reaches dst before the tag is checked, so after an error the caller must not use
  // what dst holds.
  if (ok && body > 0) ok = EVP_DecryptUpdate(ctx, dst.data(), &n, ciphertext.data(), static_cast<int>(body)) == 1;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag_size_), tag) == 1;
  uint8_t scratch[16];
  // The tag comparison happens here, against the tag set just above; scratch only gives the call a
  // place to write.
  ok = ok && EVP_DecryptFinal_ex(ctx, scratch, &n) == 1;
  if (!ok) return exceptions::New("cipher: message authentication failed");
  return dst.first(body);
}

void AEADCrypt::Encrypt(Bytes, ConstBytes) { Panic("aead: use Seal"); }
void AEADCrypt::Decrypt(Bytes, ConstBytes) { Panic("aead: use Open"); }

}  // namespace velkor::transport::vrn::cipher
