// TypedValue: one value of T that any number of tasks load and replace
// without a lock. Each store publishes a fresh immutable copy, so a reader
// keeps a whole value however many replacements follow.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace velkor::common {

template <class T>
class TypedValue {
 public:
  TypedValue() = default;
  TypedValue(const TypedValue&) = delete;
  TypedValue& operator=(const TypedValue&) = delete;

  // The current value, or T{} when nothing was stored.
  T Load() const {
    std::shared_ptr<const T> cell = v_.load();
    return cell ? *cell : T{};
  }

  void Store(T value) { v_.store(std::make_shared<const T>(std::move(value))); }

  T Swap(T value) {
    std::shared_ptr<const T> old = v_.exchange(std::make_shared<const T>(std::move(value)));
    return old ? *old : T{};
  }

  // Publishes value only when the current value (T{} when never stored)
  // equals expected; compares values, never cells.
  bool CompareAndSwap(const T& expected, T value)
    requires requires(const T& a, const T& b) { a == b; }
  {
    auto cell = std::make_shared<const T>(std::move(value));
    std::shared_ptr<const T> current = v_.load();
    for (;;) {
      const T zero{};
      const T& now = current ? *current : zero;
      if (!(now == expected)) return false;
      if (v_.compare_exchange_weak(current, cell)) return true;
    }
  }

 private:
  std::atomic<std::shared_ptr<const T>> v_;
};

// SharedSlot: a shared pointer field that one task replaces while others
// read it. Reads take a snapshot, stores swap the whole pointer, under a lock
// of the slot's own (visible to the race detector, unlike the atomic form).
// It reads like the plain pointer it stands for (->, bool, ==, conversion);
// there is no * or get(): a reference or raw pointer would outlive the
// snapshot, so callers load() and keep it.
template <class T>
class SharedSlot {
 public:
  SharedSlot() = default;
  SharedSlot(std::nullptr_t) {}
  SharedSlot(std::shared_ptr<T> p) : p_(std::move(p)) {}
  template <class U>
    requires std::is_convertible_v<U*, T*>
  SharedSlot(std::shared_ptr<U> p) : p_(std::move(p)) {}
  SharedSlot(const SharedSlot& o) : p_(o.load()) {}
  SharedSlot& operator=(const SharedSlot& o) {
    if (this != &o) store(o.load());
    return *this;
  }
  SharedSlot& operator=(std::shared_ptr<T> p) {
    store(std::move(p));
    return *this;
  }
  template <class U>
    requires std::is_convertible_v<U*, T*>
  SharedSlot& operator=(std::shared_ptr<U> p) {
    store(std::shared_ptr<T>(std::move(p)));
    return *this;
  }
  SharedSlot& operator=(std::nullptr_t) {
    store(nullptr);
    return *this;
  }

  std::shared_ptr<T> load() const {
    std::lock_guard lock(mu_);
    return p_;
  }
  void store(std::shared_ptr<T> p) {
    {
      std::lock_guard lock(mu_);
      p_.swap(p);
    }
    // The old value is released outside the lock.
  }

  operator std::shared_ptr<T>() const { return load(); }
  explicit operator bool() const { return load() != nullptr; }
  // The snapshot lives to the end of the full expression.
  std::shared_ptr<T> operator->() const { return load(); }
  friend bool operator==(const SharedSlot& a, const std::shared_ptr<T>& b) { return a.load() == b; }
  friend bool operator==(const SharedSlot& a, std::nullptr_t) { return a.load() == nullptr; }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> p_;
};

}  // namespace velkor::common
