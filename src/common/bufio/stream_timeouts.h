// A two-way stream's time-outs: the idle one, and the half-close one that
// holds once one direction has ended.
#pragma once

#include "runtime/clock.h"

namespace velkor::common::bufio {

// Zero: no limit of that kind.
struct StreamTimeouts {
  runtime::Duration idle{};
  runtime::Duration half_close{};
  bool Any() const { return idle > runtime::Duration::zero() || half_close > runtime::Duration::zero(); }
  // What holds with `ended` directions ended: the half-close limit after
  // one, else (or when it is zero) the idle one.
  runtime::Duration After(int ended) const {
    return ended > 0 && half_close > runtime::Duration::zero() ? half_close : idle;
  }
};

}  // namespace velkor::common::bufio
