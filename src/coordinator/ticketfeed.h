// The ticket feed: polls the server for ticket changes while it cannot
// push them, with a wait that depends on what the help centre shows and on
// failed polls in a row.
#pragma once

#include <any>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "coordinator/handler.h"
#include "runtime/chan.h"
#include "runtime/clock.h"
#include "runtime/context.h"

namespace velkor::coordinator {

class TicketFeed {
 public:
  struct Hooks {
    // POLL_TICKET_CHANGES with the payload's bytes.
    std::function<Result<Answer>(const std::string& cursor)> fetch;
    std::function<void(std::string_view event, std::any value)> emit;
    std::function<bool()> can_poll;    // an access token and a server host are known
    std::function<bool()> wants_poll;  // the link wants polling over HTTP
    std::function<void(const std::string&)> log_debug;
  };
  TicketFeed(runtime::Clock& clock, Hooks hooks);
  ~TicketFeed();

  // Starts the feed task once through spawn; it ends with ctx.
  void Start(const runtime::Context& ctx, const std::function<void(std::function<void()>)>& spawn);
  void SetView(std::string_view view);
  std::string View();
  runtime::Duration NextWait(runtime::MonoTime now);
  Error Poll();
  std::string Cursor();
  int Failures();

 private:
  void Run(runtime::Context ctx);

  runtime::Clock& clock_;
  Hooks hooks_;
  std::mutex mu_;
  runtime::Chan<bool> wake_{1};
  std::string cursor_;
  std::string view_;
  runtime::MonoTime active_at_{};
  int failures_ = 0;
  bool started_ = false;
  std::mutex poll_mu_;
};

}  // namespace velkor::coordinator
