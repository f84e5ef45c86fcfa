// The auxiliary windows, the admin tools, profile drafts and drafting.
#include "data/records.h"
#include "desktop/shell/table.h"

namespace velkor::desktop::shell::table {

// Binds the auxiliary windows, the admin data and the profile drafting calls to their handlers,
// each entry pairing a method name and its argument names with a lambda. Window calls go straight
// to the shell, while the data calls reach the engine through the service or the coordinator.
// C_OR(x) supplies the coordinator as c to the lines below it and answers x when there is none.
// Reads of admin data answer an empty value while the admin tools are disabled. Argument names
// must stay in the order of the lambda's parameters.
std::vector<Entry> AdminMethods() {
  return {
      Method("AdminToolsEnabled", [](Shell& s) { return Val(s.AdminToolsEnabled()); }),
      Method("OpenAdminTools",
             [](Shell& s) {
               s.OpenAdminTools();
               return None();
             }),
      Method("CloseAdminTools",
             [](Shell& s) {
               s.CloseAdminTools();
               return None();
             }),
      Method("IsAdminToolsOpen", [](Shell& s) { return Val(s.IsAdminToolsOpen()); }),
      Method("GetDNSQueries", {"lastID"},
             [](Shell& s, uint64_t last) {
               // Asked on each call, not when the table is built, so a change in the answer takes
               // effect at the next call.
               if (!s.AdminToolsEnabled()) return Raw("[]");
               // Read once into a local, so the null test and the call see the same service. The
               // router can be missing even when the service exists, hence the second test.
               auto svc = s.service();
               auto r = svc ? svc->dnsRouter() : nullptr;
               if (!r) return Raw("[]");
               return Val(r->QueryLog(last));
             }),
      Method("GetDeadServers",
             [](Shell& s) {
               C_OR(Raw("[]"));
               if (!s.AdminToolsEnabled()) return Raw("[]");
               return Val(c->Selection().DeadServers());
             }),
      Method("ClearDeadServer", {"kind", "key"},
             [](Shell& s, std::string kind, std::string key) {
               C_OR(Val(false));
               if (!s.AdminToolsEnabled()) return Val(false);
               return Val(c->Selection().ClearDeadServer(kind, key));
             }),
      Method("OpenLatencyOverlay",
             [](Shell& s) {
               s.OpenLatencyOverlay();
               return None();
             }),
      Method("CloseLatencyOverlay",
             [](Shell& s) {
               s.CloseLatencyOverlay();
               return None();
             }),
      Method("IsLatencyOverlayOpen", [](Shell& s) { return Val(s.IsLatencyOverlayOpen()); }),
      Method("SetLatencyOverlayAlwaysOnTop", {"onTop"},
             [](Shell& s, bool on_top) {
               s.SetLatencyOverlayAlwaysOnTop(on_top);
               return None();
             }),
      Method("OpenEmojiPanel", [](Shell& s) { return Fail(s.OpenEmojiPanel()); }),

      // Profile drafts and drafting.
      Method("GetProfileDrafts",
             [](Shell& s) {
               // s.Drafts() belongs to the shell and needs no coordinator, so saved drafts can be
               // listed, stored and deleted with no engine. It is a different object from
               // c->Drafts(), which the capture, preview and override calls below use.
               if (!s.AdminToolsEnabled()) return Raw("[]");
               return Val(s.Drafts().Get());
             }),
      Method("SaveProfileDraft", {"draft"},
             [](Shell& s, ProfileDraft draft) {
               // A draft without an ID is answered with an empty list, just like disabled tools,
               // not with an error. The ID has to be tested here, before the draft is moved away.
               if (!s.AdminToolsEnabled() || draft.ID.empty()) return Raw("[]");
               return Res(s.Drafts().Save(std::move(draft)));
             }),
      Method("DeleteProfileDraft", {"id"},
             [](Shell& s, std::string id) {
               if (!s.AdminToolsEnabled()) return Raw("[]");
               return Res(s.Drafts().Delete(id));
             }),
      Method("StartDraftCapture", {"capture"},
             [](Shell& s, adapter::DraftCapture capture) {
               auto c = s.Coordinator();
               // A missing coordinator and disabled admin tools give the same error text, so the
               // page cannot tell them apart.
               if (!c || !s.AdminToolsEnabled()) return Fail("permission denied");
               return Fail(c->Drafts().StartDraftCapture(std::move(capture)));
             }),
      Method("StopDraftCapture",
             [](Shell& s) {
               // There is no admin test here, unlike in StartDraftCapture: a running capture can
               // still be stopped after the tools have been disabled.
               C_OR(None());
               c->Drafts().StopDraftCapture();
               return None();
             }),
      Method("PreviewDraftRule", {"rule"},
             [](Shell& s, std::string rule) {
               auto c = s.Coordinator();
               if (!c || !s.AdminToolsEnabled()) return Val(adapter::DraftPreview{});
               return Val(c->Drafts().PreviewDraftRule(rule));
             }),
      Method("GetNodeGroups",
             [](Shell& s) {
               auto c = s.Coordinator();
               if (!c || !s.AdminToolsEnabled()) return Raw("[]");
               struct Row {
                 std::string id, name;
                 int64_t nodes;
               };
               std::vector<Row> rows;
               for (const auto& [id, g] : c->Catalogue().GetNodeGroups()) {
                 // A group id can be present with a null group; it is skipped because the next
                 // line reads the group's name.
                 if (!g) continue;
                 // The node count comes from the coordinator's drafts, not from the group itself,
                 // and is looked up by id.
                 rows.push_back({id, g->name(), c->Drafts().NodeGroupNodeCount(id)});
               }
               // Orders the rows by name. The sort is stable, so groups with equal names keep the
               // order in which the catalogue gave them.
               std::stable_sort(rows.begin(), rows.end(), [](const Row& x, const Row& y) { return x.name < y.name; });
               std::string out = "[";
               for (size_t i = 0; i < rows.size(); i++) {
                 // Row is local to this handler, so its JSON is written by hand. A comma goes
                 // before each row but the first: rows (a, A, 2) and (b, B, 0) give
                 // [{"id":"a","name":"A","nodes":2},{"id":"b","name":"B","nodes":0}], and no rows
                 // give []. Id and name must go through Quote, since a quotation mark in a name
                 // would otherwise break the text.
                 out += std::string(i ? "," : "") + "{\"id\":" + Quote(rows[i].id) +
                        ",\"name\":" + Quote(rows[i].name) + ",\"nodes\":" + std::to_string(rows[i].nodes) + "}";
               }
               return Raw(out + "]");
             }),
      Method("SetProfileOverride", {"override"},
             [](Shell& s, adapter::ProfileOverride o) {
               auto c = s.Coordinator();
               if (!c || !s.AdminToolsEnabled()) return Fail("permission denied");
               return Fail(c->Drafts().SetProfileOverride(std::move(o)));
             }),
      Method("ClearProfileOverride", {"profileID"},
             [](Shell& s, std::string id) {
               // Clearing an override needs only a coordinator, so one set earlier can be removed
               // while the admin tools are disabled.
               C_OR(None());
               c->Drafts().ClearProfileOverride(id);
               return None();
             }),
      Method("GetRouterRules",
             [](Shell& s) {
               auto c = s.Coordinator();
               if (!c || !s.AdminToolsEnabled()) return Raw("[]");
               return Val(c->Drafts().RouterRules());
             }),
  };
}

}  // namespace velkor::desktop::shell::table
