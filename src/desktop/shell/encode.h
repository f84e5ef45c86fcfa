// How the shell writes answers and event values as JSON: one encoder over
// the value types the service and the coordinator hand it. The schema's
// records are written through their own codec (the JSON form of
// data/coordinator.h), so no file here needs the generated classes.
#pragma once

#include <any>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "adapter/inbound.h"
#include "common/control/interface.h"
#include "data/coordinator.h"
#include "desktop/service.h"
#include "json/badjson/object.h"
#include "json/json.h"

namespace velkor::desktop::shell {

namespace encode {

template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVec : std::false_type {};
template <class T>
struct IsVec<std::vector<T>> : std::true_type {};
template <class T>
struct IsStrMap : std::false_type {};
template <class V>
struct IsStrMap<std::map<std::string, V>> : std::true_type {};
template <class T>
struct IsPair : std::false_type {};
template <class A, class B>
struct IsPair<std::pair<A, B>> : std::true_type {};

// One of the schema's records.
template <class T>
inline constexpr bool kIsRecord = false;
#define VELKOR_SHELL_RECORD(name) \
  template <>                     \
  inline constexpr bool kIsRecord<::data::name> = true;
VELKOR_DATA_MESSAGES(VELKOR_SHELL_RECORD)
#undef VELKOR_SHELL_RECORD

std::string Interface(const common::control::Interface& i);
std::string Badjson(const json::badjson::Value& v);

}  // namespace encode

std::string Quote(std::string_view s);

template <class T>
std::string Enc(const T& v) {
  using namespace encode;
  if constexpr (kIsRecord<T>) {
    auto r = json::TypeOf<T>()->marshal_json(&v);
    return r.Ok() ? r.Value() : std::string("null");
  } else if constexpr (IsSharedPtr<T>::value || IsOptional<T>::value) {
    return v ? Enc(*v) : std::string("null");
  } else if constexpr (std::is_same_v<T, common::control::Interface>) {
    return encode::Interface(v);
  } else if constexpr (std::is_same_v<T, json::badjson::Value>) {
    return Badjson(v);
  } else if constexpr (std::is_same_v<T, Log>) {
    return "{\"time\":" + Quote(v.Time) + ",\"type\":" + Quote(v.Type) + ",\"payload\":" + Quote(v.Payload) + "}";
  } else if constexpr (std::is_same_v<T, adapter::ConnectionStatus>) {
    return std::to_string(v.value);
  } else if constexpr (IsVec<T>::value) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); i++) out += (i ? "," : "") + Enc(v[i]);
    return out + "]";
  } else if constexpr (IsStrMap<T>::value) {
    std::string out = "{";
    bool first = true;
    for (const auto& [k, x] : v) {
      out += (first ? "" : ",") + Quote(k) + ":" + Enc(x);
      first = false;
    }
    return out + "}";
  } else if constexpr (IsPair<T>::value) {
    return "[" + Enc(v.first) + "," + Enc(v.second) + "]";
  } else {
    auto r = json::Marshal(v);
    return r.Ok() ? r.Value() : "null";
  }
}

// An event value or an answer held as std::any: the types the service and
// the coordinator emit are tried in turn; "" for a type nobody encodes.
std::string EncodeAny(const std::any& value);
// The same for an event: such a type is reported once per event name and
// the front end gets null.
std::string EncodeEventValue(std::string_view event, const std::any& value);

}  // namespace velkor::desktop::shell
