// Endpoints, racing, dialing, the HTTP sync's pinning and poll, and the
// coordinator's interface choice.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <thread>

#include "common/exceptions/exceptions.h"
#include "dialer/testing_fakes.h"
#include "common/socket/socket.h"
#include "coordinator/coordinator.h"
#include "data/records.h"
#include "coordinator/testing.h"
#include "runtime/chan.h"

namespace velkor::coordinator::connect_tests {
namespace {

namespace ex = common::exceptions;
namespace control = common::control;
using fakes::Eventually;
using fakes::FakeConn;
using namespace std::chrono_literals;

class Lines final : public common::logger::Logger {
 public:
  void Log(common::logger::Level, std::string message) override {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(message));
  }
  int Count(const std::string& text) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(lines_.begin(), lines_.end(), text));
  }
  bool Has(const std::string& prefix) {
    std::lock_guard lock(mu_);
    return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(ConnectOrder, BlockedEndpointsGoLast) {
  EXPECT_EQ(WebSocketEndpointOrder(5, 2, {3}), (std::vector<size_t>{2, 4, 0, 1, 3}));
  EXPECT_EQ(WebSocketEndpointOrder(3, 1, {}), (std::vector<size_t>{1, 2, 0}));
  EXPECT_EQ(WebSocketEndpointOrder(3, 0, {0, 1, 2}), (std::vector<size_t>{0, 1, 2}));
}

// A dial that waits, until ctx ends or it is released, and then connects or
// fails as scripted.
struct RaceDials {
  runtime::FakeClock clock;
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::string> released;
  std::map<std::string, bool> fails;  // endpoint -> fails (else connects)
  std::map<std::string, bool> waits;  // endpoint -> waits for release or cancel
  std::map<std::string, bool> saw_cancel;
  std::vector<std::shared_ptr<FakeConn>> made;
  // Dials still running; the fake outlives them, as a test may end first.
  int active = 0;
  bool closing = false;

  ~RaceDials() {
    std::unique_lock lock(mu);
    closing = true;
    cv.notify_all();
    for (int i = 0; i < 10000 && active > 0; ++i) cv.wait_for(lock, 1ms);
  }
  struct Active {
    RaceDials* d;
    ~Active() {
      --d->active;  // mu held
      d->cv.notify_all();
    }
  };

  void Release(const std::string& e) {
    std::lock_guard lock(mu);
    released.insert(e);
    cv.notify_all();
  }
  WebSocketDialFunc Func() {
    return [this](const runtime::Context& ctx, const std::string& e, const Headers&,
                  runtime::Duration) -> Result<std::shared_ptr<WebSocketConn>> {
      std::unique_lock lock(mu);
      ++active;
      Active guard{this};
      if (waits[e]) {
        // Polled: a cancel callback could run after the fake is gone.
        for (int i = 0; i < 5000 && !released.count(e) && !ctx.Err() && !closing; ++i) cv.wait_for(lock, 1ms);
        saw_cancel[e] = static_cast<bool>(ctx.Err());
        // A late dial ends as if its handshake completed regardless.
        if (!fails[e] && released.count(e)) {
          made.push_back(std::make_shared<FakeConn>(clock));
          return std::shared_ptr<WebSocketConn>(made.back());
        }
        return ctx.Err() ? ctx.Err() : ex::New("dial ", e, ": timed out");
      }
      if (fails[e]) return ex::New("dial ", e, ": refused");
      made.push_back(std::make_shared<FakeConn>(clock));
      return std::shared_ptr<WebSocketConn>(made.back());
    };
  }
};

TEST(Race, FirstToConnectWinsAndTheOthersAreCancelled) {
  RaceDials d;
  d.waits["slow"] = true;
  auto r = RaceWebSocketConnect(runtime::Background(), d.Func(), {"slow", "fast"}, {0, 1}, {}, 2s);
  ASSERT_TRUE(r.Ok()) << r.Err().Text();
  EXPECT_EQ(r->idx, 1u);
  std::lock_guard lock(d.mu);
  EXPECT_TRUE(d.saw_cancel["slow"]);
  ASSERT_EQ(d.made.size(), 1u);
  EXPECT_FALSE(d.made[0]->Closed());
}

TEST(Race, ALateConnectionIsClosed) {
  RaceDials d;
  d.waits["late"] = true;
  std::string late = "late";
  // The late dial completes just as it learns of the winner.
  auto dial = d.Func();
  WebSocketDialFunc wrapped = [&](const runtime::Context& ctx, const std::string& e, const Headers& h,
                                  runtime::Duration t) {
    if (e == late) {
      auto stop = runtime::AfterFunc(ctx, [&] { d.Release(late); });
      auto r = dial(runtime::Background(), e, h, t);
      stop();
      return r;
    }
    return dial(ctx, e, h, t);
  };
  auto r = RaceWebSocketConnect(runtime::Background(), wrapped, {"late", "win"}, {0, 1}, {}, 2s);
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(r->idx, 1u);
  std::lock_guard lock(d.mu);
  ASSERT_EQ(d.made.size(), 2u);
  EXPECT_FALSE(d.made[0]->Closed());  // the winner, made first
  EXPECT_TRUE(d.made[1]->Closed());
}

TEST(Race, Errors) {
  RaceDials d;
  d.fails = {{"a", true}, {"b", true}};
  EXPECT_EQ(RaceWebSocketConnect(runtime::Background(), d.Func(), {"a"}, {}, {}, 2s).Err().Text(),
            "no endpoints to race");
  EXPECT_EQ(RaceWebSocketConnect(runtime::Background(), d.Func(), {"a", "b"}, {0}, {}, 2s).Err().Text(),
            "dial a: refused");
  auto r = RaceWebSocketConnect(runtime::Background(), d.Func(), {"a", "b"}, {0, 1}, {}, 2s);
  ASSERT_FALSE(r.Ok());
  EXPECT_TRUE(r.Err().Text() == "dial a: refused" || r.Err().Text() == "dial b: refused");
  WebSocketDialFunc nothing = [](const runtime::Context&, const std::string&, const Headers&, runtime::Duration) {
    return Result<std::shared_ptr<WebSocketConn>>(std::shared_ptr<WebSocketConn>());
  };
  EXPECT_EQ(RaceWebSocketConnect(runtime::Background(), nothing, {"a", "b"}, {0, 1}, {}, 2s).Err().Text(),
            "websocket parallel race failed");
}

TEST(Dialing, FirstPublicIPv4) {
  using common::netip::Addr;
  auto parse = [](std::vector<std::string> texts) {
    std::vector<Addr> out;
    for (const auto& t : texts) out.push_back(common::metadata::ParseAddr(t));
    return out;
  };
  struct Case {
    std::vector<std::string> in;
    std::string want;  // empty: none
  };
  const Case cases[] = {
      {{"10.1.2.3", "198.51.100.7"}, "198.51.100.7"},
      {{"172.16.0.1", "192.168.1.1", "127.0.0.1", "0.0.0.0"}, ""},
      {{"2001:db8::1", "::ffff:203.0.113.5"}, "203.0.113.5"},
      {{"169.254.1.1"}, "169.254.1.1"},
      {{"100.64.0.1"}, "100.64.0.1"},
      {{"172.32.0.1"}, "172.32.0.1"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    auto got = FirstPublicIPv4(parse(c.in));
    EXPECT_EQ(got ? got->String() : "", c.want);
  }
}

// Which dialer an address takes: scripted interface dialer, DNS router and
// bound system dialer record what they were asked.
TEST(Dialing, DialViaChoosesTheDialer) {
  std::vector<std::string> calls;
  std::map<std::string, std::vector<std::string>> answers = {
      {"mixed.test", {"192.168.7.7", "198.51.100.20"}},
      {"private.test", {"10.0.0.1"}},
  };
  ServerDialing d;
  d.dialer_for = [&](const std::string& iface) -> Result<DialFunc> {
    if (iface == "bad0") return ex::New("no interface bad0");
    return DialFunc([&, iface](const runtime::Context&, const std::string& a) -> Result<ConnPtr> {
      calls.push_back("engine " + iface + " " + a);
      return ex::New("stop");
    });
  };
  d.lookup_ipv4 = [&](const runtime::Context&, const std::string& name) -> Result<std::vector<common::netip::Addr>> {
    auto it = answers.find(name);
    if (it == answers.end()) return ex::New("no answer");
    std::vector<common::netip::Addr> out;
    for (const auto& t : it->second) out.push_back(common::metadata::ParseAddr(t));
    return out;
  };
  d.os_dial = [&](const runtime::Context&, const std::string& iface, const std::string& a) -> Result<ConnPtr> {
    calls.push_back("os " + iface + " " + a);
    return ex::New("stop");
  };
  auto ctx = runtime::Background();
  EXPECT_EQ(DialVia(ctx, d, "eth0", "mixed.test:443").Err().Text(), "stop");
  EXPECT_EQ(DialVia(ctx, d, "eth0", "203.0.113.9:8443").Err().Text(), "stop");
  EXPECT_EQ(DialVia(ctx, d, "eth0", "silent.test:443").Err().Text(), "stop");
  EXPECT_EQ(DialVia(ctx, d, "eth0", "private.test:443").Err().Text(), "no valid IP addresses found for private.test");
  EXPECT_EQ(DialVia(ctx, d, "bad0", "mixed.test:443").Err().Text(), "no interface bad0");
  EXPECT_EQ(calls, (std::vector<std::string>{"engine eth0 198.51.100.20:443", "engine eth0 203.0.113.9:8443",
                                              "os eth0 silent.test:443"}));
  // Local addresses and an empty interface take the system dialer, unbound:
  // a closed loopback port answers at once.
  calls.clear();
  auto listener = common::socket::ListenTCP(*common::socket::Address::Parse("127.0.0.1", 0));
  ASSERT_TRUE(listener.Ok());
  std::string local = "127.0.0.1:" + std::to_string((*listener)->LocalAddress().Port());
  auto conn = DialVia(ctx, d, "eth0", local);
  ASSERT_TRUE(conn.Ok()) << conn.Err().Text();
  (void)(*conn)->Close();
  EXPECT_TRUE(calls.empty());
}

TEST(Dialing, ProxyFromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string endpoint;
    std::string want;  // proxy address, "" none, "error" an error
    std::string auth = {};
    std::string error = {};  // the error's text, when one is wanted
  };
  const Case cases[] = {
      {{{"HTTPS_PROXY", "http://127.0.0.1:8888"}}, "coord.example", "127.0.0.1:8888"},
      {{{"https_proxy", "proxy.lan:3128"}}, "coord.example:8443", "proxy.lan:3128"},
      {{{"HTTPS_PROXY", "http://u:p@proxy.lan"}}, "coord.example", "proxy.lan:80", "Basic dTpw"},
      {{{"HTTP_PROXY", "http://127.0.0.1:8888"}}, "coord.example", ""},
      {{{"HTTPS_PROXY", "http://127.0.0.1:8888"}}, "localhost:8080", ""},
      {{{"HTTPS_PROXY", "http://127.0.0.1:8888"}, {"NO_PROXY", "other.test, .example"}}, "coord.example", ""},
      {{{"HTTPS_PROXY", "http://127.0.0.1:8888"}, {"NO_PROXY", "example"}}, "coord.example", ""},
      {{{"HTTPS_PROXY", "http://127.0.0.1:8888"}, {"NO_PROXY", "notexample"}}, "coord.example", "127.0.0.1:8888"},
      {{{"HTTPS_PROXY", "http://127.0.0.1:8888"}, {"NO_PROXY", "coord.example:8443"}}, "coord.example", "127.0.0.1:8888"},
      {{{"HTTPS_PROXY", "http://127.0.0.1:8888"}, {"NO_PROXY", "coord.example:443"}}, "coord.example", ""},
      {{{"HTTPS_PROXY", "http://127.0.0.1:8888"}, {"no_proxy", "*"}}, "coord.example", ""},
      {{{"HTTPS_PROXY", "http://127.0.0.1:8888"}, {"NO_PROXY", ":443,.,  ,"}}, "coord.example", "127.0.0.1:8888"},
      {{{"HTTPS_PROXY", "socks5://127.0.0.1:1080"}}, "coord.example", "error"},
      // The user name and password stay out of the error.
      {{{"HTTPS_PROXY", "socks5://alice:s3cret@127.0.0.1:1080"}},
       "coord.example",
       "error",
       "",
       "proxy socks5://127.0.0.1:1080: only http:// proxies are supported"},
      {{{"HTTPS_PROXY", "http://alice:s3cret@"}}, "coord.example", "error", "", "proxy http://: no host"},
      {{}, "coord.example", ""},
  };
  for (const auto& c : cases) {
    GetEnvFunc env = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    auto r = ProxyForEndpoint(c.endpoint, env);
    std::string got = !r.Ok() ? "error" : (*r ? (*r)->address : "");
    EXPECT_EQ(got, c.want) << c.endpoint;
    if (r.Ok() && *r) {
      EXPECT_EQ((*r)->authorization, c.auth);
    }
    if (!r.Ok() && !c.error.empty()) EXPECT_EQ(r.Err().Text(), c.error);
  }
}

// A coordinator without a server: its HTTP sync is scripted per endpoint.
struct HTTPFixture {
  runtime::FakeClock clock;
  runtime::Context ctx;
  runtime::CancelFunc cancel;
  std::mutex mu;
  std::set<size_t> dead;
  std::vector<std::vector<size_t>> tried;  // per exchange
  std::vector<std::string> journal;         // "sync", "account", "flush" in order
  std::shared_ptr<Lines> lines = std::make_shared<Lines>();
  std::shared_ptr<Coordinator> c;

  void Note(const char* what) {
    std::lock_guard lock(mu);
    journal.push_back(what);
  }
  std::vector<std::string> Journal() {
    std::lock_guard lock(mu);
    return journal;
  }

  explicit HTTPFixture(std::vector<std::string> endpoints, bool allow_local = false) {
    CoordinatorOptions o;
    o.clock = &clock;
    o.startup_out = nullptr;
    o.hardware_root = "/nonexistent";
    o.logger = lines;
    o.allow_local_endpoints = allow_local;
    // Every envelope is answered with success by a living endpoint.
    o.http_sync = [this](const runtime::Context&, const SyncOrder& order, const data::CMSMessage& m,
                         const Headers&) -> Result<SyncResult> {
      std::lock_guard lock(mu);
      journal.push_back("sync");
      auto& t = tried.emplace_back();
      size_t n = order.endpoints.size();
      for (size_t k = 0; k < (order.pinned ? 1 : n); ++k) {
        size_t i = (order.next + k) % n;
        t.push_back(i);
        if (dead.count(i)) continue;
        auto a = fakes::AnswerTo(m, static_cast<data::ServerMessage>(static_cast<int>(m.type())));
        return SyncResult{std::make_shared<const data::SMCMessage>(a), i};
      }
      return ex::Cause(ex::New("dead"), "http sync failed");
    };
    o.api_exchange = fakes::NoJSONInterface();
    o.poll_account = [this] { Note("account"); };
    o.flush_offline_queue = [this] { Note("flush"); };
    std::tie(ctx, cancel) = runtime::WithCancel(runtime::Background());
    c = Coordinator::New(ctx, o);
    c->Parts().session->AppendDiscoveredEndpoints(std::move(endpoints));
    c->Parts().session->SetToken("token");
  }
  ~HTTPFixture() {
    cancel();
    (void)c->Close();
    EXPECT_TRUE(Eventually([&] { return c->RunningTasks() == 0; }));
  }
  std::vector<size_t> Last() {
    std::lock_guard lock(mu);
    return tried.empty() ? std::vector<size_t>{} : tried.back();
  }
  Error Exchange() {
    data::CMSMessage m;
    m.set_type(data::HEARTBEAT);
    auto r = c->Parts().session->HTTPSyncFunc(m);
    return r.Ok() ? Error() : r.Err();
  }
};

TEST(Endpoints, AppendNormalisesMergesAndClearsBlocks) {
  HTTPFixture f({"https://a.example:443/x", "b.example:8443", "a.example"});
  EXPECT_EQ(f.c->Parts().session->Endpoints(), (std::vector<std::string>{"a.example", "b.example:8443"}));
  f.c->Parts().session->AppendDiscoveredEndpoints({"  c.example/", "b.example:8443"});
  EXPECT_EQ(f.c->Parts().session->Endpoints(), (std::vector<std::string>{"a.example", "b.example:8443", "c.example"}));
}

// Local endpoints would carry the token in clear and discovery is not
// authenticated: dropped unless the configuration allows them.
TEST(Endpoints, LocalOnesOnlyWhenAllowed) {
  HTTPFixture refused({"localhost:8080", "127.0.0.1", "[::1]:9", "coord.example"});
  EXPECT_EQ(refused.c->Parts().session->Endpoints(), (std::vector<std::string>{"coord.example"}));
  EXPECT_TRUE(refused.lines->Has("local coordinator endpoint dropped"));
  HTTPFixture allowed({"localhost:8080", "coord.example"}, true);
  EXPECT_EQ(allowed.c->Parts().session->Endpoints(), (std::vector<std::string>{"localhost:8080", "coord.example"}));
}

TEST(HTTPSync, RotationStoresTheEndpointThatAnswered) {
  HTTPFixture f({"e0", "e1", "e2"});
  f.dead = {0, 1};
  ASSERT_FALSE(f.Exchange());
  EXPECT_EQ(f.Last(), (std::vector<size_t>{0, 1, 2}));
  EXPECT_EQ(f.c->Parts().session->NextEndpointIndex(), 2u);
  // Now pinned to 2: a dead 2 is the only one tried.
  f.dead = {2};
  EXPECT_EQ(f.Exchange().Text(), "http sync failed: dead");
  EXPECT_EQ(f.Last(), (std::vector<size_t>{2}));
}

// In mode "http" a pinned endpoint that dies used to be kept for ever: the
// status stayed 1 and every exchange failed. It is left after one failure.
TEST(HTTPSync, APinnedEndpointThatFailsIsLeft) {
  HTTPFixture f({"e0", "e1", "e2"});
  f.c->Parts().session->SetSyncTransportMode(kTransportHTTP);
  ASSERT_FALSE(f.c->Parts().session->ConnectHTTP());
  EXPECT_EQ(f.c->Parts().session->Status().value, 1);
  EXPECT_EQ(f.c->Parts().session->NextEndpointIndex(), 0u);
  f.dead = {0};
  EXPECT_TRUE(f.Exchange());
  EXPECT_EQ(f.Last(), (std::vector<size_t>{0}));
  EXPECT_NE(f.c->Parts().session->Status().value, 1);
  EXPECT_FALSE(f.c->Parts().session->IsConnected());
  ASSERT_FALSE(f.Exchange());
  EXPECT_EQ(f.Last(), (std::vector<size_t>{0, 1}));
  EXPECT_EQ(f.c->Parts().session->NextEndpointIndex(), 1u);
  EXPECT_EQ(f.c->Parts().session->Status().value, 1);
  EXPECT_TRUE(f.c->Parts().session->IsConnected());
}

TEST(HTTPSync, PollRunsOnlyWithoutTheWebSocketLink) {
  HTTPFixture f({"e0"});
  f.c->Parts().session->SetSyncTransportMode(kTransportAuto);
  EXPECT_TRUE(f.c->Parts().session->ShouldHTTPPoll());  // no WebSocket link
  auto conn = std::make_shared<FakeConn>(f.clock);
  f.c->Parts().handler->SetConnection(conn);
  EXPECT_FALSE(f.c->Parts().session->ShouldHTTPPoll());
  f.c->Parts().session->SetHTTPPolling(true);
  EXPECT_TRUE(f.c->Parts().session->ShouldHTTPPoll());
  f.c->Parts().session->SetHTTPPolling(false);
  f.c->Parts().session->SetSyncTransportMode(kTransportHTTP);
  EXPECT_TRUE(f.c->Parts().session->ShouldHTTPPoll());
  f.c->Parts().session->SetSyncTransportMode(kTransportWebSocket);
  f.c->Parts().handler->SetConnection(nullptr);
  EXPECT_TRUE(f.c->Parts().session->ShouldHTTPPoll());

  // One pass polls the account, then asks for the catalogue kinds in order,
  // over HTTP with the link down.
  f.c->Parts().session->SetSyncTransportMode(kTransportAuto);
  (void)f.c->Start({2});
  ASSERT_FALSE(f.c->Parts().data_sync->PollBroadcastUpdates());
  std::vector<std::string> pass = {"account"};
  pass.insert(pass.end(), 8, "sync");
  EXPECT_EQ(f.Journal(), pass);
  // The loop ticks on the clock, and flushes the offline queue after its pass.
  size_t timers = f.clock.PendingTimers();
  f.c->Parts().data_sync->StartHTTPUpdateLoop(0s);
  ASSERT_TRUE(Eventually([&] { return f.clock.PendingTimers() > timers; }));
  f.clock.Advance(30s);
  ASSERT_TRUE(Eventually([&] { return f.Journal().size() == 2 * pass.size() + 1; }));
  auto twice = pass;
  twice.insert(twice.end(), pass.begin(), pass.end());
  twice.push_back("flush");
  EXPECT_EQ(f.Journal(), twice);
}

// The HTTP connect turns the status to connected, whose handler flushes the
// offline queue on a task of its own.
TEST(HTTPSync, ConnectFlushesTheOfflineQueue) {
  HTTPFixture f({"e0"});
  f.c->Parts().session->SetSyncTransportMode(kTransportHTTP);
  (void)f.c->Start({1});
  (void)f.c->Start({2});
  ASSERT_FALSE(f.c->Parts().session->ConnectHTTP());
  // The status handler's background sync may add syncs after the flush.
  EXPECT_TRUE(Eventually([&] {
    auto j = f.Journal();
    return std::count(j.begin(), j.end(), "flush") > 0;
  }));
  auto j = f.Journal();
  EXPECT_EQ(std::count(j.begin(), j.end(), "flush"), 1);
  EXPECT_EQ(std::count(j.begin(), j.end(), "account"), 0);
}

// A request on an HTTP link that is up while a connect attempt still runs
// is the link's: the attempt's end (here its HTTP fallback connecting) must
// not cut it. It used to ride the attempt's context, and its failure left
// the endpoint just pinned: the status dropped from connected right after
// the connect, and the offline queue's flush on connect found no link.
TEST(HTTPSync, ARequestOnTheLinkOutlivesTheConnectAttempt) {
  RaceDials dials;
  dials.waits["e0"] = true;
  dials.fails["e0"] = true;
  std::mutex mu;
  bool hold = false, holding = false, release = false;
  CoordinatorOptions o;
  o.clock = &dials.clock;
  o.startup_out = nullptr;
  o.hardware_root = "/nonexistent";
  o.api_exchange = fakes::NoJSONInterface();
  o.dial_websocket = dials.Func();
  o.http_sync = [&](const runtime::Context& ctx, const SyncOrder&, const data::CMSMessage& m,
                    const Headers&) -> Result<SyncResult> {
    std::unique_lock lock(mu);
    if (m.type() == data::HEARTBEAT && hold) {
      hold = false;
      holding = true;
      for (int i = 0; i < 5000 && !release && !ctx.Err(); ++i) {
        lock.unlock();
        std::this_thread::sleep_for(2ms);
        lock.lock();
      }
      holding = false;
      if (ctx.Err()) return ex::Cause(ctx.Err(), "http sync");
    }
    auto a = fakes::AnswerTo(m, static_cast<data::ServerMessage>(static_cast<int>(m.type())));
    return SyncResult{std::make_shared<const data::SMCMessage>(a), 0};
  };
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  auto c = Coordinator::New(ctx, o);
  c->Parts().session->AppendDiscoveredEndpoints({"e0"});
  c->Parts().session->SetToken("token");
  data::CMSMessage beat;
  beat.set_type(data::HEARTBEAT);

  // The WebSocket dial hangs; meanwhile an exchange over HTTP pins e0.
  auto connect = std::async(std::launch::async, [&] { return c->Parts().session->Connect(); });
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(dials.mu);
    return dials.active == 1;
  }));
  ASSERT_TRUE(c->Parts().session->HTTPSyncFunc(beat).Ok());
  {
    std::lock_guard lock(mu);
    hold = true;
  }
  auto held = std::async(std::launch::async, [&] { return c->Parts().session->HTTPSyncFunc(beat); });
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return holding;
  }));
  // The dial fails, the attempt connects over HTTP and ends.
  dials.Release("e0");
  ASSERT_EQ(connect.wait_for(10s), std::future_status::ready);
  Error err = connect.get();
  EXPECT_FALSE(err) << err.Text();
  {
    std::lock_guard lock(mu);
    release = true;
  }
  auto r = held.get();
  EXPECT_TRUE(r.Ok()) << r.Err().Text();
  EXPECT_EQ(c->Parts().session->Status().value, 1);
  EXPECT_TRUE(c->Parts().session->CanSyncWithServer());
  cancel();
  (void)c->Close();
  EXPECT_TRUE(Eventually([&] { return c->RunningTasks() == 0; }));
}

TEST(HTTPSync, PollNeedsTokenAndEndpoints) {
  HTTPFixture f({});
  EXPECT_FALSE(f.c->Parts().data_sync->PollBroadcastUpdates());
  std::lock_guard lock(f.mu);
  EXPECT_TRUE(f.tried.empty());
}

// Five endpoints whose WebSocket handshake never completes, mode "auto":
// four are raced and time out together after 2 s, the fifth alone after 2 s
// more, and the HTTP connect begins at about 4 s.
TEST(Race, HangingEndpointsFallBackToHTTPAfterFourSeconds) {
  runtime::FakeClock clock;
  std::mutex mu;
  std::vector<std::pair<std::string, runtime::MonoTime>> dials;
  std::optional<runtime::MonoTime> first_http;
  std::atomic<int> waiting{0};
  CoordinatorOptions o;
  o.clock = &clock;
  o.startup_out = nullptr;
  o.api_exchange = fakes::NoJSONInterface();
  o.hardware_root = "/nonexistent";
  o.dial_websocket = [&](const runtime::Context& ctx, const std::string& e, const Headers&,
                         runtime::Duration timeout) -> Result<std::shared_ptr<WebSocketConn>> {
    {
      std::lock_guard lock(mu);
      dials.emplace_back(e, clock.Now());
    }
    auto [hs, cancel] = runtime::WithTimeout(ctx, timeout, &clock);
    runtime::SignalCase done(hs.Done());
    ++waiting;
    runtime::Select({&done});
    --waiting;
    cancel();
    return ex::New("dial ", e, ": i/o timeout");
  };
  o.http_sync = [&](const runtime::Context&, const SyncOrder&, const data::CMSMessage& m,
                    const Headers&) -> Result<SyncResult> {
    {
      std::lock_guard lock(mu);
      if (!first_http) first_http = clock.Now();
    }
    auto a = fakes::AnswerTo(m, static_cast<data::ServerMessage>(static_cast<int>(m.type())));
    return SyncResult{std::make_shared<const data::SMCMessage>(a), 0};
  };
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  auto c = Coordinator::New(ctx, o);
  c->Parts().session->AppendDiscoveredEndpoints({"e0", "e1", "e2", "e3", "e4"});
  c->Parts().session->SetToken("token");
  auto t0 = clock.Now();
  auto connect = std::async(std::launch::async, [&] { return c->Parts().session->Connect(); });
  auto dialed = [&] {
    std::lock_guard lock(mu);
    return dials.size();
  };
  auto http_began = [&] {
    std::lock_guard lock(mu);
    return first_http.has_value();
  };
  // The clock moves only while every dial waits on it.
  ASSERT_TRUE(Eventually([&] { return waiting == 4; }));
  clock.Advance(2s);
  ASSERT_TRUE(Eventually([&] { return dialed() == 5 && waiting == 1; }));
  clock.Advance(2s);
  ASSERT_TRUE(Eventually(http_began));
  EXPECT_EQ(connect.wait_for(10s), std::future_status::ready);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(dials.size(), 5u);
    std::set<std::string> raced;
    for (int i = 0; i < 4; ++i) {
      raced.insert(dials[i].first);
      EXPECT_EQ(dials[i].second, t0);
    }
    EXPECT_EQ(raced, (std::set<std::string>{"e0", "e1", "e2", "e3"}));
    EXPECT_EQ(dials[4].first, "e4");
    EXPECT_EQ(dials[4].second - t0, 2s);
    EXPECT_EQ(*first_http - t0, 4s);
  }
  cancel();
  (void)c->Close();
  EXPECT_TRUE(Eventually([&] { return c->RunningTasks() == 0; }));
}

// Interface choice over a fake network manager: two uplinks in the finder,
// the system default set on the fake monitor.
struct IfaceFixture {
  runtime::FakeClock clock;
  runtime::Context ctx;
  runtime::CancelFunc cancel;
  std::shared_ptr<dialer::testing::FakeNetworkManager> network =
      std::make_shared<dialer::testing::FakeNetworkManager>();
  std::mutex mu;
  std::string configured;
  std::string override_name;
  bool capture = false;
  std::vector<adapter::DefaultInterfaceFallback> fallbacks;
  std::shared_ptr<Lines> lines = std::make_shared<Lines>();
  std::shared_ptr<Coordinator> c;

  static control::Interface Up(std::string name, int index) {
    control::Interface i;
    i.Name = std::move(name);
    i.Index = index;
    i.Flags = control::kFlagUp | control::kFlagRunning;
    return i;
  }

  IfaceFixture() {
    std::dynamic_pointer_cast<control::DefaultInterfaceFinder>(network->finder)
        ->UpdateInterfaces({Up("eth0", 2), Up("wlan0", 3)});
    CoordinatorOptions o;
    o.clock = &clock;
    o.startup_out = nullptr;
    o.hardware_root = "/nonexistent";
    o.logger = lines;
    o.network = network;
    o.configured_default_interface = [this] {
      std::lock_guard lock(mu);
      return configured;
    };
    o.set_default_interface_override = [this](std::string name) {
      std::lock_guard lock(mu);
      bool changed = name != override_name;
      override_name = std::move(name);
      return changed;
    };
    o.tun_capture = [this] {
      std::lock_guard lock(mu);
      return capture;
    };
    std::tie(ctx, cancel) = runtime::WithCancel(runtime::Background());
    c = Coordinator::New(ctx, o);
    c->Messages().Listen([this](std::string_view event, const std::any& value) {
      if (event != "default-interface-fallback") return;
      std::lock_guard lock(mu);
      fallbacks.push_back(std::any_cast<adapter::DefaultInterfaceFallback>(value));
    });
  }
  ~IfaceFixture() {
    cancel();
    (void)c->Close();
    EXPECT_TRUE(Eventually([&] { return c->RunningTasks() == 0; }));
  }
  void SetMonitored(const std::string& name, int index) {
    std::lock_guard lock(network->monitor->mu);
    network->monitor->current = std::make_shared<const control::Interface>(Up(name, index));
  }
  void SystemDefault(const std::string& name, int index) {
    SetMonitored(name, index);
    c->Parts().interfaces->SetDefaultInterface(Up(name, index));
  }
  void Verified(std::vector<std::string> v4) {
    std::vector<control::Interface> list;
    for (const auto& n : v4) list.push_back(Up(n, n == "eth0" ? 2 : 3));
    c->Parts().interfaces->SetAvailableInterfaces(list, {});
  }
  std::string Override() {
    std::lock_guard lock(mu);
    return override_name;
  }
  size_t Fallbacks() {
    std::lock_guard lock(mu);
    return fallbacks.size();
  }
};

TEST(InterfaceChoice, OptimizeProgressAndInterfaceNames) {
  IfaceFixture f;
  using V = std::vector<std::string>;
  EXPECT_EQ(f.c->Parts().interfaces->OptimizeInterfaceNames(), V{"Default"});
  EXPECT_EQ(f.c->Parts().interfaces->PathPingInterfaceNames(), V{""});
  f.Verified({"eth0", "wlan0"});
  EXPECT_EQ(f.c->Parts().interfaces->OptimizeInterfaceNames(), (V{"eth0", "wlan0"}));
  EXPECT_EQ(f.c->Parts().interfaces->PathPingInterfaceNames(), (V{"eth0", "wlan0"}));

  EXPECT_EQ(f.c->Runs().GetOptimize(), nullptr);
  markOptimizePending(f.c->Parts());
  auto pending = f.c->Runs().GetOptimize();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->phase(), "probe");
  EXPECT_EQ(pending->progress(), 0);
  clearOptimizePending(f.c->Parts());
  EXPECT_EQ(f.c->Runs().GetOptimize(), nullptr);

  f.c->Parts().optimize_progress.init(20, f.c->Parts().interfaces->OptimizeInterfaceNames());
  f.c->Parts().optimize_progress.bumpProbe(10);
  EXPECT_EQ(f.c->Runs().GetOptimize()->progress(), 25);
  EXPECT_EQ(f.c->Runs().GetProgress()->interfaces_size(), 2);
  f.c->Runs().SetOptimize(nullptr);
  EXPECT_EQ(f.c->Runs().GetProgress(), nullptr);
}

TEST(InterfaceChoice, NamesFollowConfigurationHealthAndVerification) {
  IfaceFixture f;
  f.SystemDefault("eth0", 2);
  EXPECT_EQ(f.c->Parts().interfaces->BindInterfaceName(), "");  // nothing verified: do not bind
  f.Verified({"eth0", "wlan0"});
  EXPECT_EQ(f.c->Parts().interfaces->PreferredInterfaceName(), "eth0");
  f.configured = "wlan0";
  EXPECT_EQ(f.c->Parts().interfaces->PreferredInterfaceName(), "wlan0");
  EXPECT_EQ(f.c->Parts().interfaces->BindInterfaceName(), "eth0");  // the chosen default until a refresh
  f.c->Parts().interfaces->RefreshDefaultInterface();
  EXPECT_EQ(f.c->Parts().interfaces->BindInterfaceName(), "wlan0");
  auto fb = f.c->Interfaces().DefaultInterfaceFallback();
  EXPECT_FALSE(fb.Active);
  EXPECT_EQ(fb.Wanted, "wlan0");
  EXPECT_EQ(fb.Using, "wlan0");

  // The configured adapter loses its internet: the system default takes over.
  f.c->Parts().interfaces->SetInterfaceInternetDown("wlan0", true);
  EXPECT_EQ(f.c->Parts().interfaces->PreferredInterfaceName(), "eth0");
  f.c->Parts().interfaces->RefreshDefaultInterface();
  fb = f.c->Interfaces().DefaultInterfaceFallback();
  EXPECT_TRUE(fb.Active);
  EXPECT_EQ(fb.Wanted, "wlan0");
  EXPECT_EQ(fb.Using, "eth0");
  EXPECT_EQ(f.lines->Count("main adapter wlan0 has no internet; using eth0"), 1);
  f.c->Parts().interfaces->RefreshDefaultInterface();  // nothing changed: no second event
  f.c->Parts().interfaces->SetInterfaceInternetDown("wlan0", false);
  f.c->Parts().interfaces->RefreshDefaultInterface();
  EXPECT_FALSE(f.c->Interfaces().DefaultInterfaceFallback().Active);
  EXPECT_EQ(f.lines->Count("back on main adapter wlan0"), 1);
  ASSERT_TRUE(Eventually([&] { return f.Fallbacks() == 3; }));

  // Every verified interface down: the first verified one is still used.
  f.configured = "";
  f.c->Parts().interfaces->SetInterfaceInternetDown("eth0", true);
  f.c->Parts().interfaces->SetInterfaceInternetDown("wlan0", true);
  EXPECT_EQ(f.c->Parts().interfaces->FirstProbedInterfaceName(), "eth0");
  EXPECT_EQ(f.c->Parts().interfaces->PreferredInterfaceName(), "eth0");
  // An unverified configured adapter is still what is wanted.
  f.configured = "usb0";
  EXPECT_EQ(f.c->Parts().interfaces->WantedDefaultInterfaceName(), "usb0");
  EXPECT_FALSE(f.c->Parts().interfaces->InterfaceIsUsable("usb0"));
  EXPECT_TRUE(f.c->Parts().interfaces->InterfaceIsUsable("eth0"));
  EXPECT_TRUE(f.c->Parts().interfaces->LookupUsableInterface("wlan0").has_value());
}

// The default route moves from eth0 to wlan0: the link is dropped (and
// redials over wlan0), the HTTP client is rebuilt for wlan0.
TEST(InterfaceChoice, ANewDefaultRebindsTheLink) {
  IfaceFixture f;
  f.Verified({"eth0", "wlan0"});
  f.SystemDefault("eth0", 2);
  f.c->Parts().interfaces->RefreshDefaultInterface();
  auto before = f.c->Parts().session->Dialing().EnsureHTTPClient();
  EXPECT_EQ(before->iface, "eth0");
  EXPECT_EQ(f.c->Parts().session->Dialing().EnsureHTTPClient(), before);  // kept while the interface stays
  auto conn = std::make_shared<FakeConn>(f.clock);
  f.c->Parts().handler->SetConnection(conn);

  // The monitor reports wlan0: the callback sets it, and the refresh (with
  // eth0 no longer verified) picks wlan0 over the old choice.
  f.SetMonitored("wlan0", 3);
  f.Verified({"wlan0"});
  f.c->Parts().interfaces->RefreshDefaultInterface();
  EXPECT_EQ(f.c->Parts().interfaces->BindInterfaceName(), "wlan0");
  EXPECT_TRUE(conn->Closed());
  EXPECT_EQ(f.lines->Count("coordinator connection moves from eth0 to wlan0"), 1);
  EXPECT_EQ(f.c->Parts().session->Dialing().EnsureHTTPClient()->iface, "wlan0");
  EXPECT_TRUE(Eventually([&] { return f.Fallbacks() >= 2; }));
}

// A settings change of the default interface re-decides the coordinator's;
// other changes leave it.
TEST(InterfaceChoice, SettingsNamingAnotherAdapterRefresh) {
  IfaceFixture f;
  f.Verified({"eth0", "wlan0"});
  f.SystemDefault("eth0", 2);
  f.c->Parts().interfaces->RefreshDefaultInterface();
  data::ClientSettings before, after;
  before.set_theme("dark");
  after = before;
  after.set_default_interface("wlan0");
  f.configured = "wlan0";
  f.c->Parts().interfaces->ClientSettingsChanged(&before, before);
  EXPECT_EQ(f.c->Parts().interfaces->BindInterfaceName(), "eth0");
  f.c->Parts().interfaces->ClientSettingsChanged(&before, after);
  EXPECT_EQ(f.c->Parts().interfaces->BindInterfaceName(), "wlan0");
  // The same name again, or a first report of it: no new decision.
  f.configured = "";
  data::ClientSettings later = after;
  later.set_theme("light");
  f.c->Parts().interfaces->ClientSettingsChanged(&after, later);
  EXPECT_EQ(f.c->Parts().interfaces->BindInterfaceName(), "wlan0");
  f.c->Parts().interfaces->ClientSettingsChanged(nullptr, before);
  EXPECT_EQ(f.c->Parts().interfaces->BindInterfaceName(), "wlan0");
  // Cleared: the system default again.
  f.c->Parts().interfaces->ClientSettingsChanged(&after, before);
  EXPECT_EQ(f.c->Parts().interfaces->BindInterfaceName(), "eth0");
}

TEST(InternetPing, JobsPerVerifiedInterfaceAndList) {
  IfaceFixture f;
  auto ipv6_only = IfaceFixture::Up("usb0", 4);
  f.c->Parts().interfaces->SetAvailableInterfaces({IfaceFixture::Up("eth0", 2), IfaceFixture::Up("wlan0", 3)},
                                                  {IfaceFixture::Up("wlan0", 3), ipv6_only});
  auto by_name = [](std::vector<InternetPingJob> jobs) {
    std::map<std::string, std::pair<std::string, std::string>> out;
    for (auto& j : jobs) out[j.iface.Name] = {j.ipv4_target, j.ipv6_target};
    return out;
  };
  using Targets = std::map<std::string, std::pair<std::string, std::string>>;
  EXPECT_EQ(
      by_name(f.c->Parts().internet->InternetPingJobs("1.1.1.1", "2606:4700::1111")),
      (Targets{
          {"eth0", {"1.1.1.1", ""}}, {"wlan0", {"1.1.1.1", "2606:4700::1111"}}, {"usb0", {"", "2606:4700::1111"}}}));
  EXPECT_EQ(by_name(f.c->Parts().internet->InternetPingJobs("1.1.1.1", "")),
            (Targets{{"eth0", {"1.1.1.1", ""}}, {"wlan0", {"1.1.1.1", ""}}}));
  EXPECT_EQ(by_name(f.c->Parts().internet->InternetPingJobs("", "2606:4700::1111")),
            (Targets{{"wlan0", {"", "2606:4700::1111"}}, {"usb0", {"", "2606:4700::1111"}}}));
  EXPECT_TRUE(f.c->Parts().internet->InternetPingJobs("", "").empty());
}

TEST(InternetPing, MeasureTriesIPv6OnlyWithoutAnIPv4Answer) {
  runtime::FakeClock clock;
  std::mutex mu;
  std::vector<std::string> pinged;
  std::map<std::string, float> answers;
  CoordinatorOptions o;
  o.clock = &clock;
  o.startup_out = nullptr;
  o.hardware_root = "/nonexistent";
  o.ping_dns_target = [&](const std::string& target, const control::Interface&) {
    std::lock_guard lock(mu);
    pinged.push_back(target);
    return answers[target];
  };
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  auto c = Coordinator::New(ctx, o);
  auto eth0 = IfaceFixture::Up("eth0", 2);
  struct Case {
    float v4_answer, v6_answer;
    std::string v4, v6;
    float want;
    std::vector<std::string> pinged;
  };
  for (const Case& k : {Case{23, 40, "1.1.1.1", "2606:4700::1111", 23, {"1.1.1.1"}},
                        Case{0, 40, "1.1.1.1", "2606:4700::1111", 40, {"1.1.1.1", "2606:4700::1111"}},
                        Case{0, 40, "", "2606:4700::1111", 40, {"2606:4700::1111"}},
                        Case{0, 0, "1.1.1.1", "", 0, {"1.1.1.1"}}}) {
    {
      std::lock_guard lock(mu);
      pinged.clear();
      answers = {{"1.1.1.1", k.v4_answer}, {"2606:4700::1111", k.v6_answer}};
    }
    EXPECT_EQ(c->Parts().internet->MeasureInternetPing(&eth0, k.v4, k.v6), k.want) << k.v4 << " " << k.v6;
    std::lock_guard lock(mu);
    EXPECT_EQ(pinged, k.pinged);
  }
  EXPECT_EQ(c->Parts().internet->MeasureInternetPing(nullptr, "1.1.1.1", ""), 0);
  // The probe itself: nothing to ping without an address or an interface.
  EXPECT_EQ(PingDNSTarget("not an address", &eth0, nullptr), 0);
  EXPECT_EQ(PingDNSTarget("1.1.1.1", nullptr, nullptr), 0);
  cancel();
  (void)c->Close();
}

TEST(InternetPing, APokeWithinTwoSecondsStartsNoCycle) {
  runtime::FakeClock clock;
  std::atomic<int> cycles{0}, reports{0};
  CoordinatorOptions o;
  o.clock = &clock;
  o.startup_out = nullptr;
  o.hardware_root = "/nonexistent";
  o.internet_health_ping = [&] { cycles++; };
  o.report_ping_metrics = [&] {
    EXPECT_EQ(reports.load() + 1, cycles.load());  // the report follows its cycle
    reports++;
  };
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  auto c = Coordinator::New(ctx, o);
  c->Parts().internet->PokeInternetPingObserver();
  ASSERT_TRUE(Eventually([&] { return reports.load() == 1; }));
  clock.Advance(1900ms);
  c->Parts().internet->PokeInternetPingObserver();
  clock.Advance(100ms);
  c->Parts().internet->PokeInternetPingObserver();
  ASSERT_TRUE(Eventually([&] { return reports.load() == 2; }));
  EXPECT_TRUE(Eventually([&] { return c->RunningTasks() == 0; }));
  EXPECT_EQ(cycles.load(), 2);
  cancel();
  (void)c->Close();
}

TEST(InterfaceChoice, DirectOverride) {
  IfaceFixture f;
  f.Verified({"eth0", "wlan0"});
  f.SystemDefault("eth0", 2);
  f.c->Parts().interfaces->RefreshDefaultInterface();
  EXPECT_EQ(f.Override(), "");  // healthy system default, no capture
  // Capture on: the override names the default interface, even the system's.
  f.capture = true;
  f.c->Parts().interfaces->RefreshDefaultInterface();
  EXPECT_EQ(f.Override(), "eth0");
  EXPECT_EQ(f.lines->Count("direct traffic and DNS leave the virtual adapter on eth0"), 1);
  // Capture off, the system default without internet: direct traffic moves.
  f.capture = false;
  f.c->Parts().interfaces->SetInterfaceInternetDown("eth0", true);
  f.c->Parts().interfaces->RefreshDefaultInterface();
  EXPECT_EQ(f.Override(), "wlan0");
  EXPECT_EQ(f.lines->Count("direct traffic and DNS use wlan0 while eth0 has no internet"), 1);
  f.c->Parts().interfaces->SetInterfaceInternetDown("eth0", false);
  f.c->Parts().interfaces->RefreshDefaultInterface();
  EXPECT_EQ(f.Override(), "");
  EXPECT_EQ(f.lines->Count("direct traffic and DNS follow the system default adapter again"), 1);
}

Ref<data::ProfileState> State(const std::string& id, std::string def, std::vector<std::string> list) {
  auto s = std::make_shared<data::ProfileState>();
  s->set_profileid(id);
  if (!def.empty()) s->set_default_interface(def);
  for (auto& e : list) s->add_network_interfaces(std::move(e));
  return s;
}

std::vector<std::string> ListOf(const Ref<data::ProfileState>& s) {
  return {s->network_interfaces().begin(), s->network_interfaces().end()};
}

void Store(Coordinator& c, const Ref<data::ProfileState>& s) {
  data::SMCMessage m;
  m.set_type(data::CMD_USER_PROFILE_STATE);
  m.set_success(true);
  m.set_payload(s->SerializeAsString());
  ASSERT_FALSE(c.Parts().user_data->HandleUserProfileState(m));
}

// States naming interfaces that are gone are rewritten as copies swapped
// into the store: a relay session holding the old record sees it unchanged.
TEST(InterfaceChoice, ReconcilesProfileStatesByCopy) {
  IfaceFixture f;
  f.SystemDefault("eth0", 2);
  f.Verified({"eth0", "wlan0"});
  Store(*f.c, State("pa", "wlan0", {"*", "wlan0"}));
  Store(*f.c, State("pb", "eth0", {"wlan0"}));
  Store(*f.c, State("pc", "", {"eth0", "-", "*"}));
  EXPECT_FALSE(f.c->Parts().interfaces->Reconciling().ReconcileProfileDefaultInterfaces());
  EXPECT_FALSE(f.c->Parts().interfaces->Reconciling().ReconcileProfileNetworkInterfaces());

  auto held = f.c->Data().GetProfileState("pa");
  f.Verified({"eth0"});
  EXPECT_TRUE(f.c->Parts().interfaces->Reconciling().ReconcileProfileDefaultInterfaces());
  EXPECT_TRUE(f.c->Parts().interfaces->Reconciling().ReconcileProfileNetworkInterfaces());
  EXPECT_EQ(held->default_interface(), "wlan0");
  EXPECT_EQ(ListOf(held), (std::vector<std::string>{"*", "wlan0"}));
  auto pa = f.c->Data().GetProfileState("pa");
  EXPECT_EQ(pa->default_interface(), "eth0");
  EXPECT_EQ(ListOf(pa), (std::vector<std::string>{"*"}));
  EXPECT_EQ(f.c->Data().GetProfileState("pb")->default_interface(), "eth0");
  EXPECT_EQ(ListOf(f.c->Data().GetProfileState("pb")), (std::vector<std::string>{"eth0"}));  // the preferred one
  EXPECT_EQ(ListOf(f.c->Data().GetProfileState("pc")), (std::vector<std::string>{"eth0", "-", "*"}));
}

// Wi-Fi reconnecting leaves no verified interface for a moment: the
// profiles' choices used to be erased then; they are kept.
TEST(InterfaceChoice, NoVerifiedInterfaceLeavesProfilesAlone) {
  IfaceFixture f;
  f.SystemDefault("eth0", 2);
  f.Verified({"eth0", "wlan0"});
  Store(*f.c, State("pa", "wlan0", {"wlan0", "*"}));
  f.c->Parts().interfaces->SetAvailableInterfaces({}, {});
  EXPECT_FALSE(f.c->Parts().interfaces->Reconciling().ReconcileProfileDefaultInterfaces());
  EXPECT_FALSE(f.c->Parts().interfaces->Reconciling().ReconcileProfileNetworkInterfaces());
  auto pa = f.c->Data().GetProfileState("pa");
  EXPECT_EQ(pa->default_interface(), "wlan0");
  EXPECT_EQ(ListOf(pa), (std::vector<std::string>{"wlan0", "*"}));
  // Neither is the fallback record touched.
  f.c->Parts().interfaces->RefreshDefaultInterface();
  EXPECT_EQ(f.Fallbacks(), 0u);
}

}  // namespace
}  // namespace velkor::coordinator::connect_tests
