// Decoding works directly on input that CheckValid has already accepted, so
// the reader below trusts the grammar: it never re-validates, and a byte it
// cannot expect means the input changed underfoot (a programming error).
#include "json/decode.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "common/exceptions/exceptions.h"
#include "json/fields.h"
#include "json/scanner.h"
#include "json/unicode.h"
#include "runtime/task.h"

namespace velkor::json {

using common::exceptions::New;

namespace {

constexpr char kPhasePanic[] = "JSON decoder out of sync - data changing underfoot?";

inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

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
Indirect FindHook(const TypeInfo* t, void* p, bool null) {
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

int GetU4(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int r = 0;
  for (size_t k = i + 2; k < i + 6; k++) {
    char c = s[k];
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      return -1;
    }
    r = r * 16 + v;
  }
  return r;
}

bool FitsInt(int64_t v, int bits) {
  if (bits == 64) return true;
  int64_t lim = int64_t(1) << (bits - 1);
  return v >= -lim && v < lim;
}
bool FitsUint(uint64_t v, int bits) { return bits == 64 || v < (uint64_t(1) << bits); }

void StoreInt(void* p, int bits, int64_t v) {
  switch (bits) {
    case 8: *static_cast<int8_t*>(p) = static_cast<int8_t>(v); break;
    case 16: *static_cast<int16_t*>(p) = static_cast<int16_t>(v); break;
    case 32: *static_cast<int32_t*>(p) = static_cast<int32_t>(v); break;
    default: *static_cast<int64_t*>(p) = v;
  }
}
void StoreUint(void* p, int bits, uint64_t v) {
  switch (bits) {
    case 8: *static_cast<uint8_t*>(p) = static_cast<uint8_t>(v); break;
    case 16: *static_cast<uint16_t*>(p) = static_cast<uint16_t>(v); break;
    case 32: *static_cast<uint32_t*>(p) = static_cast<uint32_t>(v); break;
    default: *static_cast<uint64_t*>(p) = v;
  }
}

bool ParseInt(std::string_view s, int64_t* v) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}
bool ParseUint(std::string_view s, uint64_t* v) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

// Parses a JSON number at the given width; false on bad syntax or a
// magnitude beyond the largest finite value. Underflow rounds to zero.
template <class F>
bool ParseFloat(std::string_view s, F* v) {
  if (s.empty() || s.find_first_of("iInN") != std::string_view::npos) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
  if (end != s.data() + s.size()) return false;
  if (ec == std::errc()) return true;
  if (ec != std::errc::result_out_of_range) return false;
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
      out.push_back(static_cast<uint8_t>(acc >> 16));
      out.push_back(static_cast<uint8_t>(acc >> 8));
      out.push_back(static_cast<uint8_t>(acc));
      acc = 0;
      have = 0;
    }
  }
  if (have != 0 && have != 4) return New("illegal base64 data at input byte ", static_cast<int64_t>(s.size()));
  return Error();
}

Error StringTagError(std::string_view item, const TypeInfo* t) {
  return New("json: invalid use of ,string struct tag, trying to unmarshal ", QuoteText(item), " into ", t->name);
}

}  // namespace

namespace {

// What the input should have held, in the words a configuration's author
// uses: the JSON form of the destination type.
std::string_view ExpectedJSON(const TypeInfo* t) {
  for (int hops = 0; t && t->kind == Kind::kPointer && !t->HasUnmarshalHook() && hops < 64; hops++) {
    t = t->elem ? t->elem() : nullptr;
  }
  if (t == nullptr) return "a value";
  if (t->unmarshal_text && !t->unmarshal_json && !t->unmarshal_json_ctx) return "a string";
  if (t->is_number) return "a number";
  switch (t->kind) {
    case Kind::kBool: return "true or false";
    case Kind::kInt:
    case Kind::kUint:
    case Kind::kFloat: return "a number";
    case Kind::kString: return "a string";
    case Kind::kList: {
      const TypeInfo* et = t->is_raw ? nullptr : t->elem();
      if (et && et->kind == Kind::kUint && et->bits == 8) return "a base64 string";
      return "an array";
    }
    case Kind::kArray: return "an array";
    case Kind::kMap:
    case Kind::kRecord: return "an object";
    default: return "a value";
  }
}

}  // namespace

std::string UnmarshalTypeError::Text() const {
  std::string_view expected = ExpectedJSON(type_);
  // "number 300" for a uint8: the right kind of value that does not fit.
  std::string_view kind = std::string_view(value_).substr(0, value_.find(' '));
  bool same_kind = expected.ends_with(kind) || (kind == "bool" && expected == "true or false");
  std::string target;
  if (!struct_.empty() || !field_.empty()) target = "field " + struct_ + "." + field_ + " of ";
  target += "type " + (type_ ? type_->name : std::string("<nil>"));
  if (same_kind) return "json: cannot unmarshal " + value_ + " into " + target;
  return "json: cannot unmarshal " + value_ + " where " + std::string(expected) + " is expected (" + target + ")";
}

std::string InvalidUnmarshalError::Text() const {
  if (type_ == nullptr) return "json: Unmarshal(nil)";
  return "json: Unmarshal(nil *" + type_->name + ")";
}

std::string ContextError::Text() const {
  bool nested = dynamic_cast<const ContextError*>(cause_.Impl()) != nullptr;
  return path_ + (nested ? "." : ": ") + cause_.Text();
}

std::string QuoteText(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c >= 0x80) {
      size_t n;
      char32_t r = DecodeRune(s.substr(i), &n);
      if (r == kRuneError && n == 1) {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
      } else {
        out.append(s.substr(i, n));
      }
      i += n;
      continue;
    }
    i++;
    if (c == '"') {
      out += "\\\"";
    } else {
      AppendAsciiEscaped(out, c);
    }
  }
  out += '"';
  return out;
}

bool Unquote(std::string_view item, std::string& scratch, std::string_view* out) {
  if (item.size() < 2 || item.front() != '"' || item.back() != '"') return false;
  std::string_view s = item.substr(1, item.size() - 2);
  size_t r = 0;
  while (r < s.size()) {
    unsigned char c = s[r];
    if (c == '\\' || c == '"' || c < ' ') break;
    if (c < 0x80) {
      r++;
      continue;
    }
    size_t n;
    char32_t rr = DecodeRune(s.substr(r), &n);
    if (rr == kRuneError && n == 1) break;
    r += n;
  }
  if (r == s.size()) {
    *out = s;
    return true;
  }
  scratch.assign(s.data(), r);
  while (r < s.size()) {
    unsigned char c = s[r];
    if (c == '\\') {
      r++;
      if (r >= s.size()) return false;
      switch (s[r]) {
        case '"': case '\\': case '/': case '\'':
          scratch += s[r];
          r++;
          break;
        case 'b': scratch += '\b'; r++; break;
        case 'f': scratch += '\f'; r++; break;
        case 'n': scratch += '\n'; r++; break;
        case 'r': scratch += '\r'; r++; break;
        case 't': scratch += '\t'; r++; break;
        case 'u': {
          r--;
          int rr = GetU4(s, r);
          if (rr < 0) return false;
          r += 6;
          if (rr >= 0xD800 && rr < 0xE000) {
            int rr1 = GetU4(s, r);
            if (rr < 0xDC00 && rr1 >= 0xDC00 && rr1 < 0xE000) {
              r += 6;
              AppendRune(scratch, 0x10000 + ((char32_t(rr) - 0xD800) << 10) + (char32_t(rr1) - 0xDC00));
              break;
            }
            rr = kRuneError;
          }
          AppendRune(scratch, static_cast<char32_t>(rr));
          break;
        }
        default:
          return false;
      }
    } else if (c == '"' || c < ' ') {
      return false;
    } else if (c < 0x80) {
      scratch += static_cast<char>(c);
      r++;
    } else {
      size_t n;
      char32_t rr = DecodeRune(s.substr(r), &n);
      r += n;
      AppendRune(scratch, rr);
    }
  }
  *out = scratch;
  return true;
}

bool UnquoteBytes(std::string_view item, std::string* out) {
  std::string scratch;
  std::string_view v;
  if (!Unquote(item, scratch, &v)) return false;
  if (v.data() == scratch.data()) {
    *out = std::move(scratch);
  } else {
    out->assign(v);
  }
  return true;
}

bool IsValidNumber(std::string_view s) {
  if (s.empty()) return false;
  size_t i = 0;
  if (s[i] == '-') {
    i++;
    if (i == s.size()) return false;
  }
  auto digit = [&](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
  if (s[i] == '0') {
    i++;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (digit(i)) i++;
  } else {
    return false;
  }
  if (i + 1 < s.size() + 1 && i < s.size() && s[i] == '.' && digit(i + 1)) {
    i += 2;
    while (digit(i)) i++;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    if (!digit(i)) return false;
    while (digit(i)) i++;
  }
  return i == s.size();
}

void DecodeState::SkipSpace() {
  while (off_ < data_.size() && IsSpace(data_[off_])) off_++;
}

size_t DecodeState::LiteralEnd(size_t start) const {
  const char* p = data_.data();
  size_t n = data_.size();
  switch (p[start]) {
    case '"': {
      size_t i = start + 1;
      for (;;) {
        while (i < n && p[i] != '"' && p[i] != '\\') i++;
        if (i >= n) Panic(kPhasePanic);
        if (p[i] == '"') return i + 1;
        i += 2;
      }
    }
    case 't':
    case 'n':
      return start + 4;
    case 'f':
      return start + 5;
    default: {
      size_t i = start;
      while (i < n) {
        char c = p[i];
        if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E') {
          i++;
        } else {
          break;
        }
      }
      if (i == start) Panic(kPhasePanic);
      return i;
    }
  }
}

void DecodeState::Skip() {
  SkipSpace();
  char c = data_[off_];
  if (c != '[' && c != '{') {
    off_ = LiteralEnd(off_);
    return;
  }
  int depth = 0;
  while (off_ < data_.size()) {
    c = data_[off_];
    if (c == '"') {
      off_ = LiteralEnd(off_);
      continue;
    }
    if (c == '[' || c == '{') {
      depth++;
    } else if (c == ']' || c == '}') {
      if (--depth == 0) {
        off_++;
        return;
      }
    }
    off_++;
  }
  Panic(kPhasePanic);
}

Error DecodeState::TypeError(std::string value, const TypeInfo* t, size_t offset) {
  return Error(std::make_shared<UnmarshalTypeError>(std::move(value), t, static_cast<int64_t>(offset)));
}

std::string DecodeState::PathText() const {
  const PathElem* elems[64];
  std::vector<const PathElem*> many;
  size_t n = 0;
  for (const PathElem* e = path_; e; e = e->parent) {
    if (n < 64) {
      elems[n] = e;
    } else {
      if (many.empty()) many.assign(elems, elems + 64);
      many.push_back(e);
    }
    n++;
  }
  const PathElem* const* list = many.empty() ? elems : many.data();
  std::string out;
  for (size_t k = n; k-- > 0;) {
    const PathElem* e = list[k];
    if (!e->key.empty()) {
      if (k + 1 < n) out += '.';
      out += e->key;
    } else {
      out += '[';
      out += std::to_string(e->index);
      out += ']';
    }
  }
  return out;
}

void DecodeState::SaveError(const Error& err) {
  if (saved_) return;
  if (path_) {
    saved_ = Error(std::make_shared<ContextError>(PathText(), err));
  } else {
    saved_ = err;
  }
}

Error DecodeState::AddErrorContext(const Error& err) const {
  if (ec_struct_ == nullptr && ec_fields_.empty()) return err;
  const auto* te = dynamic_cast<const UnmarshalTypeError*>(err.Impl());
  if (te == nullptr) return err;
  std::string field;
  for (size_t i = 0; i < ec_fields_.size(); i++) {
    if (i) field += '.';
    field += ec_fields_[i];
  }
  return Error(std::make_shared<UnmarshalTypeError>(te->Value(), te->Type(), te->Offset(),
                                                    ec_struct_ ? ec_struct_->name : "", std::move(field)));
}

Error DecodeState::DecodeTop(const TypeInfo* t, void* p) {
  SkipSpace();
  Error err = Value(t, p);
  path_ = nullptr;
  if (err) return AddErrorContext(err);
  return saved_;
}

Error DecodeState::Value(const TypeInfo* t, void* p) {
  SkipSpace();
  if (off_ >= data_.size()) Panic(kPhasePanic);
  char c = data_[off_];
  if (c == '[') {
    if (p) return ArrayValue(t, p);
    Skip();
    return Error();
  }
  if (c == '{') {
    if (p) return ObjectValue(t, p);
    Skip();
    return Error();
  }
  size_t start = off_;
  off_ = LiteralEnd(start);
  if (p) return LiteralStore(data_.substr(start, off_ - start), t, p, false);
  return Error();
}

// A JSON hook on an array or object takes the value's raw text; a text hook
// there is a type error. True when the value was consumed here.
struct DecodeAccess {
  static bool CompositeHook(DecodeState& d, const Indirect& ind, const TypeInfo* t, size_t start,
                            const char* what) {
    if (ind.hook == kJSONHook || ind.hook == kJSONContextHook) {
      d.Skip();
      std::string_view raw = d.data_.substr(start, d.off_ - start);
      Error err = ind.hook == kJSONHook ? ind.t->unmarshal_json(ind.p, raw)
                                        : ind.t->unmarshal_json_ctx(ind.p, d.ctx, raw);
      if (err) d.SaveError(err);
      return true;
    }
    if (ind.hook == kTextHook) {
      d.SaveError(d.TypeError(what, t, start + 1));
      d.Skip();
      return true;
    }
    return false;
  }
};

Error DecodeState::ArrayValue(const TypeInfo* t, void* p) {
  size_t start = off_;
  Indirect ind = FindHook(t, p, false);
  if (DecodeAccess::CompositeHook(*this, ind, t, start, "array")) return Error();
  t = ind.t;
  p = ind.p;
  if (t->kind == Kind::kAny) {
    Any out;
    Error err = ArrayAny(&out);
    *static_cast<Any*>(p) = std::move(out);
    return err;
  }
  if ((t->kind != Kind::kList && t->kind != Kind::kArray) || t->is_raw) {
    SaveError(TypeError("array", t, start + 1));
    Skip();
    return Error();
  }
  off_++;  // [
  PathElem elem;
  elem.parent = path_;
  path_ = &elem;
  const TypeInfo* et = t->elem();
  bool list = t->kind == Kind::kList;
  size_t have = t->len(p);
  size_t i = 0;
  for (;;) {
    SkipSpace();
    if (data_[off_] == ']') break;
    void* ep = nullptr;
    if (list) {
      if (i >= have) {
        t->resize(p, i + 1);
        have = i + 1;
      }
      ep = t->at(p, i);
    } else if (i < t->array_len) {
      ep = t->at(p, i);
    }
    Error err = Value(ep ? et : nullptr, ep);
    if (err) return err;
    i++;
    SkipSpace();
    if (data_[off_] == ']') break;
    if (data_[off_] != ',') Panic(kPhasePanic);
    off_++;
    elem.index++;
  }
  off_++;  // ]
  path_ = elem.parent;
  if (list) {
    if (i < have) t->resize(p, i);
  } else {
    for (size_t k = i; k < t->array_len; k++) et->zero(t->at(p, k));
  }
  return Error();
}

Error DecodeState::ArrayAny(Any* out) {
  off_++;  // [
  PathElem elem;
  elem.parent = path_;
  path_ = &elem;
  Array arr;
  const TypeInfo* any = TypeOf<Any>();
  for (;;) {
    SkipSpace();
    if (data_[off_] == ']') break;
    arr.emplace_back();
    Error err = Value(any, &arr.back());
    if (err) return err;
    SkipSpace();
    if (data_[off_] == ']') break;
    off_++;
    elem.index++;
  }
  off_++;
  path_ = elem.parent;
  *out = Any(std::move(arr));
  return Error();
}

Error DecodeState::ObjectAny(Any* out) {
  off_++;  // {
  PathElem elem;
  elem.parent = path_;
  path_ = &elem;
  Object obj;
  const TypeInfo* any = TypeOf<Any>();
  for (;;) {
    SkipSpace();
    if (data_[off_] == '}') break;
    size_t ks = off_;
    off_ = LiteralEnd(ks);
    if (!Unquote(data_.substr(ks, off_ - ks), elem.owned, &elem.key)) Panic(kPhasePanic);
    std::string key(elem.key);
    SkipSpace();
    off_++;  // :
    Any v;
    Error err = Value(any, &v);
    if (err) return err;
    obj.insert_or_assign(std::move(key), std::move(v));
    SkipSpace();
    if (data_[off_] == '}') break;
    off_++;
    elem.index++;
  }
  off_++;
  path_ = elem.parent;
  *out = Any(std::move(obj));
  return Error();
}

namespace {
// A temporary value of a type, freed on every way out.
struct Temp {
  const TypeInfo* t;
  void* p;
  explicit Temp(const TypeInfo* type) : t(type), p(type->new_value()) {}
  ~Temp() { t->delete_value(p); }
  Temp(const Temp&) = delete;
  Temp& operator=(const Temp&) = delete;
};
}  // namespace

Error DecodeState::ObjectValue(const TypeInfo* t, void* p) {
  size_t start = off_;
  Indirect ind = FindHook(t, p, false);
  if (DecodeAccess::CompositeHook(*this, ind, t, start, "object")) return Error();
  t = ind.t;
  p = ind.p;
  if (t->kind == Kind::kAny) {
    Any out;
    Error err = ObjectAny(&out);
    *static_cast<Any*>(p) = std::move(out);
    return err;
  }
  const StructFields* fields = nullptr;
  const TypeInfo* kt = nullptr;
  const TypeInfo* et = nullptr;
  if (t->kind == Kind::kMap) {
    kt = t->key();
    et = t->elem();
    bool key_ok = kt->kind == Kind::kString || kt->kind == Kind::kInt || kt->kind == Kind::kUint ||
                  kt->unmarshal_text != nullptr;
    if (!key_ok) {
      SaveError(TypeError("object", t, start + 1));
      Skip();
      return Error();
    }
  } else if (t->kind == Kind::kRecord) {
    fields = &t->Fields();
  } else {
    SaveError(TypeError("object", t, start + 1));
    Skip();
    return Error();
  }

  off_++;  // {
  PathElem elem;
  elem.parent = path_;
  path_ = &elem;
  const TypeInfo* orig_struct = ec_struct_;
  size_t orig_fields = ec_fields_.size();
  std::optional<Temp> map_elem;
  std::string scratch;
  for (;;) {
    SkipSpace();
    if (data_[off_] == '}') break;
    size_t ks = off_;
    off_ = LiteralEnd(ks);
    std::string_view item = data_.substr(ks, off_ - ks);
    if (!Unquote(item, elem.owned, &elem.key)) Panic(kPhasePanic);
    std::string_view key = elem.key;
    SkipSpace();
    if (data_[off_] != ':') Panic(kPhasePanic);
    off_++;
    SkipSpace();

    if (fields == nullptr) {
      if (!map_elem) {
        map_elem.emplace(et);
      } else {
        et->zero(map_elem->p);
      }
      Error err = Value(et, map_elem->p);
      if (err) return err;
      if (kt->unmarshal_text) {
        Temp kv(kt);
        if (Error kerr = kt->unmarshal_text(kv.p, key)) return kerr;
        t->map_store(p, kv.p, map_elem->p);
      } else {
        Temp kv(kt);
        bool ok = true;
        switch (kt->kind) {
          case Kind::kString:
            kt->str(kv.p)->assign(key);
            break;
          case Kind::kInt: {
            int64_t n;
            ok = ParseInt(key, &n) && FitsInt(n, kt->bits);
            if (ok) StoreInt(kv.p, kt->bits, n);
            break;
          }
          case Kind::kUint: {
            uint64_t n;
            ok = ParseUint(key, &n) && FitsUint(n, kt->bits);
            if (ok) StoreUint(kv.p, kt->bits, n);
            break;
          }
          default:
            Panic("json: Unexpected key type");
        }
        if (ok) {
          t->map_store(p, kv.p, map_elem->p);
        } else {
          SaveError(TypeError("number " + std::string(key), kt, ks + 1));
        }
      }
    } else {
      const Field* f = fields->Lookup(key);
      void* subv = nullptr;
      const TypeInfo* subt = nullptr;
      bool destring = false;
      if (f) {
        char* q = static_cast<char*>(p);
        bool ok = true;
        for (const PathStep& step : f->path) {
          q += step.offset;
          if (step.deref) {
            if (step.deref->is_null(q) && !step.settable) {
              SaveError(New("json: cannot set embedded pointer to unexported struct: ", step.deref->elem()->name));
              ok = false;
              break;
            }
            q = static_cast<char*>(step.deref->alloc(q));
          }
        }
        if (ok) {
          subv = q;
          subt = f->type;
          destring = f->quoted;
        }
        ec_fields_.push_back(f->name);
        ec_struct_ = t;
      } else if (disallow_unknown) {
        SaveError(New("json: unknown field ", QuoteText(key)));
      }

      Error err;
      if (destring) {
        char c = data_[off_];
        if (c == '[' || c == '{') {
          Skip();
          SaveError(New("json: invalid use of ,string struct tag, trying to unmarshal unquoted value into ",
                        subt->name));
        } else {
          size_t ls = off_;
          off_ = LiteralEnd(ls);
          std::string_view lit = data_.substr(ls, off_ - ls);
          if (lit == "null") {
            err = LiteralStore("null", subt, subv, false);
          } else if (lit[0] == '"') {
            std::string_view content;
            if (!Unquote(lit, scratch, &content)) Panic(kPhasePanic);
            std::string copy(content);
            err = LiteralStore(copy, subt, subv, true);
          } else {
            SaveError(New("json: invalid use of ,string struct tag, trying to unmarshal unquoted value into ",
                          subt->name));
          }
        }
      } else {
        err = Value(subt, subv);
      }
      if (err) return err;
      elem.index++;
    }
    ec_fields_.resize(orig_fields);
    ec_struct_ = orig_struct;
    SkipSpace();
    if (data_[off_] == '}') break;
    if (data_[off_] != ',') Panic(kPhasePanic);
    off_++;
  }
  off_++;  // }
  path_ = elem.parent;
  return Error();
}

Error DecodeState::LiteralStore(std::string_view item, const TypeInfo* t, void* p, bool from_quoted) {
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
      SaveError(TypeError(val, t, off_));
      return Error();
    }
    std::string scratch;
    std::string_view s;
    if (!Unquote(item, scratch, &s)) {
      if (from_quoted) return StringTagError(item, t);
      Panic(kPhasePanic);
    }
    return ind.t->unmarshal_text(ind.p, s);
  }
  t = ind.t;
  p = ind.p;

  switch (item[0]) {
    case 'n':
      if (from_quoted && item != "null") {
        SaveError(StringTagError(item, t));
        break;
      }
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
          if (et == nullptr || et->kind != Kind::kUint || et->bits != 8) {
            SaveError(TypeError("string", t, off_));
            break;
          }
          std::vector<uint8_t> bytes;
          if (Error err = DecodeBase64(s, bytes)) {
            SaveError(err);
            break;
          }
          t->resize(p, bytes.size());
          if (!bytes.empty()) std::memcpy(t->at(p, 0), bytes.data(), bytes.size());
          break;
        }
        case Kind::kString:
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
          if (t->is_number) {
            if (from_quoted && !IsValidNumber(item)) return StringTagError(item, t);
            t->str(p)->assign(item);
            break;
          }
          if (from_quoted) return StringTagError(item, t);
          SaveError(TypeError("number", t, off_));
          break;
        case Kind::kAny: {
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

namespace {

// Decoding recurses once per nesting level. Shallow documents decode on the
// caller's stack; deeper ones on a task whose stack fits the depth, so no
// document the scanner accepts can overflow a thread stack.
constexpr size_t kInlineDepth = 64;
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kStackPerLevel = 16 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr size_t kStackPerLevel = 16 * 1024;
#else
constexpr size_t kStackPerLevel = 2 * 1024;
#endif
#else
constexpr size_t kStackPerLevel = 2 * 1024;
#endif

}  // namespace

Error RunDecode(DecodeState& d, const TypeInfo* t, void* p, size_t depth) {
  if (depth <= kInlineDepth) return d.DecodeTop(t, p);
  Error err;
  std::exception_ptr failure;
  runtime::TaskOptions opts;
  opts.name = "json-deep";
  opts.stack_size = (1 << 20) + depth * kStackPerLevel;
  runtime::Task task = runtime::Task::Spawn(
      [&] {
        try {
          err = d.DecodeTop(t, p);
        } catch (...) {
          failure = std::current_exception();
        }
      },
      opts);
  task.Join();
  if (failure) std::rethrow_exception(failure);
  return err;
}

Error UnmarshalValue(const Context& ctx, std::string_view data, const TypeInfo* type, void* v,
                     bool disallow_unknown) {
  Scanner* scan = NewScanner();
  Error err = CheckValid(data, *scan);
  size_t depth = scan->maxDepth;
  FreeScanner(scan);
  if (err) return err;
  if (v == nullptr) return Error(std::make_shared<InvalidUnmarshalError>(type));
  DecodeState d;
  d.ctx = ctx;
  d.disallow_unknown = disallow_unknown;
  d.Init(data);
  return RunDecode(d, type, v, depth);
}

Error Unmarshal(std::string_view data, std::nullptr_t) {
  Scanner* scan = NewScanner();
  Error err = CheckValid(data, *scan);
  FreeScanner(scan);
  if (err) return err;
  return Error(std::make_shared<InvalidUnmarshalError>(nullptr));
}

}  // namespace velkor::json
