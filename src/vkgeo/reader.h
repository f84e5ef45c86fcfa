// The built-in IP-to-country table format ("VKGI"): a 64-byte header, a
// country record section and one section each of IPv4 ranges and IPv6
// prefixes, all little-endian. The reader answers straight from the bytes.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "common/exceptions/error.h"
#include "common/netip/addr.h"

namespace velkor::vkgeo {

// A country code with the coordinates that stand for the country.
struct Geo {
  std::string Country;
  float Latitude = 0;
  float Longitude = 0;
};

struct Header {
  std::array<char, 4> Magic{};
  uint16_t Version = 0;
  uint16_t Reserved = 0;  // never read from the file
  uint64_t OffStrings = 0;
  uint64_t OffRecords = 0;
  uint64_t OffV4 = 0;
  uint64_t OffV6 = 0;
  uint32_t CountStrings = 0;
  uint32_t CountRecords = 0;
};

inline constexpr size_t kHeaderSize = 64;
inline constexpr size_t kRecordSize = 10;
inline constexpr size_t kRangeSize = 12;
inline constexpr size_t kPrefixSize = 21;

class Reader {
 public:
  // "unexpected EOF", "invalid vkgeo file" or "unsupported vkgeo version".
  // The reader refers to `data`, which must outlive it unchanged.
  static Result<Reader> FromBytes(std::span<const uint8_t> data);

  vkgeo::Header Header() const { return header_; }
  // Null with no error when no entry holds the address.
  Result<std::shared_ptr<const Geo>> Lookup(const common::netip::Addr& address) const;

  // The IPv6 search as a pass in file order, first match wins; Lookup gives
  // the same answers (exposed for the tests and the benchmark).
  Result<std::shared_ptr<const Geo>> LookupV6Linear(const std::array<uint8_t, 16>& address) const;

 private:
  Reader(std::span<const uint8_t> data, const vkgeo::Header& header);
  Result<std::shared_ptr<const Geo>> LookupV4(uint32_t x) const;
  Result<std::shared_ptr<const Geo>> LookupV6(const std::array<uint8_t, 16>& address) const;
  Result<std::shared_ptr<const Geo>> ReadRecord(uint32_t id) const;
  bool V6Searchable() const;

  std::span<const uint8_t> data_;
  vkgeo::Header header_;
  // Set by one pass at the first IPv6 lookup: the section lies wholly inside
  // the data, in ascending order, without overlap or stray host bits, so a
  // binary search finds the one entry the linear pass would.
  struct V6Order {
    std::once_flag once;
    bool sorted = false;
  };
  std::shared_ptr<V6Order> v6_order_;
};

}  // namespace velkor::vkgeo
