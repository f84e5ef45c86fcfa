#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>

#include "common/exceptions/exceptions.h"
#include "common/dialer/testing_fakes.h"
#include "common/socket/socket.h"
#include "protocol/direct/inbound.h"
#include "protocol/direct/outbound.h"
#include "service/registry.h"

namespace velkor::protocol::direct {
namespace {

using namespace std::chrono_literals;

runtime::Context Base() {
  runtime::Context ctx = service::ContextWithDefaultRegistry(runtime::Background());
  return service::ContextWith<adapter::NetworkManager>(
      ctx, std::make_shared<common::dialer::testing::FakeNetworkManager>());
}

TEST(DirectOutbound, EmptyOnlyWithoutOptions) {
  auto empty = Outbound::New(Base(), nullptr, nullptr, "direct", {});
  ASSERT_TRUE(empty.Ok()) << empty.Err().Text();
  EXPECT_TRUE(empty.Value()->IsEmpty());
  EXPECT_EQ(empty.Value()->Type(), "direct");
  EXPECT_EQ(empty.Value()->Network(), (std::vector<std::string>{"tcp", "udp"}));
  EXPECT_TRUE(empty.Value()->Dependencies().empty());
  option::DirectOutboundOptions frag;
  frag.UDPFragment = true;
  option::DirectOutboundOptions bind;
  bind.BindInterface = "lo";
  for (const auto& o : {frag, bind}) {
    auto made = Outbound::New(Base(), nullptr, nullptr, "d2", o);
    ASSERT_TRUE(made.Ok()) << made.Err().Text();
    EXPECT_FALSE(made.Value()->IsEmpty());
  }
}

TEST(DirectOutbound, DetourRefused) {
  option::DirectOutboundOptions o;
  o.Detour = "other";
  auto made = Outbound::New(Base(), nullptr, nullptr, "direct", o);
  ASSERT_FALSE(made.Ok());
  EXPECT_EQ(made.Err().Text(), "`detour` is not supported in direct context");
}

}  // namespace
}  // namespace velkor::protocol::direct
