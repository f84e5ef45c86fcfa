// Programs' names and icons, per-application traffic and rules.
#include "desktop/appinfo/appinfo.h"
#include "desktop/shell/table.h"

namespace velkor::desktop::shell::table {

// Serves program names and icons, and passes per-application traffic watches, limits, routes and
// tunnels to the coordinator's statistics. GetAppInfo needs neither shell nor engine. The other
// calls need a coordinator and answer an empty value or do nothing without one.
std::vector<Entry> AppTrafficMethods() {
  return {
      Method("GetAppInfo", {"path"}, [](Shell&, std::string path) { return Val(appinfo::GetAppInfo(path)); }),
      Method("SetAppTrafficWatch", {"watcher", "watch"},
             [](Shell& s, std::string watcher, bool on) {
               // The answer without a coordinator is null here but an empty list in
               // SetAllTrafficWatch, so the page has to accept both.
               C_OR(Raw("null"));
               return Val(c->Stats().SetAppTrafficWatch(watcher, on));
             }),
      Method("SetAllTrafficWatch", {"watcher", "watch"},
             [](Shell& s, std::string watcher, bool on) {
               auto c = s.Coordinator();
               // Watching all traffic also requires the admin tools, unlike the watch above.
               if (!c || !s.AdminToolsEnabled()) return Raw("[]");
               return Val(c->Stats().SetAllTrafficWatch(watcher, on));
             }),
      Method("SetAppLimits", {"rules"},
             [](Shell& s, std::vector<adapter::AppLimitRule> rules) {
               // Without a coordinator the rules are dropped and the call still succeeds. Nothing
               // here keeps them for later, so they have to be sent again once an engine runs; the
               // same holds for routes and tunnels below.
               if (auto c = s.Coordinator()) c->Stats().SetAppLimits(std::move(rules));
               return None();
             }),
      Method("SetAppRoutes", {"rules"},
             [](Shell& s, std::vector<adapter::AppRouteRule> rules) {
               if (auto c = s.Coordinator()) c->Stats().SetAppRoutes(std::move(rules));
               return None();
             }),
      Method("SetAppTunnels", {"rules"},
             [](Shell& s, std::vector<adapter::AppTunnelRule> rules) {
               if (auto c = s.Coordinator()) c->Stats().SetAppTunnels(std::move(rules));
               return None();
             }),
      Method("Gaming",
             [](Shell& s) {
               C_OR(Val(false));
               return Val(c->GameMode().Gaming());
             }),
      Method("DetectedTitles",
             [](Shell& s) {
               C_OR(Raw("[]"));
               return Val(c->Drafts().DetectedTitles());
             }),
  };
}

}  // namespace velkor::desktop::shell::table
