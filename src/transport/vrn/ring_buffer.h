// RingBuffer: the growable circular queue behind the control block's send
// queue, send buffer and receive queue. Elements are stored by value and
// slots are reused, so steady traffic pushes and pops without allocating;
// freed slots are reset at once so that no payload buffer is held after
// removal. No lock: the control block's owner serialises every call.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace velkor::transport::vrn {

template <class T>
class RingBuffer {
 public:
  // A ring of size slots holds size - 1 elements before it grows.
  explicit RingBuffer(size_t size) : elements_(size < 1 ? 1 : size) {}

  size_t Len() const {
    return tail_ >= head_ ? tail_ - head_ : elements_.size() - head_ + tail_;
  }
  size_t MaxLen() const { return elements_.size() - 1; }
  size_t Cap() const { return elements_.size(); }
  bool IsEmpty() const { return head_ == tail_; }
  bool IsFull() const { return (tail_ + 1) % elements_.size() == head_; }
  size_t Head() const { return head_; }
  size_t Tail() const { return tail_; }

  void Push(T element) {
    if (IsFull()) Grow();
    elements_[tail_] = std::move(element);
    tail_ = (tail_ + 1) % elements_.size();
  }

  // The oldest element and true; a default element and false when empty.
  std::pair<T, bool> Pop() {
    if (IsEmpty()) return {T{}, false};
    T out = std::move(elements_[head_]);
    elements_[head_] = T{};
    head_ = (head_ + 1) % elements_.size();
    return {std::move(out), true};
  }

  // The oldest element, changeable in place; null when empty.
  T* Peek() { return IsEmpty() ? nullptr : &elements_[head_]; }
  // The newest element; null when empty.
  T* Back() { return IsEmpty() ? nullptr : &elements_[(tail_ + elements_.size() - 1) % elements_.size()]; }

  // Oldest to newest; stops when fn returns false.
  template <class Fn>
  void ForEach(Fn&& fn) {
    const size_t n = elements_.size();
    for (size_t i = head_; i != tail_; i = (i + 1) % n) {
      if (!fn(elements_[i])) return;
    }
  }

  // Newest to oldest; stops when fn returns false.
  template <class Fn>
  void ForEachReverse(Fn&& fn) {
    const size_t n = elements_.size();
    for (size_t i = tail_; i != head_;) {
      i = (i + n - 1) % n;
      if (!fn(elements_[i])) return;
    }
  }

  // Drops the min(n, Len()) oldest elements; returns how many.
  size_t Discard(size_t n) {
    const size_t count = Len();
    if (n >= count) {
      Clear();
      return count;
    }
    for (size_t i = 0; i < n; i++) elements_[(head_ + i) % elements_.size()] = T{};
    head_ = (head_ + n) % elements_.size();
    return n;
  }

  void Clear() {
    ForEach([](T& e) {
      e = T{};
      return true;
    });
    head_ = tail_ = 0;
  }

 private:
  void Grow() {
    const size_t n = elements_.size();
    size_t next;
    if (n < 8) {
      next = 8;
    } else if (n < 1024) {
      next = 2 * n;
    } else {
      next = n + (n + 9) / 10;
    }
    std::vector<T> grown(next);
    const size_t count = Len();
    size_t j = 0;
    ForEach([&](T& e) {
      grown[j++] = std::move(e);
      return true;
    });
    elements_ = std::move(grown);
    head_ = 0;
    tail_ = count;
  }

  size_t head_ = 0;
  size_t tail_ = 0;
  std::vector<T> elements_;
};

}  // namespace velkor::transport::vrn
