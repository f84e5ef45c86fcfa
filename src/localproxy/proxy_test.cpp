// The proxy on loopback against upstreams of our own HTTP server: the
// preflight, the header rewrite, the race, fail-over on dial errors only,
// time-outs on the context's fake clock, restarts and bodies.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <mutex>

#include "common/http/transport.h"
#include "localproxy/cors.h"
#include "localproxy/localproxy.h"
#include "localproxy/testing.h"
#include "netns/netns.h"
#include "runtime/signal.h"

namespace velkor::localproxy {
namespace {

using namespace std::chrono_literals;
namespace chttp = common::http;

// Takes the body before the headers, the reverse of the order ServerResponse is filled in, so that
// handlers with no headers of their own can leave the last argument out.
chttp::ServerResponse Answer(int status, std::string body, chttp::Headers headers = {}) {
  return chttp::ServerResponse{status, std::move(headers), std::move(body)};
}

// A headless host's page, the run's own origin.
constexpr const char* kPage = "http://127.0.0.1:41234";


// Each test builds its upstreams first, because StartProxy needs their addresses, then talks to
// the proxy through Call, curl or a bare socket. The upstreams are locals of the test body and so
// are gone before proxy_ is destroyed with the fixture.
class ProxyTest : public ::testing::Test {
 protected:
  // May be called again in one test after proxy_.Stop(). Each call picks another port, so listen_
  // has to be read after it. The ASSERT inside ends only this function: a test goes on even if the
  // start failed.
  void StartProxy(std::vector<std::string> targets, runtime::Context ctx = runtime::Context()) {
    listen_ = "127.0.0.1:" + std::to_string(testing::FreePort());
    Config c;
    // The one origin listed here. The app's own origins are accepted without being configured, as
    // the preflight cases show.
    c.Origins = {kPage};
    c.Listen = listen_;
    c.Targets = std::move(targets);
    c.Context = ctx;
    // The two versions differ by the leading "v" and travel in different headers: this one as
    // X-Version-Client, SemVer inside the User-Agent.
    c.ClientVersion = "v0.1.3-beta.15";
    c.SemVer = "0.1.3-beta.15";
    // A fixed hash of 64 characters, so that the forwarded X-Client-ID can be compared exactly.
    c.DeviceHash = [] { return std::string(64, 'a'); };
    c.IsVirtualMachine = [] { return true; };
    // Start returns an error that tests true on failure, hence ASSERT_FALSE for success.
    ASSERT_FALSE(proxy_.Start(c));
  }
  // Sends one request to the proxy and waits for the answer. When the round trip itself fails, the
  // expectation is recorded and a default response comes back, so the caller's own checks fail
  // without reading a missing value.
  chttp::ClientResponse Call(std::string method, std::string target, chttp::Headers headers = {},
                             std::string body = "") {
    chttp::Transport t;  // a fresh client: no connection shared between calls
    chttp::ClientRequest r;
    r.method = std::move(method);
    r.scheme = "http";
    r.host = listen_;
    r.target = std::move(target);
    r.headers = std::move(headers);
    r.body = std::move(body);
    // Follows from the body, so an empty POST body cannot be marked as present through Call; the
    // test of empty bodies writes to a socket instead.
    r.has_body = !r.body.empty();
    // The client gets a context of its own, so a fake clock given to the proxy does not drive the
    // client as well.
    auto res = t.RoundTrip(runtime::Context(), r);
    EXPECT_TRUE(res.Ok()) << res.Err().Text();
    return res.Ok() ? res.Value() : chttp::ClientResponse{};
  }
  // The URL of a port with no listener, where a dial fails at once instead of hanging until a
  // time-out.
  std::string Refused() { return "http://127.0.0.1:" + std::to_string(testing::FreePort()); }

  Proxy proxy_;
  std::string listen_;
};

TEST_F(ProxyTest, AnswersPreflightsItself) {
  testing::Upstream up([](chttp::ServerRequest&) { return Answer(200, "x"); });
  StartProxy({up.Base()});
  struct Case {
    std::string origin, allowed;
  } cases[] = {{kPage, kPage},
               {kAppOrigin, kAppOrigin},
               {kAppSchemeOrigin, kAppSchemeOrigin},
               {"http://localhost:5173", kAppOrigin},
               {"https://evil.example", kAppOrigin},
               {"http://localhost.evil.example", kAppOrigin}};
  for (const auto& c : cases) {
    auto r = Call("OPTIONS", "/v1/user", {{"Origin", c.origin}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(headerValue(r.headers, "Access-Control-Allow-Origin"), c.allowed);
    EXPECT_EQ(headerValue(r.headers, "Access-Control-Allow-Methods"), "GET, POST, PUT, PATCH, DELETE, OPTIONS");
    // The default list, given because these requests carry no Access-Control-Request-Headers.
    EXPECT_EQ(headerValue(r.headers, "Access-Control-Allow-Headers"),
              std::string("Content-Type, Authorization, Accept, ") + kWindowHeader + ", X-Requested-With");
    EXPECT_EQ(headerValue(r.headers, "Access-Control-Max-Age"), "86400");
    EXPECT_EQ(headerValue(r.headers, "Access-Control-Allow-Private-Network"), "true");
    // The allowed origin depends on the request's Origin, so a cache must not reuse one origin's
    // answer for another.
    EXPECT_EQ(headerValue(r.headers, "Vary"), "Origin");
  }
  // Header names the client asks for replace the default list and come back word for word.
  auto asked = Call("OPTIONS", "/", {{"Access-Control-Request-Headers", "X-One, X-Two"}});
  EXPECT_EQ(headerValue(asked.headers, "Access-Control-Allow-Headers"), "X-One, X-Two");
  // All seven preflights above were answered by the proxy alone.
  EXPECT_EQ(up.Requests(), 0);
}

// What a page of another origin tries through a real client (curl): a page
// of another site or of another local server (its "Origin", else its
// "Referer") is refused before anything reaches an upstream, a simple POST
// that needs no preflight included, and given no allowance; so is a name
// rebound to loopback; and a forged "X-Forwarded-For" never becomes the
// client's address upstream.
TEST_F(ProxyTest, OtherPagesGetNothing) {
  // The handler runs on the upstream's side while the test thread reads the vector, so both take
  // this lock.
  std::mutex mu;
  std::vector<std::string> forwarded_for;
  testing::Upstream up([&](chttp::ServerRequest& r) {
    std::lock_guard lock(mu);
    forwarded_for.push_back(r.Get("X-Forwarded-For"));
    // The wildcard would open the answer to every page if the proxy passed it on, which the header
    // checks below would notice.
    return Answer(200, "secret account data", {{"Access-Control-Allow-Origin", "*"}});
  });
  StartProxy({up.Base()});
  const std::string port = listen_.substr(listen_.rfind(':') + 1);
  // With -i curl prints the status line and headers before the body, so a plain text search covers
  // all three.
  auto curl = [&](const std::string& args) {
    return tools::netns::Out("curl -s -i --max-time 10 " + args);
  };
  int before = up.Requests();
  for (const char* origin : {"http://localhost:5173", "http://127.0.0.1:8080", "https://localhost",
                             "http://velkor.localhost:8080", "http://127.0.0.100", "https://evil.example", "null"}) {
    for (const std::string& how :
         {"-H 'Origin: " + std::string(origin) + "'",
          "-X POST -H 'Content-Type: text/plain' --data '{\"entry\":\"x\"}' -H 'Origin: " + std::string(origin) + "'",
          "-H 'Referer: " + std::string(origin) + "/page'"}) {
      // "null/page" is no URL a Referer could hold, so that combination is left out.
      if (how.find("Referer") != std::string::npos && std::string(origin) == "null") continue;
      std::string got = curl(how + " http://" + listen_ + "/v1/user");
      EXPECT_NE(got.find("403 Forbidden"), std::string::npos) << how << ": " << got;
      EXPECT_EQ(got.find("secret account data"), std::string::npos) << got;
      EXPECT_NE(got.find(std::string("Access-Control-Allow-Origin: ") + kAppOrigin + "\r\n"), std::string::npos)
          << how << ": " << got;
      EXPECT_EQ(got.find(std::string("Access-Control-Allow-Origin: ") + origin + "\r\n"), std::string::npos) << got;
    }
    // A preflight from a foreign origin still gets 200; the refusal lies in the allowed origin,
    // which names the app and not the page.
    std::string pre = curl("-X OPTIONS -H 'Origin: " + std::string(origin) + "' http://" + listen_ + "/v1/user");
    EXPECT_NE(pre.find("200 OK"), std::string::npos) << origin << ": " << pre;
    EXPECT_NE(pre.find(std::string("Access-Control-Allow-Origin: ") + kAppOrigin + "\r\n"), std::string::npos)
        << origin << ": " << pre;
  }
  // Seven origins in three ways, less the skipped one, make 20 calls, and with 7 preflights 27,
  // none of which reached the upstream.
  EXPECT_EQ(up.Requests(), before);
  // The run's own page is forwarded.
  std::string own = curl("-H 'Origin: " + std::string(kPage) + "' -H 'Referer: " + std::string(kPage) + "/#/start' http://" +
                         listen_ + "/v1/user");
  // Guards the checks above: a proxy that refused everything would pass them too.
  EXPECT_NE(own.find("secret account data"), std::string::npos) << own;
  // Taken again because the page's own call has just been counted.
  before = up.Requests();
  for (const std::string& name : {"rebound.example", "velkor.localhost", "localhost"}) {
    std::string got = curl("--resolve " + name + ":" + port + ":127.0.0.1 http://" + name + ":" + port + "/v1/user");
    EXPECT_NE(got.find("403 Forbidden"), std::string::npos) << name << ": " << got;
    EXPECT_EQ(got.find("secret account data"), std::string::npos) << got;
    // Unlike a foreign Origin, a foreign Host gets 403 even on a preflight, so the Host check has
    // to come before the preflight answer.
    std::string pre = curl("-X OPTIONS --resolve " + name + ":" + port + ":127.0.0.1 http://" + name + ":" + port + "/");
    EXPECT_NE(pre.find("403 Forbidden"), std::string::npos) << name << ": " << pre;
  }
  // "Host:" with no value makes curl leave the header out. Only the absence of the data is
  // required here, not a certain status.
  EXPECT_EQ(curl("-H 'Host:' http://" + listen_ + "/v1/user").find("secret account data"), std::string::npos);
  EXPECT_EQ(up.Requests(), before);
  std::string forged = curl("-H 'X-Forwarded-For: 203.0.113.7, 10.0.0.1' http://" + listen_ + "/v1/user");
  EXPECT_NE(forged.find("200 OK"), std::string::npos) << forged;
  // Held to the end of the test, so no further call may follow: the handler would wait for the
  // same lock.
  std::lock_guard lock(mu);
  ASSERT_FALSE(forwarded_for.empty());
  // The client's list is replaced, not extended: the upstream sees the peer address alone.
  EXPECT_EQ(forwarded_for.back(), "127.0.0.1");
  for (const auto& f : forwarded_for) EXPECT_EQ(f, "127.0.0.1");
}

// The proxy stamps what it forwards with this device's hash: another
// account of the machine gets nothing through it, not even an answer,
// while this user's own calls go on being served.
TEST_F(ProxyTest, AnotherAccountOfTheMachineIsRefused) {
  // Only root may switch to another user id, and both programs have to be installed, so the test
  // is skipped elsewhere.
  if (geteuid() != 0 || !tools::netns::Have("setpriv") || !tools::netns::Have("curl")) {
    GTEST_SKIP() << "needs root (to run a client as another user), setpriv and curl";
  }
  std::mutex mu;
  std::vector<std::string> stamped;
  testing::Upstream up([&](chttp::ServerRequest& r) {
    std::lock_guard lock(mu);
    stamped.push_back(r.Get("X-Client-ID"));
    return Answer(200, "account data");
  });
  StartProxy({up.Base()});
  // The leading space lets the URL be appended straight after the curl options.
  const std::string url = " http://" + listen_ + "/v1/user";
  auto as_other = [&](const std::string& args) {
    return tools::netns::Out("setpriv --reuid=65534 --regid=65534 --clear-groups curl -s -i --max-time 5 " + args + url);
  };
  auto own = [&] { return tools::netns::Out("curl -s -i --max-time 5" + url); };
  EXPECT_NE(own().find("account data"), std::string::npos);
  // Counted after one served call, so that whatever such a call leaves open is already part of the
  // base. Proxy and upstream both run in this process, hence getpid().
  const auto base = tools::netns::CountsOf(getpid());
  int answered = 0;
  const int tries = 40;
  for (int i = 0; i < tries; i++) {
    // Even rounds send a GET and odd ones a POST with a body, 20 of each.
    std::string got = as_other(i % 2 ? "-X POST --data x" : "");
    // Any status line counts as an answer, so even a 403 would fail the test: the connection has
    // to end without HTTP.
    answered += got.find("HTTP/") != std::string::npos;
    EXPECT_EQ(got.find("account data"), std::string::npos) << got;
  }
  std::printf("another account's calls answered: %d of %d\n", answered, tries);
  EXPECT_EQ(answered, 0);
  EXPECT_NE(own().find("account data"), std::string::npos);
  {
    // The block frees the lock before the wait for the counts below.
    std::lock_guard lock(mu);
    // One entry for each of the two own() calls, before and after the refused ones.
    EXPECT_EQ(stamped.size(), 2u) << "the other account's calls reached the upstream";
  }
  const auto after = tools::netns::AwaitCountsBack(getpid(), base, 8 << 10, 30);
  // Refused connections must not leave threads or descriptors behind, or another account could use
  // them up by calling repeatedly.
  EXPECT_LE(after.threads, base.threads);
  EXPECT_LE(after.descriptors, base.descriptors);
}

TEST_F(ProxyTest, RewritesHeadersBothWays) {
  std::mutex mu;
  chttp::ServerRequest seen;
  testing::Upstream up([&](chttp::ServerRequest& r) {
    std::lock_guard lock(mu);
    seen = r;
    // One header of each kind: the wildcard has to be replaced, Vary extended and X-Up passed
    // through untouched.
    return Answer(200, "ok", {{"Access-Control-Allow-Origin", "*"}, {"Vary", "Accept"}, {"X-Up", "1"}});
  });
  StartProxy({up.Base()});
  auto r = Call("POST", "/v1/items?page=2",
                {{"Origin", kPage},
                 {"Referer", std::string(kPage) + "/app/page?q=1"},
                 {"Content-Type", "application/json"},
                 {"Accept-Encoding", "br"}},
                "{\"a\":1}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok");
  EXPECT_EQ(headerValue(r.headers, "Access-Control-Allow-Origin"), kPage);
  // Browsers accept credentials only together with a named origin, so this goes with the exact
  // kPage above and not with "*".
  EXPECT_EQ(headerValue(r.headers, "Access-Control-Allow-Credentials"), "true");
  // "Origin" is added to the upstream's own "Accept"; overwriting the value would lose what the
  // upstream's answer varies by.
  EXPECT_EQ(headerValue(r.headers, "Vary"), "Accept, Origin");
  EXPECT_EQ(headerValue(r.headers, "X-Up"), "1");
  std::lock_guard lock(mu);
  EXPECT_EQ(seen.target, "/v1/items?page=2");
  EXPECT_EQ(seen.body, "{\"a\":1}");
  // Host, Origin and Referer all name the upstream, as if the call came from its own site. The
  // Referer also loses "/app/page?q=1", so the page's path and query stay local.
  EXPECT_EQ(seen.Get("Host"), up.Addr());
  EXPECT_EQ(seen.Get("Origin"), up.Base());
  EXPECT_EQ(seen.Get("Referer"), up.Base());
  EXPECT_EQ(seen.Get("Content-Type"), "application/json");
  EXPECT_EQ(seen.Get("User-Agent"), "Velkor-Desktop/0.1.3-beta.15");
  EXPECT_EQ(seen.Get("X-Forwarded-Host"), listen_);
  EXPECT_EQ(seen.Get("X-Forwarded-Proto"), "http");
  EXPECT_EQ(seen.Get("X-Forwarded-For"), "127.0.0.1");
  // StartProxy configures no core version, and the header is then sent as "unknown" rather than
  // left out.
  EXPECT_EQ(seen.Get("X-Version-Core"), "unknown");
  EXPECT_EQ(seen.Get("X-Version-Client"), "v0.1.3-beta.15");
  EXPECT_EQ(seen.Get("X-Client-ID"), std::string(64, 'a'));
  EXPECT_EQ(seen.Get("X-Device-Virtual"), "1");
  // Our transport asks for gzip itself in place of the front end's encoding.
  EXPECT_EQ(seen.Get("Accept-Encoding"), "gzip");
}

// A 404 counts as a good answer: it arrives at once and wins over the 200 that comes 300 ms later.
// Only 5xx answers and failed calls lose the race, as the next test shows.
TEST_F(ProxyTest, RacesIdempotentCallsAndTakesTheFirstGoodAnswer) {
  testing::Upstream slow_ok([](chttp::ServerRequest&) {
    std::this_thread::sleep_for(300ms);
    return Answer(200, "late");
  });
  testing::Upstream not_found([](chttp::ServerRequest&) { return Answer(404, "missing"); });
  StartProxy({slow_ok.Base(), not_found.Base()});
  auto r = Call("GET", "/x");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "missing");
  EXPECT_EQ(headerValue(r.headers, "Access-Control-Allow-Origin"), kAppOrigin);
}

TEST_F(ProxyTest, RaceOfFailuresGivesTheLast5xxOrAGatewayError) {
  testing::Upstream fast503([](chttp::ServerRequest&) { return Answer(503, "busy"); });
  testing::Upstream slow503([](chttp::ServerRequest&) {
    std::this_thread::sleep_for(200ms);
    return Answer(503, "later busy");
  });
  // No upstream gives a good answer, so the proxy has to wait for all of them. The 503 after 200
  // ms is the last 5xx and is returned; the refused dial has no answer to offer and does not
  // displace it.
  StartProxy({fast503.Base(), slow503.Base(), Refused()});
  auto r = Call("GET", "/x");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "later busy");
  ASSERT_FALSE(proxy_.Stop());
  // With no answer from any upstream there is nothing to pass on, so the proxy makes its own 502.
  StartProxy({Refused(), Refused()});
  auto none = Call("GET", "/x");
  EXPECT_EQ(none.status, 502);
  EXPECT_EQ(none.body, "Upstream error\n");
  EXPECT_EQ(headerValue(none.headers, "Access-Control-Allow-Origin"), kAppOrigin);
}

TEST_F(ProxyTest, PostFailsOverOnDialErrorsOnly) {
  // Echoes the body to show that the second attempt carries it whole after the first dial failed.
  testing::Upstream second([](chttp::ServerRequest& r) { return Answer(200, "second:" + r.body); });
  StartProxy({Refused(), second.Base()});
  auto r = Call("POST", "/p", {}, "body");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "second:body");
  ASSERT_FALSE(proxy_.Stop());

  // The first takes the connection and drops it without an answer.
  int port = testing::FreePort();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Listening before the proxy starts, so the dial succeeds and the failure comes only after the
  // connection is made.
  ASSERT_EQ(::listen(fd, 8), 0);
  // Serves exactly one connection. accept blocks until the proxy dials, so the join below relies
  // on the POST having reached this port.
  std::thread closer([fd] {
    int c = ::accept(fd, nullptr, nullptr);
    char buf[4096];
    (void)::read(c, buf, sizeof buf);
    ::close(c);
  });
  StartProxy({"http://127.0.0.1:" + std::to_string(port), second.Base()});
  int before = second.Requests();
  auto failed = Call("POST", "/p", {}, "body");
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.body, "Upstream error\n");
  // Once connected, the first upstream may already have acted on the POST, so sending it to the
  // second could carry it out twice.
  EXPECT_EQ(second.Requests(), before);
  closer.join();
  ::close(fd);
}

TEST_F(ProxyTest, RacesThreeFromTheCurrentUpstream) {
  // Ports of three upstreams that are not listening yet: a POST fails over
  // to the fourth and makes it current.
  std::vector<int> ports = {testing::FreePort(), testing::FreePort(), testing::FreePort()};
  testing::Upstream fourth([](chttp::ServerRequest& r) {
    // Only the GET is slow, so that both 503 answers of the race come in before this one.
    if (r.method == "GET") std::this_thread::sleep_for(200ms);
    return Answer(200, "fourth");
  });
  std::vector<std::string> targets;
  for (int p : ports) targets.push_back("http://127.0.0.1:" + std::to_string(p));
  targets.push_back(fourth.Base());
  StartProxy(targets);
  EXPECT_EQ(Call("POST", "/p", {}, "b").body, "fourth");
  // Now the three ports do listen. These upstreams were made after the POST, so their counts hold
  // the GET alone.
  std::vector<std::unique_ptr<testing::Upstream>> ups;
  for (int p : ports)
    ups.push_back(std::make_unique<testing::Upstream>([](chttp::ServerRequest&) { return Answer(503, "busy"); },
                                                      "127.0.0.1:" + std::to_string(p)));
  // The race starts at the current upstream and wraps round the list of four: 3, then 4 mod 4 = 0,
  // then 1.
  auto r = Call("GET", "/g");
  EXPECT_EQ(r.body, "fourth");  // 0 and 1 fail fast, 3 answers late
  EXPECT_EQ(ups[0]->Requests(), 1);
  EXPECT_EQ(ups[1]->Requests(), 1);
  EXPECT_EQ(ups[2]->Requests(), 0);  // the race is 3, 0 and 1
}

TEST_F(ProxyTest, SilentSingleUpstreamTimesOut) {
  runtime::FakeClock clock;
  auto ctx = runtime::WithClock(runtime::Background(), clock);
  // Shared with the handler, which blocks on it until the test fires it.
  auto release = std::make_shared<runtime::Signal>();
  testing::Upstream silent([release](chttp::ServerRequest&) {
    release->Wait();
    return Answer(200, "too late");
  });
  StartProxy({silent.Base()}, ctx);
  // Call blocks until the proxy answers, so it runs on another thread while this one moves the
  // clock.
  auto pending = std::async(std::launch::async, [this] { return Call("GET", "/slow"); });
  // Waits up to 500 times 5 ms, 2.5 s of real time, for the request to reach the upstream. Moving
  // the clock sooner could pass the limit before the call's timer has started.
  for (int i = 0; i < 500 && silent.Requests() == 0; i++) std::this_thread::sleep_for(5ms);
  clock.Advance(7s);
  // Seven seconds on the fake clock are not enough; the next step makes it eight, and the proxy
  // gives up. The 100 ms are real time, to let a premature answer show.
  EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
  clock.Advance(1s);
  auto r = pending.get();
  // Fired only after the proxy's answer is in, so "too late" cannot win, and needed so that the
  // handler can return.
  release->Fire();
  EXPECT_EQ(r.status, 504);
  EXPECT_EQ(r.body, "Velkor servers are slow to respond\n");
  EXPECT_EQ(headerValue(r.headers, "Access-Control-Allow-Origin"), kAppOrigin);
  EXPECT_FALSE(proxy_.Stop());  // before the clock it runs on goes
}

TEST_F(ProxyTest, RestartsOnlyForAnotherConfiguration) {
  testing::Upstream a([](chttp::ServerRequest&) { return Answer(200, "a"); });
  testing::Upstream b([](chttp::ServerRequest&) { return Answer(200, "b"); });
  StartProxy({a.Base()});
  // Sets only the address and targets and leaves out the origins, versions and callbacks
  // StartProxy gave; Start must still succeed and the proxy go on serving "a".
  Config same;
  same.Listen = listen_;
  same.Targets = {a.Base()};
  EXPECT_FALSE(proxy_.Start(same));
  EXPECT_TRUE(proxy_.Running());
  EXPECT_EQ(Call("GET", "/").body, "a");
  Config other = same;
  other.Targets = {b.Base()};
  // Started on the same address without a Stop, so the running proxy has to give up the port
  // before the new one takes it.
  EXPECT_FALSE(proxy_.Start(other));
  EXPECT_EQ(Call("GET", "/").body, "b");
  Config empty = same;
  empty.Targets = {};
  EXPECT_EQ(proxy_.Start(empty).Text(), "no upstream");
  // A configuration that fails does not leave the former proxy serving: it is stopped although
  // Start returned an error.
  EXPECT_FALSE(proxy_.Running());
  Config bad = same;
  bad.Targets = {"https://bad host"};
  EXPECT_EQ(proxy_.Start(bad).Text(), "parse target https://bad host: invalid URL");
}

TEST_F(ProxyTest, BodiesAreBufferedAndChecked) {
  std::mutex mu;
  std::vector<chttp::ServerRequest> seen;
  testing::Upstream up([&](chttp::ServerRequest& r) {
    std::lock_guard lock(mu);
    seen.push_back(r);
    return Answer(200, "ok");
  });
  StartProxy({up.Base()});
  // A chunked body that turns out empty, and an announced length of zero.
  std::string chunked = "POST /c HTTP/1.1\r\nHost: " + listen_ + "\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n";
  std::string zero = "POST /z HTTP/1.1\r\nHost: " + listen_ + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  // An announced body that never comes whole.
  std::string cut = "POST /cut HTTP/1.1\r\nHost: " + listen_ + "\r\nOrigin: " + kPage + "\r\nContent-Length: 10\r\n\r\nabc";
  // Writes the request byte for byte, since the framing of the body is what is tested, and returns
  // all that the proxy sends back. Closing the writing side tells the proxy that no more comes, so
  // the cut body ends at 3 of its 10 bytes instead of being waited for.
  auto raw = [this](const std::string& text) {
    auto [host, port] = chttp::SplitAuthority(listen_, "http");
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::shutdown(fd, SHUT_WR);
    std::string out;
    char buf[4096];
    // Reads until the proxy closes the connection or an error occurs, with a bound on the number
    // of reads.
    for (int i = 0; i < 100; i++) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
  };
  EXPECT_NE(raw(chunked).find("200 OK"), std::string::npos);
  EXPECT_NE(raw(zero).find("200 OK"), std::string::npos);
  std::string bad = raw(cut);
  EXPECT_NE(bad.find("400 Bad Request"), std::string::npos) << bad;
  EXPECT_NE(bad.find("Bad request body"), std::string::npos);
  // The proxy's own error names the page's origin too, or the browser would hide it from the page.
  EXPECT_NE(bad.find("Access-Control-Allow-Origin: " + std::string(kPage)), std::string::npos);
  std::lock_guard lock(mu);
  // Only /c and /z arrived: the body is read whole before anything is forwarded, so the cut
  // request never left the proxy.
  ASSERT_EQ(seen.size(), 2u);
  // Both kinds of empty body reach the upstream in the same form, as a request with no body and no
  // framing headers.
  for (const auto& r : seen) {
    EXPECT_EQ(r.Get("Content-Length"), "") << r.target;
    EXPECT_EQ(r.Get("Transfer-Encoding"), "") << r.target;
    EXPECT_FALSE(r.has_body) << r.target;
  }
}

}  // namespace
}  // namespace velkor::localproxy
