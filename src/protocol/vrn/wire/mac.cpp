// The digest's own context, not the provider layer: a keyed state is a plain
// struct to copy, so a tag costs the hash blocks and no dispatch, context
// copy or cleanse (some four tags a relayed message).
#define OPENSSL_SUPPRESS_DEPRECATED
#include "protocol/vrn/wire/mac.h"

#include <openssl/sha.h>

#include <cstring>
#include <memory>

namespace velkor::protocol::vrn::wire {

namespace {

constexpr size_t kBlock = 64;
constexpr size_t kState = sizeof(SHA256_CTX::h);

// A loop serves hundreds of sessions in turn, so one kept key was a new key
// schedule (two more hash blocks) nearly every tag: each thread keeps the
// chaining states of the keys it met last, a few to a set, and a key found
// there costs the copy of its two states.
constexpr size_t kWays = 4;
constexpr size_t kSets = 256;

struct KeyedStates {
  uint32_t inner[kState / sizeof(uint32_t)];
  uint32_t outer[kState / sizeof(uint32_t)];
};

struct alignas(64) KeySet {
  common::uuid::UUID keys[kWays];  // one line: a look-up reads it alone
  KeyedStates states[kWays];
  uint8_t used = 0;
  uint8_t next = 0;  // the way a new key takes, in turn
};

struct ThreadMac {
  // A context after one block, Init's and Update's own counts in it: a
  // kept key's chaining state goes into a copy of it.
  SHA256_CTX after_block{};
  KeySet sets[kSets];
};

ThreadMac& threadMac() {
  // Made at its thread's first tag: the other threads carry none of it.
  thread_local std::unique_ptr<ThreadMac> t;
  if (!t) {
    t = std::make_unique<ThreadMac>();
    uint8_t zero[kBlock] = {};
    SHA256_Init(&t->after_block);
    SHA256_Update(&t->after_block, zero, kBlock);
  }
  return *t;
}

size_t setOf(const common::uuid::UUID& key) {
  uint64_t a, b;
  std::memcpy(&a, key.bytes.data(), 8);
  std::memcpy(&b, key.bytes.data() + 8, 8);
  const uint64_t x = (a ^ (b * 0x9E3779B97F4A7C15ull)) * 0xBF58476D1CE4E5B9ull;
  return static_cast<size_t>(x >> 56) % kSets;
}

// The states after the padded key's inner and outer blocks.
void keyWith(KeyedStates& out, const common::uuid::UUID& key) {
  // A 16-byte key is shorter than a block: padded with zeros, never hashed.
  static_assert(sizeof key.bytes <= kBlock);
  uint8_t ipad[kBlock], opad[kBlock];
  std::memset(ipad, 0x36, kBlock);
  std::memset(opad, 0x5c, kBlock);
  for (size_t i = 0; i < key.bytes.size(); i++) {
    ipad[i] ^= key.bytes[i];
    opad[i] ^= key.bytes[i];
  }
  SHA256_CTX c;
  SHA256_Init(&c);
  SHA256_Update(&c, ipad, kBlock);
  std::memcpy(out.inner, c.h, kState);
  SHA256_Init(&c);
  SHA256_Update(&c, opad, kBlock);
  std::memcpy(out.outer, c.h, kState);
}

const KeyedStates& statesOf(ThreadMac& t, const common::uuid::UUID& key) {
  KeySet& set = t.sets[setOf(key)];
  for (size_t i = 0; i < set.used; i++) {
    if (set.keys[i] == key) return set.states[i];
  }
  size_t way;
  if (set.used < kWays) {
    way = set.used++;
  } else {
    way = set.next;
    set.next = static_cast<uint8_t>((set.next + 1) % kWays);
  }
  keyWith(set.states[way], key);
  set.keys[way] = key;
  return set.states[way];
}

}  // namespace

Result<std::array<uint8_t, 32>> sessionMac(const common::uuid::UUID& session_id,
                                           std::initializer_list<std::span<const uint8_t>> parts) {
  ThreadMac& t = threadMac();
  const KeyedStates& keyed = statesOf(t, session_id);
  SHA256_CTX c = t.after_block;
  std::memcpy(c.h, keyed.inner, kState);
  for (auto part : parts) {
    if (!part.empty()) SHA256_Update(&c, part.data(), part.size());
  }
  uint8_t inner[SHA256_DIGEST_LENGTH];
  SHA256_Final(inner, &c);
  c = t.after_block;
  std::memcpy(c.h, keyed.outer, kState);
  SHA256_Update(&c, inner, sizeof inner);
  std::array<uint8_t, 32> out{};
  SHA256_Final(out.data(), &c);
  return out;
}

}  // namespace velkor::protocol::vrn::wire
