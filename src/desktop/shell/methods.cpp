#include "desktop/shell/methods.h"

#include <algorithm>
#include <any>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <type_traits>
#include <typeinfo>

#include "adapter/charts.h"
#include "adapter/coordinator.h"
#include "adapter/router.h"
#include "common/exceptions/exceptions.h"
#include "coordinator/optimize/ifaceruns.h"
#include "data/coordinator.h"
#include "data/records.h"
#include "desktop/appinfo/appinfo.h"
#include "desktop/shell/shell.h"
#include "desktop/shell/version.h"
#include "device/device.h"
#include "json/badjson/object.h"
#include "json/json.h"
#include "log/level.h"
#include "service/registry.h"

namespace velkor::desktop::shell {

namespace ex = common::exceptions;
using adapter::Ref;
using adapter::RefList;
using adapter::RefMap;
using platform::Reply;

uint32_t FNV1a(std::string_view text) {
  uint32_t h = 2166136261u;
  for (unsigned char c : text) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

uint32_t MethodID(std::string_view method) { return FNV1a("main.Service." + std::string(method)); }

std::string EncodeAny(const std::any& value);

namespace {

// Encoding results and event values.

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

std::string Quote(std::string_view s) {
  std::string out;
  json::AppendJSONString(out, s, false);
  return out;
}

template <class T>
std::string Enc(const T& v);

std::string EncInterface(const common::control::Interface& i) {
  std::string addrs = "[";
  for (size_t k = 0; k < i.Addresses.size(); k++) addrs += (k ? "," : "") + Quote(i.Addresses[k].String());
  addrs += "]";
  return "{\"Index\":" + std::to_string(i.Index) + ",\"MTU\":" + std::to_string(i.MTU) + ",\"Name\":" + Quote(i.Name) +
         ",\"Flags\":" + std::to_string(i.Flags) + ",\"Addresses\":" + addrs + "}";
}

template <class T>
std::string Enc(const T& v) {
  if constexpr (std::is_base_of_v<google::protobuf::Message, T>) {
    return data::WriteJSON(v);
  } else if constexpr (IsSharedPtr<T>::value || IsOptional<T>::value) {
    return v ? Enc(*v) : std::string("null");
  } else if constexpr (std::is_same_v<T, common::control::Interface>) {
    return EncInterface(v);
  } else if constexpr (std::is_same_v<T, json::badjson::Value>) {
    auto r = json::badjson::internal::EncodeValue(json::Context(), v);
    return r.Ok() ? r.Value() : "null";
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

// Event values come as std::any: the types the service and the coordinator
// emit are tried in turn.
using AnyEncoder = bool (*)(const std::any&, std::string&);
template <class T>
bool TryEnc(const std::any& v, std::string& out) {
  if (auto* p = std::any_cast<T>(&v)) {
    out = Enc(*p);
    return true;
  }
  return false;
}

const std::vector<AnyEncoder>& AnyEncoders() {
  static const std::vector<AnyEncoder> list = [] {
    std::vector<AnyEncoder> l = {
        TryEnc<bool>, TryEnc<int>, TryEnc<int64_t>, TryEnc<uint32_t>, TryEnc<uint64_t>, TryEnc<double>, TryEnc<float>,
        TryEnc<std::string>, TryEnc<std::vector<std::string>>, TryEnc<std::map<std::string, std::string>>,
        TryEnc<std::map<std::string, int64_t>>, TryEnc<std::map<std::string, float>>, TryEnc<json::badjson::Value>,
        TryEnc<Log>, TryEnc<adapter::ConnectionStatus>, TryEnc<adapter::SyncState>,
        TryEnc<adapter::DefaultInterfaceFallback>, TryEnc<adapter::TrafficTakeover>, TryEnc<adapter::RelayPathEvent>,
        TryEnc<adapter::ConnectionRejected>, TryEnc<adapter::NetworkTraffic>, TryEnc<adapter::ProfileChart>,
        TryEnc<adapter::OverviewChart>, TryEnc<adapter::LocationMonitor>, TryEnc<adapter::NetworkMonitor>,
        TryEnc<adapter::WireGuardStatus>, TryEnc<std::vector<adapter::WireGuardConfigSummary>>,
        TryEnc<std::vector<adapter::DetectedTitle>>, TryEnc<adapter::RouteProbeEvent>,
        TryEnc<std::vector<adapter::RouteProbeEvent>>, TryEnc<adapter::RouteMonitoringStatus>,
        TryEnc<adapter::AppTrafficSnapshot>, TryEnc<std::vector<adapter::TrafficConnection>>,
        TryEnc<adapter::StatsRatingRequest>, TryEnc<json::RawMessage>,
        TryEnc<adapter::InterfaceMonitorDetail>, TryEnc<adapter::MultiInterfaceLatency>,
        TryEnc<std::optional<std::string>>};
#define VELKOR_ANY_DATA(name)                                                                          \
  l.push_back(TryEnc<Ref<::data::name>>);                                                              \
  l.push_back(TryEnc<std::shared_ptr<::data::name>>);                                                  \
  l.push_back(TryEnc<RefList<::data::name>>);                                                          \
  l.push_back(TryEnc<RefMap<::data::name>>);                                                           \
  l.push_back(TryEnc<std::vector<std::shared_ptr<::data::name>>>);                                     \
  l.push_back(TryEnc<::data::name>);
    VELKOR_DATA_MESSAGES(VELKOR_ANY_DATA)
#undef VELKOR_ANY_DATA
    // The interface runs' progress has its own JSON form.
    l.push_back([](const std::any& v, std::string& out) {
      auto* p = std::any_cast<coordinator::InterfaceOptimizeStatus>(&v);
      if (p) out = coordinator::ToJSON(*p);
      return p != nullptr;
    });
    return l;
  }();
  return list;
}

// Arguments.

struct ArgError {
  std::string text;
};

class Args {
 public:
  Args(const std::string& method, std::vector<json::RawMessage> raw) : method_(method), raw_(std::move(raw)) {}
  size_t size() const { return raw_.size(); }
  const std::string& Raw(size_t i) const { return raw_.at(i).Bytes(); }
  template <class T>
  T Get(size_t i) const {
    T v{};
    if (Null(i)) return v;
    if (Error err = json::Unmarshal(Raw(i), &v)) Fail(i, err);
    return v;
  }
  std::string S(size_t i) const { return Get<std::string>(i); }
  bool B(size_t i) const { return Get<bool>(i); }
  // A missing value or a JSON null as the page sent it (a raw message read
  // from "null" keeps those bytes).
  bool Null(size_t i) const { return raw_.at(i).IsNull() || raw_.at(i).Bytes() == "null"; }
  int64_t I(size_t i) const { return Get<int64_t>(i); }
  std::vector<std::string> L(size_t i) const { return Get<std::vector<std::string>>(i); }
  // A schema record; null gives none.
  template <class M>
  std::shared_ptr<M> Msg(size_t i) const {
    if (Null(i)) return nullptr;
    auto m = std::make_shared<M>();
    if (Error err = data::ReadJSON(Raw(i), m.get())) Fail(i, err);
    return m;
  }
  template <class M>
  RefList<M> MsgList(size_t i) const {
    RefList<M> out;
    for (auto& r : Get<std::vector<json::RawMessage>>(i)) {
      auto m = std::make_shared<M>();
      if (!r.IsNull() && r.Bytes() != "null") {
        if (Error err = data::ReadJSON(r.Bytes(), m.get())) Fail(i, err);
      }
      out.push_back(m);
    }
    return out;
  }

 private:
  [[noreturn]] void Fail(size_t i, const Error& err) const {
    throw ArgError{"argument " + std::to_string(i + 1) + " of " + method_ + ": " + err.Text()};
  }
  const std::string& method_;
  std::vector<json::RawMessage> raw_;
};

// Replies.

Reply None() { return {}; }
Reply Raw(std::string json) { return {true, std::move(json), ""}; }
template <class T>
Reply Val(const T& v) {
  return Raw(Enc(v));
}
Reply Fail(const Error& err) { return err ? Reply{false, "", err.Text()} : None(); }
Reply Fail(std::string text) { return Reply{false, "", std::move(text)}; }
template <class T>
Reply Res(const Result<T>& r) {
  return r.Ok() ? Val(r.Value()) : Fail(r.Err());
}
const char* const kNotReady = "coordinator_not_ready";

using Handler = std::function<Reply(Shell&, const Args&)>;
struct Entry {
  std::string name;
  std::vector<std::string> params;
  Handler call;
};

std::string MyTickets(const adapter::TicketList& t) {
  return "{\"tickets\":" + Enc(t.Tickets) + ",\"unreadCount\":" + std::to_string(static_cast<uint32_t>(t.Unread)) +
         ",\"unreadMessagesTotal\":" + std::to_string(static_cast<uint32_t>(t.UnreadMessages)) + "}";
}

std::string GamerTagErrorJSON(const adapter::NameError& e) {
  std::string out = "{\"code\":" + Quote(e.Code) + ",\"message\":" + Quote(e.Message);
  if (!e.UnlocksAt.empty()) out += ",\"unlocks_at\":" + Quote(e.UnlocksAt);
  return out + "}";
}

std::shared_ptr<adapter::Router> RouterOf(Shell& s) {
  auto svc = s.service();
  if (!svc || !svc->IsRunning()) return nullptr;
  return service::FromContext<adapter::Router>(svc->runtimeContext());
}

#define C_OR(neutral) \
  auto c = s.Coordinator(); \
  if (!c) return neutral
#define SVC(expr) (s.service() ? (expr) : Fail("the service is not ready"))

const std::vector<Entry>& Table() {
  static const std::vector<Entry> table = {
      // The engine, capture and the application.
      {"ReloadService", {}, [](Shell& s, const Args&) { return SVC(Fail(s.service()->ReloadService())); }},
      {"StopService", {}, [](Shell& s, const Args&) { return SVC(Fail(s.service()->StopService())); }},
      {"IsRunning", {}, [](Shell& s, const Args&) { return Val(s.service() && s.service()->IsRunning()); }},
      {"IsReady", {}, [](Shell& s, const Args&) { return Val(s.service() && s.service()->IsReady()); }},
      {"StartBootstrapLocalProxy", {},
       [](Shell& s, const Args&) { return SVC(Fail(s.service()->StartBootstrapLocalProxy())); }},
      {"StopLocalProxy", {}, [](Shell& s, const Args&) { return SVC(Fail(s.service()->StopLocalProxy())); }},
      {"IsLocalProxyRunning", {},
       [](Shell& s, const Args&) { return Val(s.service() && s.service()->IsLocalProxyRunning()); }},
      {"StartProxy", {}, [](Shell& s, const Args&) { return SVC(Fail(s.service()->StartProxy())); }},
      {"StopProxy", {}, [](Shell& s, const Args&) { return SVC(Fail(s.service()->StopProxy())); }},
      {"IsProxyRunning", {}, [](Shell& s, const Args&) { return Val(s.service() && s.service()->IsProxyRunning()); }},
      {"GetProxyDNSRequests", {},
       [](Shell& s, const Args&) { return Val(s.service() && s.service()->GetProxyDNSRequests()); }},
      {"SetVirtualAdapter", {"enabled"},
       [](Shell& s, const Args& a) {
         // null: no choice made, the capture that works on this host.
         bool on = a.Null(0) && s.service() ? s.service()->DefaultVirtualAdapter() : a.B(0);
         return SVC(Fail(s.service()->SetVirtualAdapter(on)));
       }},
      {"IsVirtualAdapter", {},
       [](Shell& s, const Args&) { return Val(s.service() && s.service()->VirtualAdapter()); }},
      {"IsDriverInstalled", {},
       [](Shell& s, const Args&) { return Val(s.service() && s.service()->IsDriverInstalled()); }},
      {"InstallDriver", {}, [](Shell& s, const Args&) { return SVC(Fail(s.service()->InstallDriver())); }},
      {"UninstallDriver", {}, [](Shell& s, const Args&) { return SVC(Fail(s.service()->UninstallDriver())); }},
      {"GetRecentLogs", {}, [](Shell&, const Args&) { return Val(Service::GetRecentLogs()); }},
      {"GetConnections", {},
       [](Shell& s, const Args&) { return s.service() ? Raw(EncodeAny(s.service()->GetConnections())) : Raw("[]"); }},
      {"GetLatestRouteProbes", {},
       [](Shell& s, const Args&) {
         return s.service() ? Raw(EncodeAny(s.service()->GetLatestRouteProbes())) : Raw("[]");
       }},
      {"OfflineDataSavedAt", {"token"},
       [](Shell& s, const Args& a) {
         std::string token = a.S(0);
         return Val(s.service() ? s.service()->OfflineDataSavedAt(token) : int64_t(0));
       }},
      {"OfflineDataMaxAgeMs", {}, [](Shell&, const Args&) { return Val(Service::OfflineDataMaxAgeMs()); }},
      {"LoadOfflineData", {}, [](Shell& s, const Args&) { return SVC(Res(s.service()->LoadOfflineData())); }},
      {"SaveOfflineIdentity", {"identity"},
       [](Shell& s, const Args& a) {
         std::string identity = a.S(0);
         if (s.service()) s.service()->SaveOfflineIdentity(identity);
         return None();
       }},
      {"ClearOfflineData", {},
       [](Shell& s, const Args&) {
         if (s.service()) s.service()->ClearOfflineData();
         return None();
       }},
      {"RetryInterfaceCheck", {"name"},
       [](Shell& s, const Args& a) {
         std::string name = a.S(0);
         return Val(s.service() && s.service()->RetryInterfaceCheck(name));
       }},
      {"QuitApp", {},
       [](Shell& s, const Args&) {
         s.QuitApp();
         return None();
       }},
      {"RestartApp", {}, [](Shell& s, const Args&) { return Fail(s.RestartApp()); }},
      {"GetVersion", {}, [](Shell& s, const Args&) { return Val(SemVer(s.Version())); }},
      {"GetChannel", {}, [](Shell& s, const Args&) { return Val(Channel(s.Version())); }},
      {"CheckForUpdates", {},
       [](Shell& s, const Args&) {
         auto u = s.Options().updates;
         if (!u || u->Status().State == "disabled") return Fail("updates are not available in this build");
         std::thread([u] { (void)u->CheckAndDownload(); }).detach();
         return None();
       }},
      {"GetUpdateStatus", {},
       [](Shell& s, const Args&) {
         auto u = s.Options().updates;
         if (!u) return Val(updater::UpdateStatus{.State = "disabled", .Current = SemVer(s.Version())});
         return Val(u->Status());
       }},
      {"RestartToUpdate", {},
       [](Shell& s, const Args&) {
         auto u = s.Options().updates;
         if (!u) return Fail("updater: nothing to restart into (call DownloadAndInstall first)");
         if (Error err = u->RestartForUpdate()) return Fail(err);
         s.QuitApp();
         return None();
       }},
      {"IsLaunchOnStartupEnabled", {}, [](Shell& s, const Args&) { return Val(s.IsLaunchOnStartupEnabled()); }},
      {"NeedWIFIState", {},
       [](Shell& s, const Args&) {
         auto r = RouterOf(s);
         return Val(r && r->NeedWIFIState());
       }},
      {"DeviceHash", {},
       [](Shell&, const Args&) {
         static const std::string hash = device::DeviceHash();
         return Val(hash);
       }},

      // The server link.
      {"SetAccessToken", {"token"},
       [](Shell& s, const Args& a) {
         std::string token = a.S(0);
         C_OR(None());
         c->SetToken(token);
         return None();
       }},
      {"SetSyncTransportMode", {"mode"},
       [](Shell& s, const Args& a) {
         int64_t mode = a.I(0);
         C_OR(None());
         c->SetSyncTransportMode(mode);
         return None();
       }},
      {"SetHTTPPolling", {"enabled"},
       [](Shell& s, const Args& a) {
         bool on = a.B(0);
         C_OR(None());
         c->SetHTTPPolling(on);
         return None();
       }},
      {"SetLogLevel", {"level"},
       [](Shell& s, const Args& a) {
         auto level = log::ParseLevel(a.S(0));
         auto f = s.service() ? s.service()->logFactory() : nullptr;
         if (level.Ok() && f) f->SetLevel(level.Value());
         return None();
       }},
      {"Connect", {}, [](Shell& s, const Args&) {
         C_OR(Fail(kNotReady));
         return Fail(c->Connect());
       }},
      {"Disconnect", {}, [](Shell& s, const Args&) {
         C_OR(None());
         c->Disconnect();
         return None();
       }},
      {"CancelConnect", {}, [](Shell& s, const Args&) {
         C_OR(None());
         c->CancelConnect();
         return None();
       }},
      {"Status", {}, [](Shell& s, const Args&) {
         C_OR(Raw("0"));
         return Val(c->Status());
       }},
      {"IsConnected", {}, [](Shell& s, const Args&) {
         C_OR(Val(false));
         return Val(c->Status().value == 1);
       }},
      {"IsConnecting", {}, [](Shell& s, const Args&) {
         C_OR(Val(false));
         return Val(c->IsConnecting());
       }},
      {"Credentials", {}, [](Shell& s, const Args&) {
         C_OR(Val(data::CredentialsPayload()));
         auto cred = c->GetCredentials();
         return cred ? Val(*cred) : Val(data::CredentialsPayload());
       }},
      {"SyncData", {}, [](Shell& s, const Args&) {
         C_OR(Fail(kNotReady));
         return Fail(c->SyncData(false));
       }},

      // Catalogue, states and connections.
      {"GetRegions", {}, [](Shell& s, const Args&) { C_OR(Raw("null")); return Val(c->GetRegions()); }},
      {"GetTitles", {}, [](Shell& s, const Args&) { C_OR(Raw("null")); return Val(c->GetTitles()); }},
      {"GetProfiles", {}, [](Shell& s, const Args&) { C_OR(Raw("null")); return Val(c->GetProfiles()); }},
      {"GetNodes", {}, [](Shell& s, const Args&) { C_OR(Raw("null")); return Val(c->GetNodes()); }},
      {"GetTitleStates", {}, [](Shell& s, const Args&) { C_OR(Raw("null")); return Val(c->GetTitleStates()); }},
      {"GetProfileStates", {}, [](Shell& s, const Args&) { C_OR(Raw("null")); return Val(c->GetProfileStates()); }},
      {"GetClientInfo", {}, [](Shell& s, const Args&) { C_OR(Raw("null")); return Val(c->GetClientInfo()); }},
      {"VisitTitle", {"titleId"},
       [](Shell& s, const Args& a) {
         std::string id = a.S(0);
         C_OR(None());
         c->VisitTitle(id);
         return None();
       }},
      {"SaveTitleState", {"titleState"},
       [](Shell& s, const Args& a) {
         auto state = a.Msg<data::TitleState>(0);
         C_OR(Fail(kNotReady));
         if (Error err = c->SaveTitleState(state)) return Fail(ex::Cause(err, "could not save title state in cloud"));
         if (Error err = c->ApplyTitleState(state)) return Fail(ex::Cause(err, "could not apply title state in cloud"));
         return None();
       }},
      {"SaveProfileState", {"profileState"},
       [](Shell& s, const Args& a) {
         auto state = a.Msg<data::ProfileState>(0);
         C_OR(Fail(kNotReady));
         if (Error err = c->SaveProfileState(state)) return Fail(ex::Cause(err, "could not save title state in cloud"));
         return Fail(c->ApplyProfileState(state));
       }},
      {"DisconnectTitle", {"id"},
       [](Shell& s, const Args& a) {
         std::string id = a.S(0);
         C_OR(None());
         if (!id.empty()) c->CloseByTitle(id);
         return None();
       }},
      {"DisconnectProfile", {"id"},
       [](Shell& s, const Args& a) {
         std::string id = a.S(0);
         C_OR(None());
         if (!id.empty()) c->CloseByProfile(id);
         return None();
       }},
      {"DropConnections", {"ids"},
       [](Shell& s, const Args& a) {
         auto ids = a.L(0);
         C_OR(Val(int64_t(0)));
         if (ids.empty()) return Val(int64_t(0));
         return Val(c->CloseConnections(std::move(ids)));
       }},

      // Routing, probes and interfaces.
      {"StartOptimizing", {}, [](Shell& s, const Args&) {
         C_OR(None());
         c->StartOptimizing(true);
         return None();
       }},
      {"GetRoutes", {}, [](Shell& s, const Args&) { C_OR(Raw("null")); return Val(c->GetRelayRoutes()); }},
      {"GetRoutes2", {}, [](Shell& s, const Args&) {
         C_OR(Raw("[]"));
         auto r = c->GetRoutes();
         return r.Ok() ? Val(r.Value()) : Raw("[]");
       }},
      {"GetOptimizeProgress", {}, [](Shell& s, const Args&) { C_OR(Raw("null")); return Val(c->GetOptimize()); }},
      {"GetIfaceEntryRTTs", {},
       [](Shell& s, const Args&) { C_OR(Raw("null")); return Val(c->SnapshotIfaceEntryRTTs()); }},
      {"TestSpecificNode", {"nodeId"},
       [](Shell& s, const Args& a) {
         std::string id = a.S(0);
         C_OR(Fail(kNotReady));
         return Res(c->OptimizeSpecificNode(id));
       }},
      {"ListPathPings", {"refresh"},
       [](Shell& s, const Args& a) {
         bool refresh = a.B(0);
         C_OR(Fail(kNotReady));
         return Res(c->ListPathPings(refresh));
       }},
      {"ProbePath", {"kind", "fromID", "toID"},
       [](Shell& s, const Args& a) {
         std::string kind = a.S(0), from = a.S(1), to = a.S(2);
         C_OR(Fail(kNotReady));
         return Res(c->ProbePath(kind, from, to));
       }},
      {"ProbeNodeRoutes", {"routes", "iface"},
       [](Shell& s, const Args& a) {
         auto routes = a.MsgList<data::NodeRoute>(0);
         std::string iface = a.S(1);
         C_OR(Raw("[]"));
         return Val(c->ProbeNodeRoutes(std::move(routes), iface));
       }},
      {"ForceProbeRelay", {"nodeID"},
       [](Shell& s, const Args& a) {
         std::string id = a.S(0);
         C_OR(None());
         c->ForceProbeRelay(id);
         return None();
       }},
      {"ClearDNSCache", {}, [](Shell& s, const Args&) {
         C_OR(None());
         c->ClearDNSCache();
         return None();
       }},
      {"GetRelayProbePings", {}, [](Shell& s, const Args&) { C_OR(Raw("null")); return Val(c->RelayProbePings()); }},
      {"GetLatency", {}, [](Shell& s, const Args&) { C_OR(Raw("null")); return Val(c->GetLatency()); }},
      {"FindAvailableInterfaces", {}, [](Shell& s, const Args&) {
         C_OR(None());
         c->FindAvailableInterfaces();
         return None();
       }},
      {"GetInterfaces", {}, [](Shell& s, const Args&) {
         C_OR(Raw("[null,null]"));
         return Val(std::make_pair(c->GetDefaultInterface(), c->GetAvailableInterfaces()));
       }},
      {"GetDefaultInterfaceFallback", {},
       [](Shell& s, const Args&) {
         C_OR(Val(adapter::DefaultInterfaceFallback{}));
         return Val(c->DefaultInterfaceFallback());
       }},
      {"GetTrafficTakeover", {},
       [](Shell& s, const Args&) {
         C_OR(Val(adapter::TrafficTakeover{}));
         return Val(c->TrafficTakeover());
       }},
      {"SetAdapterOrder", {"names"},
       [](Shell& s, const Args& a) {
         auto names = a.L(0);
         C_OR(None());
         c->SetAdapterOrder(std::move(names));
         return None();
       }},

      // Settings.
      {"GetClientSettings", {}, [](Shell& s, const Args&) { C_OR(Raw("null")); return Val(c->GetClientSettings()); }},
      {"SetClientSettings", {"settings"},
       [](Shell& s, const Args& a) {
         auto settings = a.Msg<data::ClientSettings>(0);
         C_OR(None());
         if (!settings) return None();
         // The page sends every list, empty ones too: an emptied list must
         // clear the stored one, which only the JSON text tells.
         if (Error err = c->ApplyClientSettings(settings, a.Raw(0))) return Fail(err);
         s.ApplyStartupSettings();
         return None();
       }},
      {"SetRoutingSettings", {"routeAccuracy", "routeProtocol", "routeIp", "realtimeOptimization", "proxyDNSRequests"},
       [](Shell& s, const Args& a) {
         int64_t accuracy = a.I(0), protocol = a.I(1), ip = a.I(2);
         bool realtime = a.B(3), proxy_dns = a.B(4);
         if (s.service()) s.service()->SetProxyDNSRequests(proxy_dns);
         C_OR(None());
         auto settings = std::make_shared<data::ClientSettings>();
         settings->set_route_accuracy(static_cast<data::OptimizeAccuracy>(accuracy));
         settings->set_route_protocol(static_cast<data::OptimizeProtocol>(protocol));
         settings->set_route_ip(static_cast<data::OptimizeIP>(ip));
         settings->set_realtime_optimization(realtime);
         settings->set_proxy_dns_requests(proxy_dns);
         c->SetClientSettings(settings);
         return None();
       }},
      {"SetInternetPingTarget", {"target"},
       [](Shell& s, const Args& a) {
         std::string target = a.S(0);
         C_OR(None());
         c->SetInternetPingTarget(target.empty() ? "bestPing" : target);
         return None();
       }},
      {"GetInternetPingTarget", {},
       [](Shell& s, const Args&) {
         C_OR(Val(std::string("bestPing")));
         return Val(c->InternetPingTargetID());
       }},
      {"SetGamingPriority", {"enabled"},
       [](Shell& s, const Args& a) {
         bool on = a.B(0);
         if (s.service()) s.service()->SetGamingPriority(on);
         return None();
       }},
      {"SetLoadBalanceWeights", {"weights"},
       [](Shell& s, const Args& a) {
         auto w = a.Get<std::map<std::string, uint32_t>>(0);
         if (s.service()) s.service()->SetLoadBalanceWeights(std::move(w));
         return None();
       }},
      {"SetLoadBalancePool", {"names"},
       [](Shell& s, const Args& a) {
         auto names = a.L(0);
         if (s.service()) s.service()->SetLoadBalancePool(std::move(names));
         return None();
       }},
      {"SetMeteredInterfaces", {"names"},
       [](Shell& s, const Args& a) {
         auto names = a.L(0);
         if (s.service()) s.service()->SetMeteredInterfaces(std::move(names));
         return None();
       }},
      {"GetLoadBalanceShares", {"names"},
       [](Shell& s, const Args& a) {
         auto names = a.L(0);
         C_OR(Raw("[]"));
         if (names.empty()) return Raw("[]");
         return Val(c->LoadBalanceShares(std::move(names)));
       }},

      // Statistics, logs and monitors.
      {"RateSession", {"sessionID", "stars", "reasons", "comment"},
       [](Shell& s, const Args& a) {
         std::string id = a.S(0), comment = a.S(3);
         int64_t stars = a.I(1);
         auto reasons = a.L(2);
         C_OR(None());
         return Fail(c->RateSession(id, stars, std::move(reasons), comment));
       }},
      {"RateProfileSession", {"profileID", "stars", "reasons", "comment"},
       [](Shell& s, const Args& a) {
         std::string id = a.S(0), comment = a.S(3);
         int64_t stars = a.I(1);
         auto reasons = a.L(2);
         C_OR(None());
         return Fail(c->RateProfileSession(id, stars, std::move(reasons), comment));
       }},
      {"HasRateableSession", {"profileID"},
       [](Shell& s, const Args& a) {
         std::string id = a.S(0);
         C_OR(Val(false));
         return Val(c->HasRateableSession(id));
       }},
      {"GetConnectionDetails", {"id"},
       [](Shell& s, const Args& a) {
         std::string id = a.S(0);
         C_OR(Raw("null"));
         return Val(c->GetConnectionDetails(id));
       }},
      {"GetConnectionChart", {"id", "rangeKey"},
       [](Shell& s, const Args& a) {
         std::string id = a.S(0), range = a.S(1);
         C_OR(Raw("null"));
         return Val(c->GetConnectionChart(id, range));
       }},
      {"GetConnectionLog", {"id"},
       [](Shell& s, const Args& a) {
         std::string id = a.S(0);
         C_OR(Raw("[]"));
         return Res(c->GetConnectionLog(id));
       }},
      {"GetProfileLog", {"profileID"},
       [](Shell& s, const Args& a) {
         std::string id = a.S(0);
         C_OR(Raw("[]"));
         return Res(c->GetProfileLog(id));
       }},
      {"GetTitleLog", {"titleID"},
       [](Shell& s, const Args& a) {
         std::string id = a.S(0);
         C_OR(Raw("[]"));
         return Res(c->GetTitleLog(id));
       }},
      {"GetProfileStats", {"profileID"},
       [](Shell& s, const Args& a) {
         std::string id = a.S(0);
         C_OR(Val(adapter::LiveStats{}));
         return Res(c->GetProfileStats(id));
       }},
      {"GetTitleStats", {"titleID"},
       [](Shell& s, const Args& a) {
         std::string id = a.S(0);
         C_OR(Val(adapter::LiveStats{}));
         return Res(c->GetTitleStats(id));
       }},
      {"WatchProfileChart", {"profileID", "rangeKey", "iface", "connectionID"},
       [](Shell& s, const Args& a) {
         std::string id = a.S(0), range = a.S(1), iface = a.S(2), conn = a.S(3);
         C_OR(Raw("null"));
         return Val(c->WatchProfileChart(id, range, iface, conn));
       }},
      {"FixProfileLag", {"profileID"},
       [](Shell& s, const Args& a) {
         std::string id = a.S(0);
         C_OR(None());
         c->FixProfileLag(id);
         return None();
       }},
      {"ProbeProfileRoutes", {"profileID", "iface"},
       [](Shell& s, const Args& a) {
         std::string id = a.S(0), iface = a.S(1);
         C_OR(None());
         c->ProbeProfileRoutes(id, iface);
         return None();
       }},
      {"SetOverviewRange", {"watcher", "key"},
       [](Shell& s, const Args& a) {
         std::string w = a.S(0), key = a.S(1);
         C_OR(Raw("null"));
         return Val(c->SetOverviewRange(w, key));
       }},
      {"SetNetworkMonitorRange", {"watcher", "key"},
       [](Shell& s, const Args& a) {
         std::string w = a.S(0), key = a.S(1);
         C_OR(Raw("null"));
         return Val(c->SetNetworkMonitorRange(w, key));
       }},
      {"SetInterfaceMonitorRange", {"watcher", "iface", "key", "lang"},
       [](Shell& s, const Args& a) {
         std::string w = a.S(0), iface = a.S(1), key = a.S(2), lang = a.S(3);
         C_OR(Raw("null"));
         return Val(c->SetInterfaceMonitorRange(w, iface, key, lang));
       }},
      {"SetLocationMonitor", {"watcher", "key", "rangeKey", "lang", "manual"},
       [](Shell& s, const Args& a) {
         std::string w = a.S(0), key = a.S(1), range = a.S(2), lang = a.S(3);
         bool manual = a.B(4);
         C_OR(Raw("null"));
         return Val(c->SetLocationMonitor(w, key, range, lang, manual));
       }},
      {"GetServerDirectory", {"iface", "lang"},
       [](Shell& s, const Args& a) {
         std::string iface = a.S(0), lang = a.S(1);
         C_OR(Raw("null"));
         return Val(c->GetServerDirectory(iface, lang));
       }},
      {"GetServerCityDetails", {"key", "lang"},
       [](Shell& s, const Args& a) {
         std::string key = a.S(0), lang = a.S(1);
         C_OR(Raw("null"));
         return Val(c->GetServerCityDetails(key, lang));
       }},

      // Support tickets and the gamer tag.
      {"CreateTicket", {"ticketType", "subject", "body", "requestableType", "requestableID"},
       [](Shell& s, const Args& a) {
         std::string type = a.S(0), subject = a.S(1), body = a.S(2);
         auto rtype = a.Get<std::optional<std::string>>(3), rid = a.Get<std::optional<std::string>>(4);
         C_OR(Fail(kNotReady));
         return Res(c->CreateTicket(type, subject, body, rtype, rid));
       }},
      {"ListMyTickets", {}, [](Shell& s, const Args&) {
         C_OR(Fail(kNotReady));
         auto r = c->ListMyTickets();
         return r.Ok() ? Raw(MyTickets(r.Value())) : Fail(r.Err());
       }},
      {"GetTicket", {"ticketID"},
       [](Shell& s, const Args& a) {
         std::string id = a.S(0);
         C_OR(Fail(kNotReady));
         return Res(c->GetTicket(id));
       }},
      {"GetTicketWindow", {"ticketID", "beforeID", "afterID", "limit"},
       [](Shell& s, const Args& a) {
         std::string id = a.S(0), before = a.S(1), after = a.S(2);
         int64_t limit = a.I(3);
         C_OR(Fail(kNotReady));
         return Res(c->GetTicketWindow(id, before, after, limit));
       }},
      {"ReplyTicket", {"ticketID", "body", "replyToID", "clientID"},
       [](Shell& s, const Args& a) {
         std::string id = a.S(0), body = a.S(1), reply_to = a.S(2), client = a.S(3);
         C_OR(Fail(kNotReady));
         return Res(c->ReplyTicket(id, body, reply_to, client));
       }},
      {"ReactTicketMessage", {"ticketID", "messageID", "emoji"},
       [](Shell& s, const Args& a) {
         std::string id = a.S(0), message = a.S(1), emoji = a.S(2);
         C_OR(Fail(kNotReady));
         return Res(c->ReactTicketMessage(id, message, emoji));
       }},
      {"CloseTicket", {"ticketID"},
       [](Shell& s, const Args& a) {
         std::string id = a.S(0);
         C_OR(Fail(kNotReady));
         return Res(c->CloseTicket(id));
       }},
      {"SetHelpCenterView", {"view"},
       [](Shell& s, const Args& a) {
         std::string view = a.S(0);
         C_OR(None());
         c->SetHelpCenterView(view);
         return None();
       }},
      {"SetTicketTyping", {"ticketID", "typing"},
       [](Shell& s, const Args& a) {
         std::string id = a.S(0);
         bool typing = a.B(1);
         C_OR(None());
         (void)c->SetTicketTyping(id, typing);
         return None();
       }},
      {"SetGamerTag", {"name"},
       [](Shell& s, const Args& a) {
         std::string name = a.S(0);
         auto c = s.Coordinator();
         if (!c) return Raw("[\"\"," + GamerTagErrorJSON({"unreachable", "unreachable", ""}) + "]");
         auto r = c->SetGamerTag(name);
         return Raw("[" + Quote(r.Name) + "," + (r.Error ? GamerTagErrorJSON(*r.Error) : "null") + "]");
       }},

      // Dedicated-address WireGuard tunnels.
      {"GetProfileWireGuard", {"profileID"},
       [](Shell& s, const Args& a) {
         std::string id = a.S(0);
         C_OR(Val(adapter::ProfileWireGuard{}));
         return Val(c->ProfileWireGuard(id));
       }},
      {"AddProfileWireGuard", {"profileID", "name", "config"},
       [](Shell& s, const Args& a) {
         std::string id = a.S(0), name = a.S(1), config = a.S(2);
         C_OR(Fail(kNotReady));
         return Res(c->AddProfileWireGuard(id, name, config));
       }},
      {"SelectProfileWireGuard", {"profileID", "configID"},
       [](Shell& s, const Args& a) {
         std::string id = a.S(0), config = a.S(1);
         C_OR(Fail(kNotReady));
         return Fail(c->SelectProfileWireGuard(id, config));
       }},
      {"SetProfileWireGuardEnabled", {"profileID", "enabled"},
       [](Shell& s, const Args& a) {
         std::string id = a.S(0);
         bool on = a.B(1);
         C_OR(Fail(kNotReady));
         return Fail(c->SetProfileWireGuardEnabled(id, on));
       }},
      {"RemoveWireGuardConfig", {"configID"},
       [](Shell& s, const Args& a) {
         std::string id = a.S(0);
         C_OR(Fail(kNotReady));
         return Fail(c->RemoveWireGuardConfig(id));
       }},
      {"GetWireGuardStatus", {"profileID"},
       [](Shell& s, const Args& a) {
         std::string id = a.S(0);
         adapter::WireGuardStatus off;
         off.State = "off";
         C_OR(Val(off));
         return Val(c->WireGuardStatus(id));
       }},
      {"CheckWireGuardConfig", {"configID"},
       [](Shell& s, const Args& a) {
         std::string id = a.S(0);
         C_OR(Val(int64_t(0)));
         return Val(c->CheckWireGuard(id));
       }},
      {"PingWireGuardConfigs", {}, [](Shell& s, const Args&) {
         C_OR(Raw("{}"));
         return Val(c->WireGuardConfigPings());
       }},

      // Auxiliary windows and the admin tools.
      {"AdminToolsEnabled", {}, [](Shell& s, const Args&) { return Val(s.AdminToolsEnabled()); }},
      {"OpenAdminTools", {}, [](Shell& s, const Args&) {
         s.OpenAdminTools();
         return None();
       }},
      {"CloseAdminTools", {}, [](Shell& s, const Args&) {
         s.CloseAdminTools();
         return None();
       }},
      {"IsAdminToolsOpen", {}, [](Shell& s, const Args&) { return Val(s.IsAdminToolsOpen()); }},
      {"GetDNSQueries", {"lastID"},
       [](Shell& s, const Args& a) {
         auto last = a.Get<uint64_t>(0);
         if (!s.AdminToolsEnabled()) return Raw("[]");
         auto svc = s.service();
         auto r = svc ? svc->dnsRouter() : nullptr;
         if (!r) return Raw("[]");
         return Val(r->QueryLog(last));
       }},
      {"GetDeadServers", {}, [](Shell& s, const Args&) {
         C_OR(Raw("[]"));
         if (!s.AdminToolsEnabled()) return Raw("[]");
         return Val(c->DeadServers());
       }},
      {"ClearDeadServer", {"kind", "key"},
       [](Shell& s, const Args& a) {
         std::string kind = a.S(0), key = a.S(1);
         C_OR(Val(false));
         if (!s.AdminToolsEnabled()) return Val(false);
         return Val(c->ClearDeadServer(kind, key));
       }},
      {"OpenLatencyOverlay", {}, [](Shell& s, const Args&) {
         s.OpenLatencyOverlay();
         return None();
       }},
      {"CloseLatencyOverlay", {}, [](Shell& s, const Args&) {
         s.CloseLatencyOverlay();
         return None();
       }},
      {"IsLatencyOverlayOpen", {}, [](Shell& s, const Args&) { return Val(s.IsLatencyOverlayOpen()); }},
      {"SetLatencyOverlayAlwaysOnTop", {"onTop"},
       [](Shell& s, const Args& a) {
         s.SetLatencyOverlayAlwaysOnTop(a.B(0));
         return None();
       }},
      {"OpenEmojiPanel", {}, [](Shell& s, const Args&) { return Fail(s.OpenEmojiPanel()); }},

      // Profile drafts and drafting.
      {"GetProfileDrafts", {}, [](Shell& s, const Args&) {
         if (!s.AdminToolsEnabled()) return Raw("[]");
         return Val(s.Drafts().Get());
       }},
      {"SaveProfileDraft", {"draft"},
       [](Shell& s, const Args& a) {
         auto draft = a.Get<ProfileDraft>(0);
         if (!s.AdminToolsEnabled() || draft.ID.empty()) return Raw("[]");
         return Res(s.Drafts().Save(std::move(draft)));
       }},
      {"DeleteProfileDraft", {"id"},
       [](Shell& s, const Args& a) {
         std::string id = a.S(0);
         if (!s.AdminToolsEnabled()) return Raw("[]");
         return Res(s.Drafts().Delete(id));
       }},
      {"StartDraftCapture", {"capture"},
       [](Shell& s, const Args& a) {
         auto capture = a.Get<adapter::DraftCapture>(0);
         auto c = s.Coordinator();
         if (!c || !s.AdminToolsEnabled()) return Fail("permission denied");
         return Fail(c->StartDraftCapture(std::move(capture)));
       }},
      {"StopDraftCapture", {}, [](Shell& s, const Args&) {
         C_OR(None());
         c->StopDraftCapture();
         return None();
       }},
      {"PreviewDraftRule", {"rule"},
       [](Shell& s, const Args& a) {
         std::string rule = a.S(0);
         auto c = s.Coordinator();
         if (!c || !s.AdminToolsEnabled()) return Val(adapter::DraftPreview{});
         return Val(c->PreviewDraftRule(rule));
       }},
      {"GetNodeGroups", {}, [](Shell& s, const Args&) {
         auto c = s.Coordinator();
         if (!c || !s.AdminToolsEnabled()) return Raw("[]");
         struct Row {
           std::string id, name;
           int64_t nodes;
         };
         std::vector<Row> rows;
         for (const auto& [id, g] : c->GetNodeGroups()) {
           if (!g) continue;
           rows.push_back({id, g->name(), c->NodeGroupNodeCount(id)});
         }
         std::stable_sort(rows.begin(), rows.end(), [](const Row& x, const Row& y) { return x.name < y.name; });
         std::string out = "[";
         for (size_t i = 0; i < rows.size(); i++) {
           out += std::string(i ? "," : "") + "{\"id\":" + Quote(rows[i].id) + ",\"name\":" + Quote(rows[i].name) +
                  ",\"nodes\":" + std::to_string(rows[i].nodes) + "}";
         }
         return Raw(out + "]");
       }},
      {"SetProfileOverride", {"override"},
       [](Shell& s, const Args& a) {
         auto o = a.Get<adapter::ProfileOverride>(0);
         auto c = s.Coordinator();
         if (!c || !s.AdminToolsEnabled()) return Fail("permission denied");
         return Fail(c->SetProfileOverride(std::move(o)));
       }},
      {"ClearProfileOverride", {"profileID"},
       [](Shell& s, const Args& a) {
         std::string id = a.S(0);
         C_OR(None());
         c->ClearProfileOverride(id);
         return None();
       }},
      {"GetRouterRules", {}, [](Shell& s, const Args&) {
         auto c = s.Coordinator();
         if (!c || !s.AdminToolsEnabled()) return Raw("[]");
         return Val(c->RouterRules());
       }},

      // Programs' names and icons, per-application traffic and rules.
      {"GetAppInfo", {"path"},
       [](Shell&, const Args& a) {
         std::string path = a.S(0);
         return Val(appinfo::GetAppInfo(path));
       }},
      {"SetAppTrafficWatch", {"watcher", "watch"},
       [](Shell& s, const Args& a) {
         std::string watcher = a.S(0);
         bool on = a.B(1);
         C_OR(Raw("null"));
         return Val(c->SetAppTrafficWatch(watcher, on));
       }},
      {"SetAllTrafficWatch", {"watcher", "watch"},
       [](Shell& s, const Args& a) {
         std::string watcher = a.S(0);
         bool on = a.B(1);
         auto c = s.Coordinator();
         if (!c || !s.AdminToolsEnabled()) return Raw("[]");
         return Val(c->SetAllTrafficWatch(watcher, on));
       }},
      {"SetAppLimits", {"rules"},
       [](Shell& s, const Args& a) {
         auto rules = a.Get<std::vector<adapter::AppLimitRule>>(0);
         if (auto c = s.Coordinator()) c->SetAppLimits(std::move(rules));
         return None();
       }},
      {"SetAppRoutes", {"rules"},
       [](Shell& s, const Args& a) {
         auto rules = a.Get<std::vector<adapter::AppRouteRule>>(0);
         if (auto c = s.Coordinator()) c->SetAppRoutes(std::move(rules));
         return None();
       }},
      {"SetAppTunnels", {"rules"},
       [](Shell& s, const Args& a) {
         auto rules = a.Get<std::vector<adapter::AppTunnelRule>>(0);
         if (auto c = s.Coordinator()) c->SetAppTunnels(std::move(rules));
         return None();
       }},
      {"Gaming", {}, [](Shell& s, const Args&) {
         C_OR(Val(false));
         return Val(c->Gaming());
       }},
      {"DetectedTitles", {}, [](Shell& s, const Args&) {
         C_OR(Raw("[]"));
         return Val(c->DetectedTitles());
       }},

      // The jump list and the chat presence.
      {"SetJumpList", {"content"},
       [](Shell& s, const Args& a) {
         auto content = a.Get<jumplist::JumpListContent>(0);
         std::weak_ptr<Shell> weak = s.weak_from_this();
         s.JumpList().Set(
             [weak] {
               auto sh = weak.lock();
               return sh ? sh->InternetPing() : std::pair<int32_t, bool>{0, false};
             },
             content);
         return None();
       }},
      {"TakeJumpListRoute", {}, [](Shell& s, const Args&) { return Val(s.JumpList().TakePending()); }},
      {"SetDiscordPresence", {"presence"},
       [](Shell& s, const Args& a) {
         s.Presence().Set(a.Get<std::optional<discord::DiscordPresence>>(0));
         return None();
       }},
  };
  return table;
}

#undef C_OR
#undef SVC

const std::map<uint32_t, const Entry*>& ByID() {
  static const std::map<uint32_t, const Entry*> by_id = [] {
    std::map<uint32_t, const Entry*> m;
    for (const auto& e : Table()) {
      if (!m.emplace(MethodID(e.name), &e).second) Panic("two bound methods share an id: " + e.name);
    }
    return m;
  }();
  return by_id;
}

}  // namespace

std::vector<Method> Methods() {
  std::vector<Method> out;
  for (const auto& e : Table()) out.push_back({e.name, e.params});
  return out;
}

Reply Dispatch(Shell& shell, uint32_t id, std::string_view args) {
  auto it = ByID().find(id);
  if (it == ByID().end()) return Fail("unknown method id " + std::to_string(id));
  const Entry& e = *it->second;
  std::vector<json::RawMessage> raw;
  std::string_view text = args.empty() ? std::string_view("[]") : args;
  if (Error err = json::Unmarshal(text, &raw)) return Fail("arguments of " + e.name + ": " + err.Text());
  if (raw.size() != e.params.size()) {
    return Fail(e.name + " takes " + std::to_string(e.params.size()) + " arguments, got " + std::to_string(raw.size()));
  }
  try {
    return e.call(shell, Args(e.name, std::move(raw)));
  } catch (const ArgError& a) {
    return Fail(a.text);
  }
}

std::string TypeScriptIDs() {
  std::string out =
      "// Generated from the program's bound-method table; do not edit.\n"
      "// Each id is the FNV-1a hash of \"main.Service.\" and the method name.\n"
      "export const MethodIDs = {\n";
  for (const auto& e : Table()) out += "  " + e.name + ": " + std::to_string(MethodID(e.name)) + ",\n";
  return out + "} as const;\n";
}

std::string EncodeAny(const std::any& value) {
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
  static std::set<std::string, std::less<>> reported;
  std::lock_guard lock(mu);
  if (reported.insert(std::string(event)).second) {
    std::printf("coordinator: event %s carries a value of type %s that is not encoded\n", std::string(event).c_str(),
                value.type().name());
    std::fflush(stdout);
  }
  return "null";
}

void ApplyLaunchAtLogin(platform::Autostart& autostart, const std::string& devserver_url, std::optional<bool> on,
                        std::optional<bool> minimized) {
  if (!devserver_url.empty() || !on.value_or(false)) {
    (void)autostart.Disable();
    return;
  }
  std::vector<std::string> args;
  if (minimized.value_or(false)) args.push_back("--minimized");
  (void)autostart.Enable(args);
}

void ApplyLaunchAtLogin(platform::Autostart& autostart, const std::string& devserver_url,
                        const data::ClientSettings& settings) {
  ApplyLaunchAtLogin(autostart, devserver_url,
                     settings.has_launch_on_startup() ? std::optional<bool>(settings.launch_on_startup()) : std::nullopt,
                     settings.has_launch_on_startup_minimize()
                         ? std::optional<bool>(settings.launch_on_startup_minimize())
                         : std::nullopt);
}

platform::Reply Shell::Call(uint32_t id, std::string_view args) {
  try {
    return Dispatch(*this, id, args);
  } catch (const PanicException& p) {
    OnPanic(p.what());
    return platform::Reply{false, "", p.what()};
  }
}

}  // namespace velkor::desktop::shell
