// IP addresses and prefixes in option records, and HTTP header maps.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/netip/addr.h"
#include "json/badoption/listable.h"

namespace velkor::json::badoption {

struct Addr {
  common::netip::Addr addr;  // may carry a zone
  Error UnmarshalJSON(std::string_view raw);
  Result<std::string> MarshalJSON() const;
  bool operator==(const Addr&) const = default;
};

// Address and length; host bits are kept as written.
struct Prefix {
  common::netip::Prefix prefix;
  Error UnmarshalJSON(std::string_view raw);
  Result<std::string> MarshalJSON() const;
  bool operator==(const Prefix&) const = default;
};

// A prefix that may also be written as a bare address (its full length).
struct Prefixable {
  common::netip::Prefix prefix;
  Error UnmarshalJSON(std::string_view raw);
  Result<std::string> MarshalJSON() const;
  bool operator==(const Prefixable&) const = default;
};

// The held value, or the default when the option is absent.
common::netip::Addr Build(const std::optional<Addr>& a, common::netip::Addr def);
common::netip::Prefix Build(const std::optional<Prefix>& p, common::netip::Prefix def);
common::netip::Prefix Build(const std::optional<Prefixable>& p, common::netip::Prefix def);

using HTTPHeader = std::map<std::string, Listable<std::string>>;
// Values under canonical header names (content-type -> Content-Type); names
// that are not header tokens stay as written.
std::map<std::string, std::vector<std::string>> BuildHeader(const HTTPHeader& h);
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace velkor::json::badoption
