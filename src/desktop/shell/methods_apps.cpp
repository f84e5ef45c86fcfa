// Programs' names and icons, per-application traffic and rules.
#include "desktop/shell/table.h"

#include "desktop/appinfo/appinfo.h"

namespace velkor::desktop::shell::table {

std::vector<Entry> AppTrafficMethods() {
  return {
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
  };
}

}  // namespace velkor::desktop::shell::table
