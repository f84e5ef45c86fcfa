/*
 * Keeps one set of constructors behind a mutex; readers get their own copy, so a later
 * registration does not change it.
 */
#include "engine/constructors.h"

#include <mutex>

namespace velkor::engine {

namespace {
std::mutex mu;
Constructors& registered() {
  static Constructors c;
  return c;
}
}  // namespace

void RegisterConstructors(Constructors constructors) {
  std::lock_guard lock(mu);
  registered() = std::move(constructors);
}

Constructors RegisteredConstructors() {
  std::lock_guard lock(mu);
  return registered();
}

}  // namespace velkor::engine
