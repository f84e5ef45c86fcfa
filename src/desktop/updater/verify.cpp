/*
 * Decides whether a downloaded archive may be accepted as a given release. The archive is hashed
 * and compared with the release's digest, then a fixed text is rebuilt from the release's version
 * and this system's own channel, platform and architecture, and the signature is checked over that
 * text. The archive bytes are thus bound to the signature only through the digest, so both checks
 * are needed. Failures come back as error values, an empty error meaning acceptance.
 */
#include "desktop/updater/verify.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <cctype>
#include <memory>

namespace velkor::desktop::updater {

namespace ex = common::exceptions;

// Gives raw bytes, 32 or 64 of them, not hexadecimal; VerifyRelease compares them directly with
// the release's digest.
Result<std::string> Digest(std::string_view algo, std::string_view data) {
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  if (algo == "sha256") {
    std::string d(SHA256_DIGEST_LENGTH, '\0');
    SHA256(in, data.size(), reinterpret_cast<unsigned char*>(d.data()));
    return d;
  }
  if (algo == "sha512") {
    std::string d(SHA512_DIGEST_LENGTH, '\0');
    SHA512(in, data.size(), reinterpret_cast<unsigned char*>(d.data()));
    return d;
  }
  return ex::New("updater: unknown digest algorithm ", algo);
}

namespace {

Result<std::string> RawPublicKey(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())), BIO_free);
  if (!bio) return ex::New("updater: public key: out of memory");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr),
                                                          EVP_PKEY_free);
  // The type is checked before the length because an X25519 key also has 32 raw bytes and would
  // pass on size alone.
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return ex::New("updater: public key is not Ed25519");
  std::string raw(32, '\0');
  size_t len = raw.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(raw.data()), &len) != 1 || len != 32) {
    return ex::New("updater: public key is not Ed25519");
  }
  return raw;
}

bool Word(std::string_view s) {
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '+' && c != '-' && c != '_') return false;
  }
  return true;
}

}  // namespace

Result<std::string> ReleaseStatement(std::string_view version, std::string_view channel, std::string_view platform,
                                     std::string_view arch, std::string_view digest_algo, std::string_view digest) {
  // "v1.3.0" and "1.3.0" must give the same signed text. This runs before the field check, so a
  // lone "v" becomes empty and is refused.
  if (!version.empty() && (version[0] == 'v' || version[0] == 'V')) version.remove_prefix(1);
  std::string ch(channel);
  for (auto& c : ch) c = char(std::tolower(static_cast<unsigned char>(c)));
  // Refusing line breaks and "=" keeps a value from adding a line of its own to the signed text.
  // Word accepts an empty text, hence the separate test.
  for (std::string_view f : {version, platform, arch, digest_algo}) {
    if (f.empty() || !Word(f)) return ex::New("updater: release statement: bad field \"", f, "\"");
  }
  if (!Word(ch)) return ex::New("updater: release statement: bad channel \"", ch, "\"");
  if (digest.empty()) return ex::New("updater: release statement: no digest");
  static const char* kHex = "0123456789abcdef";
  std::string hex;
  // The unsigned type keeps the index in range: 0xAF gives 10 and 15, so "af".
  for (unsigned char b : digest) {
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return "velkor-release-v1\nversion=" + std::string(version) + "\nchannel=" + ch + "\nplatform=" +
         std::string(platform) + "\narch=" + std::string(arch) + "\n" + std::string(digest_algo) + "=" + hex + "\n";
}

Error VerifyRelease(const Release& r, std::string_view file, const std::string& public_key_pem,
                    std::string_view channel) {
  if (r.signature.empty()) return ex::New("updater: a public key is configured, so the release must carry a signature");
  auto digest = Digest(r.digest_algo, file);
  if (!digest.Ok()) return digest.Err();
  // Sizes are compared first since CRYPTO_memcmp reads the same count from both buffers.
  if (digest.Value().size() != r.digest.size() ||
      CRYPTO_memcmp(digest.Value().data(), r.digest.data(), r.digest.size()) != 0) {
    return ex::New("updater: digest mismatch");
  }
  auto pk = RawPublicKey(public_key_pem);
  if (!pk.Ok()) return pk.Err();
  // The verify calls take no signature length and would read past the end of a shorter one.
  if (r.signature.size() != crypto_sign_BYTES) return ex::New("updater: signature verification failed");
  const auto* sig = reinterpret_cast<const unsigned char*>(r.signature.data());
  const auto* key = reinterpret_cast<const unsigned char*>(pk.Value().data());
  // Built from what this system expects, so a release signed for another channel or platform fails
  // as a bad signature.
  auto statement = ReleaseStatement(r.version, channel, PlatformWord(), ArchWord(), r.digest_algo, r.digest);
  if (!statement.Ok()) return statement.Err();
  const std::string& text = statement.Value();
  const auto* msg = reinterpret_cast<const unsigned char*>(text.data());
  // A repeated call returns 1, which is no failure.
  if (sodium_init() < 0) return ex::New("updater: crypto library unavailable");
  int ok = -1;
  if (r.signature_algo == "ed25519") {
    ok = crypto_sign_verify_detached(sig, msg, text.size(), key);
  } else if (r.signature_algo == "ed25519ph") {
    crypto_sign_ed25519ph_state st;
    crypto_sign_ed25519ph_init(&st);
    crypto_sign_ed25519ph_update(&st, msg, text.size());
    ok = crypto_sign_ed25519ph_final_verify(&st, sig, key);
  } else {
    return ex::New("updater: unknown signature algorithm ", r.signature_algo);
  }
  if (ok != 0) return ex::New("updater: signature verification failed");
  return {};
}

}  // namespace velkor::desktop::updater
