// Base of the header views: a byte range the caller owns, with big-endian
// field access. Every access is checked against the range; reaching past it
// is a programming error (callers validate outside input with IsValid and
// length checks first), so no view ever reads or writes outside the buffer.
#pragma once

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <span>

#include "common/exceptions/error.h"
#include "common/netip/addr.h"
#include "tun/internal/gtcpip/address.h"

namespace velkor::tun::internal::gtcpip::header {

[[noreturn]] void OutOfRange(size_t offset, size_t count, size_t size);

class View {
 public:
  View() = default;
  explicit View(std::span<uint8_t> b) : b_(b) {}

  std::span<uint8_t> Bytes() const { return b_; }
  size_t Size() const { return b_.size(); }

 protected:
  std::span<uint8_t> Range(size_t off, size_t n) const {
    if (off > b_.size() || n > b_.size() - off) OutOfRange(off, n, b_.size());
    return b_.subspan(off, n);
  }
  uint8_t U8(size_t off) const { return Range(off, 1)[0]; }
  void PutU8(size_t off, uint8_t v) const { Range(off, 1)[0] = v; }
  uint16_t U16(size_t off) const {
    auto r = Range(off, 2);
    return static_cast<uint16_t>(r[0] << 8 | r[1]);
  }
  void PutU16(size_t off, uint16_t v) const {
    auto r = Range(off, 2);
    r[0] = static_cast<uint8_t>(v >> 8);
    r[1] = static_cast<uint8_t>(v);
  }
  uint32_t U32(size_t off) const {
    auto r = Range(off, 4);
    return uint32_t(r[0]) << 24 | uint32_t(r[1]) << 16 | uint32_t(r[2]) << 8 | r[3];
  }
  void PutU32(size_t off, uint32_t v) const {
    auto r = Range(off, 4);
    r[0] = static_cast<uint8_t>(v >> 24);
    r[1] = static_cast<uint8_t>(v >> 16);
    r[2] = static_cast<uint8_t>(v >> 8);
    r[3] = static_cast<uint8_t>(v);
  }
  void PutBytes(size_t off, std::span<const uint8_t> src) const {
    auto r = Range(off, src.size());
    if (!src.empty()) std::memmove(r.data(), src.data(), src.size());
  }

  void SetValue(size_t off, const common::netip::Addr& a, size_t max) const {
    if (!a.IsValid()) return;
    auto s = a.AsSlice();
    PutBytes(off, s.first(std::min(s.size(), max)));
  }

  std::span<uint8_t> b_;
};

// Top four bits of the first byte; -1 for an empty sequence.
inline int IPVersion(std::span<const uint8_t> b) { return b.empty() ? -1 : b[0] >> 4; }

}  // namespace velkor::tun::internal::gtcpip::header
