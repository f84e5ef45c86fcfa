// Builds small tables in the file format for tests and fuzz seeds.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace velkor::vkgeo::testing {

// Build pads a shorter country with zero bytes and ignores what follows the second.
struct Record {
  std::string Country;  // two bytes
  float Latitude = 0, Longitude = 0;
};
struct Range {
  uint32_t First, Size, Record;
};
// Written as given: host bits and lengths above 128 go through, so tests can build irregular
// tables.
struct Prefix {
  std::array<uint8_t, 16> Address;
  uint8_t Bits;
  uint32_t Record;
};

// Lowest byte first, so 0x0A000200 in width 4 becomes 00 02 00 0A.
inline void Put(std::vector<uint8_t>& out, uint64_t v, int width) {
  for (int i = 0; i < width; i++) out.push_back(uint8_t(v >> (8 * i)));
}

inline uint64_t BigEndian64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = v << 8 | p[i];
  return v;
}

// Records right behind the header, then the IPv4 section, then the IPv6 one.
inline std::vector<uint8_t> Build(const std::vector<Record>& records, const std::vector<Range>& ranges,
                                  const std::vector<Prefix>& prefixes, uint16_t version = 1) {
  // Each section opens with a 4-byte count. One record and one range give off_v4 = 64 + 4 + 10 =
  // 78 and off_v6 = 78 + 4 + 12 = 94.
  uint64_t off_records = 64;
  uint64_t off_v4 = off_records + 4 + 10 * records.size();
  uint64_t off_v6 = off_v4 + 4 + 12 * ranges.size();
  std::vector<uint8_t> out{'V', 'K', 'G', 'I'};
  Put(out, version, 2);
  Put(out, 0, 2);
  Put(out, 0, 8);
  Put(out, off_records, 8);
  Put(out, off_v4, 8);
  Put(out, off_v6, 8);
  Put(out, 0, 4);
  Put(out, records.size(), 4);
  out.resize(64, 0);
  // The same count as in the header; the reader checks ids against the header's.
  Put(out, records.size(), 4);
  for (const auto& r : records) {
    out.push_back(uint8_t(r.Country.size() > 0 ? r.Country[0] : 0));
    out.push_back(uint8_t(r.Country.size() > 1 ? r.Country[1] : 0));
    uint32_t lat, lon;
    std::memcpy(&lat, &r.Latitude, 4);
    std::memcpy(&lon, &r.Longitude, 4);
    Put(out, lat, 4);
    Put(out, lon, 4);
  }
  Put(out, ranges.size(), 4);
  for (const auto& r : ranges) {
    Put(out, r.First, 4);
    Put(out, r.Size, 4);
    Put(out, r.Record, 4);
  }
  Put(out, prefixes.size(), 4);
  for (const auto& p : prefixes) {
    // The address is in network order but the file holds each half as a little-endian number, so
    // 20 01 0d b8 followed by zeros is stored as 00 00 00 00 b8 0d 01 20.
    Put(out, BigEndian64(p.Address.data()), 8);
    Put(out, BigEndian64(p.Address.data() + 8), 8);
    out.push_back(p.Bits);
    Put(out, p.Record, 4);
  }
  return out;
}

}  // namespace velkor::vkgeo::testing
