// The server route table: change detection, the path check, leg pings, the
// reaction to a changed table and the refresh loop on a fake clock.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "coordinator/relays/serverroutes.h"
#include "coordinator/relays/testing.h"

namespace velkor::coordinator {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using common::logger::Level;

struct RoutesTest : ::testing::Test {
  World w;
  NodeMap nodes{{"a", MakeNode("a", "10.0.0.1")},
                {"b", MakeNode("b", "10.0.0.2", "fd00::2")},
                {"r", MakeNode("r", "10.0.0.9")},
                {"r2", MakeNode("r2", "10.0.0.9")}};
  bool have_nodes = true, have_store = true;
  std::vector<std::pair<std::string, RelayRoutePtr>> notified;
  std::vector<RelayRoutePatch> emitted;
  std::vector<std::string> lost;
  // Runs inside replace, before the swap: a writer that got there first.
  std::function<void(const std::string& key)> racing_writer;
  int status = 1;
  std::atomic<int> fetches{0}, account_checks{0}, refreshes{0};
  std::string account = "{\"user\":1}";

  ServerRouteHooks Hooks() {
    ServerRouteHooks h;
    h.ctx = w.ctx;
    h.clock = &w.clock;
    h.logger = w.log;
    if (have_nodes) h.nodes = [this] { return nodes; };
    if (have_store) {
      h.relay_routes = [this] {
        std::lock_guard lock(w.mu);
        return w.store;
      };
    }
    h.relay_route = [this](std::string_view key) -> RelayRoutePtr {
      std::lock_guard lock(w.mu);
      auto it = w.store.find(std::string(key));
      return it == w.store.end() ? nullptr : it->second;
    };
    h.replace_relay_route = [this](const std::string& key, const RelayRoutePtr& prev, RelayRoutePtr next) {
      if (racing_writer) {
        auto writer = std::move(racing_writer);
        racing_writer = nullptr;
        writer(key);
      }
      std::lock_guard lock(w.mu);
      if (w.store[key] != prev) return false;
      w.store[key] = std::move(next);
      return true;
    };
    h.notify_relay_route_updated = [this](const std::string& key, RelayRoutePtr r) { notified.emplace_back(key, r); };
    h.emit = [this](std::string_view event, std::any value) {
      EXPECT_EQ(event, "relay-routes");
      emitted.push_back(std::any_cast<RelayRoutePatch>(value));
    };
    h.lost_route_refresh = [this](const std::string& relay) {
      std::lock_guard lock(w.mu);
      lost.push_back(relay);
    };
    h.link_status = [this] { return status; };
    h.update_routes = [this]() -> Error {
      fetches++;
      return {};
    };
    h.fetch_account = [this]() -> std::optional<AccountCheck> {
      account_checks++;
      return AccountCheck{account, [this] { refreshes++; }};
    };
    return h;
  }
  std::shared_ptr<ServerRoutes> Routes() { return std::make_shared<ServerRoutes>(Hooks()); }
};

RouteTable Table(std::vector<std::shared_ptr<const data::Route>> legs) { return legs; }

TEST_F(RoutesTest, ChangeIsAboutLegsOnly) {
  auto s = Routes();
  EXPECT_FALSE(s->setServerRoutes({}));
  EXPECT_TRUE(s->setServerRoutes(Table({MakeLeg("a", "r", 10), MakeLeg("b", "r", 12)})));
  EXPECT_EQ(serverRouteLegsKey(s->serverRoutes()), "IPV4|a|r,IPV4|b|r");
  // Other order, other figures: unchanged.
  EXPECT_FALSE(s->setServerRoutes(Table({MakeLeg("b", "r", 40, 30), nullptr, MakeLeg("a", "r", 1)})));
  // A duplicate leg is a change.
  EXPECT_TRUE(s->setServerRoutes(Table({MakeLeg("b", "r", 40), MakeLeg("a", "r", 1), MakeLeg("a", "r", 1)})));
  EXPECT_TRUE(s->setServerRoutes(Table({MakeLeg("a", "r", 1, 0, data::IPV6), MakeLeg("a", "r", 1, 0,
                                                                                      static_cast<data::IPVersion>(5))})));
  EXPECT_EQ(serverRouteLegsKey(s->serverRoutes()), "5|a|r,IPV6|a|r");
}

TEST_F(RoutesTest, PathCheck) {
  auto s = Routes();
  EXPECT_EQ(s->serverLegCheck(), nullptr);  // no table: everything passes
  s->setServerRoutes(Table({MakeLeg("a", "b", 10), MakeLeg("b", "r", 10), MakeLeg("a", "r2", 5, 0, data::IPV6)}));
  auto check = s->serverLegCheck();
  ASSERT_NE(check, nullptr);
  struct Case {
    const char* name;
    std::string relay;
    std::vector<std::string> hops;
    bool pass;
  };
  const Case cases[] = {
      {"legs a->b->r", "r", {"10.0.0.1", "10.0.0.2", "10.0.0.9"}, true},
      {"unknown addresses", "r", {"192.0.2.1", "192.0.2.2"}, true},
      {"one hop", "r", {"10.0.0.1"}, true},
      {"no leg a->r", "r", {"10.0.0.1", "10.0.0.9"}, false},
      // The last step counts only legs ending at the relay checked for.
      {"a->r2 leg for relay r2", "r2", {"10.0.0.1", "10.0.0.9"}, true},
      {"a->r2 leg for relay r", "r", {"10.0.0.1", "10.0.0.9"}, false},
      {"no relay: any node at the address", "", {"10.0.0.1", "10.0.0.9"}, true},
      // The IPv6 leg allows the IPv4 step.
      {"IPv6-only leg", "r2", {"10.0.0.1", "10.0.0.9"}, true},
      {"via the IPv6 address of b", "r", {"10.0.0.1", "fd00::2", "10.0.0.9"}, true},
  };
  for (const auto& tc : cases) {
    auto p = MakePath(tc.hops, 10);
    EXPECT_EQ(check(tc.relay, &p), tc.pass) << tc.name;
  }
  EXPECT_FALSE(check("r", nullptr));
  EXPECT_TRUE(s->hasServerLeg("a", "b"));
  EXPECT_TRUE(s->hasServerLeg("a", "r2"));
  EXPECT_FALSE(s->hasServerLeg("b", "a"));
  have_nodes = false;
  auto without_nodes = Routes();
  without_nodes->setServerRoutes(Table({MakeLeg("a", "b", 10)}));
  EXPECT_EQ(without_nodes->serverLegCheck(), nullptr);
}

TEST_F(RoutesTest, FilteringRecordsKeepsTheSameRecordWhenNothingDrops) {
  auto s = Routes();
  auto route = MakeRelayRoute("r", "10.0.0.9", {MakePath({"10.0.0.1", "10.0.0.9"}, 10), MakePath({"10.0.0.9"}, 5)});
  EXPECT_EQ(s->relayRouteWithinServerRoutes("r", route), route);
  EXPECT_EQ(s->relayRouteWithinServerRoutes("r", nullptr), nullptr);
  s->setServerRoutes(Table({MakeLeg("a", "b", 10)}));
  auto kept = s->relayRouteWithinServerRoutes("", route);
  ASSERT_NE(kept, route);
  EXPECT_EQ(kept->tag(), "r");
  EXPECT_EQ(kept->addr(), "10.0.0.9");
  ASSERT_EQ(kept->routes_size(), 1);
  EXPECT_EQ(kept->routes(0).hops_size(), 1);
}

TEST_F(RoutesTest, LegPingsAndRoutesFromPathKeys) {
  auto s = Routes();
  EXPECT_EQ(s->serverLegPings()("10.0.0.1", "10.0.0.2"), -1);
  auto lossy = std::make_shared<data::Route>(*MakeLeg("b", "r", 3));
  lossy->set_packet_loss(100);
  s->setServerRoutes(Table({MakeLeg("a", "b", 17), lossy, MakeLeg("b", "r2", 0), MakeLeg("a", "r", 30),
                            MakeLeg("a", "r2", 21)}));
  auto pings = s->serverLegPings();
  EXPECT_EQ(pings("10.0.0.1", "10.0.0.2"), 17);
  EXPECT_EQ(pings("10.0.0.2", "10.0.0.9"), -1);  // lossy and zero legs ignored
  EXPECT_EQ(pings("10.0.0.1", "10.0.0.9"), 21);  // two servers share the address: the smaller wins
  EXPECT_EQ(pings("10.0.0.1", "fd00::2"), -1);   // an IPv6 destination reads the IPv6 legs
  auto route = s->routeFromPathKey("10.0.0.1->10.0.0.2->10.0.0.9");
  ASSERT_EQ(route->hops_size(), 3);
  EXPECT_EQ(route->hops(0).latency(), 0);
  EXPECT_EQ(route->hops(1).latency(), 17);
  EXPECT_EQ(route->hops(2).latency(), -1);
  EXPECT_EQ(route->hops(2).ip(), "10.0.0.9");
}

TEST_F(RoutesTest, ChangedTableMovesLiveLegsOff) {
  auto s = Routes();
  auto two = MakePath({"10.0.0.1", "10.0.0.9"}, 10);
  auto direct = MakePath({"10.0.0.9"}, 5);
  w.store["r-ipv4-udp"] = MakeRelayRoute("r", "10.0.0.9", {two, direct});
  w.store["r-ipv6-tcp"] = MakeRelayRoute("", "10.0.0.9", {two});  // relay r from the key
  w.store["odd"] = MakeRelayRoute("", "", {MakePath({"192.0.2.1", "10.0.0.9"}, 10)});  // unknown entry: passes
  auto untouched = w.store["r-ipv4-udp"];
  s->setServerRoutes(Table({MakeLeg("a", "b", 10)}));
  s->applyServerRouteChange();
  ASSERT_TRUE(w.Settle(*s));
  EXPECT_EQ(w.store["r-ipv4-udp"]->routes_size(), 1);
  EXPECT_EQ(w.store["r-ipv6-tcp"]->routes_size(), 0);  // stored empty, not deleted
  EXPECT_EQ(w.store["odd"]->routes_size(), 1);
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].size(), 2u);
  EXPECT_EQ(emitted[0]["r-ipv6-tcp"]->routes_size(), 0);
  EXPECT_EQ(notified.size(), 2u);
  EXPECT_EQ(lost, std::vector<std::string>{"r"});
  EXPECT_EQ(w.log->Containing(Level::kInfo, "routes: 1 path(s) to relay r lost their server route (r-ipv4-udp); "
                                            "moving off them")
                .size(),
            1u);
  EXPECT_EQ(untouched->routes_size(), 2);
}

// A record written while the change ran is filtered itself, not overwritten
// by the older record's filtered copy.
TEST_F(RoutesTest, ChangeKeepsARecordWrittenMeanwhile) {
  auto s = Routes();
  auto two = MakePath({"10.0.0.1", "10.0.0.9"}, 10);
  w.store["r-ipv4-udp"] = MakeRelayRoute("r", "10.0.0.9", {two, MakePath({"10.0.0.9"}, 5)});
  auto newer = MakeRelayRoute("r", "10.0.0.9", {two, MakePath({"10.0.0.9"}, 3), MakePath({"10.0.0.9"}, 4)});
  racing_writer = [&](const std::string& key) {
    std::lock_guard lock(w.mu);
    w.store[key] = newer;
  };
  s->setServerRoutes(Table({MakeLeg("a", "b", 10)}));
  s->applyServerRouteChange();
  ASSERT_TRUE(w.Settle(*s));
  auto stored = w.store["r-ipv4-udp"];
  ASSERT_EQ(stored->routes_size(), 2);
  EXPECT_EQ(stored->routes(0).avg_latency(), 3);
  EXPECT_EQ(stored->routes(1).avg_latency(), 4);
  ASSERT_EQ(notified.size(), 1u);
  EXPECT_EQ(notified[0].second, stored);
}

TEST_F(RoutesTest, NoStoreNoChange) {
  have_store = false;
  auto s = Routes();
  s->setServerRoutes(Table({MakeLeg("a", "b", 10)}));
  w.store["r-ipv4-udp"] = MakeRelayRoute("r", "", {MakePath({"10.0.0.9"}, 5)});
  s->applyServerRouteChange();
  EXPECT_TRUE(emitted.empty());
  EXPECT_TRUE(notified.empty());
}

TEST_F(RoutesTest, RefreshLoopAndAccountChecks) {
  auto s = Routes();
  s->startRoutesRefreshLoop();
  s->startRoutesRefreshLoop();  // once
  auto step = [&](int ticks) {
    w.clock.Advance(30s);
    ASSERT_TRUE(Eventually([&] { return s->Ticks() == ticks; }));
  };
  // The loop task must be waiting before the clock moves.
  ASSERT_TRUE(Eventually([&] { return w.clock.PendingTimers() > 0; }));
  step(1);
  EXPECT_EQ(fetches.load(), 1);
  EXPECT_EQ(account_checks.load(), 0);
  step(2);
  EXPECT_EQ(fetches.load(), 2);
  EXPECT_EQ(account_checks.load(), 1);
  EXPECT_EQ(refreshes.load(), 0);  // the first check only records
  step(3);
  step(4);
  EXPECT_EQ(account_checks.load(), 2);
  EXPECT_EQ(refreshes.load(), 0);  // same record
  account = "{\"user\":2}";
  step(5);
  step(6);
  EXPECT_EQ(fetches.load(), 6);
  EXPECT_EQ(account_checks.load(), 3);
  EXPECT_EQ(refreshes.load(), 1);
  status = 2;  // not connected: neither
  step(7);
  step(8);
  EXPECT_EQ(fetches.load(), 6);
  EXPECT_EQ(account_checks.load(), 3);
  w.cancel();
  ASSERT_TRUE(w.Settle(*s));
}

TEST_F(RoutesTest, BurstOfRefetchRequestsGivesOneRefetch) {
  auto s = Routes();
  for (int i = 0; i < 5; i++) {
    s->scheduleRoutesRefetch();
    w.clock.Advance(3s);
  }
  w.clock.Advance(16s);  // 19 s after the last request
  ASSERT_TRUE(w.Settle(*s));
  EXPECT_EQ(fetches.load(), 0);
  w.clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return fetches.load() == 1; }));
  w.clock.Advance(60s);
  ASSERT_TRUE(w.Settle(*s));
  EXPECT_EQ(fetches.load(), 1);
  s->scheduleRoutesRefetch();  // a fired timer is armed again
  w.clock.Advance(20s);
  ASSERT_TRUE(Eventually([&] { return fetches.load() == 2; }));
  status = 0;
  s->scheduleRoutesRefetch();
  w.clock.Advance(20s);
  ASSERT_TRUE(w.Settle(*s));
  EXPECT_EQ(fetches.load(), 2);
}

// Once the context ended nothing starts that would reach into the closed
// coordinator or its clock: not the lost-route refresh of a change held
// across the close, not a refresh loop begun late, not a refetch asked
// before the end and due after the coordinator went; and the object, when
// its last holder lets go after the clock went too, touches the clock no more.
TEST_F(RoutesTest, NothingStartsOnceTheContextEnded) {
  auto owner = std::make_unique<ClosingCoordinator>();
  auto clock = std::make_unique<runtime::FakeClock>();
  std::atomic<int> reached{0};  // counted before the coordinator is touched
  ServerRouteHooks h = Hooks();
  h.clock = clock.get();
  auto* o = owner.get();
  h.link_status = [o, &reached] {
    reached++;
    o->calls++;
    return 1;
  };
  h.lost_route_refresh = [o, &reached](const std::string&) {
    reached++;
    o->calls++;
  };
  Gate change;
  racing_writer = [&](const std::string&) { change.Hold(); };
  auto s = std::make_shared<ServerRoutes>(std::move(h));
  w.store["r-ipv4-udp"] = MakeRelayRoute("r", "10.0.0.9", {MakePath({"10.0.0.1", "10.0.0.9"}, 10)});
  s->setServerRoutes(Table({MakeLeg("a", "b", 10)}));
  s->scheduleRoutesRefetch();

  // A route change on a task of the coordinator's, held while it closes.
  std::thread changer([&] { s->applyServerRouteChange(); });
  ASSERT_TRUE(change.WaitHeld());
  w.cancel();
  change.Open();
  changer.join();
  ASSERT_TRUE(w.Settle(*s));
  EXPECT_EQ(notified.size(), 1u);  // the change itself went through
  s->startRoutesRefreshLoop();
  s->scheduleRoutesRefetch();
  EXPECT_EQ(s->RunningTasks(), 0);
  EXPECT_EQ(clock->PendingTimers(), 1u);  // only the refetch asked before the end
  EXPECT_EQ(reached.load(), 0);

  // The close is done: the coordinator goes; its clock, the engine's, runs on.
  owner.reset();
  clock->Advance(kRoutesRefetchDelay);
  ASSERT_TRUE(w.Settle(*s));
  EXPECT_EQ(reached.load(), 0);
  s->scheduleRoutesRefetch();
  clock.reset();
  s.reset();
}

}  // namespace
}  // namespace velkor::coordinator
