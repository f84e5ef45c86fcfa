// Support tickets as the shell's help centre meets them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "adapter/coordinator/refs.h"
#include "common/exceptions/error.h"

namespace velkor::adapter {

// Carries support tickets between their keeper and the code that shows them: a listing with its
// unread counts, and calls to open, read, answer and close one ticket. Calls that yield a ticket
// hand out a shared pointer to a const record, so a caller takes the returned record as the new
// state instead of editing the one it holds.
struct TicketList {
  RefList<data::Ticket> Tickets;
  // Both counts start at 0, so a default-made list is a consistent empty one.
  int64_t Unread = 0;
  int64_t UnreadMessages = 0;
};

class TicketDesk {
 public:
  virtual ~TicketDesk() = default;
  // The last two arguments are optional, so nullopt can be told apart from an empty string.
  virtual Result<Ref<data::Ticket>> CreateTicket(std::string_view type, std::string_view subject, std::string_view body,
                                                 std::optional<std::string> requestable_type,
                                                 std::optional<std::string> requestable_id) = 0;
  virtual Result<TicketList> ListMyTickets() = 0;
  virtual Result<Ref<data::Ticket>> GetTicket(std::string_view ticket_id) = 0;
  // The two ids are plain views, so unlike CreateTicket's optionals they cannot tell a missing id
  // from an empty one.
  virtual Result<Ref<data::Ticket>> GetTicketWindow(std::string_view ticket_id, std::string_view before_id,
                                                    std::string_view after_id, int64_t limit) = 0;
  virtual Result<Ref<data::Ticket>> ReplyTicket(std::string_view ticket_id, std::string_view body,
                                                std::string_view reply_to_id, std::string_view client_id) = 0;
  virtual Result<Ref<data::Ticket>> ReactTicketMessage(std::string_view ticket_id, std::string_view message_id,
                                                       std::string_view emoji) = 0;
  virtual Result<Ref<data::Ticket>> CloseTicket(std::string_view ticket_id) = 0;
  virtual Error SetTicketTyping(std::string_view ticket_id, bool typing) = 0;
  // Returns nothing, so a caller cannot learn of a failure here.
  virtual void SetHelpCenterView(std::string_view view) = 0;
};

}  // namespace velkor::adapter
