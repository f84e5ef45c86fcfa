// A demoted leg path moved by the tunnel on its next re-plan, end to end:
// the client's eth0 (2 ms each way) and wlan0 (3 ms) reach the relay
// namespace of the multi-leg topology, where velkor-relay listens on the
// relay's address 10.76.0.1. Two entry namespaces hang off it, each running
// velkor-relay as an edge: 10.75.1.2 and 10.75.2.2. The relay route has one
// path through each entry; the multipath session runs one leg on eth0. The
// session's connection is tracked by a real coordinator, whose lag repair
// demotes the leg's path with the other path as its move target and
// re-plans the profile on eth0 2 s later; the session, told of the re-plan
// through its registration and asking the coordinator about demoted paths
// and re-plan generations, moves its leg to the target and keeps carrying.
//
// The tunnel asks its other planning questions (interfaces, leg counts) of
// the recording fake.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <set>
#include <thread>

#include "adapter/fakecoordinator.h"
#include "coordinator/tunnel_lab_testing.h"
#include "protocol/vrn/client/client.h"
#include "protocol/vrn/client/relay_session.h"

namespace velkor::coordinator {
namespace {

using namespace std::chrono_literals;
namespace vrn = protocol::vrn::client;
using testing::Within;

constexpr const char* kProfile = "p1";

// The tunnel's coordinator: planning from the fakes' table; demotions, move
// targets and re-plan generations from the real coordinator.
class RealLagRepair final : public adapter::testing::FakeOptionalContracts {
 public:
  RealLagRepair(std::shared_ptr<adapter::testing::FakeBook> book, std::shared_ptr<coordinator::Coordinator> c)
      : FakeOptionalContracts(std::move(book)), c_(std::move(c)) {}
  bool PathDemoted(std::string_view iface, std::string_view path_key, std::string_view transport) override {
    bool d = c_->Parts().lag_repair.get()->PathDemoted(iface, path_key, transport);
    if (d) demoted_answers++;
    return d;
  }
  std::optional<std::string> PathMoveTarget(std::string_view iface, std::string_view path_key,
                                            std::string_view transport) override {
    return c_->Parts().lag_repair.get()->PathMoveTarget(iface, path_key, transport);
  }
  std::atomic<int> demoted_answers{0};

 private:
  std::shared_ptr<coordinator::Coordinator> c_;
};

class RealReplans final : public adapter::testing::FakeOptimizer {
 public:
  RealReplans(std::shared_ptr<adapter::testing::FakeBook> book, std::shared_ptr<coordinator::Coordinator> c)
      : FakeOptimizer(std::move(book)), c_(std::move(c)) {}
  uint64_t ProfileReplanGeneration(std::string_view profile_id) override {
    return c_->Optimization().ProfileReplanGeneration(profile_id);
  }
  uint64_t ProfileReplanGenerationOn(std::string_view profile_id, std::string_view iface) override {
    return c_->Optimization().ProfileReplanGenerationOn(profile_id, iface);
  }

 private:
  std::shared_ptr<coordinator::Coordinator> c_;
};

// The session hears of re-plans through its registration.
class RealRegistrations final : public adapter::testing::FakeRelaySelector {
 public:
  RealRegistrations(std::shared_ptr<adapter::testing::FakeBook> book, std::shared_ptr<coordinator::Coordinator> c)
      : FakeRelaySelector(std::move(book)), c_(std::move(c)) {}
  void RegisterRelayRouteSession(std::string_view route_tag, std::string_view key, const common::uuid::UUID& id,
                                 adapter::RelayRouteCallback callback) override {
    c_->Selection().RegisterRelayRouteSession(route_tag, key, id, std::move(callback));
  }
  void UnregisterRelayRouteSession(std::string_view route_tag, std::string_view key,
                                   const common::uuid::UUID& id) override {
    c_->Selection().UnregisterRelayRouteSession(route_tag, key, id);
  }

 private:
  std::shared_ptr<coordinator::Coordinator> c_;
};

class LagRepairNetns : public testing::TunnelLab {
 protected:
  void SetUp() override {
    Build("vklrp", Route({{Entry(1), kRelay}, {Entry(2), kRelay}}));
    if (IsSkipped() || HasFatalFailure()) return;
    auto book = std::make_shared<adapter::testing::FakeBook>();
    lag_ = std::make_shared<RealLagRepair>(book, coord_);
    adapter::testing::FakeCoordinatorParts parts;
    parts.book = book;
    parts.selection = std::make_shared<RealRegistrations>(book, coord_);
    parts.optimization = std::make_shared<RealReplans>(book, coord_);
    parts.optional = lag_;
    tunnel_ = std::make_shared<adapter::testing::FakeCoordinator>(parts);
    tunnel_->Script([](adapter::testing::FakeTable& t) {
      t.profile_interfaces[kProfile] = {"eth0"};
      t.tcp_routes = {{"eth0", 0}};
      t.udp_routes = {{"eth0", 1}};
    });
  }
  // The path keys of a session's non-backup legs on eth0.
  static std::set<std::string> PathsOnEth0(vrn::vrnRelayConn& s) {
    std::set<std::string> out;
    for (const auto& l : s.pathsCopy())
      if (l.iface == "eth0" && !l.backup) out.insert(PathKey(l.entry.AddrString()));
    return out;
  }

  std::shared_ptr<RealLagRepair> lag_;
  std::shared_ptr<adapter::testing::FakeCoordinator> tunnel_;
};

TEST_F(LagRepairNetns, ADemotedLegMovesToItsTargetOnTheNextReplan) {
  topo_->RunInClient([&] {
    auto mp = std::make_shared<vrn::Multipath>(runtime::Background(), tunnel_log_, tunnel_);
    auto md = Meta(kProfile);
    auto c = mp->DialEarlyConn(ctx_, md);
    ASSERT_TRUE(c.Ok()) << c.Err().String();
    auto s = std::dynamic_pointer_cast<vrn::vrnStreamConn>(*c)->session();
    // The engine hands the session's connection to the coordinator's
    // trackers: that is what ties the profile to the route.
    auto tracked = coord_->RoutedConnection(ctx_, *c, *md, nullptr, nullptr);
    ASSERT_NE(tracked, nullptr);
    (void)tracked->SetDeadline(runtime::SystemClock().Now() + 90s);
    ASSERT_TRUE(Within(10s, [&] { return PathsOnEth0(*s).size() == 1; }))
        << ::testing::PrintToString(tunnel_log_->Lines());
    ASSERT_TRUE(Echo(*tracked, "before the demotion"));
    const std::string from = *PathsOnEth0(*s).begin();
    const std::string to = from == PathKey(Entry(1)) ? PathKey(Entry(2)) : PathKey(Entry(1));

    auto* repair = coord_->Parts().lag_repair.get();
    ASSERT_NE(repair, nullptr);
    observer::LagLeg leg;
    leg.iface = "eth0";
    leg.network = "udp";
    leg.pathKey = from;
    const uint64_t gen = coord_->Optimization().ProfileReplanGenerationOn(kProfile, "eth0");
    repair->moveLegsOff(kTag, to, runtime::SystemClock().Now(), leg);
    EXPECT_TRUE(lag_->PathDemoted("eth0", from, "udp"));
    EXPECT_EQ(lag_->PathMoveTarget("eth0", from, "udp"), to);
    EXPECT_FALSE(lag_->PathDemoted("wlan0", from, "udp")) << "only the lagging interface";
    EXPECT_EQ(repair->PendingMoves(), 1u) << "the re-plan waits for its 2 s";

    // The re-plan reaches the session, which moves its leg and carries on.
    bool moved = false;
    for (int i = 0; i < 300 && !moved; i++) {
      EXPECT_TRUE(Echo(*tracked, "while moving " + std::to_string(i)));
      moved = PathsOnEth0(*s) == std::set<std::string>{to};
      if (!moved) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(moved) << ::testing::PrintToString(tunnel_log_->Lines());
    EXPECT_GT(coord_->Optimization().ProfileReplanGenerationOn(kProfile, "eth0"), gen);
    EXPECT_EQ(coord_->Optimization().ProfileReplanGenerationOn(kProfile, "wlan0"), 0u);
    EXPECT_EQ(repair->PendingMoves(), 0u);
    EXPECT_GT(lag_->demoted_answers.load(), 0) << "the session asked while it re-planned";
    EXPECT_TRUE(tunnel_log_->Has("relay re-planning legs on eth0 only"))
        << ::testing::PrintToString(tunnel_log_->Lines());
    EXPECT_TRUE(Echo(*tracked, "after the move"));
    EXPECT_FALSE(s->ended());

    (void)tracked->Close();
  });
}

}  // namespace
}  // namespace velkor::coordinator
