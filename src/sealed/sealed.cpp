/*
 * Puts a digest in front of the data, protects both together and marks the result with a magic;
 * opening undoes this in reverse and checks each stage. SealWith passes the protection layer's
 * error on, while OpenWith folds every failure into one message, so callers can't tell a wrong key
 * from a damaged blob.
 */
#include "sealed/sealed.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "common/exceptions/exceptions.h"
#include "sealed/protect.h"
#include "sealed/sealed_internal.h"

namespace velkor::sealed {

namespace {
constexpr uint8_t kMagic[4] = {'V', 'K', 'S', '1'};
constexpr size_t kDigestSize = 32;

void Digest(std::span<const uint8_t> data, uint8_t out[kDigestSize]) {
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
}

Error ErrNotValid() {
  static const Error err = common::exceptions::New("sealed data is not valid");
  return err;
}
}  // namespace

std::span<const uint8_t> DefaultEntropy() {
  static constexpr char kText[] = "velkor-offline-1";  // 16 bytes, the same in every build
  // The 17 counts the terminating zero, which the returned span leaves out.
  static_assert(sizeof(kText) == 17);
  return {reinterpret_cast<const uint8_t*>(kText), 16};
}

Result<std::vector<uint8_t>> SealWith(std::span<const uint8_t> data, std::span<const uint8_t> entropy) {
  // Three bytes of data make 35 here, and a blob of 4 + 12 + 35 + 16 = 67.
  std::vector<uint8_t> plain(kDigestSize + data.size());
  Digest(data, plain.data());
  std::copy(data.begin(), data.end(), plain.begin() + kDigestSize);
  auto sealed = CryptProtectData(plain, entropy, kCryptProtectUIForbidden);
  if (!sealed.Ok()) return sealed.Err();
  std::vector<uint8_t> blob(kMagic, kMagic + 4);
  blob.insert(blob.end(), sealed->begin(), sealed->end());
  return blob;
}

Result<std::vector<uint8_t>> OpenWith(std::span<const uint8_t> blob, std::span<const uint8_t> entropy) {
  // The length test comes first so that memcmp and subspan stay inside the blob.
  if (blob.size() < 4 || std::memcmp(blob.data(), kMagic, 4) != 0) return ErrNotValid();
  auto plain = CryptUnprotectData(blob.subspan(4), entropy, kCryptProtectUIForbidden);
  // Without the size test, skipping the digest below would run past the end of plain.
  if (!plain.Ok() || plain->size() < kDigestSize) return ErrNotValid();
  uint8_t digest[kDigestSize];
  Digest(std::span<const uint8_t>(*plain).subspan(kDigestSize), digest);
  if (std::memcmp(digest, plain->data(), kDigestSize) != 0) return ErrNotValid();
  return std::vector<uint8_t>(plain->begin() + kDigestSize, plain->end());
}

Result<std::vector<uint8_t>> Seal(std::span<const uint8_t> data) { return SealWith(data, DefaultEntropy()); }
Result<std::vector<uint8_t>> Open(std::span<const uint8_t> blob) { return OpenWith(blob, DefaultEntropy()); }

}  // namespace velkor::sealed
