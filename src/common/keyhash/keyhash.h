// Seeded hashing of keys by their equality fields. Each key is written in a
// canonical byte form (integers little-endian at their width, texts as a
// 64-bit length and their bytes, records field by field) and hashed with
// XXH3 under the hasher's seed. Equal keys give equal bytes, so equal hashes.
//
// A record type opts in with a member `void AppendKeyBytes(KeyWriter&) const`
// or a free `AppendKeyBytes(KeyWriter&, const T&)` found by argument-dependent
// lookup, writing every field that takes part in its equality:
//
//   void AppendKeyBytes(keyhash::KeyWriter& w) const { w.Append(name); w.Append(type); }
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace velkor::common::keyhash {

namespace detail {
uint64_t HashBytes(const void* data, size_t n, uint64_t seed);
uint64_t RandomSeed();
}  // namespace detail

class KeyWriter;

template <class T>
concept HasMemberKeyBytes = requires(const T& v, KeyWriter& w) { v.AppendKeyBytes(w); };
template <class T>
concept HasFreeKeyBytes = requires(const T& v, KeyWriter& w) { AppendKeyBytes(w, v); };

// Collects a key's canonical bytes. Short keys are hashed in one call; longer
// ones are folded chunk by chunk (fixed chunk borders keep the form canonical).
class KeyWriter {
 public:
  explicit KeyWriter(uint64_t seed) : chain_(seed) {}
  KeyWriter(const KeyWriter&) = delete;
  KeyWriter& operator=(const KeyWriter&) = delete;

  void Bytes(const void* data, size_t n) {
    auto* p = static_cast<const unsigned char*>(data);
    while (n > 0) {
      if (len_ == kChunk) Fold();
      size_t take = std::min(n, kChunk - len_);
      std::memcpy(buf_ + len_, p, take);
      len_ += take;
      p += take;
      n -= take;
    }
  }

  template <class T>
  void Append(const T& v) {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, bool>) {
      uint8_t b = v ? 1 : 0;
      Bytes(&b, 1);
    } else if constexpr (std::is_enum_v<U>) {
      Append(static_cast<std::underlying_type_t<U>>(v));
    } else if constexpr (std::is_integral_v<U>) {
      U x = v;
      if constexpr (std::endian::native == std::endian::big && sizeof(U) > 1) x = ByteSwap(x);
      Bytes(&x, sizeof(x));
    } else if constexpr (std::is_convertible_v<const U&, std::string_view> && !HasMemberKeyBytes<U>) {
      std::string_view s = v;
      Append(static_cast<uint64_t>(s.size()));
      Bytes(s.data(), s.size());
    } else if constexpr (HasMemberKeyBytes<U>) {
      v.AppendKeyBytes(*this);
    } else if constexpr (HasFreeKeyBytes<U>) {
      AppendKeyBytes(*this, v);
    } else if constexpr (IsArray<U>::value) {
      // Single-byte integers are their own canonical form: one copy, not one per item.
      using E = typename U::value_type;
      if constexpr (std::is_integral_v<E> && !std::is_same_v<E, bool> && sizeof(E) == 1) {
        Bytes(v.data(), v.size());
      } else {
        for (const auto& item : v) Append(item);
      }
    } else if constexpr (IsVector<U>::value) {
      Append(static_cast<uint64_t>(v.size()));
      for (const auto& item : v) Append(item);
    } else if constexpr (IsOptional<U>::value) {
      Append(v.has_value());
      if (v) Append(*v);
    } else if constexpr (IsTuple<U>::value) {
      std::apply([this](const auto&... items) { (Append(items), ...); }, v);
    } else {
      static_assert(sizeof(U) == 0, "key type has no canonical byte form: give it AppendKeyBytes");
    }
  }

  uint64_t Sum() const { return detail::HashBytes(buf_, len_, chain_); }

 private:
  static constexpr size_t kChunk = 128;

  template <class T>
  struct IsArray : std::false_type {};
  template <class T, size_t N>
  struct IsArray<std::array<T, N>> : std::true_type {};
  template <class T>
  struct IsVector : std::false_type {};
  template <class T, class A>
  struct IsVector<std::vector<T, A>> : std::true_type {};
  template <class T>
  struct IsOptional : std::false_type {};
  template <class T>
  struct IsOptional<std::optional<T>> : std::true_type {};
  template <class T>
  struct IsTuple : std::false_type {};
  template <class... T>
  struct IsTuple<std::tuple<T...>> : std::true_type {};
  template <class A, class B>
  struct IsTuple<std::pair<A, B>> : std::true_type {};

  template <class U>
  static U ByteSwap(U x) {
    auto u = static_cast<std::make_unsigned_t<U>>(x);
    std::make_unsigned_t<U> r = 0;
    for (size_t i = 0; i < sizeof(U); i++) r = (r << 8) | ((u >> (8 * i)) & 0xFF);
    return static_cast<U>(r);
  }

  void Fold() {
    chain_ = detail::HashBytes(buf_, len_, chain_);
    len_ = 0;
  }

  uint64_t chain_;
  size_t len_ = 0;
  unsigned char buf_[kChunk];
};

template <class K>
concept Hashable = requires(KeyWriter& w, const K& k) { w.Append(k); };

// A seeded hasher for keys of type K. Copies hash alike; every new hasher
// draws its own seed, so hashes differ between hashers and between runs and
// are never stored or sent.
template <class K>
class Hasher {
 public:
  Hasher() : seed_(detail::RandomSeed()) {}
  explicit Hasher(uint64_t seed) : seed_(seed) {}

  uint64_t Hash(const K& key) const {
    KeyWriter w(seed_);
    w.Append(key);
    return w.Sum();
  }
  // The low 32 bits of Hash.
  uint32_t Hash32(const K& key) const { return static_cast<uint32_t>(Hash(key)); }
  // Hash32 bound to a copy of this hasher, for a cache's hash callback.
  std::function<uint32_t(const K&)> Hash32Func() const {
    return [h = *this](const K& key) { return h.Hash32(key); };
  }
  uint64_t Seed() const { return seed_; }

 private:
  uint64_t seed_;
};

template <class K>
Hasher<K> NewHasher() {
  return Hasher<K>();
}

// Adapter for standard unordered containers.
template <class K>
struct StdHash {
  Hasher<K> hasher;
  size_t operator()(const K& key) const { return static_cast<size_t>(hasher.Hash(key)); }
};

}  // namespace velkor::common::keyhash
