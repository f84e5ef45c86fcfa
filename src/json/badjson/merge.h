// Flat JSON forms of records whose outer keys and body keys share one object.
#pragma once

#include <string>
#include <string_view>

#include "common/exceptions/exceptions.h"
#include "json/badjson/object.h"

namespace velkor::json::badjson {

// One record: its plain JSON form. Several: their objects merged in order (a
// later key takes the new value at the earlier position), written with the
// ordered object's writer, so members holding empty containers disappear.
template <class... Records>
Result<std::string> MarshallObjectsContext(const Context& ctx, const Records&... records) {
  if constexpr (sizeof...(Records) == 1) {
    return Marshal(records...);
  } else {
    JSONObject merged;
    Error err;
    auto add = [&](const auto& record) {
      if (err) return;
      auto text = MarshalContext(ctx, record);
      if (!text.Ok()) {
        err = text.Err();
        return;
      }
      JSONObject one;
      if ((err = one.UnmarshalJSONContext(ctx, *text))) return;
      merged.PutAll(one);
    };
    (add(records), ...);
    if (err) return err;
    return merged.MarshalJSONContext(ctx);
  }
}

// Decodes the keys of text that Outer does not claim into body (strictly:
// a key neither knows is an error). Body may be std::nullptr_t: then
// anything left but empty containers fails with "unexpected key: ".
template <class Outer, class Body>
Error UnmarshallExcludedContext(const Context& ctx, std::string_view text, const Outer* outer, Body* body) {
  JSONObject content;
  if (Error err = content.UnmarshalJSONContext(ctx, text)) return err;
  for (const auto& key : ObjectKeys<Outer>()) content.Remove(key);
  if constexpr (!std::is_same_v<Body, std::nullptr_t>) {
    if (body != nullptr) {
      auto rest = content.MarshalJSONContext(ctx);
      if (!rest.Ok()) return rest.Err();
      return UnmarshalContextDisallowUnknownFields(ctx, *rest, body);
    }
  }
  if (content.IsEmpty()) return {};
  return common::exceptions::New("unexpected key: ", content.Keys().front());
}

template <class Outer>
Error UnmarshallExcludedContext(const Context& ctx, std::string_view text, const Outer* outer, std::nullptr_t) {
  return UnmarshallExcludedContext<Outer, std::nullptr_t>(ctx, text, outer, nullptr);
}

}  // namespace velkor::json::badjson
