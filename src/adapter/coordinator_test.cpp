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
  ChartProvider& charts = *found;
  EXPECT_TRUE(charts.GetServerDirectory("eth0", "en").Regions.empty());
  std::shared_ptr<ConnectionTracker> tracker = found;
  EXPECT_NE(tracker, nullptr);
  // The do-nothing coordinator offers no optional contract.
  EXPECT_EQ(common::Cast<LegShortageReporter>(found.get()), nullptr);
  EXPECT_EQ(common::Cast<InternetPingReporter>(found.get()), nullptr);
  EXPECT_EQ(common::Cast<LinkQualityReporter>(found.get()), nullptr);
}

// One that reports its best ping, as the tunnel asks for it.
class PingingCoordinator : public NoopCoordinator, public InternetPingReporter {
 public:
  std::optional<int32_t> BestInternetPing() override { return 18; }
};

TEST(Coordinator, OptionalContractFoundAtRunTime) {
  std::shared_ptr<Coordinator> c = std::make_shared<PingingCoordinator>();
  auto* reporter = common::Cast<InternetPingReporter>(c.get());
  ASSERT_NE(reporter, nullptr);
  EXPECT_EQ(reporter->BestInternetPing(), 18);
}

}  // namespace
}  // namespace velkor::adapter
