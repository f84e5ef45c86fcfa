// Support tickets and the gamer tag.
#include "desktop/shell/methods.h"
#include "desktop/shell/table.h"

namespace velkor::desktop::shell::table {

namespace {

// Written by hand because the page's keys differ from the field names: Unread goes out as
// "unreadCount". The casts write both counts as unsigned 32-bit numbers.
std::string MyTickets(const adapter::TicketList& t) {
  return "{\"tickets\":" + Enc(t.Tickets) + ",\"unreadCount\":" + std::to_string(static_cast<uint32_t>(t.Unread)) +
         ",\"unreadMessagesTotal\":" + std::to_string(static_cast<uint32_t>(t.UnreadMessages)) + "}";
}

// "unlocks_at" is left out when there is no such time, so {"unreachable", "unreachable", ""}
// becomes an object with just a code and a message. Quote does the escaping.
std::string GamerTagErrorJSON(const adapter::NameError& e) {
  std::string out = "{\"code\":" + Quote(e.Code) + ",\"message\":" + Quote(e.Message);
  if (!e.UnlocksAt.empty()) out += ",\"unlocks_at\":" + Quote(e.UnlocksAt);
  return out + "}";
}

}  // namespace

// Calls that read or change tickets fail with kNotReady when there is no coordinator, so the page
// can tell that nothing was sent. The view and typing hints succeed without doing anything.
std::vector<Entry> TicketMethods() {
  return {
      Method("CreateTicket", {"ticketType", "subject", "body", "requestableType", "requestableID"},
             [](Shell& s, std::string type, std::string subject, std::string body, std::optional<std::string> rtype,
                std::optional<std::string> rid) {
               // The two optional arguments may be sent as null, which arrives here as no value
               // and is passed on as such.
               C_OR(Fail(kNotReady));
               return Res(c->Support().CreateTicket(type, subject, body, rtype, rid));
             }),
      Method("ListMyTickets",
             [](Shell& s) {
               C_OR(Fail(kNotReady));
               auto r = c->Support().ListMyTickets();
               // Res is not used because the list needs MyTickets for its keys. The value is read
               // only after Ok has ruled out an error.
               return r.Ok() ? Raw(MyTickets(r.Value())) : Fail(r.Err());
             }),
      Method("GetTicket", {"ticketID"},
             [](Shell& s, std::string id) {
               C_OR(Fail(kNotReady));
               return Res(c->Support().GetTicket(id));
             }),
      Method("GetTicketWindow", {"ticketID", "beforeID", "afterID", "limit"},
             [](Shell& s, std::string id, std::string before, std::string after, int64_t limit) {
               C_OR(Fail(kNotReady));
               // "beforeID" and "afterID" are neighbouring strings, so their order must match the
               // entry's names; the compiler would not notice a swap.
               return Res(c->Support().GetTicketWindow(id, before, after, limit));
             }),
      Method("ReplyTicket", {"ticketID", "body", "replyToID", "clientID"},
             [](Shell& s, std::string id, std::string body, std::string reply_to, std::string client) {
               C_OR(Fail(kNotReady));
               return Res(c->Support().ReplyTicket(id, body, reply_to, client));
             }),
      Method("ReactTicketMessage", {"ticketID", "messageID", "emoji"},
             [](Shell& s, std::string id, std::string message, std::string emoji) {
               C_OR(Fail(kNotReady));
               return Res(c->Support().ReactTicketMessage(id, message, emoji));
             }),
      Method("CloseTicket", {"ticketID"},
             [](Shell& s, std::string id) {
               C_OR(Fail(kNotReady));
               return Res(c->Support().CloseTicket(id));
             }),
      Method("SetHelpCenterView", {OneOf("view", {"chat", "list", "closed"})},
             [](Shell& s, std::string view) {
               // The words given to OneOf above also become the enum in the generated argument
               // schema, so a new view has to be added there.
               C_OR(None());
               c->Support().SetHelpCenterView(view);
               return None();
             }),
      Method("SetTicketTyping", {"ticketID", "typing"},
             [](Shell& s, std::string id, bool typing) {
               C_OR(None());
               (void)c->Support().SetTicketTyping(id, typing);
               // A typing hint is not worth an error in the page, so its result is discarded and
               // the answer is the same either way.
               return None();
             }),
      Method("SetGamerTag", {"name"},
             [](Shell& s, std::string name) {
               auto c = s.Coordinator();
               // The answer is a pair, the name and then an error or null, so a missing
               // coordinator is reported inside the pair and the call itself succeeds.
               if (!c) return Raw("[\"\"," + GamerTagErrorJSON({"unreachable", "unreachable", ""}) + "]");
               auto r = c->UserAccount().SetGamerTag(name);
               // Error is tested before it is dereferenced; without one the second element is the
               // bare word null.
               return Raw("[" + Quote(r.Name) + "," + (r.Error ? GamerTagErrorJSON(*r.Error) : "null") + "]");
             }),
  };
}

}  // namespace velkor::desktop::shell::table
