/*
 * Supplies fixed error values, a test for one of them, and an IPv4 broadcast address calculation.
 * Each error is built on its accessor's first call and kept, so callers share one object.
 */
#include "tun/tun_stack.h"

#include "common/exceptions/exceptions.h"

namespace velkor::tun {

namespace exceptions = common::exceptions;

const Error& ErrDropByRule() {
  static const Error err = exceptions::New("drop connections by rule");
  return err;
}

const Error& ErrNoInternetRoute() {
  static const Error err = exceptions::New("no route to internet");
  return err;
}

const Error& ErrStackUnavailable() {
  static const Error err = exceptions::New(
      "`system` and `mixed` stack are not available when `includeAllNetworks` is enabled. See "
      "https://velkor.dev/docs/tun-stacks#include-all-networks");
  return err;
}

bool IsDropByRule(const Error& err) { return err && exceptions::Is(err, ErrDropByRule()); }

// Only the first prefix counts; an empty list gives a default-constructed Addr.
common::netip::Addr BroadcastAddr(const std::vector<common::netip::Prefix>& inet4) {
  if (inet4.empty()) return {};
  const auto& p = inet4.front();
  auto a = p.Masked().GetAddr().As4();
  uint32_t v = uint32_t(a[0]) << 24 | uint32_t(a[1]) << 16 | uint32_t(a[2]) << 8 | a[3];
  int bits = p.Bits();
  // Shifting a 32-bit value by 32 is undefined, so /0 gets its mask separately.
  uint32_t mask = bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
  v |= ~mask;
  return common::netip::Addr::V4(uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v));
}

}  // namespace velkor::tun
