// The catalogue, the user's title and profile states, and closing connections.
#include "data/records.h"
#include "desktop/shell/table.h"

namespace velkor::desktop::shell::table {

std::vector<Entry> CatalogueMethods() {
  return {
      Method("GetRegions",
             [](Shell& s) {
               C_OR(Raw("null"));
               return Val(c->GetRegions());
             }),
      Method("GetTitles",
             [](Shell& s) {
               C_OR(Raw("null"));
               return Val(c->GetTitles());
             }),
      Method("GetProfiles",
             [](Shell& s) {
               C_OR(Raw("null"));
               return Val(c->GetProfiles());
             }),
      Method("GetNodes",
             [](Shell& s) {
               C_OR(Raw("null"));
               return Val(c->GetNodes());
             }),
      Method("GetTitleStates",
             [](Shell& s) {
               C_OR(Raw("null"));
               return Val(c->GetTitleStates());
             }),
      Method("GetProfileStates",
             [](Shell& s) {
               C_OR(Raw("null"));
               return Val(c->GetProfileStates());
             }),
      Method("GetClientInfo",
             [](Shell& s) {
               C_OR(Raw("null"));
               return Val(c->GetClientInfo());
             }),
      Method("VisitTitle", {"titleId"},
             [](Shell& s, std::string id) {
               C_OR(None());
               c->VisitTitle(id);
               return None();
             }),
      Method("SaveTitleState", {"titleState"},
             [](Shell& s, Ref<data::TitleState> state) {
               C_OR(Fail(kNotReady));
               if (Error err = c->SaveTitleState(state))
                 return Fail(ex::Cause(err, "could not save title state in cloud"));
               if (Error err = c->ApplyTitleState(state))
                 return Fail(ex::Cause(err, "could not apply title state in cloud"));
               return None();
             }),
      Method("SaveProfileState", {"profileState"},
             [](Shell& s, Ref<data::ProfileState> state) {
               C_OR(Fail(kNotReady));
               if (Error err = c->SaveProfileState(state))
                 return Fail(ex::Cause(err, "could not save title state in cloud"));
               return Fail(c->ApplyProfileState(state));
             }),
      Method("DisconnectTitle", {"id"},
             [](Shell& s, std::string id) {
               C_OR(None());
               if (!id.empty()) c->CloseByTitle(id);
               return None();
             }),
      Method("DisconnectProfile", {"id"},
             [](Shell& s, std::string id) {
               C_OR(None());
               if (!id.empty()) c->CloseByProfile(id);
               return None();
             }),
      Method("DropConnections", {"ids"},
             [](Shell& s, std::vector<std::string> ids) {
               C_OR(Val(int64_t(0)));
               if (ids.empty()) return Val(int64_t(0));
               return Val(c->CloseConnections(std::move(ids)));
             }),
  };
}

}  // namespace velkor::desktop::shell::table
