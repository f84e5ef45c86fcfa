// The engine, capture and the application: the service, the local proxy,
// the driver, offline data, the application's own life and its updates.
#include "desktop/shell/table.h"

#include <thread>

#include "adapter/router.h"
#include "desktop/shell/version.h"
#include "device/device.h"
#include "service/registry.h"

namespace velkor::desktop::shell::table {

namespace {

std::shared_ptr<adapter::Router> RouterOf(Shell& s) {
  auto svc = s.service();
  if (!svc || !svc->IsRunning()) return nullptr;
  return service::FromContext<adapter::Router>(svc->runtimeContext());
}

}  // namespace

std::vector<Entry> AppMethods() {
  return {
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
  };
}

}  // namespace velkor::desktop::shell::table
