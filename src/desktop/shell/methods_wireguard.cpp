// Dedicated-address WireGuard tunnels.
#include "desktop/shell/table.h"

namespace velkor::desktop::shell::table {

std::vector<Entry> WireGuardMethods() {
  return {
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
  };
}

}  // namespace velkor::desktop::shell::table
