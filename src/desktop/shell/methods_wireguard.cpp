// Dedicated-address WireGuard tunnels.
#include "desktop/shell/table.h"

namespace velkor::desktop::shell::table {

// Reads fall back to a harmless value of their usual shape when there is no coordinator, while
// calls that change a tunnel fail with kNotReady, so the page cannot take a lost change for a
// stored one.
std::vector<Entry> WireGuardMethods() {
  return {
      Method("GetProfileWireGuard", {"profileID"},
             [](Shell& s, std::string id) {
               C_OR(Val(adapter::ProfileWireGuard{}));
               return Val(c->WireGuard().ProfileWireGuard(id));
             }),
      Method("AddProfileWireGuard", {"profileID", "name", "config"},
             [](Shell& s, std::string id, std::string name, std::string config) {
               C_OR(Fail(kNotReady));
               return Res(c->WireGuard().AddProfileWireGuard(id, name, config));
             }),
      Method("SelectProfileWireGuard", {"profileID", "configID"},
             [](Shell& s, std::string id, std::string config) {
               C_OR(Fail(kNotReady));
               // The role returns only an error and no value, hence Fail here and Res for the add
               // above, which has a result to show.
               return Fail(c->WireGuard().SelectProfileWireGuard(id, config));
             }),
      Method("SetProfileWireGuardEnabled", {"profileID", "enabled"},
             [](Shell& s, std::string id, bool on) {
               C_OR(Fail(kNotReady));
               return Fail(c->WireGuard().SetProfileWireGuardEnabled(id, on));
             }),
      Method("RemoveWireGuardConfig", {"configID"},
             [](Shell& s, std::string id) {
               C_OR(Fail(kNotReady));
               return Fail(c->WireGuard().RemoveWireGuardConfig(id));
             }),
      Method("GetWireGuardStatus", {"profileID"},
             [](Shell& s, std::string id) {
               // Built before C_OR, which needs it as its answer. The state is set by hand so that
               // the page reads "off" when no engine is there.
               adapter::WireGuardStatus off;
               off.State = "off";
               C_OR(Val(off));
               return Val(c->WireGuard().WireGuardStatus(id));
             }),
      Method("CheckWireGuardConfig", {"configID"},
             [](Shell& s, std::string id) {
               // The explicit int64_t settles which integer type Val gets; the page sees 0.
               C_OR(Val(int64_t(0)));
               return Val(c->WireGuard().CheckWireGuard(id));
             }),
      Method("PingWireGuardConfigs",
             [](Shell& s) {
               // An empty object and not an empty list, because the pings are answered as a JSON
               // object.
               C_OR(Raw("{}"));
               return Val(c->WireGuard().WireGuardConfigPings());
             }),
  };
}

}  // namespace velkor::desktop::shell::table
