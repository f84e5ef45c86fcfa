/*
 * Checks the progress record and the naming and route helpers without a real optimisation run. The
 * first test feeds hand-built records to the percentage arithmetic; the next ones drive an
 * OptimizeProgress through its phases and compare what get() and stored() return. The last ones
 * cover interface names, route keys and the merged view, where routes are told apart by pointer,
 * so they need little or no content.
 */
#include "coordinator/optimize/progress.h"

#include <gtest/gtest.h>

#include "data/records.h"

namespace velkor::coordinator {
namespace {

// Sets the counters directly, which allows states the class itself would cap, such as 30 of 20
// probes.
data::Optimize Rec(int probe_done, int probe_total, int verify_done, int verify_total, const char* phase) {
  data::Optimize r;
  r.set_probe_completed(probe_done);
  r.set_probe_total(probe_total);
  r.set_verify_completed(verify_done);
  r.set_verify_total(verify_total);
  r.set_phase(phase);
  return r;
}

TEST(OptimizeProgress, Arithmetic) {
  struct Case {
    int pd, pt, vd, vt;
    const char* phase;
    int want;
  } cases[] = {
      {1, 20, 0, 0, "probe", 3},      // (50 + 10) / 20
      {2, 20, 0, 0, "probe", 5},
      {20, 20, 0, 0, "probe", 50},
      {10, 20, 0, 0, "probe", 25},    // halfway, no verification planned
      {20, 20, 3, 4, "verify", 88},   // 50 + (150 + 2) / 4
      {20, 20, 4, 4, "verify", 99},   // all counted, not finished
      {1, 1000, 0, 0, "probe", 1},    // raised from 0
      {0, 0, 0, 0, "verify", 50},     // nothing planned, verifying
      {0, 0, 0, 0, "done", 99},
      {0, 0, 0, 0, "probe", 0},
      {30, 20, 0, 0, "probe", 50},    // share capped
  };
  for (const auto& c : cases) {
    auto r = Rec(c.pd, c.pt, c.vd, c.vt, c.phase);
    EXPECT_EQ(computeOptimizeProgress(&r), c.want) << c.pd << "/" << c.pt << " " << c.vd << "/" << c.vt;
  }
  EXPECT_EQ(computeOptimizeProgress(nullptr), 0);
  // No probe is counted, yet the completion flag alone must give 100.
  auto done = Rec(0, 20, 0, 0, "probe");
  done.set_is_complete(true);
  EXPECT_EQ(computeOptimizeProgress(&done), 100);

  // (100 + 500) / 1000 is 0 and is raised to 1.
  EXPECT_EQ(optimizeInterfacePercent(1, 1000), 1);
  EXPECT_EQ(optimizeInterfacePercent(3, 4), 75);
  // (500 + 2) / 4 is 125, capped at the scale.
  EXPECT_EQ(optimizeInterfacePercent(5, 4), 100);
  EXPECT_EQ(optimizeInterfacePercent(3, 0), 0);
}

TEST(OptimizeProgress, RunThroughPhases) {
  OptimizeProgress p;
  // There is no record before init, start, markPending or finish makes one.
  EXPECT_EQ(p.get(), nullptr);
  p.init(20, {"eth0", "wlan0"});
  p.bumpProbe(0);  // ignored
  for (int i = 0; i < 10; ++i) p.bumpProbe(1);
  auto r = p.get();
  ASSERT_TRUE(r);
  // Ten of 20 probes fill half of the probe half: (500 + 10) / 20 = 25.
  EXPECT_EQ(r->progress(), 25);
  EXPECT_EQ(r->completed_tests(), 25);
  EXPECT_EQ(r->total_tests(), 100);
  ASSERT_EQ(r->interfaces_size(), 2);
  EXPECT_EQ(r->interfaces(1).name(), "wlan0");
  EXPECT_EQ(r->interfaces(1).completed(), 10);
  // The same ten probes are 50 % here, because an interface entry is measured against the current
  // phase alone.
  EXPECT_EQ(r->interfaces(1).progress(), 50);
  // 10 + 15 would be 25 of 20.
  p.bumpProbe(15);  // capped at the plan
  EXPECT_EQ(p.get()->probe_completed(), 20);

  p.beginVerify(4);
  EXPECT_EQ(p.get()->interfaces(0).phase(), "verify");
  // Starting to verify adds nothing: the full probe half is 50 and the verify half is still 0.
  EXPECT_EQ(p.get()->progress(), 50);
  p.bumpVerify(3);
  r = p.get();
  // 50 + (3 * 50 + 2) / 4 = 50 + 38.
  EXPECT_EQ(r->progress(), 88);
  EXPECT_EQ(r->interfaces(0).progress(), 75);
  p.bumpVerify(5);  // capped
  r = p.get();
  EXPECT_EQ(r->verify_completed(), 4);
  // All is counted, but only finish() may lift the record from 99 to 100.
  EXPECT_EQ(r->progress(), 99);
  EXPECT_FALSE(r->is_complete());
  EXPECT_EQ(r->interfaces(0).phase(), "done");
  EXPECT_EQ(r->interfaces(0).progress(), 100);

  // A copy is not the stored record.
  auto before = p.stored();
  p.finish();
  r = p.get();
  EXPECT_TRUE(r->is_complete());
  EXPECT_EQ(r->progress(), 100);
  EXPECT_EQ(r->completed_tests(), 100);
  EXPECT_EQ(r->phase(), "done");
  // finish() edited a copy, so the pointer taken earlier still shows the old state.
  EXPECT_EQ(before->progress(), 99);
}

TEST(OptimizeProgress, FinishCompletesCounts) {
  OptimizeProgress p;
  p.finish();  // no record: an empty one, complete
  EXPECT_TRUE(p.get()->is_complete());
  EXPECT_EQ(p.get()->progress(), 100);

  // Unknown items are planned but never probed: stays below 50 until finished.
  p.init(6, {"Default"});
  p.bumpProbe(4);
  // (4 * 50 + 3) / 6 = 33. With two planned items never reported, finish() has to close the gap.
  EXPECT_EQ(p.get()->progress(), 33);
  p.finish();
  auto r = p.get();
  // Both counters are raised from 4 to the planned 6.
  EXPECT_EQ(r->probe_completed(), 6);
  EXPECT_EQ(r->interfaces(0).completed(), 6);
  EXPECT_EQ(r->interfaces(0).phase(), "done");
  EXPECT_EQ(r->progress(), 100);
}

TEST(OptimizeProgress, PendingMark) {
  OptimizeProgress p;
  p.markPending(false);
  auto r = p.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->progress(), 0);
  EXPECT_EQ(r->phase(), "probe");
  EXPECT_TRUE(p.pending());
  p.clearPending(false);
  // The record existed only for the mark, so clearing the mark removes it as well.
  EXPECT_EQ(p.get(), nullptr);
  EXPECT_FALSE(p.pending());

  // A full run going: no mark.
  p.markPending(true);
  EXPECT_EQ(p.get(), nullptr);
  EXPECT_FALSE(p.pending());

  // Cleared while a run goes: the run's record stays.
  p.markPending(false);
  // With a run going, clearing must not take away the record that run shows.
  p.clearPending(true);
  EXPECT_TRUE(p.get());

  // The start of a full run clears the mark and shows "probe" at 0 %.
  OptimizeProgress q;
  q.markPending(false);
  // start() replaces the pending record, so a late clearPending no longer has a mark to act on.
  auto s = q.start();
  EXPECT_FALSE(q.pending());
  EXPECT_EQ(s->total_tests(), 100);
  EXPECT_EQ(s->phase(), "probe");
  q.clearPending(false);  // no mark any more: the record stays
  EXPECT_TRUE(q.get());
}

TEST(OptimizeProgress, InterfaceNames) {
  using V = std::vector<std::string>;
  EXPECT_EQ(optimizeInterfaceNames({}, {}), V{"Default"});
  // The empty name is dropped, and eth0 is listed once although both versions have it.
  EXPECT_EQ(optimizeInterfaceNames({"eth0", "", "wlan0"}, {"eth0", "wg0"}), (V{"eth0", "wlan0", "wg0"}));

  // The placeholder alone is filtered out, which leaves the single empty name.
  EXPECT_EQ(pathPingInterfaceNames({}, "", {}, {"Default"}), V{""});
  // " wlan0 " is trimmed before the comparison, so the later "wlan0" counts as a repeat. The blank
  // name and "Default" vanish.
  EXPECT_EQ(pathPingInterfaceNames({" wlan0 ", "eth0"}, "eth0", {"Default", "  ", "usb0"}, {"wg0", "wlan0"}),
            (V{"wlan0", "eth0", "usb0", "wg0"}));
}

TEST(OptimizeProgress, NodeRouteKeys) {
  using V = std::vector<std::string>;
  EXPECT_EQ(optimizeIPVersions(0), (std::vector<int>{4, 6}));
  EXPECT_EQ(optimizeIPVersions(1), std::vector<int>{4});
  EXPECT_EQ(optimizeIPVersions(2), std::vector<int>{6});
  EXPECT_EQ(nodeRouteVersionKey("fra-1", 4), "fra-1-ipv4");
  EXPECT_EQ(nodeRouteVersionKey("fra-1", 6), "fra-1-ipv6");

  auto v4 = std::make_shared<data::NodeRoute>();
  // Two empty routes are enough, since the choice is checked by pointer.
  auto v6 = std::make_shared<data::NodeRoute>();
  // ip 0: IPv4 first, IPv6 only when IPv4 failed.
  EXPECT_EQ(preferredNodeRoute(0, v4, v6), v4);
  EXPECT_EQ(preferredNodeRoute(0, nullptr, v6), v6);
  EXPECT_EQ(preferredNodeRoute(0, nullptr, nullptr), nullptr);
  // ip 2: IPv6 first.
  EXPECT_EQ(preferredNodeRoute(2, v4, v6), v6);
  EXPECT_EQ(preferredNodeRoute(2, v4, nullptr), v4);

  // The wanted version comes first, then the bare key, then the other version as a last resort.
  EXPECT_EQ(nodeRouteLookupKeys("n", 1), (V{"n-ipv4", "n", "n-ipv6"}));
  EXPECT_EQ(nodeRouteLookupKeys("n", 2), (V{"n-ipv6", "n", "n-ipv4"}));
  EXPECT_EQ(nodeRouteLookupKeys("n", 0), (V{"n", "n-ipv6", "n-ipv4"}));
  // An empty id must give no keys; otherwise the bare suffixes would be looked up.
  EXPECT_EQ(nodeRouteLookupKeys("", 0), V{});
}

TEST(OptimizeProgress, MergedViewAndLookup) {
  // A route needs just one hop here, because lookupNodeRoute takes the IP version from the first
  // hop's address.
  auto route = [](const char* ip) {
    auto r = std::make_shared<data::NodeRoute>();
    r->add_hops()->set_ip(ip);
    return std::shared_ptr<const data::NodeRoute>(r);
  };
  auto a4 = route("10.0.0.1"), a6 = route("2001:db8::1"), old_a = route("10.0.0.99"), b = route("10.0.0.2");
  // A probed: its IPv6 probe failed, so the stored "-ipv6" entry is not
  // taken over; B was not probed: its stored routes stay available.
  auto view = mergedNodeRouteView({{"A", {a4, nullptr}}}, 0,
                                  {{"A-ipv6", old_a}, {"A", old_a}, {"B-ipv4", b}, {"B", b}}, {"A"});
  // The four keys are A and A-ipv4 from the run, and B and B-ipv4 from the stored view.
  EXPECT_EQ(view.size(), 4u);
  EXPECT_EQ(view.at("A"), a4);
  EXPECT_EQ(view.count("A-ipv6"), 0u);
  EXPECT_EQ(view.at("B"), b);

  view = mergedNodeRouteView({{"A", {a4, a6}}}, 2, {}, {"A"});
  EXPECT_EQ(view.at("A"), a6);  // ip 2 prefers IPv6 for the bare key
  // Preference 1 reaches the IPv4 route through its suffixed key, although the bare key holds the
  // IPv6 one.
  EXPECT_EQ(lookupNodeRoute(view, "A", 1), std::make_pair(a4, 4));
  // Without a preference the bare key answers; version 6 comes from the address 2001:db8::1.
  EXPECT_EQ(lookupNodeRoute(view, "A", 0), std::make_pair(a6, 6));
  EXPECT_EQ(lookupNodeRoute(view, "missing", 0).first, nullptr);
  // An empty id yields no keys, so the result falls through to no route and version 4.
  EXPECT_EQ(lookupNodeRoute(view, "", 0).second, 4);
}

}  // namespace
}  // namespace velkor::coordinator
