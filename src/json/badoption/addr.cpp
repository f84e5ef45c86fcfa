/*
 * Converts addresses and prefixes between JSON strings and the netip types, supplies defaults for
 * absent options, and normalizes HTTP header names. The readers decode the JSON string first, then
 * parse its text, and store the result only on success, so a failed read keeps the earlier value.
 */
#include "json/badoption/addr.h"

namespace velkor::json::badoption {

using common::netip::ParseAddr;
using common::netip::ParsePrefix;

Error Addr::UnmarshalJSON(std::string_view raw) {
  std::string text;
  if (Error err = json::Unmarshal(raw, &text)) return err;
  auto a = ParseAddr(text);
  if (!a.Ok()) return a.Err();
  addr = *a;
  return {};
}

Result<std::string> Addr::MarshalJSON() const { return json::Marshal(addr.String()); }

Error Prefix::UnmarshalJSON(std::string_view raw) {
  std::string text;
  if (Error err = json::Unmarshal(raw, &text)) return err;
  auto p = ParsePrefix(text);
  if (!p.Ok()) return p.Err();
  prefix = *p;
  return {};
}

Result<std::string> Prefix::MarshalJSON() const { return json::Marshal(prefix.String()); }

Error Prefixable::UnmarshalJSON(std::string_view raw) {
  std::string text;
  if (Error err = json::Unmarshal(raw, &text)) return err;
  auto p = ParsePrefix(text);
  if (p.Ok()) {
    prefix = *p;
    return {};
  }
  auto a = ParseAddr(text);
  if (!a.Ok()) return p.Err();  // the prefix reader's error, not the address reader's
  prefix = common::netip::Prefix(a->WithZone(""), a->BitLen());
  return {};
}

Result<std::string> Prefixable::MarshalJSON() const {
  if (prefix.IsValid() && prefix.Bits() == prefix.GetAddr().BitLen()) return json::Marshal(prefix.GetAddr().String());
  return json::Marshal(prefix.String());
}

common::netip::Addr Build(const std::optional<Addr>& a, common::netip::Addr def) { return a ? a->addr : def; }
common::netip::Prefix Build(const std::optional<Prefix>& p, common::netip::Prefix def) { return p ? p->prefix : def; }
common::netip::Prefix Build(const std::optional<Prefixable>& p, common::netip::Prefix def) {
  return p ? p->prefix : def;
}

namespace {
bool TokenByte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
}
}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!TokenByte(c)) return std::string(name);
  }
  std::string out(name);
  // Upper case applies at the start and after each hyphen, lower case elsewhere: x-FORWARDED-for
  // becomes X-Forwarded-For.
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::map<std::string, std::vector<std::string>> BuildHeader(const HTTPHeader& h) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [name, values] : h) {
    // Spellings that differ only in case share one entry, and their values are appended in the
    // order of h. A name with no values still gets an entry.
    auto& dst = out[CanonicalHeaderKey(name)];
    for (const auto& v : values.Values()) dst.push_back(v);
  }
  return out;
}

}  // namespace velkor::json::badoption
