/*
 * Does route arithmetic by turning addresses into integers, prefixes into closed ranges, and the
 * ranges left after exclusion back into the fewest aligned prefixes. The route list is built per
 * family on top of that subtraction; the gateway choice uses the same integers to step to a
 * neighbouring address. Integers carry no family, so callers keep IPv4 and IPv6 apart. Interface
 * naming stands alone and picks a number above those already taken.
 */
#include "tun/options/options.h"

#include <algorithm>

#include "common/control/platform.h"
#include "common/exceptions/exceptions.h"

namespace velkor::tun::options {

namespace exceptions = common::exceptions;

namespace {

using U128 = unsigned __int128;

U128 ToInt(const netip::Addr& a) {
  U128 v = 0;
  for (uint8_t b : a.AsSlice()) v = v << 8 | b;
  return v;
}

netip::Addr FromInt(U128 v, bool v4) {
  if (v4) {
    return netip::Addr::V4(static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                           static_cast<uint8_t>(v));
  }
  std::array<uint8_t, 16> b;
  for (int i = 15; i >= 0; i--, v >>= 8) b[i] = static_cast<uint8_t>(v);
  return netip::Addr::From16(b);
}

// The 128 case is separate because shifting a 128-bit value by its full width is undefined.
U128 Max(int bits) { return bits == 128 ? ~U128(0) : (U128(1) << bits) - 1; }

struct Range {
  U128 first, last;
};

Range RangeOf(const netip::Prefix& p) {
  int bits = p.GetAddr().BitLen();
  U128 host = p.Bits() == bits ? 0 : Max(bits - p.Bits());
  U128 first = ToInt(p.Masked().GetAddr());
  return {first, first | host};
}

// Returns sorted, disjoint ranges. Touching ones join too, so two neighbouring /25s can later come
// out as one /24.
std::vector<Range> Merge(std::vector<Range> rs) {
  std::sort(rs.begin(), rs.end(), [](const Range& a, const Range& b) { return a.first < b.first; });
  std::vector<Range> out;
  for (const auto& r : rs) {
    // The all-ones test comes first, since last + 1 would wrap to zero there.
    if (!out.empty() && (out.back().last == ~U128(0) || r.first <= out.back().last + 1)) {
      // A range nested in the previous one must not shorten it, hence the max.
      out.back().last = std::max(out.back().last, r.last);
    } else {
      out.push_back(r);
    }
  }
  return out;
}

}  // namespace

// Base and exclude must be of one family: the output family is taken from the base alone. An empty
// base gives an empty result, and one invalid prefix fails the whole call.
Result<std::vector<netip::Prefix>> ExcludePrefixes(const std::vector<netip::Prefix>& base,
                                                   const std::vector<netip::Prefix>& exclude) {
  std::vector<Range> in, out;
  bool v4 = true;
  for (const auto& p : base) {
    if (!p.IsValid()) return exceptions::New("invalid prefix ", p.String());
    v4 = p.GetAddr().Is4();
    in.push_back(RangeOf(p));
  }
  for (const auto& p : exclude) {
    if (!p.IsValid()) return exceptions::New("invalid prefix ", p.String());
    out.push_back(RangeOf(p));
  }
  std::vector<Range> set = Merge(in);
  for (const Range& x : Merge(out)) {
    std::vector<Range> next;
    for (const Range& r : set) {
      if (x.last < r.first || x.first > r.last) {
        next.push_back(r);
        continue;
      }
      // Up to two pieces survive, one on each side of the cut. The strict comparisons also keep
      // x.first - 1 and x.last + 1 from wrapping.
      if (x.first > r.first) next.push_back({r.first, x.first - 1});
      if (x.last < r.last) next.push_back({x.last + 1, r.last});
    }
    set = std::move(next);
  }
  int bits = v4 ? 32 : 128;
  std::vector<netip::Prefix> prefixes;
  for (const Range& r : set) {
    U128 start = r.first;
    for (;;) {
      // The largest aligned block at start that ends within the range.
      int k = 0;
      while (k < bits && (start & (U128(1) << k)) == 0 && start + Max(k + 1) <= r.last && start + Max(k + 1) >= start) k++;
      prefixes.emplace_back(FromInt(start, v4), bits - k);
      U128 end = start + Max(k);
      // Leaves before end + 1 could wrap at the last IPv6 address.
      if (end >= r.last) break;
      start = end + 1;
    }
  }
  return prefixes;
}

bool HasNextAddress(const netip::Prefix& prefix, uint64_t count) {
  if (!prefix.IsValid()) return false;
  int bits = prefix.GetAddr().BitLen();
  U128 v = ToInt(prefix.GetAddr());
  // Compares by subtraction, as v + count could wrap for IPv6.
  if (Max(bits) - v < count) return false;  // past the family's last address
  U128 next = v + count;
  Range r = RangeOf(prefix);
  return next >= r.first && next <= r.last;
}

namespace {
netip::Addr Gateway(const std::optional<netip::Addr>& explicitGateway, const std::vector<netip::Prefix>& addresses,
                    bool interfaceScope, netip::Addr unspecified) {
  if (explicitGateway && explicitGateway->IsValid()) return *explicitGateway;
  if (addresses.empty() || interfaceScope) return unspecified;
  const netip::Prefix& p = addresses.front();
  if (HasNextAddress(p, 1)) return FromInt(ToInt(p.GetAddr()) + 1, p.GetAddr().Is4());
  return p.GetAddr();
}
}  // namespace

netip::Addr Options::Inet4GatewayAddr() const {
  return Gateway(Inet4Gateway, Inet4Address, InterfaceScope, netip::Addr::IPv4Unspecified());
}
netip::Addr Options::Inet6GatewayAddr() const {
  return Gateway(Inet6Gateway, Inet6Address, InterfaceScope, netip::Addr::IPv6Unspecified());
}

Result<std::vector<netip::Prefix>> Options::BuildAutoRouteRanges(bool) const {
  std::vector<netip::Prefix> ranges;
  struct Family {
    const std::vector<netip::Prefix>& addresses;
    const std::vector<netip::Prefix>& routes;
    const std::vector<netip::Prefix>& excludes;
    const char* all;
    const char* message;
  };
  for (const Family& f : {Family{Inet4Address, Inet4RouteAddress, Inet4RouteExcludeAddress, "0.0.0.0/0", "build IPv4 route address"},
                          Family{Inet6Address, Inet6RouteAddress, Inet6RouteExcludeAddress, "::/0", "build IPv6 route address"}}) {
    // A family without an interface address gets no routes, even if some are configured.
    if (f.addresses.empty()) continue;
    std::vector<netip::Prefix> base = f.routes.empty() ? std::vector<netip::Prefix>{*netip::ParsePrefix(f.all)} : f.routes;
    // Without excludes the routes pass through in their given order, neither merged nor masked.
    if (f.excludes.empty()) {
      ranges.insert(ranges.end(), base.begin(), base.end());
      continue;
    }
    auto set = ExcludePrefixes(base, f.excludes);
    if (!set.Ok()) return exceptions::Cause(set.Err(), f.message);
    ranges.insert(ranges.end(), set->begin(), set->end());
  }
  return ranges;
}

// Takes the highest used number plus one and leaves gaps unfilled: tun0 and tun7 give tun8.
std::string CalculateInterfaceNameFrom(std::string base, const std::vector<std::string>& names) {
  if (base.empty()) base = "tun";
  int index = 0;
  for (const auto& name : names) {
    if (name.rfind(base, 0) != 0) continue;
    std::string rest = name.substr(base.size());
    // A signed decimal of at most 16 bits, sign allowed.
    size_t i = 0;
    bool negative = false;
    if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) negative = rest[0] == '-', i = 1;
    // The length cap keeps v far from overflow; the 16-bit check below does the exact limit.
    if (i == rest.size() || rest.size() - i > 6) continue;
    long v = 0;
    bool ok = true;
    for (; i < rest.size(); i++) {
      if (rest[i] < '0' || rest[i] > '9') {
        ok = false;
        break;
      }
      v = v * 10 + (rest[i] - '0');
    }
    if (negative) v = -v;
    if (!ok || v < -32768 || v > 32767) continue;
    if (v >= index) index = static_cast<int>(v) + 1;
  }
  return base + std::to_string(index);
}

std::string CalculateInterfaceName(std::string base) {
  if (base.empty()) base = "tun";
  auto list = common::control::platform::Interfaces();
  // If the interfaces can't be listed, the bare base is returned with no number.
  if (!list.Ok()) return base;
  std::vector<std::string> names;
  for (const auto& i : *list) names.push_back(i.Name);
  return CalculateInterfaceNameFrom(std::move(base), names);
}

}  // namespace velkor::tun::options
