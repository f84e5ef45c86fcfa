// A hash map that remembers the order in which keys were first added. A key
// keeps its position when its value is replaced; a removed key that comes
// back goes to the end. Not safe for concurrent use, reads included (they
// may create the index): the holder locks it.
#pragma once

#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "common/x/collections/map.h"
#include "common/x/list/list.h"

namespace velkor::common::x::linkedhashmap {

template <class K, class V, class Hash = std::hash<K>>
class Map final : public collections::Map<K, V> {
 public:
  using Entry = collections::MapEntry<K, V>;

  Map() = default;
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;

  V Put(const K& key, V value) override {
    Index();
    auto it = index_->find(key);
    if (it != index_->end()) {
      V old = std::move(it->second->Value.Value);
      it->second->Value.Value = std::move(value);
      return old;
    }
    auto e = raw_.PushBack(Entry{key, std::move(value)});
    index_->emplace(key, e.get());
    return V{};
  }

  void PutAll(const collections::Map<K, V>& other) override {
    Index();
    for (auto& entry : other.Entries()) Put(entry.Key, std::move(entry.Value));
  }

  std::pair<V, bool> Get(const K& key) override {
    Index();
    auto it = index_->find(key);
    if (it == index_->end()) return {V{}, false};
    return {it->second->Value.Value, true};
  }

  bool ContainsKey(const K& key) override {
    Index();
    return index_->count(key) != 0;
  }

  bool Remove(const K& key) override {
    Index();
    auto it = index_->find(key);
    if (it == index_->end()) return false;
    list::Element<Entry>* e = it->second;
    index_->erase(it);
    raw_.Remove(e);
    return true;
  }

  std::vector<K> Keys() const override {
    return Collect([](const Entry& e) { return e.Key; });
  }
  std::vector<V> Values() const override {
    return Collect([](const Entry& e) { return e.Value; });
  }
  std::vector<Entry> Entries() const override {
    return Collect([](const Entry& e) { return e; });
  }

  void Clear() override {
    raw_.Init();
    index_.reset();
  }
  int Size() const override { return static_cast<int>(raw_.Len()); }
  bool IsEmpty() const override { return raw_.Len() == 0; }

 private:
  void Index() {
    if (!index_) index_ = std::make_unique<std::unordered_map<K, list::Element<Entry>*, Hash>>();
  }

  template <class F>
  auto Collect(F f) const {
    std::vector<decltype(f(std::declval<const Entry&>()))> out;
    out.reserve(static_cast<size_t>(raw_.Len()));
    for (auto* e = raw_.Front(); e != nullptr; e = e->Next()) out.push_back(f(e->Value));
    return out;
  }

  list::List<Entry> raw_;
  std::unique_ptr<std::unordered_map<K, list::Element<Entry>*, Hash>> index_;
};

}  // namespace velkor::common::x::linkedhashmap
