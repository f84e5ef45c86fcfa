// What a rule does with a match: the action name and the options of that
// action, written in the rule's own object beside its match keys.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "option/shared.h"
#include "option/types.h"

namespace velkor::option {

// A delay read as a bare number of milliseconds or as a duration text
// ("300ms", "1.5s"); written back as the number.
struct MillisDelay {
  uint32_t ms = 0;
  Error UnmarshalJSON(std::string_view raw);
  Result<std::string> MarshalJSON() const;
  // The defaulted <=> brings a defaulted == with it, which the defaulted comparisons of the
  // records holding a delay need.
  auto operator<=>(const MillisDelay&) const = default;
};

// Options shared by "route" and "route-options"; one base keeps the keys of both the same.
struct RawRouteOptionsActionOptions {
  std::string OverrideAddress;
  uint16_t OverridePort = 0;
  // The type is qualified because the member has the same name and would otherwise hide it.
  std::optional<option::NetworkStrategy> NetworkStrategy;
  MillisDelay FallbackDelay;
  bool UDPDisableDomainUnmapping = false;
  bool UDPConnect = false;
  Duration UDPTimeout;
  bool operator==(const RawRouteOptionsActionOptions&) const = default;
};

struct RouteActionOptions : RawRouteOptionsActionOptions {
  std::string Outbound;
  bool operator==(const RouteActionOptions&) const = default;
};

// Read leniently, then refused when no option is set.
struct RouteOptionsActionOptions : RawRouteOptionsActionOptions {
  Error UnmarshalJSON(std::string_view raw);
  bool operator==(const RouteOptionsActionOptions&) const = default;
};

// Dial options of the "direct" action; a detour is refused.
struct DirectActionOptions : DialerOptions {
  Error UnmarshalJSON(std::string_view raw);
  // "bind_interface=eth0", "reuse_addr", ...: the set options in a fixed order.
  std::vector<std::string> Descriptions() const;
  bool operator==(const DirectActionOptions&) const = default;
};

// Kept apart from RejectActionOptions so that its read can fill the plain fields first and check
// them afterwards.
struct RejectActionFields {
  std::string Method;
  bool NoDrop = false;
  bool operator==(const RejectActionFields&) const = default;
};

// Method "default" (also for empty) or "drop"; "drop" refuses no_drop.
struct RejectActionOptions : RejectActionFields {
  Error UnmarshalJSON(std::string_view raw);
  bool operator==(const RejectActionOptions&) const = default;
};

struct RouteActionSniff {
  Listable<std::string> Sniffer;
  Duration Timeout;
  bool operator==(const RouteActionSniff&) const = default;
};

struct RouteActionResolve {
  std::string Server;
  DomainStrategy Strategy;
  bool DisableCache = false;
  // Optional because a TTL of 0 is a value of its own, distinct from no rewrite being asked for.
  std::optional<uint32_t> RewriteTTL;
  std::optional<json::badoption::Prefixable> ClientSubnet;
  bool operator==(const RouteActionResolve&) const = default;
};

// Built in code by the coordinator for a profile's rule, whose records go
// to the router's action beside these options (adapter::FindNodeSubject).
// A configuration file's rule may give them here instead, each in the
// coordination schema's JSON form: options keep the text, the router's
// action reads it.
struct RouteActionFindNode {
  // Left unparsed, so a wrong shape inside these is not noticed when the rule is read.
  json::RawMessage Title, Profile, TitleState, ProfileState;
  std::string Tunnel;
  bool operator==(const RouteActionFindNode&) const = default;
};

// Action selects which record counts: reading fills that one and writing writes that one, and
// "hijack-dns" has none. Comparison covers all of them, so a leftover in an unselected record
// makes two otherwise equal actions differ.
struct RuleAction {
  // Empty until read or set; reading turns a missing name into "route".
  std::string Action;
  RouteActionOptions RouteOptions;
  RouteOptionsActionOptions RouteOptionsOptions;
  DirectActionOptions DirectOptions;
  RejectActionOptions RejectOptions;
  RouteActionSniff SniffOptions;
  RouteActionResolve ResolveOptions;
  RouteActionFindNode FindNodeOptions;

  // Does not clear records left from an earlier read, so read into a fresh object.
  Error UnmarshalJSON(std::string_view raw);
  Result<std::string> MarshalJSON() const;
  bool operator==(const RuleAction&) const = default;
};

// Holds the fields of DNSRouteOptionsActionFields itself and adds Server. There is no shared base,
// so a new common option has to be added to both records and both descriptions.
struct DNSRouteActionOptions {
  std::string Server;
  DomainStrategy Strategy;
  bool DisableCache = false;
  std::optional<uint32_t> RewriteTTL;
  std::optional<json::badoption::Prefixable> ClientSubnet;
  bool operator==(const DNSRouteActionOptions&) const = default;
};

struct DNSRouteOptionsActionFields {
  DomainStrategy Strategy;
  bool DisableCache = false;
  std::optional<uint32_t> RewriteTTL;
  std::optional<json::badoption::Prefixable> ClientSubnet;
  bool operator==(const DNSRouteOptionsActionFields&) const = default;
};

// Refuses input that sets nothing; a given rewrite TTL of 0 does count as set.
struct DNSRouteOptionsActionOptions : DNSRouteOptionsActionFields {
  Error UnmarshalJSON(std::string_view raw);
  bool operator==(const DNSRouteOptionsActionOptions&) const = default;
};

// A fixed reply: its response code and its three record sections.
struct DNSRouteActionPredefined {
  // Absent stays distinct from a given code of 0, which DNS uses for success.
  std::optional<DNSRCode> Rcode;
  Listable<DNSRecordOptions> Answer;
  Listable<DNSRecordOptions> Ns;
  Listable<DNSRecordOptions> Extra;
  bool operator==(const DNSRouteActionPredefined&) const = default;
};

// The DNS counterpart of RuleAction, where Action likewise picks the one record that is read and
// written. Its actions are "route", "route-options", "reject" and "predefined".
struct DNSRuleAction {
  std::string Action;
  DNSRouteActionOptions RouteOptions;
  DNSRouteOptionsActionOptions RouteOptionsOptions;
  RejectActionOptions RejectOptions;
  DNSRouteActionPredefined PredefinedOptions;

  // Takes a context, unlike RuleAction, and passes it to the reads of the name and the options.
  Error UnmarshalJSONContext(const json::Context& ctx, std::string_view raw);
  Result<std::string> MarshalJSON() const;
  bool operator==(const DNSRuleAction&) const = default;
};

namespace internal {

// A template, because the base and the types derived from it need the same keys in a record of
// their own type. A pointer to an inherited member is typed by the base even when written through
// T, so As<T> restates it for T.
template <class T>
void DescribeRawRouteOptions(json::Record<T>& r) {
  using B = RawRouteOptionsActionOptions;
  r.Field("OverrideAddress", As<T>(&B::OverrideAddress), "override_address,omitempty");
  r.Field("OverridePort", As<T>(&B::OverridePort), "override_port,omitempty");
  r.Field("NetworkStrategy", As<T>(&B::NetworkStrategy), "network_strategy,omitempty");
  r.Field("FallbackDelay", As<T>(&B::FallbackDelay), "fallback_delay,omitempty");
  r.Field("UDPDisableDomainUnmapping", As<T>(&B::UDPDisableDomainUnmapping), "udp_disable_domain_unmapping,omitempty");
  r.Field("UDPConnect", As<T>(&B::UDPConnect), "udp_connect,omitempty");
  r.Field("UDPTimeout", As<T>(&B::UDPTimeout), "udp_timeout,omitempty");
}

// Serves both the plain fields and the type that checks them, so both have the same keys.
template <class T>
void DescribeDNSRouteOptions(json::Record<T>& r) {
  using B = DNSRouteOptionsActionFields;
  r.Field("Strategy", As<T>(&B::Strategy), "strategy,omitempty");
  r.Field("DisableCache", As<T>(&B::DisableCache), "disable_cache,omitempty");
  r.Field("RewriteTTL", As<T>(&B::RewriteTTL), "rewrite_ttl,omitempty");
  r.Field("ClientSubnet", As<T>(&B::ClientSubnet), "client_subnet,omitempty");
}

// Both reject types get their keys here: reading fills RejectActionFields, writing goes by
// RejectActionOptions.
template <class T>
void DescribeReject(json::Record<T>& r) {
  r.Field("Method", As<T>(&RejectActionFields::Method), "method,omitempty");
  r.Field("NoDrop", As<T>(&RejectActionFields::NoDrop), "no_drop,omitempty");
}

}  // namespace internal

// Used when RouteOptionsActionOptions reads itself through its base.
inline void JSONDescribe(json::Record<RawRouteOptionsActionOptions>& r) { internal::DescribeRawRouteOptions(r); }
inline void JSONDescribe(json::Record<RouteActionOptions>& r) {
  r.Field("Outbound", &RouteActionOptions::Outbound, "outbound,omitempty");
  internal::DescribeRawRouteOptions(r);
}
// Needed beside the base's description: this type has no write of its own, so writing goes by this
// one.
inline void JSONDescribe(json::Record<RouteOptionsActionOptions>& r) { internal::DescribeRawRouteOptions(r); }
// The dialer keys are the same as for the outbounds; a detour is refused by the read, not by this
// description.
inline void JSONDescribe(json::Record<DirectActionOptions>& r) { internal::DescribeDialer(r); }
inline void JSONDescribe(json::Record<RejectActionFields>& r) { internal::DescribeReject(r); }
inline void JSONDescribe(json::Record<RejectActionOptions>& r) { internal::DescribeReject(r); }
inline void JSONDescribe(json::Record<RouteActionSniff>& r) {
  r.Field("Sniffer", &RouteActionSniff::Sniffer, "sniffer,omitempty");
  r.Field("Timeout", &RouteActionSniff::Timeout, "timeout,omitempty");
}
inline void JSONDescribe(json::Record<RouteActionResolve>& r) {
  using T = RouteActionResolve;
  r.Field("Server", &T::Server, "server,omitempty");
  r.Field("Strategy", &T::Strategy, "strategy,omitempty");
  r.Field("DisableCache", &T::DisableCache, "disable_cache,omitempty");
  r.Field("RewriteTTL", &T::RewriteTTL, "rewrite_ttl,omitempty");
  r.Field("ClientSubnet", &T::ClientSubnet, "client_subnet,omitempty");
}
// No keys of its own: written under the field names.
inline void JSONDescribe(json::Record<RouteActionFindNode>& r) {
  using T = RouteActionFindNode;
  // The names given here are the JSON keys, so renaming one changes the JSON form.
  r.Field("Title", &T::Title);
  r.Field("Profile", &T::Profile);
  r.Field("TitleState", &T::TitleState);
  r.Field("ProfileState", &T::ProfileState);
  r.Field("Tunnel", &T::Tunnel);
}
inline void JSONDescribe(json::Record<DNSRouteActionOptions>& r) {
  using T = DNSRouteActionOptions;
  r.Field("Server", &T::Server, "server,omitempty");
  r.Field("Strategy", &T::Strategy, "strategy,omitempty");
  r.Field("DisableCache", &T::DisableCache, "disable_cache,omitempty");
  r.Field("RewriteTTL", &T::RewriteTTL, "rewrite_ttl,omitempty");
  r.Field("ClientSubnet", &T::ClientSubnet, "client_subnet,omitempty");
}
// Used when DNSRouteOptionsActionOptions reads into its base; the description after it serves
// writing.
inline void JSONDescribe(json::Record<DNSRouteOptionsActionFields>& r) { internal::DescribeDNSRouteOptions(r); }
inline void JSONDescribe(json::Record<DNSRouteOptionsActionOptions>& r) { internal::DescribeDNSRouteOptions(r); }
// Nothing here is required, so a rule may give a response code or any of the sections alone.
inline void JSONDescribe(json::Record<DNSRouteActionPredefined>& r) {
  using T = DNSRouteActionPredefined;
  r.Field("Rcode", &T::Rcode, "rcode,omitempty");
  r.Field("Answer", &T::Answer, "answer,omitempty");
  r.Field("Ns", &T::Ns, "ns,omitempty");
  r.Field("Extra", &T::Extra, "extra,omitempty");
}

}  // namespace velkor::option
