/*
 * Reads and writes entries whose type word decides which options record takes the remaining keys.
 * Reading decodes the type and tag, has the registry from the context create a matching record,
 * and then decodes the rest of the object into it. Writing marshals head and options apart and
 * merges them into one object. A flag in the context decides whether unknown option keys are
 * refused.
 */
#include "option/entry.h"
#include "option/excerpt.h"

#include <type_traits>

#include "common/exceptions/exceptions.h"
#include "json/badjson/object.h"
#include "service/registry.h"

namespace velkor::option {

using common::exceptions::New;

namespace {

struct EntryHead {
  std::string Type;
  std::string Tag;
};
void JSONDescribe(json::Record<EntryHead>& r) {
  r.Field("Type", &EntryHead::Type, "type,omitempty");
  r.Field("Tag", &EntryHead::Tag, "tag,omitempty");
}

// Same members as EntryHead, but a separate type because the description is chosen by type: here
// "type" is written even when empty.
struct TypedEntryHead {
  std::string Type;
  std::string Tag;
};
void JSONDescribe(json::Record<TypedEntryHead>& r) {
  r.Field("Type", &TypedEntryHead::Type, "type");
  r.Field("Tag", &TypedEntryHead::Tag, "tag,omitempty");
}

const runtime::ContextKey<bool> kStrictEntries;

// Component options are read leniently: the keys other than "type" and
// "tag" go to the record, which ignores what it does not know (unless its
// own reader says otherwise, or the context asks for strict entries).
template <class Registry>
Error ReadEntry(const json::Context& ctx, std::string_view raw, std::string_view kind, std::string* type,
                std::string* tag, OptionsValue* options) {
  EntryHead head;
  // This first pass picks out the two head keys and skips the option keys. Type and tag are stored
  // before the later checks, so they can change even when the read fails.
  if (Error err = json::UnmarshalContext(ctx, raw, &head)) return err;
  *type = head.Type;
  *tag = head.Tag;
  // The registry is looked up before the type is checked, so a context without one is reported
  // first.
  auto registry = service::FromContext<Registry>(ctx);
  if (!registry) return New("missing ", kind, " options registry in context");
  if (head.Type.empty()) return New("missing ", kind, " type");
  auto [created, found] = registry->CreateOptions(head.Type);
  if (!found) return New("unknown ", kind, " type: ", Excerpt(head.Type));
  json::badjson::JSONObject content;
  if (Error err = content.UnmarshalJSONContext(ctx, raw)) return err;
  // The options record does not know the head keys, and a strict read would refuse them. For
  // example, {"type":"direct","tag":"a","network":"udp"} leaves {"network":"udp"} for the record.
  content.Remove("type");
  content.Remove("tag");
  auto rest = content.MarshalJSONContext(ctx);
  if (!rest.Ok()) return rest.Err();
  // The caller's options are replaced only after this succeeds; on an error they keep their former
  // value.
  if (Error err = json::UnmarshalValue(ctx, *rest, created.Type(), created.Data(), StrictEntries(ctx))) return err;
  *options = created;
  return {};
}

template <class Head>
Result<std::string> WriteEntry(const json::Context& ctx, const std::string& type, const std::string& tag,
                               const OptionsValue& options) {
  auto head = json::MarshalContext(ctx, Head{type, tag});
  // Without an options record the head alone is the whole entry; a failed head is returned here
  // too, error included.
  if (!head.Ok() || options.Empty()) return head;
  auto body = json::MarshalValue(ctx, options.Type(), options.Data(), true);
  if (!body.Ok()) return body;
  json::badjson::JSONObject merged, part;
  if (Error err = merged.UnmarshalJSONContext(ctx, *head)) return err;
  if (Error err = part.UnmarshalJSONContext(ctx, *body)) return err;
  // For example, the head {"type":"tun"} and the body {"mtu":1400} become one object with both
  // keys.
  merged.PutAll(part);
  return merged.MarshalJSONContext(ctx);
}

// Any registry not named in a branch gets the last word, so a new kind needs its own branch or its
// errors will speak of a DNS transport.
template <class Registry>
constexpr std::string_view KindName() {
  if constexpr (std::is_same_v<Registry, InboundOptionsRegistry>) return "inbound";
  if constexpr (std::is_same_v<Registry, OutboundOptionsRegistry>) return "outbound";
  if constexpr (std::is_same_v<Registry, EndpointOptionsRegistry>) return "endpoint";
  if constexpr (std::is_same_v<Registry, ServiceOptionsRegistry>) return "service";
  return "DNS transport";
}

}  // namespace

runtime::Context WithStrictEntries(const runtime::Context& ctx) { return runtime::WithValue(ctx, kStrictEntries, true); }

// A context that never had the flag set yields null, which counts as lenient.
bool StrictEntries(const runtime::Context& ctx) {
  const bool* strict = ctx.Get(kStrictEntries);
  return strict && *strict;
}

template <class Registry, bool kTypeAlways>
Error Entry<Registry, kTypeAlways>::UnmarshalJSONContext(const json::Context& ctx, std::string_view raw) {
  return ReadEntry<Registry>(ctx, raw, KindName<Registry>(), &Type, &Tag, &Options);
}

template <class Registry, bool kTypeAlways>
Result<std::string> Entry<Registry, kTypeAlways>::MarshalJSONContext(const json::Context& ctx) const {
  if constexpr (kTypeAlways) return WriteEntry<TypedEntryHead>(ctx, Type, Tag, Options);
  return WriteEntry<EntryHead>(ctx, Type, Tag, Options);
}

// The member bodies live in this file, so each kind needs a line here to match its extern template
// in entry.h; without it the program does not link.
template struct Entry<InboundOptionsRegistry, false>;
template struct Entry<OutboundOptionsRegistry, true>;
template struct Entry<EndpointOptionsRegistry, false>;
template struct Entry<ServiceOptionsRegistry, false>;
template struct Entry<DNSTransportOptionsRegistry, false>;

}  // namespace velkor::option
