// Dedicated-address WireGuard tunnels.
#include "desktop/shell/table.h"

namespace velkor::desktop::shell::table {

std::vector<Entry> WireGuardMethods() {
  return {
      Method("GetProfileWireGuard", {"profileID"},
             [](Shell& s, std::string id) {
               C_OR(Val(adapter::ProfileWireGuard{}));
               return Val(c->ProfileWireGuard(id));
             }),
      Method("AddProfileWireGuard", {"profileID", "name", "config"},
             [](Shell& s, std::string id, std::string name, std::string config) {
               C_OR(Fail(kNotReady));
               return Res(c->AddProfileWireGuard(id, name, config));
             }),
      Method("SelectProfileWireGuard", {"profileID", "configID"},
             [](Shell& s, std::string id, std::string config) {
               C_OR(Fail(kNotReady));
               return Fail(c->SelectProfileWireGuard(id, config));
             }),
      Method("SetProfileWireGuardEnabled", {"profileID", "enabled"},
             [](Shell& s, std::string id, bool on) {
               C_OR(Fail(kNotReady));
               return Fail(c->SetProfileWireGuardEnabled(id, on));
             }),
      Method("RemoveWireGuardConfig", {"configID"},
             [](Shell& s, std::string id) {
               C_OR(Fail(kNotReady));
               return Fail(c->RemoveWireGuardConfig(id));
             }),
      Method("GetWireGuardStatus", {"profileID"},
             [](Shell& s, std::string id) {
               adapter::WireGuardStatus off;
               off.State = "off";
               C_OR(Val(off));
               return Val(c->WireGuardStatus(id));
             }),
      Method("CheckWireGuardConfig", {"configID"},
             [](Shell& s, std::string id) {
               C_OR(Val(int64_t(0)));
               return Val(c->CheckWireGuard(id));
             }),
      Method("PingWireGuardConfigs",
             [](Shell& s) {
               C_OR(Raw("{}"));
               return Val(c->WireGuardConfigPings());
             }),
  };
}

}  // namespace velkor::desktop::shell::table
