// What the decoder's files share: the walk to a destination's hook and the
// integer parsing and storing at a destination's width.
#pragma once

#include <charconv>
#include <cstdint>
#include <string_view>

#include "json/types.h"

namespace velkor::json::decoding {

inline constexpr char kPhasePanic[] = "JSON decoder out of sync - data changing underfoot?";

enum HookKind { kNoHook, kJSONHook, kJSONContextHook, kTextHook };

struct Indirect {
  HookKind hook;
  const TypeInfo* t;
  void* p;
};

// Walks from the destination through references, allocating null ones,
// until a hook or a non-reference is found. For null input it stops at the
// first reference, which the caller then sets to null. An untyped value that
// holds a reference to itself is decoded into as it stands.
inline Indirect FindHook(const TypeInfo* t, void* p, bool null) {
  for (;;) {
    if (t->unmarshal_json) return {kJSONHook, t, p};
    if (t->unmarshal_json_ctx) return {kJSONContextHook, t, p};
    if (!null && t->unmarshal_text) return {kTextHook, t, p};
    if (t->kind == Kind::kAny) {
      auto* a = static_cast<Any*>(p);
      const TypeInfo* held = a->Type();
      if (held && held->kind == Kind::kPointer && !held->is_null(a->Data()) &&
          (!null || held->elem()->kind == Kind::kPointer)) {
        void* target = const_cast<void*>(held->target(a->Data()));
        // A reference back to this very value: following it would never end.
        if (target == p) return {kNoHook, t, p};
        p = target;
        t = held->elem();
        continue;
      }
      return {kNoHook, t, p};
    }
    if (t->kind != Kind::kPointer || null) return {kNoHook, t, p};
    p = t->alloc(p);
    t = t->elem();
  }
}

inline bool FitsInt(int64_t v, int bits) {
  if (bits == 64) return true;
  int64_t lim = int64_t(1) << (bits - 1);
  return v >= -lim && v < lim;
}
inline bool FitsUint(uint64_t v, int bits) { return bits == 64 || v < (uint64_t(1) << bits); }

inline void StoreInt(void* p, int bits, int64_t v) {
  switch (bits) {
    case 8: *static_cast<int8_t*>(p) = static_cast<int8_t>(v); break;
    case 16: *static_cast<int16_t*>(p) = static_cast<int16_t>(v); break;
    case 32: *static_cast<int32_t*>(p) = static_cast<int32_t>(v); break;
    default: *static_cast<int64_t*>(p) = v;
  }
}
inline void StoreUint(void* p, int bits, uint64_t v) {
  switch (bits) {
    case 8: *static_cast<uint8_t*>(p) = static_cast<uint8_t>(v); break;
    case 16: *static_cast<uint16_t*>(p) = static_cast<uint16_t>(v); break;
    case 32: *static_cast<uint32_t*>(p) = static_cast<uint32_t>(v); break;
    default: *static_cast<uint64_t*>(p) = v;
  }
}

inline bool ParseInt(std::string_view s, int64_t* v) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}
inline bool ParseUint(std::string_view s, uint64_t* v) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

}  // namespace velkor::json::decoding
