/*
 * Tests the request layer against a real Handler joined to a fake connection and a fake clock.
 * Peer bundles these, and its Exchange plays the server: it runs a blocking call on another
 * thread, waits for the envelope, pushes an answer and returns both result and envelope. Tests
 * that need the HTTP path set no connection and install a function that stands for the post. The
 * session cases are a table of answers, each with the error text it must lead to.
 */
#include "coordinator/request.h"

#include <gtest/gtest.h>

#include <future>

#include "coordinator/testing.h"

namespace velkor::coordinator {
namespace {

using namespace fakes;

// Member order matters: handler, conn and requests take the clock, and requests also takes the
// handler, so both must be built first and destroyed later.
struct Peer {
  runtime::FakeClock clock;
  std::shared_ptr<Handler> handler = Handler::New(runtime::Background(), clock);
  std::shared_ptr<FakeConn> conn = std::make_shared<FakeConn>(clock);
  Requests requests{handler, clock};
  // Read through the callback set in the constructor, so a test can switch transport after the
  // handler exists. Atomic because the handler may ask from another thread.
  std::atomic<int64_t> mode{kTransportWebSocket};
  std::atomic<int> handled{0};

  Peer() {
    conn->deadlines = false;
    handler->SetTransportModeFunc([this] { return mode.load(); });
    for (auto type : {data::CMD_SESSION, data::CMD_NODES_DATA}) {
      handler->RegisterHandler(type, [this](const data::SMCMessage&) {
        ++handled;
        return Error();
      });
    }
  }
  ~Peer() {
    (void)handler->Close();
    // The registered callbacks capture this Peer, so no task may still run when its members go
    // away.
    EXPECT_TRUE(Eventually([&] { return handler->RunningTasks() == 0; }));
  }
  // Runs fn on a task, answers the envelope it writes with answer(request).
  template <class Fn, class AnswerFn>
  auto Exchange(Fn fn, AnswerFn answer) {
    // Counted before the task starts. Taken later, the count could already include the new
    // envelope, and the wait below would never see it grow.
    size_t before = conn->Sent().size();
    // The call blocks until its answer arrives, so it can't run on the test's own thread, which
    // has yet to push that answer.
    auto f = std::async(std::launch::async, fn);
    EXPECT_TRUE(Eventually([&] { return conn->Sent().size() > before; }));
    auto sent = conn->Sent().back();
    conn->Push(answer(sent));
    return std::pair{f.get(), sent};
  }
};

TEST(Requests, EnvelopesOfFetchRequestAndSend) {
  Peer p;
  p.handler->SetConnection(p.conn);

  auto [fetched, sent] = p.Exchange([&] { return p.requests.Fetch(data::UPDATE_GET_NODES, nullptr); },
                                    [](const data::CMSMessage& m) { return AnswerTo(m, data::CMD_NODES_DATA); });
  ASSERT_TRUE(fetched.Ok()) << fetched.Err().Text();
  EXPECT_EQ(sent.type(), data::UPDATE_GET_NODES);
  EXPECT_TRUE(sent.payload().empty());
  EXPECT_EQ(sent.handle_id().size(), 16u);
  // The fake clock's wall time in milliseconds, which shows the unit of the field.
  EXPECT_EQ(sent.timestamp(), 1700000000000);
  EXPECT_EQ((*fetched)->handle_id(), sent.handle_id());

  data::UpdatePayload update;
  update.add_current_ids("n1");
  auto [requested, rsent] = p.Exchange([&] { return p.requests.Request(data::UPDATE_GET_NODES, update); },
                                       [](const data::CMSMessage& m) { return AnswerTo(m, data::CMD_NODES_DATA); });
  // An Error converts to true when it holds a failure, so false means success.
  EXPECT_FALSE(requested);
  data::UpdatePayload back;
  ASSERT_TRUE(back.ParseFromString(rsent.payload()));
  EXPECT_EQ(back.current_ids(0), "n1");
  // The Fetch answer reached only the caller, the Request answer the handler.
  EXPECT_TRUE(Eventually([&] { return p.handled == 1; }));

  data::ProfileState state;
  state.set_profileid("p1");
  // Called without Exchange: nothing pushes an answer, so a Send that waited for one would not
  // return success here.
  EXPECT_FALSE(p.requests.Send(data::SAVE_PROFILE_STATE, state));
  auto one_way = p.conn->Sent().back();
  EXPECT_EQ(one_way.type(), data::SAVE_PROFILE_STATE);
  EXPECT_TRUE(one_way.handle_id().empty());
}

TEST(Requests, SendWithTheLinkDownGoesOverHTTPWhereNoContentIsASuccess) {
  Peer p;
  // No connection is set, so automatic mode has to fall back to the HTTP function.
  p.mode = kTransportAuto;
  std::vector<data::CMSMessage> posted;
  p.handler->SetHTTPSync([&](const data::CMSMessage& m) -> Result<Answer> {
    posted.push_back(m);
    return Answer();  // 204
  });
  data::TitleState state;
  // The null answer arrives inside an Ok result, and Send looks only at that, so no error comes
  // out.
  EXPECT_FALSE(p.requests.Send(data::SAVE_TITLE_STATE, state));
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].type(), data::SAVE_TITLE_STATE);
}

TEST(Session, CheckAndItsFailures) {
  data::CredentialsPayload good;
  good.set_user_id("6a1f3e2c-0000-4000-8000-000000000001");
  good.set_session_id("6a1f3e2c-0000-4000-8000-000000000002");
  data::ErrorPayload expired;
  expired.set_message("session expired");
  // The answer is a function, not a fixed message, because it must carry the handle id of the
  // request it replies to.
  struct Case {
    std::string name;
    std::function<data::SMCMessage(const data::CMSMessage&)> answer;
    std::string want;  // empty: success
  };
  std::vector<Case> cases = {
      {"credentials",
       [&](const data::CMSMessage& m) {
         auto a = AnswerTo(m, data::CMD_SESSION);
         a.set_payload(good.SerializeAsString());
         return a;
       },
       ""},
      {"error answer (websocket mode)",
       [](const data::CMSMessage& m) {
         // ErrorAnswer is not given the request, so the id is copied by hand to match the answer
         // to the waiting call.
         auto a = ErrorAnswer("denied");
         a.set_handle_id(m.handle_id());
         return a;
       },
       "server: denied"},
      {"session answer with success false",
       [&](const data::CMSMessage& m) {
         auto a = AnswerTo(m, data::CMD_SESSION, false);
         // With success false the payload holds an ErrorPayload, and its message becomes the whole
         // error text.
         a.set_payload(expired.SerializeAsString());
         return a;
       },
       "session expired"},
      {"credentials that do not decode",
       [](const data::CMSMessage& m) {
         auto a = AnswerTo(m, data::CMD_SESSION);
         // Both bytes have the varint continuation bit set, so the first field tag never ends and
         // parsing must fail.
         a.set_payload("\xff\xff");
         return a;
       },
       "unmarshal credentials: cannot parse invalid wire-format data"},
  };
  for (const auto& c : cases) {
    // A new Peer for each case starts handled at 0, so the count of 1 expected below belongs to
    // this case alone.
    Peer p;
    p.handler->SetConnection(p.conn);
    SessionInfo info;
    info.device_hash = std::string(64, 'a');
    auto [r, sent] = p.Exchange([&] { return CheckSession(p.requests, info); }, c.answer);
    data::SessionPayload session;
    ASSERT_TRUE(session.ParseFromString(sent.payload())) << c.name;
    EXPECT_EQ(sent.type(), data::UPDATE_SESSION);
    EXPECT_EQ(session.os(), "windows");
    EXPECT_EQ(session.arch(), "amd64");
    EXPECT_EQ(session.app_version(), "unknown");
    EXPECT_EQ(session.client_version(), "unknown");  // none published: the core's
    if (c.want.empty()) {
      ASSERT_TRUE(r.Ok()) << c.name << ": " << r.Err().Text();
      EXPECT_EQ((*r)->session_id(), good.session_id());
      // The answer also reached the CMD_SESSION handler.
      EXPECT_TRUE(Eventually([&] { return p.handled == 1; }));
    } else {
      ASSERT_FALSE(r.Ok()) << c.name;
      EXPECT_EQ(r.Err().Text(), c.want) << c.name;
    }
  }

  // No answer at all (HTTP 204) fails the check.
  Peer p;
  p.mode = kTransportHTTP;
  p.handler->SetHTTPSync([](const data::CMSMessage&) -> Result<Answer> { return Answer(); });
  // Both versions are given here, unlike in the cases above. The link call itself succeeds, so the
  // error can come only from the null check on the answer.
  auto r = CheckSession(p.requests, SessionInfo{"h", "1.2.3", "2.0.0"});
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.Err().Text(), "check session: no answer");
}

TEST(Session, ClientVersionTexts) {
  // "v" is empty once its prefix is gone, and "vUNKNOWN" becomes "UNKNOWN", which matches
  // "unknown" when lowered; both give the fallback. "2.0.0-rc1" shows that a suffix is kept.
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {" v1.4.2 ", "1.4.2"}, {"V2.0.0-rc1", "2.0.0-rc1"}, {"", "0.0.0-dev"}, {"  ", "0.0.0-dev"},
           {"Unknown", "0.0.0-dev"}, {"v", "0.0.0-dev"}, {"vUNKNOWN", "0.0.0-dev"}, {"1.0", "1.0"}}) {
    EXPECT_EQ(NormalizeClientVersion(in), want) << "'" << in << "'";
  }
}

}  // namespace
}  // namespace velkor::coordinator
