// A doubly linked list with element handles. Inserting a value returns the
// Element that holds it; the holder can remove or move exactly that element
// later in constant time. The list holds no lock: its holder guards it.
//
// Ownership: an attached element is owned by its list. Insertions also hand
// out a shared handle, so a holder that keeps one (a registration, an index
// entry removed later) can still read and pass a detached element safely.
// Walking with Front/Next gives plain pointers, valid while attached.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace velkor::common::x::list {

template <class T>
class List;

template <class T>
class Element {
 public:
  Element() = default;
  explicit Element(T v) : Value(std::move(v)) {}
  Element(const Element&) = delete;
  Element& operator=(const Element&) = delete;

  // The following element; null when detached or last.
  Element* Next() const {
    if (list_ == nullptr || next_ == &list_->root_) return nullptr;
    return next_;
  }
  // The preceding element; null when detached or first.
  Element* Prev() const {
    if (list_ == nullptr || prev_ == &list_->root_) return nullptr;
    return prev_;
  }
  // The owning list; null when detached.
  List<T>* GetList() const { return list_; }

  T Value{};

 private:
  friend class List<T>;
  Element* next_ = nullptr;
  Element* prev_ = nullptr;
  List<T>* list_ = nullptr;
  // Keeps an attached element alive; dropped when it is detached.
  std::shared_ptr<Element> self_;
};

template <class T>
using ElementRef = std::shared_ptr<Element<T>>;

template <class T>
class List {
 public:
  // The default list is empty and uninitialised; the first value-taking
  // insertion initialises it. Elements point back at the list, so it is
  // neither copied nor moved.
  List() = default;
  List(const List&) = delete;
  List& operator=(const List&) = delete;
  ~List() { DetachAll(); }

  // Empties the list. Former elements are detached (a handle kept to one
  // stays readable and is refused by this list from now on).
  List& Init() {
    DetachAll();
    root_.next_ = &root_;
    root_.prev_ = &root_;
    len_ = 0;
    return *this;
  }

  int64_t Len() const { return len_; }
  int64_t Size() const { return len_; }
  bool IsEmpty() const { return len_ == 0; }

  Element<T>* Front() const { return len_ == 0 ? nullptr : root_.next_; }
  Element<T>* Back() const { return len_ == 0 ? nullptr : root_.prev_; }

  ElementRef<T> PushFront(T v) {
    LazyInit();
    return InsertValue(std::move(v), &root_);
  }
  ElementRef<T> PushBack(T v) {
    LazyInit();
    return InsertValue(std::move(v), root_.prev_);
  }
  // Null when mark is not an element of this list.
  ElementRef<T> InsertBefore(T v, Element<T>* mark) {
    if (mark->list_ != this) return nullptr;
    return InsertValue(std::move(v), mark->prev_);
  }
  ElementRef<T> InsertAfter(T v, Element<T>* mark) {
    if (mark->list_ != this) return nullptr;
    return InsertValue(std::move(v), mark);
  }

  // Unlinks e when it belongs to this list; returns its value in every case.
  T Remove(Element<T>* e) {
    if (e->list_ == this) {
      T v = e->Value;
      Unlink(e);
      return v;
    }
    return e->Value;
  }

  // The first value, removed; the empty value when the list is empty.
  T PopFront() {
    if (len_ == 0) return T{};
    return Remove(root_.next_);
  }
  T PopBack() {
    if (len_ == 0) return T{};
    return Remove(root_.prev_);
  }

  void MoveToFront(Element<T>* e) {
    if (e->list_ != this || root_.next_ == e) return;
    Move(e, &root_);
  }
  void MoveToBack(Element<T>* e) {
    if (e->list_ != this || root_.prev_ == e) return;
    Move(e, root_.prev_);
  }
  void MoveBefore(Element<T>* e, Element<T>* mark) {
    if (e->list_ != this || mark->list_ != this || e == mark || e->next_ == mark) return;
    Move(e, mark->prev_);
  }
  void MoveAfter(Element<T>* e, Element<T>* mark) {
    if (e->list_ != this || mark->list_ != this || e == mark) return;
    Move(e, mark);
  }

  // Appends copies of other's values; other may be this list.
  void PushBackList(const List& other) {
    LazyInit();
    int64_t n = other.len_;
    Element<T>* e = other.root_.next_;
    for (int64_t i = 0; i < n; i++, e = e->next_) InsertValue(T(e->Value), root_.prev_);
  }
  // Inserts copies of other's values at the front, in other's order.
  void PushFrontList(const List& other) {
    LazyInit();
    int64_t n = other.len_;
    Element<T>* e = other.root_.prev_;
    for (int64_t i = 0; i < n; i++, e = e->prev_) InsertValue(T(e->Value), &root_);
  }

  // The values front to back; empty (nothing allocated) for an empty list.
  std::vector<T> Array() const {
    std::vector<T> out;
    if (len_ == 0) return out;
    out.reserve(static_cast<size_t>(len_));
    for (Element<T>* e = root_.next_; e != &root_; e = e->next_) out.push_back(e->Value);
    return out;
  }

 private:
  friend class Element<T>;

  void LazyInit() {
    if (root_.next_ == nullptr) {
      root_.next_ = &root_;
      root_.prev_ = &root_;
      len_ = 0;
    }
  }

  ElementRef<T> InsertValue(T v, Element<T>* at) {
    auto e = std::make_shared<Element<T>>(std::move(v));
    e->self_ = e;
    e->prev_ = at;
    e->next_ = at->next_;
    at->next_ = e.get();
    e->next_->prev_ = e.get();
    e->list_ = this;
    len_++;
    return e;
  }

  // Detaches e and drops the list's ownership; e may be freed here.
  void Unlink(Element<T>* e) {
    e->prev_->next_ = e->next_;
    e->next_->prev_ = e->prev_;
    e->next_ = nullptr;
    e->prev_ = nullptr;
    e->list_ = nullptr;
    len_--;
    std::shared_ptr<Element<T>> drop = std::move(e->self_);
  }

  void Move(Element<T>* e, Element<T>* at) {
    if (e == at) return;
    e->prev_->next_ = e->next_;
    e->next_->prev_ = e->prev_;
    e->prev_ = at;
    e->next_ = at->next_;
    at->next_ = e;
    e->next_->prev_ = e;
  }

  void DetachAll() {
    if (root_.next_ == nullptr) return;
    Element<T>* e = root_.next_;
    while (e != &root_) {
      Element<T>* next = e->next_;
      e->next_ = nullptr;
      e->prev_ = nullptr;
      e->list_ = nullptr;
      std::shared_ptr<Element<T>> drop = std::move(e->self_);
      e = next;
    }
    root_.next_ = &root_;
    root_.prev_ = &root_;
    len_ = 0;
  }

  Element<T> root_;
  int64_t len_ = 0;
};

}  // namespace velkor::common::x::list
