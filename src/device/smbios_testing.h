// Hand-made SMBIOS tables and dmidecode --dump-bin files for tests and seeds.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace velkor::device::testing {

// One structure: type, formatted bytes after the 4-byte header, strings.
// `length` overrides the formatted length byte when not 0.
inline std::vector<uint8_t> Struct(uint8_t type, std::vector<uint8_t> body, std::vector<std::string> strings,
                                   uint8_t length = 0) {
  std::vector<uint8_t> out{type, uint8_t(length ? length : 4 + body.size()), 0x34, 0x12};
  out.insert(out.end(), body.begin(), body.end());
  for (const auto& s : strings) {
    out.insert(out.end(), s.begin(), s.end());
    out.push_back(0);
  }
  if (strings.empty()) out.push_back(0);
  out.push_back(0);
  return out;
}

// System information; a length of 23 drops the UUID.
inline std::vector<uint8_t> Type1(const std::string& manufacturer, const std::string& product,
                                  const std::array<uint8_t, 16>& uuid, uint8_t length = 27) {
  std::vector<uint8_t> body{1, 2, 0, 0};
  body.insert(body.end(), uuid.begin(), uuid.end());
  body.insert(body.end(), {6, 0, 0});
  body.resize(length - 4);
  return Struct(1, body, {manufacturer, product});
}

// Baseboard information with a serial number (an empty one: no string).
inline std::vector<uint8_t> Type2(const std::string& serial) {
  std::vector<uint8_t> body{0, 0, 0, uint8_t(serial.empty() ? 0 : 1), 0, 0, 0, 0, 0, 0, 0};
  return Struct(2, body, serial.empty() ? std::vector<std::string>{} : std::vector<std::string>{serial});
}

inline std::vector<uint8_t> Table(const std::vector<std::vector<uint8_t>>& structs) {
  std::vector<uint8_t> out;
  for (const auto& s : structs) out.insert(out.end(), s.begin(), s.end());
  return out;
}

// A --dump-bin file: a 64-bit entry point at 0 pointing at the table at 32.
inline std::vector<uint8_t> Dump(const std::vector<uint8_t>& table, uint8_t major, uint8_t minor) {
  std::vector<uint8_t> out{'_', 'S', 'M', '3', '_', 0, 0x18, major, minor, 0, 1, 0};
  uint32_t len = uint32_t(table.size());
  for (int i = 0; i < 4; i++) out.push_back(uint8_t(len >> (8 * i)));
  out.push_back(32);
  out.resize(24, 0);
  uint8_t sum = 0;
  for (uint8_t b : out) sum = uint8_t(sum + b);
  out[5] = uint8_t(-sum);
  out.resize(32, 0);
  out.insert(out.end(), table.begin(), table.end());
  return out;
}

}  // namespace velkor::device::testing
