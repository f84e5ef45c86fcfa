#include "include/registries.h"

#include <gtest/gtest.h>

#include "option/inbound.h"
#include "option/outbound.h"

namespace velkor::include {
namespace {

TEST(Registries, WordsAndOptionRecords) {
  auto inbound = InboundRegistry();
  for (const char* word : {"tun", "direct", "socks", "http", "vrn", "ndis"}) {
    EXPECT_TRUE(inbound->CreateOptions(std::string(word)).second) << word;
  }
  for (const char* word : {"wireguard", "tcp", "resolved", ""}) {
    EXPECT_FALSE(inbound->CreateOptions(std::string(word)).second) << word;
  }
  EXPECT_NE(inbound->CreateOptions(std::string("ndis")).first.Get<option::NDISInboundOptions>(), nullptr);

  auto outbound = OutboundRegistry();
  auto [stub, found] = outbound->CreateOptions(std::string("vrn"));
  ASSERT_TRUE(found);
  EXPECT_NE(stub.Get<option::StubOptions>(), nullptr);
  EXPECT_FALSE(outbound->CreateOptions(std::string("http")).second);
  EXPECT_TRUE(EndpointRegistry()->CreateOptions(std::string("wireguard")).second);
  EXPECT_TRUE(DNSTransportRegistry()->CreateOptions(std::string_view("dhcp")).has_value());
}

TEST(Registries, StubsAndUnknownWords) {
  auto dns = DNSTransportRegistry();
  EXPECT_EQ(dns->CreateDNSTransport(runtime::Background(), nullptr, "r", "resolved", {}).Err().Text(),
            "resolved DNS server is only supported on Linux");
  EXPECT_EQ(dns->CreateDNSTransport(runtime::Background(), nullptr, "q", "quic", {}).Err().Text(),
            "transport type not found: quic");
  EXPECT_EQ(ServiceRegistry()->Create(runtime::Background(), nullptr, "r", "resolved", {}).Err().Text(),
            "resolved service is only supported on Linux");
  EXPECT_EQ(ServiceRegistry()->Create(runtime::Background(), nullptr, "x", "ssm", {}).Err().Text(),
            "outbound type not found: ssm");
  EXPECT_EQ(InboundRegistry()->Create(runtime::Background(), nullptr, nullptr, "t", "tun", {}).Err().Text(),
            "missing network manager");
}

}  // namespace
}  // namespace velkor::include

namespace velkor::include {
namespace {

TEST(Registries, ProxyAdapters) {
  auto ctx = runtime::Background();
  for (const char* word : {"socks", "http"}) {
    auto made = InboundRegistry()->Create(ctx, nullptr, nullptr, "in", word, {});
    ASSERT_TRUE(made.Ok()) << word << ": " << made.Err().Text();
    EXPECT_EQ((*made)->Type(), word);
    EXPECT_FALSE((*made)->Close());
  }
  option::SOCKSOutboundOptions o;
  o.Version = "5x";
  EXPECT_EQ(OutboundRegistry()->CreateOutbound(ctx, nullptr, nullptr, "out", "socks", o).Err().Text(),
            "unknown socks version: 5x");
}

}  // namespace
}  // namespace velkor::include
