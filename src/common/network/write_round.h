// A round of writes on one task: a writer that can send many datagrams in
// one call (sendmmsg) holds the ones made inside the round and sends them
// together when the round ends, so a task that handles many replies in a
// row (the shared download poller) pays one send call, not one each.
// Outside a round nothing is held.
#pragma once

#include <functional>
#include <vector>

namespace velkor::common::network {

class WriteRound {
 public:
  WriteRound() : outer_(current()) {
    if (!outer_) current() = this;
  }
  ~WriteRound() {
    if (outer_) return;
    // A flush may write again: those go out at once, no round open.
    current() = nullptr;
    for (size_t i = 0; i < ends_.size(); i++) ends_[i]();
  }
  WriteRound(const WriteRound&) = delete;
  WriteRound& operator=(const WriteRound&) = delete;

  // The outermost round open on this task, if any.
  static WriteRound* Open() { return current(); }
  // Runs end once when the round ends, on this task.
  void AtEnd(std::function<void()> end) { ends_.push_back(std::move(end)); }

 private:
  static WriteRound*& current() {
    thread_local WriteRound* open = nullptr;
    return open;
  }
  WriteRound* const outer_;
  std::vector<std::function<void()>> ends_;
};

}  // namespace velkor::common::network
