// The digest's own context, not the provider layer: a keyed state is a plain
// struct to copy, so a tag costs the hash blocks and no dispatch, context
// copy or cleanse (some four tags a relayed message).
#define OPENSSL_SUPPRESS_DEPRECATED
#include "protocol/vrn/wire/mac.h"

#include <openssl/sha.h>

#include <cstring>

namespace velkor::protocol::vrn::wire {

namespace {

constexpr size_t kBlock = 64;

// The states after the padded key's inner and outer blocks.
struct ThreadMac {
  SHA256_CTX inner{};
  SHA256_CTX outer{};
  common::uuid::UUID keyed;
  bool has_key = false;
};

void keyWith(ThreadMac& t, const common::uuid::UUID& key) {
  // A 16-byte key is shorter than a block: padded with zeros, never hashed.
  static_assert(sizeof key.bytes <= kBlock);
  uint8_t ipad[kBlock], opad[kBlock];
  std::memset(ipad, 0x36, kBlock);
  std::memset(opad, 0x5c, kBlock);
  for (size_t i = 0; i < key.bytes.size(); i++) {
    ipad[i] ^= key.bytes[i];
    opad[i] ^= key.bytes[i];
  }
  SHA256_Init(&t.inner);
  SHA256_Update(&t.inner, ipad, kBlock);
  SHA256_Init(&t.outer);
  SHA256_Update(&t.outer, opad, kBlock);
  t.keyed = key;
  t.has_key = true;
}

}  // namespace

Result<std::array<uint8_t, 32>> sessionMac(const common::uuid::UUID& session_id,
                                           std::initializer_list<std::span<const uint8_t>> parts) {
  thread_local ThreadMac t;
  if (!t.has_key || t.keyed != session_id) keyWith(t, session_id);
  SHA256_CTX c = t.inner;
  for (auto part : parts) {
    if (!part.empty()) SHA256_Update(&c, part.data(), part.size());
  }
  uint8_t inner[SHA256_DIGEST_LENGTH];
  SHA256_Final(inner, &c);
  c = t.outer;
  SHA256_Update(&c, inner, sizeof inner);
  std::array<uint8_t, 32> out{};
  SHA256_Final(out.data(), &c);
  return out;
}

}  // namespace velkor::protocol::vrn::wire
