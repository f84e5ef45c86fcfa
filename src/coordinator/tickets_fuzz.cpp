// Fuzz target of the ticket answers and pushes: bytes become ticket
// answers (create, list, poll) and push frames read by a coordinator's
// link through its ticket handlers. An event is only ever emitted for a
// record with an id, and nothing is left running.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "common/exceptions/exceptions.h"
#include "coordinator/coordinator.h"
#include "coordinator/frame_conn_testing.h"
#include "coordinator/tickets.h"
#include "data/records.h"

namespace velkor::coordinator {
namespace {

using fakes::FrameConn;

// Indexed by pick % 3. Only remainders 3, 4 and 5 of pick % 6 reach the push case, and they map to
// update, receipts and typing in that order.
constexpr data::ServerMessage kTicketPushes[] = {data::BROADCAST_TICKET_UPDATE, data::BROADCAST_TICKET_RECEIPTS,
                                                 data::BROADCAST_TICKET_TYPING};

Answer AnswerOf(const std::string& payload, bool success) {
  auto m = std::make_shared<data::SMCMessage>();
  m->set_success(success);
  m->set_payload(payload);
  return m;
}

// Also checks the type of the value: std::any_cast throws if an event carries something other than
// the Ref expected for its name. Events with other names pass.
bool HasID(std::string_view name, const std::any& value) {
  if (name == "ticket-updated") return !std::any_cast<adapter::Ref<data::Ticket>>(value)->id().empty();
  if (name == "ticket-receipts") return !std::any_cast<adapter::Ref<data::TicketReceiptsPayload>>(value)->ticket_id().empty();
  if (name == "ticket-typing") return !std::any_cast<adapter::Ref<data::TicketTypingUpdate>>(value)->ticket_id().empty();
  return true;
}

// Reads the input as records of one pick byte, two length bytes and a body. Answers are parsed or
// polled at once, while pushes are gathered as frames and played through a real coordinator
// afterwards. A broken rule ends in abort.
int RunTickets(const uint8_t* bytes, size_t size) {
  std::deque<std::string> frames;
  runtime::FakeClock clock;
  std::mutex mu;
  bool bad = false;
  auto check = [&](std::string_view name, const std::any& value) {
    std::lock_guard lock(mu);
    if (!HasID(name, value)) bad = true;
  };
  TicketFeed::Hooks hooks;
  std::string next;
  bool success = true;
  // Captures by reference, so each poll sees the body and success flag of the record being
  // handled.
  hooks.fetch = [&](const std::string&) -> Result<Answer> { return AnswerOf(next, success); };
  hooks.emit = check;
  TicketFeed feed(clock, hooks);

  size_t at = 0;
  // A record needs its full three-byte header, and at most 64 records are read, which bounds the
  // work for one input.
  for (int n = 0; n < 64 && at + 3 <= size; ++n) {
    uint8_t pick = bytes[at];
    // High byte first: 0x01 0x02 asks for 258 bytes. The length is cut to what is left, so the
    // last body may be short but never runs past the input.
    size_t len = std::min<size_t>(size_t(bytes[at + 1]) << 8 | bytes[at + 2], size - at - 3);
    std::string body(reinterpret_cast<const char*>(bytes + at + 3), len);
    at += 3 + len;
    // Bit 0x40 makes the answer a refusal: 0x42 is 66, and 66 % 6 is 0, so it is a refused single
    // ticket. Pushes ignore the flag.
    success = !(pick & 0x40);
    switch (pick % 6) {
      case 0: {
        auto t = ParseTicketAnswer(AnswerOf(body, success), "get ticket");
        if (t.Ok() && (*t == nullptr || (*t)->id().empty())) std::abort();
        break;
      }
      case 1: {
        auto l = ParseTicketList(AnswerOf(body, success));
        if (l.Ok()) {
          for (const auto& t : l->Tickets) {
            if (!t) std::abort();
          }
        }
        break;
      }
      case 2: {
        std::string before = feed.Cursor();
        next = body;
        // A failed poll must add exactly one failure and leave the cursor alone, or the changes
        // after it could be skipped on the next poll.
        int failures = feed.Failures();
        Error err = feed.Poll();
        if (err && feed.Failures() != failures + 1) std::abort();
        if (err && feed.Cursor() != before) std::abort();
        break;
      }
      default: {
        data::SMCMessage m;
        m.set_type(kTicketPushes[pick % 3]);
        m.set_success(true);
        m.set_payload(std::move(body));
        frames.push_back(m.SerializeAsString());
      }
    }
  }

  CoordinatorOptions o;
  o.clock = &clock;
  o.startup_out = nullptr;
  o.hardware_root = "/nonexistent";
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  auto c = Coordinator::New(ctx, o);
  c->Messages().Listen(check);
  (void)c->Start({2});
  // Reconnecting goes off before the connection is handed over, so the wait below can end once the
  // link has dropped.
  c->Parts().handler->SetReconnectEnabled(false);
  c->Parts().handler->SetConnection(std::make_shared<FrameConn>(std::move(frames)));
  // Gives the link and the tasks at least 10 s (100000 sleeps of 100 microseconds) before giving
  // up.
  for (int i = 0; i < 100000 && (c->Parts().handler->IsConnected() || c->RunningTasks() > 0); ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  // Looked at before cancel(), so the tasks must have ended by themselves and not because the
  // context did.
  if (c->RunningTasks() > 0) std::abort();
  cancel();
  (void)c->Close();
  // check may have run on the coordinator's threads, so the flag is read under the same lock that
  // guards its writes.
  std::lock_guard lock(mu);
  if (bad) std::abort();
  return 0;
}

}  // namespace
}  // namespace velkor::coordinator

int TicketsFuzzOne(const uint8_t* bytes, size_t size) { return velkor::coordinator::RunTickets(bytes, size); }

#ifdef VELKOR_FUZZ_MAIN
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) { return TicketsFuzzOne(bytes, size); }
#endif
