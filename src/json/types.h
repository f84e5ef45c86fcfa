// Run-time type descriptors. C++ has no reflection, so every type the codec
// reads or writes gets one TypeInfo, built from templates on first use:
// its kind, a Go-style name for error texts, its hooks and the few operations
// the decoder and encoder need. A record describes its fields once with a
// JSONDescribe function found by argument-dependent lookup:
//
//   struct Listen { std::string address; uint16_t port = 0; };
//   inline void JSONDescribe(velkor::json::Record<Listen>& r) {
//     r.Name("option.Listen");
//     r.Field("Address", &Listen::address, "listen");
//     r.Field("Port", &Listen::port, "listen_port,omitempty");
//   }
//
// Mapping of kinds: std::vector is a list, std::optional / std::unique_ptr /
// std::shared_ptr are references (so std::optional<std::vector<T>> is a list
// that can be absent), std::map / std::unordered_map are maps, std::array is a
// fixed array, Any is the untyped value.
//
// Hooks are member functions. Reading hooks always act on a reference:
//   Error UnmarshalJSON(std::string_view raw);
//   Error UnmarshalJSONContext(const runtime::Context& ctx, std::string_view raw);
//   Error UnmarshalText(std::string_view text);
// Writing hooks declared const act on values; declared non-const they are the
// reference-only form, used only for values in modifiable storage:
//   Result<std::string> MarshalJSON() const;
//   Result<std::string> MarshalJSONContext(const runtime::Context& ctx) const;
//   Result<std::string> MarshalText() const;
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "common/exceptions/error.h"
#include "runtime/context.h"

namespace velkor::json {

using runtime::Context;

enum class Kind : uint8_t {
  kBool,
  kInt,
  kUint,
  kFloat,
  kString,
  kList,
  kArray,
  kMap,
  kPointer,
  kAny,
  kRecord,
  kUnsupported,
};

struct TypeInfo;
using TypeGetter = const TypeInfo* (*)();

// One field declaration of a record, as its JSONDescribe gave it.
struct FieldDecl {
  std::string name;  // the declared name (the key when the tag names none)
  TypeGetter type;
  size_t offset;
  std::string tag;  // the "json" tag text: name and options
  bool embedded;
  bool exported;
};

struct StructFields;

struct TypeInfo {
  Kind kind = Kind::kUnsupported;
  uint8_t bits = 0;         // width of integers and floats
  bool is_number = false;   // json::Number
  bool is_raw = false;      // json::RawMessage
  std::string name;

  // Life cycle of a value, for temporaries (map keys and elements, Any).
  void* (*new_value)() = nullptr;
  void (*delete_value)(void*) = nullptr;
  void (*zero)(void*) = nullptr;  // resets a value to its zero state

  // Reading hooks.
  Error (*unmarshal_json)(void*, std::string_view) = nullptr;
  Error (*unmarshal_json_ctx)(void*, const Context&, std::string_view) = nullptr;
  Error (*unmarshal_text)(void*, std::string_view) = nullptr;
  // Writing hooks; *_ptr_only marks the reference-only (non-const) form.
  Result<std::string> (*marshal_json)(const void*) = nullptr;
  Result<std::string> (*marshal_json_ctx)(const void*, const Context&) = nullptr;
  Result<std::string> (*marshal_text)(const void*) = nullptr;
  bool marshal_json_ptr_only = false;
  bool marshal_json_ctx_ptr_only = false;
  bool marshal_text_ptr_only = false;
  // Value types written only through their hooks (durations, marks, one-or-
  // many lists): whether a value counts as empty for "omitempty".
  bool (*is_zero)(const void*) = nullptr;

  // kString: the text storage.
  std::string* (*str)(void*) = nullptr;
  // kList, kArray, kMap, kPointer: element (target) type; kMap: key type.
  TypeGetter elem = nullptr;
  TypeGetter key = nullptr;
  size_t array_len = 0;
  size_t (*len)(const void*) = nullptr;
  void* (*at)(void*, size_t) = nullptr;
  void (*resize)(void*, size_t) = nullptr;
  // kMap.
  void (*map_clear)(void*) = nullptr;
  void (*map_store)(void* map, void* key, void* value) = nullptr;  // moves from key and value
  void (*map_each)(const void* map, void* arg, void (*fn)(void* arg, const void* key, const void* value)) =
      nullptr;
  // kPointer.
  bool (*is_null)(const void*) = nullptr;
  void* (*alloc)(void*) = nullptr;  // sets a fresh zero target when null, returns the target
  void (*set_null)(void*) = nullptr;
  const void* (*target)(const void*) = nullptr;

  // kRecord.
  std::vector<FieldDecl> fields;
  const StructFields& Fields() const;  // built on first use

  bool HasUnmarshalHook() const { return unmarshal_json || unmarshal_json_ctx || unmarshal_text; }
  bool HasMarshalHook() const { return marshal_json || marshal_json_ctx || marshal_text; }

  mutable std::once_flag fields_once;
  mutable const StructFields* fields_table = nullptr;
};

template <class T>
const TypeInfo* TypeOf();

// The untyped value: empty, or a value of any described type. Copies share
// the held value, which is therefore read-only.
class Any {
 public:
  Any() = default;
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, Any>)
  Any(T value)  // NOLINT: implicit like an interface value
      : type_(TypeOf<std::remove_cvref_t<T>>()),
        value_(std::make_shared<std::remove_cvref_t<T>>(std::move(value))) {}

  bool Empty() const { return type_ == nullptr; }
  const TypeInfo* Type() const { return type_; }
  const void* Data() const { return value_.get(); }
  template <class T>
  const T* Get() const {
    return type_ == TypeOf<T>() ? static_cast<const T*>(value_.get()) : nullptr;
  }
  void Reset() {
    type_ = nullptr;
    value_.reset();
  }
  // Takes ownership of a value made by type->new_value.
  void Adopt(const TypeInfo* type, void* value);

 private:
  const TypeInfo* type_ = nullptr;
  std::shared_ptr<const void> value_;
};

// What an untyped destination holds after decoding an object or an array.
using Object = std::map<std::string, Any, std::less<>>;
using Array = std::vector<Any>;

// A JSON number kept as its literal text.
class Number {
 public:
  Number() = default;
  explicit Number(std::string text) : text_(std::move(text)) {}
  const std::string& String() const { return text_; }
  Result<double> Float64() const;
  Result<int64_t> Int64() const;
  std::string* Storage() { return &text_; }
  bool operator==(const Number&) const = default;

 private:
  std::string text_;
};

// Raw JSON bytes, kept as they were read and written back as they are.
class RawMessage {
 public:
  RawMessage() = default;
  explicit RawMessage(std::string raw) : raw_(std::move(raw)), null_(false) {}
  Error UnmarshalJSON(std::string_view raw);
  Result<std::string> MarshalJSON() const;
  const std::string& Bytes() const { return raw_; }
  bool IsNull() const { return null_; }
  bool operator==(const RawMessage&) const = default;

 private:
  std::string raw_;
  bool null_ = true;
};

// Collects the field declarations of a record in JSONDescribe.
template <class T>
class Record {
 public:
  void Name(std::string name) { name_ = std::move(name); }
  // A public field. The tag is the "json" tag text: "key,omitempty,string", "-", ...
  template <class F>
  void Field(std::string name, F T::*member, std::string tag = "") {
    Add(std::move(name), member, std::move(tag), false, true);
  }
  // An embedded field (its record's fields are lifted). A private embedding
  // only lifts the embedded record's public fields.
  template <class F>
  void Embed(std::string name, F T::*member, std::string tag = "") {
    Add(std::move(name), member, std::move(tag), true, true);
  }
  template <class F>
  void PrivateEmbed(std::string name, F T::*member, std::string tag = "") {
    Add(std::move(name), member, std::move(tag), true, false);
  }

  std::string name_;
  std::vector<FieldDecl> fields_;

 private:
  template <class F>
  void Add(std::string name, F T::*member, std::string tag, bool embedded, bool exported) {
    alignas(T) static unsigned char probe[sizeof(T)];
    const T* base = reinterpret_cast<const T*>(probe);
    size_t offset =
        reinterpret_cast<const unsigned char*>(&(base->*member)) - reinterpret_cast<const unsigned char*>(base);
    fields_.push_back(FieldDecl{std::move(name), &TypeOf<F>, offset, std::move(tag), embedded, exported});
  }
};

namespace detail {

std::string Demangle(const std::type_info& info);
std::string NumberName(Kind kind, int bits);

template <class T>
concept Described = requires(Record<T>& r) { JSONDescribe(r); };

template <class T>
concept HasUnmarshalJSON = requires(T& t, std::string_view s) {
  { t.UnmarshalJSON(s) } -> std::same_as<Error>;
};
template <class T>
concept HasUnmarshalJSONContext = requires(T& t, const Context& c, std::string_view s) {
  { t.UnmarshalJSONContext(c, s) } -> std::same_as<Error>;
};
template <class T>
concept HasUnmarshalText = requires(T& t, std::string_view s) {
  { t.UnmarshalText(s) } -> std::same_as<Error>;
};
template <class T>
concept HasMarshalJSON = requires(const T& t) {
  { t.MarshalJSON() } -> std::same_as<Result<std::string>>;
};
template <class T>
concept HasMarshalJSONMut = !HasMarshalJSON<T> && requires(T& t) {
  { t.MarshalJSON() } -> std::same_as<Result<std::string>>;
};
template <class T>
concept HasMarshalJSONContext = requires(const T& t, const Context& c) {
  { t.MarshalJSONContext(c) } -> std::same_as<Result<std::string>>;
};
template <class T>
concept HasMarshalJSONContextMut = !HasMarshalJSONContext<T> && requires(T& t, const Context& c) {
  { t.MarshalJSONContext(c) } -> std::same_as<Result<std::string>>;
};
template <class T>
concept HasMarshalText = requires(const T& t) {
  { t.MarshalText() } -> std::same_as<Result<std::string>>;
};
template <class T>
concept HasMarshalTextMut = !HasMarshalText<T> && requires(T& t) {
  { t.MarshalText() } -> std::same_as<Result<std::string>>;
};

template <class T>
concept HasEmpty = requires(const T& t) {
  { t.Empty() } -> std::same_as<bool>;
};

template <class T>
struct IsVector : std::false_type {};
template <class E, class A>
struct IsVector<std::vector<E, A>> : std::true_type {
  using Elem = E;
};
template <class T>
struct IsStdArray : std::false_type {};
template <class E, size_t N>
struct IsStdArray<std::array<E, N>> : std::true_type {
  using Elem = E;
  static constexpr size_t kLen = N;
};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {
  using Key = K;
  using Value = V;
};
template <class K, class V, class H, class E, class A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {
  using Key = K;
  using Value = V;
};
template <class T>
struct IsPointer : std::false_type {};
template <class E>
struct IsPointer<std::optional<E>> : std::true_type {
  using Elem = E;
  static bool Null(const std::optional<E>& p) { return !p.has_value(); }
  static E* Alloc(std::optional<E>& p) {
    if (!p) p.emplace();
    return &*p;
  }
  static void SetNull(std::optional<E>& p) { p.reset(); }
};
template <class E, class D>
struct IsPointer<std::unique_ptr<E, D>> : std::true_type {
  using Elem = E;
  static bool Null(const std::unique_ptr<E, D>& p) { return p == nullptr; }
  static E* Alloc(std::unique_ptr<E, D>& p) {
    if (!p) p.reset(new E());
    return p.get();
  }
  static void SetNull(std::unique_ptr<E, D>& p) { p.reset(); }
};
template <class E>
struct IsPointer<std::shared_ptr<E>> : std::true_type {
  using Elem = E;
  static bool Null(const std::shared_ptr<E>& p) { return p == nullptr; }
  static E* Alloc(std::shared_ptr<E>& p) {
    if (!p) p = std::make_shared<E>();
    return p.get();
  }
  static void SetNull(std::shared_ptr<E>& p) { p.reset(); }
};

template <class T>
void SetHooks(TypeInfo& t) {
  if constexpr (HasUnmarshalJSON<T>) {
    t.unmarshal_json = [](void* p, std::string_view s) { return static_cast<T*>(p)->UnmarshalJSON(s); };
  }
  if constexpr (HasUnmarshalJSONContext<T>) {
    t.unmarshal_json_ctx = [](void* p, const Context& c, std::string_view s) {
      return static_cast<T*>(p)->UnmarshalJSONContext(c, s);
    };
  }
  if constexpr (HasUnmarshalText<T>) {
    t.unmarshal_text = [](void* p, std::string_view s) { return static_cast<T*>(p)->UnmarshalText(s); };
  }
  // The reference-only forms are called through a value the caller reached
  // by a non-const path (see the encoder), hence the const_cast.
  if constexpr (HasMarshalJSON<T> || HasMarshalJSONMut<T>) {
    t.marshal_json = [](const void* p) { return const_cast<T*>(static_cast<const T*>(p))->MarshalJSON(); };
    t.marshal_json_ptr_only = HasMarshalJSONMut<T>;
  }
  if constexpr (HasMarshalJSONContext<T> || HasMarshalJSONContextMut<T>) {
    t.marshal_json_ctx = [](const void* p, const Context& c) {
      return const_cast<T*>(static_cast<const T*>(p))->MarshalJSONContext(c);
    };
    t.marshal_json_ctx_ptr_only = HasMarshalJSONContextMut<T>;
  }
  if constexpr (HasMarshalText<T> || HasMarshalTextMut<T>) {
    t.marshal_text = [](const void* p) { return const_cast<T*>(static_cast<const T*>(p))->MarshalText(); };
    t.marshal_text_ptr_only = HasMarshalTextMut<T>;
  }
}

template <class T>
const TypeInfo* MakeTypeInfo() {
  auto* t = new TypeInfo();
  if constexpr (std::is_default_constructible_v<T>) {
    t->new_value = []() -> void* { return new T(); };
  }
  t->delete_value = [](void* p) { delete static_cast<T*>(p); };
  if constexpr (std::is_default_constructible_v<T> && std::is_move_assignable_v<T>) {
    t->zero = [](void* p) { *static_cast<T*>(p) = T(); };
  }
  SetHooks<T>(*t);

  if constexpr (std::is_same_v<T, bool>) {
    t->kind = Kind::kBool;
    t->name = "bool";
  } else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
    using U = typename std::conditional_t<std::is_enum_v<T>, std::underlying_type<T>, std::type_identity<T>>::type;
    t->kind = std::is_signed_v<U> ? Kind::kInt : Kind::kUint;
    t->bits = sizeof(U) * 8;
    t->name = std::is_enum_v<T> ? Demangle(typeid(T)) : NumberName(t->kind, t->bits);
  } else if constexpr (std::is_floating_point_v<T>) {
    static_assert(sizeof(T) == 4 || sizeof(T) == 8, "only 32- and 64-bit floats");
    t->kind = Kind::kFloat;
    t->bits = sizeof(T) * 8;
    t->name = NumberName(t->kind, t->bits);
  } else if constexpr (std::is_same_v<T, std::string>) {
    t->kind = Kind::kString;
    t->name = "string";
    t->str = [](void* p) { return static_cast<std::string*>(p); };
  } else if constexpr (std::is_same_v<T, Number>) {
    t->kind = Kind::kString;
    t->is_number = true;
    t->name = "json.Number";
    t->str = [](void* p) { return static_cast<Number*>(p)->Storage(); };
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    t->kind = Kind::kList;  // written and read only through its hooks
    t->is_raw = true;
    t->name = "json.RawMessage";
    t->len = [](const void* p) { return static_cast<const RawMessage*>(p)->Bytes().size(); };
  } else if constexpr (std::is_same_v<T, Any>) {
    t->kind = Kind::kAny;
    t->name = "interface {}";
  } else if constexpr (IsVector<T>::value) {
    using E = typename IsVector<T>::Elem;
    static_assert(!std::is_same_v<E, bool>, "std::vector<bool> has no addressable elements");
    t->kind = Kind::kList;
    t->elem = &TypeOf<E>;
    t->name = "[]" + TypeOf<E>()->name;
    t->len = [](const void* p) { return static_cast<const T*>(p)->size(); };
    t->at = [](void* p, size_t i) -> void* { return &(*static_cast<T*>(p))[i]; };
    t->resize = [](void* p, size_t n) { static_cast<T*>(p)->resize(n); };
  } else if constexpr (IsStdArray<T>::value) {
    using E = typename IsStdArray<T>::Elem;
    t->kind = Kind::kArray;
    t->elem = &TypeOf<E>;
    t->array_len = IsStdArray<T>::kLen;
    t->name = "[" + std::to_string(t->array_len) + "]" + TypeOf<E>()->name;
    t->len = [](const void* p) { return IsStdArray<T>::kLen; };
    t->at = [](void* p, size_t i) -> void* { return &(*static_cast<T*>(p))[i]; };
  } else if constexpr (IsMap<T>::value) {
    using K = typename IsMap<T>::Key;
    using V = typename IsMap<T>::Value;
    t->kind = Kind::kMap;
    t->key = &TypeOf<K>;
    t->elem = &TypeOf<V>;
    t->name = "map[" + TypeOf<K>()->name + "]" + TypeOf<V>()->name;
    t->len = [](const void* p) { return static_cast<const T*>(p)->size(); };
    t->map_clear = [](void* p) { static_cast<T*>(p)->clear(); };
    t->map_store = [](void* m, void* k, void* v) {
      (*static_cast<T*>(m)).insert_or_assign(std::move(*static_cast<K*>(k)), std::move(*static_cast<V*>(v)));
    };
    t->map_each = [](const void* m, void* arg, void (*fn)(void*, const void*, const void*)) {
      for (const auto& [k, v] : *static_cast<const T*>(m)) fn(arg, &k, &v);
    };
  } else if constexpr (IsPointer<T>::value) {
    using E = typename IsPointer<T>::Elem;
    using P = IsPointer<T>;
    t->kind = Kind::kPointer;
    t->elem = &TypeOf<E>;
    t->name = "*" + TypeOf<E>()->name;
    t->is_null = [](const void* p) { return P::Null(*static_cast<const T*>(p)); };
    t->alloc = [](void* p) -> void* { return P::Alloc(*static_cast<T*>(p)); };
    t->set_null = [](void* p) { P::SetNull(*static_cast<T*>(p)); };
    t->target = [](const void* p) -> const void* {
      const T& v = *static_cast<const T*>(p);
      return P::Null(v) ? nullptr : &*v;
    };
  } else if constexpr (Described<T>) {
    Record<T> r;
    JSONDescribe(r);
    t->kind = Kind::kRecord;
    t->name = r.name_.empty() ? Demangle(typeid(T)) : r.name_;
    t->fields = std::move(r.fields_);
  } else {
    t->kind = Kind::kUnsupported;
    t->name = Demangle(typeid(T));
    if constexpr (HasEmpty<T>) {
      if (t->HasMarshalHook()) t->is_zero = [](const void* p) { return static_cast<const T*>(p)->Empty(); };
    } else if constexpr (std::is_default_constructible_v<T> && std::equality_comparable<T>) {
      if (t->HasMarshalHook()) t->is_zero = [](const void* p) { return *static_cast<const T*>(p) == T(); };
    }
  }
  return t;
}

}  // namespace detail

// The descriptor of T, built once and kept for the life of the process.
template <class T>
const TypeInfo* TypeOf() {
  static const TypeInfo* info = detail::MakeTypeInfo<T>();
  return info;
}

// The JSON keys of a record, in output order. A reference stands for its
// target; any other non-record type stops the program.
std::vector<std::string> ObjectKeys(const TypeInfo* type);
template <class T>
std::vector<std::string> ObjectKeys() {
  return ObjectKeys(TypeOf<T>());
}

}  // namespace velkor::json
