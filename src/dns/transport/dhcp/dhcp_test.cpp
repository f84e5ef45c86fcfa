// The DHCP transport's paths that need no network: the interface it asks
// on, and its creation through the registry. Fetches are in netns_test.cpp.
#include <gtest/gtest.h>

#include "dns/dns_testing.h"
#include "dns/include/registry.h"
#include "dns/transport/dhcp/dhcp.h"
#include "dns/transport/dhcp/dhcp_testing.h"
#include "service/registry.h"

namespace velkor::dns::transport::dhcp {
namespace {

using namespace dhcp::testing;

std::shared_ptr<Transport> Make(std::shared_ptr<adapter::NetworkManager> network, std::string interface_name,
                                std::shared_ptr<Lines> lines = std::make_shared<Lines>()) {
  auto ctx = runtime::Background();
  if (network) ctx = service::ContextWith<adapter::NetworkManager>(ctx, network);
  return std::make_shared<Transport>(ctx, lines, TransportAdapter("dhcp", "d", {}), network, interface_name);
}

TEST(DHCPTransport, InterfaceToAskOn) {
  auto following = std::make_shared<Network>(true);
  struct Case {
    std::shared_ptr<adapter::NetworkManager> network;
    std::string interface_name;
    std::string error;
  } cases[] = {
      {std::make_shared<Network>(true), "velkor-none0",
       "dhcp: prepare interface: route ip+net : no such network interface"},
      {following, "", "dhcp: prepare interface: missing default interface"},
      {std::make_shared<Network>(false), "",
       "dhcp: prepare interface: missing monitor for auto DHCP, set route.auto_detect_interface"},
      {nullptr, "", "dhcp: prepare interface: missing monitor for auto DHCP, set route.auto_detect_interface"},
  };
  for (const auto& c : cases) {
    auto t = Make(c.network, c.interface_name);
    // The start fails, and so does a query, which asks again.
    EXPECT_EQ(t->Start(adapter::StartStateStart).Text(), c.error);
    auto r = t->Exchange(runtime::Background(), dns::testing::Query("d.test", message::TypeA));
    EXPECT_EQ(r.Ok() ? std::string("answered") : r.Err().Text(), c.error);
    EXPECT_TRUE(t->Servers().empty());
    EXPECT_FALSE(t->Start(adapter::StartStateInitialize));  // other stages do nothing
  }
  EXPECT_EQ(following->monitor()->Callbacks(), 0);  // a failed start registers nothing
}

TEST(DHCPTransport, FromTheRegistry) {
  auto options = std::make_shared<option::DHCPDNSServerOptions>();
  options->Interface = "eth9";
  auto t = include::DNSTransportRegistry()->CreateDNSTransport(runtime::Background(), std::make_shared<Lines>(), "d",
                                                               "dhcp", adapter::OptionsValue(options));
  ASSERT_TRUE(t.Ok()) << t.Err().Text();
  EXPECT_EQ((*t)->Type(), "dhcp");
  EXPECT_EQ((*t)->Tag(), "d");
  options->Detour = "nowhere";
  auto detoured = include::DNSTransportRegistry()->CreateDNSTransport(
      runtime::Background(), std::make_shared<Lines>(), "d", "dhcp", adapter::OptionsValue(options));
  EXPECT_FALSE(detoured.Ok());  // the dialer options are checked at creation
}

}  // namespace
}  // namespace velkor::dns::transport::dhcp
