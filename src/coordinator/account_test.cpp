// The account record: its encoding, the fetch from several hosts of
// tools/coordserver, the debounced refresh and the poll on a fake clock, the
// coordinator applying it; the JSON interface: player names, error answers,
// the host order after dial failures and time-outs.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <future>
#include <thread>

#include "common/exceptions/exceptions.h"
#include "coordinator/account.h"
#include "coordinator/coordinator.h"
#include "coordinator/coordserver_testing.h"
#include "coordinator/testing.h"
#include "protocol/vrn/wire/wire.h"
#include "runtime/task.h"

// The fuzz targets have no header, so they are declared here for the seed replay at the end.
// AccountFuzzOne aborts the process when a property breaks and returns 0 otherwise, also for input
// it rejects.
int AccountFuzzOne(const uint8_t* bytes, size_t size);
int APIErrorFuzzOne(const uint8_t* bytes, size_t size);

namespace velkor::coordinator {
namespace {

using fakes::Eventually;
using testing::CoordServer;
using namespace std::chrono_literals;

// The same text appears in the errors of FetchFrom, so tests can build the messages they expect
// from it.
std::string HostOf(const CoordServer& s) { return "127.0.0.1:" + std::to_string(s.http); }

// The search moves on by one character, so overlapping matches count too: "aa" is found twice in
// "aaa".
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// An account over hosts on loopback (or a scripted exchange), with its
// events and protocol settings recorded.
struct Rig {
  runtime::Clock* clock = &runtime::SystemClock();
  // Hosts, token and pinned are read at each call of the link hook, so a test may change them
  // after Start; exchange is copied by Start and must be set before it.
  std::vector<std::string> hosts;
  bool token = true;
  bool pinned = false;
  APIExchangeFunc exchange;  // HTTPRequestHost on the rig's clock when empty

  // Guards the recorded events and protocol settings, since the hooks that write them may run on a
  // spawned refresh task.
  std::mutex mu;
  std::vector<std::pair<std::string, std::any>> events;
  int protocol_sets = 0;
  std::shared_ptr<const option::VelkorProtocol> protocol;
  runtime::Context ctx;
  runtime::CancelFunc cancel;
  std::unique_ptr<Account> account;

  // Call it once the clock, and any scripted exchange, are in place: the account keeps what it
  // gets here. The hooks hold a plain pointer to the rig, so the rig must stay where it is.
  void Start() {
    std::tie(ctx, cancel) = runtime::WithCancel(runtime::Background());
    AccountHooks h;
    h.ctx = ctx;
    h.clock = clock;
    h.link = [this] { return AccountLink{hosts, token, 0, pinned}; };
    h.exchange = exchange;
    if (!h.exchange) {
      h.exchange = [this](const runtime::Context& c, const std::string& host, common::http::Request r,
                          runtime::Duration timeout, bool* dial_failed) {
        LinkDialer d;
        // The sockets are real but the time-outs follow the rig's clock, so a test can let 6 s
        // pass in an instant by advancing a FakeClock.
        d.clock = clock;
        return HTTPRequestHost(c, d, host, std::move(r), timeout, dial_failed);
      };
    }
    h.headers = [] { return Headers{{"Authorization", "Bearer t"}}; };
    h.device_hash = [] { return std::string("dev-hash"); };
    h.emit = [this](std::string_view e, std::any v) {
      std::lock_guard lock(mu);
      events.emplace_back(std::string(e), std::move(v));
    };
    h.set_protocol = [this](std::shared_ptr<const option::VelkorProtocol> p) {
      std::lock_guard lock(mu);
      ++protocol_sets;
      protocol = std::move(p);
    };
    h.spawn = [this](const char* name, std::function<void()> fn) {
      // Counted before the task starts, so the destructor cannot read 0 while a task is about to
      // run; a failed start takes the count back.
      ++running;
      if (runtime::TryGo(
              [this, fn = std::move(fn)] {
                fn();
                --running;
              },
              {.name = name})) {
        --running;
      }
    };
    account = std::make_unique<Account>(std::move(h));
  }
  // The account's tasks end before the rig goes.
  ~Rig() {
    // The order matters: cancelling ends fetches still waiting on a slow host, the wait sees the
    // last task out, and only then may the account go, since tasks call into it. cancel is empty
    // in a rig that was never started.
    if (cancel) cancel();
    EXPECT_TRUE(Eventually([this] { return running.load() == 0; }));
    account.reset();
  }
  std::atomic<int> running{0};
  // Returns copies made under the lock, so a caller may index the result while tasks go on
  // recording.
  std::vector<std::pair<std::string, std::any>> Events(const std::string& name) {
    std::lock_guard lock(mu);
    std::vector<std::pair<std::string, std::any>> out;
    for (const auto& e : events) {
      if (e.first == name) out.push_back(e);
    }
    return out;
  }
};

TEST(AccountRecord, EncodingIsStableAndAdminIsExact) {
  // The first body shows the normal form: "other" is dropped, spaces go, and the user object keeps
  // its own key order. Missing abilities encode as null, an empty list stays a list. A null user
  // is kept as the text null, while a null protocol is left out. "Admin" and " admin" show that
  // neither case nor spaces are forgiven.
  struct Case {
    std::string body, encoded;
    bool admin;
  } cases[] = {
      {R"({"other":1, "user": {"id" : "u1", "n": [1, 2]}, "abilities":["user","admin"],)"
       R"( "protocol":{"interval_ms":20,"nodelay":true}})",
       R"({"user":{"id":"u1","n":[1,2]},"abilities":["user","admin"],"protocol":{"interval_ms":20,"nodelay":true}})",
       true},
      {R"({"abilities":["Admin"]})", R"({"abilities":["Admin"]})", false},
      {R"({"abilities":[" admin"]})", R"({"abilities":[" admin"]})", false},
      {R"({"abilities":[]})", R"({"abilities":[]})", false},
      {"{}", R"({"abilities":null})", false},
      {R"({"user":null,"protocol":null})", R"({"user":null,"abilities":null})", false},
  };
  for (const auto& c : cases) {
    auto r = ParseAccountRecord(c.body);
    ASSERT_TRUE(r.Ok()) << c.body << ": " << r.Err().Text();
    auto text = EncodeAccountRecord(*r);
    ASSERT_TRUE(text.Ok());
    EXPECT_EQ(*text, c.encoded);
    EXPECT_EQ(HasAdminAbility(*r), c.admin) << c.body;
    // The hash is worked out here from the encoded text, apart from AccountHash, to pin down which
    // bytes it covers.
    std::array<uint8_t, 32> want{};
    SHA256(reinterpret_cast<const unsigned char*>(text->data()), text->size(), want.data());
    EXPECT_EQ(AccountHash(*r), want);
    // The encoding reads back to itself.
    auto again = ParseAccountRecord(*text);
    ASSERT_TRUE(again.Ok());
    // Poll relies on this: if reading back changed the encoding, an unchanged record could look
    // like a new one.
    EXPECT_EQ(*EncodeAccountRecord(*again), *text);
  }
  // null is the special one here: the decoder would take it as an empty record, and
  // ParseAccountRecord turns it down itself. The abilities must be a list, so a bare string fails
  // too.
  for (const char* bad : {"[1]", R"("x")", "null", R"({"abilities":"admin"})", "not json", ""}) {
    EXPECT_FALSE(ParseAccountRecord(bad).Ok()) << bad;
  }
}

// Two hosts answer in a known order (the later one after a delay).
TEST(AccountFetch, FirstRecordOrRefusalWins) {
  CoordServer a, b;
  // The first case has a refusal at once against a record after 0.5 s, the second a record at once
  // against a late refusal, the third a record that overtakes one held for 3 s. The last shows
  // that arrival decides, not the place in the host list.
  struct Case {
    std::string a_mode, b_mode;
    int status;        // the refusal that ends the fetch, or 0
    std::string user;  // the record's user id otherwise
  } cases[] = {
      {R"({"status":403,"body":"no"})", R"({"status":200,"body":{"user":{"id":"b"}},"delay":0.5})", 403, ""},
      {R"({"status":200,"body":{"user":{"id":"a"}}})", R"({"status":403,"body":"no","delay":0.5})", 0, "a"},
      {R"({"status":200,"body":{"user":{"id":"a"}},"delay":3})", R"({"status":200,"body":{"user":{"id":"b"}}})", 0,
       "b"},
  };
  for (const auto& c : cases) {
    // Sets the answer this server will give to "/data"; "{}" is its reply when it took the
    // setting.
    ASSERT_EQ(a.Control("POST", "/account", R"({"data":)" + c.a_mode + "}"), "{}");
    ASSERT_EQ(b.Control("POST", "/account", R"({"data":)" + c.b_mode + "}"), "{}");
    Rig rig;
    rig.hosts = {HostOf(a), HostOf(b)};
    rig.Start();
    auto began = std::chrono::steady_clock::now();
    // Retry rather than Fetch, because only Retry turns a refusal into the "account-invalid"
    // event.
    Error err = rig.account->Retry();
    if (c.status) {
      EXPECT_EQ(err.Text(), "account data refused (status " + std::to_string(c.status) + ")");
      EXPECT_EQ(AccountInvalidStatus(err), c.status);
      ASSERT_TRUE(Eventually([&] { return rig.Events("account-invalid").size() == 1; }));
      EXPECT_EQ(std::any_cast<int64_t>(rig.Events("account-invalid")[0].second), c.status);
      EXPECT_FALSE(rig.account->IsAdmin());
      // A refusal must leave the old state alone: Apply is not reached, so neither the flag nor
      // the protocol settings are touched.
      EXPECT_EQ(rig.protocol_sets, 0);
    } else {
      EXPECT_FALSE(err) << err.Text();
      // The hook runs although these records have no protocol; Apply then passes a null pointer.
      EXPECT_EQ(rig.protocol_sets, 1);
      EXPECT_TRUE(rig.Events("account-invalid").empty());
      // Retry does not hand out the record, so a second fetch shows which host won.
      auto r = rig.account->Fetch();
      ASSERT_TRUE(r.Ok() && *r);
      EXPECT_EQ(*EncodeAccountRecord(**r), R"({"user":{"id":")" + c.user + R"("},"abilities":null})");
    }
    // Nobody waited for the slow host.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2500ms * (c.status ? 1 : 2));
  }
  // The request carried the device headers and the device hash.
  auto api = a.Control("GET", "/api");
  EXPECT_NE(api.find(R"("Authorization": "Bearer t")"), std::string::npos) << api;
  EXPECT_NE(api.find(R"("X-Device": "dev-hash")"), std::string::npos) << api;
}

// Every host failing: their texts joined in arrival order, a time-out on the
// injected clock among them.
TEST(AccountFetch, AllFailingJoinTheirTexts) {
  // Three ways to fail: a bad status at once, a body that is not JSON after 0.3 s, and a host that
  // holds its answer for 4 s.
  CoordServer a, b, c;
  ASSERT_EQ(a.Control("POST", "/account", R"({"data":{"status":500,"body":"down"}})"), "{}");
  ASSERT_EQ(b.Control("POST", "/account", R"({"data":{"status":200,"body":"not json","delay":0.3}})"), "{}");
  ASSERT_EQ(c.Control("POST", "/account", R"({"data":{"status":200,"body":{},"delay":4}})"), "{}");
  runtime::FakeClock clock;
  Rig rig;
  rig.clock = &clock;
  rig.hosts = {HostOf(a), HostOf(b), HostOf(c)};
  rig.Start();
  // Fetch blocks until the last host has answered, so it runs on another thread while this one
  // moves the clock.
  auto fetched = std::async(std::launch::async, [&] { return rig.account->Fetch(); });
  // Once the third host holds the request, its 6 s pass on the clock.
  ASSERT_TRUE(Eventually([&] { return Count(c.Control("GET", "/api"), "\"/data\"") == 1; }));
  // This real second lets the first two answers arrive, which fixes their order in the text, and
  // shows that Fetch still waits for the third host.
  ASSERT_EQ(fetched.wait_for(1s), std::future_status::timeout);
  // The third host is only about 1 s into its real 4 s delay, so the time-out on the fake clock is
  // what ends its request.
  clock.Advance(kAccountHostTimeout);
  auto r = fetched.get();
  ASSERT_FALSE(r.Ok());
  std::string text = r.Err().Text();
  // The status error names its host at the end, while the decoder's error is wrapped with the host
  // in front, hence the two shapes.
  std::string first = "data status 500 from " + HostOf(a) + "; " + HostOf(b) + ": ";
  // rfind from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(text.rfind(first, 0), 0u) << text;
  EXPECT_NE(text.find("; " + HostOf(c) + ": "), std::string::npos) << text;
  // Three texts need two separators; a third would mean an answer was counted twice.
  EXPECT_EQ(Count(text, "; "), 2u) << text;
}

TEST(AccountFetch, NoHostOrTokenAsksNobody) {
  int asked = 0;
  // Each pass lacks one thing: first the token with a host present, then the host with a token
  // present.
  for (bool token : {false, true}) {
    Rig rig;
    rig.token = token;
    if (token) rig.hosts.clear();
    else rig.hosts = {"127.0.0.1:1"};
    rig.exchange = [&](const runtime::Context&, const std::string&, common::http::Request, runtime::Duration,
                       bool*) -> Result<common::http::Response> {
      ++asked;
      return common::exceptions::New("asked");
    };
    rig.Start();
    // Asking nobody is not a failure: Retry returns no error.
    EXPECT_FALSE(rig.account->Retry());
    // The first tick is an odd one, so Poll would fetch here if it could.
    rig.account->Poll();
    EXPECT_EQ(rig.protocol_sets, 0);
    EXPECT_TRUE(rig.events.empty());
  }
  EXPECT_EQ(asked, 0);
}

// A scripted host on the fake clock: every fetch is noted with its time.
struct ScriptedHost {
  // Guards body and fetches: the exchange runs on the account's tasks while the test reads the
  // list or swaps the body.
  std::mutex mu;
  std::string body = R"({"user":{"id":"u1"},"abilities":["user"]})";
  std::vector<runtime::MonoTime> fetches;
  runtime::FakeClock* clock;

  APIExchangeFunc Exchange() {
    // The function holds a plain pointer to this host, so the host must outlive the rig that uses
    // it; the tests declare it first.
    return [this](const runtime::Context&, const std::string&, common::http::Request, runtime::Duration,
                  bool*) -> Result<common::http::Response> {
      std::lock_guard lock(mu);
      fetches.push_back(clock->Now());
      return common::http::Response{200, {}, body};
    };
  }
  size_t Fetches() {
    std::lock_guard lock(mu);
    return fetches.size();
  }
};

TEST(AccountRefresh, PushesWithinASecondMakeOneRefresh) {
  runtime::FakeClock clock;
  ScriptedHost host{.clock = &clock};
  Rig rig;
  rig.clock = &clock;
  // The name is never resolved, since the scripted exchange answers; it only has to make the host
  // list non-empty.
  rig.hosts = {"h"};
  rig.exchange = host.Exchange();
  std::atomic<int> resyncs{0};
  rig.Start();
  auto start = clock.Now();
  data::SMCMessage push;
  // HandleUpdate does not read the message; the type is set to look like a real push.
  push.set_type(data::BROADCAST_ACCOUNT_UPDATE);
  EXPECT_FALSE(rig.account->HandleUpdate(push));
  clock.Advance(400ms);
  EXPECT_FALSE(rig.account->HandleUpdate(push));
  clock.Advance(400ms);
  EXPECT_FALSE(rig.account->HandleUpdate(push));
  // 400 + 400 + 999 = 1799 ms since the first push and 999 ms since the last, one short of the
  // delay.
  clock.Advance(999ms);
  // A real pause, because a refresh runs on its own task: one that started too early would have
  // time to show up in the count.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(host.Fetches(), 0u);
  clock.Advance(1ms);
  // The event is emitted last in RefreshWith, so once it is seen the fetch has been recorded.
  ASSERT_TRUE(Eventually([&] { return rig.Events("account").size() == 1; }));
  ASSERT_EQ(host.Fetches(), 1u);
  // The last push came at 800 ms, and 800 + 1000 = 1800; counted from the first push it would have
  // been 1000.
  EXPECT_EQ(host.fetches[0] - start, 1800ms);
  // The timer fires once per arming, so 5 s more without a push bring no second fetch.
  clock.Advance(5s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(host.Fetches(), 1u);
  (void)resyncs;
}

TEST(AccountPoll, OddTicksFetchAndOnlyChangesApply) {
  runtime::FakeClock clock;
  ScriptedHost host{.clock = &clock};
  Rig rig;
  rig.clock = &clock;
  rig.hosts = {"h"};
  rig.exchange = host.Exchange();
  rig.Start();
  // The load stores the record's hash; without it, the first tick would take the same record for a
  // changed one.
  ASSERT_FALSE(rig.account->Retry());
  ASSERT_EQ(rig.protocol_sets, 1);
  for (int tick = 1; tick <= 5; ++tick) rig.account->Poll();
  EXPECT_EQ(host.Fetches(), 4u);  // the load, then ticks 1, 3 and 5
  // Still the one call from the load: ticks 1, 3 and 5 fetched an equal record and stopped at the
  // hash.
  EXPECT_EQ(rig.protocol_sets, 1);
  EXPECT_TRUE(rig.Events("account").empty());
  {
    std::lock_guard lock(host.mu);
    // Adds "admin" and a protocol, so the flag, the settings and the event can each be checked
    // after the next odd tick.
    host.body = R"({"user":{"id":"u1"},"abilities":["user","admin"],"protocol":{"window":64}})";
  }
  rig.account->Poll();  // tick 6: no fetch
  EXPECT_EQ(host.Fetches(), 4u);
  EXPECT_FALSE(rig.account->IsAdmin());
  rig.account->Poll();  // tick 7
  EXPECT_EQ(host.Fetches(), 5u);
  // Poll fetches and applies before it returns, so the flag can be read without waiting.
  EXPECT_TRUE(rig.account->IsAdmin());
  ASSERT_TRUE(Eventually([&] { return rig.Events("account").size() == 1; }));
  // The event carries the AccountRecord itself, and any_cast throws if the type is not exactly
  // that.
  auto record = std::any_cast<AccountRecord>(rig.Events("account")[0].second);
  EXPECT_EQ(*EncodeAccountRecord(record),
            R"({"user":{"id":"u1"},"abilities":["user","admin"],"protocol":{"window":64}})");
  std::lock_guard lock(rig.mu);
  ASSERT_NE(rig.protocol, nullptr);
  EXPECT_EQ(rig.protocol->Window, 64u);
}

// A coordinator connecting over HTTP to the server on loopback.
std::shared_ptr<Coordinator> HTTPCoordinator(const runtime::Context& ctx, const CoordServer& server) {
  CoordinatorOptions o;
  // The test server listens on 127.0.0.1.
  o.allow_local_endpoints = true;
  o.startup_out = nullptr;
  o.hardware_root = "/nonexistent";
  auto c = Coordinator::New(ctx, o);
  // The stages are started in ascending order, before the session is set up below.
  for (uint8_t stage : {1, 2}) (void)c->Start({stage});
  c->Parts().session->SetSyncTransportMode(kTransportHTTP);
  c->Parts().session->AppendDiscoveredEndpoints({HostOf(server)});
  // Transport, endpoint and token must be in place before the caller connects: without a host or a
  // token, Fetch asks nobody and the account load does nothing.
  c->Parts().session->SetToken("t");
  return c;
}

// The coordinator over the HTTP transport: the sync's account load applies
// the record (protocol settings, administrator), and the session's
// credentials reach the tunnel's published record.
TEST(AccountServer, TheSyncAppliesTheRecord) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "map fields do not parse under ThreadSanitizer here";
#endif
  CoordServer server;
  ASSERT_EQ(server.Control("POST", "/account",
                           R"({"data":{"status":200,"body":{"user":{"id":"u1"},"abilities":["user","admin"],)"
                           R"("protocol":{"interval_ms":20,"nodelay":true}}}})"),
            "{}");
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  auto c = HTTPCoordinator(ctx, server);
  // Nothing is fetched before Connect, so a true flag later can come only from the server's
  // record.
  EXPECT_FALSE(c->UserAccount().IsAdmin());
  ASSERT_FALSE(c->Parts().session->Connect());
  // The load may finish after Connect has returned, so the flag is waited for rather than read
  // once.
  ASSERT_TRUE(Eventually([&] { return c->UserAccount().IsAdmin(); }));
  auto p = c->Parts().settings->GetProtocolSettings();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->IntervalMs, 20u);
  EXPECT_EQ(p->NoDelay, true);
  ASSERT_NE(c->Parts().session->GetCredentials(), nullptr);
  // The published credentials belong to no object but to the whole process; they must name the
  // same user and session as the coordinator's own.
  auto published = protocol::vrn::wire::publishedCredentials();
  ASSERT_NE(published, nullptr);
  EXPECT_EQ(published->user_id, c->Parts().session->GetCredentials()->user_id());
  EXPECT_EQ(published->session_id, c->Parts().session->GetCredentials()->session_id());
  cancel();
  (void)c->Close();
  // Cancelling and closing ask the tasks to stop; the server and the context must not go until the
  // count has come down to 0.
  EXPECT_TRUE(Eventually([&] { return c->RunningTasks() == 0; }));
  // Clears the process-wide record so that a later test does not start with these credentials.
  protocol::vrn::wire::setPublishedCredentials(nullptr);
}

// The server route table's account check: a record that changed since the
// last check refreshes the account as a push would (applied, re-synced,
// told as "account"); the first check only notes the record.
TEST(AccountServer, TheRouteCheckRefreshesWithAChangedRecord) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "map fields do not parse under ThreadSanitizer here";
#endif
  CoordServer server;
  // Replaces the server's "/data" answer, so that a test step differs from the last in the
  // abilities alone.
  auto account = [&](const char* abilities) {
    ASSERT_EQ(server.Control("POST", "/account",
                             std::string(R"({"data":{"status":200,"body":{"user":{"id":"u1"},"abilities":)") +
                                 abilities + "}}}"),
              "{}");
  };
  account(R"(["user"])");
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  auto c = HTTPCoordinator(ctx, server);
  // The sync's own load applies the first record without an "account" event, so the count below
  // starts at 0.
  ASSERT_FALSE(c->Parts().session->Connect());
  ASSERT_TRUE(Eventually([&] { return c->Parts().session->Status().value == 1; }));
  // Guards told, as the listener may be called on another thread than the one that counts.
  std::mutex mu;
  std::vector<AccountRecord> told;
  c->Messages().Listen([&](std::string_view event, const std::any& value) {
    if (event != "account") return;
    std::lock_guard lock(mu);
    told.push_back(std::any_cast<AccountRecord>(value));
  });
  auto count = [&] {
    std::lock_guard lock(mu);
    return told.size();
  };
  // The first call has nothing to compare with and the second finds an equal record, so neither
  // may refresh.
  c->Parts().server_routes->checkAccount();
  c->Parts().server_routes->checkAccount();  // the same record
  // Waits until queued events have been delivered; otherwise a wrong event could still be on its
  // way when the count is read.
  EXPECT_TRUE(Eventually([&] { return c->Parts().events->Pending() == 0; }));
  EXPECT_EQ(count(), 0u);
  EXPECT_FALSE(c->UserAccount().IsAdmin());
  account(R"(["user","admin"])");
  c->Parts().server_routes->checkAccount();
  ASSERT_TRUE(Eventually([&] { return count() == 1; }));
  // RefreshWith applies the record before it emits, so the flag is already set when the event is
  // seen.
  EXPECT_TRUE(c->UserAccount().IsAdmin());
  cancel();
  (void)c->Close();
  EXPECT_TRUE(Eventually([&] { return c->RunningTasks() == 0; }));
  protocol::vrn::wire::setPublishedCredentials(nullptr);
}

TEST(GamerTag, Validity) {
  // The length is that of the trimmed name in code points: "  ab  " has 6 characters but counts as
  // 2 and fails, while the last name has 9 bytes but counts as 3 and passes. The trimmed text
  // comes back for an invalid name too.
  struct Case {
    std::string name, trimmed;
    bool valid;
  } cases[] = {
      {"  ab  ", "ab", false},
      {"abc", "abc", true},
      {std::string(24, 'x'), std::string(24, 'x'), true},
      {std::string(25, 'x'), std::string(25, 'x'), false},
      {"a  b", "a  b", false},
      {"a b", "a b", true},
      {"a\tb", "a\tb", false},
      {"- . _", "- . _", false},
      {"\xC3\xA9l_9", "\xC3\xA9l_9", true},      // é
      {"\xD8\xB9\xD9\x84\xD9\x8A", "\xD8\xB9\xD9\x84\xD9\x8A", true},  // Arabic letters
      {"\xD9\xA3\xD9\xA4\xD9\xA5", "\xD9\xA3\xD9\xA4\xD9\xA5", true},  // Arabic-Indic digits
      {"abc\xF0\x9F\x98\x80", "abc\xF0\x9F\x98\x80", false},            // an emoji
      {"ab@c", "ab@c", false},
      {"ab\xFF", "ab\xFF", false},  // not UTF-8
      {"\xC2\xA0" "abc\xE3\x80\x80", "abc", true},  // Unicode spaces trimmed
      {"\xE4\xB8\xAD\xE6\x96\x87\xE5\x90\x8D", "\xE4\xB8\xAD\xE6\x96\x87\xE5\x90\x8D", true},  // 3 CJK
  };
  for (const auto& c : cases) {
    auto [trimmed, valid] = ValidGamerTag(c.name);
    EXPECT_EQ(trimmed, c.trimmed) << c.name;
    EXPECT_EQ(valid, c.valid) << c.name;
  }
}

TEST(APIError, Parse) {
  // A code or a message alone is enough to use the server's JSON: 422 keeps an empty message, 503
  // an empty code. With both empty, the status text and the raw body step in. Details of the wrong
  // type are ignored, and 599 has no standard text, so its code stays empty.
  struct Case {
    int status;
    std::string body;
    APIError want;
  } cases[] = {
      {409, "  name taken \n", {"Conflict", "name taken", ""}},
      {409, R"({"code":"name_locked","message":"wait","details":{"unlocks_at":"2026-01-01T00:00:00Z"}})",
       {"name_locked", "wait", "2026-01-01T00:00:00Z"}},
      {400, R"({"code":"","message":""})", {"Bad Request", R"({"code":"","message":""})", ""}},
      {422, R"({"code":"bad","message":"","details":"soon"})", {"bad", "", ""}},
      {503, R"({"message":"later","details":null})", {"", "later", ""}},
      {599, "", {"", "", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseAPIError(c.status, c.body), c.want) << c.body;
}

TEST(SetName, AgainstTheServer) {
  CoordServer server;
  Rig rig;
  rig.hosts = {HostOf(server)};
  rig.Start();
  // A 200 whose body is not JSON still counts as success, and the result shows the name that was
  // sent. A refusal leaves the name empty and fills the error, with unlocks_at only when the
  // server gave one.
  struct Case {
    std::string answer;  // the server's, or empty for its default
    std::string name;
    std::string want;  // the result's JSON
  } cases[] = {
      {"", "  Player One ", R"({"name":"Player One"})"},
      {R"({"status":200,"body":"not json"})", "Player Two", R"({"name":"Player Two"})"},
      {R"({"status":409,"body":" already taken "})", "Player", R"({"name":"","error":{"code":"Conflict","message":"already taken"}})"},
      {R"({"status":409,"body":{"code":"name_locked","message":"locked","details":{"unlocks_at":"2026-12-24T00:00:00Z"}}})",
       "Player", R"({"name":"","error":{"code":"name_locked","message":"locked","unlocks_at":"2026-12-24T00:00:00Z"}})"},
      {"", "x", R"({"name":"","error":{"code":"invalid_argument","message":"invalid_name"}})"},
  };
  for (const auto& c : cases) {
    // null puts the server back to its default answer, so one case's setting does not leak into
    // the next.
    ASSERT_EQ(server.Control("POST", "/account", R"({"name":)" + (c.answer.empty() ? "null" : c.answer) + "}"), "{}");
    auto r = rig.account->SetName(c.name);
    EXPECT_EQ(*json::Marshal(r), c.want) << c.name;
  }
  // Of the five cases four reach the server: "x" is one code point long and fails the name check
  // first.
  auto api = server.Control("GET", "/api");
  // The invalid name was never sent; the valid ones went trimmed.
  EXPECT_EQ(Count(api, R"("path": "/user/name")"), 4u) << api;
  EXPECT_NE(api.find(R"("body": "{\"name\":\"Player One\"}")"), std::string::npos) << api;
  // Each 2xx answer schedules a refresh: "/data" is asked about 1 s later.
  EXPECT_TRUE(Eventually([&] { return Count(server.Control("GET", "/api"), R"("path": "/data")") >= 1; }));

  // The link hook reads the token afresh, so this signs the rig out. SetName reports that as
  // "unreachable", where APIRequest itself says "not signed in".
  rig.token = false;
  EXPECT_EQ(*json::Marshal(rig.account->SetName("Player")),
            R"({"name":"","error":{"code":"unreachable","message":"unreachable"}})");
}

TEST(APIRequest, OnlyADialFailureMovesOn) {
  CoordServer a, b;
  ASSERT_EQ(b.Control("POST", "/account", R"({"name":{"status":201,"body":"from b"}})"), "{}");
  {
    Rig rig;
    // Nothing is expected to listen on port 1, so the dial fails and the second host gets the
    // request.
    rig.hosts = {"127.0.0.1:1", HostOf(b)};
    rig.Start();
    auto r = rig.account->APIRequest("POST", kUserNamePath, R"({"name":"abc"})", true);
    ASSERT_TRUE(r.Ok()) << r.Err().Text();
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->body, "from b");
    EXPECT_EQ(rig.account->APIRequest("GET", "/x", std::nullopt, false).Ok(), true);
    EXPECT_EQ(rig.account->APIRequest("GET", "/x", std::nullopt, true).Ok(), true);
    rig.token = false;
    // Hosts are still listed here, so the missing token alone stops a signed-in request.
    EXPECT_EQ(rig.account->APIRequest("GET", "/x", std::nullopt, true).Err().Text(), "not signed in");
    rig.hosts.clear();
    // Not signed in is allowed for this one, so it gets as far as the empty host list.
    EXPECT_EQ(rig.account->APIRequest("GET", "/x", std::nullopt, false).Err().Text(), "no coordinator endpoint");
  }
  // A pinned link tries only its host, even when the dial fails.
  {
    Rig rig;
    rig.hosts = {"127.0.0.1:1", HostOf(b)};
    rig.pinned = true;
    rig.Start();
    // The second host would have answered, as in the block above, so a failure shows that it was
    // not asked.
    EXPECT_FALSE(rig.account->APIRequest("GET", "/x", std::nullopt, false).Ok());
  }
  // A time-out on the first host ends the request: the second never hears it.
  ASSERT_EQ(a.Control("POST", "/account", R"({"name":{"status":200,"body":"late","delay":4}})"), "{}");
  runtime::FakeClock clock;
  Rig rig;
  rig.clock = &clock;
  rig.hosts = {HostOf(a), HostOf(b)};
  rig.Start();
  // The second server already heard requests from the first block, so the check compares with this
  // count and not with 0.
  size_t b_before = Count(b.Control("GET", "/api"), R"("path")");
  auto sent = std::async(std::launch::async,
                         [&] { return rig.account->APIRequest("POST", kUserNamePath, R"({"name":"abc"})", true); });
  // The clock may move only once the first host holds the request; advanced earlier, the 15 s
  // could pass before the time-out was set.
  ASSERT_TRUE(Eventually([&] { return Count(a.Control("GET", "/api"), R"("path": "/user/name")") == 1; }));
  // The 15 s pass at once on the fake clock, well inside the host's real 4 s delay.
  clock.Advance(kAPIRequestTimeout);
  auto r = sent.get();
  ASSERT_FALSE(r.Ok());
  // The time-out may surface as such or as the cancelled request, and either is accepted.
  EXPECT_TRUE(common::exceptions::IsTimeout(r.Err()) || common::exceptions::IsCanceled(r.Err())) << r.Err().Text();
  EXPECT_EQ(Count(b.Control("GET", "/api"), R"("path")"), b_before);
}

TEST(AccountFuzzSeeds, Replay) {
  const std::string data_seeds[] = {
      "",
      "{}",
      "null",
      R"({"user":{"id":"u1","a":[1,{"b":"\u00e9"}]},"abilities":["admin"],"protocol":{"interval_ms":10,"window":4}})",
      R"({"user":"text","abilities":null,"protocol":{"fast_resend":-1}})",
      R"({"user":{}, "abilities":[1]})",
      R"({"protocol":{"nodelay":"yes"}})",
      "[1,2",
  };
  for (const auto& s : data_seeds) {
    // Accepted and rejected seeds both return 0; a broken property would abort the whole test
    // program instead of failing this line.
    EXPECT_EQ(AccountFuzzOne(reinterpret_cast<const uint8_t*>(s.data()), s.size()), 0);
  }
  const std::string error_seeds[] = {
      "",
      "\x01\x94  plain text",
      R"(\x00{"code":"x","message":"y","details":{"unlocks_at":"z"}})",
      "\x01\xF3{\"code\":1}",
      "\x02\x00{\"details\":[1]}",
  };
  for (const auto& s : error_seeds) {
    EXPECT_EQ(APIErrorFuzzOne(reinterpret_cast<const uint8_t*>(s.data()), s.size()), 0);
  }
}

}  // namespace
}  // namespace velkor::coordinator
