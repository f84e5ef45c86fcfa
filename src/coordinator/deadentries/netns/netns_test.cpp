// Dead entries from the tunnel's own reports, end to end: the client's eth0
// (2 ms each way) and wlan0 (3 ms) reach the relay namespace of the
// multi-leg topology, where velkor-relay listens on the relay's address
// 10.76.0.1. Two entry namespaces hang off it, each running velkor-relay as
// an edge: 10.75.1.2 and 10.75.2.2. The relay route has one path through
// each entry, and the sessions run one leg on eth0 through each. An nftables
// rule in the relay namespace drops what eth0 sends to the first entry, so
// that entry takes legs and carries nothing while the other entry delivers;
// wlan0, the second connected internet, sees nothing wrong. The sessions'
// reports go to a real coordinator, whose record bans the entry on eth0
// only; the next sessions' legs on eth0 leave it out, the admin view lists
// the ban with its reason, and clearing it lets eth0's legs use the entry
// again. With eth0 the only connected internet, the entry is then banned
// everywhere and left out of the stored route.
//
// The tunnel asks its planning questions (interfaces, leg counts) of the
// recording fake; the dead-entry contracts it finds by Cast are answered by
// the coordinator.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "adapter/fakecoordinator.h"
#include "coordinator/tunnel_lab_testing.h"
#include "protocol/vrn/client/client.h"
#include "protocol/vrn/client/relay_session.h"

namespace velkor::coordinator {
namespace {

using namespace std::chrono_literals;
namespace netns = tools::netns;
namespace vrn = protocol::vrn::client;
using testing::Within;

const std::string kDead = testing::TunnelLab::Entry(1);  // eth0's traffic to it is dropped
const std::string kGood = testing::TunnelLab::Entry(2);
const std::string kBanKey = std::string("relayA|") + kDead + "|eth0";

// The tunnel's coordinator: planning from the fakes' table, dead entries
// from the real coordinator.
class RealDeadEntries final : public adapter::testing::FakeOptionalContracts {
 public:
  RealDeadEntries(std::shared_ptr<adapter::testing::FakeBook> book, std::shared_ptr<coordinator::Coordinator> c)
      : FakeOptionalContracts(std::move(book)), c_(std::move(c)) {}
  void ReportDeadEntry(std::string_view tag, std::string_view entry, std::string_view witness) override {
    reports++;
    c_->Parts().dead_entries->ReportDeadEntry(tag, entry, witness);
  }
  adapter::RefList<data::NodeRoute> RoutesUsableOn(std::string_view tag, std::string_view iface,
                                                   adapter::RefList<data::NodeRoute> routes) override {
    return c_->Parts().dead_entries->RoutesUsableOn(tag, iface, std::move(routes));
  }
  std::atomic<int> reports{0};

 private:
  std::shared_ptr<coordinator::Coordinator> c_;
};

common::control::Interface Iface(std::string name, int index) {
  common::control::Interface i;
  i.Name = std::move(name);
  i.Index = index;
  i.Flags = common::control::kFlagUp | common::control::kFlagRunning;
  return i;
}

class DeadEntryNetns : public testing::TunnelLab {
 protected:
  void SetUp() override {
    Build("vkdea", Route({{kDead, kRelay}, {kGood, kRelay}}));
    if (IsSkipped() || HasFatalFailure()) return;
    // Both uplinks' internet answers: a ban on one of them stays there.
    coord_->Parts().interfaces->SetAvailableInterfaces({Iface("eth0", 2), Iface("wlan0", 3)}, {});
    auto book = std::make_shared<adapter::testing::FakeBook>();
    dead_ = std::make_shared<RealDeadEntries>(book, coord_);
    adapter::testing::FakeCoordinatorParts parts;
    parts.book = book;
    parts.optional = dead_;
    tunnel_ = std::make_shared<adapter::testing::FakeCoordinator>(parts);
    tunnel_->Script([](adapter::testing::FakeTable& t) {
      // Two legs on eth0, one through each entry (a session keeps its
      // legs on distinct paths); wlan0 is a connected internet the
      // profile leaves unused.
      t.profile_interfaces["p1"] = {"eth0"};
      t.tcp_routes = {{"eth0", 0}};
      t.udp_routes = {{"eth0", 2}};
    });
  }
  void DropEthToDeadEntry(bool on) {
    const std::string nft = "ip netns exec " + topo_->RelayNs(0) + " nft ";
    if (on) {
      ASSERT_TRUE(netns::Sh(nft + "'add table inet vkdead; add chain inet vkdead pass { type filter hook forward "
                                  "priority 0; }; add rule inet vkdead pass iifname \"l0\" ip daddr " +
                            kDead + " drop'"));
    } else {
      ASSERT_TRUE(netns::Sh(nft + "delete table inet vkdead"));
    }
  }
  // The entries of a session's legs on one interface.
  static std::set<std::string> EntriesOn(vrn::vrnRelayConn& s, std::string_view iface) {
    std::set<std::string> out;
    for (const auto& l : s.pathsCopy())
      if (l.iface == iface) out.insert(l.entry.AddrString());
    return out;
  }
  // One session of a new tunnel outbound (no entry memory of earlier ones):
  // the entries of its legs on eth0 once it has `legs` of them, after an
  // echo through it.
  std::set<std::string> FreshSessionEntriesOnEth0(size_t legs) {
    std::set<std::string> eth;
    topo_->RunInClient([&] {
      auto mp = std::make_shared<vrn::Multipath>(runtime::Background(), tunnel_log_, tunnel_);
      auto c = mp->DialEarlyConn(ctx_, Meta());
      ASSERT_TRUE(c.Ok()) << c.Err().String();
      auto s = std::dynamic_pointer_cast<vrn::vrnStreamConn>(*c)->session();
      (void)(*c)->SetDeadline(runtime::SystemClock().Now() + 30s);
      EXPECT_TRUE(Within(10s, [&] { return s->pathsCopy().size() == legs; }))
          << ::testing::PrintToString(tunnel_log_->Lines());
      EXPECT_TRUE(Echo(**c, "through a fresh session"));
      eth = EntriesOn(*s, "eth0");
      (void)(*c)->Close();
    });
    return eth;
  }

  // Two sessions side by side of a new tunnel outbound, each with a leg on
  // eth0 through each entry, echoing until the coordinator's view shows a
  // ban; whether it did within 60 s.
  bool TwoSessionsUntilBanned() {
    auto mp = std::make_shared<vrn::Multipath>(runtime::Background(), tunnel_log_, tunnel_);
    std::atomic<bool> banned{false};
    topo_->RunInClient([&] {
      std::vector<std::thread> sessions;
      for (int n = 0; n < 2; n++) {
        sessions.emplace_back([&, n] {
          auto c = mp->DialEarlyConn(ctx_, Meta());
          ASSERT_TRUE(c.Ok()) << c.Err().String();
          auto s = std::dynamic_pointer_cast<vrn::vrnStreamConn>(*c)->session();
          (void)(*c)->SetDeadline(runtime::SystemClock().Now() + 90s);
          ASSERT_TRUE(Within(10s, [&] { return EntriesOn(*s, "eth0").size() == 2; }))
              << "session " << n << ": " << ::testing::PrintToString(tunnel_log_->Lines());
          for (int i = 0; i < 600 && !banned.load(); i++) {
            EXPECT_TRUE(Echo(**c, "session " + std::to_string(n) + " carries " + std::to_string(i)));
            std::this_thread::sleep_for(100ms);
          }
          EXPECT_FALSE(s->ended());
          (void)(*c)->Close();
        });
      }
      banned = Within(60s, [&] { return !coord_->Selection().DeadServers().empty(); });
      for (auto& t : sessions) t.join();
    });
    return banned.load();
  }

  std::shared_ptr<RealDeadEntries> dead_;
  std::shared_ptr<adapter::testing::FakeCoordinator> tunnel_;
};

TEST_F(DeadEntryNetns, ASilentEntryIsBannedOnItsInternetOrEverywhereShownAndCleared) {
  DropEthToDeadEntry(true);
  ASSERT_TRUE(TwoSessionsUntilBanned()) << ::testing::PrintToString(tunnel_log_->Lines())
                                        << ::testing::PrintToString(coord_log_->Lines());
  EXPECT_TRUE(tunnel_log_->Has(std::string("relay leg receives nothing while others do; replacing entry=") + kDead +
                               ":7443 iface=eth0"));
  EXPECT_GE(dead_->reports.load(), 2);
  EXPECT_TRUE(coord_log_->Has(std::string("routes: entry ") + kDead +
                              " carries nothing to relay relayA on eth0 for two sessions; leaving it out of legs on "
                              "eth0 for 10m0s"))
      << ::testing::PrintToString(coord_log_->Lines());
  EXPECT_FALSE(coord_log_->Has("on every internet")) << "wlan0 saw nothing wrong";

  auto rows = coord_->Selection().DeadServers();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Kind, "entry");
  EXPECT_EQ(rows[0].Key, kBanKey);
  EXPECT_EQ(rows[0].Server, kDead);
  EXPECT_EQ(rows[0].Relay, "relayA");
  EXPECT_EQ(rows[0].RelayName, "relayA") << "no node of that id: the id";
  EXPECT_EQ(rows[0].Network, "eth0");
  EXPECT_EQ(rows[0].Until - rows[0].Since, 600000);
  EXPECT_EQ(rows[0].Paths, 1);
  EXPECT_EQ(rows[0].Reason, "two sessions saw it carry nothing to this relay on eth0: left out of legs on eth0 only");

  adapter::RefList<data::NodeRoute> both;
  for (const auto& p : route_->routes()) both.push_back(std::shared_ptr<const data::NodeRoute>(route_, &p));
  EXPECT_EQ(coord_->Parts().dead_entries->RoutesUsableOn(kTag, "eth0", both).size(), 1u);
  EXPECT_EQ(coord_->Parts().dead_entries->RoutesUsableOn(kTag, "wlan0", both).size(), 2u) << "wlan0 keeps the entry";

  // The entry works again, but the ban alone keeps it off eth0's next legs.
  DropEthToDeadEntry(false);
  ResetTunnelMemory();
  EXPECT_EQ(FreshSessionEntriesOnEth0(1), std::set<std::string>{kGood});

  ASSERT_TRUE(coord_->Selection().ClearDeadServer("entry", kBanKey));
  EXPECT_TRUE(coord_log_->Has("admin: cleared dead entry " + kBanKey + "; legs on that internet use it again"));
  EXPECT_TRUE(coord_->Selection().DeadServers().empty());
  EXPECT_FALSE(coord_->Selection().ClearDeadServer("entry", kBanKey)) << "cleared once";
  ResetTunnelMemory();
  EXPECT_EQ(FreshSessionEntriesOnEth0(2), (std::set<std::string>{kDead, kGood}));

  // With eth0 the only connected internet the same evidence bans the entry
  // everywhere: the stored route loses its path, the view shows the ban on
  // every internet, and clearing it asks for the routes to be built again.
  coord_->Parts().interfaces->SetAvailableInterfaces({Iface("eth0", 2)}, {});
  DropEthToDeadEntry(true);
  ResetTunnelMemory();
  ASSERT_TRUE(TwoSessionsUntilBanned()) << ::testing::PrintToString(coord_log_->Lines());
  EXPECT_TRUE(coord_log_->Has(std::string("routes: entry ") + kDead +
                              " carries nothing to relay relayA on every internet; leaving it out of its routes for "
                              "10m0s"))
      << ::testing::PrintToString(coord_log_->Lines());
  // The ban is shown, and logged, just before the stored routes are
  // published without the entry.
  decltype(coord_->Optimization().GetRelayRoutes())::mapped_type stored;
  (void)Within(5s, [&] {
    stored = coord_->Optimization().GetRelayRoutes()[kTag];
    return stored && stored->routes_size() == 1;
  });
  ASSERT_NE(stored, nullptr);
  ASSERT_EQ(stored->routes_size(), 1);
  EXPECT_EQ(stored->routes(0).hops(0).ip(), kGood);
  rows = coord_->Selection().DeadServers();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Key, std::string("relayA|") + kDead);
  EXPECT_EQ(rows[0].Network, "");
  EXPECT_EQ(rows[0].Reason, "it carried nothing to this relay on every internet: left out of its routes");
  EXPECT_TRUE(coord_->Selection().ClearDeadServer("entry", rows[0].Key));
  EXPECT_TRUE(coord_log_->Has(std::string("admin: cleared dead entry relayA|") + kDead + "; its routes are built again"));
  EXPECT_TRUE(coord_->Selection().DeadServers().empty());
}

}  // namespace
}  // namespace velkor::coordinator
