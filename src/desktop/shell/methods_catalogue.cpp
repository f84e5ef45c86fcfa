// The catalogue, the user's title and profile states, and closing connections.
#include "data/records.h"
#include "desktop/shell/table.h"

namespace velkor::desktop::shell::table {

// Gives the page the catalogue and the user's states, stores changed states and closes connections
// by title, profile or id. Each handler starts with C_OR, so without a coordinator reads answer
// null, saves are rejected with kNotReady, and the rest do nothing or answer 0. Saving takes two
// steps, storing and then applying, each with its own error.
std::vector<Entry> CatalogueMethods() {
  return {
      Method("GetRegions",
             [](Shell& s) {
               // Null, not an empty list: the page can tell an absent engine from an empty
               // catalogue, but must be ready for null.
               C_OR(Raw("null"));
               return Val(c->Catalogue().GetRegions());
             }),
      Method("GetTitles",
             [](Shell& s) {
               C_OR(Raw("null"));
               return Val(c->Catalogue().GetTitles());
             }),
      Method("GetProfiles",
             [](Shell& s) {
               C_OR(Raw("null"));
               return Val(c->Catalogue().GetProfiles());
             }),
      Method("GetNodes",
             [](Shell& s) {
               C_OR(Raw("null"));
               return Val(c->Catalogue().GetNodes());
             }),
      Method("GetTitleStates",
             [](Shell& s) {
               C_OR(Raw("null"));
               return Val(c->User().GetTitleStates());
             }),
      Method("GetProfileStates",
             [](Shell& s) {
               C_OR(Raw("null"));
               return Val(c->User().GetProfileStates());
             }),
      Method("GetClientInfo",
             [](Shell& s) {
               C_OR(Raw("null"));
               return Val(c->UserAccount().GetClientInfo());
             }),
      Method("VisitTitle", {"titleId"},
             [](Shell& s, std::string id) {
               C_OR(None());
               c->User().VisitTitle(id);
               return None();
             }),
      Method("SaveTitleState", {"titleState"},
             [](Shell& s, Ref<data::TitleState> state) {
               C_OR(Fail(kNotReady));
               // Stored first, then applied. If storing fails, the state is not applied; if
               // applying fails, the call is rejected although the state has already been stored.
               if (Error err = c->User().SaveTitleState(state))
                 return Fail(ex::Cause(err, "could not save title state in cloud"));
               if (Error err = c->User().ApplyTitleState(state))
                 return Fail(ex::Cause(err, "could not apply title state in cloud"));
               return None();
             }),
      Method("SaveProfileState", {"profileState"},
             [](Shell& s, Ref<data::ProfileState> state) {
               C_OR(Fail(kNotReady));
               if (Error err = c->Data().SaveProfileState(state))
                 return Fail(ex::Cause(err, "could not save title state in cloud"));
               // Reached only after a successful save. An error from applying goes to the page
               // with its own text, without the added message that SaveTitleState gives.
               return Fail(c->Data().ApplyProfileState(state));
             }),
      Method("DisconnectTitle", {"id"},
             [](Shell& s, std::string id) {
               C_OR(None());
               // An empty id is ignored here, so it never reaches CloseByTitle as a search value;
               // the call still succeeds.
               if (!id.empty()) c->Stats().CloseByTitle(id);
               return None();
             }),
      Method("DisconnectProfile", {"id"},
             [](Shell& s, std::string id) {
               C_OR(None());
               if (!id.empty()) c->Stats().CloseByProfile(id);
               return None();
             }),
      Method("DropConnections", {"ids"},
             [](Shell& s, std::vector<std::string> ids) {
               C_OR(Val(int64_t(0)));
               // An empty list answers 0 without calling the coordinator, the same answer as when
               // there is none.
               if (ids.empty()) return Val(int64_t(0));
               return Val(c->Stats().CloseConnections(std::move(ids)));
             }),
  };
}

}  // namespace velkor::desktop::shell::table
