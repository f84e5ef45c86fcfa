// Records shared by many component options: how to listen, how to dial,
// which server to reach, and the two small values they use (routing marks
// and the UDP time-out that also reads a bare number of seconds).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/metadata/addr.h"
#include "json/badoption/addr.h"
#include "json/badoption/duration.h"
#include "json/badoption/listable.h"
#include "option/describe.h"
#include "option/types.h"

namespace velkor::option {

using json::badoption::Duration;
using json::badoption::Listable;

// A routing mark: read from a number or from a text with base detection
// ("0x", "0o" or a leading "0", "0b"), written as "0x" and hexadecimal.
struct FwMark {
  uint32_t value = 0;
  Error UnmarshalJSON(std::string_view raw);
  Result<std::string> MarshalJSON() const;
  bool operator==(const FwMark&) const = default;
};

// A time span in nanoseconds; a bare JSON number counts seconds.
struct UDPTimeoutCompat {
  int64_t ns = 0;
  Error UnmarshalJSON(std::string_view raw);
  Result<std::string> MarshalJSON() const;
  bool operator==(const UDPTimeoutCompat&) const = default;
};

// The host-name test: letters, digits, "_", "-" and dots, labels of 1 to 63
// characters, at least one non-digit character; IP literals fail.
bool IsDomainName(std::string_view s);

struct DomainResolveFields {
  std::string Server;
  DomainStrategy Strategy;
  bool DisableCache = false;
  std::optional<uint32_t> RewriteTTL;
  std::optional<json::badoption::Prefixable> ClientSubnet;
  bool operator==(const DomainResolveFields&) const = default;
};

// A bare JSON string is the server tag alone.
struct DomainResolveOptions : DomainResolveFields {
  Error UnmarshalJSON(std::string_view raw);
  Result<std::string> MarshalJSON() const;
  bool operator==(const DomainResolveOptions&) const = default;
};

// A proxy or relay inbound's handshake time-out (up to the first request).
// As written it must be above zero ("0s" would read as the default) and at
// most kMaxHandshakeTimeout (one of hours keeps idle peers as long as none
// at all); zero in memory is the default.
inline constexpr int64_t kMaxHandshakeTimeoutNs = int64_t(10) * 60 * 1000000000;
struct HandshakeTimeout : Duration {
  Error UnmarshalJSON(std::string_view raw);
};

struct ListenOptions {
  std::optional<json::badoption::Addr> Listen;
  uint16_t ListenPort = 0;
  std::string BindInterface;
  FwMark RoutingMark;
  bool ReuseAddr = false;
  std::string NetNs;
  Duration TCPKeepAlive;
  Duration TCPKeepAliveInterval;
  bool TCPFastOpen = false;
  bool TCPMultiPath = false;
  std::optional<bool> UDPFragment;
  bool UDPFragmentDefault = false;  // set by the owning component, never in JSON
  UDPTimeoutCompat UDPTimeout;
  // Connections served at once in the inbound's own tasks; 0: the default.
  uint32_t MaxConnections = 0;
  // For a proxy inbound's handshake (up to the first request); 0: the default.
  option::HandshakeTimeout HandshakeTimeout;
  // A relayed or proxied stream that moves nothing either way for this long
  // is closed; 0: the default.
  Duration IdleTimeout;
  // Once one direction of such a stream has ended, the other is closed when
  // it moves nothing for this long; 0: the default.
  Duration HalfCloseTimeout;

  ListenOptions TakeListenOptions() const { return *this; }
  void ReplaceListenOptions(const ListenOptions& o) { *this = o; }
  bool operator==(const ListenOptions&) const = default;
};

struct DialerOptions {
  std::string Detour;
  std::string BindInterface;
  int BindInterfaceIndex = 0;  // in memory only
  std::optional<json::badoption::Addr> Inet4BindAddress;
  std::optional<json::badoption::Addr> Inet6BindAddress;
  std::string ProtectPath;
  FwMark RoutingMark;
  bool ReuseAddr = false;
  std::string NetNs;
  Duration ConnectTimeout;
  bool TCPFastOpen = false;
  bool TCPMultiPath = false;
  std::optional<bool> UDPFragment;
  bool UDPFragmentDefault = false;  // in memory only
  uint16_t UDPBindPort = 0;  // in memory only: the local port of every UDP socket (0: any)
  std::optional<DomainResolveOptions> DomainResolver;
  std::optional<option::NetworkStrategy> NetworkStrategy;
  Listable<InterfaceType> NetworkType;
  Listable<InterfaceType> FallbackNetworkType;
  Duration FallbackDelay;

  DialerOptions TakeDialerOptions() const { return *this; }
  void ReplaceDialerOptions(const DialerOptions& o) { *this = o; }
  bool operator==(const DialerOptions&) const = default;
};

struct ServerOptions {
  std::string Server;
  uint16_t ServerPort = 0;

  // An IP literal gives an address, anything else a domain.
  common::metadata::Socksaddr Build() const { return common::metadata::ParseSocksaddrHostPort(Server, ServerPort); }
  bool ServerIsDomain() const { return IsDomainName(Server); }
  ServerOptions TakeServerOptions() const { return *this; }
  void ReplaceServerOptions(const ServerOptions& o) { *this = o; }
  bool operator==(const ServerOptions&) const = default;
};

namespace internal {

template <class T>
void DescribeDomainResolve(json::Record<T>& r) {
  using B = DomainResolveFields;
  r.Field("Server", As<T>(&B::Server), "server");
  r.Field("Strategy", As<T>(&B::Strategy), "strategy,omitempty");
  r.Field("DisableCache", As<T>(&B::DisableCache), "disable_cache,omitempty");
  r.Field("RewriteTTL", As<T>(&B::RewriteTTL), "rewrite_ttl,omitempty");
  r.Field("ClientSubnet", As<T>(&B::ClientSubnet), "client_subnet,omitempty");
}

template <class T>
void DescribeListen(json::Record<T>& r) {
  using B = ListenOptions;
  r.Field("Listen", As<T>(&B::Listen), "listen,omitempty");
  r.Field("ListenPort", As<T>(&B::ListenPort), "listen_port,omitempty");
  r.Field("BindInterface", As<T>(&B::BindInterface), "bind_interface,omitempty");
  r.Field("RoutingMark", As<T>(&B::RoutingMark), "routing_mark,omitempty");
  r.Field("ReuseAddr", As<T>(&B::ReuseAddr), "reuse_addr,omitempty");
  r.Field("NetNs", As<T>(&B::NetNs), "netns,omitempty");
  r.Field("TCPKeepAlive", As<T>(&B::TCPKeepAlive), "tcp_keep_alive,omitempty");
  r.Field("TCPKeepAliveInterval", As<T>(&B::TCPKeepAliveInterval), "tcp_keep_alive_interval,omitempty");
  r.Field("TCPFastOpen", As<T>(&B::TCPFastOpen), "tcp_fast_open,omitempty");
  r.Field("TCPMultiPath", As<T>(&B::TCPMultiPath), "tcp_multi_path,omitempty");
  r.Field("UDPFragment", As<T>(&B::UDPFragment), "udp_fragment,omitempty");
  r.Field("UDPTimeout", As<T>(&B::UDPTimeout), "udp_timeout,omitempty");
  r.Field("MaxConnections", As<T>(&B::MaxConnections), "max_connections,omitempty");
  r.Field("HandshakeTimeout", As<T>(&B::HandshakeTimeout), "handshake_timeout,omitempty");
  r.Field("IdleTimeout", As<T>(&B::IdleTimeout), "idle_timeout,omitempty");
  r.Field("HalfCloseTimeout", As<T>(&B::HalfCloseTimeout), "half_close_timeout,omitempty");
}

template <class T>
void DescribeDialer(json::Record<T>& r) {
  using B = DialerOptions;
  r.Field("Detour", As<T>(&B::Detour), "detour,omitempty");
  r.Field("BindInterface", As<T>(&B::BindInterface), "bind_interface,omitempty");
  r.Field("Inet4BindAddress", As<T>(&B::Inet4BindAddress), "inet4_bind_address,omitempty");
  r.Field("Inet6BindAddress", As<T>(&B::Inet6BindAddress), "inet6_bind_address,omitempty");
  r.Field("ProtectPath", As<T>(&B::ProtectPath), "protect_path,omitempty");
  r.Field("RoutingMark", As<T>(&B::RoutingMark), "routing_mark,omitempty");
  r.Field("ReuseAddr", As<T>(&B::ReuseAddr), "reuse_addr,omitempty");
  r.Field("NetNs", As<T>(&B::NetNs), "netns,omitempty");
  r.Field("ConnectTimeout", As<T>(&B::ConnectTimeout), "connect_timeout,omitempty");
  r.Field("TCPFastOpen", As<T>(&B::TCPFastOpen), "tcp_fast_open,omitempty");
  r.Field("TCPMultiPath", As<T>(&B::TCPMultiPath), "tcp_multi_path,omitempty");
  r.Field("UDPFragment", As<T>(&B::UDPFragment), "udp_fragment,omitempty");
  r.Field("DomainResolver", As<T>(&B::DomainResolver), "domain_resolver,omitempty");
  r.Field("NetworkStrategy", As<T>(&B::NetworkStrategy), "network_strategy,omitempty");
  r.Field("NetworkType", As<T>(&B::NetworkType), "network_type,omitempty");
  r.Field("FallbackNetworkType", As<T>(&B::FallbackNetworkType), "fallback_network_type,omitempty");
  r.Field("FallbackDelay", As<T>(&B::FallbackDelay), "fallback_delay,omitempty");
}

template <class T>
void DescribeServer(json::Record<T>& r) {
  r.Field("Server", As<T>(&ServerOptions::Server), "server");
  r.Field("ServerPort", As<T>(&ServerOptions::ServerPort), "server_port");
}

}  // namespace internal

inline void JSONDescribe(json::Record<DomainResolveFields>& r) { internal::DescribeDomainResolve(r); }
inline void JSONDescribe(json::Record<ListenOptions>& r) { internal::DescribeListen(r); }
inline void JSONDescribe(json::Record<DialerOptions>& r) { internal::DescribeDialer(r); }
inline void JSONDescribe(json::Record<ServerOptions>& r) { internal::DescribeServer(r); }

}  // namespace velkor::option
