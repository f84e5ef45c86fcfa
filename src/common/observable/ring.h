// A bounded multi-producer multi-consumer ring without locks (one sequence
// number per cell). Offers and takes never wait: a full ring refuses the
// value, an empty one returns nothing.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>

namespace velkor::common::observable::detail {

template <class T>
class Ring {
 public:
  // A capacity of 0 is taken as 1: an offer needs somewhere to go.
  explicit Ring(size_t capacity) : cap_(capacity == 0 ? 1 : capacity), cells_(new Cell[cap_]) {
    for (size_t i = 0; i < cap_; i++) cells_[i].seq.store(i, std::memory_order_relaxed);
  }
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;
  ~Ring() {
    while (TryPop()) {
    }
  }

  size_t Capacity() const { return cap_; }

  // Moves value in when there is room; on false the value is untouched.
  bool TryPush(T& value) {
    size_t pos = head_.load(std::memory_order_relaxed);
    Cell* cell;
    for (;;) {
      cell = &cells_[pos % cap_];
      size_t seq = cell->seq.load(std::memory_order_acquire);
      auto dif = static_cast<intptr_t>(seq) - static_cast<intptr_t>(pos);
      if (dif == 0) {
        if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
      } else if (dif < 0) {
        return false;  // full
      } else {
        pos = head_.load(std::memory_order_relaxed);
      }
    }
    ::new (static_cast<void*>(cell->storage)) T(std::move(value));
    cell->seq.store(pos + 1, std::memory_order_release);
    return true;
  }

  std::optional<T> TryPop() {
    size_t pos = tail_.load(std::memory_order_relaxed);
    Cell* cell;
    for (;;) {
      cell = &cells_[pos % cap_];
      size_t seq = cell->seq.load(std::memory_order_acquire);
      auto dif = static_cast<intptr_t>(seq) - static_cast<intptr_t>(pos + 1);
      if (dif == 0) {
        if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
      } else if (dif < 0) {
        return std::nullopt;  // empty
      } else {
        pos = tail_.load(std::memory_order_relaxed);
      }
    }
    T* item = std::launder(reinterpret_cast<T*>(cell->storage));
    std::optional<T> out(std::move(*item));
    item->~T();
    cell->seq.store(pos + cap_, std::memory_order_release);
    return out;
  }

  // A snapshot; exact only while nobody pushes or pops.
  size_t Len() const {
    size_t head = head_.load(std::memory_order_acquire);
    size_t tail = tail_.load(std::memory_order_acquire);
    return head > tail ? head - tail : 0;
  }

 private:
  struct Cell {
    std::atomic<size_t> seq;
    alignas(T) unsigned char storage[sizeof(T)];
  };

  const size_t cap_;
  std::unique_ptr<Cell[]> cells_;
  alignas(64) std::atomic<size_t> head_{0};  // next position to fill
  alignas(64) std::atomic<size_t> tail_{0};  // next position to take
};

}  // namespace velkor::common::observable::detail
