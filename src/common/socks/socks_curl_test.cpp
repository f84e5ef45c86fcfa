// curl as the client of our SOCKS server handshake, through the test accept
// loop that carries each CONNECT directly to a loopback origin.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <string>

#include "harness.h"
#include "process.h"

namespace velkor::common::socks {
namespace {

using tools::proxyharness::Kind;
using tools::proxyharness::OriginServer;
using tools::proxyharness::ProxyServer;
using tools::proxyharness::RunCommand;

TEST(SocksCurl, Versions) {
  if (!tools::proxyharness::HaveProgram("curl")) GTEST_SKIP() << "curl is missing";
  OriginServer origin;
  struct Case {
    bool users;
    std::string proxy;  // scheme and credentials, before the address
    std::string host;   // origin host name in the URL
    bool ok;
    std::string routed;
  } cases[] = {
      {false, "socks4://", "127.0.0.1", true, "-@127.0.0.1"},
      {false, "socks4a://", "localhost", true, "-@localhost"},
      {false, "socks5://", "127.0.0.1", true, "-@127.0.0.1"},
      {false, "socks5h://", "localhost", true, "-@localhost"},
      {true, "socks4://bob@", "127.0.0.1", true, "bob@127.0.0.1"},
      {true, "socks4a://bob@", "localhost", true, "bob@localhost"},
      {true, "socks5://alice:secret@", "127.0.0.1", true, "alice@127.0.0.1"},
      {true, "socks5h://alice:secret@", "localhost", true, "alice@localhost"},
      {true, "socks5h://alice:wrong@", "localhost", false, ""},
      {true, "socks5://", "127.0.0.1", false, ""},
      {true, "socks4://alice@", "127.0.0.1", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy + c.host);
    ProxyServer proxy(Kind::kSocks,
                      c.users ? auth::NewAuthenticator({{"alice", "secret"}, {"bob", ""}}) : nullptr);
    std::string port = std::to_string(origin.Port());
    auto r = RunCommand("curl -sS --max-time 10 -x '" + c.proxy + "127.0.0.1:" + std::to_string(proxy.Port()) +
                        "' http://" + c.host + ":" + port + "/path 2>/dev/null");
    if (!c.ok) {
      EXPECT_NE(r.exit_code, 0);
      EXPECT_TRUE(proxy.Routed().empty());
      // The server records its error on the connection's task, which may
      // still be running when curl has already seen the refusal.
      for (int i = 0; i < 500 && proxy.Errors().empty(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_EQ(proxy.Errors().size(), 1u);
      continue;
    }
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.output, "origin:/path");
    EXPECT_EQ(proxy.Routed(), std::vector<std::string>{c.routed + ":" + port});
  }
}

}  // namespace
}  // namespace velkor::common::socks
