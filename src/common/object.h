// Object: the common root of everything that can sit in a chain of wrapped
// connections, readers and writers. It is inherited virtually by the few
// "thing" contracts (reader, writer, closer, connections) so that a class
// offering several of them still has one root; capability interfaces (small
// mixins such as CloseGuard) have no base at all and are found with Cast.
#pragma once

#include "common/exceptions/error.h"

namespace velkor::common {

class Object {
 public:
  virtual ~Object() = default;
};

class Closer : public virtual Object {
 public:
  // Idempotent: closing twice returns ErrNetClosed or nothing, never crashes.
  virtual Error Close() = 0;
};

}  // namespace velkor::common
