// Insertion-ordered JSON values: objects whose keys keep the order in which
// they first came, arrays, and the reader and writer of that form. Members
// whose value is an empty container are left out when an object is written.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/x/linkedhashmap/linkedhashmap.h"
#include "json/json.h"

namespace velkor::json::badjson {

class JSONObject;
class JSONArray;

// null, boolean, number (64-bit float), string, array, object.
using Value = std::variant<std::nullptr_t, bool, double, std::string, std::shared_ptr<JSONArray>,
                           std::shared_ptr<JSONObject>>;

// True for an object or array that is empty or holds only empty containers.
bool IsEmptyContainer(const Value& v);

class JSONArray {
 public:
  std::vector<Value> items;

  bool IsEmpty() const;
  // Appends to what the array holds.
  Error UnmarshalJSON(std::string_view raw);
  Result<std::string> MarshalJSON() const;
};

class JSONObject {
 public:
  JSONObject() = default;
  JSONObject(const JSONObject& o) { PutAll(o); }
  JSONObject& operator=(const JSONObject& o) {
    if (this != &o) {
      Clear();
      PutAll(o);
    }
    return *this;
  }

  Value Put(const std::string& key, Value value) { return map_.Put(key, std::move(value)); }
  // Keys already present take the new value at their old position.
  void PutAll(const JSONObject& other) { map_.PutAll(other.map_); }
  std::pair<Value, bool> Get(const std::string& key) { return map_.Get(key); }
  bool ContainsKey(const std::string& key) { return map_.ContainsKey(key); }
  bool Remove(const std::string& key) { return map_.Remove(key); }
  std::vector<std::string> Keys() const { return map_.Keys(); }
  std::vector<Value> Values() const { return map_.Values(); }
  std::vector<common::x::collections::MapEntry<std::string, Value>> Entries() const { return map_.Entries(); }
  int Size() const { return map_.Size(); }
  void Clear() { map_.Clear(); }

  bool IsEmpty() const;
  // Empties the object first; text after the closing brace is not read.
  Error UnmarshalJSONContext(const Context& ctx, std::string_view raw);
  Error UnmarshalJSON(std::string_view raw) { return UnmarshalJSONContext(Context(), raw); }
  // "{" key ": " value ", " ... "}" with empty containers left out.
  Result<std::string> MarshalJSONContext(const Context& ctx) const;
  Result<std::string> MarshalJSON() const { return MarshalJSONContext(Context()); }

 private:
  common::x::linkedhashmap::Map<std::string, Value> map_;
};

namespace internal {
// A token as the messages show it: a delimiter's character, a string's
// characters, true/false, "nil" for null, a number in decimal.
std::string TokenText(const Token& t);
// Reads the members of an object after its "{" (each through read_member).
Error ReadValue(Decoder& d, Value& out);
Error ReadMembers(Decoder& d, JSONObject& obj);
// A value's JSON text, compact.
Result<std::string> EncodeValue(const Context& ctx, const Value& v);
std::string Trim(std::string_view s);
}  // namespace internal

}  // namespace velkor::json::badjson
