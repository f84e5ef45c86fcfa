// JSON code of the component options records that need more than their keys.
#include "common/exceptions/exceptions.h"
#include "option/endpoint.h"
#include "option/inbound.h"
#include "option/outbound.h"
#include "option/service.h"

namespace velkor::option {

using common::exceptions::New;

// Each Field call ties a member to its JSON key. With omitempty an empty value is left out on
// writing, so auto_route set to false and auto_route not given both come out as no key at all.
void JSONDescribe(json::Record<TunInboundOptions>& r) {
  using T = TunInboundOptions;
  r.Field("InterfaceName", &T::InterfaceName, "interface_name,omitempty");
  r.Field("MTU", &T::MTU, "mtu,omitempty");
  r.Field("Address", &T::Address, "address,omitempty");
  r.Field("AutoRoute", &T::AutoRoute, "auto_route,omitempty");
  r.Field("IPRoute2TableIndex", &T::IPRoute2TableIndex, "iproute2_table_index,omitempty");
  r.Field("IPRoute2RuleIndex", &T::IPRoute2RuleIndex, "iproute2_rule_index,omitempty");
  r.Field("AutoRedirect", &T::AutoRedirect, "auto_redirect,omitempty");
  r.Field("AutoRedirectInputMark", &T::AutoRedirectInputMark, "auto_redirect_input_mark,omitempty");
  r.Field("AutoRedirectOutputMark", &T::AutoRedirectOutputMark, "auto_redirect_output_mark,omitempty");
  r.Field("StrictRoute", &T::StrictRoute, "strict_route,omitempty");
  r.Field("RouteAddress", &T::RouteAddress, "route_address,omitempty");
  r.Field("RouteAddressSet", &T::RouteAddressSet, "route_address_set,omitempty");
  r.Field("RouteExcludeAddress", &T::RouteExcludeAddress, "route_exclude_address,omitempty");
  r.Field("RouteExcludeAddressSet", &T::RouteExcludeAddressSet, "route_exclude_address_set,omitempty");
  r.Field("IncludeInterface", &T::IncludeInterface, "include_interface,omitempty");
  r.Field("ExcludeInterface", &T::ExcludeInterface, "exclude_interface,omitempty");
  r.Field("IncludeUID", &T::IncludeUID, "include_uid,omitempty");
  r.Field("IncludeUIDRange", &T::IncludeUIDRange, "include_uid_range,omitempty");
  r.Field("ExcludeUID", &T::ExcludeUID, "exclude_uid,omitempty");
  r.Field("ExcludeUIDRange", &T::ExcludeUIDRange, "exclude_uid_range,omitempty");
  r.Field("IncludeAndroidUser", &T::IncludeAndroidUser, "include_android_user,omitempty");
  r.Field("IncludePackage", &T::IncludePackage, "include_package,omitempty");
  r.Field("ExcludePackage", &T::ExcludePackage, "exclude_package,omitempty");
  r.Field("UDPTimeout", &T::UDPTimeout, "udp_timeout,omitempty");
  r.Field("Stack", &T::Stack, "stack,omitempty");
  r.Field("Platform", &T::Platform, "platform,omitempty");
}

// Takes over only the bytes of the common parser's result; a parse error goes back to the caller
// unchanged.
Result<UUID> UUID::Parse(std::string_view text) {
  auto parsed = common::uuid::Parse(text);
  if (!parsed.Ok()) return parsed.Err();
  UUID out;
  out.bytes = parsed->bytes;
  return out;
}

// Works in two steps: the JSON string is decoded to plain text first, then Parse reads that text.
// A value that is not a JSON string therefore fails before any UUID parsing.
Error UUID::UnmarshalJSON(std::string_view raw) {
  std::string text;
  if (Error err = json::Unmarshal(raw, &text)) return err;
  auto parsed = Parse(text);
  // The object is assigned only after both steps succeed, so a failed read leaves the old value in
  // place.
  if (!parsed.Ok()) return parsed.Err();
  *this = *parsed;
  return {};
}

// Goes through the text form, so an all-zero UUID is written out as zeros and dashes rather than
// as an empty string.
Result<std::string> UUID::MarshalJSON() const { return json::Marshal(String()); }

namespace {
// Reader and writer both take the default from here, so the address filled in and the address left
// out stay the same. The literal is parsed once, on the first call.
const common::netip::Addr& ResolvedListenAddr() {
  static const common::netip::Addr addr = *common::netip::ParseAddr("127.0.0.53");
  return addr;
}
constexpr uint16_t kResolvedListenPort = 53;
}  // namespace

// Decodes into the ListenOptions base, which keeps the decoder on the listen keys instead of on
// the type this hook belongs to. Unknown keys are an error.
Error ResolvedServiceOptions::UnmarshalJSONContext(const json::Context& ctx, std::string_view raw) {
  if (Error err = json::UnmarshalContextDisallowUnknownFields(ctx, raw, static_cast<ListenOptions*>(this))) return err;
  // Defaults come after decoding so that given values win. A port of 0 counts as not given and
  // becomes 53.
  if (!Listen) Listen = json::badoption::Addr{ResolvedListenAddr()};
  if (ListenPort == 0) ListenPort = kResolvedListenPort;
  return {};
}

Result<std::string> ResolvedServiceOptions::MarshalJSONContext(const json::Context& ctx) const {
  // Slicing to the base gives a copy that can be stripped of defaults while this const object
  // stays as it is.
  ListenOptions copy = *this;
  if (copy.Listen && copy.Listen->addr == ResolvedListenAddr()) copy.Listen.reset();
  if (copy.ListenPort == kResolvedListenPort) copy.ListenPort = 0;
  return json::MarshalContext(ctx, copy);
}

}  // namespace velkor::option
