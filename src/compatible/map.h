// Map: the typed concurrent map that most shared keyed state lives in.
//
// Reads (Load, Range and the read side of LoadOrStore) take no lock and
// never wait: they walk an array of buckets of immutable nodes under an
// epoch guard. Writers serialize on one mutex per map, publish new nodes
// with release stores and retire the nodes and arrays they replace; a
// retired block is freed once no reader that could still see it remains,
// so a value read under a guard stays valid however the map changes.
// Nothing foreign runs under the writer mutex: values replaced or removed
// are destroyed later, by the reclamation, outside it.
//
// Range is no snapshot: it walks the array that was current when it began,
// so entries changed during the pass show their earlier or later value, or
// none, and no key is visited twice. A Range callback may use the map
// freely, also to store and delete.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/keyhash/keyhash.h"
#include "compatible/epoch.h"

namespace velkor::compatible {

template <class K, class V>
class Map {
 public:
  Map() = default;
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;
  ~Map() {
    // No reader may remain once the owner destroys the map.
    FreeTable(table_.load(std::memory_order_acquire));
  }

  // Entries counted by one Range pass.
  int64_t Len() const {
    int64_t n = 0;
    Range([&](const K&, const V&) {
      n++;
      return true;
    });
    return n;
  }

  // The value and true; V's zero value and false when the key is absent.
  std::pair<V, bool> Load(const K& key) const {
    epoch::Guard guard;
    if (const Node* n = Find(table_.load(std::memory_order_acquire), key)) return {n->value, true};
    return {V{}, false};
  }

  void Store(const K& key, V value) {
    Retired retired;
    {
      std::lock_guard lock(mu_);
      Put(key, std::move(value), retired);
    }
    retired.Hand();
  }

  void Delete(const K& key) { (void)LoadAndDelete(key); }

  // Calls fn(key, value) for each entry until it returns false.
  template <class F>
  void Range(F&& fn) const {
    epoch::Guard guard;
    Table* t = table_.load(std::memory_order_acquire);
    if (!t) return;
    for (size_t i = 0; i < t->size; i++) {
      for (const Node* n = t->buckets[i].load(std::memory_order_acquire); n;
           n = n->next.load(std::memory_order_acquire)) {
        if (!fn(n->key, n->value)) return;
      }
    }
  }

  // The present value and true, storing nothing; else stores `value` and
  // returns it with false. Atomic per key.
  std::pair<V, bool> LoadOrStore(const K& key, V value) {
    {
      epoch::Guard guard;
      if (const Node* n = Find(table_.load(std::memory_order_acquire), key)) return {n->value, true};
    }
    Retired retired;
    std::pair<V, bool> out;
    {
      std::lock_guard lock(mu_);
      if (const Node* n = Find(table_.load(std::memory_order_relaxed), key)) {
        out = {n->value, true};
      } else {
        out = {value, false};
        Put(key, std::move(value), retired);
      }
    }
    retired.Hand();
    return out;
  }

  // Removes the entry and returns its value and true; the zero value and
  // false when the key was absent. Atomic per key.
  std::pair<V, bool> LoadAndDelete(const K& key) {
    std::pair<V, bool> out{V{}, false};
    Node* gone = nullptr;
    {
      std::lock_guard lock(mu_);
      Table* t = table_.load(std::memory_order_relaxed);
      if (!t) return out;
      std::atomic<Node*>* link = &t->buckets[Bucket(t, key)];
      for (Node* n = link->load(std::memory_order_relaxed); n; n = n->next.load(std::memory_order_relaxed)) {
        if (n->key == key) {
          // Readers standing on the node still find their way on from it.
          link->store(n->next.load(std::memory_order_relaxed), std::memory_order_release);
          t->count--;
          out = {n->value, true};
          gone = n;
          break;
        }
        link = &n->next;
      }
    }
    if (gone) epoch::Retire(gone, &DeleteNode);
    return out;
  }

  std::vector<K> Keys() const {
    std::vector<K> out;
    Range([&](const K& k, const V&) {
      out.push_back(k);
      return true;
    });
    return out;
  }

  std::vector<V> Values() const {
    std::vector<V> out;
    Range([&](const K&, const V& v) {
      out.push_back(v);
      return true;
    });
    return out;
  }

  void Clear() {
    Table* old;
    {
      std::lock_guard lock(mu_);
      old = table_.exchange(nullptr, std::memory_order_acq_rel);
    }
    if (old) epoch::Retire(old, &DeleteTable);
  }

 private:
  struct Node {
    Node(const K& k, V v) : key(k), value(std::move(v)) {}
    const K key;
    const V value;
    std::atomic<Node*> next{nullptr};
  };
  struct Table {
    explicit Table(size_t n) : size(n), buckets(new std::atomic<Node*>[n]) {
      for (size_t i = 0; i < n; i++) buckets[i].store(nullptr, std::memory_order_relaxed);
    }
    ~Table() { delete[] buckets; }
    const size_t size;  // a power of two
    std::atomic<Node*>* const buckets;
    size_t count = 0;  // guarded by the map's mutex
  };
  static constexpr size_t kInitialBuckets = 8;

  // What a write replaced, handed to the reclamation after the mutex.
  struct Retired {
    Node* node = nullptr;
    Table* table = nullptr;
    void Hand() {
      if (node) epoch::Retire(node, &DeleteNode);
      if (table) epoch::Retire(table, &DeleteTable);
    }
  };

  uint64_t Hash(const K& key) const {
    if constexpr (requires { key.bytes.data(); key.bytes.size(); }) {
      return common::keyhash::detail::HashBytes(key.bytes.data(), key.bytes.size(), seed_);
    } else {
      return hasher_.Hash(key);
    }
  }
  size_t Bucket(const Table* t, const K& key) const { return size_t(Hash(key)) & (t->size - 1); }

  const Node* Find(const Table* t, const K& key) const {
    if (!t) return nullptr;
    for (const Node* n = t->buckets[Bucket(t, key)].load(std::memory_order_acquire); n;
         n = n->next.load(std::memory_order_acquire)) {
      if (n->key == key) return n;
    }
    return nullptr;
  }

  // Under mu_: sets the entry; what it replaced goes to `retired`.
  void Put(const K& key, V value, Retired& retired) {
    Table* t = table_.load(std::memory_order_relaxed);
    if (!t) {
      t = new Table(kInitialBuckets);
      table_.store(t, std::memory_order_release);
    }
    std::atomic<Node*>* link = &t->buckets[Bucket(t, key)];
    for (Node* n = link->load(std::memory_order_relaxed); n; n = n->next.load(std::memory_order_relaxed)) {
      if (n->key == key) {
        auto* fresh = new Node(key, std::move(value));
        fresh->next.store(n->next.load(std::memory_order_relaxed), std::memory_order_relaxed);
        link->store(fresh, std::memory_order_release);
        retired.node = n;
        return;
      }
      link = &n->next;
    }
    auto* fresh = new Node(key, std::move(value));
    std::atomic<Node*>& head = t->buckets[Bucket(t, key)];
    fresh->next.store(head.load(std::memory_order_relaxed), std::memory_order_relaxed);
    head.store(fresh, std::memory_order_release);
    if (++t->count > 2 * t->size) retired.table = Grow(t);
  }

  // Under mu_: a twice larger array of copied nodes replaces the old one,
  // which readers may still walk; the caller retires it whole.
  Table* Grow(Table* old) {
    auto* t = new Table(old->size * 2);
    for (size_t i = 0; i < old->size; i++) {
      for (Node* n = old->buckets[i].load(std::memory_order_relaxed); n; n = n->next.load(std::memory_order_relaxed)) {
        auto* copy = new Node(n->key, n->value);
        std::atomic<Node*>& head = t->buckets[Bucket(t, n->key)];
        copy->next.store(head.load(std::memory_order_relaxed), std::memory_order_relaxed);
        head.store(copy, std::memory_order_relaxed);
        t->count++;
      }
    }
    table_.store(t, std::memory_order_release);
    return old;
  }
  static void DeleteNode(void* p) { delete static_cast<Node*>(p); }
  static void FreeTable(Table* t) {
    if (!t) return;
    for (size_t i = 0; i < t->size; i++) {
      Node* n = t->buckets[i].load(std::memory_order_relaxed);
      while (n) {
        Node* next = n->next.load(std::memory_order_relaxed);
        delete n;
        n = next;
      }
    }
    delete t;
  }
  static void DeleteTable(void* p) { FreeTable(static_cast<Table*>(p)); }

  std::mutex mu_;  // serializes writers; readers never take it
  std::atomic<Table*> table_{nullptr};
  common::keyhash::Hasher<K> hasher_;
  uint64_t seed_ = hasher_.Seed();
};

}  // namespace velkor::compatible
