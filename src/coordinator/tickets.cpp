/*
 * Turns ticket calls into server requests, server pushes into bus events, and wires a polling feed
 * to both. An operation fills a payload, passes it to Requests, and has the answer read by one of
 * the two parse functions, so callers get either a checked record or an error. Pushes take another
 * path: the handlers decode a record and emit it only if it carries an id and the owner is still
 * alive. The feed is built in the constructor with hooks that reach back into this object and the
 * session, and it runs only after Start.
 */
#include "coordinator/tickets.h"

#include <algorithm>
#include <cctype>

#include "common/exceptions/exceptions.h"
#include "data/records.h"

namespace velkor::coordinator {

namespace ex = common::exceptions;

// Checks from the outside in: a failed fetch, a null answer, a refusal by the server, bytes that
// do not decode, then a ticket with no id. The order matters, as each step dereferences what the
// one before proved present. A caller that sees Ok therefore holds a non-null ticket with a
// non-empty id.
Result<adapter::Ref<data::Ticket>> ParseTicketAnswer(const Result<Answer>& answer, std::string_view op) {
  if (!answer.Ok()) return ex::Cause(answer.Err(), op);
  if (*answer == nullptr) return ex::New(op, ": empty response");
  if (!(*answer)->success()) return HandleError(answer->get());
  auto ticket = std::make_shared<data::Ticket>();
  if (!data::DecodePayload(**answer, ticket.get())) return ex::Cause(ex::New("proto: cannot parse Ticket"), op, ": unmarshal");
  if (ticket->id().empty()) return ex::New(op, ": server returned empty ticket");
  return adapter::Ref<data::Ticket>(std::move(ticket));
}

// Same order of checks as ParseTicketAnswer, but ids are not looked at: an entry with an empty id
// stays in the list, and an empty list is a success.
Result<adapter::TicketList> ParseTicketList(const Result<Answer>& answer) {
  if (!answer.Ok()) return ex::Cause(answer.Err(), "list tickets");
  if (*answer == nullptr) return ex::New("list tickets: empty response");
  if (!(*answer)->success()) return HandleError(answer->get());
  data::TicketsDataPayload payload;
  if (!data::DecodePayload(**answer, &payload)) {
    return ex::Cause(ex::New("proto: cannot parse TicketsDataPayload"), "list tickets: unmarshal");
  }
  adapter::TicketList out;
  // The payload is local and dropped on return, so its tickets are moved out rather than copied.
  // The two counters are separate fields and are still read after this.
  for (auto& t : *payload.mutable_tickets()) out.Tickets.push_back(std::make_shared<data::Ticket>(std::move(t)));
  out.Unread = payload.unread_count();
  out.UnreadMessages = payload.unread_messages_total();
  return out;
}


// The hooks keep this and a reference to session, so the object must stay at its address and
// session must outlive the feed.
Tickets::Tickets(runtime::Clock& clock, Requests& requests, EventBus& events, Session& session, DeviceInfo& device,
                 HookWiring& wiring, Options options)
    : requests_(requests), events_(events), device_(device), options_(std::move(options)) {
  TicketFeed::Hooks h;
  h.fetch = [this](const std::string& cursor) {
    data::PollTicketChangesPayload p;
    p.set_cursor(cursor);
    return requests_.Fetch(data::POLL_TICKET_CHANGES, &p);
  };
  h.emit = [this](std::string_view event, std::any value) { events_.Emit(event, std::move(value)); };
  // Polling needs both a token and at least one endpoint; either one missing says no.
  h.can_poll = [&session] { return !session.Token().empty() && !session.Endpoints().empty(); };
  h.wants_poll = [&session] { return session.ShouldHTTPPoll(); };
  h.log_debug = [this](const std::string& text) {
    if (options_.logger) options_.logger->Debug(text);
  };
  // The hooks are noted before they are moved into the feed; after the move, h could no longer be
  // relied on to hold them.
  wiring.Note("tickets", h);
  feed_ = std::make_unique<TicketFeed>(clock, std::move(h));
}

void Tickets::Start(const runtime::Context& ctx, TaskGroup& tasks) {
  feed_->Start(ctx, [&tasks](std::function<void()> fn) { (void)tasks.Spawn("coordinator-tickets", std::move(fn)); });
}

Result<Ref<data::Ticket>> Tickets::CreateTicket(std::string_view type, std::string_view subject,
                                                    std::string_view body, std::optional<std::string> requestable_type,
                                                    std::optional<std::string> requestable_id) {
  data::CreateTicketPayload p;
  p.set_type(std::string(type));
  p.set_subject(std::string(subject));
  p.set_body(std::string(body));
  // An absent optional leaves the field unset, while a present but empty string still sets it.
  if (requestable_type) p.set_requestable_type(*requestable_type);
  if (requestable_id) p.set_requestable_id(*requestable_id);
  p.set_device_hash(device_.DeviceHash());
  p.set_os("windows");
  p.set_arch("amd64");
  p.set_app_version(options_.core_version);
  // Without a client version the core version stands in: core "1.4" and an empty client version
  // send "1.4" in both fields.
  p.set_client_version(options_.client_version.empty() ? options_.core_version : options_.client_version);
  return ParseTicketAnswer(requests_.Fetch(data::CREATE_TICKET, &p), "create ticket");
}

Result<adapter::TicketList> Tickets::ListMyTickets() {
  return ParseTicketList(requests_.Fetch(data::LIST_MY_TICKETS, nullptr));
}

Result<Ref<data::Ticket>> Tickets::GetTicket(std::string_view ticket_id) {
  // Empty ids leave both window bounds unset, and the limit goes out as 0.
  return GetTicketWindow(ticket_id, "", "", 0);
}

Result<Ref<data::Ticket>> Tickets::GetTicketWindow(std::string_view ticket_id, std::string_view before_id,
                                                       std::string_view after_id, int64_t limit) {
  data::GetTicketPayload p;
  p.set_ticket_id(std::string(ticket_id));
  if (!before_id.empty()) p.set_before_message_id(std::string(before_id));
  if (!after_id.empty()) p.set_after_message_id(std::string(after_id));
  // The clamp comes before the narrowing cast, which would otherwise wrap: 4294967296 would become
  // 0, but is sent as 4294967295. A negative limit such as -5 becomes 0.
  p.set_limit(static_cast<uint32_t>(std::clamp<int64_t>(limit, 0, UINT32_MAX)));
  return ParseTicketAnswer(requests_.Fetch(data::GET_TICKET, &p), "get ticket");
}

Result<Ref<data::Ticket>> Tickets::ReplyTicket(std::string_view ticket_id, std::string_view body,
                                                   std::string_view reply_to_id, std::string_view client_id) {
  data::ReplyTicketPayload p;
  p.set_ticket_id(std::string(ticket_id));
  p.set_body(std::string(body));
  // An empty id means "not given", so the field stays unset instead of carrying an empty string.
  if (!reply_to_id.empty()) p.set_reply_to_message_id(std::string(reply_to_id));
  if (!client_id.empty()) p.set_client_id(std::string(client_id));
  return ParseTicketAnswer(requests_.Fetch(data::REPLY_TICKET, &p), "reply ticket");
}

Result<Ref<data::Ticket>> Tickets::ReactTicketMessage(std::string_view ticket_id, std::string_view message_id,
                                                          std::string_view emoji) {
  data::ReactTicketMessagePayload p;
  p.set_ticket_id(std::string(ticket_id));
  p.set_message_id(std::string(message_id));
  p.set_emoji(std::string(emoji));
  return ParseTicketAnswer(requests_.Fetch(data::REACT_TICKET_MESSAGE, &p), "react ticket message");
}

Result<Ref<data::Ticket>> Tickets::CloseTicket(std::string_view ticket_id) {
  data::CloseTicketPayload p;
  p.set_ticket_id(std::string(ticket_id));
  return ParseTicketAnswer(requests_.Fetch(data::CLOSE_TICKET, &p), "close ticket");
}

Error Tickets::SetTicketTyping(std::string_view ticket_id, bool typing) {
  data::TicketTypingPayload p;
  p.set_ticket_id(std::string(ticket_id));
  p.set_typing(typing);
  // Uses Send rather than Fetch: no ticket comes back to parse, only the error of sending.
  return requests_.Send(data::TICKET_TYPING, p);
}

// The handlers capture a raw this, so owner has to be something whose life covers this object.
// Each one decodes into a local first, which touches no member, and only then locks owner; the
// locked pointer is held to the end of the handler, so the object cannot go away during Emit.
// Undecodable bytes give an error even when the owner is gone, while a missing id or a dead owner
// is dropped quietly as success.
void Tickets::RegisterHandlers(Handler& handler, std::weak_ptr<const void> owner) {
  handler.RegisterHandler(data::BROADCAST_TICKET_UPDATE, [this, owner](const data::SMCMessage& m) -> Error {
    auto t = std::make_shared<data::Ticket>();
    if (!data::DecodePayload(m, t.get())) return ex::New("unmarshal ticket update");
    auto alive = owner.lock();
    // The conversion to Ref is needed because std::any remembers the exact type put in, and
    // listeners cast back to Ref<data::Ticket>.
    if (alive && !t->id().empty()) events_.Emit("ticket-updated", Ref<data::Ticket>(std::move(t)));
    return {};
  });
  handler.RegisterHandler(data::BROADCAST_TICKET_RECEIPTS, [this, owner](const data::SMCMessage& m) -> Error {
    auto r = std::make_shared<data::TicketReceiptsPayload>();
    if (!data::DecodePayload(m, r.get())) return ex::New("unmarshal ticket receipts");
    auto alive = owner.lock();
    if (alive && !r->ticket_id().empty()) {
      events_.Emit("ticket-receipts", Ref<data::TicketReceiptsPayload>(std::move(r)));
    }
    return {};
  });
  handler.RegisterHandler(data::BROADCAST_TICKET_TYPING, [this, owner](const data::SMCMessage& m) -> Error {
    auto u = std::make_shared<data::TicketTypingUpdate>();
    if (!data::DecodePayload(m, u.get())) return ex::New("unmarshal ticket typing");
    auto alive = owner.lock();
    if (alive && !u->ticket_id().empty()) {
      events_.Emit("ticket-typing", Ref<data::TicketTypingUpdate>(std::move(u)));
    }
    return {};
  });
}

}  // namespace velkor::coordinator
