/*
 * Pins the values GenerateConfig and the capture functions return, so changing a checked tag,
 * address or order means changing it here too. The first test runs both positions of the DNS
 * switch and looks at what depends on it. The second walks the fixed sections, then builds a
 * second record to compare storage with the first. The third covers the capture options, which
 * come from functions of their own because a fresh record has no inbounds.
 */
#include "desktop/config.h"

#include <gtest/gtest.h>

#include "option/dns_server.h"
#include "option/inbound.h"

namespace velkor::desktop {
namespace {

// The result points into o's own server list, so it holds only while o lives and that list is
// unchanged. An unknown tag gives null.
const option::DNSServerOptions* Server(const option::EngineOptions& o, const std::string& tag) {
  for (const auto& s : o.DNS->Servers) {
    if (s.Tag == tag) return &s;
  }
  return nullptr;
}

TEST(Config, FollowsTheDNSProxySwitch) {
  Deployment d;
  for (bool on : {false, true}) {
    auto o = GenerateConfig(on, d);
    EXPECT_EQ(o.DNS->Final, on ? "remote-velkor" : "local");
    auto* remote = Server(o, "remote-velkor")->Options.Get<option::RemoteDNSServerOptions>();
    ASSERT_NE(remote, nullptr);
    EXPECT_EQ(remote->Detour, on ? "vrn" : "");
    EXPECT_EQ(remote->Server, "8.8.8.8");
    EXPECT_EQ(remote->ServerPort, 53);
    // These two servers must not follow the switch: the proxied one dials through "vrn" and
    // "bootstrap" dials directly in both passes of the loop.
    EXPECT_EQ(Server(o, "remote-velkor-proxied")->Options.Get<option::RemoteDNSServerOptions>()->Detour, "vrn");
    EXPECT_EQ(Server(o, "bootstrap")->Options.Get<option::RemoteDNSServerOptions>()->Detour, "");
  }
}

TEST(Config, HoldsTheFixedRecord) {
  Deployment d;
  auto o = GenerateConfig(false, d);
  EXPECT_EQ(o.Log->Level, "error");
  EXPECT_EQ(o.Log->DNS, false);
  std::vector<std::string> servers;
  for (const auto& s : o.DNS->Servers) servers.push_back(s.Type + "/" + s.Tag);
  // Whole lists are compared, so a reordered, extra or repeated server fails as surely as a
  // missing one.
  EXPECT_EQ(servers, (std::vector<std::string>{"local/local", "hosts/predefined", "fakeip/fakeip", "udp/bootstrap",
                                               "udp/remote-velkor", "udp/remote-velkor-proxied"}));
  auto* hosts = Server(o, "predefined")->Options.Get<option::HostsDNSServerOptions>();
  ASSERT_NE(hosts, nullptr);
  EXPECT_EQ(hosts->Predefined->Keys(), (std::vector<std::string>{d.resolver_host, d.dev_api_host, d.resolver_host2}));
  EXPECT_EQ(hosts->Predefined->Get(d.resolver_host).first.size(), 4u);
  auto* fake = Server(o, "fakeip")->Options.Get<option::FakeIPDNSServerOptions>();
  EXPECT_EQ(fake->Inet4Range->prefix.String(), "172.18.1.0/24");
  EXPECT_EQ(fake->Inet6Range->prefix.String(), "fd4c:5a7a:9d3e:f::/64");
  // An ASSERT, not an EXPECT: the indexing below would run past the end of a shorter list.
  ASSERT_EQ(o.DNS->Rules.size(), 3u);
  EXPECT_EQ(o.DNS->Rules[0].Tag, "bootstrap");
  EXPECT_EQ(o.DNS->Rules[0].DefaultOptions.DomainSuffix.size(), 3u);
  EXPECT_EQ(o.DNS->Rules[1].DefaultOptions.RouteOptions.Server, "predefined");
  EXPECT_EQ(o.DNS->Rules[2].Order, 10000u);
  ASSERT_EQ(o.DNS->Rules[2].DefaultOptions.QueryType.size(), 2u);
  // DNS record types 1 and 28 are A and AAAA, so this rule covers address lookups of both
  // families.
  EXPECT_EQ(o.DNS->Rules[2].DefaultOptions.QueryType.Values()[0].value, 1);
  EXPECT_EQ(o.DNS->Rules[2].DefaultOptions.QueryType.Values()[1].value, 28);
  ASSERT_EQ(o.Outbounds.size(), 2u);
  EXPECT_EQ(o.Outbounds[0].Type + "/" + o.Outbounds[0].Tag, "direct/direct");
  EXPECT_EQ(o.Outbounds[1].Type + "/" + o.Outbounds[1].Tag, "vrn/vrn");
  ASSERT_EQ(o.Route->Rules.size(), 2u);
  EXPECT_EQ(o.Route->Rules[0].DefaultOptions.Action, "sniff");
  EXPECT_EQ(o.Route->Rules[1].Type, "logical");
  EXPECT_EQ(o.Route->Rules[1].LogicalOptions.Rules.size(), 2u);
  EXPECT_TRUE(o.Route->GeoIP);
  EXPECT_TRUE(o.Route->FindProcess);
  EXPECT_FALSE(o.Route->AutoDetectInterface);
  EXPECT_TRUE(o.Switches->EnableNdis);
  EXPECT_TRUE(o.Switches->Service);
  EXPECT_FALSE(o.Switches->Server);
  EXPECT_TRUE(o.Inbounds.empty());
  // Nothing is shared between two records.
  auto again = GenerateConfig(false, d);
  EXPECT_NE(again.DNS.get(), o.DNS.get());
  // A new DNS section could still hold option values shared with the first record, so the address
  // of the payload is compared too.
  EXPECT_NE(Server(again, "fakeip")->Options.Data(), Server(o, "fakeip")->Options.Data());
}

TEST(Config, CaptureOptions) {
  // The named local keeps the options alive while tun points at them.
  auto tun_value = TunCaptureOptions();
  auto* tun = tun_value.Get<option::TunInboundOptions>();
  ASSERT_NE(tun, nullptr);
  EXPECT_EQ(tun->InterfaceName, "velkor");
  ASSERT_EQ(tun->Address.size(), 2u);
  EXPECT_EQ(tun->Address.Values()[0].prefix.String(), "172.18.0.1/30");
  EXPECT_EQ(tun->Address.Values()[1].prefix.String(), "fd4c:5a7a:9d3e::1/126");
  EXPECT_TRUE(tun->AutoRoute);
  EXPECT_FALSE(tun->StrictRoute);
  EXPECT_EQ(tun->Stack, "userspace");
  auto ndis_value = NDISCaptureOptions();
  auto* ndis = ndis_value.Get<option::NDISInboundOptions>();
  ASSERT_NE(ndis, nullptr);
  EXPECT_FALSE(ndis->AutoRoute);
}

}  // namespace
}  // namespace velkor::desktop
