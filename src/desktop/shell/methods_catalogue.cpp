// The catalogue, the user's title and profile states, and closing connections.
#include "desktop/shell/table.h"

#include "data/records.h"

namespace velkor::desktop::shell::table {

std::vector<Entry> CatalogueMethods() {
  return {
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
  };
}

}  // namespace velkor::desktop::shell::table
