// Storing a literal (number, string, bool, null) into its destination.
#include "json/decode.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/exceptions/exceptions.h"
#include "json/decode_support.h"
#include "json/fields.h"

namespace velkor::json {

using common::exceptions::New;
using namespace decoding;

namespace {

// Parses a JSON number at the given width; false on bad syntax or a
// magnitude beyond the largest finite value. Underflow rounds to zero.
template <class F>
bool ParseFloat(std::string_view s, F* v) {
  // from_chars also accepts "inf" and "nan", which are not JSON numbers. Those words contain an i
  // or n, and a number never does.
  if (s.empty() || s.find_first_of("iInN") != std::string_view::npos) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
  if (end != s.data() + s.size()) return false;
  if (ec == std::errc()) return true;
  // This code covers both too large and too small, and from_chars does not store a result for it.
  // The strto functions tell them apart: 1e999 becomes infinity and is refused, 1e-999 becomes 0
  // and is accepted.
  if (ec != std::errc::result_out_of_range) return false;
  // The strto functions need a terminating zero, which a string_view does not promise.
  std::string text(s);
  if constexpr (sizeof(F) == 4) {
    *v = std::strtof(text.c_str(), nullptr);
  } else {
    *v = std::strtod(text.c_str(), nullptr);
  }
  return std::isfinite(*v);
}

int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding; line breaks are ignored.
Error DecodeBase64(std::string_view s, std::vector<uint8_t>& out) {
  out.clear();
  uint32_t acc = 0;
  int have = 0;
  size_t pad_at = std::string_view::npos;
  size_t pad = 0;
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = s[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      if (have < 2 || (pad_at != std::string_view::npos && pad >= 2)) {
        return New("illegal base64 data at input byte ", static_cast<int64_t>(i));
      }
      if (pad_at == std::string_view::npos) pad_at = i;
      pad++;
      if (have + static_cast<int>(pad) == 4) {
        // Two characters carry 12 bits, of which the low 4 are filler: "TQ==" gives 19 * 64 + 16 =
        // 1232, and 1232 >> 4 is 77, the letter M. Three characters carry 18 bits, so two bytes
        // remain above 2 filler bits.
        if (have == 2) out.push_back(static_cast<uint8_t>(acc >> 4));
        if (have == 3) {
          out.push_back(static_cast<uint8_t>(acc >> 10));
          out.push_back(static_cast<uint8_t>(acc >> 2));
        }
        have = 4;  // closed; nothing may follow but line breaks
      }
      continue;
    }
    int v = Base64Value(c);
    if (v < 0 || pad_at != std::string_view::npos || have == 4) {
      return New("illegal base64 data at input byte ", static_cast<int64_t>(i));
    }
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++have == 4) {
      // Four characters make 24 bits, taken out as three bytes from the top. Each cast keeps the
      // low 8 bits.
      out.push_back(static_cast<uint8_t>(acc >> 16));
      out.push_back(static_cast<uint8_t>(acc >> 8));
      out.push_back(static_cast<uint8_t>(acc));
      acc = 0;
      have = 0;
    }
  }
  // Input that stops inside a group, such as "TQ" without its padding, is refused with its total
  // length as the position.
  if (have != 0 && have != 4) return New("illegal base64 data at input byte ", static_cast<int64_t>(s.size()));
  return Error();
}

Error StringTagError(std::string_view item, const TypeInfo* t) {
  return New("json: invalid use of ,string struct tag, trying to unmarshal ", QuoteText(item), " into ", t->name);
}

}  // namespace

// Stores one literal into p. With from_quoted the item is the content of a JSON string, which the
// scanner did not check as a literal, so malformed text is an ordinary error there. Without it the
// same condition panics, as validated input cannot cause it. Saved errors let decoding continue,
// returned ones stop it.
Error DecodeState::LiteralStore(std::string_view item, const TypeInfo* t, void* p, bool from_quoted) {
  // An empty item comes from a quoted field whose value is "". It must be caught here because the
  // code below reads item[0].
  if (item.empty()) {
    SaveError(StringTagError(item, t));
    return Error();
  }
  bool is_null = item[0] == 'n';
  Indirect ind = FindHook(t, p, is_null);
  if (ind.hook == kJSONHook || ind.hook == kJSONContextHook) {
    Error err = ind.hook == kJSONHook ? ind.t->unmarshal_json(ind.p, item)
                                      : ind.t->unmarshal_json_ctx(ind.p, ctx, item);
    if (err) SaveError(err);
    return Error();
  }
  if (ind.hook == kTextHook) {
    if (item[0] != '"') {
      if (from_quoted) {
        SaveError(StringTagError(item, t));
        return Error();
      }
      const char* val = "number";
      if (item[0] == 'n') {
        val = "null";
      } else if (item[0] == 't' || item[0] == 'f') {
        val = "bool";
      }
      // Callers have already moved off_ past the literal, so these errors carry the offset of its
      // end.
      SaveError(TypeError(val, t, off_));
      return Error();
    }
    std::string scratch;
    std::string_view s;
    if (!Unquote(item, scratch, &s)) {
      if (from_quoted) return StringTagError(item, t);
      Panic(kPhasePanic);
    }
    // The text hook receives the unescaped text without quotes, and its error stops decoding. A
    // JSON hook gets the literal as written and its error is only recorded.
    return ind.t->unmarshal_text(ind.p, s);
  }
  t = ind.t;
  p = ind.p;

  switch (item[0]) {
    case 'n':
      // The switch looks at the first letter only, so quoted content such as "nope" arrives here
      // and must be compared in full.
      if (from_quoted && item != "null") {
        SaveError(StringTagError(item, t));
        break;
      }
      // Null empties an Any, a pointer, a map or an ordinary list. Numbers, strings, bools and
      // records keep their value.
      switch (t->kind) {
        case Kind::kAny:
          static_cast<Any*>(p)->Reset();
          break;
        case Kind::kPointer:
          t->set_null(p);
          break;
        case Kind::kMap:
          t->map_clear(p);
          break;
        case Kind::kList:
          if (!t->is_raw) t->resize(p, 0);
          break;
        default:
          break;  // null leaves other values unchanged
      }
      break;
    case 't':
    case 'f': {
      bool value = item[0] == 't';
      if (from_quoted && item != "true" && item != "false") {
        SaveError(StringTagError(item, t));
        break;
      }
      if (t->kind == Kind::kBool) {
        *static_cast<bool*>(p) = value;
      } else if (t->kind == Kind::kAny) {
        *static_cast<Any*>(p) = Any(value);
      } else if (from_quoted) {
        SaveError(StringTagError(item, t));
      } else {
        SaveError(TypeError("bool", t, off_));
      }
      break;
    }
    case '"': {
      std::string scratch;
      std::string_view s;
      if (!Unquote(item, scratch, &s)) {
        if (from_quoted) return StringTagError(item, t);
        Panic(kPhasePanic);
      }
      switch (t->kind) {
        case Kind::kList: {
          const TypeInfo* et = t->is_raw ? nullptr : t->elem();
          // Only a list of 8-bit unsigned integers takes a string, read as base64.
          if (et == nullptr || et->kind != Kind::kUint || et->bits != 8) {
            SaveError(TypeError("string", t, off_));
            break;
          }
          // Decoding goes to a separate buffer first, so bad base64 leaves the list as it was.
          std::vector<uint8_t> bytes;
          if (Error err = DecodeBase64(s, bytes)) {
            SaveError(err);
            break;
          }
          t->resize(p, bytes.size());
          // An empty list has no element 0 whose address could be taken.
          if (!bytes.empty()) std::memcpy(t->at(p, 0), bytes.data(), bytes.size());
          break;
        }
        case Kind::kString:
          // A number kept as text may also be given as a JSON string, but only if the content is a
          // number: "12" is stored and "abc" stops decoding.
          if (t->is_number && !IsValidNumber(s)) {
            return New("json: invalid number literal, trying to unmarshal ", QuoteText(item), " into Number");
          }
          t->str(p)->assign(s);
          break;
        case Kind::kAny:
          *static_cast<Any*>(p) = Any(std::string(s));
          break;
        default:
          SaveError(TypeError("string", t, off_));
      }
      break;
    }
    default: {
      char c = item[0];
      if (c != '-' && (c < '0' || c > '9')) {
        if (from_quoted) return StringTagError(item, t);
        Panic(kPhasePanic);
      }
      switch (t->kind) {
        case Kind::kString:
          // The digits are stored as written, so no precision is lost. Quoted content is checked
          // first, because it was scanned as a string and not as a number.
          if (t->is_number) {
            if (from_quoted && !IsValidNumber(item)) return StringTagError(item, t);
            t->str(p)->assign(item);
            break;
          }
          // A quoted string field needs a second pair of quotes inside the JSON string, so the
          // bare content 5 is refused.
          if (from_quoted) return StringTagError(item, t);
          SaveError(TypeError("number", t, off_));
          break;
        case Kind::kAny: {
          // Numbers in an Any are doubles, so integers beyond 2^53 may be rounded:
          // 9007199254740993 becomes 9007199254740992.
          double v;
          if (!ParseFloat(item, &v)) {
            SaveError(TypeError("number " + std::string(item), TypeOf<double>(), off_));
            break;
          }
          *static_cast<Any*>(p) = Any(v);
          break;
        }
        case Kind::kInt: {
          int64_t v;
          // The width is checked after parsing, so 300 for an 8-bit integer is recorded as an
          // error and the old value stays.
          if (!ParseInt(item, &v) || !FitsInt(v, t->bits)) {
            SaveError(TypeError("number " + std::string(item), t, off_));
            break;
          }
          StoreInt(p, t->bits, v);
          break;
        }
        case Kind::kUint: {
          uint64_t v;
          if (!ParseUint(item, &v) || !FitsUint(v, t->bits)) {
            SaveError(TypeError("number " + std::string(item), t, off_));
            break;
          }
          StoreUint(p, t->bits, v);
          break;
        }
        case Kind::kFloat: {
          bool ok;
          // Parsing at the destination's own width catches values that only a double can hold:
          // 1e39 is fine for 64 bits but too large for 32.
          if (t->bits == 32) {
            float v;
            ok = ParseFloat(item, &v);
            if (ok) *static_cast<float*>(p) = v;
          } else {
            double v;
            ok = ParseFloat(item, &v);
            if (ok) *static_cast<double*>(p) = v;
          }
          if (!ok) SaveError(TypeError("number " + std::string(item), t, off_));
          break;
        }
        default:
          if (from_quoted) return StringTagError(item, t);
          SaveError(TypeError("number", t, off_));
      }
    }
  }
  return Error();
}

}  // namespace velkor::json
