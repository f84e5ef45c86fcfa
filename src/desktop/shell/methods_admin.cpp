// The auxiliary windows, the admin tools, profile drafts and drafting.
#include "desktop/shell/table.h"

#include "data/records.h"

namespace velkor::desktop::shell::table {

std::vector<Entry> AdminMethods() {
  return {
      {"AdminToolsEnabled", {}, [](Shell& s, const Args&) { return Val(s.AdminToolsEnabled()); }},
      {"OpenAdminTools", {}, [](Shell& s, const Args&) {
         s.OpenAdminTools();
         return None();
       }},
      {"CloseAdminTools", {}, [](Shell& s, const Args&) {
         s.CloseAdminTools();
         return None();
       }},
      {"IsAdminToolsOpen", {}, [](Shell& s, const Args&) { return Val(s.IsAdminToolsOpen()); }},
      {"GetDNSQueries", {"lastID"},
       [](Shell& s, const Args& a) {
         auto last = a.Get<uint64_t>(0);
         if (!s.AdminToolsEnabled()) return Raw("[]");
         auto svc = s.service();
         auto r = svc ? svc->dnsRouter() : nullptr;
         if (!r) return Raw("[]");
         return Val(r->QueryLog(last));
       }},
      {"GetDeadServers", {}, [](Shell& s, const Args&) {
         C_OR(Raw("[]"));
         if (!s.AdminToolsEnabled()) return Raw("[]");
         return Val(c->DeadServers());
       }},
      {"ClearDeadServer", {"kind", "key"},
       [](Shell& s, const Args& a) {
         std::string kind = a.S(0), key = a.S(1);
         C_OR(Val(false));
         if (!s.AdminToolsEnabled()) return Val(false);
         return Val(c->ClearDeadServer(kind, key));
       }},
      {"OpenLatencyOverlay", {}, [](Shell& s, const Args&) {
         s.OpenLatencyOverlay();
         return None();
       }},
      {"CloseLatencyOverlay", {}, [](Shell& s, const Args&) {
         s.CloseLatencyOverlay();
         return None();
       }},
      {"IsLatencyOverlayOpen", {}, [](Shell& s, const Args&) { return Val(s.IsLatencyOverlayOpen()); }},
      {"SetLatencyOverlayAlwaysOnTop", {"onTop"},
       [](Shell& s, const Args& a) {
         s.SetLatencyOverlayAlwaysOnTop(a.B(0));
         return None();
       }},
      {"OpenEmojiPanel", {}, [](Shell& s, const Args&) { return Fail(s.OpenEmojiPanel()); }},

      // Profile drafts and drafting.
      {"GetProfileDrafts", {}, [](Shell& s, const Args&) {
         if (!s.AdminToolsEnabled()) return Raw("[]");
         return Val(s.Drafts().Get());
       }},
      {"SaveProfileDraft", {"draft"},
       [](Shell& s, const Args& a) {
         auto draft = a.Get<ProfileDraft>(0);
         if (!s.AdminToolsEnabled() || draft.ID.empty()) return Raw("[]");
         return Res(s.Drafts().Save(std::move(draft)));
       }},
      {"DeleteProfileDraft", {"id"},
       [](Shell& s, const Args& a) {
         std::string id = a.S(0);
         if (!s.AdminToolsEnabled()) return Raw("[]");
         return Res(s.Drafts().Delete(id));
       }},
      {"StartDraftCapture", {"capture"},
       [](Shell& s, const Args& a) {
         auto capture = a.Get<adapter::DraftCapture>(0);
         auto c = s.Coordinator();
         if (!c || !s.AdminToolsEnabled()) return Fail("permission denied");
         return Fail(c->StartDraftCapture(std::move(capture)));
       }},
      {"StopDraftCapture", {}, [](Shell& s, const Args&) {
         C_OR(None());
         c->StopDraftCapture();
         return None();
       }},
      {"PreviewDraftRule", {"rule"},
       [](Shell& s, const Args& a) {
         std::string rule = a.S(0);
         auto c = s.Coordinator();
         if (!c || !s.AdminToolsEnabled()) return Val(adapter::DraftPreview{});
         return Val(c->PreviewDraftRule(rule));
       }},
      {"GetNodeGroups", {}, [](Shell& s, const Args&) {
         auto c = s.Coordinator();
         if (!c || !s.AdminToolsEnabled()) return Raw("[]");
         struct Row {
           std::string id, name;
           int64_t nodes;
         };
         std::vector<Row> rows;
         for (const auto& [id, g] : c->GetNodeGroups()) {
           if (!g) continue;
           rows.push_back({id, g->name(), c->NodeGroupNodeCount(id)});
         }
         std::stable_sort(rows.begin(), rows.end(), [](const Row& x, const Row& y) { return x.name < y.name; });
         std::string out = "[";
         for (size_t i = 0; i < rows.size(); i++) {
           out += std::string(i ? "," : "") + "{\"id\":" + Quote(rows[i].id) + ",\"name\":" + Quote(rows[i].name) +
                  ",\"nodes\":" + std::to_string(rows[i].nodes) + "}";
         }
         return Raw(out + "]");
       }},
      {"SetProfileOverride", {"override"},
       [](Shell& s, const Args& a) {
         auto o = a.Get<adapter::ProfileOverride>(0);
         auto c = s.Coordinator();
         if (!c || !s.AdminToolsEnabled()) return Fail("permission denied");
         return Fail(c->SetProfileOverride(std::move(o)));
       }},
      {"ClearProfileOverride", {"profileID"},
       [](Shell& s, const Args& a) {
         std::string id = a.S(0);
         C_OR(None());
         c->ClearProfileOverride(id);
         return None();
       }},
      {"GetRouterRules", {}, [](Shell& s, const Args&) {
         auto c = s.Coordinator();
         if (!c || !s.AdminToolsEnabled()) return Raw("[]");
         return Val(c->RouterRules());
       }},
  };
}

}  // namespace velkor::desktop::shell::table
