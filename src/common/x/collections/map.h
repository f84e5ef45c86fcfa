// The ordered-map contract and its entry record.
#pragma once

#include <vector>

namespace velkor::common::x::collections {

template <class K, class V>
struct MapEntry {
  K Key{};
  V Value{};
  bool operator==(const MapEntry&) const = default;
};

template <class K, class V>
class Map {
 public:
  virtual ~Map() = default;
  virtual void Clear() = 0;
  virtual bool ContainsKey(const K& key) = 0;
  virtual std::vector<MapEntry<K, V>> Entries() const = 0;
  // The value and whether the key was present.
  virtual std::pair<V, bool> Get(const K& key) = 0;
  virtual bool IsEmpty() const = 0;
  virtual std::vector<K> Keys() const = 0;
  // The previous value, or the empty value for a new key.
  virtual V Put(const K& key, V value) = 0;
  virtual void PutAll(const Map& other) = 0;
  virtual bool Remove(const K& key) = 0;
  virtual int Size() const = 0;
  virtual std::vector<V> Values() const = 0;
};

}  // namespace velkor::common::x::collections
