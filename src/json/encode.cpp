// One encoding writes into a pooled state's buffer; a failure anywhere is
// thrown as EncodeFailure, caught only in Run, so no partial output escapes.
#include "json/encode.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "common/exceptions/exceptions.h"
#include "json/decode.h"
#include "json/fields.h"
#include "json/scanner.h"
#include "json/unicode.h"
#include "runtime/task.h"

namespace velkor::json {

using common::exceptions::New;

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
// Up to 1000 open levels only the counter moves; level 1001 is the first whose key is stored,
// which spares ordinary values the cost of the set.
constexpr size_t kStartDetectingCyclesAfter = 1000;
// Writing recurses once per reference, list and map. Every kHopLevels levels
// the rest of the value is written on a fresh task with a stack sized for the
// next kHopLevels, so deep values never overflow the caller's stack.
constexpr size_t kHopLevels = 128;
#if defined(__SANITIZE_ADDRESS__)
// 8 MiB for 128 levels is 64 KiB a level, since AddressSanitizer makes stack frames much larger.
// Without it, 1 MiB leaves 8 KiB a level.
constexpr size_t kHopStack = 8 << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr size_t kHopStack = 8 << 20;
#else
constexpr size_t kHopStack = 1 << 20;
#endif
#else
constexpr size_t kHopStack = 1 << 20;
#endif

// A separate type, so that Run's handler takes encoding failures and lets other exceptions pass.
struct EncodeFailure {
  Error err;
};

[[noreturn]] void Fail(Error err) { throw EncodeFailure{std::move(err)}; }

// These options travel down through references, lists and maps, but RecordValue builds new ones
// for each field, so quoted does not reach into a nested record's fields.
struct EncOpts {
  bool quoted = false;
  bool escape_html = true;
};

struct EncodeState {
  std::string buf;
  Context ctx;
  // Counts the references, lists and maps now being written. Records, fixed arrays and untyped
  // values add nothing of their own.
  size_t ptr_level = 0;
  std::set<std::pair<const void*, size_t>> ptr_seen;

  void Value(const TypeInfo* t, const void* p, bool addressable, EncOpts opts);
  void Pointer(const TypeInfo* t, const void* p, EncOpts opts);
  void List(const TypeInfo* t, const void* p, EncOpts opts);
  void MapValue(const TypeInfo* t, const void* p, EncOpts opts);
  void RecordValue(const TypeInfo* t, const void* p, bool addressable, EncOpts opts);

  // Cycle detection beyond a depth no sane value reaches.
  struct Level {
    EncodeState& s;
    std::pair<const void*, size_t> key;
    bool tracked = false;
    Level(EncodeState& st, const void* p, size_t len, const TypeInfo* t) : s(st), key(p, len) {
      if (++s.ptr_level > kStartDetectingCyclesAfter) {
        if (!s.ptr_seen.insert(key).second) {
          // A constructor that throws gets no destructor call, so the count has to be taken back
          // here.
          --s.ptr_level;
          Fail(Error(std::make_shared<UnsupportedValueError>("encountered a cycle via " + t->name)));
        }
        tracked = true;
      }
    }
    ~Level() {
      // Only a level that stored its key may remove it.
      if (tracked) s.ptr_seen.erase(key);
      --s.ptr_level;
    }
  };
};

// Idle states kept for reuse so that their buffers need not grow again; mu guards the list, while
// a state taken from it belongs to one encoding.
struct StatePool {
  std::mutex mu;
  std::vector<EncodeState*> free;
};
StatePool& EncodePool() {
  // The pool is never destroyed, so encoding still works while other static objects are being torn
  // down.
  static StatePool* pool = new StatePool();
  return *pool;
}

EncodeState* NewState(const Context& ctx) {
  EncodeState* s = nullptr;
  {
    auto& pool = EncodePool();
    // The lock covers only the list; creating or resetting a state happens outside it.
    std::lock_guard lock(pool.mu);
    if (!pool.free.empty()) {
      s = pool.free.back();
      pool.free.pop_back();
    }
  }
  if (s == nullptr) s = new EncodeState();
  // Each Level removes its key when it ends, so leftovers here mean that an earlier encoding did
  // not unwind properly.
  if (!s->ptr_seen.empty()) Panic("ptrEncoder.encode should have emptied ptrSeen via defers");
  // clear keeps the capacity, which is the gain from pooling.
  s->buf.clear();
  s->ptr_level = 0;
  s->ctx = ctx;
  return s;
}

void FreeState(EncodeState* s) {
  // An idle state must not keep the last caller's context alive.
  s->ctx = Context();
  // Swapping with an empty string really releases the memory, so one output above 1 MiB does not
  // stay pinned in the pool.
  if (s->buf.capacity() > (1 << 20)) std::string().swap(s->buf);
  auto& pool = EncodePool();
  std::lock_guard lock(pool.mu);
  if (pool.free.size() < 16) {
    pool.free.push_back(s);
  } else {
    delete s;
  }
}

// Runs fn directly except at levels 128, 256 and so on, where it runs on a new task while the
// caller waits. Because of that wait, the references fn captured stay valid and only one thread at
// a time touches the state.
template <class F>
void Deeper(size_t level, F&& fn) {
  if (level % kHopLevels != 0) return fn();
  std::exception_ptr failure;
  runtime::TaskOptions opts;
  opts.name = "json-deep";
  opts.stack_size = kHopStack;
  runtime::Task task = runtime::Task::Spawn(
      [&] {
        // A failure must not leave the task's own function, so it is carried over by hand.
        try {
          fn();
        } catch (...) {
          failure = std::current_exception();
        }
      },
      opts);
  task.Join();
  // Rethrowing on the waiting stack lets an EncodeFailure travel on, through further hops if need
  // be, until it reaches Run.
  if (failure) std::rethrow_exception(failure);
}

// Decides what omitEmpty leaves out. Records fall to the default and are never empty, even with
// all their fields zero.
bool IsEmptyValue(const TypeInfo* t, const void* p) {
  switch (t->kind) {
    case Kind::kBool:
      return !*static_cast<const bool*>(p);
    case Kind::kInt:
    case Kind::kUint: {
      unsigned char zero[8] = {};
      // Compares only the bytes the type has, such as 2 for a 16-bit integer.
      return std::memcmp(p, zero, t->bits / 8) == 0;
    }
    case Kind::kFloat:
      // Minus zero compares equal to zero and counts as empty; NaN does not.
      return t->bits == 32 ? *static_cast<const float*>(p) == 0 : *static_cast<const double*>(p) == 0;
    case Kind::kString:
      return const_cast<TypeInfo*>(t)->str(const_cast<void*>(p))->empty();
    case Kind::kList:
    case Kind::kArray:
    case Kind::kMap:
      return t->len(p) == 0;
    case Kind::kPointer:
      return t->is_null(p);
    case Kind::kAny:
      return static_cast<const Any*>(p)->Empty();
    case Kind::kUnsupported:
      // Without an is_zero function the value counts as filled and is written.
      return t->is_zero != nullptr && t->is_zero(p);
    default:
      return false;
  }
}

// Reads exactly the stored width, so neighbouring bytes are left alone, and widens with the sign
// kept.
int64_t LoadInt(const void* p, int bits) {
  switch (bits) {
    case 8: return *static_cast<const int8_t*>(p);
    case 16: return *static_cast<const int16_t*>(p);
    case 32: return *static_cast<const int32_t*>(p);
    default: return *static_cast<const int64_t*>(p);
  }
}
uint64_t LoadUint(const void* p, int bits) {
  switch (bits) {
    case 8: return *static_cast<const uint8_t*>(p);
    case 16: return *static_cast<const uint16_t*>(p);
    case 32: return *static_cast<const uint32_t*>(p);
    default: return *static_cast<const uint64_t*>(p);
  }
}

template <class N>
void AppendNumber(std::string& dst, N v) {
  // The longest 64-bit integer text has 20 characters, so the conversion cannot run out of room.
  char tmp[32];
  auto [end, ec] = std::to_chars(tmp, tmp + sizeof(tmp), v);
  dst.append(tmp, end);
}

void AppendBase64(std::string& dst, const unsigned char* p, size_t n) {
  static constexpr char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    // Three bytes form 24 bits, which are cut into four groups of 6, each an index into the
    // alphabet.
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
    dst += kAlpha[v >> 18];
    dst += kAlpha[(v >> 12) & 63];
    dst += kAlpha[(v >> 6) & 63];
    dst += kAlpha[v & 63];
  }
  // A single byte fills two characters and needs two padding signs: h, 0x68, gives indexes 26 and
  // 0, so aA==.
  if (n - i == 1) {
    uint32_t v = uint32_t(p[i]) << 16;
    dst += kAlpha[v >> 18];
    dst += kAlpha[(v >> 12) & 63];
    dst += "==";
  } else if (n - i == 2) {
    // Two bytes fill three characters: hi is 0x6869, shifted to 0x686900, which gives indexes 26,
    // 6 and 36, so aGk=.
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8);
    dst += kAlpha[v >> 18];
    dst += kAlpha[(v >> 12) & 63];
    dst += kAlpha[(v >> 6) & 63];
    dst += '=';
  }
}

// Shortest general form at the value's width, as in "NaN", "+Inf".
std::string FloatG(double v) {
  if (std::isnan(v)) return "NaN";
  // Value calls this only for non-finite numbers, so past the NaN test an infinity is left and its
  // sign decides.
  return v > 0 ? "+Inf" : "-Inf";
}

void CallJSONHook(EncodeState& s, const TypeInfo* t, const void* p, bool with_ctx, EncOpts opts) {
  Result<std::string> out = with_ctx ? t->marshal_json_ctx(p, s.ctx) : t->marshal_json(p);
  const char* name = with_ctx ? "MarshalJSONContext" : "MarshalJSON";
  if (!out.Ok()) Fail(Error(std::make_shared<MarshalerError>(t, out.Err(), name)));
  // Hook output is not copied straight in but goes through AppendCompact, and an error there is
  // reported under the hook's name just like the hook's own.
  if (Error err = AppendCompact(s.buf, *out, opts.escape_html)) {
    Fail(Error(std::make_shared<MarshalerError>(t, err, name)));
  }
}

void CallTextHook(EncodeState& s, const TypeInfo* t, const void* p, EncOpts opts) {
  Result<std::string> out = t->marshal_text(p);
  if (!out.Ok()) Fail(Error(std::make_shared<MarshalerError>(t, out.Err(), "MarshalText")));
  // The text becomes a JSON string already, so the quoted option has no effect here.
  AppendJSONString(s.buf, *out, opts.escape_html);
}

// Hooks come before the kind, in the order JSON, JSON with context, text. One marked as
// pointer-only is used only if addressable is true, which holds for list elements and reference
// targets but not for map values or the content of an untyped value.
void EncodeState::Value(const TypeInfo* t, const void* p, bool addressable, EncOpts opts) {
  if (t->marshal_json && (addressable || !t->marshal_json_ptr_only)) return CallJSONHook(*this, t, p, false, opts);
  if (t->marshal_json_ctx && (addressable || !t->marshal_json_ctx_ptr_only)) {
    return CallJSONHook(*this, t, p, true, opts);
  }
  if (t->marshal_text && (addressable || !t->marshal_text_ptr_only)) return CallTextHook(*this, t, p, opts);

  switch (t->kind) {
    case Kind::kBool:
      if (opts.quoted) buf += '"';
      buf += *static_cast<const bool*>(p) ? "true" : "false";
      if (opts.quoted) buf += '"';
      return;
    case Kind::kInt:
      if (opts.quoted) buf += '"';
      AppendNumber(buf, LoadInt(p, t->bits));
      if (opts.quoted) buf += '"';
      return;
    case Kind::kUint:
      if (opts.quoted) buf += '"';
      AppendNumber(buf, LoadUint(p, t->bits));
      if (opts.quoted) buf += '"';
      return;
    case Kind::kFloat: {
      // A float is widened exactly and narrowed again in AppendJSONFloat, so its digits are still
      // chosen at 32 bits.
      double v = t->bits == 32 ? double(*static_cast<const float*>(p)) : *static_cast<const double*>(p);
      if (!std::isfinite(v)) Fail(Error(std::make_shared<UnsupportedValueError>(FloatG(v))));
      if (opts.quoted) buf += '"';
      AppendJSONFloat(buf, v, t->bits);
      if (opts.quoted) buf += '"';
      return;
    }
    case Kind::kString: {
      const std::string& s = *t->str(const_cast<void*>(p));
      if (t->is_number) {
        // An unset number is written as 0, since an empty token would not be valid JSON.
        std::string_view num = s.empty() ? std::string_view("0") : std::string_view(s);
        // The literal is copied into the output unescaped, so it has to be a well-formed number.
        if (!IsValidNumber(num)) Fail(New("json: invalid number literal ", QuoteText(s)));
        if (opts.quoted) buf += '"';
        buf += num;
        if (opts.quoted) buf += '"';
        return;
      }
      if (opts.quoted) {
        std::string inner;
        AppendJSONString(inner, s, opts.escape_html);
        // The string is encoded twice: hi becomes "hi" and then "\"hi\"". HTML characters were
        // already escaped in the first pass, so the second leaves that off.
        AppendJSONString(buf, inner, false);
        return;
      }
      AppendJSONString(buf, s, opts.escape_html);
      return;
    }
    case Kind::kList:
      // A raw list that none of the hooks above handled ends in the unsupported type error below.
      if (t->is_raw) break;
      return List(t, p, opts);
    case Kind::kArray: {
      const TypeInfo* et = t->elem();
      buf += '[';
      for (size_t i = 0; i < t->array_len; i++) {
        if (i) buf += ',';
        // The elements lie inside the array, so they are addressable only if the array is.
        Value(et, t->at(const_cast<void*>(p), i), addressable, opts);
      }
      buf += ']';
      return;
    }
    case Kind::kMap:
      return MapValue(t, p, opts);
    case Kind::kPointer:
      return Pointer(t, p, opts);
    case Kind::kAny: {
      const Any* a = static_cast<const Any*>(p);
      if (a->Empty()) {
        buf += "null";
        return;
      }
      // Passing false means that pointer-only hooks of the held type are skipped.
      return Value(a->Type(), a->Data(), false, opts);
    }
    case Kind::kRecord:
      return RecordValue(t, p, addressable, opts);
    default:
      break;
  }
  Fail(Error(std::make_shared<UnsupportedTypeError>(t)));
}

void EncodeState::Pointer(const TypeInfo* t, const void* p, EncOpts opts) {
  const void* target = t->target(p);
  if (target == nullptr) {
    buf += "null";
    return;
  }
  // Has to come before Deeper, which is given the level raised here, and lives until the target is
  // fully written.
  Level level(*this, target, 0, t);
  Deeper(ptr_level, [&] { Value(t->elem(), target, true, opts); });
}

void EncodeState::List(const TypeInfo* t, const void* p, EncOpts opts) {
  const TypeInfo* et = t->elem();
  size_t n = t->len(p);
  void* mp = const_cast<void*>(p);
  // Plain byte lists become one base64 string; an element type with its own hook is written
  // element by element instead.
  if (et->kind == Kind::kUint && et->bits == 8 && !et->HasMarshalHook()) {
    buf += '"';
    // An empty list has no element 0 to take the address of, and gives an empty string.
    if (n) AppendBase64(buf, static_cast<const unsigned char*>(t->at(mp, 0)), n);
    buf += '"';
    return;
  }
  Level level(*this, n ? t->at(mp, 0) : p, n, t);
  Deeper(ptr_level, [&] {
    buf += '[';
    for (size_t i = 0; i < n; i++) {
      if (i) buf += ',';
      Value(et, t->at(mp, i), true, opts);
    }
    buf += ']';
  });
}

void EncodeState::MapValue(const TypeInfo* t, const void* p, EncOpts opts) {
  const TypeInfo* kt = t->key();
  // JSON keys are strings, so the key type must be a string, an integer, or have a text hook that
  // works without an address.
  if (kt->kind != Kind::kString && kt->kind != Kind::kInt && kt->kind != Kind::kUint &&
      !(kt->marshal_text && !kt->marshal_text_ptr_only)) {
    Fail(Error(std::make_shared<UnsupportedTypeError>(t)));
  }
  Level level(*this, p, 0, t);
  // The key is a copy in text form, but the value is still the map's own, so the map must not
  // change until writing ends.
  struct Entry {
    std::string key;
    const void* value;
  };
  struct Collect {
    const TypeInfo* map;
    const TypeInfo* kt;
    std::vector<Entry> entries;
  } c{t, kt, {}};
  c.entries.reserve(t->len(p));
  // The callback captures nothing and gets its working data through the void pointer instead.
  t->map_each(p, &c, [](void* arg, const void* k, const void* v) {
    auto* c = static_cast<Collect*>(arg);
    Entry e{{}, v};
    const TypeInfo* kt = c->kt;
    // A string key is taken as it is, even if its type also has a text hook; an integer key
    // prefers the hook.
    if (kt->kind == Kind::kString) {
      e.key = *kt->str(const_cast<void*>(k));
    } else if (kt->marshal_text && !kt->marshal_text_ptr_only) {
      Result<std::string> out = kt->marshal_text(k);
      if (!out.Ok()) {
        Fail(New("json: encoding error for type ", QuoteText(c->map->name), ": ", QuoteText(out.Err().Text())));
      }
      e.key = std::move(*out);
    } else if (kt->kind == Kind::kInt) {
      AppendNumber(e.key, LoadInt(k, kt->bits));
    } else {
      AppendNumber(e.key, LoadUint(k, kt->bits));
    }
    c->entries.push_back(std::move(e));
  });
  // Sorting makes the output independent of the map's own order. Integer keys are compared as text
  // too, so 10 comes before 9.
  std::sort(c.entries.begin(), c.entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  const TypeInfo* et = t->elem();
  Deeper(ptr_level, [&] {
    buf += '{';
    for (size_t i = 0; i < c.entries.size(); i++) {
      if (i) buf += ',';
      AppendJSONString(buf, c.entries[i].key, opts.escape_html);
      buf += ':';
      Value(et, c.entries[i].value, false, opts);
    }
    buf += '}';
  });
}

// Writes the fields in the order of the type's field list. Each path leads from the record to the
// field, through embedded records where there are any.
void EncodeState::RecordValue(const TypeInfo* t, const void* p, bool addressable, EncOpts opts) {
  const StructFields& fields = t->Fields();
  char next = '{';
  for (const Field& f : fields.list) {
    const char* q = static_cast<const char*>(p);
    bool addr = addressable;
    bool present = true;
    for (const PathStep& step : f.path) {
      q += step.offset;
      if (step.deref) {
        const void* target = step.deref->target(q);
        // A null embedded reference means that the field does not exist, so it is left out
        // altogether, whatever its options.
        if (target == nullptr) {
          present = false;
          break;
        }
        q = static_cast<const char*>(target);
        // Whatever lies behind a reference can be addressed, even if the outer record could not.
        addr = true;
      }
    }
    if (!present) continue;
    if (f.omitEmpty && IsEmptyValue(f.type, q)) continue;
    // The brace goes out with the first field actually written and a comma with each later one, so
    // skipped fields leave no stray separator.
    buf += next;
    next = ',';
    // The prepared name must include its quotes and colon, as nothing else writes them.
    buf += opts.escape_html ? f.nameEscHTML : f.nameNonEsc;
    EncOpts fo;
    fo.quoted = f.quoted;
    fo.escape_html = opts.escape_html;
    Value(f.type, q, addr, fo);
  }
  // Still a brace means that no field was written, and the result is {}.
  if (next == '{') buf += '{';
  buf += '}';
}

// Encodes into a pooled state; returns the failure, if any.
Error Run(EncodeState* s, const TypeInfo* t, const void* p, bool addressable) {
  try {
    s->Value(t, p, addressable, EncOpts{});
  } catch (EncodeFailure& f) {
    // By now the unwinding has ended every Level, so ptr_seen is empty again and the state can go
    // back to the pool.
    return f.err;
  }
  return Error();
}

}  // namespace

std::string MarshalerError::Text() const {
  const std::string& fn = source_func_.empty() ? std::string("MarshalJSON") : source_func_;
  return "json: error calling " + fn + " for type " + type_->name + ": " + err_.Text();
}

// Copies unchanged stretches in one go: start marks the first byte not yet copied, and each escape
// first flushes what lies before it.
void AppendJSONString(std::string& dst, std::string_view s, bool escape_html) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  dst += '"';
  size_t start = 0;
  for (size_t i = 0; i < n;) {
    unsigned char b = p[i];
    if (b < 0x80) {
      bool safe = b >= 0x20 && b != '"' && b != '\\' && (!escape_html || (b != '<' && b != '>' && b != '&'));
      if (safe) {
        i++;
        continue;
      }
      dst.append(s.data() + start, i - start);
      switch (b) {
        case '\\': case '"':
          dst += '\\';
          dst += static_cast<char>(b);
          break;
        case '\n': dst += "\\n"; break;
        case '\r': dst += "\\r"; break;
        case '\t': dst += "\\t"; break;
        default:
          dst += "\\u00";
          dst += kHexDigits[b >> 4];
          dst += kHexDigits[b & 0xf];
      }
      i++;
      start = i;
      continue;
    }
    size_t size;
    char32_t r = DecodeRune(s.substr(i), &size);
    // A size of 1 marks a broken byte. A genuine U+FFFD in the input takes three bytes and is
    // copied unchanged.
    if (r == kRuneError && size == 1) {
      dst.append(s.data() + start, i - start);
      dst += "\\ufffd";
      i += size;
      start = i;
      continue;
    }
    // JavaScript long treated these two as line ends, so they are escaped even without
    // escape_html; the last digit is 8 or 9.
    if (r == 0x2028 || r == 0x2029) {
      dst.append(s.data() + start, i - start);
      dst += "\\u202";
      dst += kHexDigits[r & 0xf];
      i += size;
      start = i;
      continue;
    }
    i += size;
  }
  // Flushes the stretch after the last escape, or the whole string if there was none.
  dst.append(s.data() + start, n - start);
  dst += '"';
}

void AppendJSONFloat(std::string& dst, double v, int bits) {
  double abs = std::fabs(v);
  bool exp = false;
  // Zero lies below the lower bound but should be written as 0, not with an exponent.
  if (abs != 0) {
    if (bits == 64) {
      exp = abs < 1e-6 || abs >= 1e21;
    } else {
      // The bounds are compared at float width: 1e-6f widened to double is slightly below 1e-6 and
      // would wrongly get an exponent.
      float a = static_cast<float>(abs);
      exp = a < 1e-6f || a >= 1e21f;
    }
  }
  char tmp[64];
  std::to_chars_result r;
  auto fmt = exp ? std::chars_format::scientific : std::chars_format::fixed;
  if (bits == 32) {
    r = std::to_chars(tmp, tmp + sizeof(tmp), static_cast<float>(v), fmt);
  } else {
    r = std::to_chars(tmp, tmp + sizeof(tmp), v, fmt);
  }
  size_t n = r.ptr - tmp;
  // e-07 becomes e-7; positive exponents keep two digits.
  if (exp && n >= 4 && tmp[n - 4] == 'e' && tmp[n - 3] == '-' && tmp[n - 2] == '0') {
    tmp[n - 2] = tmp[n - 1];
    n--;
  }
  dst.append(tmp, n);
}

Result<std::string> MarshalValue(const Context& ctx, const TypeInfo* type, const void* v, bool addressable) {
  EncodeState* s = NewState(ctx);
  Error err = Run(s, type, v, addressable);
  if (err) {
    FreeState(s);
    return err;
  }
  // The text has to be copied before FreeState, after which another encoding may take the state
  // and clear its buffer.
  std::string out = s->buf;
  FreeState(s);
  return out;
}

Error Encoder::EncodeValue(const TypeInfo* type, const void* v, bool addressable) {
  // A failed write may have left part of a value in the output, so every later call returns that
  // same error.
  if (err_) return err_;
  EncodeState* s = NewState(ctx_);
  Error err = Run(s, type, v, addressable);
  if (err) {
    FreeState(s);
    return err;
  }
  s->buf += '\n';
  // This view points into the pooled buffer, so the state may be freed only after the write.
  std::string_view out = s->buf;
  if (!indent_prefix_.empty() || !indent_value_.empty()) {
    // Emptied first because the buffer is kept between calls.
    indent_buf_.clear();
    if (Error ierr = AppendIndent(indent_buf_, s->buf, indent_prefix_, indent_value_)) {
      FreeState(s);
      return ierr;
    }
    out = indent_buf_;
  }
  err = w_->Write(out);
  FreeState(s);
  // Only write errors are kept. A value that could not be encoded wrote nothing, so the next one
  // may still go out.
  if (err) err_ = err;
  return err;
}

}  // namespace velkor::json
