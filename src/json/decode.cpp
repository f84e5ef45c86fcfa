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
#include "json/decode_support.h"
#include "json/fields.h"
#include "json/scanner.h"
#include "json/unicode.h"
#include "runtime/task.h"

namespace velkor::json {

using common::exceptions::New;
using namespace decoding;

namespace {

inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

void DecodeState::SkipSpace() {
  while (off_ < data_.size() && IsSpace(data_[off_])) off_++;
}

// Returns the offset just past the literal that begins at start, without moving off_. The first
// byte picks the rule: strings run to their closing quote, the three words have fixed lengths, and
// whatever else must be a number.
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
      // The length is enough because the scanner has already checked the spelling of true and
      // null.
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
      // Nothing was consumed, so this byte starts no literal. Returning start here would leave the
      // caller standing still.
      if (i == start) Panic(kPhasePanic);
      return i;
    }
  }
}

// Moves off_ past one whole value without storing it. A single counter serves both bracket kinds,
// since validated input cannot pair '[' with '}'.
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
    // Strings are jumped as a unit, so a bracket inside one, as in ["]"], does not change the
    // depth.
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

// Builds the path of the current value. The chain runs from the innermost element outwards, so it
// is collected first and printed in reverse: keys "rules" and "action" around index 2 give
// "rules[2].action". Up to 64 levels need no heap list.
std::string DecodeState::PathText() const {
  const PathElem* elems[64];
  std::vector<const PathElem*> many;
  size_t n = 0;
  for (const PathElem* e = path_; e; e = e->parent) {
    if (n < 64) {
      elems[n] = e;
    } else {
      // On the 65th element the 64 gathered so far move to the vector, which then holds the
      // complete chain.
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

// Records a problem that does not stop decoding. The first one is kept and later ones are dropped,
// so the remaining members are still stored. The path is turned into text now because its elements
// live in stack frames that will soon be gone.
void DecodeState::SaveError(const Error& err) {
  if (saved_) return;
  if (path_) {
    saved_ = Error(std::make_shared<ContextError>(PathText(), err));
  } else {
    saved_ = err;
  }
}

// Rebuilds a type error with the record and the dotted field names that were current when decoding
// stopped. Other kinds of error pass through unchanged.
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

// Errors travel two ways: a returned one stops decoding and wins, while a saved one is reported
// only when decoding reached the end.
Error DecodeState::DecodeTop(const TypeInfo* t, void* p) {
  SkipSpace();
  Error err = Value(t, p);
  // An early return leaves path_ pointing at an element in a frame that has ended, so it is
  // cleared before anything else can follow it.
  path_ = nullptr;
  if (err) return AddErrorContext(err);
  return saved_;
}

// Dispatches on the first byte of the value. With a null p the value is stepped over and t is not
// used, which is how callers drop unknown members and surplus array elements.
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
      // Skip starts at the opening bracket, so the raw text given to the hook includes both
      // brackets. The read position is already past the value when the hook runs, so a failing
      // hook can be recorded and decoding goes on behind it.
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

// Reads an array into a list, a fixed array or an Any. A destination of another kind records a
// type error and the array is skipped, so the values after it are still read.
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
  // The element lives in this frame and is linked into path_ for nested errors to read. It must be
  // unlinked before a normal return.
  PathElem elem;
  elem.parent = path_;
  path_ = &elem;
  const TypeInfo* et = t->elem();
  bool list = t->kind == Kind::kList;
  // Elements already in a list are decoded in place, not cleared first, so a record element keeps
  // the fields that its new JSON object does not name.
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
      // The address is taken after the resize, because growing a list may move its elements.
      ep = t->at(p, i);
    } else if (i < t->array_len) {
      ep = t->at(p, i);
    }
    // Elements beyond a fixed array's length get a null destination and are skipped: [1,2,3] into
    // length 2 keeps 1 and 2.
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
  // Leftovers from the old value are removed: a list of 5 that read 3 elements shrinks to 3, and a
  // fixed array has its unread tail zeroed.
  if (list) {
    if (i < have) t->resize(p, i);
  } else {
    for (size_t k = i; k < t->array_len; k++) et->zero(t->at(p, k));
  }
  return Error();
}

// Builds an untyped array by passing each element back through Value with the Any type, which
// returns here for nested arrays. The result reaches *out only after the closing bracket, so a
// failure leaves *out as it was.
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
    // The pointer to the last element holds during the call, since nested values fill their own
    // arrays and arr grows only on the next round.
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
    // With duplicate keys the last one wins: {"a":1,"a":2} yields 2.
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

// Reads an object into a map, a record or an Any. Map values are decoded into a temporary and then
// stored under the converted key, while record members are written straight into their fields.
// Destinations that cannot hold an object record an error and the text is skipped.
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
    // JSON keys are strings, so the key type must be a string, an integer parsed from the key
    // text, or a type with a text hook.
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
  // The enclosing error context is remembered so that it can be put back after each member.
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
        // One temporary serves all entries, so it is zeroed between them. Otherwise in
        // {"a":{"x":1},"b":{}} the value for b would still carry x.
        et->zero(map_elem->p);
      }
      Error err = Value(et, map_elem->p);
      if (err) return err;
      // A text hook takes precedence over the key's kind. Its failure ends decoding, unlike a
      // number key that does not fit.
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
            // A key such as "300" for an 8-bit integer is recorded as an error and its entry left
            // out, but the loop goes on to the next entry.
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
        // Walks from the record to a field that may sit inside embedded records. Each step adds an
        // offset, and a step through a pointer continues in the object that alloc returns.
        for (const PathStep& step : f->path) {
          q += step.offset;
          if (step.deref) {
            // A null pointer that may not be set ends the walk. subv then stays null, so the
            // member's value is skipped after the error is recorded.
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
      // A quoted field expects its literal inside a JSON string: the value "5", with its quotes,
      // is unwrapped and 5 is stored as a number. A plain null is accepted too, but other unquoted
      // values are recorded as errors.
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
      // Returns before the context is restored, so AddErrorContext still sees the names of the
      // fields that led to the failure.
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

namespace {

// Decoding recurses once per nesting level. Shallow documents decode on the
// caller's stack; deeper ones on a task whose stack fits the depth, so no
// document the scanner accepts can overflow a thread stack.
constexpr size_t kInlineDepth = 64;
#if defined(__SANITIZE_ADDRESS__)
// Stack frames are larger under the address sanitizer, hence eight times the usual allowance per
// level.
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

// Chooses the stack by the depth the scanner measured. At depth 1000 with 2 KiB per level the task
// gets 1048576 + 2048000 = 3096576 bytes.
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
          // The exception is carried over by hand so that it surfaces in the caller, as it would
          // for a shallow document.
          failure = std::current_exception();
        }
      },
      opts);
  // The task writes to locals of this function by reference, so it must have finished before they
  // are read or go out of scope.
  task.Join();
  if (failure) std::rethrow_exception(failure);
  return err;
}

// Validates the whole text before touching the destination, so a syntax error leaves *v unchanged.
// A type error found later can leave it partly filled.
Error UnmarshalValue(const Context& ctx, std::string_view data, const TypeInfo* type, void* v,
                     bool disallow_unknown) {
  Scanner* scan = NewScanner();
  Error err = CheckValid(data, *scan);
  // The depth must be read before the scanner is given back.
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

// Bad syntax is reported ahead of the missing destination, the same order as in UnmarshalValue.
Error Unmarshal(std::string_view data, std::nullptr_t) {
  Scanner* scan = NewScanner();
  Error err = CheckValid(data, *scan);
  FreeScanner(scan);
  if (err) return err;
  return Error(std::make_shared<InvalidUnmarshalError>(nullptr));
}

}  // namespace velkor::json
