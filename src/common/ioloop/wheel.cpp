/*
 * Keeps timers in a ring of linked lists indexed by due time, with a bitmap of the lists in use so
 * that empty stretches are skipped cheaply. Slot numbers are absolute, counted from origin_, and
 * taken modulo kSlots to find the list; cursor_ divides expired slots from coming ones. Arm files
 * a timer by that cursor, NextWake tells when to call Expire, and Expire advances the cursor and
 * runs the lists it passes.
 */
#include "common/ioloop/wheel.h"

#include <bit>

namespace velkor::common::ioloop {

namespace {
// The list a slot's or the ready list's timers move to while they run, so a
// callback that disarms another of them unlinks it from where it is.
constexpr size_t kRunning = TimerWheel::kSlots + 1;
}  // namespace

Timer::~Timer() {
  if (wheel_ != nullptr) wheel_->Disarm(*this);
}

TimerWheel::TimerWheel(runtime::MonoTime origin, runtime::Duration slot) : origin_(origin), width_(slot) {}

TimerWheel::~TimerWheel() {
  for (auto& l : lists_) {
    for (Timer* t = l.head; t != nullptr;) {
      Timer* next = t->next_;
      // Cleared so that a timer outliving the wheel does not reach back into it from its
      // destructor.
      t->wheel_ = nullptr;
      t->prev_ = t->next_ = nullptr;
      t = next;
    }
    l = {};
  }
  running_ = {};
}

uint64_t TimerWheel::SlotIndex(runtime::MonoTime t) const {
  if (t <= origin_) return 0;
  // Rounds down: with 1 ms slots, a timer due at 5.7 ms goes in slot 5, which Expire runs once 6
  // ms is reached, hence never early.
  return uint64_t((t - origin_) / width_);
}

runtime::MonoTime TimerWheel::SlotEnd(uint64_t index) const { return origin_ + width_ * int64_t(index + 1); }

TimerWheel::List& TimerWheel::ListOf(size_t list) { return list == kRunning ? running_ : lists_[list]; }

void TimerWheel::Link(Timer& t, size_t list) {
  List& l = ListOf(list);
  t.wheel_ = this;
  t.list_ = list;
  t.prev_ = l.tail;
  t.next_ = nullptr;
  if (l.tail != nullptr) {
    l.tail->next_ = &t;
  } else {
    l.head = &t;
  }
  l.tail = &t;
  if (list < kSlots) used_[list / 64] |= uint64_t(1) << (list % 64);
  count_++;
}

void TimerWheel::Unlink(Timer& t) {
  List& l = ListOf(t.list_);
  if (t.prev_ != nullptr) {
    t.prev_->next_ = t.next_;
  } else {
    l.head = t.next_;
  }
  if (t.next_ != nullptr) {
    t.next_->prev_ = t.prev_;
  } else {
    l.tail = t.prev_;
  }
  if (t.list_ < kSlots && l.head == nullptr) used_[t.list_ / 64] &= ~(uint64_t(1) << (t.list_ % 64));
  t.prev_ = t.next_ = nullptr;
  t.wheel_ = nullptr;
  count_--;
}

void TimerWheel::Arm(Timer& t, runtime::MonoTime due) {
  if (t.wheel_ != nullptr) t.wheel_->Unlink(t);
  t.due_ = due;
  const uint64_t index = SlotIndex(due);
  if (index < cursor_) {
    Link(t, kReady);
  } else if (index - cursor_ >= kSlots) {
    // Beyond the span: the farthest slot, from which it is put back.
    Link(t, size_t((cursor_ + kSlots - 1) % kSlots));
  } else {
    Link(t, size_t(index % kSlots));
  }
}

void TimerWheel::Disarm(Timer& t) {
  if (t.wheel_ == this) Unlink(t);
}

std::optional<uint64_t> TimerWheel::FirstUsed() const {
  const size_t start = size_t(cursor_ % kSlots);
  for (size_t step = 0; step <= kSlots / 64; step++) {
    const size_t word = (start / 64 + step) % (kSlots / 64);
    uint64_t bits = used_[word];
    if (step == 0) bits &= ~uint64_t(0) << (start % 64);
    // The starting word is visited twice: first for bits from the cursor on, last for those before
    // it, which belong to the next lap.
    if (step == kSlots / 64) bits &= (start % 64) ? ~(~uint64_t(0) << (start % 64)) : 0;
    if (bits == 0) continue;
    const size_t pos = word * 64 + size_t(std::countr_zero(bits));
    // With cursor_ at 1000, a bit at position 5 means absolute slot 1029.
    return cursor_ + (pos + kSlots - start) % kSlots;
  }
  return std::nullopt;
}

size_t TimerWheel::RunList(size_t list, runtime::MonoTime now) {
  // The list moves aside whole: what its callbacks arm goes elsewhere.
  List& from = lists_[list];
  running_ = from;
  from = {};
  if (list < kSlots) used_[list / 64] &= ~(uint64_t(1) << (list % 64));
  // Unlink finds the list's head and tail through list_, so this must be done before a callback
  // can disarm a neighbour.
  for (Timer* t = running_.head; t != nullptr; t = t->next_) t->list_ = kRunning;
  size_t ran = 0;
  // The head is read afresh each time, as a callback may have unlinked any of the rest. Callbacks
  // must not call Expire, since running_ holds one list at a time.
  while (Timer* t = running_.head) {
    Unlink(*t);
    if (t->due_ > now) {
      Arm(*t, t->due_);  // placed beyond the span, or its slot came early
      continue;
    }
    ran++;
    runs_++;
    if (t->fn_) t->fn_();
  }
  return ran;
}

size_t TimerWheel::Expire(runtime::MonoTime now) {
  size_t ran = 0;
  if (lists_[kReady].head != nullptr) ran += RunList(kReady, now);
  const uint64_t end = SlotIndex(now);
  while (cursor_ < end) {
    auto next = FirstUsed();
    if (!next || *next >= end) {
      cursor_ = end;
      break;
    }
    // Moved on before the callbacks, so a timer they arm for this slot goes to the ready list and
    // waits for the next Expire.
    cursor_ = *next + 1;
    ran += RunList(size_t(*next % kSlots), now);
  }
  return ran;
}

std::optional<runtime::MonoTime> TimerWheel::NextWake() const {
  if (lists_[kReady].head != nullptr) return origin_;
  auto next = FirstUsed();
  if (!next) return std::nullopt;
  return SlotEnd(*next);
}

}  // namespace velkor::common::ioloop
