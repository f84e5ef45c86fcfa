// The pieces every area's method table is written with: one entry per
// bound method, the decoding of its arguments by their types, and the
// replies. Each area's file (methods_*.cpp) lists its entries; methods.cpp
// joins them in the table's order and dispatches.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "adapter/coordinator.h"
#include "common/exceptions/exceptions.h"
#include "desktop/platform/framework.h"
#include "desktop/shell/encode.h"
#include "desktop/shell/shell.h"
#include "json/json.h"

namespace velkor::desktop::shell::table {

namespace ex = common::exceptions;
using adapter::Ref;
using adapter::RefList;
using adapter::RefMap;
using platform::Reply;

struct ArgError {
  std::string text;
};

// A JSON null, or a missing value, as the page sent it (a raw message read
// from "null" keeps those bytes).
inline bool IsNull(const json::RawMessage& r) { return r.IsNull() || r.Bytes() == "null"; }

// An argument decoded as T, with the JSON text the page sent.
template <class T>
struct WithText {
  T value;
  std::string text;
};

namespace args {

template <class T>
struct RecordRef : std::false_type {};
template <class E>
requires encode::kIsRecord<std::remove_const_t<E>>
struct RecordRef<std::shared_ptr<E>> : std::true_type {
  using Record = std::remove_const_t<E>;
};
template <class T>
struct RecordRefList : std::false_type {};
template <class E>
requires RecordRef<E>::value struct RecordRefList<std::vector<E>> : std::true_type {
  using Elem = E;
};
template <class T>
struct IsWithText : std::false_type {};
template <class T>
struct IsWithText<WithText<T>> : std::true_type {
  using Value = T;
};

[[noreturn]] void Fail(const std::string& method, size_t i, const Error& err);

}  // namespace args

// One argument as the page sent it, decoded as T: null gives T's zero value
// (none for a reference, an empty list); a schema record is read by its own
// codec, a null in a list of them as an empty record.
template <class T>
T Decode(const json::RawMessage& raw, size_t i, const std::string& method) {
  if constexpr (args::IsWithText<T>::value) {
    return T{Decode<typename args::IsWithText<T>::Value>(raw, i, method), raw.Bytes()};
  } else if constexpr (args::RecordRef<T>::value) {
    using M = typename args::RecordRef<T>::Record;
    if (IsNull(raw)) return nullptr;
    auto m = std::make_shared<M>();
    if (Error err = json::TypeOf<M>()->unmarshal_json(m.get(), raw.Bytes())) args::Fail(method, i, err);
    return m;
  } else if constexpr (args::RecordRefList<T>::value) {
    using M = typename args::RecordRef<typename args::RecordRefList<T>::Elem>::Record;
    T out;
    std::vector<json::RawMessage> items;
    if (!IsNull(raw)) {
      if (Error err = json::Unmarshal(raw.Bytes(), &items)) args::Fail(method, i, err);
    }
    for (auto& r : items) {
      auto m = std::make_shared<M>();
      if (!IsNull(r)) {
        if (Error err = json::TypeOf<M>()->unmarshal_json(m.get(), r.Bytes())) args::Fail(method, i, err);
      }
      out.push_back(m);
    }
    return out;
  } else {
    T v{};
    if (IsNull(raw)) return v;
    if (Error err = json::Unmarshal(raw.Bytes(), &v)) args::Fail(method, i, err);
    return v;
  }
}

// The codec's descriptor of what an argument of type T reads, for its schema.
template <class T>
const json::TypeInfo* ArgType() {
  if constexpr (args::IsWithText<T>::value) {
    return ArgType<typename args::IsWithText<T>::Value>();
  } else if constexpr (args::RecordRef<T>::value) {
    return json::TypeOf<std::shared_ptr<typename args::RecordRef<T>::Record>>();
  } else if constexpr (args::RecordRefList<T>::value) {
    using M = typename args::RecordRef<typename args::RecordRefList<T>::Elem>::Record;
    return json::TypeOf<std::vector<std::shared_ptr<M>>>();
  } else {
    return json::TypeOf<T>();
  }
}

// Replies.

inline Reply None() { return {}; }
inline Reply Raw(std::string json) { return {true, std::move(json), ""}; }
template <class T>
Reply Val(const T& v) {
  return Raw(Enc(v));
}
inline Reply Fail(const Error& err) { return err ? Reply{false, "", err.Text()} : None(); }
inline Reply Fail(std::string text) { return Reply{false, "", std::move(text)}; }
template <class T>
Reply Res(const Result<T>& r) {
  return r.Ok() ? Val(r.Value()) : Fail(r.Err());
}
inline constexpr const char* kNotReady = "coordinator_not_ready";

// A parameter as a table names it: its name and, for a text that means
// something only as one of a few words, those words.
struct P {
  P(const char* name) : name(name) {}  // NOLINT: the table lists names
  P(const char* name, std::vector<std::string> one_of) : name(name), one_of(std::move(one_of)) {}
  std::string name;
  std::vector<std::string> one_of;
};
inline P OneOf(const char* name, std::vector<std::string> words) { return P(name, std::move(words)); }

struct Param {
  std::string name;
  const json::TypeInfo* type = nullptr;  // what its argument is read as
  std::vector<std::string> one_of;
};
// The decoded call: throws ArgError for an argument that does not read.
using Call = std::function<Reply(Shell&, const std::vector<json::RawMessage>&)>;
struct Entry {
  std::string name;
  std::vector<Param> params;
  Call call;
};

namespace args {

template <class F>
struct Signature : Signature<decltype(&F::operator())> {};
template <class C, class R, class... A>
struct Signature<R (C::*)(Shell&, A...) const> {
  using Types = std::tuple<std::decay_t<A>...>;
};

template <class Types, class F, size_t... I>
Entry Bind(std::string name, const P* names, F fn, std::index_sequence<I...>) {
  Entry e{name, {}, nullptr};
  ((e.params.push_back({names[I].name, ArgType<std::tuple_element_t<I, Types>>(), names[I].one_of})), ...);
  e.call = [fn = std::move(fn), name](Shell& s, const std::vector<json::RawMessage>& raw) -> Reply {
    (void)raw;
    Types values{Decode<std::tuple_element_t<I, Types>>(raw[I], I, name)...};
    return std::apply([&](auto&... v) { return fn(s, std::move(v)...); }, values);
  };
  return e;
}

}  // namespace args

// A bound method: its name, its parameters' names, and a function of the
// shell and the arguments. The function's parameter types are the one
// description of what the page sends: they decode the arguments and give
// their schemas (web/contract/calls.json, written by ArgumentSchemas()).
template <class F, size_t N>
Entry Method(std::string name, const P (&params)[N], F fn) {
  using Types = typename args::Signature<F>::Types;
  static_assert(std::tuple_size_v<Types> == N, "one name per parameter");
  return args::Bind<Types>(std::move(name), params, std::move(fn), std::make_index_sequence<N>());
}
template <class F>
Entry Method(std::string name, F fn) {
  using Types = typename args::Signature<F>::Types;
  static_assert(std::tuple_size_v<Types> == 0, "name the parameters");
  return args::Bind<Types>(std::move(name), nullptr, std::move(fn), std::make_index_sequence<0>());
}

#define C_OR(neutral)       \
  auto c = s.Coordinator(); \
  if (!c) return neutral
#define SVC(expr) (s.service() ? (expr) : Fail("the service is not ready"))

// The whole table (methods.cpp).
const std::vector<Entry>& All();

// Each area's entries, in the table's order.
std::vector<Entry> AppMethods();
std::vector<Entry> LinkMethods();
std::vector<Entry> CatalogueMethods();
std::vector<Entry> RoutingMethods();
std::vector<Entry> SettingsMethods();
std::vector<Entry> StatsMethods();
std::vector<Entry> TicketMethods();
std::vector<Entry> WireGuardMethods();
std::vector<Entry> AdminMethods();
std::vector<Entry> AppTrafficMethods();
std::vector<Entry> DesktopMethods();

}  // namespace velkor::desktop::shell::table
