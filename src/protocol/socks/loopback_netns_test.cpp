// The open-proxy loopback guard against a name that resolves to loopback:
// curl, from an address of a veth link in a namespace of the test's own (so
// the client is not on loopback), asks the SOCKS and HTTP inbounds for
// "evil.test", which the DNS router answers with 127.0.0.1, where a
// loopback-only origin listens. Needs root and curl; skipped otherwise.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "harness.h"
#include "netns/netns.h"
#include "process.h"
#include "protocol/http/inbound.h"
#include "protocol/socks/inbound.h"
#include "protocol/socks/testing_router.h"

namespace velkor::protocol {
namespace {

namespace netns = tools::netns;
using tools::proxyharness::OriginServer;
using tools::proxyharness::RunCommand;

constexpr const char* kListen = "10.77.0.1";

struct Inbounds {
  testing::EngineContext engine;
  std::shared_ptr<testing::DirectRouter> router = std::make_shared<testing::DirectRouter>(engine.Direct());
  std::shared_ptr<socks::Inbound> socks;
  std::shared_ptr<http::Inbound> http;

  explicit Inbounds(bool allow_loopback) {
    engine.dns->answers["evil.test"] = {common::netip::Addr::V4(127, 0, 0, 1)};
    engine.dns->answers["evil6.test"] = {*common::netip::ParseAddr("::1"), common::netip::Addr::V4(127, 0, 0, 2)};
    option::SocksInboundOptions so;
    so.Listen = json::badoption::Addr{*common::netip::ParseAddr(kListen)};
    so.AllowLoopbackDestination = allow_loopback;
    socks = socks::Inbound::New(engine.ctx, router, nullptr, "socks-in", so);
    EXPECT_FALSE(socks->Start(adapter::StartStateStart));
    option::HTTPInboundOptions ho;
    ho.Listen = json::badoption::Addr{*common::netip::ParseAddr(kListen)};
    ho.AllowLoopbackDestination = allow_loopback;
    http = http::Inbound::New(engine.ctx, router, nullptr, "http-in", ho).Value();
    EXPECT_FALSE(http->Start(adapter::StartStateStart));
  }
  ~Inbounds() {
    (void)socks->Close();
    (void)http->Close();
  }
};

TEST(LoopbackGuard, NamesThatResolveToLoopbackAreRefused) {
  if (geteuid() != 0 || !netns::Have("curl")) GTEST_SKIP() << "needs root and curl";
  const std::string ns = "velkor-lbg-" + std::to_string(getpid());
  struct Cleanup {
    std::string ns;
    ~Cleanup() { netns::Sh("ip netns del " + ns); }
  } cleanup{ns};
  ASSERT_TRUE(netns::LocalAddresses(ns, "lbg0", {std::string(kListen) + "/24"}));

  bool entered = netns::InNetns(ns, [&] {
    OriginServer origin;
    const std::string port = std::to_string(origin.Port());
    // Every way a client names the loopback origin through either inbound.
    auto requests = [&](const Inbounds& in) {
      const std::string socks = in.socks->Addr(), http = in.http->Addr();
      return std::vector<std::string>{
          "--socks5-hostname " + socks + " http://evil.test:" + port + "/s5h",
          "--socks4a " + socks + " http://evil.test:" + port + "/s4a",
          "--socks5-hostname " + socks + " http://evil6.test:" + port + "/s5h6",
          "-x http://" + http + " http://evil.test:" + port + "/get",
          "-p -x http://" + http + " http://evil.test:" + port + "/connect",
      };
    };
    auto curl = [](const std::string& args) {
      return RunCommand("curl -fsS --max-time 10 " + args + " 2>/dev/null");
    };
    {
      Inbounds guarded(false);
      for (const auto& args : requests(guarded)) {
        SCOPED_TRACE(args);
        auto r = curl(args);
        EXPECT_NE(r.exit_code, 0);
        EXPECT_EQ(r.output.find("origin:"), std::string::npos) << r.output;
      }
    }
    // The same names reach the origin when the configuration allows it, so
    // the refusals above are the guard's.
    Inbounds allowed(true);
    for (const auto& args : requests(allowed)) {
      SCOPED_TRACE(args);
      if (args.find("evil6") != std::string::npos) continue;  // the origin listens on IPv4 only
      auto r = curl(args);
      EXPECT_EQ(r.exit_code, 0);
      EXPECT_EQ(r.output.rfind("origin:/", 0), 0u) << r.output;
    }
  });
  ASSERT_TRUE(entered);
}

}  // namespace
}  // namespace velkor::protocol
