// Which adapters may reach the internet: the virtual-adapter test, the
// adapter details the system reports, the ping target presets, and the
// bookkeeping of the two verified lists (IPv4, IPv6) across probe runs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/control/interface.h"

namespace velkor::coordinator::internet {

using common::control::Interface;

// One resolver the echo probes and the internet ping go to.
struct PingTargetPreset {
  std::string id;
  std::string ipv4;
  std::string ipv6;  // empty: none
  bool operator==(const PingTargetPreset&) const = default;
};
using PingTargetPresets = std::vector<PingTargetPreset>;
// The built-in table, in its order (the first row stands for unknown ids).
const PingTargetPresets& DefaultPingTargetPresets();
// The addresses of one family over all rows, without duplicates, in table
// order.
std::vector<std::string> PresetAddresses(const PingTargetPresets& presets, bool ipv6);

// Any of the texts, lower-cased, holds a VPN word.
bool TextLooksVPN(const std::vector<std::string_view>& texts);
// The speed is not consulted.
bool IsVirtualAdapter(std::string_view name, std::string_view description, uint32_t type, bool hardware,
                      uint64_t speed);

struct AdapterInfo {
  std::string name;
  std::string description;
  uint32_t type = 0;  // IANA interface type; 0 when not reported
  bool hardware = false;
  uint64_t speed = 0;  // receive link speed, bits per second
  bool operator==(const AdapterInfo&) const = default;
};
// The system's interface row (normal level, without statistics); only the
// name when the index is 0 or less or the system does not know it.
AdapterInfo LookupAdapterInfo(int index, const std::string& name);

using Candidates = std::map<std::string, Interface, std::less<>>;
// The loopback-free, up or running, non-virtual interfaces by name.
Candidates RunningCandidates(const std::vector<Interface>& interfaces,
                             const std::function<AdapterInfo(int, const std::string&)>& lookup);

struct VerifiedLists {
  std::vector<Interface> ipv4, ipv6;
  bool Contains(std::string_view name) const;
};

// Keeps the listed interfaces that are still candidates, in their order,
// each as the candidate's fresh record (an adapter made again under its
// name gets its new index); changed when a list shrank. Returns the
// candidates in neither list, which are to be verified.
std::vector<Interface> RefreshVerifiedLists(VerifiedLists& lists, const Candidates& candidates, bool* changed);

struct ProbeResult {
  Interface iface;
  bool ipv4OK = false;
  bool ipv6OK = false;
};
// Appends what answered to the lists it is missing from; the names that
// became available, each once, in the order found.
std::vector<std::string> AddVerified(VerifiedLists& lists, const std::vector<ProbeResult>& results,
                                     const std::function<void(const std::string& line)>& log);

}  // namespace velkor::coordinator::internet
