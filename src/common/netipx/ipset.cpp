/*
 * Builds sets of addresses and looks addresses up in them. The builder turns each address, prefix
 * or range into an inclusive pair of integers, kept apart by family, and Build sorts and merges
 * the pairs. Lookups are binary searches that rely on this sorted, disjoint form. Ranges and
 * Prefixes turn the integers back into addresses.
 */
#include "common/netipx/ipset.h"

#include <algorithm>
#include <functional>

#include "common/exceptions/exceptions.h"

namespace velkor::common::netipx {

namespace {

using U128 = unsigned __int128;

uint32_t Value4(const Addr& a) {
  auto b = a.As4();
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

U128 Value6(const Addr& a) {
  U128 v = 0;
  for (uint8_t b : a.As16()) v = v << 8 | b;
  return v;
}

Addr Addr4(uint32_t v) { return Addr::V4(uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)); }

Addr Addr6(U128 v) {
  std::array<uint8_t, 16> b{};
  for (int i = 15; i >= 0; i--) {
    b[i] = uint8_t(v);
    v >>= 8;
  }
  return Addr::From16(b);
}

// Sorts and merges touching or overlapping ranges; a range ending at the
// family's maximum never wraps.
template <class R>
std::vector<R> Merge(std::vector<R> in) {
  std::sort(in.begin(), in.end(), [](const R& a, const R& b) { return a.from < b.from; });
  std::vector<R> out;
  for (const R& r : in) {
    // [1,5] and [6,9] touch, as 6 - 1 is 5, and become [1,9]. If r.from is 0 the subtraction
    // wraps, but then the first test has already matched.
    if (!out.empty() && (r.from <= out.back().to || r.from - 1 == out.back().to)) {
      // A range lying inside the previous one ends earlier, so the larger end must win.
      out.back().to = std::max(out.back().to, r.to);
    } else {
      out.push_back(r);
    }
  }
  return out;
}

template <class R, class V>
bool Find(const std::vector<R>& ranges, V v) {
  // The last range starting at or below v.
  auto it = std::upper_bound(ranges.begin(), ranges.end(), v, [](V x, const R& r) { return x < r.from; });
  if (it == ranges.begin()) return false;
  --it;
  return v <= it->to;
}

// Touching ranges were merged, so a fully covered span lies within a single range.
template <class R, class V>
bool FindRange(const std::vector<R>& ranges, V from, V to) {
  auto it = std::upper_bound(ranges.begin(), ranges.end(), from, [](V x, const R& r) { return x < r.from; });
  if (it == ranges.begin()) return false;
  --it;
  return to <= it->to;
}

// Host mask of a prefix of `bits` within `width` bits.
template <class V>
V HostMask(int bits, int width) {
  // Both ends are handled apart, since shifting by the full width is undefined.
  if (bits >= width) return 0;
  if (bits <= 0) return ~V(0);
  return (V(1) << (width - bits)) - 1;
}

// Appends the minimal prefixes covering [from, to].
template <class V>
void Cover(V from, V to, int width, const std::function<Addr(V)>& make, std::vector<Prefix>& out) {
  while (true) {
    // Largest aligned block starting at `from` that stays within `to`.
    int bits = width;
    // Doubles the block while `from` is aligned to it and its end stays within `to`. IPv4 values 1
    // to 6 give 1/32, 2/31, 4/31 and 6/32.
    while (bits > 0) {
      V mask = HostMask<V>(bits - 1, width);
      if ((from & mask) != 0 || (from | mask) > to) break;
      bits--;
    }
    out.emplace_back(make(from), bits);
    V last = from | HostMask<V>(bits, width);
    // Must return before the + 1, which would wrap to 0 at the family's maximum and never finish.
    if (last >= to) return;
    from = last + 1;
  }
}

}  // namespace

std::string IPRange::String() const { return From.String() + "-" + To.String(); }

// Zones play no part, so fe80::1%eth0 is found by its bytes. A mapped address is looked up among
// the IPv6 ranges.
bool IPSet::Contains(const Addr& ip) const {
  if (ip.Is4()) return Find(v4_, Value4(ip));
  if (ip.Is6()) return Find(v6_, Value6(ip));
  return false;
}

bool IPSet::ContainsPrefix(const Prefix& prefix) const {
  if (!prefix.IsValid()) return false;
  Addr a = prefix.Masked().GetAddr();
  if (a.Is4()) {
    uint32_t from = Value4(a);
    return FindRange(v4_, from, from | HostMask<uint32_t>(prefix.Bits(), 32));
  }
  U128 from = Value6(a);
  return FindRange(v6_, from, from | HostMask<U128>(prefix.Bits(), 128));
}

std::vector<IPRange> IPSet::Ranges() const {
  std::vector<IPRange> out;
  out.reserve(v4_.size() + v6_.size());
  for (const auto& r : v4_) out.push_back({Addr4(r.from), Addr4(r.to)});
  for (const auto& r : v6_) out.push_back({Addr6(r.from), Addr6(r.to)});
  return out;
}

std::vector<Prefix> IPSet::Prefixes() const {
  std::vector<Prefix> out;
  for (const auto& r : v4_) Cover<uint32_t>(r.from, r.to, 32, Addr4, out);
  for (const auto& r : v6_) Cover<U128>(r.from, r.to, 128, Addr6, out);
  return out;
}

void IPSetBuilder::Fail(std::string message) {
  // Keeps the first message only. Later additions are still collected, but Build will refuse them
  // all.
  if (error_.empty()) error_ = std::move(message);
}

void IPSetBuilder::Add(const Addr& ip) {
  if (!ip.IsValid()) return Fail("invalid address");
  AddPrefix(Prefix(ip.WithZone(""), ip.BitLen()));
}

void IPSetBuilder::AddPrefix(const Prefix& prefix) {
  if (!prefix.IsValid()) return Fail("invalid prefix " + prefix.String());
  Addr a = prefix.Masked().GetAddr();
  if (a.Is4()) {
    uint32_t from = Value4(a);
    v4_.push_back({from, from | HostMask<uint32_t>(prefix.Bits(), 32)});
  } else {
    U128 from = Value6(a);
    v6_.push_back({from, from | HostMask<U128>(prefix.Bits(), 128)});
  }
}

void IPSetBuilder::AddRange(const IPRange& range) {
  // Zones go first, or their text would take part in the `to < from` comparison.
  Addr from = range.From.WithZone(""), to = range.To.WithZone("");
  if (!from.IsValid() || !to.IsValid() || from.Is4() != to.Is4() || to < from) {
    return Fail("invalid range " + range.String());
  }
  if (from.Is4()) {
    v4_.push_back({Value4(from), Value4(to)});
  } else {
    v6_.push_back({Value6(from), Value6(to)});
  }
}

// The copied ranges may overlap those already here; Build merges them.
void IPSetBuilder::AddSet(const IPSet& set) {
  v4_.insert(v4_.end(), set.v4_.begin(), set.v4_.end());
  v6_.insert(v6_.end(), set.v6_.begin(), set.v6_.end());
}

// Works on copies, so the builder can take more entries and build again.
Result<IPSet> IPSetBuilder::Build() const {
  if (!error_.empty()) return exceptions::New(error_);
  IPSet set;
  set.v4_ = Merge(v4_);
  set.v6_ = Merge(v6_);
  return set;
}

}  // namespace velkor::common::netipx
