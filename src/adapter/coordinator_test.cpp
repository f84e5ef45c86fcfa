#include "adapter/coordinator_testing.h"

#include <gtest/gtest.h>

#include "service/registry.h"

namespace velkor::adapter {
namespace {

TEST(Coordinator, NoopAnswersEmpty) {
  auto coordinator = std::make_shared<NoopCoordinator>();
  EXPECT_EQ(coordinator->Name(), "coordinator");
  for (auto stage : kListStartStages) EXPECT_FALSE(coordinator->Start(stage));
  EXPECT_FALSE(coordinator->Connect());
  EXPECT_EQ(coordinator->Status().String(), "disconnected");
  EXPECT_EQ(coordinator->GetNode("n1"), nullptr);
  EXPECT_TRUE(coordinator->GetProfiles().empty());
  EXPECT_TRUE(coordinator->GetRoutes().Ok());
  EXPECT_EQ(coordinator->WireGuardStatus("p").State, "off");
  EXPECT_TRUE(coordinator->AllowLocalRoutes(nullptr));
  EXPECT_FALSE(coordinator->GetConnectionChart("c", "1m").has_value());
  EXPECT_TRUE(coordinator->GetConnectionLog("c").Ok());

  InboundContext metadata;
  metadata.Destination = Socksaddr{common::netip::Addr::V4(1, 2, 3, 4), 53, ""};
  coordinator->FindBestNode(metadata);
  EXPECT_EQ(metadata.Node, nullptr);
  EXPECT_FALSE(metadata.RelayIssue.Rejected());
  EXPECT_FALSE(coordinator->NextRelay(metadata));
  EXPECT_EQ(coordinator->DNSServerForMetadata(metadata), "");

  std::shared_ptr<Conn> none;
  EXPECT_EQ(coordinator->RoutedConnection({}, none, metadata, nullptr, nullptr), none);
}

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
