/*
 * Wraps OpenSSL's X25519, BLAKE2s and ChaCha20-Poly1305 and builds HMAC, the chained KDF and
 * HChaCha20 by hand on top. The AEAD entry points differ only in how they form the key and the
 * 12-byte nonce; they meet in SealNonce and OpenNonce, which reuse a cipher context per thread. A
 * bad tag or a low-order public key yields false, while a failed hash or seal panics.
 */
#include "transport/wireguard/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

#include "common/exceptions/exceptions.h"

namespace velkor::transport::wireguard {

namespace {

// Fetched on first use and kept for the life of the process, so the provider lookup is paid once
// and threads share the result.
const EVP_MD* Blake2s() {
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  if (!md) Panic("wireguard: BLAKE2s is not available");
  return md;
}

EVP_MAC* Blake2sMac() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  if (!mac) Panic("wireguard: BLAKE2s MAC is not available");
  return mac;
}

const EVP_CIPHER* ChaChaPoly() {
  static const EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  if (!c) Panic("wireguard: ChaCha20-Poly1305 is not available");
  return c;
}

// One context per thread and direction: setting a key on a reused context
// costs far less than making one per packet.
struct CipherCtx {
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  bool encInit = false, decInit = false;
  ~CipherCtx() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
  }
};
CipherCtx& ThreadCtx() {
  thread_local CipherCtx ctx;
  return ctx;
}

struct HashCtx {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ~HashCtx() { EVP_MD_CTX_free(md); }
};

// The counter follows four zero bytes in little-endian order, whatever the host's: 258 gives 00 00
// 00 00 02 01 and six more zeros.
void Nonce12(uint64_t counter, uint8_t nonce[12]) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; i++) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
}

// Writes the ciphertext and then the 16-byte tag, so 100 plain bytes need 116 in out. Keeping each
// key and nonce pair unique is up to the caller.
void SealNonce(const Key& key, const uint8_t nonce[12], ConstBytes plain, ConstBytes ad, Bytes out) {
  if (out.size() < plain.size() + kTagSize) Panic("wireguard: seal room too small");
  CipherCtx& c = ThreadCtx();
  int n = 0;
  if (!c.encInit) {
    if (EVP_EncryptInit_ex(c.enc, ChaChaPoly(), nullptr, nullptr, nullptr) != 1) Panic("wireguard: seal init");
    c.encInit = true;
  }
  // The null cipher keeps the one already set and restarts the context with this key and nonce.
  // Associated data must go in before the plaintext, and the tag exists only after the final step.
  bool ok = EVP_EncryptInit_ex(c.enc, nullptr, nullptr, key.data(), nonce) == 1 &&
            (ad.empty() || EVP_EncryptUpdate(c.enc, nullptr, &n, ad.data(), static_cast<int>(ad.size())) == 1) &&
            EVP_EncryptUpdate(c.enc, out.data(), &n, plain.data(), static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(c.enc, out.data() + n, &n) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.enc, EVP_CTRL_AEAD_GET_TAG, kTagSize, out.data() + plain.size()) == 1;
  if (!ok) Panic("wireguard: seal failed");
}

// The tag is verified in the final step, after decryption. When this returns false, out may
// already hold unauthenticated bytes and must not be used.
bool OpenNonce(const Key& key, const uint8_t nonce[12], ConstBytes sealed, ConstBytes ad, Bytes out) {
  if (sealed.size() < kTagSize) return false;
  // Exactly 16 sealed bytes are allowed and stand for an empty message.
  size_t plain = sealed.size() - kTagSize;
  if (out.size() < plain) Panic("wireguard: open room too small");
  CipherCtx& c = ThreadCtx();
  int n = 0;
  if (!c.decInit) {
    if (EVP_DecryptInit_ex(c.dec, ChaChaPoly(), nullptr, nullptr, nullptr) != 1) Panic("wireguard: open init");
    c.decInit = true;
  }
  uint8_t tag[kTagSize];
  std::memcpy(tag, sealed.data() + plain, kTagSize);  // out may alias sealed
  if (EVP_DecryptInit_ex(c.dec, nullptr, nullptr, key.data(), nonce) != 1) return false;
  if (!ad.empty() && EVP_DecryptUpdate(c.dec, nullptr, &n, ad.data(), static_cast<int>(ad.size())) != 1) return false;
  if (EVP_DecryptUpdate(c.dec, out.data(), &n, sealed.data(), static_cast<int>(plain)) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(c.dec, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) != 1) return false;
  return EVP_DecryptFinal_ex(c.dec, out.data() + n, &n) == 1;
}

// c must be 1 to 31; 0 would shift right by 32, which is undefined.
uint32_t Rotl(uint32_t v, int c) { return (v << c) | (v >> (32 - c)); }
uint32_t Load32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void Store32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

void RandomBytes(Bytes b) {
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) Panic("wireguard: no random bytes");
}

Key NewPrivateKey() {
  Key k;
  RandomBytes(k);
  // Clamping clears the three low bits of the first byte and forces the top two bits of the last
  // to 01: FF becomes 7F there, and 00 becomes 40.
  k[0] &= 248;
  k[31] = (k[31] & 127) | 64;
  return k;
}

Key PublicKey(const Key& privateKey) {
  Key out{};
  EVP_PKEY* p = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size());
  size_t len = out.size();
  if (!p || EVP_PKEY_get_raw_public_key(p, out.data(), &len) != 1) Panic("wireguard: X25519 public key");
  EVP_PKEY_free(p);
  return out;
}

bool X25519(const Key& privateKey, const Key& publicKey, Key& out) {
  EVP_PKEY* priv = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size());
  EVP_PKEY* pub = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, publicKey.data(), publicKey.size());
  // ctx stays null if the private key was not accepted. The free calls below accept null, so one
  // cleanup path serves success and failure.
  EVP_PKEY_CTX* ctx = priv ? EVP_PKEY_CTX_new(priv, nullptr) : nullptr;
  size_t len = out.size();
  // OpenSSL refuses an all-zero result itself; either way it is a failure.
  bool ok = ctx && pub && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, pub) == 1 &&
            EVP_PKEY_derive(ctx, out.data(), &len) == 1 && len == out.size();
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pub);
  EVP_PKEY_free(priv);
  if (!ok || IsZero(out)) {
    out.fill(0);
    return false;
  }
  return true;
}

// The parts form one stream without separators, so a caller that needs to tell splits apart must
// fix the part lengths itself.
Key Hash(std::initializer_list<ConstBytes> parts) {
  thread_local HashCtx ctx;
  Key out{};
  unsigned len = 0;
  bool ok = EVP_DigestInit_ex(ctx.md, Blake2s(), nullptr) == 1;
  for (ConstBytes p : parts) ok = ok && EVP_DigestUpdate(ctx.md, p.data(), p.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(ctx.md, out.data(), &len) == 1;
  if (!ok || len != out.size()) Panic("wireguard: BLAKE2s failed");
  return out;
}

Mac MAC(ConstBytes key, std::initializer_list<ConstBytes> parts) {
  Mac out{};
  KeyedHash(key, parts, out);
  return out;
}

void KeyedHash(ConstBytes key, std::initializer_list<ConstBytes> parts, Bytes out) {
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(Blake2sMac());
  size_t size = out.size(), len = 0;
  // The output length is mixed into the initial BLAKE2s state, so it has to be set at init rather
  // than cut from a longer result.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  bool ok = ctx && EVP_MAC_init(ctx, key.data(), key.size(), params) == 1;
  for (ConstBytes p : parts) ok = ok && EVP_MAC_update(ctx, p.data(), p.size()) == 1;
  ok = ok && EVP_MAC_final(ctx, out.data(), &len, out.size()) == 1 && len == out.size();
  EVP_MAC_CTX_free(ctx);
  if (!ok) Panic("wireguard: BLAKE2s MAC failed");
}

Key HMAC(const Key& key, std::initializer_list<ConstBytes> parts) {
  // HMAC by hand over the 64-byte BLAKE2s block: the key is 32 bytes, so it
  // is never hashed first.
  uint8_t ipad[64], opad[64];
  for (size_t i = 0; i < 64; i++) {
    uint8_t k = i < key.size() ? key[i] : 0;
    ipad[i] = k ^ 0x36;
    opad[i] = k ^ 0x5c;
  }
  thread_local HashCtx ctx;
  Key inner{}, out{};
  unsigned len = 0;
  bool ok = EVP_DigestInit_ex(ctx.md, Blake2s(), nullptr) == 1 && EVP_DigestUpdate(ctx.md, ipad, 64) == 1;
  for (ConstBytes p : parts) ok = ok && EVP_DigestUpdate(ctx.md, p.data(), p.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(ctx.md, inner.data(), &len) == 1;
  ok = ok && EVP_DigestInit_ex(ctx.md, Blake2s(), nullptr) == 1 && EVP_DigestUpdate(ctx.md, opad, 64) == 1 &&
       EVP_DigestUpdate(ctx.md, inner.data(), inner.size()) == 1 && EVP_DigestFinal_ex(ctx.md, out.data(), &len) == 1;
  // The pads give the key away by a plain XOR, so they are cleared, and before the check that may
  // panic.
  Wipe(ipad);
  Wipe(opad);
  Wipe(inner);
  if (!ok) Panic("wireguard: HMAC failed");
  return out;
}

void KDF(const Key& key, ConstBytes input, Key* out1, Key* out2, Key* out3) {
  // key and input are consumed before any output is written, so out1 may be the same object as key
  // and a chaining key can be updated in place.
  Key prk = HMAC(key, {input});
  const uint8_t one = 1, two = 2, three = 3;
  Key t1 = HMAC(prk, {ConstBytes(&one, 1)});
  // t3 is chained from t2, so out3 is filled only when out2 is given too.
  if (out2) {
    Key t2 = HMAC(prk, {t1, ConstBytes(&two, 1)});
    if (out3) *out3 = HMAC(prk, {t2, ConstBytes(&three, 1)});
    *out2 = t2;
    Wipe(t2);
  }
  *out1 = t1;
  Wipe(t1);
  Wipe(prk);
}

void Seal(const Key& key, uint64_t counter, ConstBytes plain, ConstBytes ad, Bytes out) {
  uint8_t nonce[12];
  Nonce12(counter, nonce);
  SealNonce(key, nonce, plain, ad, out);
}

bool Open(const Key& key, uint64_t counter, ConstBytes sealed, ConstBytes ad, Bytes out) {
  uint8_t nonce[12];
  Nonce12(counter, nonce);
  return OpenNonce(key, nonce, sealed, ad, out);
}

Key HChaCha20(const Key& key, const uint8_t nonce16[16]) {
  // Words 0 to 3 are fixed constants, 4 to 11 the key and 12 to 15 the nonce.
  uint32_t s[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; i++) s[4 + i] = Load32(key.data() + 4 * i);
  for (int i = 0; i < 4; i++) s[12 + i] = Load32(nonce16 + 4 * i);
  auto qr = [&](int a, int b, int c, int d) {
    s[a] += s[b]; s[d] = Rotl(s[d] ^ s[a], 16);
    s[c] += s[d]; s[b] = Rotl(s[b] ^ s[c], 12);
    s[a] += s[b]; s[d] = Rotl(s[d] ^ s[a], 8);
    s[c] += s[d]; s[b] = Rotl(s[b] ^ s[c], 7);
  };
  // Each pass is a column round and a diagonal round, 20 rounds in all.
  for (int i = 0; i < 10; i++) {
    qr(0, 4, 8, 12); qr(1, 5, 9, 13); qr(2, 6, 10, 14); qr(3, 7, 11, 15);
    qr(0, 5, 10, 15); qr(1, 6, 11, 12); qr(2, 7, 8, 13); qr(3, 4, 9, 14);
  }
  Key out;
  // Unlike in the ChaCha20 block function, the starting state is not added back; words 0 to 3 and
  // 12 to 15 are the subkey as they stand.
  for (int i = 0; i < 4; i++) Store32(out.data() + 4 * i, s[i]);
  for (int i = 0; i < 4; i++) Store32(out.data() + 16 + 4 * i, s[12 + i]);
  Wipe(std::span<uint8_t>(reinterpret_cast<uint8_t*>(s), sizeof s));
  return out;
}

void XSeal(const Key& key, const std::array<uint8_t, 24>& nonce, ConstBytes plain, ConstBytes ad, Bytes out) {
  // The first 16 nonce bytes go into the subkey and the last 8 into the inner nonce, after four
  // zeros. XOpen must split it the same way.
  Key sub = HChaCha20(key, nonce.data());
  uint8_t n12[12] = {};
  std::memcpy(n12 + 4, nonce.data() + 16, 8);
  SealNonce(sub, n12, plain, ad, out);
  Wipe(sub);
}

bool XOpen(const Key& key, const std::array<uint8_t, 24>& nonce, ConstBytes sealed, ConstBytes ad, Bytes out) {
  Key sub = HChaCha20(key, nonce.data());
  uint8_t n12[12] = {};
  std::memcpy(n12 + 4, nonce.data() + 16, 8);
  bool ok = OpenNonce(sub, n12, sealed, ad, out);
  Wipe(sub);
  return ok;
}

void SealWithNonce(const Key& key, const uint8_t nonce[12], ConstBytes plain, ConstBytes ad, Bytes out) {
  SealNonce(key, nonce, plain, ad, out);
}

bool OpenWithNonce(const Key& key, const uint8_t nonce[12], ConstBytes sealed, ConstBytes ad, Bytes out) {
  return OpenNonce(key, nonce, sealed, ad, out);
}

bool Equal(ConstBytes a, ConstBytes b) { return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0; }

// ORs all bytes instead of returning early, so the time does not depend on where a non-zero byte
// sits.
bool IsZero(ConstBytes a) {
  uint8_t acc = 0;
  for (uint8_t c : a) acc |= c;
  return acc == 0;
}

void Wipe(Bytes b) { OPENSSL_cleanse(b.data(), b.size()); }

}  // namespace velkor::transport::wireguard
