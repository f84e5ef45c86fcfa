#include "common/keyhash/keyhash.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>

namespace velkor::common::keyhash {
namespace {

// A question-like record key with a member byte form.
struct Question {
  std::string name;
  uint16_t type = 0;
  uint16_t klass = 0;
  bool operator==(const Question&) const = default;
  void AppendKeyBytes(KeyWriter& w) const {
    w.Append(name);
    w.Append(type);
    w.Append(klass);
  }
};

// An address-like key with a free byte form found by lookup.
struct Addr {
  std::array<uint8_t, 16> bytes{};
  std::string zone;
};
void AppendKeyBytes(KeyWriter& w, const Addr& a) {
  w.Append(a.bytes);
  w.Append(a.zone);
}

TEST(Hasher, SeedsDifferAndHashesAreStable) {
  Hasher<std::string> a, b;
  EXPECT_NE(a.Seed(), b.Seed());
  EXPECT_LT(a.Seed(), uint64_t{1} << 63);
  EXPECT_NE(a.Hash("example.org"), b.Hash("example.org"));
  EXPECT_EQ(a.Hash("example.org"), a.Hash(std::string("example.org")));
  Hasher<std::string> copy = a;
  EXPECT_EQ(copy.Hash("x"), a.Hash("x"));
  EXPECT_EQ(a.Hash32("x"), a.Hash("x") & 0xFFFFFFFFu);
  auto fn = a.Hash32Func();
  EXPECT_EQ(fn("x"), a.Hash32("x"));
}

TEST(Hasher, RecordsHashByAllFields) {
  Hasher<Question> h(42);
  Question q{"example.org", 1, 1};
  EXPECT_EQ(h.Hash(q), h.Hash(Question{"example.org", 1, 1}));
  EXPECT_NE(h.Hash(q), h.Hash(Question{"Example.org", 1, 1}));  // case matters
  EXPECT_NE(h.Hash(q), h.Hash(Question{"example.org", 28, 1}));

  // Texts carry their length, so field borders cannot shift.
  Hasher<std::pair<std::string, std::string>> p(7);
  EXPECT_NE(p.Hash({"ab", "c"}), p.Hash({"a", "bc"}));

  Hasher<Addr> ha(3);
  Addr x{}, y{};
  y.zone = "eth0";
  EXPECT_NE(ha.Hash(x), ha.Hash(y));
  x.zone = "eth0";
  EXPECT_EQ(ha.Hash(x), ha.Hash(y));

  Hasher<std::tuple<Question, std::string>> tagged(9);
  EXPECT_NE(tagged.Hash({q, "dns-a"}), tagged.Hash({q, "dns-b"}));
}

TEST(Hasher, LongKeysAreCanonical) {
  Hasher<std::string> h(5);
  std::string long_key(1000, 'a');
  std::string other = long_key;
  other[999] = 'b';
  EXPECT_EQ(h.Hash(long_key), h.Hash(std::string(1000, 'a')));
  EXPECT_NE(h.Hash(long_key), h.Hash(other));
  EXPECT_NE(h.Hash(std::string(128, 'a')), h.Hash(std::string(129, 'a')));
}

// A byte array's form is its bytes one by one, whatever its length (chunk
// borders included), so a key of bytes hashes as its items would.
template <class E, size_t N>
void ExpectArrayFormIsItsItems(uint64_t seed) {
  std::array<E, N> a{};
  for (size_t i = 0; i < N; i++) a[i] = static_cast<E>(i * 37 + 1);
  KeyWriter items(seed);
  for (E e : a) items.Append(e);
  using H = Hasher<std::array<E, N>>;
  EXPECT_EQ(H(seed).Hash(a), items.Sum()) << "items " << N;
  auto changed = a;
  changed[N - 1] ^= 1;
  EXPECT_NE(H(seed).Hash(changed), items.Sum()) << "items " << N;
}

TEST(Hasher, ByteArraysHashAsTheirItems) {
  ExpectArrayFormIsItsItems<uint8_t, 1>(1);
  ExpectArrayFormIsItsItems<uint8_t, 16>(2);
  ExpectArrayFormIsItsItems<uint8_t, 128>(3);
  ExpectArrayFormIsItsItems<uint8_t, 300>(4);
  ExpectArrayFormIsItsItems<int8_t, 16>(5);
  ExpectArrayFormIsItsItems<char, 129>(6);
}

TEST(Hasher, LowAndMiddleBitsSpread) {
  // Caches take buckets from the low bits and shards from bits 16 and up.
  Hasher<uint32_t> h;
  std::set<uint32_t> low, mid;
  for (uint32_t i = 0; i < 4096; i++) {
    uint32_t v = h.Hash32(i);
    low.insert(v & 255);
    mid.insert((v >> 16) & 255);
  }
  EXPECT_EQ(low.size(), 256u);
  EXPECT_EQ(mid.size(), 256u);
}

}  // namespace
}  // namespace velkor::common::keyhash
