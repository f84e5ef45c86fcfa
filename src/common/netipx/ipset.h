// IPSet: an immutable set of IP addresses kept as sorted, disjoint, merged
// ranges per family, asked with a binary search. Built once with an
// IPSetBuilder (prefixes, single addresses and ranges in any order and
// overlap), then shared read-only by any number of tasks.
//
// IPv4 and IPv6 are separate families: an IPv4-mapped IPv6 address is an
// IPv6 address here, as in netip::Prefix::Contains. Zones are ignored.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/exceptions/error.h"
#include "common/netip/addr.h"

namespace velkor::common::netipx {

using netip::Addr;
using netip::Prefix;

// An inclusive range of one family.
struct IPRange {
  Addr From;
  Addr To;
  bool operator==(const IPRange&) const = default;
  // "1.2.3.4-1.2.3.9"
  std::string String() const;
};

class IPSet {
 public:
  IPSet() = default;

  bool Contains(const Addr& ip) const;
  bool ContainsPrefix(const Prefix& prefix) const;
  bool Empty() const { return v4_.empty() && v6_.empty(); }
  // The merged ranges, IPv4 first, each family ascending.
  std::vector<IPRange> Ranges() const;
  // The smallest list of prefixes that covers exactly the set.
  std::vector<Prefix> Prefixes() const;

  bool operator==(const IPSet&) const = default;

 private:
  friend class IPSetBuilder;
  struct Range4 {
    uint32_t from, to;
    bool operator==(const Range4&) const = default;
  };
  struct Range6 {
    unsigned __int128 from, to;
    bool operator==(const Range6&) const = default;
  };
  std::vector<Range4> v4_;
  std::vector<Range6> v6_;
};

class IPSetBuilder {
 public:
  void Add(const Addr& ip);
  // The whole network of the prefix: host bits are ignored.
  void AddPrefix(const Prefix& prefix);
  // From and To must be of one family with From <= To.
  void AddRange(const IPRange& range);
  void AddSet(const IPSet& set);
  // Merges everything added; the first invalid input is the error
  // ("invalid address", "invalid prefix " + text, "invalid range " + text).
  Result<IPSet> Build() const;

 private:
  void Fail(std::string message);
  std::vector<IPSet::Range4> v4_;
  std::vector<IPSet::Range6> v6_;
  std::string error_;
};

}  // namespace velkor::common::netipx
