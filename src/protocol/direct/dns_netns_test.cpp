// A direct inbound with a hijack-dns rule on an address other hosts reach:
// dig and a burst of datagrams from another namespace, over a veth link the
// test makes (so the sources are not loopback). UDP answers stay within
// 1,232 bytes, cut with TC, and dig's retry over TCP gets the whole answer;
// a burst from one source gets its bucket's worth of answers, not all.
// Needs root, dig and python3; skipped otherwise.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "dns/dns_testing.h"
#include "dns/router.h"
#include "dns/transport_manager.h"
#include "dns/transport_registry.h"
#include "log/factory.h"
#include "netns/netns.h"
#include "protocol/direct/inbound.h"
#include "route/router.h"
#include "service/registry.h"

namespace velkor::protocol::direct {
namespace {

namespace netns = tools::netns;
namespace message = dns::message;
using message::Msg;

// About 4 KB of TXT for "big.test", one A record for anything else.
Result<Msg> Upstream(const Msg& q) {
  std::vector<message::RR> rrs;
  const std::string& name = q.Question[0].Name;
  if (name == "big.test.") {
    for (int i = 0; i < 20; i++) {
      rrs.push_back(*message::NewRR("big.test. 60 IN TXT \"" + std::string(200, char('a' + i)) + "\"").Value());
    }
  } else {
    rrs.push_back(message::NewA(name, 60, dns::testing::IP("192.0.2.1")));
  }
  return dns::testing::Answer(q, rrs);
}

std::string Digits(const std::string& text, const std::string& after) {
  size_t at = text.find(after);
  if (at == std::string::npos) return {};
  std::string out;
  for (size_t i = at + after.size(); i < text.size() && isdigit(static_cast<unsigned char>(text[i])); i++) out += text[i];
  return out;
}

TEST(DirectInboundDNS, ReachableListenerAnswersWithinRateAndSize) {
  if (geteuid() != 0 || !netns::Have("dig") || !netns::Have("python3")) GTEST_SKIP() << "needs root, dig, python3";
  const std::string a = "velkor-refl-a-" + std::to_string(getpid()), b = "velkor-refl-b-" + std::to_string(getpid());
  struct Cleanup {
    std::string a, b;
    ~Cleanup() {
      netns::Sh("ip netns del " + a);
      netns::Sh("ip netns del " + b);
    }
  } cleanup{a, b};
  ASSERT_TRUE(netns::TwoUplinks(a, b));

  bool entered = netns::InNetns(a, [&] {
    auto registry = std::make_shared<dns::TransportRegistry>();
    auto transport = std::make_shared<dns::testing::FakeTransport>("remote");
    transport->handler = [](const runtime::Context&, const Msg& q) { return Upstream(q); };
    registry->Register(
        "remote", [] { return option::OptionsValue(); },
        [transport](const runtime::Context&, adapter::LoggerPtr, std::string, const std::any&) {
          return Result<std::shared_ptr<adapter::DNSTransport>>(transport);
        });
    auto manager = std::make_shared<dns::TransportManager>(nullptr, registry, "remote");
    auto dns_ctx = service::ContextWith<adapter::DNSTransportManager>(runtime::Background(), manager);
    ASSERT_FALSE(manager->Create(dns_ctx, nullptr, "remote", "remote", {}));
    dns::RouterOptions dns_options;
    dns_options.Client.DisableCache = true;
    auto dns_router = std::make_shared<dns::Router>(dns_ctx, nullptr, std::move(dns_options));
    auto ctx = service::ContextWith<adapter::DNSRouter>(service::ContextWithDefaultRegistry(runtime::Background()),
                                                        dns_router);
    option::RouteOptions route;
    ASSERT_FALSE(json::Unmarshal(R"([{"port":53,"action":"hijack-dns"}])", &route.Rules));
    auto router = std::make_shared<route::Router>(ctx, nullptr, route, nullptr);
    ASSERT_FALSE(router->Initialize(route.Rules));

    option::DirectInboundOptions options;
    options.Listen = json::badoption::Addr{*common::netip::ParseAddr("10.1.0.1")};
    options.ListenPort = 53;
    options.DNSRateLimit = 5;  // a burst of 10
    auto in = Inbound::New(ctx, router, nullptr, "dns-in", options);
    ASSERT_TRUE(in.Ok()) << in.Err().Text();
    ASSERT_FALSE((*in)->Start(adapter::StartStateStart));

    const std::string dig = "ip netns exec " + b + " dig +tries=1 +time=3 @10.1.0.1 +bufsize=4096 big.test TXT";
    // Cut over UDP: dig is told not to retry over TCP.
    std::string cut = netns::Out(dig + " +ignore");
    EXPECT_NE(cut.find(" tc"), std::string::npos) << cut;
    std::string size = Digits(cut, "MSG SIZE  rcvd: ");
    ASSERT_FALSE(size.empty()) << cut;
    EXPECT_LE(std::stoul(size), 1232u);
    // A real client retries over TCP and gets all of it.
    std::string whole = netns::Out(dig);
    size = Digits(whole, "MSG SIZE  rcvd: ");
    ASSERT_FALSE(size.empty()) << whole;
    EXPECT_GT(std::stoul(size), 4000u);

    // 100 queries at once from one source, replies collected for a second.
    const std::string burst =
        "ip netns exec " + b + " python3 -c '\n"
        "import socket, struct, time\n"
        "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
        "q = b\"\".join(bytes([len(p)]) + p for p in [b\"a\", b\"test\"]) + b\"\\0\" + struct.pack(\">HH\", 1, 1)\n"
        "for i in range(100):\n"
        "    s.sendto(struct.pack(\">HHHHHH\", i, 0x0100, 1, 0, 0, 0) + q, (\"10.1.0.1\", 53))\n"
        "s.settimeout(0.2)\n"
        "n, end = 0, time.time() + 1\n"
        "while time.time() < end:\n"
        "    try:\n"
        "        s.recv(2048)\n"
        "        n += 1\n"
        "    except socket.timeout:\n"
        "        pass\n"
        "print(\"answered\", n)\n"
        "'";
    std::string out = netns::Out(burst);
    std::string answered = Digits(out, "answered ");
    ASSERT_FALSE(answered.empty()) << out;
    // About the bucket's burst of 10 (the digs took a token or two); the
    // rest arrived at once, before it could refill.
    EXPECT_GE(std::stoul(answered), 5u) << out;
    EXPECT_LT(std::stoul(answered), 50u) << out;
    EXPECT_FALSE((*in)->Close());
  });
  ASSERT_TRUE(entered);
}

}  // namespace
}  // namespace velkor::protocol::direct
