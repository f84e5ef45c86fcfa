#include "adapter/coordinator_testing.h"

#include <gtest/gtest.h>

#include "service/registry.h"

namespace velkor::adapter {
namespace {

TEST(Coordinator, RolesAndOptionalContracts) {
  auto coordinator = std::make_shared<testing::RoleCoordinator>();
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
class Pinging : public InternetPingReporter {
 public:
  std::optional<int32_t> BestInternetPing() override { return 18; }
};

TEST(Coordinator, OptionalContractNamedByTheCoordinator) {
  std::shared_ptr<Coordinator> c = testing::CoordinatorOf(std::make_shared<Pinging>());
  auto* reporter = OptionalOf(c).internet_ping;
  ASSERT_NE(reporter, nullptr);
  EXPECT_EQ(reporter->BestInternetPing(), 18);
  EXPECT_EQ(OptionalOf(c).path_scorer, nullptr);
}

// A fake of two roles answers both; the rest are the shared do-nothing ones.
class AdminWithRoutes : public testing::NoopServerAccount, public testing::NoopOptimizer {
 public:
  bool IsAdmin() override { return true; }
  bool AllowLocalRoutes(Ref<data::ProfileState>) override { return false; }
};

TEST(Coordinator, RolesOfAFakeAndNoopsForTheRest) {
  auto fake = std::make_shared<AdminWithRoutes>();
  std::weak_ptr<AdminWithRoutes> gone = fake;
  std::shared_ptr<Coordinator> c = testing::CoordinatorOf(fake);
  fake.reset();  // the coordinator keeps it
  EXPECT_TRUE(c->UserAccount().IsAdmin());
  EXPECT_FALSE(c->Optimization().AllowLocalRoutes(nullptr));
  EXPECT_EQ(&c->UserAccount(), static_cast<ServerAccount*>(gone.lock().get()));
  // Not faked: the one do-nothing role of its kind, in every coordinator.
  auto other = std::make_shared<testing::RoleCoordinator>();
  EXPECT_EQ(&c->Selection(), &other->Selection());
  EXPECT_TRUE(c->Planning().FilterRelayReadyInterfaces({"eth0"}).empty());
  EXPECT_EQ(c->WireGuard().WireGuardStatus("p1").State, "off");
  EXPECT_EQ(OptionalOf(c).internet_ping, nullptr);
  c.reset();
  EXPECT_TRUE(gone.expired());
}

}  // namespace
}  // namespace velkor::adapter
