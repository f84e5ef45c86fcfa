/*
 * Turns a Windows adapter's device name into a readable one: a fixed text for WAN adapters,
 * otherwise the name from the adapter's registry key, or the bare device name when that read
 * fails.
 */
#include <string>

#include "filterapi/filterapi.h"

namespace velkor::filterapi {

// The low byte holds the major version and the next one the minor. Version 6.1 gives false; 6.2,
// 6.3 and 10.0 give true.
bool IsWindows10OrGreater() {
  uint32_t v = system::GetVersion();
  uint32_t major = v & 0xFF, minor = (v >> 8) & 0xFF;
  return major > 6 || (major == 6 && minor > 1);
}

bool IsNdiswanIP(const std::string& name) {
  return IsWindows10OrGreater() && name.find("\\DEVICE\\NDISWANIP") != std::string::npos;
}
bool IsNdiswanIPv6(const std::string& name) {
  return IsWindows10OrGreater() && name.find("\\DEVICE\\NDISWANIPV6") != std::string::npos;
}
bool IsNdiswanBh(const std::string& name) {
  return IsWindows10OrGreater() && name.find("\\DEVICE\\NDISWANBH") != std::string::npos;
}
bool IsNdiswanInterfaces(const std::string&, const std::string&) { return false; }

std::string ConvertWindows2000AdapterName(const std::string& name) {
  if (IsNdiswanIP(name)) return "WAN Network Interface (IP)";
  if (IsNdiswanBh(name)) return "WAN Network Interface (BH)";
  if (IsNdiswanIPv6(name)) return "WAN Network Interface (IPv6)";
  std::string n = name;
  if (n.size() >= 8 && n.compare(0, 8, "\\DEVICE\\") == 0) n.erase(0, 8);
  // NUL bytes are cut from both ends before the name goes into a registry path. A name with
  // nothing else gives an empty result.
  size_t b = n.find_first_not_of('\0');
  if (b == std::string::npos) return "";
  n = n.substr(b, n.find_last_not_of('\0') - b + 1);
  // The store refuses a path that could leave it, so a crafted name reads as
  // no key.
  auto v = system::RegQueryString(std::string(kNetworkClassKey) + "\\" + n + "\\Connection", "Name");
  return v.Ok() ? *v : n;
}

}  // namespace velkor::filterapi
