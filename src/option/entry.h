// Section entries of the engine options: a component type word, a tag and
// the typed options record the type word selects. In JSON the three share
// one object; reading makes the options record through the kind's options
// registry carried in the context.
#pragma once

#include <string>
#include <string_view>

#include "option/registry.h"

namespace velkor::option {

template <class Registry, bool kTypeAlways>
struct Entry {
  std::string Type;
  std::string Tag;       // empty: the entry's position in its list, in decimal
  OptionsValue Options;  // empty: an all-zero record of the type

  Error UnmarshalJSONContext(const json::Context& ctx, std::string_view raw);
  Result<std::string> MarshalJSONContext(const json::Context& ctx) const;
};

// Entries read under this context refuse keys their options record does
// not know (a configuration file's typo); elsewhere they are ignored.
runtime::Context WithStrictEntries(const runtime::Context& ctx);
bool StrictEntries(const runtime::Context& ctx);

struct InboundEntry : Entry<InboundOptionsRegistry, false> {};
struct Outbound : Entry<OutboundOptionsRegistry, true> {};  // "type" always written
struct EndpointEntry : Entry<EndpointOptionsRegistry, false> {};
struct ServiceEntry : Entry<ServiceOptionsRegistry, false> {};
struct DNSServerOptions : Entry<DNSTransportOptionsRegistry, false> {};

extern template struct Entry<InboundOptionsRegistry, false>;
extern template struct Entry<OutboundOptionsRegistry, true>;
extern template struct Entry<EndpointOptionsRegistry, false>;
extern template struct Entry<ServiceOptionsRegistry, false>;
extern template struct Entry<DNSTransportOptionsRegistry, false>;

}  // namespace velkor::option
