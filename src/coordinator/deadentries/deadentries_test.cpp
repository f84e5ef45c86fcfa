/*
 * Checks when reports about an entry turn into a ban, what each kind of ban does to routes and
 * legs, and how bans end, show in the admin view and are cleared. The tests that need the whole
 * desk build a Desk, whose hooks read and write its plain members: a test sets those, sends
 * reports, then reads the record, the log and the lists of side effects. Calls made straight on
 * Record() skip the desk's own checks and hooks. The spawn hook stays empty, so re-measurements
 * run inline and their effects can be checked right after the call that starts them.
 */
#include "coordinator/deadentries/deadentries.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "common/logger/logger_testing.h"
#include "coordinator/optimize/testing.h"
#include "data/coordinator.pb.h"

namespace velkor::coordinator::deadentries {
namespace {

using common::logger::Level;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using testing::MakePath;

// The paths come in by value so they can be moved into the record, which is then shared as const:
// filters have to build a new record and cannot edit this one.
std::shared_ptr<const data::RelayRoute> Route(const std::string& tag, std::vector<data::NodeRoute> paths) {
  auto r = std::make_shared<data::RelayRoute>();
  r->set_tag(tag);
  for (auto& p : paths) *r->add_routes() = std::move(p);
  return r;
}

std::shared_ptr<const data::NodeRoute> Path(const std::vector<std::string>& hops) {
  return std::make_shared<data::NodeRoute>(MakePath(hops, 20));
}

std::string Hops(const data::NodeRoute& p) {
  std::string out;
  for (const auto& h : p.hops()) out += (out.empty() ? "" : ">") + h.ip();
  return out;
}
std::vector<std::string> Hops(const adapter::RefList<data::NodeRoute>& routes) {
  std::vector<std::string> out;
  for (const auto& r : routes) out.push_back(Hops(*r));
  return out;
}
std::vector<std::string> Hops(const data::RelayRoute& r) {
  std::vector<std::string> out;
  for (const auto& p : r.routes()) out.push_back(Hops(p));
  return out;
}

// A desk over a fake clock, a node store with relay R (10.9.0.1) and an
// edge E, a relay route store and recorded side effects.
struct Desk {
  // The desk keeps a reference to this clock, so the clock must outlive it. Members are destroyed
  // in reverse order of declaration, which is why desk stands last.
  runtime::FakeClock clock;
  std::shared_ptr<common::logger::testing::RecordingLogger> log =
      std::make_shared<common::logger::testing::RecordingLogger>();
  // Read through the hook at each call, so a test may change it between reports. With the single
  // default internet, two sessions on eth are already evidence for every internet; tests of bans
  // on one internet add "wifi" first.
  std::vector<std::string> internets{"eth"};
  std::set<std::string> faulted;
  RelayRoutePatch store;
  // Calls of the hooks in order: route keys in stored, relay IDs in optimized and refreshed,
  // server addresses in throughServer.
  std::vector<std::string> stored, optimized, refreshed, throughServer;
  std::unique_ptr<DeadEntryDesk> desk;

  // The hooks capture this, so a Desk has to stay at the address where it was built.
  Desk() {
    auto relay = std::make_shared<data::Node>();
    relay->set_id("R");
    relay->set_name("Relay One");
    relay->set_ipv4("10.9.0.1");
    relay->set_ipv6("fd00::1");
    auto edge = std::make_shared<data::Node>();
    edge->set_id("E");
    edge->set_name("Edge");
    edge->set_ipv4("10.8.0.1");
    NodeMap nodes{{"R", relay}, {"E", edge}};
    store["R-ipv4-udp"] = Route("R", {MakePath({"10.8.0.1", "10.9.0.1"}, 30), MakePath({"10.7.0.1", "10.9.0.1"}, 40),
                                      MakePath({"10.9.0.1"}, 50)});
    DeskHooks h;
    h.clock = &clock;
    h.logger = log;
    h.nodes = [nodes] { return nodes; };
    // The set compares plain strings, so the string_view has to be copied into one before the
    // lookup.
    h.interface_internet_fault = [this](std::string_view i) { return faulted.count(std::string(i)) > 0; };
    h.connected_internets = [this] { return internets; };
    h.relay_routes = [this] { return store; };
    // Writes back into the same map that relay_routes hands out, so later calls of the desk see
    // the filtered record. The map has no lock, so a test with a second thread must not reach this
    // hook.
    h.store_relay_route = [this](const std::string& key, RelayRoutePtr r) {
      store[key] = r;
      stored.push_back(key);
    };
    h.optimize_relay_fresh = [this](const std::string& relay) { optimized.push_back(relay); };
    // The expectations run inside the desk's call: a refresh with another limit, or without force,
    // fails the test that caused it.
    h.refresh_watched_relay_route = [this](const std::string& relay, runtime::Duration limit, bool force) {
      EXPECT_EQ(limit, seconds(5));
      EXPECT_TRUE(force);
      refreshed.push_back(relay);
    };
    h.republish_through_server = [this](const std::string& s) { throughServer.push_back(s); };
    desk = std::make_unique<DeadEntryDesk>(std::move(h));
  }
  DeadEntries& rec() { return desk->Record(); }
  std::vector<std::string> Info() { return log->Messages(Level::kInfo); }
};

// The reports come at 0 s and 30 s from sessions A and B, within the 60 s window, and eth is the
// only connected internet, so the second one bans the entry everywhere until 10 min 30 s.
TEST(DeadEntries, OneInternetTwoSessionsBanEverywhereAndRepublish) {
  Desk d;
  d.desk->ReportDeadEntry("R-ipv4-udp", "10.8.0.1", "eth|A");
  EXPECT_FALSE(d.rec().isBanned("R", "10.8.0.1", d.desk->Now()));
  d.clock.Advance(seconds(30));
  d.desk->ReportDeadEntry("R-ipv4-udp", "10.8.0.1", "eth|B");
  EXPECT_TRUE(d.rec().isBanned("R", "10.8.0.1", d.desk->Now()));
  EXPECT_EQ(d.Info(), std::vector<std::string>{"routes: entry 10.8.0.1 carries nothing to relay R on every internet; "
                                               "leaving it out of its routes for 10m0s"});
  // The stored route loses the dead entry's path; the relay is re-measured.
  EXPECT_EQ(d.stored, std::vector<std::string>{"R-ipv4-udp"});
  EXPECT_EQ(Hops(*d.store["R-ipv4-udp"]), (std::vector<std::string>{"10.7.0.1>10.9.0.1", "10.9.0.1"}));
  EXPECT_EQ(d.optimized, std::vector<std::string>{"R"});
  // A report during the ban changes nothing.
  d.desk->ReportDeadEntry("R-ipv4-udp", "10.8.0.1", "eth|C");
  EXPECT_EQ(d.Info().size(), 1u);
  // A ban on every internet stands alone; no ban on eth is left beside it, not even after the
  // report from C.
  EXPECT_FALSE(d.rec().anyBannedOn());
  // Its end deletes it: the next report starts over.
  d.clock.Advance(minutes(10));
  // The clock stands exactly on the ban's end, 10 minutes after the second report, and the ban no
  // longer holds: the end itself is outside it.
  EXPECT_FALSE(d.rec().isBanned("R", "10.8.0.1", d.desk->Now()));
  EXPECT_TRUE(d.desk->DeadServers().empty());
  d.desk->ReportDeadEntry("R-ipv4-udp", "10.8.0.1", "eth|D");
  EXPECT_FALSE(d.rec().isBanned("R", "10.8.0.1", d.desk->Now()));
}

// Two sessions on eth ban the entry there only, as wifi is connected too and has reported nothing.
// The ban on eth runs from 20 s to 10 min 20 s, so it is still in force when wifi reports at 5 min
// 20 s; the 60 s window does not apply between internets.
TEST(DeadEntries, TwoInternetsBanOnOneThenEverywhere) {
  Desk d;
  d.internets = {"eth", "wifi"};
  d.desk->ReportDeadEntry("R-ipv4-udp", "10.8.0.1", "eth|A");
  d.clock.Advance(seconds(20));
  d.desk->ReportDeadEntry("R-ipv4-udp", "10.8.0.1", "eth|B");
  auto now = d.desk->Now();
  EXPECT_TRUE(d.rec().isBannedOn("R", "10.8.0.1", "eth", now));
  EXPECT_FALSE(d.rec().isBannedOn("R", "10.8.0.1", "wifi", now));
  EXPECT_FALSE(d.rec().isBanned("R", "10.8.0.1", now));
  EXPECT_EQ(d.Info(), std::vector<std::string>{"routes: entry 10.8.0.1 carries nothing to relay R on eth for two "
                                               "sessions; leaving it out of legs on eth for 10m0s"});
  // A ban on one internet leaves the stored route alone, because the entry may still work on the
  // others. It takes effect only when legs are picked for that interface.
  EXPECT_TRUE(d.stored.empty());

  adapter::RefList<data::NodeRoute> legs{Path({"10.8.0.1", "10.9.0.1"}), Path({"10.7.0.1", "10.9.0.1"}),
                                         Path({"10.8.0.1"})};
  // The report named R-ipv4-udp but the filter is asked about R-ipv6-tcp: the ban belongs to the
  // relay and the entry, whatever the address family or transport. The one-hop path stays although
  // its address is the banned one, since this filter passes over paths without a separate entry.
  EXPECT_EQ(Hops(d.desk->RoutesUsableOn("R-ipv6-tcp", "eth", legs)),
            (std::vector<std::string>{"10.7.0.1>10.9.0.1", "10.8.0.1"}));
  EXPECT_EQ(d.desk->RoutesUsableOn("R-ipv4-udp", "wifi", legs), legs);
  // Dropping every path would leave none: the list stays as it is.
  adapter::RefList<data::NodeRoute> only{Path({"10.8.0.1", "10.9.0.1"})};
  EXPECT_EQ(d.desk->RoutesUsableOn("R-ipv4-udp", "eth", only), only);

  // Five minutes on, one session on wifi completes the evidence.
  d.clock.Advance(minutes(5));
  d.desk->ReportDeadEntry("R-ipv4-udp", "10.8.0.1", "wifi|C");
  now = d.desk->Now();
  EXPECT_TRUE(d.rec().isBanned("R", "10.8.0.1", now));
  EXPECT_FALSE(d.rec().anyBannedOn());  // the ban on eth folded into it
  EXPECT_EQ(d.Info().size(), 2u);
  EXPECT_EQ(d.optimized, std::vector<std::string>{"R"});
  // Bans on every internet alone do not filter legs.
  EXPECT_EQ(d.desk->RoutesUsableOn("R-ipv4-udp", "eth", legs), legs);
}

TEST(DeadEntries, EvidenceThatDoesNotCount) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::string>> reports;  // seconds after the first, witness
    std::string entry = "10.8.0.1";
    std::set<std::string> faulted;
  };
  // Each case would ban the entry if its one flaw were absent. The flaws are a repeated witness, a
  // gap over 60 s, an internet that is itself at fault, and an "entry" that is really the relay's
  // own address in either family.
  std::vector<Case> cases = {
      {"same witness twice", {{0, "eth|A"}, {10, "eth|A"}}, "10.8.0.1", {}},
      {"61 s apart", {{0, "eth|A"}, {61, "eth|B"}}, "10.8.0.1", {}},
      {"faulted internet", {{0, "eth|A"}, {5, "eth|B"}}, "10.8.0.1", {"eth"}},
      {"relay's own IPv4 address", {{0, "eth|A"}, {5, "eth|B"}}, "10.9.0.1", {}},
      {"relay's own IPv6 address", {{0, "eth|A"}, {5, "eth|B"}}, "fd00::1", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desk d;
    d.faulted = c.faulted;
    int at = 0;
    for (const auto& [t, w] : c.reports) {
      // Offsets count from the first report while the clock moves in steps, so only the difference
      // is added: for {0, 61} the steps are 0 s and 61 s.
      d.clock.Advance(seconds(t - at));
      at = t;
      d.desk->ReportDeadEntry("R-ipv4-udp", c.entry, w);
    }
    auto now = d.desk->Now();
    EXPECT_FALSE(d.rec().isBannedOn("R", c.entry, "eth", now));
    // With one internet connected, a ban would be on every internet and isBannedOn would not show
    // it. Such a ban is logged, so the empty log rules it out.
    EXPECT_TRUE(d.Info().empty());
  }
  // Exactly 60 s still makes a pair.
  Desk d;
  d.desk->ReportDeadEntry("R-ipv4-udp", "10.8.0.1", "eth|A");
  d.clock.Advance(seconds(60));
  d.desk->ReportDeadEntry("R-ipv4-udp", "10.8.0.1", "eth|B");
  EXPECT_TRUE(d.rec().isBanned("R", "10.8.0.1", d.desk->Now()));
}

TEST(DeadEntries, ReportWithoutInterfaceOrInternets) {
  // A witness without an interface, or no connected internet, is evidence
  // on every internet at once.
  DeadEntries rec;
  auto t = runtime::MonoTime(std::chrono::hours(1));
  // "A" has no "|", so its interface part is empty and the report cannot be tied to eth or wifi.
  // One such witness is not enough; the second, a second later, bans everywhere although neither
  // internet was named.
  EXPECT_FALSE(rec.report("R", "e", "A", {"eth", "wifi"}, t).bannedEverywhere);
  auto r = rec.report("R", "e", "B", {"eth", "wifi"}, t + seconds(1));
  EXPECT_TRUE(r.bannedEverywhere);
  EXPECT_FALSE(r.bannedOnInterface);
  DeadEntries rec2;
  rec2.report("R", "e", "x|A", {}, t);
  r = rec2.report("R", "e", "x|B", {}, t);
  EXPECT_TRUE(r.bannedEverywhere);
  EXPECT_FALSE(r.bannedOnInterface);  // not reported when banned everywhere
}

TEST(DeadEntries, SuspectServersAndDeadEntriesInTheRoute) {
  Desk d;
  auto now = d.desk->Now();
  auto route = d.store["R-ipv4-udp"];
  // Nothing recorded: the same record.
  EXPECT_EQ(d.desk->WithoutDeadEntries("R", route), route);

  d.rec().banServer("10.8.0.1", now);
  d.rec().banServer("", now);
  // The first hop is suspect and a relay follows it, so this path counts. The two checks below
  // change only the place of the address.
  EXPECT_TRUE(d.rec().throughDeadServer(route->routes(0), now));
  EXPECT_FALSE(d.rec().throughDeadServer(MakePath({"10.8.0.1"}, 1), now));              // one hop never counts
  EXPECT_FALSE(d.rec().throughDeadServer(MakePath({"10.7.0.1", "10.8.0.1"}, 1), now));  // the last hop is the relay
  // A suspect server costs a path its place, not its presence: the path moves behind the others,
  // which keep their own order.
  auto reordered = d.desk->WithoutDeadEntries("R", route);
  ASSERT_NE(reordered, route);
  EXPECT_EQ(Hops(*reordered), (std::vector<std::string>{"10.7.0.1>10.9.0.1", "10.9.0.1", "10.8.0.1>10.9.0.1"}));
  EXPECT_EQ(Hops(*route).front(), "10.8.0.1>10.9.0.1");  // the given record is untouched

  std::vector<std::shared_ptr<const data::NodeRoute>> paths{Path({"10.8.0.1", "10.9.0.1"}), Path({"10.8.0.1"}),
                                                            Path({"10.6.0.1", "10.9.0.1"})};
  // The one-hop path keeps its place at the front although its address is suspect, because there
  // it is the relay and not a server on the way.
  auto last = d.desk->SuspectServersLast(paths);
  EXPECT_EQ(Hops(last), (std::vector<std::string>{"10.8.0.1", "10.6.0.1>10.9.0.1", "10.8.0.1>10.9.0.1"}));

  // Banned everywhere, one-hop paths drop too; all dropped gives the route.
  d.rec().report("R", "10.9.0.1", "eth|A", {"eth"}, now);
  // Goes straight to the record because the desk refuses reports against a relay's own address.
  // Both reports carry the same time; a gap of zero still makes a pair, since only the witnesses
  // must differ.
  d.rec().report("R", "10.9.0.1", "eth|B", {"eth"}, now);
  d.rec().report("R", "10.7.0.1", "eth|A", {"eth"}, now);
  d.rec().report("R", "10.7.0.1", "eth|B", {"eth"}, now);
  auto kept = d.desk->WithoutDeadEntries("R", route);
  EXPECT_EQ(Hops(*kept), std::vector<std::string>{"10.8.0.1>10.9.0.1"});
  d.rec().report("R", "10.8.0.1", "eth|A", {"eth"}, now);
  d.rec().report("R", "10.8.0.1", "eth|B", {"eth"}, now);
  // All three entries are now banned everywhere. Rather than leave the relay without paths, the
  // filter returns the very record it was given, without even moving the suspect path last.
  EXPECT_EQ(d.desk->WithoutDeadEntries("R", route), route);

  // Ended bans: false one moment after the end, and deleted by that check.
  d.clock.Advance(minutes(10) + milliseconds(1));
  now = d.desk->Now();
  EXPECT_FALSE(d.rec().serverBanned("10.8.0.1", now));
  EXPECT_FALSE(d.rec().clearServer("10.8.0.1"));
}

TEST(DeadEntries, AliveStampsLiftServerBans) {
  DeadEntries rec;
  auto t = runtime::MonoTime(std::chrono::hours(1));
  rec.banServer("10.8.0.1", t);
  rec.noteAlive("10.8.0.1", t + seconds(1));
  rec.noteAlive("", t);
  EXPECT_FALSE(rec.serverBanned("10.8.0.1", t + seconds(2)));
  // One server of the list is enough, so the unknown "x" does no harm. The stamp is from t + 1 s:
  // at t + 120 s it is 119 s old and counts, at t + 121 s it is exactly 120 s old and does not.
  // The span excludes its end, unlike the 60 s evidence window.
  EXPECT_TRUE(rec.aliveWithin({"x", "10.8.0.1"}, seconds(120), t + seconds(120)));
  EXPECT_FALSE(rec.aliveWithin({"10.8.0.1"}, seconds(120), t + seconds(121)));
  // A new ban replaces the old end.
  rec.banServer("10.8.0.1", t);
  rec.banServer("10.8.0.1", t + minutes(5));
  // The first ban would have ended at t + 10 min; the second runs to t + 15 min, so at t + 12 min
  // only the new end can make this true.
  EXPECT_TRUE(rec.serverBanned("10.8.0.1", t + minutes(12)));
}

// Wall time read a varying part of a millisecond after monotonic time, as
// two real clocks read one after the other are.
class SkewedClock final : public runtime::Clock {
 public:
  runtime::MonoTime Now() override { return fake.Now(); }
  // Every second reading is 700 us later. From a start 500 us into a millisecond, the readings
  // fall at 500 us and 1200 us, which cut to whole milliseconds give 0 and 1.
  runtime::WallTime Wall() override { return fake.Wall() + microseconds(reads++ % 2 ? 700 : 0); }
  runtime::TimerId Schedule(runtime::MonoTime at, std::function<void()> fn) override {
    return fake.Schedule(at, std::move(fn));
  }
  bool Cancel(runtime::TimerId id) override { return fake.Cancel(id); }

  runtime::FakeClock fake{runtime::MonoTime(std::chrono::hours(1)),
                          runtime::WallTime(std::chrono::seconds(1700000000) + microseconds(500))};
  int reads = 0;
};

TEST(DeadServersView, ABansSpanIsTheBanTimeWhateverTheClockReadings) {
  SkewedClock clock;
  DeskHooks h;
  h.clock = &clock;
  // Only the clock is set, so the view must also work without nodes, routes or a logger.
  DeadEntryDesk desk(std::move(h));
  desk.Record().banServer("10.7.0.1", desk.Now());
  auto rows = desk.DeadServers();
  ASSERT_EQ(rows.size(), 1u);
  // 600,000 ms is exactly the ten-minute ban. Start and end worked out from separate wall readings
  // could differ from it by a millisecond.
  EXPECT_EQ(rows[0].Until - rows[0].Since, 600'000);
}

// Events are spaced a second apart so that the order is certain: relay dropped at 0 s, server
// suspect at 1 s, entry banned at 2 s. The rows must come back in reverse.
TEST(DeadServersView, RowsNewestFirstWithNamesAndCounts) {
  Desk d;
  EXPECT_TRUE(d.desk->DeadServers().empty());
  auto wall0 = std::chrono::duration_cast<milliseconds>(d.clock.Wall().time_since_epoch()).count();

  d.rec().noteRelayDropped("R-ipv4-tcp", {"R", "10.9.0.1", "tcp", d.desk->Now(), 3});
  d.rec().noteAlive("10.7.0.1", d.desk->Now());
  d.clock.Advance(seconds(1));
  d.rec().banServer("10.7.0.1", d.desk->Now());
  d.clock.Advance(seconds(1));
  d.internets = {"eth", "wifi"};
  d.desk->ReportDeadEntry("R-ipv4-udp", "10.8.0.1", "eth|A");
  d.desk->ReportDeadEntry("R-ipv4-udp", "10.8.0.1", "eth|B");
  // An ended ban that no check deleted stays out of the view.
  d.rec().banServer("10.5.0.1", d.desk->Now() - minutes(11));

  auto rows = d.desk->DeadServers();
  ASSERT_EQ(rows.size(), 3u);
  const auto& e = rows[0];
  EXPECT_EQ(e.Kind, "entry");
  // Relay, entry and interface joined by "|"; a ban on every internet has no third part.
  // ClearDeadServer takes this same key back.
  EXPECT_EQ(e.Key, "R|10.8.0.1|eth");
  EXPECT_EQ(e.Server, "10.8.0.1");
  EXPECT_EQ(e.ServerName, "Edge");
  EXPECT_EQ(e.Relay, "R");
  EXPECT_EQ(e.RelayName, "Relay One");
  // For an entry this column holds the interface of the ban; for a dropped relay, further down, it
  // holds the transport.
  EXPECT_EQ(e.Network, "eth");
  EXPECT_EQ(e.Since, wall0 + 2000);
  EXPECT_EQ(e.Until, wall0 + 2000 + 600'000);
  EXPECT_EQ(e.Paths, 1);
  EXPECT_EQ(e.Reason, "two sessions saw it carry nothing to this relay on eth: left out of legs on eth only");
  const auto& s = rows[1];
  EXPECT_EQ(s.Kind, "server");
  EXPECT_EQ(s.Key, "10.7.0.1");
  EXPECT_EQ(s.ServerName, "");  // no node has it
  EXPECT_EQ(s.Relay, "");
  EXPECT_EQ(s.Since, wall0 + 1000);
  // The server answered a second before its ban, and the ban keeps that stamp. An answer after the
  // ban would have lifted it and removed the row.
  EXPECT_EQ(s.LastAlive, wall0);
  EXPECT_EQ(s.Paths, 1);
  const auto& r = rows[2];
  EXPECT_EQ(r.Kind, "relay");
  EXPECT_EQ(r.Key, "R-ipv4-tcp");
  EXPECT_EQ(r.Server, "10.9.0.1");
  EXPECT_EQ(r.ServerName, "Relay One");
  EXPECT_EQ(r.Network, "tcp");
  EXPECT_EQ(r.Since, wall0);
  // A dropped relay has no end time, so zero stands for none.
  EXPECT_EQ(r.Until, 0);
  EXPECT_EQ(r.Paths, 3);
}

TEST(DeadServersView, Clearing) {
  Desk d;
  d.internets = {"eth", "wifi"};
  d.desk->ReportDeadEntry("R-ipv4-udp", "10.8.0.1", "eth|A");
  d.desk->ReportDeadEntry("R-ipv4-udp", "10.8.0.1", "eth|B");
  size_t lines = d.Info().size();
  // A ban on one internet: lifted, no re-measurement; a second time: nothing.
  EXPECT_TRUE(d.desk->ClearDeadServer("entry", "R|10.8.0.1|eth"));
  EXPECT_EQ(d.Info().back(), "admin: cleared dead entry R|10.8.0.1|eth; legs on that internet use it again");
  EXPECT_FALSE(d.rec().isBannedOn("R", "10.8.0.1", "eth", d.desk->Now()));
  // The ban on eth never changed the stored routes, so lifting it leaves nothing to measure again.
  EXPECT_TRUE(d.optimized.empty());
  EXPECT_FALSE(d.desk->ClearDeadServer("entry", "R|10.8.0.1|eth"));
  EXPECT_EQ(d.Info().size(), lines + 1);

  // A ban on every internet: routes filtered again and the relay re-measured.
  d.internets = {"eth"};
  d.desk->ReportDeadEntry("R-ipv4-udp", "10.7.0.1", "eth|A");
  d.desk->ReportDeadEntry("R-ipv4-udp", "10.7.0.1", "eth|B");
  ASSERT_EQ(d.optimized.size(), 1u);
  EXPECT_TRUE(d.desk->ClearDeadServer("entry", "R|10.7.0.1"));
  EXPECT_EQ(d.Info().back(), "admin: cleared dead entry R|10.7.0.1; its routes are built again");
  EXPECT_EQ(d.optimized.size(), 2u);
  EXPECT_FALSE(d.desk->ClearDeadServer("entry", "R|10.7.0.1"));

  // A relay that is not recorded: false, no line.
  lines = d.Info().size();
  EXPECT_FALSE(d.desk->ClearDeadServer("relay", "R-ipv4-tcp"));
  EXPECT_EQ(d.Info().size(), lines);
  d.rec().noteRelayDropped("R-ipv4-tcp", {"R", "10.9.0.1", "tcp", d.desk->Now(), 2});
  EXPECT_TRUE(d.desk->ClearDeadServer("relay", "R-ipv4-tcp"));
  EXPECT_EQ(d.Info().back(), "admin: cleared dropped relay R-ipv4-tcp; measuring it again");
  // The hook gets the relay's ID, not the route key that was cleared.
  EXPECT_EQ(d.refreshed, std::vector<std::string>{"R"});

  // A server ban already ended but not deleted is still lifted.
  d.rec().banServer("10.6.0.1", d.desk->Now());
  d.clock.Advance(minutes(11));
  EXPECT_TRUE(d.desk->ClearDeadServer("server", "10.6.0.1"));
  EXPECT_EQ(d.Info().back(), "admin: cleared suspect server 10.6.0.1; its paths are used again");
  // Clearing a suspect server publishes the routes through it again, so the hook gets the server's
  // address and not a relay.
  EXPECT_EQ(d.throughServer, std::vector<std::string>{"10.6.0.1"});
  EXPECT_FALSE(d.desk->ClearDeadServer("server", "10.6.0.1"));
  EXPECT_FALSE(d.desk->ClearDeadServer("other", "10.6.0.1"));
}

// Filters and the view run on one thread while the other bans and clears. The writer uses Record()
// directly, because ReportDeadEntry could store routes into the fixture's unlocked map while the
// filter thread reads it.
TEST(DeadEntries, ConcurrentReportsAndFilters) {
  Desk d;
  d.internets = {"eth", "wifi"};
  adapter::RefList<data::NodeRoute> legs{Path({"10.8.0.1", "10.9.0.1"}), Path({"10.7.0.1", "10.9.0.1"})};
  std::atomic<bool> stop{false};
  std::thread filter([&] {
    for (int i = 0; i < 2000 && !stop.load(); i++) {
      auto out = d.desk->RoutesUsableOn("R-ipv4-udp", "eth", legs);
      EXPECT_FALSE(out.empty());
      (void)d.desk->WithoutDeadEntries("R", d.store.begin()->second);
      (void)d.desk->DeadServers();
    }
  });
  for (int i = 0; i < 200; i++) {
    std::string entry = "10.8.0." + std::to_string(i % 5);
    d.desk->Record().report("R", entry, "eth|" + std::to_string(i), d.internets, d.desk->Now());
    d.desk->Record().banServer(entry, d.desk->Now());
    d.desk->Record().clearEntry("R|" + entry + "|eth");
  }
  stop.store(true);
  // The thread holds references to d, legs and stop, so it must end before they go out of scope;
  // destroying a thread that was not joined would also terminate the program.
  filter.join();
}

}  // namespace
}  // namespace velkor::coordinator::deadentries
