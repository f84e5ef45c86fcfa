// An insertion-ordered map with typed keys and values; its JSON form is an
// object whose keys are K's text and whose values are V's JSON form.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/exceptions/exceptions.h"
#include "common/x/linkedhashmap/linkedhashmap.h"
#include "json/badjson/object.h"

namespace velkor::json::badjson {

// Keys and values go through the codec as K and V, so both must be default constructible and have
// a JSON form. K's form should be a JSON string, because it is written directly as the object key
// and read back from a quoted string.
template <class K, class V>
class TypedMap {
 public:
  TypedMap() = default;
  TypedMap(const TypedMap& o) { PutAll(o); }
  TypedMap& operator=(const TypedMap& o) {
    // Without this test, assigning a map to itself would clear the source before PutAll reads it.
    if (this != &o) {
      Clear();
      PutAll(o);
    }
    return *this;
  }

  V Put(const K& key, V value) { return map_.Put(key, std::move(value)); }
  void PutAll(const TypedMap& other) { map_.PutAll(other.map_); }
  std::pair<V, bool> Get(const K& key) { return map_.Get(key); }
  bool ContainsKey(const K& key) { return map_.ContainsKey(key); }
  bool Remove(const K& key) { return map_.Remove(key); }
  std::vector<K> Keys() const { return map_.Keys(); }
  std::vector<V> Values() const { return map_.Values(); }
  std::vector<common::x::collections::MapEntry<K, V>> Entries() const { return map_.Entries(); }
  int Size() const { return map_.Size(); }
  void Clear() { map_.Clear(); }
  // Counts entries only; unlike JSONObject::IsEmpty, it does not look into the values.
  bool IsEmpty() const { return map_.Size() == 0; }

  Error UnmarshalJSONContext(const Context& ctx, std::string_view raw) {
    using common::exceptions::Cause;
    using common::exceptions::New;
    // Old entries go before the text is checked, so a failed read leaves only the entries decoded
    // up to the error.
    Clear();
    StringReader r{std::string(raw)};
    Decoder d(ctx, &r);
    auto start = d.Token();
    if (!start.Ok()) return start.Err();
    const auto* open = std::get_if<Delim>(&*start);
    if (!open || open->c != '{') return New("expected json object start, but starts with ", internal::TokenText(*start));
    if (Error err = ReadEntries(ctx, d)) return Cause(err, "decode json object content");
    auto end = d.Token();
    if (!end.Ok()) return end.Err();
    const auto* close = std::get_if<Delim>(&*end);
    if (!close || close->c != '}') return New("expected json object end, but ends with ", internal::TokenText(*end));
    return {};
  }
  Error UnmarshalJSON(std::string_view raw) { return UnmarshalJSONContext(Context(), raw); }

  Result<std::string> MarshalJSONContext(const Context& ctx) const {
    std::string out = "{";
    bool first = true;
    // Every entry is written, even one whose value is an empty container, which JSONObject would
    // leave out.
    for (const auto& e : map_.Entries()) {
      auto key = MarshalContext(ctx, e.Key);
      if (!key.Ok()) return key;
      auto value = MarshalContext(ctx, e.Value);
      if (!value.Ok()) return value;
      if (!first) out += ", ";
      first = false;
      out += internal::Trim(*key);
      out += ": ";
      out += internal::Trim(*value);
    }
    out += '}';
    return out;
  }
  Result<std::string> MarshalJSON() const { return MarshalJSONContext(Context()); }

 private:
  // Reads entries up to the closing brace, which UnmarshalJSONContext then consumes and checks.
  Error ReadEntries(const Context& ctx, Decoder& d) {
    while (d.More()) {
      auto tok = d.Token();
      if (!tok.Ok()) return tok.Err();
      // The token holds the key's bare characters, so they are encoded as a JSON string again
      // before K's own decoding sees them: key a becomes "a" in quotes.
      auto key_text = MarshalContext(ctx, internal::TokenText(*tok));
      if (!key_text.Ok()) return key_text.Err();
      K key{};
      if (Error err = UnmarshalContext(ctx, *key_text, &key)) return err;
      // A fresh value for each entry keeps fields of the previous one from leaking into it.
      V value{};
      // Decodes from the same decoder, which moves it past the value to the next key.
      if (Error err = d.Decode(&value)) return err;
      Put(key, std::move(value));
    }
    return {};
  }

  common::x::linkedhashmap::Map<K, V> map_;
};

}  // namespace velkor::json::badjson
