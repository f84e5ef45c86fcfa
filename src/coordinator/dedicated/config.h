// The WireGuard configuration text a user gives a profile's dedicated IP.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/exceptions/error.h"
#include "common/netip/addr.h"

namespace velkor::coordinator::dedicated {

struct WireGuardPeer {
  std::string PublicKey;
  std::string PresharedKey;
  std::string Host;  // brackets removed
  uint16_t Port = 0;
  std::vector<common::netip::Prefix> AllowedIPs;
  uint16_t Keepalive = 0;  // 0: not given or "off"
  std::vector<uint8_t> Reserved;
};

struct WireGuardConfig {
  std::string PrivateKey;
  std::vector<common::netip::Prefix> Addresses;  // single-host prefixes
  uint32_t MTU = 0;
  WireGuardPeer Peer;
};

// Lines longer than this fail the parse.
inline constexpr size_t kMaxConfigLine = 64 * 1024;

std::string_view TrimSpace(std::string_view s);

Result<WireGuardConfig> ParseWireGuardConfig(std::string_view text);

struct HostPort {
  std::string host;
  uint16_t port = 0;
};
Result<HostPort> SplitWireGuardEndpoint(std::string_view value);
// hosts_only turns every item into the single-host prefix of its address.
Result<std::vector<common::netip::Prefix>> ParsePrefixList(std::string_view value, bool hosts_only);

}  // namespace velkor::coordinator::dedicated
