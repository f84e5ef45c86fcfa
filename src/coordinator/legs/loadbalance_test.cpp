// Download peaks, weights and shares, the interfaces to balance over and
// the weighted draw of the interface for a direct connection.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <thread>

#include "coordinator/legs/adapters.h"
#include "coordinator/legs/loadbalance.h"
#include "data/records.h"
#include "runtime/clock.h"

namespace velkor::coordinator::legs {
namespace {

using namespace std::chrono_literals;
using V = std::vector<std::string>;

// Only the fields that the balancer reads are filled in.
adapter::InterfaceNetworkTraffic T(std::string name, int64_t down) {
  adapter::InterfaceNetworkTraffic t;
  t.Name = std::move(name);
  t.DownloadSpeed = down;
  return t;
}

// The hooks capture this, so an instance must not be copied or moved. lb is declared last, so the
// state its hooks use is built before it and destroyed after it.
struct Balance {
  runtime::FakeClock clock;
  V probed{"eth0", "wlan0"};
  std::map<std::string, uint64_t> link;  // bits per second
  std::set<std::string> absent;
  std::set<std::string> wireguard;
  AdapterOrder order;
  // The fixed seed makes the draws repeat from run to run.
  std::mt19937_64 rng{42};
  LoadBalancer lb;

  Balance() : lb(Hooks()) {}
  // Kept apart from the constructor so that a test can swap one hook and build a balancer of its
  // own on the same state.
  LoadBalanceHooks Hooks() {
    LoadBalanceHooks h;
    h.clock = &clock;
    h.probed_interfaces = [this] { return probed; };
    // Looks before reading, since operator[] would add an entry for an unknown name.
    h.receive_link_speed = [this](const std::string& n) { return link.count(n) ? link[n] : 0; };
    h.ordered_interfaces = [this](V names) { return order.orderedInterfaces(names); };
    h.present_interfaces = [this](const V& names) {
      V out;
      for (const auto& n : names) {
        if (!absent.count(n)) out.push_back(n);
      }
      return out;
    };
    h.relay_ready = [](const V& names) { return names; };
    h.selected_wireguard = [this](const std::string& id) { return wireguard.count(id) > 0; };
    // The name isn't among the probed interfaces, so a fallback can't be mistaken for a draw.
    h.default_interface = [](std::shared_ptr<const data::ProfileState>) { return std::string("default0"); };
    // Drops 11 of the 64 bits, leaving the 53 that the hook owes.
    h.random53 = [this] { return rng() >> 11; };
    return h;
  }
};

std::shared_ptr<data::Profile> Prof(uint32_t flags) {
  auto p = std::make_shared<data::Profile>();
  p->set_id("p1");
  p->set_flags(flags);
  return p;
}

TEST(LoadBalance, PeaksDecayAndThreshold) {
  Balance b;
  auto now = b.clock.Now();
  // The samples sit on either side of the limit, and the fast one without a name must be ignored
  // as well.
  b.lb.observeLoadBalanceTraffic({T("eth0", 262143), T("wlan0", 262144), T("", 9999999)}, now);
  auto s = b.lb.LoadBalanceShares({"eth0", "wlan0"});
  EXPECT_EQ(s[0].SpeedBytes, 0) << "exactly 262,143 B/s is ignored";
  EXPECT_EQ(s[1].SpeedBytes, 262144);

  Balance d;
  d.lb.observeLoadBalanceTraffic({T("eth0", 8000000)}, d.clock.Now());
  // One half-life: the peak of 8,000,000 now counts as 4,000,000, which is the bar for the two
  // samples that follow.
  d.clock.Advance(600s);
  EXPECT_EQ(d.lb.LoadBalanceShares({"eth0"})[0].SpeedBytes, 4000000);
  d.lb.observeLoadBalanceTraffic({T("eth0", 3000000)}, d.clock.Now());
  EXPECT_EQ(d.lb.LoadBalanceShares({"eth0"})[0].SpeedBytes, 4000000) << "a slower sample never lowers it";
  d.lb.observeLoadBalanceTraffic({T("eth0", 5000000)}, d.clock.Now());
  EXPECT_EQ(d.lb.LoadBalanceShares({"eth0"})[0].SpeedBytes, 5000000);
  EXPECT_EQ(decayedPeak({0, d.clock.Now()}, d.clock.Now() + 10s), 0);
  // A time before the sample leaves the peak at its full value.
  EXPECT_EQ(decayedPeak({100, d.clock.Now()}, d.clock.Now() - 10s), 100);
}

TEST(LoadBalance, WeightsAndShares) {
  Balance b;
  // This link equals 10,000,000 B/s, as much as the peak of eth0, so wlan1 would reach weight 10
  // if link speeds were mixed with peaks.
  b.link["wlan1"] = 80000000;
  b.probed.push_back("wlan1");
  b.lb.observeLoadBalanceTraffic({T("eth0", 10000000), T("wlan0", 3000000)}, b.clock.Now());
  auto s = b.lb.LoadBalanceShares({"eth0", "wlan0", "wlan1"});
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].Weight, 10u);
  EXPECT_EQ(s[1].Weight, 3u);
  EXPECT_EQ(s[2].Weight, 5u) << "peaks, not link speeds, once any interface has one";
  EXPECT_EQ(s[2].SpeedBytes, 0);
  // The weights add up to 18, so the shares are 55.6, 16.7 and 27.8 percent. Rounded one by one
  // they come to 101.
  EXPECT_EQ(s[0].Percent, 56);
  EXPECT_EQ(s[1].Percent, 17);
  EXPECT_EQ(s[2].Percent, 28);

  Balance none;
  // With neither peaks nor link speeds each interface gets the neutral weight.
  for (const auto& x : none.lb.LoadBalanceShares({"eth0", "wlan0"})) EXPECT_EQ(x.Weight, 5u);
  Balance links;
  // The link speeds become 125,000,000 and 12,500,000 B/s, a ratio of ten to one and so weights 10
  // and 1.
  links.link["ETH0"] = 1000000000;
  links.link["wlan0"] = 100000000;
  links.probed = {"ETH0", "wlan0"};
  auto l = links.lb.LoadBalanceShares({"eth0", "wlan0"});
  EXPECT_EQ(l[0].SpeedBytes, 125000000) << "names match ignoring case";
  EXPECT_EQ(l[0].Weight, 10u);
  EXPECT_EQ(l[1].Weight, 1u);

  b.lb.SetLoadBalanceWeights({{"eth0", 25}, {"wlan0", 0}, {"", 3}});
  EXPECT_EQ(b.lb.ManualWeights(), (std::map<std::string, uint32_t>{{"eth0", 10}}));
  // The peak of eth0 still sets the scale though its weight is manual, so wlan0 stays at 3.
  auto m = b.lb.LoadBalanceShares({"eth0", "wlan0"});
  EXPECT_TRUE(m[0].Manual);
  EXPECT_FALSE(m[1].Manual);
  EXPECT_EQ(m[1].Weight, 3u) << "a weight of 0 falls back to the automatic one";
}

TEST(LoadBalance, InterfacesToBalanceOver) {
  Balance b;
  auto state = std::make_shared<data::ProfileState>();
  state->set_profileid("p1");
  b.order.Set({"wlan0"});
  // The state lists no interfaces yet, which means all of them; ranking wlan0 moves it ahead of
  // eth0.
  EXPECT_EQ(b.lb.loadBalanceInterfaces(state), (V{"wlan0", "eth0"})) << "probed, in adapter order";
  // The set pool takes the place of the probed names, less its empty entry. Neither name is
  // ranked, so their order stays.
  b.lb.SetLoadBalancePool({"eth1", "", "eth0"});
  EXPECT_EQ(b.lb.loadBalanceInterfaces(state), (V{"eth1", "eth0"}));
  b.lb.SetLoadBalancePool({});
  state->add_network_interfaces("eth0");
  // The marker wins although a real name stands before it.
  state->add_network_interfaces("-");
  EXPECT_TRUE(b.lb.loadBalanceInterfaces(state).empty());
  state->clear_network_interfaces();
  state->add_network_interfaces("*");
  // Of two markers the first counts, so this still means all interfaces.
  state->add_network_interfaces("-");
  EXPECT_EQ(b.lb.loadBalanceInterfaces(state).size(), 2u);
  state->clear_network_interfaces();
  state->add_network_interfaces("wlan0");
  state->add_network_interfaces("eth0");
  EXPECT_EQ(b.lb.loadBalanceInterfaces(state), (V{"wlan0", "eth0"})) << "the profile's own list in its order";
  // Metered interfaces are taken out of a profile's own list too.
  b.lb.SetMeteredInterfaces({"wlan0", ""});
  EXPECT_EQ(b.lb.loadBalanceInterfaces(state), (V{"eth0"}));
  // eth0 was the last one left, so the result is empty and not a return to the probed names.
  b.absent.insert("eth0");
  EXPECT_TRUE(b.lb.loadBalanceInterfaces(state).empty());
  b.absent.clear();
  b.lb.SetMeteredInterfaces({});
  // The tunnel is looked up by the profile id in the state, and it empties even an explicit list.
  b.wireguard.insert("p1");
  EXPECT_TRUE(b.lb.loadBalanceInterfaces(state).empty()) << "a dedicated-address tunnel";
}

TEST(LoadBalance, DrawsFollowTheShares) {
  Balance b;
  auto state = std::make_shared<data::ProfileState>();
  b.lb.observeLoadBalanceTraffic({T("eth0", 10000000), T("wlan0", 3000000)}, b.clock.Now());
  auto prof = Prof(data::PROFILE_HIGH_TRAFFIC);
  std::map<std::string, int> got;
  const int n = 10000;
  for (int i = 0; i < n; ++i) got[b.lb.ProfileConnectionInterface(prof, state)]++;
  // Weights 10 and 3.
  EXPECT_NEAR(got["eth0"] * 100.0 / n, 100.0 * 10 / 13, 2);
  EXPECT_NEAR(got["wlan0"] * 100.0 / n, 100.0 * 3 / 13, 2);

  EXPECT_EQ(b.lb.ProfileConnectionInterface(Prof(data::PROFILE_HIGH_TRAFFIC | data::PROFILE_GAME_PACKET), state),
            "default0");
  EXPECT_EQ(b.lb.ProfileConnectionInterface(prof, nullptr), "default0");
  // Leaves eth0 as the only candidate. One isn't enough for a draw, so the default interface is
  // used, not eth0.
  b.lb.SetMeteredInterfaces({"wlan0"});
  for (int i = 0; i < 200; ++i) EXPECT_EQ(b.lb.ProfileConnectionInterface(prof, state), "default0");

  // The edges of the draw.
  Balance e;
  e.lb.observeLoadBalanceTraffic({T("eth0", 10000000), T("wlan0", 10000000)}, e.clock.Now());
  uint64_t fixed = 0;
  // Builds a second balancer on the state of e. Peaks belong to a balancer, so this one has none
  // and draws with neutral weights 5 and 5.
  auto h = e.Hooks();
  h.random53 = [&] { return fixed; };
  LoadBalancer lb(h);
  // Draw 0 gives t = 0, and the first weight is already above it.
  EXPECT_EQ(lb.ProfileConnectionInterface(prof, state), "eth0");
  // The largest draw puts t just under 10. After the first 5 is taken off, the rest is still below
  // the second 5, so the last candidate wins.
  fixed = (uint64_t(1) << 53) - 1;
  EXPECT_EQ(lb.ProfileConnectionInterface(prof, state), "wlan0");
}

TEST(LoadBalance, SettersReportsAndDrawsAtOnce) {
  Balance b;
  auto h = b.Hooks();
  // The seeded generator of Balance is shared and has no lock, so the threads must not use it.
  h.random53 = nullptr;  // getrandom, safe on every thread
  LoadBalancer lb(h);
  auto state = std::make_shared<data::ProfileState>();
  auto prof = Prof(data::PROFILE_HIGH_TRAFFIC);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        lb.observeLoadBalanceTraffic({T(t % 2 ? "eth0" : "wlan0", 300000 + i)}, b.clock.Now());
        // The values run through 0, which clears the weight, and 11, which is capped.
        lb.SetLoadBalanceWeights({{"eth0", uint32_t(i % 12)}});
        // In every third round wlan0 is metered, which can leave a single candidate and so bring
        // up default0.
        lb.SetMeteredInterfaces(i % 3 ? V{} : V{"wlan0"});
        auto got = lb.ProfileConnectionInterface(prof, state);
        // The threads overwrite each other's settings, so any of the three names is a correct
        // answer.
        EXPECT_TRUE(got == "eth0" || got == "wlan0" || got == "default0") << got;
      }
    });
  }
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace velkor::coordinator::legs
