// The engine, capture and the application: the service, the local proxy,
// the driver, offline data, the application's own life and its updates.
#include <thread>

#include "adapter/router.h"
#include "desktop/shell/table.h"
#include "desktop/shell/version.h"
#include "device/device.h"
#include "service/registry.h"

namespace velkor::desktop::shell::table {

namespace {

// Exposes the service, the local proxy, the capture driver, offline data, updates and the
// application's own life to the page. Handlers take the service from the shell on each call,
// because it can be absent: yes-or-no questions then answer false, and calls that dereference it
// unchecked do so inside SVC. The update calls use the updater in the shell's options instead,
// which can be missing too. RouterOf is the way to the router, which it looks up in the runtime
// context of a running service and gives as null otherwise.
std::shared_ptr<adapter::Router> RouterOf(Shell& s) {
  auto svc = s.service();
  if (!svc || !svc->IsRunning()) return nullptr;
  return service::FromContext<adapter::Router>(svc->runtimeContext());
}

}  // namespace

// Questions have the form s.service() && ..., which stops before the dereference when there is no
// service. Actions wrap the service's error in Fail, so a failure rejects the page's call.
std::vector<Entry> AppMethods() {
  return {
      Method("ReloadService", [](Shell& s) { return SVC(Fail(s.service()->ReloadService())); }),
      Method("StopService", [](Shell& s) { return SVC(Fail(s.service()->StopService())); }),
      Method("IsRunning", [](Shell& s) { return Val(s.service() && s.service()->IsRunning()); }),
      Method("IsReady", [](Shell& s) { return Val(s.service() && s.service()->IsReady()); }),
      Method("StartBootstrapLocalProxy", [](Shell& s) { return SVC(Fail(s.service()->StartBootstrapLocalProxy())); }),
      Method("StopLocalProxy", [](Shell& s) { return SVC(Fail(s.service()->StopLocalProxy())); }),
      Method("IsLocalProxyRunning", [](Shell& s) { return Val(s.service() && s.service()->IsLocalProxyRunning()); }),
      Method("StartProxy", [](Shell& s) { return SVC(Fail(s.service()->StartProxy())); }),
      Method("StopProxy", [](Shell& s) { return SVC(Fail(s.service()->StopProxy())); }),
      Method("IsProxyRunning", [](Shell& s) { return Val(s.service() && s.service()->IsProxyRunning()); }),
      Method("GetProxyDNSRequests", [](Shell& s) { return Val(s.service() && s.service()->GetProxyDNSRequests()); }),
      Method("SetVirtualAdapter", {"enabled"},
             [](Shell& s, std::optional<bool> enabled) {
               // null: no choice made, the capture that works on this host.
               bool on = !enabled && s.service() ? s.service()->DefaultVirtualAdapter() : enabled.value_or(false);
               // With a service whose default is true, null gives on = true, while an explicit
               // false stays false. Null without a service gives false, as there is nobody to ask
               // for the default.
               return SVC(Fail(s.service()->SetVirtualAdapter(on)));
             }),
      Method("IsVirtualAdapter", [](Shell& s) { return Val(s.service() && s.service()->VirtualAdapter()); }),
      Method("IsDriverInstalled", [](Shell& s) { return Val(s.service() && s.service()->IsDriverInstalled()); }),
      Method("InstallDriver", [](Shell& s) { return SVC(Fail(s.service()->InstallDriver())); }),
      Method("UninstallDriver", [](Shell& s) { return SVC(Fail(s.service()->UninstallDriver())); }),
      Method("GetRecentLogs", [](Shell&) { return Val(Service::GetRecentLogs()); }),
      Method("GetConnections",
             [](Shell& s) { return s.service() ? Raw(EncodeAny(s.service()->GetConnections())) : Raw("[]"); }),
      Method("GetLatestRouteProbes",
             [](Shell& s) { return s.service() ? Raw(EncodeAny(s.service()->GetLatestRouteProbes())) : Raw("[]"); }),
      Method("OfflineDataSavedAt", {"token"},
             [](Shell& s, std::string token) {
               // 0 stands for no service; the cast gives both branches the same type.
               return Val(s.service() ? s.service()->OfflineDataSavedAt(token) : int64_t(0));
             }),
      Method("OfflineDataMaxAgeMs", [](Shell&) { return Val(Service::OfflineDataMaxAgeMs()); }),
      Method("LoadOfflineData", [](Shell& s) { return SVC(Res(s.service()->LoadOfflineData())); }),
      Method("SaveOfflineIdentity", {"identity"},
             [](Shell& s, std::string identity) {
               // Without a service the identity is dropped and the call still succeeds, so the
               // page gets no sign that nothing was saved.
               if (s.service()) s.service()->SaveOfflineIdentity(identity);
               return None();
             }),
      Method("ClearOfflineData",
             [](Shell& s) {
               if (s.service()) s.service()->ClearOfflineData();
               return None();
             }),
      Method("RetryInterfaceCheck", {"name"},
             [](Shell& s, std::string name) { return Val(s.service() && s.service()->RetryInterfaceCheck(name)); }),
      Method("QuitApp",
             [](Shell& s) {
               s.QuitApp();
               return None();
             }),
      Method("RestartApp", [](Shell& s) { return Fail(s.RestartApp()); }),
      Method("GetVersion", [](Shell& s) { return Val(SemVer(s.Version())); }),
      Method("GetChannel", [](Shell& s) { return Val(Channel(s.Version())); }),
      Method("CheckForUpdates",
             [](Shell& s) {
               auto u = s.Options().updates;
               // An updater can exist and still report "disabled", so both cases are tested before
               // a thread is started.
               if (!u || u->Status().State == "disabled") return Fail("updates are not available in this build");
               // The check runs on its own thread so that this call returns at once. The lambda
               // copies u and does not touch the shell, as s is a reference that may not outlive
               // the handler. The result is discarded; the page learns the state through
               // GetUpdateStatus.
               std::thread([u] { (void)u->CheckAndDownload(); }).detach();
               return None();
             }),
      Method("GetUpdateStatus",
             [](Shell& s) {
               auto u = s.Options().updates;
               // With no updater, a status is made up with the same "disabled" state that
               // CheckForUpdates tests for, and with the running version, so the page can show the
               // version either way.
               if (!u) return Val(updater::UpdateStatus{.State = "disabled", .Current = SemVer(s.Version())});
               return Val(u->Status());
             }),
      Method("RestartToUpdate",
             [](Shell& s) {
               auto u = s.Options().updates;
               if (!u) return Fail("updater: nothing to restart into (call DownloadAndInstall first)");
               // The order matters: the application quits only once RestartForUpdate has
               // succeeded. On an error the page gets the text and the application keeps running.
               if (Error err = u->RestartForUpdate()) return Fail(err);
               s.QuitApp();
               return None();
             }),
      Method("IsLaunchOnStartupEnabled", [](Shell& s) { return Val(s.IsLaunchOnStartupEnabled()); }),
      Method("NeedWIFIState",
             [](Shell& s) {
               // False covers both a router that does not need the state and a service that is not
               // running, so the answer can change once the service starts.
               auto r = RouterOf(s);
               return Val(r && r->NeedWIFIState());
             }),
      Method("DeviceHash",
             [](Shell&) {
               // Computed on the first call and kept for the life of the process. Initialization
               // of a local static is thread-safe, so simultaneous first calls compute it once.
               static const std::string hash = device::DeviceHash();
               return Val(hash);
             }),
  };
}

}  // namespace velkor::desktop::shell::table
