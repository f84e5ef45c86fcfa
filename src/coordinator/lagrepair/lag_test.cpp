/*
 * Exercises the lag judgement at its limits with hand-made probe histories and observed pings on a
 * fixed time line. History fills the activity's probe record, which decides severe loss, while
 * Observe feeds the quality table, which decides ping rises and whether a path is proven; a rise
 * in laggingLeg needs both. Many expected values sit on either side of a bound, such as 179 and
 * 180 s for the lag clock. The later tests check live legs, route patching, demotions, carried
 * traffic and path events on plain in-memory data.
 */
#include "coordinator/lagrepair/lag.h"

#include <gtest/gtest.h>

#include "coordinator/observer/targets.h"
#include "coordinator/optimize/paths.h"
#include "data/records.h"

namespace velkor::coordinator::lagrepair {
namespace {

using namespace std::chrono_literals;

// An hour past zero, because lagConfirmedOn takes a zero LagSince as no clock running and the
// tests subtract up to 200 s.
const MonoTime kStart = MonoTime(1h);

// A probe history of one path: the given latencies (0 a failure), one
// sample per second, the newest at newest.
void History(RouteActivity& a, const std::string& iface, const std::string& path, const std::vector<float>& ms,
             MonoTime newest, const std::string& network = "UDP") {
  // The key carries the interface in front, the form laggingLeg strips down to the path key.
  auto& h = a.PathProbeHistory[iface + "|" + path];
  for (size_t i = 0; i < ms.size(); i++) {
    observer::ProbeHistorySample s;
    s.Timestamp.mono = newest - std::chrono::seconds(ms.size() - 1 - i);
    s.Latency = ms[i];
    s.PacketLoss = ms[i] > 0 ? 0 : 100;
    s.Network = network;
    s.Iface = iface;
    h.push_back(s);
  }
}

std::vector<float> Failures(int failed, int total) {
  std::vector<float> out(size_t(total), 30.f);
  // Failures come first, so the newest sample answers as long as failed is below total; failed
  // must not exceed total.
  for (int i = 0; i < failed; i++) out[size_t(i)] = 0;
  return out;
}

// The path answers ms every 2 s over [from, to].
void Observe(latency::Qualities& q, const std::string& iface, const std::string& path, float ms, MonoTime from,
             MonoTime to, const std::string& network = "udp") {
  for (MonoTime t = from; t <= to; t += 2s) q.Observe(iface, network, path, ms, 0, t);
}

AllowanceFunc Loss(float loss) {
  return [loss](std::string_view) { return Allowance{false, loss, 0}; };
}

TEST(LaggingLeg, SevereLossBeyondTheInternetsOwn) {
  struct Case {
    int failed;
    bool severe;
  };
  // 12 samples with 10 % internet loss: 58.3 - 10 = 48.3 is not severe, 66.7 - 10 = 56.7 is.
  for (Case c : {Case{7, false}, Case{8, true}}) {
    RouteActivity a;
    History(a, "eth0", "10.0.0.1->10.0.0.9", Failures(c.failed, 12), kStart);
    // Without a quality table only severe loss can be found, so the case with 7 failures ends with
    // no lag at all.
    LagVerdict v = laggingLeg(&a, kStart, Loss(10), nullptr);
    EXPECT_EQ(v.lagging, c.severe) << c.failed;
    if (!c.severe) continue;
    EXPECT_TRUE(v.leg.severe);
    EXPECT_EQ(v.leg.iface, "eth0");
    EXPECT_EQ(v.leg.network, "udp");
    EXPECT_EQ(v.leg.pathKey, "10.0.0.1->10.0.0.9");
    EXPECT_EQ(v.leg.recentMin, 0);
    // The loss shown is the excess over the internet's 10 %, 56.7 rounded to 57, not the raw 66.7.
    EXPECT_EQ(v.reason, "severe_lag loss=57% path=10.0.0.1->10.0.0.9 on eth0");
  }
  // Eleven samples, all failed: too few to judge.
  RouteActivity few;
  History(few, "eth0", "p", std::vector<float>(11, 0.f), kStart);
  EXPECT_FALSE(laggingLeg(&few, kStart, Loss(0), nullptr).lagging);
  EXPECT_FALSE(laggingLeg(nullptr, kStart, Loss(0), nullptr).lagging);
}

TEST(LaggingLeg, OnlyTheNewest24SamplesAndFreshSeriesCount) {
  RouteActivity a;
  // 30 samples: the 6 oldest failed, the newest 24 hold 11 failures (45.8 %).
  std::vector<float> ms(30, 30.f);
  for (int i = 0; i < 6; i++) ms[size_t(i)] = 0;
  // These failures sit at every second index from 6 to 26. All 30 samples would hold 17 failures,
  // 56.7 % and severe, so the result depends on dropping the oldest six.
  for (int i = 0; i < 11; i++) ms[size_t(6 + 2 * i)] = 0;
  History(a, "eth0", "p", ms, kStart);
  EXPECT_FALSE(laggingLeg(&a, kStart, Loss(0), nullptr).lagging);

  // The age limit includes its end: a newest sample 30 s old still counts.
  for (auto [age, counts] : {std::pair{31s, false}, std::pair{30s, true}}) {
    RouteActivity stale;
    History(stale, "eth0", "q", std::vector<float>(12, 0.f), kStart);
    EXPECT_EQ(laggingLeg(&stale, kStart + age, Loss(0), nullptr).lagging, counts) << age.count();
  }
}

TEST(LaggingLeg, LargerSevereExcessWinsAndSevereBeatsRise) {
  RouteActivity a;
  latency::Qualities q;
  // The excess is 66.7 for a and 91.7 for b, so b wins.
  History(a, "eth0", "a", Failures(8, 12), kStart);
  History(a, "wlan0", "b", Failures(11, 12), kStart);
  History(a, "eth0", "c", std::vector<float>(12, 70.f), kStart);
  // The old 40 ms replies set the floor and the last minute at 70 ms makes a rise, so c would lag
  // if no leg were severe.
  Observe(q, "eth0", "c", 40, kStart - 200s, kStart - 190s);
  Observe(q, "eth0", "c", 70, kStart - 60s, kStart);
  auto v = laggingLeg(&a, kStart, Loss(0), &q);
  ASSERT_TRUE(v.lagging);
  EXPECT_EQ(v.leg.pathKey, "b");
  EXPECT_EQ(v.leg.iface, "wlan0");
  EXPECT_TRUE(v.leg.severe);
}

TEST(LaggingLeg, MinimumPingRiseBeyondTheInternetsRise) {
  RouteActivity a;
  latency::Qualities q;
  History(a, "eth0", "c", std::vector<float>(12, 70.f), kStart, "udp");
  Observe(q, "eth0", "c", 40, kStart - 200s, kStart - 190s);
  Observe(q, "eth0", "c", 70, kStart - 60s, kStart);
  // The model is read directly, so that the checks below follow its own floor and rise and need no
  // exact figures.
  auto [quality, found] = q.Get("eth0", "udp", "c", kStart);
  ASSERT_TRUE(found);
  float floor = quality.Model.Floor();
  auto [rise, recent] = quality.Model.Rise(60s, 5, kStart);
  ASSERT_GT(rise, 20);
  ASSERT_LT(rise, 30);

  auto v = laggingLeg(&a, kStart, Loss(0), &q);
  ASSERT_TRUE(v.lagging);
  EXPECT_FALSE(v.leg.severe);
  EXPECT_EQ(v.leg.recentMin, recent);
  EXPECT_EQ(v.leg.floor, floor);
  EXPECT_EQ(v.reason, Printf("min_ping_rise=%.0f->%.0fms path=c on eth0", double(floor), double(recent)));

  // The internet's own rise is taken off; a poor internet excuses it all.
  auto rising = [&](float by) { return [by](std::string_view) { return Allowance{false, 0, by}; }; };
  // What is left after the allowance is 15.5 ms, then 14.5, on either side of the 15 ms minimum
  // that rules while the floor is under 75.
  EXPECT_TRUE(laggingLeg(&a, kStart, rising(rise - 15.5f), &q).lagging);
  EXPECT_FALSE(laggingLeg(&a, kStart, rising(rise - 14.5f), &q).lagging);
  EXPECT_FALSE(laggingLeg(&a, kStart, [](std::string_view) { return Allowance{true, 0, 0}; }, &q).lagging);
}

TEST(LaggingLeg, RiseThresholdFollowsTheFloor) {
  struct Case {
    float excess, floor;
    bool lags;
  };
  // At a floor of 40 the 15 ms minimum rules, at 100 the share of 0.2 asks for 20, and with no
  // floor the minimum still stands.
  for (Case c : {Case{14.9f, 40, false}, Case{15, 40, true}, Case{19.9f, 100, false}, Case{20, 100, true},
                 Case{15, 0, true}}) {
    EXPECT_EQ(riseLags(c.excess, c.floor), c.lags) << c.excess << " over " << c.floor;
  }
}

TEST(InternetAllowance, LossAndRiseOfTheInterfacesPings) {
  EXPECT_EQ(internetAllowanceOf({}).loss, 0);
  // Fewer than 5 samples: no loss allowance even when all failed.
  EXPECT_EQ(internetAllowanceOf({0, 0, 0, 0}).loss, 0);
  std::vector<float> lossy(20, 20.f);
  lossy[3] = lossy[11] = 0;
  Allowance a = internetAllowanceOf(lossy);
  EXPECT_FLOAT_EQ(a.loss, 10);
  EXPECT_EQ(a.rise, 0);
  std::vector<float> rising(30, 20.f);
  // Only the last four of 30 pings jump, from 20 to 60 ms, so the baseline stays low.
  for (size_t i = 26; i < 30; i++) rising[i] = 60;
  EXPECT_GT(internetAllowanceOf(rising).rise, 20);
}

TEST(LagClock, ConfirmsTheSameLegAfterItsTime) {
  RouteActivity a;
  const std::string rise = "min_ping_rise=40->70ms path=a on eth0";
  const std::string severe = "severe_lag loss=57% path=a on eth0";
  EXPECT_FALSE(lagConfirmedOn(a, "eth0|udp|a", true, rise, kStart));
  EXPECT_FALSE(lagConfirmedOn(a, "eth0|udp|a", true, rise, kStart + 179s));
  EXPECT_TRUE(lagConfirmedOn(a, "eth0|udp|a", true, rise, kStart + 180s));

  RouteActivity b;
  EXPECT_FALSE(lagConfirmedOn(b, "eth0|udp|a", true, rise, kStart));
  // 45 s would confirm a severe lag, but a rise needs 180.
  EXPECT_FALSE(lagConfirmedOn(b, "eth0|udp|a", true, rise, kStart + 45s));
  EXPECT_TRUE(lagConfirmedOn(b, "eth0|udp|a", true, severe, kStart + 50s));  // severe on the same leg: at once
  // Another leg restarts the clock; a tick without lag clears it.
  EXPECT_FALSE(lagConfirmedOn(b, "wlan0|udp|b", true, severe, kStart + 55s));
  // This clock started at 55 s, so 99 gives 44 s and 100 gives the 45 a severe lag needs.
  EXPECT_FALSE(lagConfirmedOn(b, "wlan0|udp|b", true, severe, kStart + 99s));
  EXPECT_TRUE(lagConfirmedOn(b, "wlan0|udp|b", true, severe, kStart + 100s));
  EXPECT_FALSE(lagConfirmedOn(b, "", false, "", kStart + 101s));
  EXPECT_EQ(b.LagSince, MonoTime{});
  EXPECT_EQ(b.LagKey, "");
}

RoutePtr Path(const std::string& key) { return observer::RouteFromPathKey(key); }

TEST(ProvenReplacement, ClearlyFasterUnlessSevere) {
  latency::Qualities q;
  const MonoTime now = kStart + 100s;
  for (auto [key, ms] : {std::pair{"c71", 71.f}, std::pair{"c70", 70.f}, std::pair{"c185", 185.f},
                         std::pair{"c179", 179.f}}) {
    // A hundred seconds of replies make each path proven; 30 s, as young has in the next test, are
    // not enough.
    Observe(q, "eth0", key, ms, kStart, now);
  }
  auto pick = [&](std::vector<std::string> keys, float recent, bool severe) -> std::string {
    std::vector<RoutePtr> cands;
    for (const auto& k : keys) cands.push_back(Path(k));
    auto r = provenReplacement(cands, {}, q, now, {"eth0", "UDP", "lag", recent, severe});
    return r ? nodeRoutePathKey(r.get()) : "";
  };
  // 71 gains 9 on 80 and misses the 10 ms bound. Against 200 the bound is 20: 185 gains 15 and
  // fails, 179 gains 21 and passes.
  EXPECT_EQ(pick({"c71"}, 80, false), "");
  EXPECT_EQ(pick({"c70"}, 80, false), "c70");
  EXPECT_EQ(pick({"c185"}, 200, false), "");
  EXPECT_EQ(pick({"c179"}, 200, false), "c179");
  EXPECT_EQ(pick({"c185"}, 80, true), "c185");    // a severe lag takes any proven path
  EXPECT_EQ(pick({"c185"}, 0, false), "c185");    // nothing to compare against
  EXPECT_EQ(pick({"c185", "c70", "c71"}, 0, false), "c70");  // the cheapest
}

TEST(ProvenReplacement, SkipsUnprovenInUseAndTheLaggingPath) {
  latency::Qualities q;
  const MonoTime now = kStart + 100s;
  Observe(q, "eth0", "young", 20, now - 30s, now);
  Observe(q, "eth0", "busy", 20, kStart, now);
  Observe(q, "eth0", "lag", 20, kStart, now);
  // Quality is kept per interface, so this path is unknown on eth0 and can't be chosen.
  Observe(q, "wlan0", "other", 20, kStart, now);
  Observe(q, "eth0", "ok", 50, kStart, now);
  std::vector<RoutePtr> cands = {Path("young"), Path("busy"), Path("lag"), Path("other"), nullptr, Path("ok")};
  // ok is in use over tcp only, which leaves it free for udp.
  auto r = provenReplacement(cands, {"udp|busy", "tcp|ok"}, q, now, {"eth0", "udp", "lag", 0, true});
  ASSERT_TRUE(r);
  EXPECT_EQ(nodeRoutePathKey(r.get()), "ok");
  EXPECT_FALSE(provenReplacement(cands, {"udp|ok", "udp|busy"}, q, now, {"eth0", "udp", "lag", 0, true}));
}

TEST(LivePathsInUse, LiveNonBackupLegsOfTheRoute) {
  runtime::FakeClock clock;
  charts::RouteChartStore store(clock);
  const int64_t now = 1'700'000'100'000;
  charts::ConnID c1{}, c2{}, c3{};
  c1.bytes[0] = 1;
  c2.bytes[0] = 2;
  c3.bytes[0] = 3;
  auto leg = [](std::string iface, std::string net, std::string path, bool backup = false) {
    return adapter::RelayLeg{iface, net, path, backup};
  };
  // Exactly 15000 ms old is still live; the network's blank and capitals are normalised away and
  // the backup leg is left out.
  store.live["p1"][c1] = {"r1-ipv4-udp", {leg("eth0", " TCP", "a"), leg("eth0", "udp", "b", true)}, now - 15000};
  // One millisecond older, and the record is erased without its path counting.
  store.live["p1"][c2] = {"r1-ipv4-udp", {leg("eth0", "udp", "c")}, now - 15001};
  store.live["p2"][c3] = {"r2-ipv4-udp", {leg("eth0", "udp", "d")}, now};
  auto in_use = livePathsInUse(store, {"p1", "p2", "p3"}, "r1-ipv4-udp", now);
  EXPECT_EQ(in_use, (std::set<std::string>{"tcp|a"}));
  EXPECT_EQ(store.live["p1"].size(), 1u);  // the stale record is gone
}

data::RelayRoute Relay(const std::string& tag, std::vector<std::string> paths) {
  data::RelayRoute r;
  r.set_tag(tag);
  for (const auto& p : paths) *r.add_routes() = *Path(p);
  return r;
}

TEST(ReplaceRoutePath, EveryTransportOfTheRelayAndOnlyWhereItChanges) {
  // The r10 entry checks that the relay is matched with its closing dash; it holds the old path
  // too but must stay out of the patch.
  std::map<std::string, observer::RelayRoutePtr> routes = {
      {"r1-ipv4-udp", std::make_shared<data::RelayRoute>(Relay("r1", {"a", "old", "b"}))},
      {"r1-ipv6-tcp", std::make_shared<data::RelayRoute>(Relay("r1", {"old"}))},
      {"r1-ipv4-tcp", std::make_shared<data::RelayRoute>(Relay("r1", {"old", "new"}))},  // already there
      {"r10-ipv4-udp", std::make_shared<data::RelayRoute>(Relay("r10", {"old"}))},
  };
  std::string published_for;
  PatchHooks h;
  // replace_at_index and equivalent stay unset, so the built-in copy and comparison run.
  h.relay_routes = [&] { return routes; };
  h.publish = [&](const std::string& relay, std::map<std::string, observer::RelayRoutePtr> patch) {
    published_for = relay;
    return patch;
  };
  auto out = replaceRoutePath("r1-ipv4-udp", "old", Path("new"), h);
  EXPECT_EQ(published_for, "r1");
  ASSERT_EQ(out.size(), 2u);
  ASSERT_TRUE(out.count("r1-ipv4-udp"));
  EXPECT_EQ(nodeRoutePathKey(&out["r1-ipv4-udp"]->routes(1)), "new");
  EXPECT_EQ(nodeRoutePathKey(&routes["r1-ipv4-udp"]->routes(1)), "old");  // the stored record is untouched
  ASSERT_TRUE(out.count("r1-ipv6-tcp"));

  published_for.clear();
  EXPECT_TRUE(replaceRoutePath("r1-ipv4-udp", "missing", Path("new"), h).empty());
  // Replacing a path with itself yields no new route, so the patch stays empty.
  EXPECT_TRUE(replaceRoutePath("r1-ipv4-udp", "old", Path("old"), h).empty());
  EXPECT_TRUE(replaceRoutePath("r1-ipv4-udp", "", Path("new"), h).empty());
  EXPECT_TRUE(replaceRoutePath("r1-ipv4-udp", "old", nullptr, h).empty());
  EXPECT_EQ(published_for, "");  // an empty patch publishes nothing
}

TEST(PathDemotions, SixHundredSecondsWithTheirTarget) {
  PathDemotions d;
  d.demote("eth0", "UDP", "a", "b", kStart);
  d.demote("eth0", "tcp", "c", "", kStart + 10s);
  EXPECT_EQ(d.demoted("eth0", "udp", "a", kStart + 599s), (std::pair<std::string, bool>{"b", true}));
  EXPECT_EQ(d.demoted("eth0", "udp", "a", kStart + 600s), (std::pair<std::string, bool>{"", false}));
  EXPECT_FALSE(d.demoted("eth0", "tcp", "a", kStart).second);
  // Made at 10 s, this one runs to 610, and its target is empty although the flag is true.
  EXPECT_EQ(d.demoted("eth0", "tcp", "c", kStart + 600s), (std::pair<std::string, bool>{"", true}));
  // Expired entries go when the next demotion is made.
  d.demote("wlan0", "udp", "x", "y", kStart + 605s);
  EXPECT_EQ(d.Size(), 2u);
}

TEST(FeedLegCarry, TheCarryingLegGetsThePing) {
  latency::Qualities q;
  for (auto p : {"a", "b", "c", "d"}) Observe(q, "eth0", p, 30, kStart, kStart + 10s);
  adapter::LinkQuality r;
  r.At = 5000;
  r.Ping = {100, 25, 40, 4, 0};
  auto leg = [](std::string path, float first, uint32_t received, float loss, bool backup = false) {
    adapter::LegQuality l;
    l.Iface = "eth0";
    // The trailing blank and capitals must be normalised for the figures to reach the udp entries
    // observed above.
    l.Network = "UDP ";
    l.PathKey = std::move(path);
    l.First = first;
    l.Received = received;
    l.Loss = loss;
    l.Backup = backup;
    return l;
  };
  // c has the largest First but is a backup, so b with 60 carries the ping; d received nothing and
  // lost nothing, so it leaves no figures.
  r.Legs = {leg("a", 40, 10, 2), leg("b", 60, 10, 0), leg("c", 90, 10, 1, true), leg("d", 0, 0, 0)};
  int64_t asked = 0;
  feedLegCarry(r, q, [&](int64_t at) {
    asked = at;
    return kStart + 10s;
  });
  EXPECT_EQ(asked, 5000);
  auto carry = [&](const char* p) { return q.Get("eth0", "udp", p, kStart + 10s).first.Model.Carry(); };
  EXPECT_EQ(carry("a").carried, 1);
  EXPECT_EQ(carry("a").ping, 0);
  EXPECT_FLOAT_EQ(carry("a").loss, 2);
  EXPECT_EQ(carry("b").carried, 1);
  EXPECT_FLOAT_EQ(carry("b").ping, 25);
  EXPECT_FLOAT_EQ(carry("b").lead, 60);
  EXPECT_EQ(carry("c").carried, 0);
  EXPECT_EQ(carry("d").carried, 0);
}

TEST(RelayPathEvents, IdTimeAndRelayOfTheTag) {
  const runtime::WallTime now(std::chrono::seconds(1'700'000'000));
  adapter::RelayPathEvent e = prepareRelayPathEvent({}, now);
  ASSERT_EQ(e.ID.size(), 36u);
  EXPECT_EQ(e.ID[14], '4');
  EXPECT_EQ(e.Timestamp.time, now);
  adapter::RelayPathEvent given;
  given.ID = "kept";
  given.Timestamp.time = now - 5s;
  EXPECT_EQ(prepareRelayPathEvent(given, now).ID, "kept");
  EXPECT_EQ(prepareRelayPathEvent(given, now).Timestamp.time, now - 5s);
  EXPECT_NE(prepareRelayPathEvent({}, now).ID, e.ID);

  // The last mark is the cut, so an id may hold a mark itself; a tag that begins with its only
  // mark stays whole.
  for (auto [tag, relay] : std::vector<std::pair<std::string, std::string>>{{"r1-ipv4-udp", "r1"},
                                                                           {"a-ipv4-b-ipv4-tcp", "a-ipv4-b"},
                                                                           {"r1-ipv6-tcp", "r1"},
                                                                           {"-ipv4-udp", "-ipv4-udp"},
                                                                           {"r1", "r1"}}) {
    EXPECT_EQ(relayIDOfRouteTag(tag), relay) << tag;
  }
}

}  // namespace
}  // namespace velkor::coordinator::lagrepair
