// Options records of the outbounds, by type word: "direct", "vrn" (no
// options), "socks".
#pragma once

#include <optional>
#include <string>

#include "option/shared.h"
#include "option/types.h"

namespace velkor::option {

// Adds no fields, yet is a type of its own, so it can have its own JSON description.
struct DirectOutboundOptions : DialerOptions {};

// The tunnel outbound takes no options.
struct StubOptions {};

struct SOCKSOutboundOptions : DialerOptions, ServerOptions {
  std::string Version;
  std::string Username;
  std::string Password;
  NetworkList Network;
  // Optional, so an absent key stays distinct from a record with default values.
  std::optional<UDPOverTCPOptions> UDPOverTCP;
};

inline void JSONDescribe(json::Record<DirectOutboundOptions>& r) { internal::DescribeDialer(r); }
inline void JSONDescribe(json::Record<StubOptions>& r) {}
// Dialer, server and SOCKS keys go into one record, so all of them sit side by side in a single
// JSON object.
inline void JSONDescribe(json::Record<SOCKSOutboundOptions>& r) {
  using T = SOCKSOutboundOptions;
  internal::DescribeDialer(r);
  internal::DescribeServer(r);
  r.Field("Version", &T::Version, "version,omitempty");
  r.Field("Username", &T::Username, "username,omitempty");
  r.Field("Password", &T::Password, "password,omitempty");
  r.Field("Network", &T::Network, "network,omitempty");
  r.Field("UDPOverTCP", &T::UDPOverTCP, "udp_over_tcp,omitempty");
}

}  // namespace velkor::option
