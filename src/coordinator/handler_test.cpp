#include "coordinator/handler.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>

#include "coordinator/testing.h"
#include "runtime/task.h"

namespace velkor::coordinator {
namespace {

using namespace fakes;


// Counts what reaches the handlers of two types and the status changes.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> handled;
  std::vector<int> statuses;
  std::vector<runtime::MonoTime> reconnects;

  void Attach(Handler& h) {
    for (auto type : {data::CMD_SESSION, data::CMD_NODES_DATA}) {
      h.RegisterHandler(type, [this, type](const data::SMCMessage& m) {
        std::lock_guard lock(mu);
        handled.push_back(data::Name(type) + ":" + m.handle_id());
        return Error();
      });
    }
    h.SetStatusCallback([this](ConnectionStatus s) {
      std::lock_guard lock(mu);
      statuses.push_back(s.value);
    });
  }
  size_t Handled() {
    std::lock_guard lock(mu);
    return handled.size();
  }
  size_t Reconnects() {
    std::lock_guard lock(mu);
    return reconnects.size();
  }
  bool SawStatus(int s) {
    std::lock_guard lock(mu);
    return std::find(statuses.begin(), statuses.end(), s) != statuses.end();
  }
};

struct Link {
  runtime::FakeClock clock;
  std::shared_ptr<Handler> handler = Handler::New(runtime::Background(), clock);
  std::shared_ptr<FakeConn> conn = std::make_shared<FakeConn>(clock);
  Recorder rec;

  // The connect step: fails, or when told to succeed takes on a new
  // connection (kept in reconnected).
  std::atomic<bool> reconnect_succeeds{false};
  std::shared_ptr<FakeConn> reconnected;

  Link() {
    conn->deadlines = false;
    handler->SetTransportModeFunc([] { return kTransportWebSocket; });
    rec.Attach(*handler);
    handler->SetReconnectCallback([this]() -> Error {
      {
        std::lock_guard lock(rec.mu);
        rec.reconnects.push_back(clock.Now());
      }
      if (!reconnect_succeeds) return ex::New("dial failed");
      auto next = std::make_shared<FakeConn>(clock);
      {
        std::lock_guard lock(rec.mu);
        reconnected = next;
      }
      handler->SetConnection(next);
      return {};
    });
  }
  ~Link() {
    (void)handler->Close();
    // The tasks use the clock and the connections: they end before those do.
    EXPECT_TRUE(Eventually([&] { return handler->RunningTasks() == 0; }));
  }
  void Connect() { handler->SetConnection(conn); }
  // Starts a request on a task of its own; its envelope is written once
  // the returned future's request is in Sent().
  std::future<Result<Answer>> Start(data::CMSMessage m, runtime::Duration timeout, bool no_handler = false) {
    size_t before = conn->Sent().size();
    auto f = std::async(std::launch::async, [this, m, timeout, no_handler] {
      return no_handler ? handler->SendRequestNoHandler(m, timeout) : handler->SendRequest(m, timeout);
    });
    EXPECT_TRUE(Eventually([&] { return conn->Sent().size() > before; }));
    return f;
  }
};

TEST(Answers, ErrorAnswersAndTheirTexts) {
  struct Case {
    std::string name;
    std::shared_ptr<data::SMCMessage> answer;
    std::string want;  // empty: passes as a success
  };
  auto make = [](data::SMCMessage m) { return std::make_shared<data::SMCMessage>(std::move(m)); };
  auto garbage = make(ErrorAnswer(""));
  garbage->set_payload("\xff\xff");
  auto other = make(ErrorAnswer("x"));
  other->set_type(data::CMD_NODES_DATA);
  std::vector<Case> cases = {
      {"error answer", make(ErrorAnswer("denied")), "server: denied"},
      {"error answer without message", make(ErrorAnswer("")), "server error"},
      {"error answer that does not decode", garbage, "server error"},
      {"SERVER_ERROR with success true", make(ErrorAnswer("fine", true)), ""},
      {"another type with success false", other, ""},
      {"no answer", nullptr, ""},
  };
  for (const auto& c : cases) {
    auto r = FailedResponse(Answer(c.answer));
    if (c.want.empty()) {
      EXPECT_TRUE(r.Ok()) << c.name;
    } else {
      ASSERT_FALSE(r.Ok()) << c.name;
      EXPECT_EQ(r.Err().Text(), c.want) << c.name;
    }
  }
  EXPECT_EQ(HandleError(nullptr).Text(), "unknown_error");
  EXPECT_EQ(HandleError(cases[0].answer.get()).Text(), "denied");
  EXPECT_EQ(HandleError(garbage.get()).Text(), "unmarshal error payload: cannot parse invalid wire-format data");
  auto id = GenerateRequestID();
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(id, GenerateRequestID());
}

TEST(Requests, AnswersReachTheCallerAndTypeHandlersAsTheFormSays) {
  Link link;
  link.Connect();
  EXPECT_EQ(link.conn->read_limit_, kReadLimit);

  // A normal request: the caller and the type handler both get the answer.
  auto session = Request(data::UPDATE_SESSION);
  auto f = link.Start(session, 30s);
  link.conn->Push(AnswerTo(session, data::CMD_SESSION));
  auto r = f.get();
  ASSERT_TRUE(r.Ok()) << r.Err().Text();
  EXPECT_EQ((*r)->handle_id(), session.handle_id());
  EXPECT_TRUE(Eventually([&] { return link.rec.Handled() == 1; }));

  // A no-handler request: only the caller.
  auto nodes = Request(data::UPDATE_GET_NODES);
  f = link.Start(nodes, 60s, true);
  link.conn->Push(AnswerTo(nodes, data::CMD_NODES_DATA));
  ASSERT_TRUE(f.get().Ok());

  // Unknown types, text frames and undecodable frames are dropped; a push
  // of a handled type runs its handler.
  link.conn->PushFrame({"text", "hello"});
  link.conn->PushFrame({"binary", "\xff\xff\xff"});
  data::SMCMessage unknown;
  unknown.set_type(static_cast<data::ServerMessage>(9999));
  link.conn->Push(unknown);
  data::SMCMessage push;
  push.set_type(data::CMD_NODES_DATA);
  link.conn->Push(push);
  EXPECT_TRUE(Eventually([&] { return link.rec.Handled() == 2; }));

  // An answer after its request timed out finds no wait and goes to the
  // handler of its type, also for a no-handler request.
  auto late = Request(data::UPDATE_GET_NODES);
  f = link.Start(late, 30s, true);
  ASSERT_TRUE(Eventually([&] {
    link.clock.Advance(1s);
    return f.wait_for(0s) == std::future_status::ready;
  }));
  r = f.get();
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.Err().Text(), "request timeout after 30s");
  link.conn->Push(AnswerTo(late, data::CMD_NODES_DATA));
  EXPECT_TRUE(Eventually([&] { return link.rec.Handled() == 3; }));
  std::lock_guard lock(link.rec.mu);
  EXPECT_EQ(link.rec.handled,
            (std::vector<std::string>{"CMD_SESSION:" + session.handle_id(), "CMD_NODES_DATA:",
                                      "CMD_NODES_DATA:" + late.handle_id()}));
}

TEST(Requests, TimeoutTextsNameTheWait) {
  for (auto [timeout, want] : {std::pair{60s, "request timeout after 1m0s"}, std::pair{30s, "request timeout after 30s"}}) {
    Link link;
    link.Connect();
    auto f = link.Start(Request(data::UPDATE_GET_TITLES), timeout);
    ASSERT_TRUE(Eventually([&] {
      link.clock.Advance(1s);
      return f.wait_for(0s) == std::future_status::ready;
    }));
    auto r = f.get();
    ASSERT_FALSE(r.Ok());
    EXPECT_EQ(r.Err().Text(), want);
  }
}

TEST(Requests, TransportModesRouteEveryRequest) {
  Link link;
  std::atomic<int64_t> mode = kTransportWebSocket;
  link.handler->SetTransportModeFunc([&] { return mode.load(); });

  // Nothing to send over: the heartbeat is silently skipped, a request fails.
  EXPECT_FALSE(link.handler->SendHeartbeat());
  auto r = link.handler->SendRequest(Request(data::UPDATE_GET_NODES), 60s);
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.Err().Text(), "no active connection");
  mode = kTransportHTTP;
  r = link.handler->SendRequest(Request(data::UPDATE_GET_NODES), 60s);
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.Err().Text(), "http sync not configured");

  // Mode "auto": an error answer over the WebSocket is sent once more over
  // HTTP, whose answer also reaches the type handler.
  std::atomic<int> http_calls = 0;
  link.handler->SetHTTPSync([&](const data::CMSMessage& m) -> Result<Answer> {
    ++http_calls;
    return Answer(std::make_shared<data::SMCMessage>(AnswerTo(m, data::CMD_NODES_DATA)));
  });
  mode = kTransportAuto;
  link.Connect();
  EXPECT_FALSE(link.handler->SendHeartbeat());
  auto sent = link.conn->Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type(), data::HEARTBEAT);
  EXPECT_TRUE(sent[0].handle_id().empty());
  data::HeartbeatPayload beat;
  ASSERT_TRUE(beat.ParseFromString(sent[0].payload()));
  EXPECT_EQ(beat.status(), "online");
  EXPECT_EQ(beat.timestamp(), 1700000000000);

  auto req = Request(data::UPDATE_GET_NODES);
  auto f = link.Start(req, 60s);
  auto err = ErrorAnswer("busy");
  err.set_handle_id(req.handle_id());
  link.conn->Push(err);
  r = f.get();
  ASSERT_TRUE(r.Ok()) << r.Err().Text();
  EXPECT_EQ(http_calls.load(), 1);
  EXPECT_TRUE(Eventually([&] { return link.rec.Handled() == 1; }));
}

TEST(Link, ServerPingIsAnsweredWhileARequestWaits) {
  Link link;
  link.Connect();
  auto req = Request(data::UPDATE_GET_REGIONS);
  auto f = link.Start(req, 60s);
  link.conn->PushFrame({"ping", "abc"});
  EXPECT_TRUE(Eventually([&] {
    for (const auto& w : link.conn->Written())
      if (w.kind == "pong") return w.data == "abc";
    return false;
  }));
  link.conn->Push(AnswerTo(req, data::CMD_REGIONS_DATA));
  EXPECT_TRUE(f.get().Ok());
}

TEST(Link, LosingTheLinkFailsWaitingRequests) {
  Link link;
  link.Connect();
  auto f = link.Start(Request(data::UPDATE_GET_NODES), 60s);
  EXPECT_TRUE(link.handler->DropConnection());
  auto r = f.get();
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.Err().Text(), "server error");
  EXPECT_FALSE(link.handler->DropConnection());
}

// Waits until the reconnect task is the only task and its timer the only
// pending timer, then checks that it fires exactly after wait.
void ExpectReconnectAfter(Link& link, runtime::Duration wait, size_t attempts) {
  ASSERT_TRUE(Eventually([&] { return link.handler->RunningTasks() == 1 && link.clock.PendingTimers() == 1; }));
  link.clock.Advance(wait - 1ms);
  EXPECT_EQ(link.clock.PendingTimers(), 1u) << "fired before " << wait.count();
  link.clock.Advance(1ms);
  ASSERT_TRUE(Eventually([&] { return link.rec.Reconnects() == attempts; }));
}

TEST(Link, SilentServerIsDroppedAndReconnectedWithGrowingWaits) {
  Link link;
  link.conn->deadlines = true;
  auto start = link.clock.Now();
  link.Connect();
  // The reader's deadline and the ping ticker are armed.
  ASSERT_TRUE(Eventually([&] {
    return link.conn->ReadDeadline() == start + 15s && link.clock.PendingTimers() == 2;
  }));
  // Pings go out every second; nothing comes back.
  for (size_t i = 1; i <= 14; ++i) {
    link.clock.Advance(1s);
    ASSERT_TRUE(Eventually([&] { return link.conn->Written().size() == i; }));
  }
  EXPECT_EQ(link.handler->Status().value, 1);
  link.clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return link.rec.SawStatus(2); }));
  EXPECT_TRUE(Eventually([&] { return link.rec.SawStatus(0); }));  // status callbacks have no order
  EXPECT_TRUE(link.conn->Closed());
  ExpectReconnectAfter(link, 2s, 1);
  ExpectReconnectAfter(link, 2s, 2);
  ExpectReconnectAfter(link, 4s, 3);
  // The fourth attempt connects; that resets the waits.
  link.reconnect_succeeds = true;
  ExpectReconnectAfter(link, 6s, 4);
  ASSERT_TRUE(Eventually([&] { return link.handler->Status().value == 1; }));
  link.reconnect_succeeds = false;
  std::shared_ptr<FakeConn> next;
  {
    std::lock_guard lock(link.rec.mu);
    next = link.reconnected;
  }
  ASSERT_TRUE(next);
  (void)next->Close();
  ExpectReconnectAfter(link, 2s, 5);

  // Disabling reconnection during a wait: status 0 after it, no call.
  ASSERT_TRUE(Eventually([&] { return link.handler->RunningTasks() == 1 && link.clock.PendingTimers() == 1; }));
  link.handler->SetReconnectEnabled(false);
  link.clock.Advance(2s);
  EXPECT_TRUE(Eventually([&] { return link.handler->Status().value == 0; }));
  EXPECT_EQ(link.rec.Reconnects(), 5u);
}

TEST(Link, ConnectionsClearedOnPurposeStartNoReconnect) {
  Link link;
  link.Connect();
  ASSERT_TRUE(Eventually([&] { return link.conn->Reading(); }));
  // Replacing sends a close frame with code 1000 on the old connection.
  auto second = std::make_shared<FakeConn>(link.clock);
  second->deadlines = false;
  link.handler->SetConnection(second);
  ASSERT_TRUE(Eventually([&] { return second->Reading(); }));
  auto old = link.conn->Written();
  ASSERT_FALSE(old.empty());
  EXPECT_EQ(old.back().kind, "close");
  EXPECT_EQ(old.back().code, 1000);
  EXPECT_TRUE(link.conn->Closed());
  // Clearing does the same and leaves status 0.
  link.handler->SetConnection(nullptr);
  EXPECT_EQ(second->Written().back().code, 1000);
  EXPECT_EQ(link.handler->Status().value, 0);
  // The old readers end on their closed connections; neither loss starts a
  // reconnect: every task ends, and no status 2 or callback follows.
  EXPECT_TRUE(Eventually([&] { return link.handler->RunningTasks() == 0; }));
  for (int i = 0; i < 70; ++i) link.clock.Advance(1s);
  EXPECT_EQ(link.rec.Reconnects(), 0u);
  EXPECT_FALSE(link.rec.SawStatus(2));
}

TEST(Link, AConnectionWithoutItsReaderIsLostAndReconnected) {
  Link link;
  runtime::SetStartFaultForTesting([](const runtime::TaskOptions& o) { return o.name == "coord-read" ? EAGAIN : 0; });
  link.Connect();
  runtime::SetStartFaultForTesting({});
  // Not left "connected" with nobody reading: lost, closed, and retried.
  EXPECT_NE(link.handler->Status().value, 1);  // down, or already reconnecting
  EXPECT_TRUE(link.conn->Closed());
  ASSERT_TRUE(Eventually([&] { return link.handler->RunningTasks() == 1 && link.clock.PendingTimers() == 1; }));
  link.reconnect_succeeds = true;
  link.clock.Advance(2s);
  ASSERT_TRUE(Eventually([&] { return link.handler->Status().value == 1; }));
  EXPECT_EQ(link.rec.Reconnects(), 1u);
}

TEST(Link, ClosedHandlerEndsWaitsAndIsNotRevived) {
  Link link;
  link.Connect();
  auto f = link.Start(Request(data::UPDATE_GET_NODES), 60s);
  EXPECT_FALSE(link.handler->Close());
  auto r = f.get();
  ASSERT_FALSE(r.Ok());
  EXPECT_TRUE(link.conn->Closed());
  EXPECT_TRUE(link.conn->Written().empty() || link.conn->Written().back().kind != "close");
  auto later = std::make_shared<FakeConn>(link.clock);
  later->deadlines = false;
  link.handler->SetConnection(later);
  r = link.handler->SendRequest(Request(data::UPDATE_GET_NODES), 60s);
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.Err().Text(), "context canceled");
}

}  // namespace
}  // namespace velkor::coordinator
