// TypedValue: one value of T that any number of tasks load and replace
// without a lock. Each store publishes a fresh immutable copy, so a reader
// keeps a whole value however many replacements follow.
#pragma once

#include <atomic>
#include <memory>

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

}  // namespace velkor::common
