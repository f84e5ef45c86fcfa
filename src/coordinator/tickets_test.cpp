/*
 * Tests the ticket feed against a fake clock and scripted answers, with no server or coordinator.
 * The first two tests drive Poll and NextWait directly: how view, idle time and failures set the
 * wait, and how cursors and tickets are taken from an answer. The last runs the feed's real task
 * on a thread, and therefore waits for its timer to be armed before it moves the clock.
 */
#include "coordinator/tickets.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/exceptions/exceptions.h"
#include "coordinator/testing.h"
#include "data/records.h"

namespace velkor::coordinator {
namespace {

using namespace std::chrono_literals;

// Builds a successful answer; empty strings are kept, both as cursor and as ids, so tests can
// script those cases.
Answer Changes(const std::string& cursor, std::vector<std::string> ids) {
  data::TicketChangesPayload p;
  p.set_cursor(cursor);
  for (auto& id : ids) p.add_tickets()->set_id(id);
  auto m = std::make_shared<data::SMCMessage>();
  m->set_type(data::CMD_TICKET_CHANGES);
  m->set_success(true);
  p.SerializeToString(m->mutable_payload());
  return m;
}

// The feed is declared last so that the clock, the lock and the script its hooks use are built
// before it and destroyed after it. The hooks can_poll and log_debug stay unset.
struct Feed {
  runtime::FakeClock clock;
  std::mutex mu;
  std::vector<std::string> events, cursors;
  std::vector<Result<Answer>> answers;
  std::atomic<int> polls{0};
  std::atomic<bool> wants{true};
  TicketFeed feed{clock, Hooks()};

  TicketFeed::Hooks Hooks() {
    TicketFeed::Hooks h;
    h.fetch = [this](const std::string& cursor) -> Result<Answer> {
      std::lock_guard lock(mu);
      ++polls;
      cursors.push_back(cursor);
      // With the script used up, a poll gets a success with no cursor and no tickets, so extra
      // polls change nothing.
      if (answers.empty()) return Changes("", {});
      auto a = answers.front();
      answers.erase(answers.begin());
      return a;
    };
    h.emit = [this](std::string_view name, std::any value) {
      std::lock_guard lock(mu);
      if (name == "ticket-updated") {
        events.push_back(std::string(name) + ":" + std::any_cast<adapter::Ref<data::Ticket>>(value)->id());
      } else {
        events.push_back(std::string(name));
      }
    };
    h.wants_poll = [this] { return wants.load(); };
    return h;
  }
};

TEST(TicketFeed, WaitsByViewIdleTimeAndFailures) {
  Feed f;
  auto start = f.clock.Now();
  // The spawner drops the function it is given, so no task runs and the test alone drives the
  // feed.
  f.feed.Start(runtime::Background(), [](std::function<void()>) {});
  EXPECT_EQ(f.feed.View(), "closed");
  EXPECT_EQ(f.feed.NextWait(start + 599s), 45s);
  EXPECT_EQ(f.feed.NextWait(start + 601s), 120s);

  // View names are stored in lower case, and "help" or an empty name becomes "closed". Waits
  // lengthen with idle time, and the limit itself already counts as idle: the list goes from 5 s
  // to 10 s at exactly 120 s, closed from 45 s to 120 s at 600 s.
  struct Case {
    const char* view;
    const char* stored;
    runtime::Duration idle, wait;
  } cases[] = {{"CHAT", "chat", 119s, 2s}, {"chat", "chat", 121s, 5s}, {"List", "list", 0s, 5s},
               {"list", "list", 120s, 10s}, {"help", "closed", 0s, 45s}, {"", "closed", 600s, 120s}};
  for (const Case& c : cases) {
    f.feed.SetView(c.view);
    EXPECT_EQ(f.feed.View(), c.stored) << c.view;
    EXPECT_EQ(f.feed.NextWait(f.clock.Now() + c.idle), c.wait) << c.view;
  }

  // Failures: 120 s, 240 s, then 300 s whatever the view; a success
  // returns to the view's rhythm, and changes make the chat active again.
  f.feed.SetView("chat");
  for (int i = 0; i < 5; ++i) f.answers.push_back(Result<Answer>(common::exceptions::New("link down")));
  // A null answer without an error is a failure too, the sixth after the five link errors.
  f.answers.push_back(Result<Answer>(Answer()));
  runtime::Duration expect[] = {120s, 240s, 300s, 300s, 300s, 300s};
  for (runtime::Duration d : expect) {
    EXPECT_TRUE(f.feed.Poll());
    EXPECT_EQ(f.feed.NextWait(f.clock.Now()), d);
  }
  EXPECT_EQ(f.feed.Failures(), 6);
  // Moves the chat past its 120 s of activity. The empty success then clears the failures but not
  // the idleness, so the wait is 5 s; only the answer with t1 brings back 2 s.
  f.clock.Advance(121s);
  f.answers.push_back(Changes("", {}));
  EXPECT_FALSE(f.feed.Poll());
  EXPECT_EQ(f.feed.NextWait(f.clock.Now()), 5s);
  f.answers.push_back(Changes("c1", {"t1"}));
  EXPECT_FALSE(f.feed.Poll());
  EXPECT_EQ(f.feed.NextWait(f.clock.Now()), 2s);
}

TEST(TicketFeed, ChangesEmitTicketsAndKeepTheCursorWhenEmpty) {
  Feed f;
  f.answers.push_back(Changes("c1", {}));
  // The empty cursor must not replace "c1", and the ticket with the empty id must emit nothing.
  // The third poll runs on the default answer and shows which cursor is sent next.
  f.answers.push_back(Changes("", {"t1", "", "t2"}));
  EXPECT_FALSE(f.feed.Poll());
  EXPECT_FALSE(f.feed.Poll());
  EXPECT_FALSE(f.feed.Poll());
  EXPECT_EQ(f.feed.Cursor(), "c1");
  EXPECT_EQ(f.cursors, (std::vector<std::string>{"", "c1", "c1"}));
  EXPECT_EQ(f.events, (std::vector<std::string>{"ticket-updated:t1", "ticket-updated:t2"}));
}

// The task polls when its timer fires and HTTP polling applies, never on a
// nudge alone, and stops with its context.
TEST(TicketFeed, TaskPollsOnlyWhileHTTPPollingApplies) {
  Feed f;
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  std::thread task;
  f.feed.SetView("list");
  f.feed.Start(ctx, [&](std::function<void()> fn) { task = std::thread(std::move(fn)); });
  // Advancing before the task has armed its timer would move time past nothing, and the poll would
  // come late. The list view waits 5 s, so 4 s must not poll and one more must.
  ASSERT_TRUE(fakes::Eventually([&] { return f.clock.PendingTimers() == 1; }));
  f.clock.Advance(4s);
  EXPECT_EQ(f.polls.load(), 0);
  f.clock.Advance(1s);
  EXPECT_TRUE(fakes::Eventually([&] { return f.polls.load() == 1; }));
  ASSERT_TRUE(fakes::Eventually([&] { return f.clock.PendingTimers() == 1; }));
  f.feed.SetView("list");  // a nudge alone polls nothing
  // Real time for a wrong poll to show itself; the fake clock stands still here.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(f.polls.load(), 1);
  f.wants = false;
  ASSERT_TRUE(fakes::Eventually([&] { return f.clock.PendingTimers() == 1; }));
  // With polling not wanted, the timer still fires and is armed again each round, but the count
  // stays at 1.
  for (int i = 0; i < 3; ++i) {
    f.clock.Advance(5s);
    ASSERT_TRUE(fakes::Eventually([&] { return f.clock.PendingTimers() == 1; }));
  }
  EXPECT_EQ(f.polls.load(), 1);
  cancel();
  task.join();
}

}  // namespace
}  // namespace velkor::coordinator
