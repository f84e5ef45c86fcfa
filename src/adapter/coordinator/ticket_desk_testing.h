// A TicketDesk that does nothing, for tests of the coordinator's users:
// getters return empty results and operations succeed without effect.
#pragma once

#include "adapter/coordinator/ticket_desk.h"

namespace velkor::adapter::testing {

// Accepts every ticket call and stores nothing, so a ticket just created is absent from
// ListMyTickets and cannot be read back. Calls that yield a ticket return a Result built from a
// null Ref: the call counts as successful, yet there is no record behind it. A test's caller
// therefore has to check the pointer as well as the Result before reading a ticket.
class NoopTicketDesk : public TicketDesk {
 public:
  Result<Ref<data::Ticket>> CreateTicket(std::string_view, std::string_view, std::string_view,
                                         std::optional<std::string>, std::optional<std::string>) override {
    return Ref<data::Ticket>{};
  }
  // The list has no tickets and both unread counts are 0, from TicketList's own defaults.
  Result<TicketList> ListMyTickets() override { return TicketList{}; }
  Result<Ref<data::Ticket>> GetTicket(std::string_view) override { return Ref<data::Ticket>{}; }
  Result<Ref<data::Ticket>> GetTicketWindow(std::string_view, std::string_view, std::string_view, int64_t) override {
    return Ref<data::Ticket>{};
  }
  Result<Ref<data::Ticket>> ReplyTicket(std::string_view, std::string_view, std::string_view,
                                        std::string_view) override {
    return Ref<data::Ticket>{};
  }
  Result<Ref<data::Ticket>> ReactTicketMessage(std::string_view, std::string_view, std::string_view) override {
    return Ref<data::Ticket>{};
  }
  Result<Ref<data::Ticket>> CloseTicket(std::string_view) override { return Ref<data::Ticket>{}; }
  Error SetTicketTyping(std::string_view, bool) override { return {}; }
  void SetHelpCenterView(std::string_view) override {}
};

}  // namespace velkor::adapter::testing
