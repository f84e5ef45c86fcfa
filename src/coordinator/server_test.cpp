// The coordinator against tools/coordserver on loopback: the WebSocket link
// over our TLS, the session check, the nine sync steps, a profile of the
// served catalogue becoming its router rule, and a delete push.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <future>

#include "common/base64/base64.h"
#include "common/http/client.h"
#include "common/socket/address.h"
#include "common/socket/socket.h"
#include "coordinator/coordinator.h"
#include "coordinator/request.h"
#include "coordinator/coordserver_testing.h"
#include "coordinator/linked_testing.h"
#include "coordinator/testing.h"
#include "netns/netns.h"
#include "constant/network.h"
#include "route/rule/rule.h"
#include "route/rule/testing.h"
#include "tls/tls.h"

namespace velkor::coordinator {
namespace {

using namespace std::chrono_literals;
using fakes::Eventually;
namespace fs = std::filesystem;

using testing::CoordServer;

// A day's certificate for "coord.test", written to dir's cert.pem and key.pem.
Result<tls::CertificatePEM> WriteServerCert(const fs::path& dir) {
  fs::create_directories(dir);
  auto pem = tls::GenerateCertificate(nullptr, nullptr, {}, "coord.test",
                                      runtime::WallTime(std::chrono::system_clock::now() + 24h));
  if (!pem.Ok()) return pem.Err();
  std::ofstream(dir / "cert.pem") << pem->certificate;
  std::ofstream(dir / "key.pem") << pem->key;
  return pem;
}

std::vector<std::string> CertArgs(const fs::path& dir) {
  return {"--cert", (dir / "cert.pem").string(), "--key", (dir / "key.pem").string()};
}

TEST(CoordServerTest, ConnectSyncAndProfileRule) {
  fs::path dir = fs::temp_directory_path() / ("velkor-coordserver-" + std::to_string(getpid()));
  auto pem = WriteServerCert(dir);
  ASSERT_TRUE(pem.Ok()) << pem.Err().Text();
  CoordServer server(CertArgs(dir));
  ASSERT_NE(server.ws, 0);

  std::string rule = R"({"version":1,"rules":[{"process_name":["game.exe"],"domain_suffix":["game.example"]}]})";
  std::string rule64 = common::base64::Encode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(rule.data()), rule.size()));
  ASSERT_EQ(server.Control("POST", "/catalog",
                           R"({"titles":[{"id":"t1","enabled":true}],)"
                           R"("profiles":[{"id":"p1","title_id":"t1","flags":16384,"route_action":"route","rule":")" +
                               rule64 + R"("}],"nodes":[{"id":"n1"}],"regions":[{"tag":"eu"}]})"),
            "{}");

  std::mutex mu;
  std::map<std::string, std::shared_ptr<adapter::Rule>> router;
  CoordinatorOptions o;
  o.allow_local_endpoints = true;
  o.startup_out = nullptr;
  o.dialer.roots = {pem->certificate};
  uint16_t port = server.ws;
  o.dialer.dial = [port](const runtime::Context& ctx, const std::string&) {
    return SystemDial(ctx, "127.0.0.1:" + std::to_string(port));
  };
  fakes::SinkRulesInto(o.profile_sinks, mu, router);
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  auto c = Coordinator::New(ctx, o);
  (void)c->Start({1});
  (void)c->Start({2});
  c->Parts().session->SetSyncTransportMode(kTransportWebSocket);
  c->Parts().session->AppendDiscoveredEndpoints({"coord.test:" + std::to_string(server.ws)});
  c->Parts().session->SetToken("secret-token");
  auto ts = std::make_shared<data::TitleState>();
  ts->set_titleid("t1");
  ts->set_active(true);
  c->Parts().user_data->SetTitleState(ts);

  Error err = c->Parts().session->Connect();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(c->Parts().session->IsConnected());
  EXPECT_NE(c->Catalogue().GetNode("n1"), nullptr);
  EXPECT_NE(c->Catalogue().GetProfile("p1"), nullptr);
  ASSERT_NE(c->Parts().session->GetCredentials(), nullptr);
  EXPECT_EQ(c->Parts().session->GetCredentials()->session_id(), "session-1");
  auto has_rule = [&] {
    std::lock_guard lock(mu);
    return router.count("p1") > 0;
  };
  EXPECT_TRUE(Eventually(has_rule));

  std::string got = server.Control("GET", "/received");
  size_t at = 0;
  for (const char* step : {"UPDATE_SESSION", "UPDATE_SERVER_VERSIONS", "UPDATE_GET_REGIONS",
                           "UPDATE_GET_GEOIP_OVERRIDES", "UPDATE_GET_TITLES", "UPDATE_GET_PROFILES",
                           "UPDATE_GET_NODE_GROUPS", "UPDATE_ROUTES_DATA", "UPDATE_GET_NODES", "UPDATE_USER_DATA"}) {
    auto p = got.find(std::string("\"") + step + "\"", at);
    ASSERT_NE(p, std::string::npos) << step << " in " << got;
    at = p;
  }
  EXPECT_NE(got.find("\"SAVE_PROFILE_STATE\""), std::string::npos) << got;
  EXPECT_NE(got.find("\"os\": \"windows\""), std::string::npos) << got;
  std::string headers = server.Control("GET", "/headers");
  EXPECT_NE(headers.find("\"Authorization\": \"Bearer secret-token\""), std::string::npos) << headers;
  EXPECT_NE(headers.find("\"User-Agent\": \"Velkor-Desktop/1.0\""), std::string::npos) << headers;
  EXPECT_NE(headers.find("permessage-deflate"), std::string::npos) << headers;

  EXPECT_NE(server.Control("POST", "/push", R"({"type":"BROADCAST_PROFILE_DELETE","raw":"p1"})"), "");
  EXPECT_TRUE(Eventually([&] { return !has_rule(); }));
  EXPECT_EQ(c->Catalogue().GetProfile("p1"), nullptr);

  cancel();
  (void)c->Close();
  EXPECT_TRUE(Eventually([&] { return c->RunningTasks() == 0; }));
  fs::remove_all(dir);
}

// A CONNECT proxy on loopback: records each request line and tunnels every
// CONNECT to one loopback port. Bounded: each wait is 100 ms and everything
// ends when the proxy is destroyed.
class ConnectProxy {
 public:
  explicit ConnectProxy(uint16_t target) : target_(target) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port = ntohs(a.sin_port);
    accept_ = std::thread([this] { Accept(); });
  }
  ~ConnectProxy() {
    stop_ = true;
    if (accept_.joinable()) accept_.join();
    for (auto& t : tunnels_) t.join();
    close(fd_);
  }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  uint16_t port = 0;

 private:
  bool Wait(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 100) > 0;
  }
  void Accept() {
    while (!stop_) {
      if (!Wait(fd_)) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      tunnels_.emplace_back([this, c] { Tunnel(c); });
    }
  }
  void Tunnel(int c) {
    std::string head;
    char ch;
    while (!stop_ && head.size() < 8192 && head.find("\r\n\r\n") == std::string::npos) {
      if (!Wait(c)) continue;
      if (read(c, &ch, 1) != 1) break;
      head += ch;
    }
    {
      std::lock_guard lock(mu_);
      requests_.push_back(head.substr(0, head.find("\r\n")));
    }
    int up = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(target_);
    if (head.rfind("CONNECT ", 0) == 0 && connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      const char ok[] = "HTTP/1.1 200 Connection established\r\n\r\n";
      if (write(c, ok, sizeof ok - 1) == ssize_t(sizeof ok - 1)) {
        char buf[16384];
        bool open = true;
        while (!stop_ && open) {
          pollfd p[2] = {{c, POLLIN, 0}, {up, POLLIN, 0}};
          if (poll(p, 2, 100) <= 0) continue;
          for (int i = 0; i < 2 && open; ++i) {
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = read(p[i].fd, buf, sizeof buf);
            open = n > 0 && write(i == 0 ? up : c, buf, size_t(n)) == n;
          }
        }
      }
    }
    close(up);
    close(c);
  }

  uint16_t target_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread accept_;
  std::vector<std::thread> tunnels_;  // only the accept thread adds, joined after it
  std::mutex mu_;
  std::vector<std::string> requests_;
};

// HTTPS_PROXY carries the HTTP sync through a CONNECT tunnel (TLS inside to
// the server's name); the WebSocket dial never goes to the proxy.
TEST(CoordServerTest, HTTPSyncThroughTheProxyAndWebSocketDirect) {
  fs::path dir = fs::temp_directory_path() / ("velkor-coordproxy-" + std::to_string(getpid()));
  auto pem = WriteServerCert(dir);
  ASSERT_TRUE(pem.Ok()) << pem.Err().Text();
  CoordServer server(CertArgs(dir));
  ASSERT_NE(server.ws, 0);
  ConnectProxy proxy(server.http);
  ASSERT_NE(proxy.port, 0);
  std::string proxy_address = "127.0.0.1:" + std::to_string(proxy.port);

  CoordinatorOptions o;
  o.startup_out = nullptr;
  o.hardware_root = "/nonexistent";
  o.dialer.roots = {pem->certificate};
  std::mutex mu;
  std::vector<std::string> dialed;
  uint16_t ws = server.ws;
  // The server's name stands for loopback; the proxy's address is its own.
  o.dialer.dial = [&, ws](const runtime::Context& ctx, const std::string& address) {
    {
      std::lock_guard lock(mu);
      dialed.push_back(address);
    }
    return SystemDial(ctx, address == proxy_address ? address : "127.0.0.1:" + std::to_string(ws));
  };
  // The account load's JSON requests would take the proxy too; only the
  // link's are counted here.
  o.api_exchange = fakes::NoJSONInterface();
  o.proxy_env = [&](const char* name) -> std::optional<std::string> {
    if (std::string(name) == "HTTPS_PROXY") return "http://" + proxy_address;
    return std::nullopt;
  };
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  auto c = Coordinator::New(ctx, o);
  (void)c->Start({1});
  (void)c->Start({2});
  std::string endpoint = "coord.test:" + std::to_string(server.ws);
  c->Parts().session->AppendDiscoveredEndpoints({endpoint});
  c->Parts().session->SetToken("secret-token");

  c->Parts().session->SetSyncTransportMode(kTransportHTTP);
  Error err = c->Parts().session->ConnectHTTP();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(c->Parts().session->Status().value, 1);
  auto requests = proxy.Requests();
  ASSERT_GE(requests.size(), 10u);  // the session check and the nine steps, one tunnel each
  for (const auto& r : requests) EXPECT_EQ(r, "CONNECT " + endpoint + " HTTP/1.1");
  std::string got = server.Control("GET", "/received");
  EXPECT_NE(got.find("\"via\": \"http\""), std::string::npos) << got;

  // The background sync that status 1 starts still goes over HTTP: let it end.
  ASSERT_TRUE(Eventually([&] { return c->RunningTasks() == 0; }));
  c->Parts().session->SetSyncTransportMode(kTransportWebSocket);
  size_t before = proxy.Requests().size();
  {
    std::lock_guard lock(mu);
    dialed.clear();
  }
  err = c->Parts().session->Connect();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(c->Parts().handler->IsConnected());
  {
    std::lock_guard lock(mu);
    ASSERT_FALSE(dialed.empty());
    EXPECT_EQ(dialed.front(), endpoint);
  }
  EXPECT_EQ(proxy.Requests().size(), before);

  cancel();
  (void)c->Close();
  EXPECT_TRUE(Eventually([&] { return c->RunningTasks() == 0; }));
  fs::remove_all(dir);
}

// A free loopback port (bound and let go: the test's own server takes it next).
uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

// The link asks for TLS 1.2 or later: a server that offers only TLS 1.1
// fails the handshake; offering 1.2 it gets as far as the server's answer
// (its echo server sends each line back reversed, which is no HTTP).
TEST(CoordServerTest, TLSBelowOnePointTwoIsRefused) {
  if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl missing";
  fs::path dir = fs::temp_directory_path() / ("velkor-coordtls-" + std::to_string(getpid()));
  auto pem = WriteServerCert(dir);
  ASSERT_TRUE(pem.Ok()) << pem.Err().Text();
  for (const std::string version : {"-tls1_1", "-tls1_2"}) {
    uint16_t port = FreePort();
    ASSERT_NE(port, 0);
    // Quiet: nothing on its standard output, which the launcher closes.
    common::http::testing::ChildProcess server(
        {"/usr/bin/openssl", "s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(port), version,
         "-cipher", "DEFAULT:@SECLEVEL=0", "-cert", (dir / "cert.pem").string(), "-key",
         (dir / "key.pem").string(), "-rev"},
        0);
    ASSERT_TRUE(Eventually([&] {
      auto c = common::socket::DialTCP(common::socket::Address::Loopback4(port));
      if (c.Ok()) (void)(*c)->Close();
      return c.Ok();
    })) << version;
    LinkDialer d;
    d.roots = {pem->certificate};
    d.dial = [port](const runtime::Context& ctx, const std::string&) {
      return SystemDial(ctx, "127.0.0.1:" + std::to_string(port));
    };
    data::CMSMessage m;
    m.set_type(data::HEARTBEAT);
    auto r = HTTPSyncHost(runtime::Background(), d, "coord.test:" + std::to_string(port), m.SerializeAsString(), {});
    ASSERT_FALSE(r.Ok()) << version;
    std::string text = r.Err().Text();
    if (version == "-tls1_1") {
      EXPECT_EQ(text.find("http sync status"), std::string::npos) << text;
      EXPECT_EQ(text.find("unmarshal"), std::string::npos) << text;
      EXPECT_NE(text.find("protocol version"), std::string::npos) << text;
    } else {
      EXPECT_EQ(text.rfind("read http response", 0), 0u) << text;
    }
  }
  fs::remove_all(dir);
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Scripted answers: a session check that gets no answer times out after
// 30 s and the connect goes on (the session stays unchecked); an error
// answer to a sync step is tried five times, 1, 2, 4 and 8 s apart, and
// fails the connect.
TEST(CoordServerTest, UnansweredSessionAndErrorAnswers) {
  CoordServer server({});
  ASSERT_NE(server.ws, 0);
  ASSERT_EQ(server.Control("POST", "/script", R"({"UPDATE_SESSION":"none","UPDATE_GET_TITLES":"error:titles offline"})"),
            "{}");
  runtime::FakeClock clock;
  CoordinatorOptions o;
  o.allow_local_endpoints = true;
  o.clock = &clock;
  o.startup_out = nullptr;
  o.hardware_root = "/nonexistent";
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  auto c = Coordinator::New(ctx, o);
  std::mutex mu;
  std::vector<adapter::SyncState> states;
  c->Messages().Listen([&](std::string_view event, const std::any& value) {
    if (event != "sync-state") return;
    std::lock_guard lock(mu);
    states.push_back(std::any_cast<adapter::SyncState>(value));
  });
  // Stage 3's heartbeats keep the write deadline, and so the pings, alive
  // through the long waits.
  for (uint8_t stage : {1, 2, 3}) (void)c->Start({stage});
  c->Parts().session->SetSyncTransportMode(kTransportWebSocket);
  c->Parts().session->AppendDiscoveredEndpoints({"127.0.0.1:" + std::to_string(server.ws)});
  c->Parts().session->SetToken("t");
  auto connect = std::async(std::launch::async, [&] { return c->Parts().session->Connect(); });
  // The fake clock moves 500 ms per 50 ms of real time: slower, and a busy
  // host's dial and session write could miss their deadlines.
  for (int i = 0; i < 400 && connect.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready; ++i) {
    clock.Advance(std::chrono::milliseconds(500));
  }
  ASSERT_EQ(connect.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(connect.get().Text(), "connection to coordinator server failed after several attempts");
  EXPECT_FALSE(c->Parts().session->SessionChecked());
  EXPECT_EQ(c->Parts().session->GetCredentials(), nullptr);
  std::string got = server.Control("GET", "/received");
  EXPECT_EQ(Count(got, "\"UPDATE_SESSION\""), 1u);
  EXPECT_EQ(Count(got, "\"UPDATE_GET_TITLES\""), 5u);
  EXPECT_EQ(Count(got, "\"UPDATE_GET_NODES\""), 0u);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(states.size(), 5u);
    EXPECT_TRUE(states[4].Failed);
    EXPECT_EQ(states[4].Step, "titles");
    EXPECT_EQ(states[4].Error, "update titles: server: titles offline");
    EXPECT_EQ(states[3].Try, 4);
  }
  cancel();
  (void)c->Close();
  EXPECT_TRUE(Eventually([&] { return c->RunningTasks() == 0; }));
}

// A server that stops reading: the link is down 15 s after the last frame
// (status 0, then 2 as the reconnect begins), and 2 s on the reconnect
// brings a new connection; all on the injected clock.
TEST(CoordServerTest, SilentServerIsReconnected) {
  CoordServer server({});
  ASSERT_NE(server.ws, 0);
  runtime::FakeClock clock;
  CoordinatorOptions o;
  o.allow_local_endpoints = true;
  o.clock = &clock;
  o.startup_out = nullptr;
  o.hardware_root = "/nonexistent";
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  auto c = Coordinator::New(ctx, o);
  std::mutex mu;
  std::vector<std::pair<int64_t, runtime::MonoTime>> statuses;
  c->Messages().Listen([&](std::string_view event, const std::any& value) {
    if (event != "status") return;
    std::lock_guard lock(mu);
    statuses.emplace_back(std::any_cast<int64_t>(value), clock.Now());
  });
  (void)c->Start({1});
  (void)c->Start({2});
  c->Parts().session->SetSyncTransportMode(kTransportWebSocket);
  c->Parts().session->AppendDiscoveredEndpoints({"127.0.0.1:" + std::to_string(server.ws)});
  c->Parts().session->SetToken("t");
  Error err = c->Parts().session->Connect();
  ASSERT_FALSE(err) << err.Text();
  // Status events run on tasks of their own, in no fixed order: the
  // connect's two (2, then 1) are waited for by count.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return statuses.size() >= 2;
  }));

  ASSERT_NE(server.Control("POST", "/silent"), "");
  auto silent_at = clock.Now();
  auto seen = [&](int64_t status, size_t from) {
    std::lock_guard lock(mu);
    for (size_t i = from; i < statuses.size(); ++i) {
      if (statuses[i].first == status) return std::optional(statuses[i].second);
    }
    return std::optional<runtime::MonoTime>();
  };
  size_t before;
  {
    std::lock_guard lock(mu);
    before = statuses.size();
  }
  for (int i = 0; i < 40 && !seen(0, before); ++i) {
    clock.Advance(std::chrono::seconds(1));
    // Lets the reader and ping tasks take their turn at each step.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto down = seen(0, before);
  ASSERT_TRUE(down.has_value());
  EXPECT_GE(*down - silent_at, std::chrono::seconds(14));
  // The stamp is taken when the event reaches the listener, which may be a
  // step or two of the loop later.
  EXPECT_LE(*down - silent_at, std::chrono::seconds(18));
  EXPECT_TRUE(Eventually([&] { return seen(2, before).has_value(); }));
  for (int i = 0; i < 100 && !c->Parts().session->IsConnected(); ++i) {
    clock.Advance(std::chrono::milliseconds(100));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(Eventually([&] { return c->Parts().session->IsConnected(); }));

  cancel();
  (void)c->Close();
  EXPECT_TRUE(Eventually([&] { return c->RunningTasks() == 0; }));
}

// A coordinator on a fake clock against the server: its dials (with the
// clock's time), status events and sync states are recorded; the HTTP sync
// goes to the server's sync port.
struct Scripted {
  runtime::FakeClock clock;
  runtime::Context ctx;
  runtime::CancelFunc cancel;
  std::shared_ptr<Coordinator> c;
  std::mutex mu;
  std::vector<runtime::MonoTime> dials;
  std::vector<int64_t> statuses;
  std::vector<std::pair<adapter::SyncState, runtime::MonoTime>> states;
  std::atomic<int> dialing{0};  // the clock stands still during a real dial

  Scripted(const CoordServer& server, int64_t mode) {
    CoordinatorOptions o;
    o.allow_local_endpoints = true;
    o.clock = &clock;
    o.startup_out = nullptr;
    o.hardware_root = "/nonexistent";
    LinkDialer d;
    d.clock = &clock;
    o.dial_websocket = [this, d](const runtime::Context& ctx, const std::string& endpoint, const Headers& headers,
                                 runtime::Duration timeout) {
      {
        std::lock_guard lock(mu);
        dials.push_back(clock.Now());
      }
      ++dialing;
      auto r = DialWebSocket(ctx, d, endpoint, headers, timeout);
      --dialing;
      return r;
    };
    std::string sync = "127.0.0.1:" + std::to_string(server.http);
    o.http_sync = [d, sync](const runtime::Context& ctx, const SyncOrder&, const data::CMSMessage& m,
                            const Headers& headers) { return HTTPSync(ctx, d, SyncOrder{{sync}, 0, false}, m, headers); };
    std::tie(ctx, cancel) = runtime::WithCancel(runtime::Background());
    c = Coordinator::New(ctx, o);
    c->Messages().Listen([this](std::string_view event, const std::any& value) {
      std::lock_guard lock(mu);
      if (event == "status") statuses.push_back(std::any_cast<int64_t>(value));
      if (event == "sync-state") states.emplace_back(std::any_cast<adapter::SyncState>(value), clock.Now());
    });
    // Stage 3 without its update poll, whose requests every 30 s would join
    // the counted ones.
    for (uint8_t stage : {1, 2}) (void)c->Start({stage});
    c->Parts().data_sync->StartHeartbeatLoop(kHeartbeatPeriod);
    c->Parts().session->SetSyncTransportMode(mode);
    c->Parts().session->AppendDiscoveredEndpoints({"127.0.0.1:" + std::to_string(server.ws)});
    c->Parts().session->SetToken("t");
  }
  ~Scripted() {
    cancel();
    (void)c->Close();
    EXPECT_TRUE(Eventually([&] { return c->RunningTasks() == 0; }));
  }
  // Advances the clock in small steps until pred holds (bounded). The clock
  // runs about five times faster than real time, so an exchange with the
  // server lags it by a few steps; checks allow 250 ms.
  template <class Pred>
  bool Drive(Pred pred, int steps = 8000) {
    for (int i = 0; i < steps && !pred(); ++i) {
      if (!dialing.load()) clock.Advance(std::chrono::milliseconds(10));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
  }
  Error ConnectDriven() {
    auto connect = std::async(std::launch::async, [&] { return c->Parts().session->Connect(); });
    Drive([&] { return connect.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready; });
    return connect.wait_for(std::chrono::seconds(10)) == std::future_status::ready ? connect.get()
                                                                                   : Error(common::exceptions::New("hung"));
  }
};

// The received envelopes of a type, by the transport they came over.
std::vector<std::string> Vias(const std::string& received, const std::string& type) {
  std::vector<std::string> out;
  std::string key = "\"type\": \"" + type + "\"";
  for (size_t at = received.find(key); at != std::string::npos; at = received.find(key, at + 1)) {
    size_t via = received.find("\"via\": \"", at);
    out.push_back(received.substr(via + 8, received.find('"', via + 8) - via - 8));
  }
  return out;
}

// A data answer with success false is tried five times, 1, 2, 4 and 8 s
// apart on the clock, and fails the step and the connect; the stores keep
// nothing from it.
TEST(CoordServerTest, FailedAnswersAreRetriedOneTwoFourEightSecondsApart) {
  CoordServer server({});
  ASSERT_NE(server.ws, 0);
  ASSERT_EQ(server.Control("POST", "/script", R"({"UPDATE_GET_NODE_GROUPS":"fail"})"), "{}");
  Scripted s(server, kTransportWebSocket);
  EXPECT_EQ(s.ConnectDriven().Text(), "connection to coordinator server failed after several attempts");
  EXPECT_EQ(Count(server.Control("GET", "/received"), "\"UPDATE_GET_NODE_GROUPS\""), 5u);
  std::lock_guard lock(s.mu);
  ASSERT_EQ(s.states.size(), 5u);
  for (size_t i = 0; i + 1 < s.states.size(); ++i) {
    auto gap = s.states[i + 1].second - s.states[i].second;
    auto want = std::chrono::seconds(1 << i);
    EXPECT_GE(gap, want - 250ms) << i;
    EXPECT_LE(gap, want + 250ms) << i;
    EXPECT_EQ(s.states[i].first.Try, static_cast<int64_t>(i + 1));
  }
  EXPECT_TRUE(s.states[4].first.Failed);
  EXPECT_EQ(s.states[4].first.Error, "update node groups: failed");
  EXPECT_TRUE(s.c->Catalogue().GetNodeGroups().empty());
}

// Mode "auto": a request whose WebSocket answer is a SERVER_ERROR goes once
// more over HTTP; an HTTP answer of 204 is no answer, so that step fails
// after its five tries, and the connect falls back to HTTP, where it fails
// the same way.
TEST(CoordServerTest, AutoModeRetriesErrorAnswersOverHTTP) {
  CoordServer server({});
  ASSERT_NE(server.ws, 0);
  ASSERT_EQ(server.Control("POST", "/script",
                           R"({"UPDATE_GET_REGIONS":{"ws":"error:busy"},)"
                           R"("UPDATE_GET_TITLES":{"ws":"error:busy","http":"empty"}})"),
            "{}");
  ASSERT_EQ(server.Control("POST", "/catalog", R"({"regions":[{"tag":"eu"}]})"), "{}");
  Scripted s(server, kTransportAuto);
  EXPECT_EQ(s.ConnectDriven().Text(), "load titles: update titles: no answer");
  std::string got = server.Control("GET", "/received");
  // Over the WebSocket once, then HTTP; the fallback's sync once more.
  EXPECT_EQ(Vias(got, "UPDATE_GET_REGIONS"), (std::vector<std::string>{"ws", "http", "http"}));
  EXPECT_EQ(Count(got, "\"UPDATE_GET_TITLES\""), 15u);
  EXPECT_EQ(Vias(got, "UPDATE_GET_TITLES").front(), "ws");
  EXPECT_NE(s.c->Catalogue().GetRegions().count("eu"), 0u);
  EXPECT_FALSE(s.c->Parts().session->Initialized());
}

// Frames that are not envelopes leave the link up; a close frame 1000 from
// the server loses it (status 0, then 2), and reconnects wait 2, 2 and 4 s
// (each failed attempt in mode "websocket" adds its 1 s pause) until the
// server takes upgrades again.
TEST(CoordServerTest, BadFramesCloseAndReconnectWaits) {
  CoordServer server({});
  ASSERT_NE(server.ws, 0);
  Scripted s(server, kTransportWebSocket);
  ASSERT_FALSE(s.ConnectDriven());
  ASSERT_EQ(Count(server.Control("POST", "/frame", R"({"text":"hello"})"), "\"clients\": 1"), 1u);
  ASSERT_EQ(Count(server.Control("POST", "/frame", R"({"binary_b64":"//8A"})"), "\"clients\": 1"), 1u);
  ASSERT_NE(server.Control("POST", "/push", R"({"type":"BROADCAST_TITLE_UPDATE","record":"Title","json":{"id":"t9"}})"),
            "");
  ASSERT_TRUE(Eventually([&] { return s.c->Catalogue().GetTitle("t9") != nullptr; }));
  EXPECT_TRUE(s.c->Parts().session->IsConnected());

  size_t seen;
  {
    std::lock_guard lock(s.mu);
    seen = s.statuses.size();
    s.dials.clear();
  }
  ASSERT_EQ(server.Control("POST", "/refuse", R"({"on":true})"), "{}");
  auto lost_at = s.clock.Now();
  ASSERT_EQ(Count(server.Control("POST", "/close", R"({"code":1000,"reason":"bye"})"), "\"clients\": 1"), 1u);
  ASSERT_TRUE(Eventually([&] { return !s.c->Parts().session->IsConnected(); }));
  ASSERT_TRUE(s.Drive([&] {
    std::lock_guard lock(s.mu);
    return s.dials.size() >= 3;
  }));
  ASSERT_EQ(server.Control("POST", "/refuse", R"({"on":false})"), "{}");
  EXPECT_TRUE(s.Drive([&] { return s.c->Parts().session->IsConnected(); }));
  size_t ones = 0;
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lock(s.mu);
    ones = std::count(s.statuses.begin() + seen, s.statuses.end(), 1);
    return ones > 0;
  }));
  std::lock_guard lock(s.mu);
  // Status events run on tasks of their own: their order is not fixed.
  std::vector<int64_t> after(s.statuses.begin() + seen, s.statuses.end());
  EXPECT_NE(std::count(after.begin(), after.end(), 0), 0);
  EXPECT_NE(std::count(after.begin(), after.end(), 2), 0);
  std::vector<runtime::Duration> want = {2s, 1s + 2s, 1s + 4s};
  for (size_t i = 0; i < want.size(); ++i) {
    auto gap = s.dials[i] - (i ? s.dials[i - 1] : lost_at);
    EXPECT_GE(gap, want[i] - 250ms) << i;
    // The clock keeps moving while a woken task gets to its dial: on a busy
    // host that lateness reaches hundreds of fake milliseconds.
    EXPECT_LE(gap, want[i] + 1s) << i;
  }
}

// Answers that come after their request timed out: the request fails with
// "request timeout after 1m0s" and the answer, when it comes, goes to the
// handler of its type, for a Request and for a Fetch alike; the link stays up.
TEST(CoordServerTest, LateAnswersGoToTheHandlerOfTheirType) {
  CoordServer server({});
  ASSERT_NE(server.ws, 0);
  Scripted s(server, kTransportWebSocket);
  ASSERT_FALSE(s.ConnectDriven());
  // Five real seconds: the clock passes the 60 s time-out well before.
  ASSERT_EQ(server.Control("POST", "/script", R"({"UPDATE_GET_TITLES":"late:5"})"), "{}");
  Requests requests(s.c->Parts().handler->shared_from_this(), s.clock);
  data::UpdatePayload update;
  struct Case {
    const char* title;
    std::function<Error()> call;
  };
  std::vector<Case> cases = {
      {"t-request", [&] { return requests.Request(data::UPDATE_GET_TITLES, update); }},
      {"t-fetch",
       [&] {
         auto r = requests.Fetch(data::UPDATE_GET_TITLES, &update);
         return r.Ok() ? Error() : r.Err();
       }},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(server.Control("POST", "/catalog", std::string(R"({"titles":[{"id":")") + c.title + R"("}]})"), "{}");
    size_t sent = Count(server.Control("GET", "/received"), "\"UPDATE_GET_TITLES\"");
    auto call = std::async(std::launch::async, c.call);
    for (int i = 0; i < 500 && Count(server.Control("GET", "/received"), "\"UPDATE_GET_TITLES\"") == sent; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    // Small steps, so that pings keep the link's read deadline moving.
    for (int i = 0; i < 400 && call.wait_for(3ms) != std::future_status::ready; ++i) s.clock.Advance(200ms);
    ASSERT_EQ(call.wait_for(10s), std::future_status::ready) << c.title;
    EXPECT_EQ(call.get().Text(), "request timeout after 1m0s") << c.title;
    EXPECT_EQ(s.c->Catalogue().GetTitle(c.title), nullptr) << c.title;
    for (int i = 0; i < 1000 && s.c->Catalogue().GetTitle(c.title) == nullptr; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_NE(s.c->Catalogue().GetTitle(c.title), nullptr) << c.title;
    EXPECT_TRUE(s.c->Parts().session->IsConnected()) << c.title;
  }
}

// A burst of pushes while one type handler is held: the link goes on
// reading, so a request made meanwhile is answered and the link stays up;
// the queue keeps what it can hold, in order, and drops (counts) the rest;
// once the handler lets go everything held is handled and the tasks are back.
TEST(CoordServerTest, ABurstWhileAHandlerIsSlowLeavesTheLinkAnswering) {
  CoordServer server({});
  ASSERT_NE(server.ws, 0);
  testing::Linked linked(server);
  ASSERT_FALSE(linked.err) << linked.err.Text();
  auto& c = linked.c;
  Handler& link = (*c->Parts().handler);

  // Held by the handler too: it may outlive this test's frame on a failure.
  struct Held {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::vector<std::string> handled;
    void LetGo() {
      std::lock_guard lock(mu);
      open = true;
      cv.notify_all();
    }
    size_t Handled() {
      std::lock_guard lock(mu);
      return handled.size();
    }
  };
  auto held = std::make_shared<Held>();
  link.RegisterHandler(data::BROADCAST_NODE_UPDATE, [held](const data::SMCMessage& m) {
    std::unique_lock lock(held->mu);
    held->cv.wait(lock, [&] { return held->open; });
    held->handled.push_back(m.payload());
    return Error();
  });
  struct LetGo {
    std::shared_ptr<Held> held;
    ~LetGo() { held->LetGo(); }
  } at_end{held};
  ASSERT_TRUE(Eventually([&] { return link.RunningTasks() <= 4; }));
  const int tasks = link.RunningTasks();
  const auto base = tools::netns::CountsOf(getpid());

  const int pushes = 3 * static_cast<int>(kDispatchQueue) / 2;
  ASSERT_NE(server.Control("POST", "/push", R"({"type":"BROADCAST_NODE_UPDATE","raw":"n","count":)" +
                                                std::to_string(pushes) + "}"),
            "");
  ASSERT_TRUE(Eventually([&] { return link.Pushes().Queued() + link.Pushes().Dropped() + 1 >= size_t(pushes); }))
      << link.Pushes().Queued() << " queued, " << link.Pushes().Dropped() << " dropped";
  // This user's own request, while the handler still holds.
  data::CMSMessage info;
  info.set_type(data::GET_CLIENT_INFO);
  info.set_handle_id(GenerateRequestID());
  auto answer = link.SendRequest(info, 5s);
  const auto vias = Vias(server.Control("GET", "/received"), "GET_CLIENT_INFO");
  std::printf("request during the burst: %s over %s; %zu pushes queued, %llu dropped\n",
              answer.Ok() ? "answered" : answer.Err().Text().c_str(), vias.empty() ? "-" : vias.back().c_str(),
              link.Pushes().Queued(), static_cast<unsigned long long>(link.Pushes().Dropped()));
  ASSERT_TRUE(answer.Ok()) << answer.Err().Text();
  // Over the link itself, not the HTTP retry after a time-out.
  EXPECT_EQ(vias, std::vector<std::string>{"ws"});
  EXPECT_TRUE(c->Parts().session->IsConnected());
  EXPECT_EQ(link.Pushes().Dropped(), size_t(pushes) - kDispatchQueue - 1);

  held->LetGo();
  ASSERT_TRUE(Eventually([&] { return held->Handled() == kDispatchQueue + 1; }));
  {
    std::lock_guard lock(held->mu);
    for (size_t i = 0; i < held->handled.size(); ++i) ASSERT_EQ(held->handled[i], "n" + std::to_string(i));
  }
  EXPECT_EQ(Count(server.Control("GET", "/received"), "\"UPDATE_SESSION\""), 1u) << "the link was made again";
  EXPECT_TRUE(Eventually([&] { return link.RunningTasks() <= tasks && link.Pushes().Queued() == 0; }));
  const auto after = tools::netns::AwaitCountsBack(getpid(), base, 32 << 10, 30);
  EXPECT_LE(after.threads, base.threads);
  EXPECT_LE(after.descriptors, base.descriptors);

}

// The engine's network manager naming each interface's kind.
class KindedInterfaces : public route::rule::testing::FakeNetworkManager {
 public:
  std::vector<adapter::NetworkInterface> NetworkInterfaces() override {
    std::vector<adapter::NetworkInterface> out;
    for (auto [name, type] : {std::pair{"eth9", constant::InterfaceTypeEthernet},
                              std::pair{"wlan9", constant::InterfaceTypeWIFI}}) {
      adapter::NetworkInterface i;
      i.Name = name;
      i.Index = static_cast<int>(out.size()) + 2;
      i.Type = type;
      out.push_back(i);
    }
    return out;
  }
};

// A client-info request through an uplink names that uplink's network kind
// as the engine's network manager gives it; one it does not list is unknown.
TEST(CoordServerTest, ClientInfoRequestsCarryTheUplinksNetworkKind) {
  fs::path dir = fs::temp_directory_path() / ("velkor-coordkind-" + std::to_string(getpid()));
  auto pem = WriteServerCert(dir);
  ASSERT_TRUE(pem.Ok()) << pem.Err().Text();
  CoordServer server(CertArgs(dir));
  ASSERT_NE(server.http, 0);

  auto network = std::make_shared<KindedInterfaces>();
  CoordinatorOptions o;
  o.startup_out = nullptr;
  o.hardware_root = "/nonexistent";
  o.allow_local_endpoints = true;
  o.api_exchange = fakes::NoJSONInterface();
  o.dialer.roots = {pem->certificate};
  o.network = network;
  uint16_t port = server.http;
  o.dialer.dial = [port](const runtime::Context& ctx, const std::string&) {
    return SystemDial(ctx, "127.0.0.1:" + std::to_string(port));
  };
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  auto c = Coordinator::New(ctx, o);
  c->Parts().session->AppendDiscoveredEndpoints({"coord.test:" + std::to_string(port)});
  c->Parts().session->SetToken("t");
  for (const char* iface : {"eth9", "wlan9", "usb9"}) {
    auto info = FetchClientInfoVia(c->Parts(), iface);
    ASSERT_TRUE(info.Ok()) << iface << ": " << info.Err().Text();
    EXPECT_EQ((*info)->ip(), "127.0.0.1");
  }
  std::string got = server.Control("GET", "/received");
  std::vector<std::string> kinds;
  for (size_t at = got.find("\"GET_CLIENT_INFO\""); at != std::string::npos;
       at = got.find("\"GET_CLIENT_INFO\"", at + 1)) {
    size_t next = got.find("\"type\"", at + 1);
    std::string entry = got.substr(at, next == std::string::npos ? std::string::npos : next - at);
    size_t k = entry.find("STATS_NETWORK_KIND_");
    kinds.push_back(k == std::string::npos ? "none" : entry.substr(k, entry.find('"', k) - k));
  }
  // Proto3 leaves the unknown kind (zero) out of the recorded payload.
  EXPECT_EQ(kinds, (std::vector<std::string>{"STATS_NETWORK_KIND_ETHERNET", "STATS_NETWORK_KIND_WIFI", "none"}))
      << got;
  cancel();
  (void)c->Close();
  EXPECT_TRUE(Eventually([&] { return c->RunningTasks() == 0; }));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velkor::coordinator
