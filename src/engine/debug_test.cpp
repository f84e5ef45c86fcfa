#include "engine/debug.h"

#include <gtest/gtest.h>

#include <string>

#include "common/socket/socket.h"

namespace velkor::engine {
namespace {

using namespace std::chrono_literals;

TEST(Debug, RuntimeSettingsStayUntilChanged) {
  option::DebugOptions o;
  o.MemoryLimit = 3000000000;
  o.GCPercent = 50;
  ApplyDebugOptions(o);
  EXPECT_EQ(CurrentRuntimeSettings().SoftMemoryLimit, 2000000000u);
  ApplyDebugOptions({});
  EXPECT_EQ(CurrentRuntimeSettings().SoftMemoryLimit, 2000000000u);
  EXPECT_EQ(CurrentRuntimeSettings().GCPercent, 50);
}

// One request over a fresh connection; the whole answer.
std::string Get(const std::string& address, const std::string& request) {
  auto colon = address.rfind(':');
  auto to = common::socket::Address::Parse(address.substr(0, colon), std::stoi(address.substr(colon + 1)));
  if (!to.Ok()) return "bad address";
  auto c = common::socket::DialTCP(*to, runtime::SystemClock().Now() + 5s);
  if (!c.Ok()) return "dial: " + c.Err().Text();
  (void)(*c)->SetDeadline(runtime::SystemClock().Now() + 5s);
  (void)(*c)->Write(common::io::ConstBytes(reinterpret_cast<const uint8_t*>(request.data()), request.size()));
  std::string out;
  uint8_t buf[4096];
  for (int i = 0; i < 1000; i++) {
    auto r = (*c)->Read(buf);
    out.append(reinterpret_cast<char*>(buf), r.n);
    if (r.err || r.n == 0) break;
  }
  return out;
}

TEST(Debug, ListenerRoutes) {
  option::DebugOptions o;
  o.Listen = "127.0.0.1:0";
  ApplyDebugOptions(o);
  const std::string address = DebugListenAddress();
  ASSERT_FALSE(address.empty());

  std::string gc = Get(address, "GET /debug/gc HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(gc.substr(0, 24), "HTTP/1.1 204 No Content\r");
  EXPECT_EQ(gc.substr(gc.find("\r\n\r\n") + 4), "");

  std::string redirect = Get(address, "GET /debug/pprof HTTP/1.1\r\n\r\n");
  EXPECT_EQ(redirect.substr(0, 30), "HTTP/1.1 301 Moved Permanently");
  EXPECT_NE(redirect.find("Location: /debug/pprof/\r\n"), std::string::npos);
  EXPECT_EQ(Get(address, "GET /debug/pprof/ HTTP/1.1\r\n\r\n").substr(0, 15), "HTTP/1.1 200 OK");

  std::string memory = Get(address, "GET /debug/memory HTTP/1.1\r\n\r\n");
  std::string body = memory.substr(memory.find("\r\n\r\n") + 4);
  size_t heap = body.find("\n  \"heap\": \""), stack = body.find("\n  \"stack\": \""),
         idle = body.find("\n  \"idle\": \""), threads = body.find("\n  \"threads\": "),
         rss = body.find("\n  \"rss\": -1\n}\n");
  EXPECT_EQ(body.substr(0, 1), "{");
  EXPECT_TRUE(heap < stack && stack < idle && idle < threads && threads < rss && rss != std::string::npos) << body;

  EXPECT_EQ(Get(address, "POST /debug/gc HTTP/1.1\r\n\r\n").substr(0, 12), "HTTP/1.1 405");
  EXPECT_EQ(Get(address, "GET /other HTTP/1.1\r\n\r\n").substr(0, 12), "HTTP/1.1 404");
  EXPECT_EQ(Get(address, "nonsense\r\n\r\n").substr(0, 12), "HTTP/1.1 400");

  // The next build without an address closes it.
  ApplyDebugOptions({});
  EXPECT_TRUE(DebugListenAddress().empty());
  EXPECT_EQ(Get(address, "GET /debug/gc HTTP/1.1\r\n\r\n").substr(0, 5), "dial:");
}

// Memory figures and profiles are for the local user only.
TEST(Debug, ListenerRefusesNonLoopbackAddresses) {
  for (const char* listen : {"0.0.0.0:0", ":0", "[::]:0", "192.0.2.1:6060", "example.com:6060"}) {
    option::DebugOptions o;
    o.Listen = listen;
    ApplyDebugOptions(o);
    EXPECT_TRUE(DebugListenAddress().empty()) << listen;
  }
  option::DebugOptions o;
  o.Listen = "[::1]:0";
  ApplyDebugOptions(o);
  EXPECT_FALSE(DebugListenAddress().empty());
  o.Listen = "localhost:0";
  ApplyDebugOptions(o);
  EXPECT_EQ(DebugListenAddress().substr(0, 10), "127.0.0.1:");
  ApplyDebugOptions({});
}

}  // namespace
}  // namespace velkor::engine
