// Support tickets: the request operations (their answers read by
// ParseTicketAnswer), the three pushes, and the ticket feed that polls for
// changes while the server cannot push them (ticketfeed.h).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "adapter/coordinator.h"
#include "adapter/coordinator/ticket_desk.h"
#include "common/logger/logger.h"
#include "coordinator/events.h"
#include "coordinator/handler.h"
#include "coordinator/request.h"
#include "coordinator/session.h"
#include "coordinator/sysinfo.h"
#include "coordinator/taskgroup.h"
#include "coordinator/ticketfeed.h"
#include "coordinator/wiring.h"
#include "runtime/clock.h"
#include "runtime/context.h"

namespace velkor::coordinator {

// An answer to a ticket request (op names the operation, "create ticket"
// and the like) as the ticket it carries, or the wrapped error.
Result<adapter::Ref<data::Ticket>> ParseTicketAnswer(const Result<Answer>& answer, std::string_view op);
Result<adapter::TicketList> ParseTicketList(const Result<Answer>& answer);

// The ticket desk role is its own.
class Tickets : public adapter::TicketDesk {
 public:
  struct Options {
    std::shared_ptr<common::logger::Logger> logger;
    std::string core_version, client_version;  // the device's, sent with a new ticket
  };
  // The feed's hooks are noted in wiring as "tickets".
  Tickets(runtime::Clock& clock, Requests& requests, EventBus& events, Session& session, DeviceInfo& device,
          HookWiring& wiring, Options options);

  Result<Ref<data::Ticket>> CreateTicket(std::string_view type, std::string_view subject, std::string_view body,
                                         std::optional<std::string> requestable_type,
                                         std::optional<std::string> requestable_id) override;
  Result<adapter::TicketList> ListMyTickets() override;
  Result<Ref<data::Ticket>> GetTicket(std::string_view ticket_id) override;
  Result<Ref<data::Ticket>> GetTicketWindow(std::string_view ticket_id, std::string_view before_id,
                                            std::string_view after_id, int64_t limit) override;
  Result<Ref<data::Ticket>> ReplyTicket(std::string_view ticket_id, std::string_view body,
                                        std::string_view reply_to_id, std::string_view client_id) override;
  Result<Ref<data::Ticket>> ReactTicketMessage(std::string_view ticket_id, std::string_view message_id,
                                               std::string_view emoji) override;
  Result<Ref<data::Ticket>> CloseTicket(std::string_view ticket_id) override;
  Error SetTicketTyping(std::string_view ticket_id, bool typing) override;
  void SetHelpCenterView(std::string_view view) override { feed_->SetView(view); }
  // The pushes of ticket updates, receipts and typing notices; each reaches
  // this only while owner lives (the handler may outlive it).
  void RegisterHandlers(Handler& handler, std::weak_ptr<const void> owner);
  // The feed's task, once (it ends with ctx).
  void Start(const runtime::Context& ctx, TaskGroup& tasks);
  TicketFeed& Feed() { return *feed_; }

 private:
  Requests& requests_;
  EventBus& events_;
  DeviceInfo& device_;
  Options options_;
  std::unique_ptr<TicketFeed> feed_;
};

}  // namespace velkor::coordinator
