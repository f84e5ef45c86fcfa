#include "coordinator/optimize/probepublish.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "coordinator/optimize/paths.h"
#include "coordinator/optimize/testing.h"
#include "data/records.h"

namespace velkor::coordinator {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;


RelayRoutePtr Record(std::string tag, float avg, std::vector<std::vector<std::string>> paths = {{"10.0.0.1"}}) {
  auto r = std::make_shared<data::RelayRoute>();
  r->set_tag(std::move(tag));
  for (const auto& p : paths) *r->add_routes() = testing::MakePath(p, avg);
  return r;
}

// The relay route store and what was published, on a fake clock.
struct Store {
  runtime::FakeClock clock;
  std::mutex mu;
  RelayRoutePatch routes;
  std::vector<std::pair<runtime::MonoTime, RelayRoutePatch>> published;
  std::vector<std::string> slots;  // "iface/network/path=latency"

  PublishHooks Hooks() {
    PublishHooks h;
    h.ctx = runtime::Background();
    h.clock = &clock;
    h.store = [this](const std::string& k, RelayRoutePtr r) {
      std::lock_guard l(mu);
      routes[k] = std::move(r);
    };
    h.load = [this](std::string_view k) -> RelayRoutePtr {
      std::lock_guard l(mu);
      auto it = routes.find(std::string(k));
      return it == routes.end() ? nullptr : it->second;
    };
    h.relay_routes = [this] {
      std::lock_guard l(mu);
      return routes;
    };
    h.publish_relay_route_patch = [this](const RelayRoutePatch& p) {
      std::lock_guard l(mu);
      published.emplace_back(clock.Now(), p);
    };
    h.apply_probe_slot = [this](data::NodeRoute* path, const charts::ProbedRouteSlot& s) {
      path->set_avg_latency(s.Latency);
      slots.push_back(s.Iface + "/" + s.Network + "/" + s.PathKey + "=" + std::to_string(int(s.Latency)));
    };
    return h;
  }
  size_t Published() {
    std::lock_guard l(mu);
    return published.size();
  }
};

TEST(ProbePublish, OnePublicationASecondPerRelay) {
  Store s;
  auto pub = std::make_shared<ProbePublisher>(s.Hooks(), nullptr);
  const auto start = s.clock.Now();
  pub->publishProbePatch("A", {{"A-ipv4-udp", Record("A", 10)}});
  s.clock.Advance(100ms);
  pub->publishProbePatch("A", {{"A-ipv4-udp", Record("A", 20)}});
  s.clock.Advance(100ms);
  pub->publishProbePatch("A", {{"A-ipv4-tcp", Record("A", 30)}, {"A-ipv4-udp", Record("A", 25)}});
  pub->publishProbePatch("B", {{"B-ipv4-udp", Record("B", 5)}});  // not held back by A
  EXPECT_EQ(s.routes["A-ipv4-udp"]->routes(0).avg_latency(), 25);  // stored at once
  ASSERT_EQ(s.Published(), 2u);
  EXPECT_EQ(s.published[0].first, start);
  EXPECT_EQ(s.published[1].second.count("B-ipv4-udp"), 1u);
  s.clock.Advance(799ms);
  EXPECT_EQ(s.Published(), 2u);
  s.clock.Advance(1ms);  // 1 s after the first publication
  ASSERT_TRUE(Eventually([&] { return pub->RunningTasks() == 0 && s.Published() == 3; }));
  const auto& [at, patch] = s.published[2];
  EXPECT_EQ(at, start + 1s);
  ASSERT_EQ(patch.size(), 2u);
  EXPECT_EQ(patch.at("A-ipv4-udp")->routes(0).avg_latency(), 25);  // the latest stored record
  EXPECT_EQ(patch.at("A-ipv4-tcp")->routes(0).avg_latency(), 30);

  // A key removed before the flush is left out; the flush still publishes.
  s.clock.Advance(200ms);
  pub->publishProbePatch("A", {{"A-ipv6-udp", Record("A", 1)}});
  s.routes.erase("A-ipv6-udp");
  s.clock.Advance(800ms);
  ASSERT_TRUE(Eventually([&] { return pub->RunningTasks() == 0 && s.Published() == 4; }));
  EXPECT_TRUE(s.published[3].second.empty());
  pub->publishProbePatch("A", {});
  EXPECT_EQ(s.Published(), 4u);
}

// A delayed publication holds the hooks' owner while its task runs (the last
// other holder may let go meanwhile), and does nothing once the owner is gone.
TEST(ProbePublish, ADelayedPublicationHoldsTheOwnerOrSkips) {
  Store s;
  struct Owner {};
  auto owner = std::make_shared<Owner>();
  std::weak_ptr<Owner> weak = owner;
  std::vector<bool> held;  // whether the owner was alive while publishing
  auto hooks = s.Hooks();
  auto record = hooks.publish_relay_route_patch;
  bool first = true;
  hooks.publish_relay_route_patch = [&, record](const RelayRoutePatch& p) {
    if (!first) {
      owner.reset();  // the last other holder lets go in the middle of a delayed publication
      held.push_back(!weak.expired());
    }
    first = false;
    record(p);
  };
  hooks.hold_owner = [&weak]() -> std::shared_ptr<void> { return weak.lock(); };
  auto pub = std::make_shared<ProbePublisher>(std::move(hooks), nullptr);
  pub->publishProbePatch("A", {{"A-ipv4-udp", Record("A", 10)}});  // at once, on this task
  pub->publishProbePatch("A", {{"A-ipv4-udp", Record("A", 20)}});  // delayed a second
  s.clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return pub->RunningTasks() == 0 && s.Published() == 2; }));
  EXPECT_EQ(held, (std::vector<bool>{true}));
  EXPECT_TRUE(weak.expired());  // let go with the task

  pub->publishProbePatch("A", {{"A-ipv4-udp", Record("A", 30)}});  // delayed: the owner is gone
  s.clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return pub->RunningTasks() == 0; }));
  EXPECT_EQ(s.Published(), 2u);
}

// The clock fires after the coordinator's close as well: a publication held
// back when the context ends starts no task then (the close has waited for
// the tasks, and the owner may be going). The records stay stored.
TEST(ProbePublish, NoDelayedPublicationOnceTheContextEnded) {
  Store s;
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  std::atomic<int> reached{0};
  auto hooks = s.Hooks();
  hooks.ctx = ctx;
  hooks.hold_owner = [&reached]() -> std::shared_ptr<void> {
    reached++;
    return std::make_shared<int>(0);
  };
  auto pub = std::make_shared<ProbePublisher>(std::move(hooks), nullptr);
  pub->publishProbePatch("A", {{"A-ipv4-udp", Record("A", 10)}});  // at once
  pub->publishProbePatch("A", {{"A-ipv4-udp", Record("A", 20)}});  // held back a second
  cancel();
  ASSERT_EQ(pub->RunningTasks(), 0);  // the close finds nothing running
  s.clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return pub->RunningTasks() == 0; }));
  EXPECT_EQ(reached.load(), 0);
  EXPECT_EQ(s.Published(), 1u);
  EXPECT_EQ(s.routes["A-ipv4-udp"]->routes(0).avg_latency(), 20);
}

TEST(ProbePublish, AllowedFilterIsStored) {
  Store s;
  auto hooks = s.Hooks();
  hooks.allowed_relay_route = [](std::string_view relay, RelayRoutePtr r) {
    EXPECT_EQ(relay, "A");
    auto out = std::make_shared<data::RelayRoute>(*r);
    out->set_addr("filtered");
    return RelayRoutePtr(out);
  };
  auto pub = std::make_shared<ProbePublisher>(std::move(hooks), nullptr);
  pub->publishProbePatch("A", {{"A-ipv4-udp", Record("A", 10)}});
  EXPECT_EQ(s.routes["A-ipv4-udp"]->addr(), "filtered");
}

// Chain probes answered by script: the entry address decides the round trip
// (absent: no answer).
ProbeHooks ScriptedChains(std::map<std::string, int> rtt_by_entry, std::vector<std::string>* transports,
                          std::function<void()> on_ping = nullptr) {
  ProbeHooks h;
  h.lookup_usable_interface = [](std::string_view name) -> std::optional<common::control::Interface> {
    common::control::Interface i;
    i.Name = std::string(name);
    return i;
  };
  h.interface_finder = [] { return std::make_shared<common::control::DefaultInterfaceFinder>(); };
  struct Pinger final : echo::probe::Pinger {
    std::map<std::string, int> rtts;
    std::function<void()> on_ping;
    Result<echo::probe::Reply> Ping(const common::netip::Addr& dest, const std::vector<echo::vrn::ChainInfo>& chain,
                                    uint32_t id, uint32_t seq, echo::vrn::ConstBytes data, int) override {
      if (on_ping) on_ping();
      auto it = rtts.find(dest.String());
      if (it == rtts.end()) return Error(common::exceptions::ErrIOTimeout());
      return echo::probe::Reply{std::chrono::milliseconds(it->second),
                                echo::vrn::CreateVRNPacketWithIDs(2, id, seq, chain, data)};
    }
    Error Close() override { return {}; }
  };
  h.new_pinger = [rtt_by_entry, transports, on_ping](std::string_view t, runtime::Duration, const common::control::Interface*,
                                            std::shared_ptr<common::control::InterfaceFinder>) -> PingerPtr {
    transports->push_back(std::string(t));
    auto p = std::make_unique<Pinger>();
    p->rtts = rtt_by_entry;
    p->on_ping = on_ping;
    return p;
  };
  return h;
}

TEST(ProbeNodeRoutes, FoldsAnsweredPathsIntoEveryStoredRoute) {
  Store s;
  std::vector<std::string> transports;
  EntryProber prober(ScriptedChains({{"10.0.0.1", 33}}, &transports));
  auto pub = std::make_shared<ProbePublisher>(s.Hooks(), &prober);
  s.routes["A-ipv4-tcp"] = Record("A", 90, {{"10.0.0.1", "10.0.0.9"}, {"10.0.0.2", "10.0.0.9"}});
  s.routes["B-ipv4-udp"] = Record("", 80, {{"10.0.0.1", "10.0.0.9"}});
  s.routes["C-ipv4-udp"] = Record("C", 70, {{"10.0.0.2"}});

  auto answered = std::make_shared<data::NodeRoute>(testing::MakePath({"10.0.0.1", "10.0.0.9"}, 90));
  auto both = std::make_shared<data::NodeRoute>(*answered);
  auto silent = std::make_shared<data::NodeRoute>(testing::MakePath({"10.0.0.2", "10.0.0.9"}, 90));
  auto tcp_only = std::make_shared<data::NodeRoute>(*silent);
  const_cast<data::NodeRoute&>(*tcp_only).set_tcp_available(true);
  const_cast<data::NodeRoute&>(*both).set_tcp_available(true);
  const_cast<data::NodeRoute&>(*both).set_udp_available(true);

  auto out = pub->ProbeNodeRoutes({answered, nullptr, silent, tcp_only, both}, "wlan0");
  ASSERT_EQ(out.size(), 4u);  // the null path is skipped
  EXPECT_EQ(transports, (std::vector<std::string>{"udp", "udp", "tcp", "udp"}));
  EXPECT_EQ(out[0]->avg_latency(), 33);
  EXPECT_EQ(out[0]->packet_received(), 1);
  EXPECT_EQ(out[0]->hops_size(), 2);
  EXPECT_EQ(out[1]->SerializeAsString(), silent->SerializeAsString());  // unanswered: unchanged
  EXPECT_EQ(answered->avg_latency(), 90);  // the input is not touched

  // Relays A and B hold the answered path; each is published under itself.
  ASSERT_EQ(s.Published(), 2u);
  std::set<std::string> keys;
  for (const auto& [at, patch] : s.published)
    for (const auto& [k, r] : patch) keys.insert(k);
  EXPECT_EQ(keys, (std::set<std::string>{"A-ipv4-tcp", "B-ipv4-udp"}));
  EXPECT_EQ(s.slots, (std::vector<std::string>{"wlan0/tcp/10.0.0.1->10.0.0.9=33", "wlan0/udp/10.0.0.1->10.0.0.9=33"}));
  EXPECT_EQ(s.routes["A-ipv4-tcp"]->routes(0).avg_latency(), 90);  // publishing stores, not the fold

  // Nothing answering changes nothing.
  s.published.clear();
  EXPECT_EQ(pub->ProbeNodeRoutes({silent}, "wlan0").size(), 1u);
  EXPECT_EQ(s.Published(), 0u);
  EXPECT_TRUE(pub->ProbeNodeRoutes({}, "wlan0").empty());
}

TEST(ProbeNodeRoutes, PathsAfterTheTimeLimitAreLeftOut) {
  Store s;
  std::vector<std::string> transports;
  EntryProber prober(ScriptedChains({{"10.0.0.1", 33}}, &transports, [&] { s.clock.Advance(6s); }));
  auto pub = std::make_shared<ProbePublisher>(s.Hooks(), &prober);
  auto path = std::make_shared<data::NodeRoute>(testing::MakePath({"10.0.0.1"}, 90));
  auto out = pub->ProbeNodeRoutes({path, path, path}, "eth0");
  EXPECT_EQ(out.size(), 1u);
  EXPECT_EQ(transports.size(), 1u);
}

TEST(ProbeNodeRoutes, ForceProbeRelay) {
  Store s;
  auto hooks = s.Hooks();
  std::vector<std::string> forced;
  hooks.active_relay_tags = [](std::string_view relay) {
    return std::vector<std::string>{std::string(relay) + "-ipv4-udp", std::string(relay) + "-ipv6-udp"};
  };
  hooks.force_probe_route = [&](std::string_view k) { forced.push_back(std::string(k)); };
  auto pub = std::make_shared<ProbePublisher>(std::move(hooks), nullptr);
  pub->ForceProbeRelay("");
  pub->ForceProbeRelay("A");
  EXPECT_EQ(forced, (std::vector<std::string>{"A-ipv4-udp", "A-ipv6-udp"}));
}

}  // namespace
}  // namespace velkor::coordinator
