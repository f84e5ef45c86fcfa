// Options records of the DNS transports, by type word: "local", "hosts",
// "fakeip", "udp"/"tcp", "tls", "https", "dhcp", "resolved".
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "json/badjson/typed_map.h"
#include "option/shared.h"
#include "option/tls.h"

namespace velkor::option {

// Settings records for the DNS transports, with the JSONDescribe overloads that tie their members
// to JSON keys. The remote records grow by inheritance: dialer settings, then a server address,
// then TLS, then the HTTP request fields. The templates in internal follow the same layers but are
// written over the outermost record, so an overload calls the helper for its layer and adds just
// its own keys. However deep the inheritance goes, the keys land in one flat JSON object.
struct LocalDNSServerOptions : DialerOptions {};

struct DNSServerAddressOptions {
  std::string Server;
  uint16_t ServerPort = 0;  // 0: the transport's default port

  // No default port is filled in here: a ServerPort of 0 is passed on as 0, so the caller has to
  // put in the transport's own port.
  common::metadata::Socksaddr Build() const { return common::metadata::ParseSocksaddrHostPort(Server, ServerPort); }
  bool ServerIsDomain() const { return IsDomainName(Server); }
  // Returns a copy and leaves this record unchanged. Together with ReplaceServerOptions it allows
  // a take, edit and write back cycle.
  ServerOptions TakeServerOptions() const { return ServerOptions{Server, ServerPort}; }
  // Overwrites both members, so a port of 0 in o also clears a port that was set before.
  void ReplaceServerOptions(const ServerOptions& o) {
    Server = o.Server;
    ServerPort = o.ServerPort;
  }
};

// Keep these bases non-virtual and unambiguous: internal::As casts a base member pointer to one of
// the outer record, which C++ rejects for a virtual or ambiguous base.
struct RemoteDNSServerOptions : LocalDNSServerOptions, DNSServerAddressOptions {};

struct RemoteTLSDNSServerOptions : RemoteDNSServerOptions, OutboundTLSOptionsContainer {};

struct RemoteHTTPSDNSServerOptions : RemoteTLSDNSServerOptions {
  std::string Path;
  std::string Method;  // carried only: queries are always sent with POST
  json::badoption::HTTPHeader Headers;
};

struct HostsDNSServerOptions {
  Listable<std::string> Path;
  // Copies of this record share one map, since just the pointer is copied.
  std::shared_ptr<json::badjson::TypedMap<std::string, Listable<json::badoption::Addr>>> Predefined;
};

struct FakeIPDNSServerOptions {
  std::optional<json::badoption::Prefix> Inet4Range;
  std::optional<json::badoption::Prefix> Inet6Range;
};

struct DHCPDNSServerOptions : LocalDNSServerOptions {
  std::string Interface;
};

// Carried only: the "resolved" transport cannot be built here.
struct ResolvedDNSServerOptions {
  std::string Service;
  bool AcceptDefaultResolvers = false;
};

namespace internal {
// T is the record being described, either DNSServerAddressOptions itself or one derived from it.
// "server" has no omitempty and is written even when empty, while a port of 0 is left out.
template <class T>
void DescribeDNSServerAddress(json::Record<T>& r) {
  r.Field("Server", As<T>(&DNSServerAddressOptions::Server), "server");
  r.Field("ServerPort", As<T>(&DNSServerAddressOptions::ServerPort), "server_port,omitempty");
}
template <class T>
void DescribeRemoteDNS(json::Record<T>& r) {
  DescribeDialer(r);
  DescribeDNSServerAddress(r);
}
template <class T>
void DescribeRemoteTLSDNS(json::Record<T>& r) {
  DescribeRemoteDNS(r);
  DescribeOutboundTLS(r);
}
}  // namespace internal

inline void JSONDescribe(json::Record<LocalDNSServerOptions>& r) { internal::DescribeDialer(r); }
inline void JSONDescribe(json::Record<DNSServerAddressOptions>& r) { internal::DescribeDNSServerAddress(r); }
inline void JSONDescribe(json::Record<RemoteDNSServerOptions>& r) { internal::DescribeRemoteDNS(r); }
inline void JSONDescribe(json::Record<RemoteTLSDNSServerOptions>& r) { internal::DescribeRemoteTLSDNS(r); }
// Path, Method and Headers are declared in this record, so their member pointers already belong to
// T and need no As.
inline void JSONDescribe(json::Record<RemoteHTTPSDNSServerOptions>& r) {
  using T = RemoteHTTPSDNSServerOptions;
  internal::DescribeRemoteTLSDNS(r);
  r.Field("Path", &T::Path, "path,omitempty");
  r.Field("Method", &T::Method, "method,omitempty");
  r.Field("Headers", &T::Headers, "headers,omitempty");
}
inline void JSONDescribe(json::Record<HostsDNSServerOptions>& r) {
  r.Field("Path", &HostsDNSServerOptions::Path, "path,omitempty");
  r.Field("Predefined", &HostsDNSServerOptions::Predefined, "predefined,omitempty");
}
inline void JSONDescribe(json::Record<FakeIPDNSServerOptions>& r) {
  r.Field("Inet4Range", &FakeIPDNSServerOptions::Inet4Range, "inet4_range,omitempty");
  r.Field("Inet6Range", &FakeIPDNSServerOptions::Inet6Range, "inet6_range,omitempty");
}
inline void JSONDescribe(json::Record<DHCPDNSServerOptions>& r) {
  internal::DescribeDialer(r);
  r.Field("Interface", &DHCPDNSServerOptions::Interface, "interface,omitempty");
}
inline void JSONDescribe(json::Record<ResolvedDNSServerOptions>& r) {
  r.Field("Service", &ResolvedDNSServerOptions::Service, "service");
  r.Field("AcceptDefaultResolvers", &ResolvedDNSServerOptions::AcceptDefaultResolvers,
          "accept_default_resolvers,omitempty");
}

}  // namespace velkor::option
