// Options records of the inbounds, by type word: "tun", "direct", "socks",
// "http", "vrn", "ndis".
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/auth/auth.h"
#include "common/uuid/uuid.h"
#include "option/protocol.h"
#include "option/shared.h"
#include "option/tls.h"

namespace velkor::common::auth {
// Written with the field names as keys.
inline void JSONDescribe(json::Record<User>& r) {
  r.Field("Username", &User::Username);
  r.Field("Password", &User::Password);
}
}  // namespace velkor::common::auth

namespace velkor::option {

struct HTTPProxyOptions : ServerOptions {
  bool Enabled = false;
  Listable<std::string> BypassDomain;
  Listable<std::string> MatchDomain;
};

struct TunPlatformOptions {
  std::shared_ptr<HTTPProxyOptions> HTTPProxy;
};

struct TunInboundOptions {
  std::string InterfaceName;
  uint32_t MTU = 0;
  Listable<json::badoption::Prefix> Address;
  bool AutoRoute = false;
  int IPRoute2TableIndex = 0;
  int IPRoute2RuleIndex = 0;
  bool AutoRedirect = false;
  FwMark AutoRedirectInputMark;
  FwMark AutoRedirectOutputMark;
  bool StrictRoute = false;
  Listable<json::badoption::Prefix> RouteAddress;
  Listable<std::string> RouteAddressSet;
  Listable<json::badoption::Prefix> RouteExcludeAddress;
  Listable<std::string> RouteExcludeAddressSet;
  Listable<std::string> IncludeInterface;
  Listable<std::string> ExcludeInterface;
  Listable<uint32_t> IncludeUID;
  Listable<std::string> IncludeUIDRange;
  Listable<uint32_t> ExcludeUID;
  Listable<std::string> ExcludeUIDRange;
  Listable<int> IncludeAndroidUser;
  Listable<std::string> IncludePackage;
  Listable<std::string> ExcludePackage;
  UDPTimeoutCompat UDPTimeout;
  std::string Stack;
  std::shared_ptr<TunPlatformOptions> Platform;
};

struct NDISInboundOptions {
  bool AutoRoute = false;
  UDPTimeoutCompat UDPTimeout;
};

struct DirectInboundOptions : ListenOptions {
  NetworkList Network;
  // Hijacked DNS answers per second to one UDP source address (burst: two
  // seconds' worth); 0: 50.
  uint32_t DNSRateLimit = 0;
};

struct SocksInboundOptions : ListenOptions {
  std::vector<common::auth::User> Users;
  std::optional<DomainResolveOptions> DomainResolver;
  // Lets clients from other hosts reach this host's own services (its
  // loopback and the addresses of its interfaces).
  bool AllowLoopbackDestination = false;
};

struct HTTPInboundOptions : ListenOptions, InboundTLSOptionsContainer {
  std::vector<common::auth::User> Users;
  std::optional<DomainResolveOptions> DomainResolver;
  bool AllowLoopbackDestination = false;  // as for SOCKS
};

// A UUID in its canonical text form in JSON.
struct UUID : common::uuid::UUID {
  static Result<UUID> Parse(std::string_view text);
  Error UnmarshalJSON(std::string_view raw);
  Result<std::string> MarshalJSON() const;
  bool operator==(const UUID&) const = default;
};

struct VelkorSession {
  UUID UserID;
  UUID SessionID;  // its bytes also key the relay protocol's message authentication
  uint8_t Routes = 0;
  std::shared_ptr<VelkorProtocol> Protocol;
};

struct VrnInboundOptions : ListenOptions {
  NetworkList Network;
  std::vector<VelkorSession> Sessions;
  // Lets edge forwards reach this host: loopback, link-local and its own
  // addresses on other ports.
  bool AllowLocalHops = false;
  // Pipe sessions one user may hold at once; 0: 128.
  uint32_t MaxSessionsPerUser = 0;
  // Lets a user on another host name this host (loopback or its own
  // addresses) as a destination.
  bool AllowLoopbackDestination = false;
};

inline void JSONDescribe(json::Record<HTTPProxyOptions>& r) {
  using T = HTTPProxyOptions;
  r.Field("Enabled", &T::Enabled, "enabled,omitempty");
  internal::DescribeServer(r);
  r.Field("BypassDomain", &T::BypassDomain, "bypass_domain,omitempty");
  r.Field("MatchDomain", &T::MatchDomain, "match_domain,omitempty");
}
inline void JSONDescribe(json::Record<TunPlatformOptions>& r) {
  r.Field("HTTPProxy", &TunPlatformOptions::HTTPProxy, "http_proxy,omitempty");
}
void JSONDescribe(json::Record<TunInboundOptions>& r);
inline void JSONDescribe(json::Record<NDISInboundOptions>& r) {
  r.Field("AutoRoute", &NDISInboundOptions::AutoRoute, "auto_route,omitempty");
  r.Field("UDPTimeout", &NDISInboundOptions::UDPTimeout, "udp_timeout,omitempty");
}
inline void JSONDescribe(json::Record<DirectInboundOptions>& r) {
  internal::DescribeListen(r);
  r.Field("Network", &DirectInboundOptions::Network, "network,omitempty");
  r.Field("DNSRateLimit", &DirectInboundOptions::DNSRateLimit, "dns_rate_limit,omitempty");
}
inline void JSONDescribe(json::Record<SocksInboundOptions>& r) {
  internal::DescribeListen(r);
  r.Field("Users", &SocksInboundOptions::Users, "users,omitempty");
  r.Field("DomainResolver", &SocksInboundOptions::DomainResolver, "domain_resolver,omitempty");
  r.Field("AllowLoopbackDestination", &SocksInboundOptions::AllowLoopbackDestination,
          "allow_loopback_destination,omitempty");
}
inline void JSONDescribe(json::Record<HTTPInboundOptions>& r) {
  internal::DescribeListen(r);
  r.Field("Users", &HTTPInboundOptions::Users, "users,omitempty");
  r.Field("DomainResolver", &HTTPInboundOptions::DomainResolver, "domain_resolver,omitempty");
  r.Field("AllowLoopbackDestination", &HTTPInboundOptions::AllowLoopbackDestination,
          "allow_loopback_destination,omitempty");
  internal::DescribeInboundTLS(r);
}
inline void JSONDescribe(json::Record<VelkorSession>& r) {
  r.Field("UserID", &VelkorSession::UserID, "user_id");
  r.Field("SessionID", &VelkorSession::SessionID, "session_id");
  r.Field("Routes", &VelkorSession::Routes, "routes");
  r.Field("Protocol", &VelkorSession::Protocol, "protocol,omitempty");
}
inline void JSONDescribe(json::Record<VrnInboundOptions>& r) {
  internal::DescribeListen(r);
  r.Field("Network", &VrnInboundOptions::Network, "network,omitempty");
  r.Field("Sessions", &VrnInboundOptions::Sessions, "users");
  r.Field("AllowLocalHops", &VrnInboundOptions::AllowLocalHops, "allow_local_hops,omitempty");
  r.Field("MaxSessionsPerUser", &VrnInboundOptions::MaxSessionsPerUser, "max_sessions_per_user,omitempty");
  r.Field("AllowLoopbackDestination", &VrnInboundOptions::AllowLoopbackDestination,
          "allow_loopback_destination,omitempty");
}

}  // namespace velkor::option
