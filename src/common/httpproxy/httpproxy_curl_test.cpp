// curl as the client of our HTTP proxy handshake, through the test accept
// loop that carries each routed stream directly: plain forwarding, CONNECT
// to a plain origin and, with TLS, to openssl s_server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "harness.h"
#include "process.h"

namespace velkor::common::httpproxy {
namespace {

using tools::proxyharness::ChildProcess;
using tools::proxyharness::Kind;
using tools::proxyharness::OriginServer;
using tools::proxyharness::ProxyServer;
using tools::proxyharness::RunCommand;

// The body goes to stdout and -w adds a blank and the status code, so a good fetch reads
// "origin:/p 200" and a refusal with an empty body " 407". Error text goes to /dev/null to keep
// the compared output exact, and --max-time stops a stuck handshake from hanging the test.
std::string Curl(const std::string& args) {
  return "curl -sS --max-time 10 -o - -w ' %{http_code}' " + args + " 2>/dev/null";
}

TEST(HttpCurl, ForwardAndConnect) {
  if (!tools::proxyharness::HaveProgram("curl")) GTEST_SKIP() << "curl is missing";
  OriginServer origin;
  std::string url = "http://127.0.0.1:" + std::to_string(origin.Port()) + "/p";
  struct Case {
    bool users;
    std::string args;
    std::string want;
    // User and host the proxy must have routed, without the port; "-" stands for no user, and
    // empty means nothing may be routed.
    std::string routed;
  } cases[] = {
      {false, "", "origin:/p 200", "-@127.0.0.1"},
      {false, "-p", "origin:/p 200", "-@127.0.0.1"},
      {true, "-U user:pass", "origin:/p 200", "user@127.0.0.1"},
      {true, "-p -U user:pass", "origin:/p 200", "user@127.0.0.1"},
      {true, "-U user:nope", " 407", ""},
      {true, "", " 407", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // A new proxy for each case keeps Routed() free of earlier entries; a null authenticator lets
    // requests in without credentials.
    ProxyServer proxy(Kind::kHttp, c.users ? auth::NewAuthenticator({{"user", "pass"}}) : nullptr);
    auto r = RunCommand(Curl("-x http://127.0.0.1:" + std::to_string(proxy.Port()) + " " + c.args + " " + url));
    EXPECT_EQ(r.output, c.want);
    if (c.routed.empty()) {
      EXPECT_TRUE(proxy.Routed().empty());
    } else {
      // Exactly one entry: with -p curl opens a CONNECT tunnel even for an http URL, and that too
      // must be one stream.
      EXPECT_EQ(proxy.Routed(), std::vector<std::string>{c.routed + ":" + std::to_string(origin.Port())});
    }
  }
}

TEST(HttpCurl, HttpsThroughConnect) {
  if (!tools::proxyharness::HaveProgram("curl") || !tools::proxyharness::HaveProgram("openssl")) {
    GTEST_SKIP() << "curl or openssl is missing";
  }
  // mkdtemp rewrites the X characters in place, so this must be a writable array.
  char dir[] = "/tmp/velkor-https-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string d = dir;
  ASSERT_EQ(RunCommand("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/key.pem -out " + d +
                       "/cert.pem -subj /CN=localhost -days 1 >/dev/null 2>&1")
                .exit_code,
            0);
  uint16_t port = tools::proxyharness::FreePort();
  {
    ChildProcess server({"openssl", "s_server", "-quiet", "-accept", std::to_string(port), "-cert", d + "/cert.pem",
                         "-key", d + "/key.pem", "-www"});
    ASSERT_TRUE(server.Started());
    // The child binds its port some time after it starts; connecting sooner could fail the first
    // fetch.
    ASSERT_TRUE(tools::proxyharness::WaitForPort(port));
    for (bool users : {false, true}) {
      ProxyServer proxy(Kind::kHttp, users ? auth::NewAuthenticator({{"user", "pass"}}) : nullptr);
      // For an https URL curl asks the proxy for a CONNECT tunnel by itself; -k accepts the
      // self-signed certificate. With -www the server answers with a status page, which is
      // expected to hold "s_server".
      auto r = RunCommand(Curl("-k -x http://127.0.0.1:" + std::to_string(proxy.Port()) +
                               (users ? " -U user:pass" : "") + " https://127.0.0.1:" + std::to_string(port) + "/"));
      EXPECT_NE(r.output.find("s_server"), std::string::npos) << r.output.substr(0, 200);
      EXPECT_EQ(r.output.substr(r.output.size() - 4), " 200");
    }
    // A wrong password never reaches the origin.
    ProxyServer proxy(Kind::kHttp, auth::NewAuthenticator({{"user", "pass"}}));
    auto r = RunCommand(Curl("-k -x http://127.0.0.1:" + std::to_string(proxy.Port()) + " -U user:bad https://127.0.0.1:" +
                             std::to_string(port) + "/"));
    EXPECT_EQ(r.output.find("s_server"), std::string::npos);
    EXPECT_TRUE(proxy.Routed().empty());
  }
  RunCommand("rm -rf " + d);
}

}  // namespace
}  // namespace velkor::common::httpproxy
