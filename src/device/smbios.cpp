// The SMBIOS side of the device hash: the raw firmware table (from sysfs,
// behind the header the Windows call gives) and its structure walk.
#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>

#include "device/device_internal.h"

namespace velkor::device {

namespace {

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A file that can't be opened reads as an empty vector, the same as an empty file, so callers test
// for emptiness and get no error.
std::vector<uint8_t> ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The top byte is widened before its shift, because 0x80 or more shifted by 24 would not fit a
// signed int.
uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// Version bytes of an entry point: major, minor, DMI revision.
std::array<uint8_t, 3> EntryVersion(const std::vector<uint8_t>& ep) {
  // Each size test comes before the compare and covers the highest index read, so a short or empty
  // entry point falls through to version 0, 0, 0.
  if (ep.size() >= 10 && std::equal(ep.begin(), ep.begin() + 5, "_SM3_")) return {ep[7], ep[8], ep[9]};
  if (ep.size() >= 0x1F && std::equal(ep.begin(), ep.begin() + 4, "_SM_")) return {ep[6], ep[7], ep[0x1E]};
  if (ep.size() >= 0x0F && std::equal(ep.begin(), ep.begin() + 5, "_DMI_")) {
    // One byte holds both numbers: 0x24 gives major 2 and minor 4.
    return {uint8_t(ep[0x0E] >> 4), uint8_t(ep[0x0E] & 15), 0};
  }
  return {0, 0, 0};
}

uint32_t AnswerRaw(const std::array<uint8_t, 3>& version, std::span<const uint8_t> table, uint8_t* buffer,
                   uint32_t size) {
  // The sum is taken in 64 bits so that a huge table can't wrap to a small size and pass the check
  // against the buffer.
  uint64_t need = 8 + uint64_t(table.size());
  if (need > UINT32_MAX) return 0;
  // A null or short buffer is left untouched and the needed size is returned: a table of 100 bytes
  // answers 108. ReadHardware uses this for its first call.
  if (size < need || !buffer) return uint32_t(need);
  buffer[0] = 0;  // calling method
  buffer[1] = version[0];
  buffer[2] = version[1];
  buffer[3] = version[2];
  uint32_t len = uint32_t(table.size());
  for (int i = 0; i < 4; i++) buffer[4 + i] = uint8_t(len >> (8 * i));
  std::copy(table.begin(), table.end(), buffer + 8);
  return uint32_t(need);
}

}  // namespace

uint32_t GetSystemFirmwareTable(uint32_t provider, uint32_t id, uint8_t* buffer, uint32_t size) {
  if (provider != kProviderRSMB) return 0;
  auto table = ReadFile("/sys/firmware/dmi/tables/DMI");
  if (table.empty()) return 0;
  // An unreadable entry point costs only the version bytes; the table is still returned.
  return AnswerRaw(EntryVersion(ReadFile("/sys/firmware/dmi/tables/smbios_entry_point")), table, buffer, size);
}

FirmwareTableFunc FirmwareTableFromDump(std::vector<uint8_t> dump) {
  // The closure owns the dump, so the function stays usable after the caller's vector is gone.
  return [dump = std::move(dump)](uint32_t provider, uint32_t, uint8_t* buffer, uint32_t size) -> uint32_t {
    // dmidecode writes the entry point at 0 and the table at 32.
    if (provider != kProviderRSMB || dump.size() <= 32) return 0;
    // With no known anchor the length stays 0, and the answer is a bare 8-byte header.
    uint64_t len = 0;
    if (std::equal(dump.begin(), dump.begin() + 5, "_SM3_")) {
      len = Le32(dump.data() + 0x0C);
    } else if (std::equal(dump.begin(), dump.begin() + 4, "_SM_")) {
      len = dump[0x16] | dump[0x17] << 8;
    } else if (std::equal(dump.begin(), dump.begin() + 5, "_DMI_")) {
      len = dump[0x06] | dump[0x07] << 8;
    }
    // The file's own length field is capped at what follows the first 32 bytes, which subspan
    // requires: a claim of 500 in a file of 132 bytes becomes 100.
    len = std::min<uint64_t>(len, dump.size() - 32);
    std::vector<uint8_t> ep(dump.begin(), dump.begin() + 32);
    return AnswerRaw(EntryVersion(ep), std::span<const uint8_t>(dump).subspan(32, len), buffer, size);
  };
}

HardwareInfo ReadHardware(const FirmwareTableFunc& table) {
  if (!table) return {};
  uint32_t need = table(kProviderRSMB, 0, nullptr, 0);
  if (need == 0) return {};
  std::vector<uint8_t> buf(need);
  uint32_t got = table(kProviderRSMB, 0, buf.data(), need);
  // The table may change between the two calls. A result above need means the buffer was too small
  // and nothing was filled in; below 8 there is no whole header to read.
  if (got == 0 || got > need || got < 8) return {};
  uint64_t len = std::min<uint64_t>(Le32(buf.data() + 4), got - 8);
  return ParseSMBIOS(std::span<const uint8_t>(buf).subspan(8, len));
}

std::string ValidUUID(std::span<const uint8_t, 16> bytes) {
  bool zero = std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0x00; });
  bool ones = std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0xFF; });
  if (zero || ones) return "";
  std::string out;
  // Bytes are written in table order, without swapping the little-endian leading fields, so the 32
  // digits can differ from the UUID other tools print.
  for (uint8_t b : bytes) {
    out += "0123456789abcdef"[b >> 4];
    out += "0123456789abcdef"[b & 15];
  }
  return out;
}

std::string ValidSerial(std::string_view text) {
  static const char* const kAbsent[] = {
      "",           "0",           "none",          "n/a",          "na",
      "default string", "to be filled by o.e.m.", "not applicable", "not specified", "system serial number",
      "baseboard serial number", "serial number", "123456789", "0123456789", "1234567890",
  };
  std::string_view s = TrimSpace(text);
  std::string lower = Lower(s);
  // The whole trimmed text must match, ignoring case, so a real serial that merely contains "none"
  // is kept.
  for (const char* absent : kAbsent) {
    if (lower == absent) return "";
  }
  // Rejects one ASCII character repeated throughout, such as "00000000" or "XXXX", while "0001"
  // passes.
  if (static_cast<unsigned char>(s[0]) < 0x80 && s.find_first_not_of(s[0]) == std::string_view::npos) return "";
  return std::string(s);
}

bool IsVirtualSMBIOS(std::string_view manufacturer, std::string_view product) {
  static const char* const kNames[] = {"vmware", "virtualbox", "innotek",     "qemu",   "kvm",
                                       "xen",    "parallels",  "bochs",       "bhyve",  "amazon ec2",
                                       "google compute engine", "openstack", "nutanix", "cloud hypervisor"};
  std::string m = Lower(manufacturer), p = Lower(product);
  for (const char* name : kNames) {
    if (m.find(name) != std::string::npos || p.find(name) != std::string::npos) return true;
  }
  // The maker's name alone would also match its physical machines, so the product must say virtual
  // too.
  return m.find("microsoft") != std::string::npos && p.find("virtual") != std::string::npos;
}

HardwareInfo ParseSMBIOS(std::span<const uint8_t> t) {
  HardwareInfo hw;
  size_t pos = 0;
  // pos never passes t.size(), since end is at most the table size, so this subtraction can't
  // wrap.
  while (t.size() - pos >= 4) {
    uint8_t type = t[pos], len = t[pos + 1];
    // A length below the header or past the table leaves no way to find the next structure, so the
    // walk ends with what it has so far.
    if (len < 4 || len > t.size() - pos) break;
    // The string set runs from the formatted part to the first pair of zeros.
    size_t start = pos + len, end = t.size();
    bool closed = false;
    for (size_t i = start; i + 1 < t.size(); i++) {
      if (t[i] == 0 && t[i + 1] == 0) {
        end = i + 2;
        closed = true;
        break;
      }
    }
    std::vector<std::string_view> strings;
    for (size_t i = start; i < end;) {
      size_t j = i;
      while (j < end && t[j] != 0) j++;
      // Empty pieces are skipped, so the closing zero adds no string: "AB", 0, "CD", 0, 0 gives
      // two strings.
      if (j > i) strings.emplace_back(reinterpret_cast<const char*>(t.data() + i), j - i);
      i = j + 1;
    }
    auto str = [&](size_t offset) -> std::string {
      // A field beyond the formatted length counts as absent. String numbers start at 1, and 0
      // means no string.
      if (offset >= len) return "";
      uint8_t n = t[pos + offset];
      if (n == 0 || n > strings.size()) return "";
      return std::string(TrimSpace(strings[n - 1]));
    };
    if (type == 1) {
      hw.manufacturer = str(4);
      hw.product = str(5);
      // The UUID fills offsets 8 to 23, hence the minimum length of 24.
      if (len >= 24) hw.systemUUID = ValidUUID(t.subspan(pos + 8).first<16>());
    } else if (type == 2 && hw.boardSerial.empty()) {
      hw.boardSerial = ValidSerial(str(7));
    } else if (type == 127) {
      break;
    }
    // An unclosed string set ran to the end of the table; its fields are used, but nothing can
    // follow it.
    if (!closed) break;
    pos = end;
  }
  return hw;
}

}  // namespace velkor::device
