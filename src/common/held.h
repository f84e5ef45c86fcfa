// A pointer that keeps something else alive beside what it points at.
#pragma once

#include <memory>

namespace velkor::common {

// A pointer to what p points at whose own copies also keep `hold`: when the
// last of them goes, p's reference and hold go with it (a place in a quota,
// a slot of a listener). Copies made by the object itself (shared_from_this)
// keep the object only.
template <class T>
std::shared_ptr<T> Holding(std::shared_ptr<T> p, std::shared_ptr<void> hold) {
  struct Release {
    std::shared_ptr<T> p;
    std::shared_ptr<void> hold;
    void operator()(T*) {
      p.reset();
      hold.reset();
    }
  };
  T* raw = p.get();
  return std::shared_ptr<T>(raw, Release{std::move(p), std::move(hold)});
}

}  // namespace velkor::common
