#include "adapter/coordinator_testing.h"

#include <gtest/gtest.h>

#include "service/registry.h"

namespace velkor::adapter {
namespace {

TEST(Coordinator, RolesAndOptionalContracts) {
  auto coordinator = std::make_shared<NoopCoordinator>();
  std::shared_ptr<Coordinator> whole = coordinator;
  // Registered under the contract, reached through one role.
  auto ctx = service::ContextWith<Coordinator>(runtime::Context(), whole);
  auto found = service::FromContext<Coordinator>(ctx);
  ASSERT_EQ(found, whole);
  ChartProvider& charts = found->Charts();
  EXPECT_TRUE(charts.GetServerDirectory("eth0", "en").Regions.empty());
  std::shared_ptr<ConnectionTracker> tracker = found;
  EXPECT_NE(tracker, nullptr);
  // The do-nothing coordinator offers no optional contract.
  auto optional = OptionalOf(found);
  EXPECT_EQ(optional.leg_shortage, nullptr);
  EXPECT_EQ(optional.internet_ping, nullptr);
  EXPECT_EQ(optional.link_quality, nullptr);
  // Nor does an absent one.
  EXPECT_EQ(OptionalOf(static_cast<Coordinator*>(nullptr)).internet_ping, nullptr);
}

// One that reports its best ping, as the tunnel asks for it.
class PingingCoordinator : public NoopCoordinator, public InternetPingReporter {
 public:
  std::optional<int32_t> BestInternetPing() override { return 18; }
  OptionalContracts Optional() override {
    OptionalContracts o;
    o.internet_ping = this;
    return o;
  }
};

TEST(Coordinator, OptionalContractNamedByTheCoordinator) {
  std::shared_ptr<Coordinator> c = std::make_shared<PingingCoordinator>();
  auto* reporter = OptionalOf(c).internet_ping;
  ASSERT_NE(reporter, nullptr);
  EXPECT_EQ(reporter->BestInternetPing(), 18);
  EXPECT_EQ(OptionalOf(c).path_scorer, nullptr);
}

}  // namespace
}  // namespace velkor::adapter
