// Support tickets and the gamer tag.
#include "desktop/shell/table.h"

#include "coordinator/coordinator.h"
#include "desktop/shell/methods.h"

namespace velkor::desktop::shell::table {

namespace {

std::string MyTickets(const adapter::TicketList& t) {
  return "{\"tickets\":" + Enc(t.Tickets) + ",\"unreadCount\":" + std::to_string(static_cast<uint32_t>(t.Unread)) +
         ",\"unreadMessagesTotal\":" + std::to_string(static_cast<uint32_t>(t.UnreadMessages)) + "}";
}

std::string GamerTagErrorJSON(const GamerTagError& e) {
  std::string out = "{\"code\":" + Quote(e.Code) + ",\"message\":" + Quote(e.Message);
  if (!e.UnlocksAt.empty()) out += ",\"unlocks_at\":" + Quote(e.UnlocksAt);
  return out + "}";
}

}  // namespace

std::vector<Entry> TicketMethods() {
  return {
      {"CreateTicket", {"ticketType", "subject", "body", "requestableType", "requestableID"},
       [](Shell& s, const Args& a) {
         std::string type = a.S(0), subject = a.S(1), body = a.S(2);
         auto rtype = a.Get<std::optional<std::string>>(3), rid = a.Get<std::optional<std::string>>(4);
         C_OR(Fail(kNotReady));
         return Res(c->CreateTicket(type, subject, body, rtype, rid));
       }},
      {"ListMyTickets", {}, [](Shell& s, const Args&) {
         C_OR(Fail(kNotReady));
         auto r = c->ListMyTickets();
         return r.Ok() ? Raw(MyTickets(r.Value())) : Fail(r.Err());
       }},
      {"GetTicket", {"ticketID"},
       [](Shell& s, const Args& a) {
         std::string id = a.S(0);
         C_OR(Fail(kNotReady));
         return Res(c->GetTicket(id));
       }},
      {"GetTicketWindow", {"ticketID", "beforeID", "afterID", "limit"},
       [](Shell& s, const Args& a) {
         std::string id = a.S(0), before = a.S(1), after = a.S(2);
         int64_t limit = a.I(3);
         C_OR(Fail(kNotReady));
         return Res(c->GetTicketWindow(id, before, after, limit));
       }},
      {"ReplyTicket", {"ticketID", "body", "replyToID", "clientID"},
       [](Shell& s, const Args& a) {
         std::string id = a.S(0), body = a.S(1), reply_to = a.S(2), client = a.S(3);
         C_OR(Fail(kNotReady));
         return Res(c->ReplyTicket(id, body, reply_to, client));
       }},
      {"ReactTicketMessage", {"ticketID", "messageID", "emoji"},
       [](Shell& s, const Args& a) {
         std::string id = a.S(0), message = a.S(1), emoji = a.S(2);
         C_OR(Fail(kNotReady));
         return Res(c->ReactTicketMessage(id, message, emoji));
       }},
      {"CloseTicket", {"ticketID"},
       [](Shell& s, const Args& a) {
         std::string id = a.S(0);
         C_OR(Fail(kNotReady));
         return Res(c->CloseTicket(id));
       }},
      {"SetHelpCenterView", {"view"},
       [](Shell& s, const Args& a) {
         std::string view = a.S(0);
         C_OR(None());
         c->SetHelpCenterView(view);
         return None();
       }},
      {"SetTicketTyping", {"ticketID", "typing"},
       [](Shell& s, const Args& a) {
         std::string id = a.S(0);
         bool typing = a.B(1);
         C_OR(None());
         (void)c->SetTicketTyping(id, typing);
         return None();
       }},
      {"SetGamerTag", {"name"},
       [](Shell& s, const Args& a) {
         std::string name = a.S(0);
         auto c = s.Coordinator();
         auto* setter = c ? dynamic_cast<GamerTagSetter*>(c.get()) : nullptr;
         if (!setter) {
           // The engine's own coordinator sets the name through its account.
           if (auto* co = c ? dynamic_cast<coordinator::Coordinator*>(c.get()) : nullptr) {
             auto r = co->SetName(name);
             if (!r.Error) return Raw("[" + Quote(r.Name) + ",null]");
             return Raw("[" + Quote(r.Name) + "," + GamerTagErrorJSON({r.Error->Code, r.Error->Message, r.Error->UnlocksAt}) + "]");
           }
           return Raw("[\"\"," + GamerTagErrorJSON({"unreachable", "unreachable", ""}) + "]");
         }
         auto [accepted, err] = setter->SetName(name);
         return Raw("[" + Quote(accepted) + "," + (err ? GamerTagErrorJSON(*err) : "null") + "]");
       }},
  };
}

}  // namespace velkor::desktop::shell::table
