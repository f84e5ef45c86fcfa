// The engine's options record and its sections. EngineOptions is filled in
// code by its caller and has no JSON form as a whole; its sections do.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "option/entry.h"
#include "option/log.h"
#include "option/protocol.h"
#include "option/rule.h"
#include "option/rule_dns.h"
#include "option/shared.h"
#include "runtime/context.h"

namespace velkor::log {
// Gathers the engine's settings in EngineOptions, which points to the single sections and holds
// the component entries in one list per kind. The DNS section is layered by inheritance, with
// client settings below servers and rules, and its describe templates repeat those layers to give
// one flat JSON object. The route and debug descriptions are defined in engine.cpp, the others
// inline here. EngineOptions has no description, so its context and log writer travel in memory
// alone.
class PlatformWriter;  // the log package's platform sink
}

namespace velkor::option {


struct DNSClientOptions {
  DomainStrategy Strategy;
  bool DisableCache = false;
  bool DisableExpire = false;
  bool IndependentCache = false;
  uint32_t CacheCapacity = 0;
  std::optional<json::badoption::Prefixable> ClientSubnet;
};

// Servers holds typed entries, so reading this section from JSON needs a context that carries the
// DNS transport options registry; without it, reading an entry fails.
struct RawDNSOptions : DNSClientOptions {
  std::vector<DNSServerOptions> Servers;
  std::vector<DNSRule> Rules;
  std::string Final;
  bool ReverseMapping = false;
};

// The DNS section: the client settings share the object with the others.
struct DNSOptions : RawDNSOptions {};

struct RouteOptions {
  bool GeoIP = false;
  std::vector<Rule> Rules;
  std::string Final;
  bool FindProcess = false;
  bool AutoDetectInterface = false;
  bool OverrideAndroidVPN = false;  // must stay false
  std::string DefaultInterface;
  FwMark DefaultMark;  // must stay 0
  std::optional<DomainResolveOptions> DefaultDomainResolver;
  // The optional keeps "no strategy given" apart from every actual strategy value.
  std::optional<option::NetworkStrategy> DefaultNetworkStrategy;
  Listable<InterfaceType> DefaultNetworkType;
  Listable<InterfaceType> DefaultFallbackNetworkType;
  Duration DefaultFallbackDelay;
  // Hijacked DNS exchanges under way at once, in all and per source address; 0: the defaults (1024, 128).
  uint32_t DNSHijackMaxInFlight = 0;
  uint32_t DNSHijackMaxInFlightPerSource = 0;
};

// The optional members tell a setting that was never given from an explicit 0 or false. The plain
// ones cannot: a MemoryLimit of 0 from JSON looks the same as a missing key.
struct DebugOptions {
  std::string Listen;
  std::optional<int> GCPercent;
  std::optional<int> MaxStack;
  std::optional<int> MaxThreads;
  std::optional<bool> PanicOnFault;
  std::string TraceBack;
  uint64_t MemoryLimit = 0;  // bytes; 0: none
  bool OOMKiller = false;
};

// The engine switches.
struct VelkorOptions {
  bool EnableNdis = false;
  bool Server = false;
  bool Service = false;
  std::shared_ptr<DebugOptions> Debug;
};

// Copying this record copies the entry lists but shares the sections behind the pointers, so a
// change to Route through one copy shows in the other. The section pointers start out null, and a
// reader must check them before use.
struct EngineOptions {
  std::shared_ptr<LogOptions> Log;
  std::shared_ptr<DNSOptions> DNS;
  std::vector<EndpointEntry> Endpoints;
  std::vector<InboundEntry> Inbounds;
  std::vector<Outbound> Outbounds;
  std::shared_ptr<RouteOptions> Route;
  std::shared_ptr<VelkorOptions> Switches;
  std::vector<ServiceEntry> Services;
  runtime::Context RunContext;  // carries the service and type registries
  std::shared_ptr<log::PlatformWriter> PlatformLogWriter;
};

namespace internal {
// T may sit several levels above DNSClientOptions, as DNSOptions does; As still converts the
// member pointers, because the cast reaches indirect bases too.
template <class T>
void DescribeDNSClient(json::Record<T>& r) {
  using B = DNSClientOptions;
  r.Field("Strategy", As<T>(&B::Strategy), "strategy,omitempty");
  r.Field("DisableCache", As<T>(&B::DisableCache), "disable_cache,omitempty");
  r.Field("DisableExpire", As<T>(&B::DisableExpire), "disable_expire,omitempty");
  r.Field("IndependentCache", As<T>(&B::IndependentCache), "independent_cache,omitempty");
  r.Field("CacheCapacity", As<T>(&B::CacheCapacity), "cache_capacity,omitempty");
  r.Field("ClientSubnet", As<T>(&B::ClientSubnet), "client_subnet,omitempty");
}
// The client keys go into the same object as the keys bound here, so a new key in either template
// must not repeat one from the other.
template <class T>
void DescribeRawDNS(json::Record<T>& r) {
  using B = RawDNSOptions;
  r.Field("Servers", As<T>(&B::Servers), "servers,omitempty");
  r.Field("Rules", As<T>(&B::Rules), "rules,omitempty");
  r.Field("Final", As<T>(&B::Final), "final,omitempty");
  r.Field("ReverseMapping", As<T>(&B::ReverseMapping), "reverse_mapping,omitempty");
  DescribeDNSClient(r);
}
}  // namespace internal

inline void JSONDescribe(json::Record<DNSClientOptions>& r) { internal::DescribeDNSClient(r); }
inline void JSONDescribe(json::Record<RawDNSOptions>& r) { internal::DescribeRawDNS(r); }
// DNSOptions adds no members but needs its own overload: Record<DNSOptions> and
// Record<RawDNSOptions> are unrelated types, even though the records themselves are related.
inline void JSONDescribe(json::Record<DNSOptions>& r) { internal::DescribeRawDNS(r); }
void JSONDescribe(json::Record<RouteOptions>& r);
void JSONDescribe(json::Record<DebugOptions>& r);
inline void JSONDescribe(json::Record<VelkorOptions>& r) {
  // The key is "ndis", without the "Enable" of the member name, so renaming the member must not
  // change the string.
  r.Field("EnableNdis", &VelkorOptions::EnableNdis, "ndis,omitempty");
  r.Field("Server", &VelkorOptions::Server, "server,omitempty");
  r.Field("Service", &VelkorOptions::Service, "service,omitempty");
  r.Field("Debug", &VelkorOptions::Debug, "debug,omitempty");
}

}  // namespace velkor::option
