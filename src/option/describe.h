// Helpers for the JSONDescribe functions of the option records. Records
// that embed a shared record inherit it, so its fields are named directly
// (as the embedding language would promote them); the embedded record's key
// list is written once, as a template over the outer record.
#pragma once

#include "json/json.h"

namespace velkor::option::internal {

// A member of a base record as a member of the outer record T.
template <class T, class B, class F>
F T::*As(F B::*member) {
  return static_cast<F T::*>(member);
}

}  // namespace velkor::option::internal
