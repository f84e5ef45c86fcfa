/*
 * Turns answers and event values, which arrive as std::any, into JSON text. EncodeAny walks a
 * table of functions, each of which recognises one exact C++ type and passes it to the Enc
 * template or to a special form. A type outside the table gives an empty string, which
 * EncodeEventValue turns into null and a single printed notice. A new type sent as an event
 * therefore has to be added to the table before the front end can see its value.
 */
#include "desktop/shell/encode.h"

#include <cstdio>
#include <mutex>
#include <set>
#include <typeinfo>

#include "adapter/charts.h"
#include "adapter/coordinator.h"
#include "coordinator/optimize/ifaceruns.h"
#include "data/records.h"

namespace velkor::desktop::shell {

using adapter::Ref;
using adapter::RefList;
using adapter::RefMap;

// The result includes the surrounding quotes, so callers join it into their JSON as it is.
std::string Quote(std::string_view s) {
  std::string out;
  json::AppendJSONString(out, s, false);
  return out;
}

namespace encode {

// Written by hand with capitalised keys. Index 2, MTU 1500, name eth0, flags 0 and no addresses
// give {"Index":2,"MTU":1500,"Name":"eth0","Flags":0,"Addresses":[]}; the list is never null.
std::string Interface(const common::control::Interface& i) {
  std::string addrs = "[";
  for (size_t k = 0; k < i.Addresses.size(); k++) addrs += (k ? "," : "") + Quote(i.Addresses[k].String());
  addrs += "]";
  return "{\"Index\":" + std::to_string(i.Index) + ",\"MTU\":" + std::to_string(i.MTU) + ",\"Name\":" + Quote(i.Name) +
         ",\"Flags\":" + std::to_string(i.Flags) + ",\"Addresses\":" + addrs + "}";
}

std::string Badjson(const json::badjson::Value& v) {
  auto r = json::badjson::internal::EncodeValue(json::Context(), v);
  // A value that cannot be encoded becomes null, so the JSON around it stays well formed.
  return r.Ok() ? r.Value() : "null";
}

}  // namespace encode

namespace {

using AnyEncoder = bool (*)(const std::any&, std::string&);
template <class T>
bool TryEnc(const std::any& v, std::string& out) {
  // The pointer form of any_cast gives null on a mismatch instead of throwing. It matches the
  // exact type only, with no conversions: an any that holds a const char* is not taken by the
  // std::string entry. out is left alone unless the type fits.
  if (auto* p = std::any_cast<T>(&v)) {
    out = Enc(*p);
    return true;
  }
  return false;
}

const std::vector<AnyEncoder>& AnyEncoders() {
  // Built on the first call and shared from then on; C++ makes that first build happen once even
  // when several threads arrive together. An any holds one exact type, so the order of the entries
  // affects the result only if a type is listed twice.
  static const std::vector<AnyEncoder> list = [] {
    std::vector<AnyEncoder> l = {TryEnc<bool>,
                                 TryEnc<int>,
                                 TryEnc<int64_t>,
                                 TryEnc<uint32_t>,
                                 TryEnc<uint64_t>,
                                 TryEnc<double>,
                                 TryEnc<float>,
                                 TryEnc<std::string>,
                                 TryEnc<std::vector<std::string>>,
                                 TryEnc<std::map<std::string, std::string>>,
                                 TryEnc<std::map<std::string, int64_t>>,
                                 TryEnc<std::map<std::string, float>>,
                                 TryEnc<json::badjson::Value>,
                                 TryEnc<Log>,
                                 TryEnc<adapter::ConnectionStatus>,
                                 TryEnc<adapter::SyncState>,
                                 TryEnc<adapter::DefaultInterfaceFallback>,
                                 TryEnc<adapter::TrafficTakeover>,
                                 TryEnc<adapter::RelayPathEvent>,
                                 TryEnc<adapter::ConnectionRejected>,
                                 TryEnc<adapter::NetworkTraffic>,
                                 TryEnc<adapter::ProfileChart>,
                                 TryEnc<adapter::OverviewChart>,
                                 TryEnc<adapter::LocationMonitor>,
                                 TryEnc<adapter::NetworkMonitor>,
                                 TryEnc<adapter::WireGuardStatus>,
                                 TryEnc<std::vector<adapter::WireGuardConfigSummary>>,
                                 TryEnc<std::vector<adapter::DetectedTitle>>,
                                 TryEnc<adapter::RouteProbeEvent>,
                                 TryEnc<std::vector<adapter::RouteProbeEvent>>,
                                 TryEnc<adapter::RouteMonitoringStatus>,
                                 TryEnc<adapter::AppTrafficSnapshot>,
                                 TryEnc<std::vector<adapter::TrafficConnection>>,
                                 TryEnc<adapter::StatsRatingRequest>,
                                 TryEnc<json::RawMessage>,
                                 TryEnc<adapter::InterfaceMonitorDetail>,
                                 TryEnc<adapter::MultiInterfaceLatency>,
                                 TryEnc<std::optional<std::string>>};
// Adds six entries for each record of the schema, one for each way it may be held: Ref, shared
// pointer, RefList, RefMap, vector of shared pointers, and plain value. An any that holds a shared
// pointer does not match the entry for the plain record, so each form needs its own.
#define VELKOR_ANY_DATA(name)                                      \
  l.push_back(TryEnc<Ref<::data::name>>);                          \
  l.push_back(TryEnc<std::shared_ptr<::data::name>>);              \
  l.push_back(TryEnc<RefList<::data::name>>);                      \
  l.push_back(TryEnc<RefMap<::data::name>>);                       \
  l.push_back(TryEnc<std::vector<std::shared_ptr<::data::name>>>); \
  l.push_back(TryEnc<::data::name>);
    VELKOR_DATA_MESSAGES(VELKOR_ANY_DATA)
#undef VELKOR_ANY_DATA
    // The interface runs' progress has its own JSON form.
    l.push_back([](const std::any& v, std::string& out) {
      // The lambda must stay without captures, or it no longer converts to the plain function
      // pointer the table holds.
      auto* p = std::any_cast<coordinator::InterfaceOptimizeStatus>(&v);
      if (p) out = coordinator::ToJSON(*p);
      return p != nullptr;
    });
    return l;
  }();
  return list;
}

}  // namespace

std::string EncodeAny(const std::any& value) {
  // An any without a value is a real null, unlike a type that no entry knows. JSON text is never
  // empty, so "" is free to mark the second case.
  if (!value.has_value()) return "null";
  std::string out;
  for (auto fn : AnyEncoders()) {
    if (fn(value, out)) return out;
  }
  return "";
}

std::string EncodeEventValue(std::string_view event, const std::any& value) {
  std::string out = EncodeAny(value);
  if (!out.empty()) return out;
  // Reported once per event name: the front end gets null.
  static std::mutex mu;
  // Keyed by event name alone: a second unknown type under the same name is not printed. The lock
  // is taken only on this path, after encoding has failed, so events that encode do not wait for
  // each other here.
  static std::set<std::string, std::less<>> reported;
  std::lock_guard lock(mu);
  if (reported.insert(std::string(event)).second) {
    // A string_view need not end in a zero byte, so the name is copied into a string for printf.
    // The flush brings the notice out at once even when stdout is a buffered pipe or file.
    std::printf("coordinator: event %s carries a value of type %s that is not encoded\n", std::string(event).c_str(),
                value.type().name());
    std::fflush(stdout);
  }
  return "null";
}

}  // namespace velkor::desktop::shell
