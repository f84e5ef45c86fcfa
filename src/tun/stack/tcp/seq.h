// Sequence-number arithmetic modulo 2^32 (serial number comparison).
#pragma once

#include <cstdint>

namespace velkor::tun::stack::tcp {

using Seq = uint32_t;

inline bool SeqLT(Seq a, Seq b) { return static_cast<int32_t>(a - b) < 0; }
inline bool SeqLE(Seq a, Seq b) { return static_cast<int32_t>(a - b) <= 0; }
inline bool SeqGT(Seq a, Seq b) { return static_cast<int32_t>(a - b) > 0; }
inline bool SeqGE(Seq a, Seq b) { return static_cast<int32_t>(a - b) >= 0; }
inline Seq SeqMax(Seq a, Seq b) { return SeqGT(a, b) ? a : b; }
inline Seq SeqMin(Seq a, Seq b) { return SeqLT(a, b) ? a : b; }
// Whether s lies in [lo, lo + len).
inline bool SeqInWindow(Seq s, Seq lo, uint32_t len) { return s - lo < len; }

}  // namespace velkor::tun::stack::tcp
