// Statistics, ratings, logs, charts and the monitors.
#include "desktop/shell/table.h"

namespace velkor::desktop::shell::table {

std::vector<Entry> StatsMethods() {
  return {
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
  };
}

}  // namespace velkor::desktop::shell::table
