#include "coordinator/tickets.h"

#include <algorithm>
#include <cctype>

#include "common/exceptions/exceptions.h"
#include "coordinator/coordinator.h"
#include "data/records.h"
#include "runtime/timer.h"

namespace velkor::coordinator {

namespace ex = common::exceptions;
using namespace std::chrono_literals;

Result<adapter::Ref<data::Ticket>> ParseTicketAnswer(const Result<Answer>& answer, std::string_view op) {
  if (!answer.Ok()) return ex::Cause(answer.Err(), op);
  if (*answer == nullptr) return ex::New(op, ": empty response");
  if (!(*answer)->success()) return HandleError(answer->get());
  auto ticket = std::make_shared<data::Ticket>();
  if (!data::DecodePayload(**answer, ticket.get())) return ex::Cause(ex::New("proto: cannot parse Ticket"), op, ": unmarshal");
  if (ticket->id().empty()) return ex::New(op, ": server returned empty ticket");
  return adapter::Ref<data::Ticket>(std::move(ticket));
}

Result<adapter::TicketList> ParseTicketList(const Result<Answer>& answer) {
  if (!answer.Ok()) return ex::Cause(answer.Err(), "list tickets");
  if (*answer == nullptr) return ex::New("list tickets: empty response");
  if (!(*answer)->success()) return HandleError(answer->get());
  data::TicketsDataPayload payload;
  if (!data::DecodePayload(**answer, &payload)) {
    return ex::Cause(ex::New("proto: cannot parse TicketsDataPayload"), "list tickets: unmarshal");
  }
  adapter::TicketList out;
  for (auto& t : *payload.mutable_tickets()) out.Tickets.push_back(std::make_shared<data::Ticket>(std::move(t)));
  out.Unread = payload.unread_count();
  out.UnreadMessages = payload.unread_messages_total();
  return out;
}

TicketFeed::TicketFeed(runtime::Clock& clock, Hooks hooks) : clock_(clock), hooks_(std::move(hooks)) {}
TicketFeed::~TicketFeed() = default;

void TicketFeed::Start(const runtime::Context& ctx, const std::function<void(std::function<void()>)>& spawn) {
  {
    std::lock_guard lock(mu_);
    if (started_) return;
    started_ = true;
    if (view_.empty()) view_ = "closed";
    active_at_ = clock_.Now();
  }
  spawn([this, ctx] { Run(ctx); });
}

void TicketFeed::SetView(std::string_view view) {
  std::string v(view);
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
  if (v != "chat" && v != "list") v = "closed";
  bool started;
  {
    std::lock_guard lock(mu_);
    view_ = v;
    active_at_ = clock_.Now();
    started = started_;
  }
  bool nudge = true;
  if (started) (void)wake_.TrySend(nudge);  // one waiting nudge is enough
}

std::string TicketFeed::View() {
  std::lock_guard lock(mu_);
  return view_.empty() ? "closed" : view_;
}

std::string TicketFeed::Cursor() {
  std::lock_guard lock(mu_);
  return cursor_;
}

int TicketFeed::Failures() {
  std::lock_guard lock(mu_);
  return failures_;
}

runtime::Duration TicketFeed::NextWait(runtime::MonoTime now) {
  std::lock_guard lock(mu_);
  runtime::Duration idle = now - active_at_;
  if (failures_ >= 1) return std::min<runtime::Duration>(120s * failures_, 300s);
  if (view_ == "chat") return idle < 120s ? 2s : 5s;
  if (view_ == "list") return idle < 120s ? 5s : 10s;
  return idle < 600s ? 45s : 120s;
}

Error TicketFeed::Poll() {
  std::lock_guard poll(poll_mu_);
  if (hooks_.can_poll && !hooks_.can_poll()) return {};
  std::string cursor = Cursor();
  Result<Answer> answer = hooks_.fetch(cursor);
  data::TicketChangesPayload changes;
  Error failure;
  if (!answer.Ok()) {
    failure = answer.Err();
  } else if (*answer == nullptr) {
    failure = ex::New("empty response");
  } else if (!(*answer)->success()) {
    failure = HandleError(answer->get());
  } else if (!data::DecodePayload(**answer, &changes)) {
    failure = ex::New("unmarshal ticket changes");
  }
  {
    std::lock_guard lock(mu_);
    if (failure) {
      ++failures_;
      return failure;
    }
    failures_ = 0;
    if (!changes.cursor().empty()) cursor_ = changes.cursor();
    if (changes.tickets_size() > 0 || changes.receipts_size() > 0) active_at_ = clock_.Now();
  }
  for (const auto& t : changes.tickets()) {
    if (!t.id().empty()) hooks_.emit("ticket-updated", adapter::Ref<data::Ticket>(std::make_shared<data::Ticket>(t)));
  }
  for (const auto& r : changes.receipts()) {
    if (!r.ticket_id().empty()) {
      hooks_.emit("ticket-receipts",
                  adapter::Ref<data::TicketReceiptsPayload>(std::make_shared<data::TicketReceiptsPayload>(r)));
    }
  }
  return {};
}

void TicketFeed::Run(runtime::Context ctx) {
  auto timer = runtime::Timer::New(clock_, NextWait(clock_.Now()));
  for (;;) {
    std::optional<runtime::MonoTime> fired;
    std::optional<bool> nudge;
    runtime::SignalCase done(ctx.Done());
    runtime::RecvCase expired(timer->C(), fired);
    runtime::RecvCase woke(wake_, nudge);
    int chosen = runtime::Select({&done, &expired, &woke});
    if (chosen == 0) break;
    if (chosen == 1 && (!hooks_.wants_poll || hooks_.wants_poll())) {
      if (Error err = Poll(); err && hooks_.log_debug) {
        hooks_.log_debug(ex::Cause(err, "ticket changes poll").Text());
      }
    }
    timer->Stop();
    timer = runtime::Timer::New(clock_, NextWait(clock_.Now()));
  }
  timer->Stop();
}

}  // namespace velkor::coordinator

// The coordinator's ticket operations and pushes.
namespace velkor::coordinator {

std::unique_ptr<TicketFeed> Coordinator::NewTicketFeed() {
  TicketFeed::Hooks h;
  h.fetch = [this](const std::string& cursor) {
    data::PollTicketChangesPayload p;
    p.set_cursor(cursor);
    return requests_->Fetch(data::POLL_TICKET_CHANGES, &p);
  };
  h.emit = [this](std::string_view event, std::any value) { events_->Emit(event, std::move(value)); };
  h.can_poll = [this] { return !session->Token().empty() && !session->Endpoints().empty(); };
  h.wants_poll = [this] { return session->ShouldHTTPPoll(); };
  h.log_debug = [this](const std::string& text) { Log(common::logger::Level::kDebug, text); };
  wiring_.Note("tickets", h);
  return std::make_unique<TicketFeed>(clock_, std::move(h));
}

Result<Ref<data::Ticket>> Coordinator::CreateTicket(std::string_view type, std::string_view subject,
                                                    std::string_view body, std::optional<std::string> requestable_type,
                                                    std::optional<std::string> requestable_id) {
  data::CreateTicketPayload p;
  p.set_type(std::string(type));
  p.set_subject(std::string(subject));
  p.set_body(std::string(body));
  if (requestable_type) p.set_requestable_type(*requestable_type);
  if (requestable_id) p.set_requestable_id(*requestable_id);
  p.set_device_hash(device->DeviceHash());
  p.set_os("windows");
  p.set_arch("amd64");
  p.set_app_version(options_.core_version);
  p.set_client_version(options_.client_version.empty() ? options_.core_version : options_.client_version);
  return ParseTicketAnswer(requests_->Fetch(data::CREATE_TICKET, &p), "create ticket");
}

Result<adapter::TicketList> Coordinator::ListMyTickets() {
  return ParseTicketList(requests_->Fetch(data::LIST_MY_TICKETS, nullptr));
}

Result<Ref<data::Ticket>> Coordinator::GetTicket(std::string_view ticket_id) {
  return GetTicketWindow(ticket_id, "", "", 0);
}

Result<Ref<data::Ticket>> Coordinator::GetTicketWindow(std::string_view ticket_id, std::string_view before_id,
                                                       std::string_view after_id, int64_t limit) {
  data::GetTicketPayload p;
  p.set_ticket_id(std::string(ticket_id));
  if (!before_id.empty()) p.set_before_message_id(std::string(before_id));
  if (!after_id.empty()) p.set_after_message_id(std::string(after_id));
  p.set_limit(static_cast<uint32_t>(std::clamp<int64_t>(limit, 0, UINT32_MAX)));
  return ParseTicketAnswer(requests_->Fetch(data::GET_TICKET, &p), "get ticket");
}

Result<Ref<data::Ticket>> Coordinator::ReplyTicket(std::string_view ticket_id, std::string_view body,
                                                   std::string_view reply_to_id, std::string_view client_id) {
  data::ReplyTicketPayload p;
  p.set_ticket_id(std::string(ticket_id));
  p.set_body(std::string(body));
  if (!reply_to_id.empty()) p.set_reply_to_message_id(std::string(reply_to_id));
  if (!client_id.empty()) p.set_client_id(std::string(client_id));
  return ParseTicketAnswer(requests_->Fetch(data::REPLY_TICKET, &p), "reply ticket");
}

Result<Ref<data::Ticket>> Coordinator::ReactTicketMessage(std::string_view ticket_id, std::string_view message_id,
                                                          std::string_view emoji) {
  data::ReactTicketMessagePayload p;
  p.set_ticket_id(std::string(ticket_id));
  p.set_message_id(std::string(message_id));
  p.set_emoji(std::string(emoji));
  return ParseTicketAnswer(requests_->Fetch(data::REACT_TICKET_MESSAGE, &p), "react ticket message");
}

Result<Ref<data::Ticket>> Coordinator::CloseTicket(std::string_view ticket_id) {
  data::CloseTicketPayload p;
  p.set_ticket_id(std::string(ticket_id));
  return ParseTicketAnswer(requests_->Fetch(data::CLOSE_TICKET, &p), "close ticket");
}

Error Coordinator::SetTicketTyping(std::string_view ticket_id, bool typing) {
  data::TicketTypingPayload p;
  p.set_ticket_id(std::string(ticket_id));
  p.set_typing(typing);
  return requests_->Send(data::TICKET_TYPING, p);
}

void Coordinator::RegisterTicketHandlers() {
  std::weak_ptr<Coordinator> weak = weak_from_this();
  handler_->RegisterHandler(data::BROADCAST_TICKET_UPDATE, [weak](const data::SMCMessage& m) -> Error {
    auto self = weak.lock();
    auto t = std::make_shared<data::Ticket>();
    if (!data::DecodePayload(m, t.get())) return ex::New("unmarshal ticket update");
    if (self && !t->id().empty()) self->events_->Emit("ticket-updated", Ref<data::Ticket>(std::move(t)));
    return {};
  });
  handler_->RegisterHandler(data::BROADCAST_TICKET_RECEIPTS, [weak](const data::SMCMessage& m) -> Error {
    auto self = weak.lock();
    auto r = std::make_shared<data::TicketReceiptsPayload>();
    if (!data::DecodePayload(m, r.get())) return ex::New("unmarshal ticket receipts");
    if (self && !r->ticket_id().empty()) {
      self->events_->Emit("ticket-receipts", Ref<data::TicketReceiptsPayload>(std::move(r)));
    }
    return {};
  });
  handler_->RegisterHandler(data::BROADCAST_TICKET_TYPING, [weak](const data::SMCMessage& m) -> Error {
    auto self = weak.lock();
    auto u = std::make_shared<data::TicketTypingUpdate>();
    if (!data::DecodePayload(m, u.get())) return ex::New("unmarshal ticket typing");
    if (self && !u->ticket_id().empty()) {
      self->events_->Emit("ticket-typing", Ref<data::TicketTypingUpdate>(std::move(u)));
    }
    return {};
  });
}

}  // namespace velkor::coordinator
