// Statistics, ratings, logs, charts and the monitors.
#include "desktop/shell/table.h"

namespace velkor::desktop::shell::table {

// Each entry ties a bound name and its parameter names to a lambda that forwards to one role of
// the coordinator. The names stand in the order of the lambda's arguments after the Shell, because
// the page's arguments arrive by position. C_OR puts the coordinator in c or, when there is none,
// ends the call with the answer given to it, so that answer must suit what the page expects from
// the method.
std::vector<Entry> StatsMethods() {
  return {
      Method("RateSession", {"sessionID", "stars", "reasons", "comment"},
             [](Shell& s, std::string id, int64_t stars, std::vector<std::string> reasons, std::string comment) {
               // Without a coordinator the rating is dropped and the call still succeeds; the
               // methods test expects ok with an empty result.
               C_OR(None());
               // The lambda owns its copy of the reasons and does not use it again, so the list
               // can be moved on.
               return Fail(c->Ratings().RateSession(id, stars, std::move(reasons), comment));
             }),
      Method("RateProfileSession", {"profileID", "stars", "reasons", "comment"},
             [](Shell& s, std::string id, int64_t stars, std::vector<std::string> reasons, std::string comment) {
               C_OR(None());
               return Fail(c->Ratings().RateProfileSession(id, stars, std::move(reasons), comment));
             }),
      Method("HasRateableSession", {"profileID"},
             [](Shell& s, std::string id) {
               // With no engine there is no session to offer for rating, so the page gets a plain
               // false instead of an error.
               C_OR(Val(false));
               return Val(c->Ratings().HasRateableSession(id));
             }),
      Method("GetConnectionDetails", {"id"},
             [](Shell& s, std::string id) {
               // Raw takes finished JSON text, so this is the JSON value null and not the string
               // "null".
               C_OR(Raw("null"));
               return Val(c->Stats().GetConnectionDetails(id));
             }),
      Method("GetConnectionChart", {"id", "rangeKey"},
             [](Shell& s, std::string id, std::string range) {
               C_OR(Raw("null"));
               return Val(c->Charts().GetConnectionChart(id, range));
             }),
      Method("GetConnectionLog", {"id"},
             [](Shell& s, std::string id) {
               // The logs fall back to an empty list where the details and charts fall back to
               // null; the test table pins this "[]".
               C_OR(Raw("[]"));
               // Reading a log can fail, so its result goes through Res, which can answer with an
               // error. The chart calls return a bare value and use Val.
               return Res(c->Stats().GetConnectionLog(id));
             }),
      Method("GetProfileLog", {"profileID"},
             [](Shell& s, std::string id) {
               C_OR(Raw("[]"));
               return Res(c->Stats().GetProfileLog(id));
             }),
      Method("GetTitleLog", {"titleID"},
             [](Shell& s, std::string id) {
               C_OR(Raw("[]"));
               return Res(c->Stats().GetTitleLog(id));
             }),
      Method("GetProfileStats", {"profileID"},
             [](Shell& s, std::string id) {
               // A default LiveStats keeps the answer a record with its usual keys, where null
               // would change its shape.
               C_OR(Val(adapter::LiveStats{}));
               return Res(c->Ratings().GetProfileStats(id));
             }),
      Method("GetTitleStats", {"titleID"},
             [](Shell& s, std::string id) {
               C_OR(Val(adapter::LiveStats{}));
               return Res(c->Ratings().GetTitleStats(id));
             }),
      Method("WatchProfileChart", {"profileID", "rangeKey", "iface", "connectionID"},
             [](Shell& s, std::string id, std::string range, std::string iface, std::string conn) {
               C_OR(Raw("null"));
               return Val(c->Charts().WatchProfileChart(id, range, iface, conn));
             }),
      Method("FixProfileLag", {"profileID"},
             [](Shell& s, std::string id) {
               C_OR(None());
               // The call hands back nothing, so the page gets the same empty answer with or
               // without an engine.
               c->Monitoring().FixProfileLag(id);
               return None();
             }),
      Method("ProbeProfileRoutes", {"profileID", "iface"},
             [](Shell& s, std::string id, std::string iface) {
               C_OR(None());
               // The reply carries no probe results; it only ends the call.
               c->Charts().ProbeProfileRoutes(id, iface);
               return None();
             }),
      Method("SetOverviewRange", {"watcher", "key"},
             [](Shell& s, std::string w, std::string key) {
               C_OR(Raw("null"));
               // The watcher string is passed on as it came, ahead of the key, in all the range
               // setters here.
               return Val(c->Charts().SetOverviewRange(w, key));
             }),
      Method("SetNetworkMonitorRange", {"watcher", "key"},
             [](Shell& s, std::string w, std::string key) {
               C_OR(Raw("null"));
               return Val(c->Charts().SetNetworkMonitorRange(w, key));
             }),
      Method("SetInterfaceMonitorRange", {"watcher", "iface", "key", "lang"},
             [](Shell& s, std::string w, std::string iface, std::string key, std::string lang) {
               // The interface comes before the range key here, while SetLocationMonitor below
               // takes its key before the range. All are strings, so swapping two would still
               // compile and decode.
               C_OR(Raw("null"));
               return Val(c->Charts().SetInterfaceMonitorRange(w, iface, key, lang));
             }),
      Method("SetLocationMonitor", {"watcher", "key", "rangeKey", "lang", "manual"},
             [](Shell& s, std::string w, std::string key, std::string range, std::string lang, bool manual) {
               C_OR(Raw("null"));
               // The entry's "rangeKey" is the third argument, and "manual" is the only one here
               // that is not a string.
               return Val(c->Charts().SetLocationMonitor(w, key, range, lang, manual));
             }),
      Method("GetServerDirectory", {"iface", "lang"},
             [](Shell& s, std::string iface, std::string lang) {
               C_OR(Raw("null"));
               return Val(c->Charts().GetServerDirectory(iface, lang));
             }),
      Method("GetServerCityDetails", {"key", "lang"},
             [](Shell& s, std::string key, std::string lang) {
               C_OR(Raw("null"));
               return Val(c->Charts().GetServerCityDetails(key, lang));
             }),
  };
}

}  // namespace velkor::desktop::shell::table
