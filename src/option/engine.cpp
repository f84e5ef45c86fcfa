/*
 * Defines the JSON descriptions of the route and debug sections, which engine.h just declares.
 * Each function binds the members of its record to keys in one flat object, and the same bindings
 * serve reading and writing. All the keys carry omitempty, so members left at their empty values
 * do not show up in the output.
 */
#include "option/engine.h"

namespace velkor::option {

// A member added to RouteOptions needs a line here as well, or it is neither read from JSON nor
// written to it.
void JSONDescribe(json::Record<RouteOptions>& r) {
  using T = RouteOptions;
  r.Field("GeoIP", &T::GeoIP, "geoip,omitempty");
  r.Field("Rules", &T::Rules, "rules,omitempty");
  r.Field("Final", &T::Final, "final,omitempty");
  r.Field("FindProcess", &T::FindProcess, "find_process,omitempty");
  r.Field("AutoDetectInterface", &T::AutoDetectInterface, "auto_detect_interface,omitempty");
  r.Field("OverrideAndroidVPN", &T::OverrideAndroidVPN, "override_android_vpn,omitempty");
  r.Field("DefaultInterface", &T::DefaultInterface, "default_interface,omitempty");
  r.Field("DefaultMark", &T::DefaultMark, "default_mark,omitempty");
  r.Field("DefaultDomainResolver", &T::DefaultDomainResolver, "default_domain_resolver,omitempty");
  r.Field("DefaultNetworkStrategy", &T::DefaultNetworkStrategy, "default_network_strategy,omitempty");
  r.Field("DefaultNetworkType", &T::DefaultNetworkType, "default_network_type,omitempty");
  r.Field("DefaultFallbackNetworkType", &T::DefaultFallbackNetworkType, "default_fallback_network_type,omitempty");
  r.Field("DefaultFallbackDelay", &T::DefaultFallbackDelay, "default_fallback_delay,omitempty");
  // Leaving out a 0 loses nothing for these two limits, since 0 and a missing key both select the
  // defaults.
  r.Field("DNSHijackMaxInFlight", &T::DNSHijackMaxInFlight, "dns_hijack_max_in_flight,omitempty");
  r.Field("DNSHijackMaxInFlightPerSource", &T::DNSHijackMaxInFlightPerSource,
          "dns_hijack_max_in_flight_per_source,omitempty");
}

void JSONDescribe(json::Record<DebugOptions>& r) {
  using T = DebugOptions;
  r.Field("Listen", &T::Listen, "listen,omitempty");
  r.Field("GCPercent", &T::GCPercent, "gc_percent,omitempty");
  r.Field("MaxStack", &T::MaxStack, "max_stack,omitempty");
  r.Field("MaxThreads", &T::MaxThreads, "max_threads,omitempty");
  r.Field("PanicOnFault", &T::PanicOnFault, "panic_on_fault,omitempty");
  r.Field("TraceBack", &T::TraceBack, "trace_back,omitempty");
  // A limit of 0 means none, so a missing key reads back as the same setting.
  r.Field("MemoryLimit", &T::MemoryLimit, "memory_limit,omitempty");
  r.Field("OOMKiller", &T::OOMKiller, "oom_killer,omitempty");
}

}  // namespace velkor::option
