/*
 * Reads JSON text into ordered trees of Value and writes such trees back as text. An object or
 * array reader opens a Decoder, checks the opening delimiter, loads the contents and then checks
 * the closing delimiter; ReadValue and ReadMembers call each other for nested objects and share
 * that one decoder. Writing goes the other way: the container writers hand their values to
 * EncodeValue, which calls them again for nested containers and compacts the result. So the spaces
 * after commas and colons survive only in the outermost object.
 */
#include "json/badjson/object.h"

#include <cmath>
#include <cstdio>

#include "common/exceptions/exceptions.h"

namespace velkor::json::badjson {

using common::exceptions::Cause;
using common::exceptions::New;

// A null pointer counts as empty, and the test recurses, so {"a":[{}]} is empty. JSON null, "", 0
// and false are values: [null] is not empty.
bool IsEmptyContainer(const Value& v) {
  if (const auto* a = std::get_if<std::shared_ptr<JSONArray>>(&v)) return !*a || (*a)->IsEmpty();
  if (const auto* o = std::get_if<std::shared_ptr<JSONObject>>(&v)) return !*o || (*o)->IsEmpty();
  return false;
}

bool JSONArray::IsEmpty() const {
  for (const auto& v : items) {
    if (!IsEmptyContainer(v)) return false;
  }
  return true;
}

bool JSONObject::IsEmpty() const {
  for (const auto& v : map_.Values()) {
    if (!IsEmptyContainer(v)) return false;
  }
  return true;
}

namespace internal {

std::string TokenText(const Token& t) {
  if (std::holds_alternative<std::nullptr_t>(t)) return "nil";
  if (const auto* d = std::get_if<Delim>(&t)) return d->String();
  if (const auto* s = std::get_if<std::string>(&t)) return *s;
  if (const auto* b = std::get_if<bool>(&t)) return *b ? "true" : "false";
  double n = std::get<double>(t);
  char buf[64];
  // Whole numbers below 1e18 in size print as plain digits, 3.0 as "3". The rest take 17
  // significant digits, so 0.1 gives 0.10000000000000001 and 1e18 gives 1e+18.
  if (std::nearbyint(n) == n && std::fabs(n) < 1e18) {
    std::snprintf(buf, sizeof buf, "%.0f", n);
  } else {
    std::snprintf(buf, sizeof buf, "%.17g", n);
  }
  return buf;
}

namespace {
bool IsDelim(const Token& t, char c) {
  const auto* d = std::get_if<Delim>(&t);
  return d && d->c == c;
}
}  // namespace

// Takes exactly one value from the decoder, recursing for containers. out is assigned only once
// the value is complete, so an error inside a container leaves it unchanged.
Error ReadValue(Decoder& d, Value& out) {
  auto tok = d.Token();
  if (!tok.Ok()) return tok.Err();
  const Token& t = *tok;
  if (std::holds_alternative<std::nullptr_t>(t)) {
    out = nullptr;
  } else if (const auto* b = std::get_if<bool>(&t)) {
    out = *b;
  } else if (const auto* n = std::get_if<double>(&t)) {
    out = *n;
  } else if (const auto* s = std::get_if<std::string>(&t)) {
    out = *s;
  } else if (IsDelim(t, '[')) {
    auto arr = std::make_shared<JSONArray>();
    while (d.More()) {
      Value item;
      if (Error err = ReadValue(d, item)) return err;
      arr->items.push_back(std::move(item));
    }
    // The closing bracket has to be consumed here, or the caller would meet it in place of its own
    // next token.
    auto end = d.Token();
    if (!end.Ok()) return end.Err();
    if (!IsDelim(*end, ']')) return New("excepted array end, but got ", TokenText(*end));
    out = std::move(arr);
  } else if (IsDelim(t, '{')) {
    auto obj = std::make_shared<JSONObject>();
    if (Error err = ReadMembers(d, *obj)) return err;
    auto end = d.Token();
    if (!end.Ok()) return end.Err();
    if (!IsDelim(*end, '}')) return New("excepted object end, but got ", TokenText(*end));
    out = std::move(obj);
  } else {
    // A closing delimiter where a value should start ends up here.
    return New("excepted object or array end: ", TokenText(t));
  }
  return {};
}

// Stops before the closing brace, which the caller must read and check. Each nested object adds
// its key to the error, giving a path to the bad value. Members stored before an error stay in
// obj.
Error ReadMembers(Decoder& d, JSONObject& obj) {
  while (d.More()) {
    auto key = d.Token();
    if (!key.Ok()) return key.Err();
    std::string name = TokenText(*key);
    Value v;
    if (Error err = ReadValue(d, v)) return Cause(err, "decode value for ", name);
    obj.Put(name, std::move(v));
  }
  return {};
}

std::string Trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

Result<std::string> EncodeValue(const Context& ctx, const Value& v) {
  if (std::holds_alternative<std::nullptr_t>(v)) return std::string("null");
  if (const auto* b = std::get_if<bool>(&v)) return std::string(*b ? "true" : "false");
  if (const auto* n = std::get_if<double>(&v)) return MarshalContext(ctx, *n);
  if (const auto* s = std::get_if<std::string>(&v)) return MarshalContext(ctx, *s);
  // This default is what a null array or object pointer is written as.
  Result<std::string> text = std::string("null");
  if (const auto* a = std::get_if<std::shared_ptr<JSONArray>>(&v)) {
    if (*a) text = (*a)->MarshalJSON();
  } else if (const auto* o = std::get_if<std::shared_ptr<JSONObject>>(&v)) {
    if (*o) text = (*o)->MarshalJSONContext(ctx);
  }
  if (!text.Ok()) return text;
  // Nested values come out compact, as the codec writes embedded hook output.
  std::string compact;
  if (Error err = AppendCompact(compact, *text, false)) return err;
  return compact;
}

}  // namespace internal

// Elements are pushed as they are read, so after an error the array keeps those that came before
// it. Text after the closing bracket is not read.
Error JSONArray::UnmarshalJSON(std::string_view raw) {
  StringReader r{std::string(raw)};
  Decoder d(&r);
  auto start = d.Token();
  if (!start.Ok()) return start.Err();
  const auto* delim = std::get_if<Delim>(&*start);
  if (!delim || delim->c != '[') return New("excepted array start, but got ", internal::TokenText(*start));
  while (d.More()) {
    Value item;
    if (Error err = internal::ReadValue(d, item)) return err;
    items.push_back(std::move(item));
  }
  auto end = d.Token();
  if (!end.Ok()) return end.Err();
  const auto* close = std::get_if<Delim>(&*end);
  if (!close || close->c != ']') return New("excepted array end, but got ", internal::TokenText(*end));
  return {};
}

// Unlike object members, empty containers are written here, since leaving them out would shift the
// positions of later elements: [true,[],false] keeps its three elements.
Result<std::string> JSONArray::MarshalJSON() const {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); i++) {
    auto v = internal::EncodeValue(Context(), items[i]);
    if (!v.Ok()) return v;
    if (i) out += ',';
    out += *v;
  }
  out += ']';
  return out;
}

Error JSONObject::UnmarshalJSONContext(const Context& ctx, std::string_view raw) {
  Clear();
  StringReader r{std::string(raw)};
  Decoder d(ctx, &r);
  auto start = d.Token();
  if (!start.Ok()) return start.Err();
  const auto* delim = std::get_if<Delim>(&*start);
  if (!delim || delim->c != '{') {
    return New("expected json object start, but starts with ", internal::TokenText(*start));
  }
  // A failure here leaves the object with the members read so far, not with its earlier contents,
  // which are already cleared.
  if (Error err = internal::ReadMembers(d, *this)) return Cause(err, "decode json object content");
  auto end = d.Token();
  if (!end.Ok()) return end.Err();
  const auto* close = std::get_if<Delim>(&*end);
  if (!close || close->c != '}') {
    return New("expected json object end, but ends with ", internal::TokenText(*end));
  }
  return {};
}

Result<std::string> JSONObject::MarshalJSONContext(const Context& ctx) const {
  std::string out = "{";
  bool first = true;
  for (const auto& e : map_.Entries()) {
    // Skipping comes before first is touched, so a dropped member leaves no stray comma:
    // {"a":[],"b":true} is written as {"b": true}. A null member is kept.
    if (IsEmptyContainer(e.Value)) continue;
    auto key = MarshalContext(ctx, e.Key);
    if (!key.Ok()) return key;
    auto value = internal::EncodeValue(ctx, e.Value);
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

}  // namespace velkor::json::badjson
