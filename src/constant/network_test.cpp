/*
 * Checks that names and values convert both ways, that unlisted values print as numbers, and that
 * ports lead to the right time-outs.
 */
#include "constant/network.h"

#include <gtest/gtest.h>

namespace velkor::constant {
namespace {

TEST(Network, NamesBothWays) {
  EXPECT_EQ(NetworkStrategyHybrid.String(), "hybrid");
  EXPECT_EQ(NetworkStrategy{3}.String(), "3");
  EXPECT_EQ(InterfaceTypeWIFI.String(), "wifi");
  EXPECT_EQ(InterfaceType{7}.String(), "7");
  for (const auto& [v, name] : InterfaceTypeToString()) EXPECT_EQ(StringToInterfaceType().at(name), v);
  for (const auto& [v, name] : NetworkStrategyToString()) EXPECT_EQ(StringToNetworkStrategy().at(name), v);
  // The loops above would pass with extra names in the reverse table; the sizes rule those out.
  EXPECT_EQ(StringToInterfaceType().size(), 4u);
  EXPECT_EQ(StringToNetworkStrategy().size(), 3u);
}

TEST(Network, UDPTimeouts) {
  EXPECT_EQ(PortProtocolTable().at(443), "quic");
  EXPECT_EQ(ProtocolTimeoutTable().at(PortProtocolTable().at(443)), std::chrono::seconds(30));
  // 123 gives "ntp", which gives 10 s.
  EXPECT_EQ(ProtocolTimeoutTable().at(PortProtocolTable().at(123)), std::chrono::seconds(10));
  EXPECT_EQ(ProtocolTimeoutTable().at("dtls"), std::chrono::seconds(30));
  EXPECT_FALSE(PortProtocolTable().count(5000));
}

}  // namespace
}  // namespace velkor::constant
