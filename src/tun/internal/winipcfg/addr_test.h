// Address and prefix literals shared by the tests.
#pragma once

#include "tun/internal/winipcfg/types.h"

namespace velkor::tun::internal::winipcfg::testing {

inline netip::Prefix P(const char* t) { return *netip::ParsePrefix(t); }
inline netip::Addr A(const char* t) { return *netip::ParseAddr(t); }

}  // namespace velkor::tun::internal::winipcfg::testing
