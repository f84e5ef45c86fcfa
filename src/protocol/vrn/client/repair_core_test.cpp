// The repair core as timed traces: a session kept by the test (its legs,
// their stamps, the profile's flags, the plan's failover facts and the
// answers of the queries), the core's named events at the times given, and
// the actions it answers with, as lines ("retire 3", "event dead-leg-redial
// wlan0", "warn relay ..."). Each action's edits are applied to the
// session as the shell applies them, so the next event sees them. What the
// shell does with each action is session_repair_test's.
#include "protocol/vrn/client/repair_core.h"

#include <gtest/gtest.h>

#include "common/exceptions/exceptions.h"
#include "data/records.h"
#include "protocol/vrn/client/client.h"
#include "protocol/vrn/client/client_testing.h"
#include "protocol/vrn/client/refresh.h"
#include "protocol/vrn/wire/testing.h"

namespace velkor::protocol::vrn::client::coretrace {
namespace {

using namespace std::chrono_literals;
namespace ex = common::exceptions;

// Well away from the clock's zero, since stamps are made by subtracting up to a minute or so from
// it, and a zero time has a meaning of its own: StartOver clears openedAt to {} to say there is no
// such sign of life.
const MonoTime kStart(std::chrono::hours(4));
// The two flags give three kinds of session in the tests: kPrevent alone is a failover profile
// with one active leg and one backup, kMultipath alone keeps no standbys, and both together give a
// multipath session whose interfaces hold standbys.
constexpr uint32_t kPrevent = data::PROFILE_PREVENT_DISCONNECT;
constexpr uint32_t kMultipath = data::PROFILE_MULTIPATH;

// Keeps the order of the lines, so a test can compare the sequence of one kind of action. The
// prefix decides how wide the net is: "refresh" also takes "refresh spread" and "refresh no-path",
// while "failover " with its space takes just the action of that name.
std::vector<std::string> Only(const std::vector<std::string>& lines, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.starts_with(prefix)) out.push_back(l);
  return out;
}

// Counts the lines that contain the part, not the places where it occurs, so two hits in one line
// count once. It matches inside words and numbers: "retire 1" would also match "retire 10", which
// is why leg ids in these tests stay single digits.
int Has(const std::vector<std::string>& lines, std::string_view part) {
  int n = 0;
  for (const auto& l : lines) n += l.find(part) != std::string::npos;
  return n;
}

// A session as the core sees it, kept by the test.
struct Session {
  // The defaults describe a session in mid-life: a minute old, so past the 30 s in which the
  // silent-path pass holds still, with a refresh hook and a profile that can be fixed. Tests about
  // a session's first seconds set openedAt to now themselves. The order of plan.bound matters, as
  // backups are ranked by it.
  Session() {
    v.openedAt = kStart - 60s;
    v.refreshSet = true;
    v.canFixProfile = true;
    v.plan.present = true;
    v.plan.bound = {"eth0", "wlan0"};
  }

  // Static, so that case tables and bare legStamps tests can build legs without a session. The
  // defaults give an active UDP leg.
  static relayPath Leg(uint64_t id, std::string iface, std::string entry, bool tcp = false, bool backup = false) {
    return testing::TestLeg(id, std::move(iface), std::move(entry), tcp, backup);
  }
  // Replaces the whole list and leaves the stamps alone. A test can therefore play a refresh by
  // handing in a new list, and the legs that stay keep their history.
  void Legs(std::vector<relayPath> legs) { v.legs = std::move(legs); }
  // In list order, which the tests compare: a promotion or retirement must not shuffle the legs
  // that remain.
  std::vector<uint64_t> Ids() const {
    std::vector<uint64_t> out;
    for (const auto& l : v.legs) out.push_back(l.id);
    return out;
  }
  std::optional<relayPath> Get(uint64_t id) const { return v.leg(id); }
  // Stamps as the readers and the carrier would have left them; nullopt: none.
  void Stamp(uint64_t id, std::optional<Duration> sinceAgo, std::optional<Duration> recvAgo, bool seeded = false,
             std::optional<Duration> sendAgo = std::nullopt) {
    // A nullopt leaves the earlier stamp as it was and does not clear it. Stamp(9, nullopt, 0s,
    // false, 0s) thus renews a leg's receive and send and keeps its dial time.
    if (sinceAgo) v.stamps.legSince[id] = now - *sinceAgo;
    if (recvAgo) v.stamps.lastRecv[id] = now - *recvAgo;
    // A seed is a receive time that no datagram stands behind. It counts as delivering but not as
    // an answer, so the tests use it for a leg that was dialled and never heard from.
    if (seeded) v.stamps.seeded.insert(id);
    // A real receive ends the seed. Without a receive time the seed stays, which
    // NeverAnsweredAndTheBlame uses to move leg 2's dial time by a second while it remains
    // unanswered.
    if (recvAgo && !seeded) v.stamps.seeded.erase(id);
    if (sendAgo) v.stamps.lastSend[id] = now - *sendAgo;
  }
  // A datagram read on the leg now.
  void Read(uint64_t id) {
    // A read touches four things together: the leg's receive time, its seed, the total that the
    // flow samples are taken from, and the session's last read. Setting just one of them by hand
    // gives a state that some checks see as a read and others do not.
    v.stamps.lastRecv[id] = now;
    v.stamps.seeded.erase(id);
    v.stamps.recvTotal++;
    // The last downlink is a separate stamp that a read here does not touch. Tests in which the
    // session still delivers set v.lastDownlink next to the read.
    v.lastLegRead = nanosOf(now);
  }
  void Send(uint64_t id) { v.stamps.lastSend[id] = now; }
  // Builds a fresh copy for each event, because the edits of the event before are applied to v and
  // a view taken earlier would not have them. The queries are answered from this session's own
  // sets, so a test changes an answer by editing faults, notReady or fallback.
  repairView View() {
    repairView out = v;
    out.internetFault = [this](std::string_view iface) { return faults.contains(std::string(iface)); };
    out.ifaceReady = [this](std::string_view iface) { return !notReady.contains(std::string(iface)); };
    out.transportFallback = [this] { return fallback; };
    // Set only when the test gave a link. The lambda takes its own reference and the time of the
    // view, so the snapshot belongs to the moment of the event even if the clock is moved later.
    // With no link the query stays empty and no leg can be judged degraded.
    if (link) out.linkStats = [l = link, t = now] { return l->snapshot(t); };
    return out;
  }
  // The actions' edits applied to the session; their lines, also kept in lines.
  std::vector<std::string> Take(const std::vector<repairAction>& actions) {
    // The edits go in one after another in the order the core gave them, and that order counts: a
    // "forget 1" followed by "mark 1 blackout" leaves the mark, the reverse would lose it.
    for (const auto& a : actions) {
      // The core works on copies of v, so this is where its decisions become the session's state.
      // It also sets v.ended when the core gives up, and the long timelines stop on that.
      applyToView(v, a, now);
      // The time of the switch to TCP is stamped here, because the give-up counts its 30 s from
      // the switch when that is later than the last read.
      if (a.op == repairOp::kSwitchTCP) v.tcpSwitchedAt = nanosOf(now);
    }
    // The caller gets the lines of this event alone, while the member lines keeps the whole
    // session for checks such as "warned once in all".
    auto texts = actionTexts(actions);
    lines.insert(lines.end(), texts.begin(), texts.end());
    return texts;
  }
  std::vector<std::string> WriteFailed(uint64_t id, const Error& err) {
    return Take(core.writeFailed(View(), id, err, now));
  }
  // Takes the leg itself and not its id, because a reader can end after its leg has left the list.
  // The core must still be able to close that leg, as the "no longer listed" row of ReaderEnds
  // checks.
  std::vector<std::string> ReadEnded(const relayPath& leg, const Error& err) {
    return Take(core.readEnded(View(), leg, err, now));
  }
  // Runs the three parts of the pass as one: the begin fills pass.snapshot, each leg of it gets a
  // step, and the end asks for the refresh. Each step gets a new view, so it sees what the steps
  // before it retired. Inside the grace period the snapshot and the answer are expected to be
  // empty.
  std::vector<std::string> SilentPass() {
    // The parts go through Take one by one, so the pass's own lines are cut out of the session's
    // by remembering where they began.
    const size_t from = lines.size();
    silentPass pass;
    Take(core.silentPassBegin(View(), now, pass));
    for (const auto& l : pass.snapshot) Take(core.silentPassStep(View(), now, pass, l.id));
    Take(core.silentPassEnd(pass));
    return {lines.begin() + long(from), lines.end()};
  }
  std::vector<std::string> DeadPass() { return Take(core.swapDeadLegs(View(), now)); }
  // One step of the core with a decision of its own.
  template <class F>
  std::vector<std::string> Step(F f) {
    repairDecision d(View(), now);
    f(d);
    return Take(d.actions);
  }
  // Runs a promotion as an event of its own. Nullopt means that no backup qualified, and the tests
  // then expect no action at all.
  std::optional<uint64_t> Promote(const relayPath& failed) {
    std::optional<uint64_t> got;
    Step([&](repairDecision& d) { got = core.tryPromoteBackup(d, failed); });
    return got;
  }
  std::vector<std::string> Events() const { return Only(lines, "event "); }
  // A failover profile over four routes: the active leg on eth0, its backup on wlan0.
  void Failover(uint32_t flags = kPrevent) {
    v.flags = flags;
    // An equality and not a bit test: a session with both flags is multipath and must not be
    // treated as a two-leg failover, so its plan.failover stays false.
    v.plan.failover = flags == kPrevent;
    v.plan.active = "eth0";
    v.plan.backup = "wlan0";
  }

  // Remembers things between events, such as held interfaces, strikes, the last failover and the
  // time of the last swap. A scenario that needs a clean memory uses a new Session, not just a new
  // leg list.
  repairCore core;
  repairView v;
  MonoTime now = kStart;
  // The names in faults have a failing internet of their own. notReady works the other way round
  // from its query: an interface counts as ready unless it is listed here.
  std::set<std::string> faults, notReady;
  bool fallback = false;
  // Null until a test sets it, and then View leaves the linkStats query unset.
  std::shared_ptr<linkQuality> link;
  std::vector<std::string> lines;
};

// These two differ for the last active UDP leg: after a time-out it is kept and marked, after a
// reset it is retired and its entry counted as failed. The test errors carry nothing but this
// text.
const Error kTimeout = ex::New("write udp 10.0.0.2:4000->198.51.100.7:443: i/o timeout");
const Error kReset = ex::New("write: connection reset by peer");

// Stamps and the leg list.

TEST(Stamps, LivenessBoundaries) {
  // Checks the stamps alone, without a core. The 12 s limit is inclusive: a send at kStart - 12s
  // is live at kStart and no longer live 1 ms later, at an age of 12.001 s.
  legStamps st;
  const relayPath active = Session::Leg(1, "eth0", "198.51.100.7:443");
  const relayPath standby = Session::Leg(2, "wlan0", "198.51.100.8:443", false, true);
  st.lastSend[1] = kStart - 12s;
  EXPECT_TRUE(st.live(active, kStart)) << "a send 12 s ago";
  EXPECT_FALSE(st.live(active, kStart + 1ms));
  st.lastRecv[1] = kStart - 12s;
  st.lastSend.erase(1);
  EXPECT_TRUE(st.live(active, kStart)) << "or a receive 12 s ago";
  // The standby has just received something and still goes dead 1 ms later, because its send is
  // then 12.001 s old. For a standby the receive time must not count, or one whose keepalives
  // stopped would look alive.
  st.lastRecv[2] = kStart;
  st.lastSend[2] = kStart - 12s;
  EXPECT_FALSE(st.live(standby, kStart + 1ms)) << "a standby lives by its sends";
  EXPECT_TRUE(st.live(standby, kStart));
  // Delivering: a receive at most 5 s ago, a seed counts, a mark never does.
  st.lastRecv[3] = kStart - 5s;
  // Five seconds is still in, and 1 ns more is out.
  EXPECT_TRUE(st.delivering(3, kStart));
  EXPECT_FALSE(st.delivering(3, kStart + 1ns));
  // The seed writes a receive time and the seeded mark together, so delivering and answered give
  // different results for the same leg. Code that needs proof that the relay replied must ask for
  // answered.
  st.seed(4, kStart);
  EXPECT_TRUE(st.delivering(4, kStart)) << "a seed counts";
  EXPECT_FALSE(st.answered(4, kStart)) << "but answers nothing";
  st.blackholed.insert(4);
  EXPECT_FALSE(st.delivering(4, kStart)) << "a blackholed leg never delivers";
  Session s;
  s.Legs({active, standby});
  // The question is whether an active leg other than the given one is listed. From the standby leg
  // 1 is found; from leg 1 only the standby is left, and that does not count.
  EXPECT_TRUE(s.v.otherActive(standby));
  EXPECT_FALSE(s.v.otherActive(active)) << "a standby is not active";
  EXPECT_EQ(s.v.leg(2)->iface, "wlan0");
  EXPECT_FALSE(s.v.leg(5));
}

// A failed send.

TEST(WriteFailures, Table) {
  // The rows vary which leg fails, how it fails and what else is listed. The last active UDP leg
  // survives a time-out, since nothing could replace it at once, but not a reset; a TCP leg is
  // retired even when it is the last one. A leg with an active one beside it is retired without a
  // refresh from this event. An error from a local close, a leg already unlisted and an ending
  // session change nothing.
  struct Case {
    std::string name;
    std::vector<uint64_t> legs;  // 1: eth0 UDP, 2: wlan0 UDP, 3: wlan0 standby, 4: eth0 TCP
    uint64_t failing;
    Error err;
    // Without the hook the core cannot ask for a no-path refresh directly. The row expects the
    // other form of the request, counted as "coalesced", while the warning, the mark and the new
    // interfaces stay the same.
    bool hook = true;  // the session's refresh is set
    bool blackout = false;
    bool ending = false;
    // Listed does not imply marked: the rows for a local close and for an ending session leave the
    // leg in the list with no mark, as nothing was wrong with it.
    bool listed;  // the failed leg is listed afterwards
    bool marked;
    int warnings;
    std::string refresh;  // "no-path", "coalesced" or ""
    bool entryFailed;
    // The failing interface goes to the back. With eth0 and wlan0 bound and the failure on eth0,
    // the plan gets "wlan0 eth0", so the next dial tries the other interface first and still has
    // the old one to fall back on.
    std::string failoverIfaces;  // the plan's new failover interfaces, "" for none
  } cases[] = {
      {"last active UDP leg, time-out", {1}, 1, kTimeout, true, false, false, true, true, 1, "no-path", false,
       "wlan0 eth0"},
      {"last active UDP leg, reset by peer", {1}, 1, kReset, true, false, false, false, false, 1, "no-path", true,
       "wlan0 eth0"},
      {"last active TCP leg, time-out", {4}, 4, kTimeout, true, false, false, false, false, 1, "no-path", false,
       "wlan0 eth0"},
      {"no longer listed", {1}, 2, kReset, true, false, false, false, false, 0, "", false, ""},
      {"closed here", {1}, 1, ex::ErrNetClosed(), true, false, false, true, false, 0, "", false, ""},
      {"one of two active legs", {1, 2}, 1, kTimeout, true, false, false, false, false, 1, "", false, ""},
      {"a standby", {1, 3}, 3, kReset, true, false, false, false, false, 1, "", true, ""},
      {"no refresh hook yet", {1}, 1, kTimeout, false, false, false, true, true, 1, "coalesced", false, "wlan0 eth0"},
      {"last active leg in a blackout", {1}, 1, kTimeout, true, true, false, true, false, 0, "no-path", false, ""},
      {"the session is ending", {4, 1}, 4, kTimeout, true, false, true, true, false, 0, "", false, ""},
  };
  for (const auto& c : cases) {
    Session s;
    s.v.refreshSet = c.hook;
    s.v.ended = c.ending;
    // Indexed by id - 1, so the array must stay in id order. Legs 1 and 4 share interface and
    // entry and differ only in transport, which singles out the transport as the reason for their
    // different outcomes.
    const relayPath all[] = {Session::Leg(1, "eth0", "198.51.100.7:443"), Session::Leg(2, "wlan0", "198.51.100.8:443"),
                             Session::Leg(3, "wlan0", "198.51.100.9:443", false, true),
                             Session::Leg(4, "eth0", "198.51.100.7:443", true)};
    std::vector<relayPath> legs;
    for (auto id : c.legs) legs.push_back(all[id - 1]);
    s.Legs(legs);
    // Old enough, at 30 s, to be past the 5 s limit of a young death, and with fresh traffic both
    // ways, so the rows turn on the error and the leg list and not on age or silence.
    for (auto id : c.legs) s.Stamp(id, 30s, 1s, false, 1s);
    // Puts the leg in the blackout set alone, as if the episode were already known. That is why
    // this row expects the refresh but no second warning, and no entry in blackholed.
    if (c.blackout) s.v.stamps.blackout.insert(c.failing);
    const auto lines = s.WriteFailed(c.failing, c.err);
    const auto ids = s.Ids();
    const bool listed = std::count(ids.begin(), ids.end(), c.failing) == 1;
    EXPECT_EQ(listed, c.listed) << c.name;
    // A retirement may be reported only for a leg that was in the list before the event. In the
    // "no longer listed" row the leg is absent afterwards too, yet there must be no "retire" line.
    const bool wasListed = std::count(c.legs.begin(), c.legs.end(), c.failing) == 1;
    EXPECT_EQ(Has(lines, "retire " + std::to_string(c.failing)), wasListed && !c.listed ? 1 : 0) << c.name;
    EXPECT_EQ(s.v.stamps.blackholed.contains(c.failing), c.marked) << c.name;
    // Marking the last leg enters it in both sets, blackholed and blackout. The second is what
    // later tells a lost network from a bad leg.
    EXPECT_EQ(s.v.stamps.blackout.contains(c.failing), c.marked || c.blackout) << c.name;
    EXPECT_EQ(Has(lines, "path write failed entry="), c.warnings) << c.name;
    EXPECT_EQ(Has(lines, "refresh no-path"), c.refresh == "no-path" ? 1 : 0) << c.name;
    // Takes the no-path requests off the total, so what remains are the requests in any other
    // form. With one "refresh no-path" line that is 1 - 1 = 0.
    EXPECT_EQ(Only(lines, "refresh").size() - Has(lines, "refresh no-path"), c.refresh == "coalesced" ? 1u : 0u)
        << c.name;
    EXPECT_EQ(Has(lines, "entry failed " + std::to_string(c.failing)), c.entryFailed ? 1 : 0) << c.name;
    // Compares the whole line, so both the order of the interfaces and the absence of a second
    // failover action are checked.
    EXPECT_EQ(Only(lines, "failover "), c.failoverIfaces.empty() ? std::vector<std::string>{}
                                                                  : std::vector<std::string>{"failover " + c.failoverIfaces})
        << c.name;
    if (c.warnings) {
      // The line is put together from the leg in the table, so it proves that the warning names
      // the failed leg's transport, entry and interface and not those of a leg still listed.
      EXPECT_EQ(Has(lines, "warn relay " + std::string(all[c.failing - 1].isTCP ? "tcp" : "udp") +
                               " path write failed entry=" + all[c.failing - 1].entry.String() + " iface=" +
                               all[c.failing - 1].iface + " err=" + c.err.Text()),
                1)
          << c.name;
    }
  }
}

TEST(WriteFailures, TheLastUDPLegWarnsOncePerEpisode) {
  Session s;
  s.Legs({Session::Leg(1, "eth0", "198.51.100.7:443")});
  const Error timeout = ex::New("i/o timeout");
  // The order of the actions is part of the check. The stamps are forgotten before the mark is
  // set, because forgetting a leg also drops its marks; the other way round the next failure would
  // start a new episode and warn again.
  EXPECT_EQ(s.WriteFailed(1, timeout),
            (std::vector<std::string>{"warn relay udp path write failed entry=198.51.100.7:443 iface=eth0 err=i/o timeout",
                                      "forget 1", "mark 1 blackout", "failover wlan0 eth0", "refresh no-path"}));
  // The leg is still marked, so the second failure says nothing and changes nothing, but it asks
  // again in case the first refresh found no path.
  s.now += 2s;
  EXPECT_EQ(s.WriteFailed(1, timeout), std::vector<std::string>{"refresh no-path"}) << "the episode's last leg stays";
  // The refresh clears the leg's marks: the next failure warns again.
  s.v.stamps.forget(1);
  EXPECT_EQ(Has(s.WriteFailed(1, timeout), "path write failed"), 1);
  EXPECT_EQ(s.Ids(), std::vector<uint64_t>{1});
}

// A reader's end.

TEST(ReaderEnds, RetireTheLegAndAskForNewLegs) {
  // The kind of refresh depends on what is left. If the last active leg ends, a plain "refresh" is
  // asked for, even with a standby listed, since this session has no prevent-disconnect flag to
  // promote it. If an active leg remains, the request is "refresh spread". A local close asks for
  // nothing.
  struct Case {
    std::string name;
    std::vector<uint64_t> legs;  // 1: eth0 active, 2: wlan0 active, 3: wlan0 standby
    uint64_t ending;
    Error err;
    std::string refresh;  // "refresh", "refresh spread" or ""
  } cases[] = {
      {"last active leg, remote error", {1, 3}, 1, ex::New("read: connection reset by peer"), "refresh"},
      {"another active leg remains", {1, 2}, 1, ex::New("read: connection reset by peer"), "refresh spread"},
      {"a standby beside an active leg", {1, 3}, 3, ex::ErrEOF(), "refresh spread"},
      {"local close", {1, 2}, 1, ex::ErrNetClosed(), ""},
      {"no longer listed", {2}, 1, ex::ErrEOF(), ""},
  };
  for (const auto& c : cases) {
    Session s;
    const relayPath all[] = {Session::Leg(1, "eth0", "198.51.100.7:443"), Session::Leg(2, "wlan0", "198.51.100.8:443"),
                             Session::Leg(3, "wlan0", "198.51.100.9:443", false, true)};
    std::vector<relayPath> legs;
    for (auto id : c.legs) legs.push_back(all[id - 1]);
    s.Legs(legs);
    for (auto id : c.legs) s.Stamp(id, 1s, 1s, false, 1s);
    const auto lines = s.ReadEnded(all[c.ending - 1], c.err);
    const auto ids = s.Ids();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), c.ending), 0) << c.name;
    // Holds for each row, also for the leg that had already left the list and for the local close:
    // the reader is gone, so its socket has to be closed whatever the reason.
    EXPECT_EQ(Has(lines, "retire " + std::to_string(c.ending)), 1) << c.name << ": closed";
    // Stamps left behind would let a leg that is gone count as live or delivering in later checks.
    EXPECT_FALSE(s.v.stamps.lastRecv.contains(c.ending) || s.v.stamps.lastSend.contains(c.ending)) << c.name;
    // A whole-line comparison, so "refresh spread" cannot pass for "refresh".
    EXPECT_EQ(Only(lines, "refresh"), c.refresh.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.refresh})
        << c.name;
    EXPECT_EQ(Has(lines, "debug relay udp path read ended entry=" + all[c.ending - 1].entry.String()), 1) << c.name;
  }
  // After the session's end nothing happens: its close handles the legs.
  Session s;
  auto leg = Session::Leg(1, "eth0", "198.51.100.7:443");
  s.Legs({leg});
  s.v.ended = true;
  EXPECT_TRUE(s.ReadEnded(leg, ex::ErrEOF()).empty());
  EXPECT_EQ(s.Ids(), std::vector<uint64_t>{1});
}

// Leg deaths.

TEST(LegDeaths, YoungAndOld) {
  // Without a real receive a leg's death is young at any age, here even after 60 s. After a
  // delivery the age decides, with 5 s as the limit: 4.2 s is young, 5 s is not. A missing dial
  // time, a local close, an unreachable network or a fault of the interface's own internet says
  // nothing about the entry, so those deaths are not booked. A death without any error is.
  struct Case {
    std::string name;
    bool delivered;
    std::optional<Duration> age;  // nullopt: the reader never started
    Error err;
    bool ownInternetFails;
    bool young;
  } cases[] = {
      {"never delivered, a minute old", false, 60s, ex::New("read: connection refused"), false, true},
      {"delivered for 4.2 s", true, 4200ms, ex::New("read: connection refused"), false, true},
      {"delivered for 5 s", true, 5s, ex::New("read: connection refused"), false, false},
      {"no dial stamp", false, std::nullopt, ex::New("read: connection refused"), false, false},
      {"closed here", false, 1s, ex::ErrNetClosed(), false, false},
      {"the interface lost the network", false, 1s, ex::New("write: network is unreachable"), false, false},
      {"its own internet fails", false, 1s, ex::New("read: connection refused"), true, false},
      {"no error", false, 1s, Error(), false, true},
  };
  for (const auto& c : cases) {
    Session s;
    if (c.ownInternetFails) s.faults = {"eth0"};
    auto leg = Session::Leg(1, "eth0", "198.51.100.7:443");
    s.Legs({leg});
    // A leg that never delivered gets a seeded receive and not none, as after a real dial. A
    // nullopt age leaves legSince unset, which stands for a reader that never started.
    s.Stamp(1, c.age, 0s, !c.delivered);
    bool young = false;
    const auto lines = s.Step([&](repairDecision& d) { young = s.core.noteLegDeath(d, c.err, leg); });
    EXPECT_EQ(young, c.young) << c.name;
    EXPECT_EQ(Has(lines, "died young 1"), c.young ? 1 : 0) << c.name;
    // Starts as true so that the check fails unless the call itself answers false.
    bool again = true;
    // The same death can be reported by both the reader and a failed send. Without the memory of
    // the first report it would count twice against the entry.
    s.Step([&](repairDecision& d) { again = s.core.noteLegDeath(d, c.err, leg); });
    EXPECT_FALSE(again) << c.name << ": booked once";
  }
}

// The active leg.

TEST(ActivePath, OnlyStandbysPromoteTheFirst) {
  Session s;
  s.Failover();
  s.Legs({Session::Leg(3, "wlan0", "198.51.100.8:443", false, true),
          Session::Leg(4, "eth0", "198.51.100.9:443", false, true)});
  // The first standby in list order is taken, leg 3, although leg 4 sits on the plan's active
  // interface. It is seeded and sent on at once, so the passes that follow do not judge it by the
  // silence it had as a standby.
  EXPECT_EQ(s.Take(s.core.ensureActivePath(s.View(), s.now)),
            (std::vector<std::string>{"activate 3",
                                      "info relay no active path, promoted standby entry=198.51.100.8:443 iface=wlan0",
                                      "seed 3", "send 3", "prime"}));
  EXPECT_FALSE(s.v.legs[0].backup);
  EXPECT_EQ(s.v.legs[0].slot, 0);
  EXPECT_TRUE(s.v.legs[1].backup);
  // The plan follows the leg: wlan0 becomes active and eth0 takes its place as the backup
  // interface. Otherwise the next refresh would dial for the roles as they were before.
  EXPECT_EQ(s.v.plan.active, "wlan0");
  EXPECT_EQ(s.v.plan.backup, "eth0");
  EXPECT_TRUE(s.v.stamps.seeded.contains(3)) << "a fresh start for the repair";
  EXPECT_TRUE(s.core.ensureActivePath(s.View(), s.now).empty()) << "an active leg exists";
  // With no legs at all there is nothing to promote, so the only answer is the request for a new
  // path. Nothing is applied, since this session is not used again.
  Session none;
  EXPECT_EQ(actionTexts(none.core.ensureActivePath(none.View(), none.now)), std::vector<std::string>{"refresh no-path"});
}

// Interface faults.

TEST(InterfaceFaults, AnInterfaceAtFaultIsHeldAndItsLegsLeaveTheRepair) {
  Session s;
  auto eth0 = Session::Leg(1, "eth0", "198.51.100.7:443");
  auto wlanA = Session::Leg(2, "wlan0", "198.51.100.8:443");
  auto wlanB = Session::Leg(4, "wlan0", "198.51.100.9:443");
  auto usb = Session::Leg(5, "usb0", "198.51.100.9:443");
  auto usbOk = Session::Leg(6, "usb0", "198.51.100.10:443");
  const std::vector<relayPath> all = {eth0, wlanA, wlanB, usb, usbOk};
  s.Legs(all);
  // Leg 1's receive a second ago is the proof that another internet delivers. Without it failures
  // on wlan0 could just as well mean that the relay or the whole network is down.
  s.Stamp(1, std::nullopt, 1s);
  s.faults = {"usb0"};
  std::vector<relayPath> left;
  // The failing legs leave out usbOk on purpose: usb0 is at fault by its own ping, whatever its
  // other leg does. eth0 fails here with a single leg through a single entry, too little to tell
  // the interface from the entry, so it is the one leg left for the repair.
  s.Step([&](repairDecision& d) { left = s.core.splitByInternetFault(d, all, {wlanB, usb, wlanA, eth0}, {}); });
  // eth0 is not whole-bad through two entries; wlan0 is, usb0 has its own fault.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, 1u);
  // One event for each failing leg that is held, not for each interface: wlan0 has two. Interfaces
  // with a fault of their own are handled first, so usb0 leads although a wlan0 leg heads the
  // list.
  EXPECT_EQ(s.Events(), (std::vector<std::string>{"event internet-fault-hold usb0", "event internet-fault-hold wlan0",
                                                  "event internet-fault-hold wlan0"}));
  EXPECT_EQ(Has(s.lines, "warn relay internet wlan0 is at fault (every leg on it failed, through 2 entry servers, "
                         "while another internet delivers); keeping its legs and routes, other internets carry the game"),
            1);
  EXPECT_EQ(Has(s.lines, "warn relay internet usb0 is at fault (its own internet ping is down or lagging)"), 1);
  // A hold is on the interface, so leg 6 is held too even though it did not fail.
  EXPECT_EQ(s.core.heldLegs(all, s.now), (std::set<uint64_t>{2, 4, 5, 6}));
  // Judged again 5 s on: extended, not logged again.
  s.now += 5s;
  s.Stamp(1, std::nullopt, 1s);
  s.Step([&](repairDecision& d) { (void)s.core.splitByInternetFault(d, all, {wlanA, wlanB}, {}); });
  EXPECT_EQ(Has(s.lines, "relay internet wlan0 is at fault"), 1);
  // The second judgement, at 5 s, moves the end of the hold to 10 s after itself, that is 15 s
  // after the first one. The end is inclusive: held at 10 s, free 1 ns later.
  EXPECT_TRUE(s.core.ifaceHeld("wlan0", s.now + 10s));
  EXPECT_FALSE(s.core.ifaceHeld("wlan0", s.now + 10s + 1ns));

  // Nothing else delivered within 3 s: only the own internet check holds.
  Session quiet;
  quiet.Legs(all);
  // One nanosecond past the limit, so eth0 no longer counts as delivering. The wlan0 legs then go
  // on to the normal repair although the same two legs failed through the same two entries as
  // above.
  quiet.Stamp(1, std::nullopt, 3s + 1ns);
  std::vector<relayPath> kept;
  quiet.Step([&](repairDecision& d) { kept = quiet.core.splitByInternetFault(d, all, {wlanA, wlanB}, {}); });
  EXPECT_EQ(kept.size(), 2u);
  EXPECT_TRUE(quiet.Events().empty());
}

// The silent-path pass.

TEST(SilentPaths, GraceAllSilentRetiredAndBlamed) {
  // Younger than 30 s: untouched, not even the downlink check.
  {
    Session s;
    s.v.openedAt = s.now - 29s;
    s.Legs({Session::Leg(1, "eth0", "198.51.100.7:443"), Session::Leg(2, "wlan0", "198.51.100.8:443")});
    // Sent a second ago and silent for 29 s, which is enough for the 12 s downlink check. The
    // empty answer therefore shows that the 30 s grace comes before that check too.
    s.Stamp(1, 29s, 29s, false, 1s);
    s.Stamp(2, 29s, 29s, false, 1s);
    EXPECT_TRUE(s.SilentPass().empty());
    EXPECT_EQ(s.Ids().size(), 2u);
  }
  // Two active legs quiet both ways for 13 s: only primed and reported.
  {
    Session s;
    s.Legs({Session::Leg(1, "eth0", "198.51.100.7:443"), Session::Leg(2, "wlan0", "198.51.100.8:443")});
    // At 13 s both directions are past the 12 s limit, so neither leg is live. As nothing was sent
    // lately either, the downlink check sees an idle session and stays quiet, and what is left is
    // priming the sockets.
    s.Stamp(1, 60s, 13s, false, 13s);
    s.Stamp(2, 60s, 13s, false, 13s);
    EXPECT_EQ(s.SilentPass(), (std::vector<std::string>{"warn relay all active paths silent; keeping sockets and priming",
                                                        "shortage has every leg silent", "prime"}));
    EXPECT_EQ(s.Ids().size(), 2u);
  }
  // Three active legs, two silent: both retired and their entries blamed
  // (leg 3 hears the relay through another entry on eth0: the entries are at
  // fault); a silent standby is retired and its entry cooled for 8 s.
  Session s;
  s.Legs({Session::Leg(1, "eth0", "198.51.100.7:443"), Session::Leg(2, "eth0", "198.51.100.8:443"),
          Session::Leg(3, "eth0", "198.51.100.9:443"), Session::Leg(4, "wlan0", "198.51.100.10:443", false, true)});
  s.Stamp(1, 60s, 13s, false, 13s);
  s.Stamp(2, 60s, 13s, false, 13s);
  // Leg 3 has just sent and received. This keeps the pass from treating the session as silent on
  // all paths, in which case it would retire nothing.
  s.Stamp(3, 60s, 0s, false, 0s);
  s.Stamp(4, 60s, 13s, false, 13s);
  // The three retirements share a single refresh at the end, so that the dialling sees the final
  // leg list. The standby is treated more gently than the active legs: its entry is cooled for 8 s
  // and checked again, not reported as silent.
  EXPECT_EQ(s.SilentPass(),
            (std::vector<std::string>{
                "warn relay path silent, redialing entry=198.51.100.7:443 iface=eth0 isTCP=false",
                "event silent-redial eth0", "retire 1", "entry silent 1",
                "warn relay path silent, redialing entry=198.51.100.8:443 iface=eth0 isTCP=false",
                "event silent-redial eth0", "retire 2", "entry silent 2",
                "warn relay backup silent, redialing entry=198.51.100.10:443 iface=wlan0 isTCP=false",
                "event backup-silent-redial wlan0", "retire 4", "cool 4 8s", "recheck 4", "refresh"}));
  EXPECT_EQ(s.Ids(), std::vector<uint64_t>{3});
}

TEST(SilentPaths, AMultipathProfileOnlyMarksOnce) {
  Session s;
  // With kMultipath alone a silent leg is marked and stays listed until the refresh has its
  // replacement, where the default session above retires it at once.
  s.v.flags = kMultipath;
  s.Legs({Session::Leg(1, "eth0", "198.51.100.7:443"), Session::Leg(2, "wlan0", "198.51.100.8:443")});
  s.Stamp(1, 60s, 13s, false, 13s);
  s.Stamp(2, 60s, 0s, false, 0s);
  EXPECT_EQ(s.SilentPass(),
            (std::vector<std::string>{"mark 1", "warn relay path silent, redialing entry=198.51.100.7:443 iface=eth0 isTCP=false",
                                      "event silent-redial eth0", "refresh"}));
  EXPECT_EQ(s.SilentPass(), std::vector<std::string>{"refresh"}) << "marked once, the refresh asked again";
  EXPECT_EQ(s.Ids().size(), 2u) << "marked, not retired";
  // A marked leg is not usable, but one unmarked active leg is enough. Once leg 2 is marked as
  // well the session has none, although two legs are listed.
  EXPECT_TRUE(hasUsableLeg(s.v.legs, s.v.stamps));
  s.v.stamps.blackholed.insert(2);
  EXPECT_FALSE(hasUsableLeg(s.v.legs, s.v.stamps)) << "every active leg is marked";
  EXPECT_EQ(workingLegTransports(s.v.legs, s.v.stamps, s.now), std::set<std::string>{});
  s.v.stamps.blackholed.erase(2);
  // The key is made of interface, transport and host without the port, so two legs to different
  // ports of one host count as one working route.
  EXPECT_EQ(workingLegTransports(s.v.legs, s.v.stamps, s.now), std::set<std::string>{"wlan0|udp|198.51.100.8"});
}

TEST(SilentPaths, TheLastLegIsKeptWhenTheOtherFailsBetweenSteps) {
  // From one snapshot the pass never gets here: some active leg is live
  // (else it only primes), so each silent one still counts two or more
  // remaining. It does when the live leg goes quiet between two steps: a
  // write on it fails just as the pass retires the silent one, and as the
  // last active UDP leg it stays, its stamps gone.
  Session s;
  s.Legs({Session::Leg(1, "eth0", "198.51.100.7:443"), Session::Leg(2, "wlan0", "198.51.100.8:443")});
  s.Stamp(1, 60s, 13s, false, 13s);
  s.Stamp(2, 60s, 0s, false, 0s);
  // The pass is driven by hand here, as SilentPass leaves no room for another event between two
  // steps. The same object has to go through the begin, the steps and the end.
  silentPass pass;
  s.Take(s.core.silentPassBegin(s.View(), s.now, pass));
  // The blame is narrower than in the test before last: there a live leg on the same interface
  // cleared the interface, so the entry was reported silent. Here the live leg is on wlan0, eth0
  // itself may be the cause, and the entry is cooled just for this interface.
  EXPECT_EQ(s.Take(s.core.silentPassStep(s.View(), s.now, pass, 1)),
            (std::vector<std::string>{"warn relay path silent, redialing entry=198.51.100.7:443 iface=eth0 isTCP=false",
                                      "event silent-redial eth0", "retire 1", "cool here 1"}));
  // Leg 1 is gone by now, so leg 2 is the last active UDP leg and the time-out marks it where it
  // would otherwise retire it. The same event drops its stamps, and so the next step finds it
  // silent.
  EXPECT_EQ(Only(s.WriteFailed(2, ex::New("i/o timeout")), "mark"), std::vector<std::string>{"mark 2 blackout"});
  // The snapshot was taken while leg 2 was live, but the step judges it by the present state.
  // Being the last active leg it is kept until a replacement is ready.
  EXPECT_EQ(s.Take(s.core.silentPassStep(s.View(), s.now, pass, 2)),
            (std::vector<std::string>{
                "warn relay path silent, keeping last active until replacement ready entry=198.51.100.8:443 "
                "iface=wlan0 isTCP=false",
                "event silent-keep-last wlan0", "shortage is down to its last leg"}));
  EXPECT_EQ(s.Take(s.core.silentPassEnd(pass)), std::vector<std::string>{"refresh"}) << "one refresh signal";
  EXPECT_EQ(s.Ids(), std::vector<uint64_t>{2}) << "the last leg stays";
  EXPECT_EQ(Has(s.lines, "cool here 2") + Has(s.lines, "entry silent 2"), 0) << "the kept leg's entry is not blamed";
}

// The dead-leg pass.

TEST(DeadLegPass, FourDeadLegsSwapAtMostTwo) {
  Session s;
  std::vector<relayPath> legs;
  for (uint64_t id = 1; id <= 4; id++) legs.push_back(Session::Leg(id, "eth0", "198.51.100.7:" + std::to_string(440 + id)));
  legs.push_back(Session::Leg(9, "eth0", "198.51.100.7:449", false, true));
  s.Legs(legs);
  // Sending now and nothing received for 21 s: just past the 20 s after which a leg that has
  // delivered before counts as dead. The recent send matters, since a leg nothing is sent on has
  // no reason to get a reply.
  for (uint64_t id = 1; id <= 4; id++) s.Stamp(id, 60s, 21s, false, 0s);
  s.Stamp(9, 60s, 0s, false, 0s);  // the standby still hears the relay
  // The session read before (no never-answered case) and still delivers.
  s.v.lastLegRead = nanosOf(s.now - 21s);
  s.v.lastDownlink = nanosOf(s.now);
  auto lines = s.DeadPass();
  // The standby is not counted: five legs are listed, but the shortage speaks of 4 of 4 active
  // ones.
  EXPECT_EQ(Only(lines, "shortage"), std::vector<std::string>{"shortage is about to run out of legs (4 of 4 failing)"});
  EXPECT_EQ(Only(lines, "event"), (std::vector<std::string>{"event dead-leg-redial eth0", "event dead-leg-redial eth0"}));
  EXPECT_EQ(Has(lines, "warn relay leg receives nothing while others do; replacing entry=198.51.100.7:441 iface=eth0"),
            1);
  // Two legs a pass at most, in list order. Marking all four at once would leave the session
  // without a carrier until the refresh has dialled new ones.
  EXPECT_EQ(s.v.stamps.blackholed, (std::set<uint64_t>{1, 2}));
  EXPECT_EQ(s.Ids().size(), 5u) << "marked for the refresh, not removed";
  EXPECT_EQ(Only(lines, "refresh"), std::vector<std::string>{"refresh spread"});
  // The next swap waits 10 s; the marked legs are skipped meanwhile.
  const auto tick = [&](Duration d) {
    s.now += d;
    // The standby must keep receiving and legs 3 and 4 must keep sending as the clock moves.
    // Otherwise the later passes would find an idle or wholly silent session and not two dead
    // legs.
    s.Stamp(9, std::nullopt, 0s, false, 0s);
    for (uint64_t id = 3; id <= 4; id++) s.Send(id);
    s.v.lastDownlink = nanosOf(s.now);
    return s.DeadPass();
  };
  // Nine seconds after the first swap legs 3 and 4 are still dead, yet nothing is swapped. One
  // second later the 10 s have passed and both go.
  EXPECT_TRUE(Only(tick(9s), "event").empty());
  lines = tick(1s);
  EXPECT_EQ(Only(lines, "event").size(), 2u) << "two of four failing: both swapped";
  EXPECT_EQ(s.v.stamps.blackholed, (std::set<uint64_t>{1, 2, 3, 4}));
  EXPECT_TRUE(Only(lines, "shortage").empty()) << "two of four left is no shortage";
  EXPECT_EQ(Only(lines, "refresh"), std::vector<std::string>{"refresh spread"}) << "each pass asks";
}

TEST(DeadLegPass, DegradedJudgementNeedsTheLinkRecord) {
  Session s;
  s.Legs({Session::Leg(1, "eth0", "198.51.100.7:443"), Session::Leg(2, "wlan0", "198.51.100.8:443")});
  std::vector<relayPath> dead;
  // Filled beforehand, so that an empty map afterwards proves the call returned one. The session
  // has no link yet, and without a link record there is no judgement.
  std::map<uint64_t, std::string> reasons = {{0, ""}};
  s.Step([&](repairDecision& d) { reasons = s.core.addDegradedLegs(d, dead, s.v.legs, {}); });
  EXPECT_TRUE(reasons.empty());
  s.link = std::make_shared<linkQuality>([] { return uint32_t(0); });
  // Leg 1 is one strike short of the 30 that make a leg degraded, and leg 7 is not in the list.
  // Both must be dropped: strikes kept for a marked leg would condemn it too early once its mark
  // is cleared.
  s.core.legStrikes() = {{1, 29}, {7, 3}};
  s.v.stamps.blackholed.insert(1);
  s.Step([&](repairDecision& d) { reasons = s.core.addDegradedLegs(d, dead, s.v.legs, {}); });
  EXPECT_TRUE(reasons.empty()) << "nothing settled yet";
  EXPECT_TRUE(dead.empty());
  EXPECT_TRUE(s.core.legStrikes().empty()) << "a marked leg's strikes and a gone leg's are dropped";
}

TEST(DeadLegPass, DegradedSwapsOnOneInterfaceAreThirtySecondsApart) {
  // eth0 has legs 1 and 2, wlan0 legs 3 and 4; leg 4 delivers everything.
  // Leg 1 misses every packet from the start, legs 2 and 3 from second 6.
  // Nothing is sent on the legs, so no leg is dead by silence: only the
  // link statistics judge them (30 passes at 90 % loss or more).
  Session s;
  s.Legs({Session::Leg(1, "eth0", "198.51.100.7:443"), Session::Leg(2, "eth0", "198.51.100.8:443"),
          Session::Leg(3, "wlan0", "198.51.100.9:443"), Session::Leg(4, "wlan0", "198.51.100.10:443")});
  s.link = std::make_shared<linkQuality>([] { return uint32_t(0); });
  // The link record has to know the legs before the first packet. A leg that never sees one, like
  // leg 1, can only be charged with losses if it was registered.
  for (uint64_t id = 1; id <= 4; id++) s.link->addLeg(id, s.now);
  s.v.lastLegRead = nanosOf(s.now);
  uint32_t packet = 0;
  std::vector<std::string> swaps;  // "second event iface"
  for (int sec = 1; sec <= 100; sec++) {
    s.now += 1s;
    for (int i = 0; i < 10; i++) {
      // Each packet needs its own id, since loss is found by comparing which legs saw the same
      // one. The counter goes over the last two bytes, because 10 packets a second for 100 s make
      // 1000, more than one byte can tell apart.
      common::uuid::UUID id;
      id.bytes[0] = 0x60;
      id.bytes[15] = uint8_t(++packet);
      id.bytes[14] = uint8_t(packet >> 8);
      for (uint64_t leg = 1; leg <= 4; leg++) {
        // Leg 4 sees each packet and is the measure for the others. Leg 1 sees none, and legs 2
        // and 3 see them through second 5.
        if (leg == 4 || (leg != 1 && sec < 6)) s.link->observe(leg, {}, s.now, id);
      }
    }
    // The receive stamps follow the same pattern as the packets, so the two views of a leg agree.
    // Legs 2 and 3 turn silent after second 5, but with nothing sent on them that alone does not
    // make them dead.
    for (uint64_t leg = 2; leg <= 4; leg++)
      if (leg == 4 || sec < 6) s.Stamp(leg, std::nullopt, 0s);
    s.v.lastDownlink = nanosOf(s.now);
    // The first six characters, "event ", are cut off and the second put in front, which makes the
    // expected list read as a timeline.
    for (const auto& e : Only(s.DeadPass(), "event")) swaps.push_back(std::to_string(sec) + " " + e.substr(6));
  }
  // Leg 1 at 35; legs 2 and 3 both judged degraded at 53, but eth0 swapped
  // 18 s before: only wlan0's leg goes. Leg 2 is judged again from 63 and
  // goes at 92, 57 s after eth0's last degraded swap.
  EXPECT_EQ(swaps, (std::vector<std::string>{"35 degraded-leg-redial eth0", "53 degraded-leg-redial wlan0",
                                              "92 degraded-leg-redial eth0"}));
  EXPECT_EQ(Has(s.lines, "warn relay leg degraded (losing 100% of packets other legs deliver); replacing "
                         "entry=198.51.100.7:443 iface=eth0 isTCP=false"),
            1);
  EXPECT_EQ(Has(s.lines, "replacing entry=198.51.100.8:443 iface=eth0"), 1);
  // All three bad legs end up marked, just not together: the limit is per interface, so wlan0's
  // leg did not have to wait for eth0's 30 s.
  EXPECT_EQ(s.v.stamps.blackholed, (std::set<uint64_t>{1, 2, 3}));
  EXPECT_TRUE(Only(s.lines, "profile fix").empty()) << "one leg delivers: no profile fix";
}

// A blackholed leg beside one that carries: a leg that never delivered is
// dead after 8 s, one that delivered after 20 s (a forged downlink, which
// fails its tag, stamps nothing: the leg stays silent); its entry is blamed
// and the session goes on. The keepalive's passes run each second (the
// silent-path pass every 4 s).
TEST(DeadLegPass, ABlackholedLegIsMarkedAfterEightOrTwentySeconds) {
  for (bool delivered : {false, true}) {
    SCOPED_TRACE(delivered);
    Session s;
    s.v.openedAt = s.now;
    s.Legs({Session::Leg(1, "eth0", "10.77.0.2:7443"), Session::Leg(2, "wlan0", "10.77.1.2:7443")});
    // Both legs begin with a seed, the state of a leg just dialled. The first real read clears it,
    // and that decides which limit applies: 8 s for a leg never heard from, 20 s for one that was.
    s.Stamp(1, 0s, 0s, true);
    s.Stamp(2, 0s, 0s, true);
    const MonoTime start = s.now;
    int markedAt = 0;
    for (int sec = 1; sec <= 40 && markedAt == 0; sec++) {
      s.now += 1s;
      // The game writes on both legs; eth0 answers, wlan0 only in its first seconds.
      s.Send(1);
      s.Send(2);
      s.Read(1);
      if (delivered && sec <= 3) s.Read(2);
      s.v.lastDownlink = nanosOf(s.now);
      // The silent-path pass runs along to show that it does not interfere: wlan0 is sent on each
      // second and so is live by its sends, and only the dead-leg pass can tell that nothing comes
      // back.
      if (sec % 4 == 0) (void)s.SilentPass();
      (void)s.DeadPass();
      if (s.v.stamps.blackholed.contains(2)) markedAt = sec;
    }
    // In the first run the leg is dead 8 s after its start. In the second its last read is at
    // second 3, and 3 + 20 = 23.
    EXPECT_EQ(markedAt, delivered ? 23 : 8) << "20 s after its last receive, or 8 s after its start";
    EXPECT_EQ(s.Events(), std::vector<std::string>{"event dead-leg-redial wlan0"});
    EXPECT_EQ(Has(s.lines, "warn relay leg receives nothing while others do; replacing entry=10.77.1.2:7443 iface=wlan0"),
              1);
    EXPECT_EQ(Has(s.lines, "cool here 2"), 1) << "its entry is blamed";
    EXPECT_EQ(Has(s.lines, "give up"), 0);
    EXPECT_LT(s.now - start, 40s);
  }
}

// Blackholes.

TEST(Blackhole, DownlinkAndFastChecks) {
  const MonoTime now(std::chrono::hours(4));
  struct Case {
    std::string name;
    // Ages before now. The check fires if something was sent less than 12 s ago and after the last
    // receive, nothing has come for at least 12 s, and the session is at least 12 s old. Each of
    // the other rows breaks one of these conditions, so a session that is merely idle or new is
    // left alone.
    Duration sentAgo, recvAgo, sinceAgo;
    bool fires;
  } cases[] = {
      {"sending, nothing back for 12 s", 1s, 12s, 60s, true},
      {"the last send 12 s old: idle", 12s, 13s, 60s, false},
      {"sent before the last receive", 13s, 12s, 60s, false},
      {"younger than 12 s", 1s, 30s, 11s, false},
  };
  for (const auto& c : cases) {
    std::map<uint64_t, MonoTime> send = {{1, now - c.sentAgo}}, recv = {{1, now - c.recvAgo}};
    EXPECT_EQ(downlinkBlackholed({1}, send, recv, now - c.sinceAgo, now), c.fires) << c.name;
  }
  // With no legs to look at there is no blackhole to report.
  EXPECT_FALSE(downlinkBlackholed({}, {}, {}, now - 60s, now));

  struct Fast {
    // The fast check acts after a few seconds, so it needs more evidence: a downlink that was busy
    // just before it stopped, and a send within about the last second. Four datagrams in 3 s are
    // too few, and a send 1.5 s ago is too old.
    uint64_t datagrams;
    Duration sentAgo;
    bool fires;
  } fast[] = {{20, 500ms, true}, {4, 500ms, false}, {20, 1500ms, false}};
  for (const auto& f : fast) {
    Session s;
    s.Legs({Session::Leg(1, "eth0", "198.51.100.7:443"), Session::Leg(2, "eth0", "198.51.100.7:444")});
    // A flow sample a second, the datagrams in the 3 s before the last receive.
    for (int i = 0; i < 7; i++) {
      // Spreads the datagrams over samples 1 to 3, with the remainder in the last: 20 becomes 6, 6
      // and 8, and 4 becomes 1, 1 and 2.
      if (i >= 1 && i <= 3) s.v.stamps.recvTotal += f.datagrams / 3 + (i == 3 ? f.datagrams % 3 : 0);
      s.core.blackhole().sampleFlow(s.View(), s.now);
      // The clock stops at the last sample, second 6. Half a second more makes 6.5, and a last
      // receive 3.5 s ago then falls on second 3, exactly at the end of the busy stretch.
      if (i < 6) s.now += 1s;
    }
    // Last receive 3.5 s ago, last send as given.
    s.now += 500ms;
    s.Stamp(1, 60s, 3500ms, false, f.sentAgo);
    bool fired = false;
    const auto fastCheck = [&] {
      // Each call is a decision of its own and its edits are applied, so a check that fires
      // changes the state the next one sees.
      s.Step([&](repairDecision& d) { fired = s.core.blackhole().fastBlackhole(s.core, d); });
      return fired;
    };
    EXPECT_EQ(fastCheck(), f.fires) << f.datagrams << " " << f.sentAgo.count();
    // What follows is about the time after a recovery, so it applies only to the row that had one.
    if (!f.fires) continue;
    EXPECT_EQ(Has(s.lines, "warn relay sending but nothing received on any active path for 3.5s; moving off "
                           "entries=eth0/198.51.100.7:443,eth0/198.51.100.7:444"),
              1);
    EXPECT_EQ(s.Events(), (std::vector<std::string>{"event blackhole-redial eth0", "event blackhole-redial eth0"}));
    EXPECT_EQ(Has(s.lines, "fresh plan"), 1);
    // Quiet again until something is received after the recovery.
    s.now += 5s;
    // The silence has grown to 8.5 s, but it is the silence already acted on. Firing again would
    // tear down the legs the recovery has just asked for.
    EXPECT_FALSE(fastCheck());
    // Then a busy downlink again that stops: it fires once that is 3 s silent.
    for (int i = 0; i < 4; i++) {
      // Four seconds of 3 datagrams each, sampled as they come, give the check a new busy stretch
      // to measure from. The last receive is at the start of the last round, so the loop ends 1 s
      // after it, and the two steps below make that 2 s and 3 s.
      s.v.stamps.recvTotal += 3;
      s.Stamp(1, std::nullopt, 0s, false, 0s);
      s.core.blackhole().sampleFlow(s.View(), s.now);
      s.now += 1s;
    }
    s.now += 1s;
    s.Send(1);
    EXPECT_FALSE(fastCheck()) << "2 s silent";
    s.now += 1s;
    s.Send(1);
    EXPECT_TRUE(fastCheck()) << "3 s silent";
    EXPECT_EQ(Has(s.lines, "relay sending but nothing received on any active path for 3s;"), 1);
  }
}

TEST(Blackhole, AQuietDownlinkIsLeftToTheTwelveSecondCheck) {
  // A datagram every 3 s until 15 s, then nothing while the game goes on
  // sending. Once the samples around the last receive have aged out the
  // fast check must not count every datagram since the start.
  Session s;
  s.v.openedAt = s.now;
  s.Legs({Session::Leg(1, "eth0", "198.51.100.7:443")});
  // Reads fall on seconds 0, 3, 6, 9, 12 and 15, one datagram each, while a send goes out each
  // second.
  for (int sec = 0; sec <= 30; sec++) {
    if (sec <= 15 && sec % 3 == 0) s.Read(1);
    s.Send(1);
    s.core.blackhole().sampleFlow(s.View(), s.now);
    // Set to true before each call, so a check that left it untouched would fail the test.
    bool fired = true;
    s.Step([&](repairDecision& d) { fired = s.core.blackhole().fastBlackhole(s.core, d); });
    EXPECT_FALSE(fired) << sec;
    // The clock stays at second 30 after the last round, which makes the last receive 15 s old for
    // the check below. That is past the 12 s limit, so the slower check does catch what the fast
    // one must leave alone.
    if (sec < 30) s.now += 1s;
  }
  EXPECT_TRUE(downlinkBlackholed({1}, s.v.stamps.lastSend, s.v.stamps.lastRecv, s.v.openedAt, s.now))
      << "15 s silent, still sending";
}

// A UDP game that sends one datagram every 6 s, echoed, until it is past the
// silent-path pass's first 30 s (too little downlink for the fast check),
// then goes on sending once a second into a blackhole: the silent-path
// pass's downlink check moves it off 12 s after its last receive.
TEST(Blackhole, AQuietGameIsJudgedTwelveSecondsAfterItsLastReceive) {
  Session s;
  s.v.openedAt = s.now;
  s.v.slim = true;
  s.Legs({Session::Leg(1, "eth0", "10.77.0.2:7443")});
  s.Stamp(1, 0s, 0s, true);
  MonoTime lastRecv{};
  int judgedAt = 0;
  // Ends as soon as the session is judged, so now holds the moment of the judgement for the checks
  // after the loop.
  for (int sec = 1; sec <= 70 && judgedAt == 0; sec++) {
    s.now += 1s;
    if (sec <= 36 && sec % 6 == 0) {
      s.Send(1);
      s.Read(1);
      lastRecv = s.now;
      s.v.lastDownlink = nanosOf(s.now);
    }
    if (sec > 36) s.Send(1);
    // The pass runs every 4 s, and so the judgement can come up to 4 s after the limit is reached.
    // Here the last receive is at second 36, the limit is reached at 48, and 48 is a pass second:
    // hence "12s" in the warning.
    if (sec % 4 == 0) (void)s.SilentPass();
    (void)s.DeadPass();
    if (Has(s.lines, "nothing received on any active path for ")) judgedAt = sec;
  }
  EXPECT_EQ(Only(s.lines, "warn relay sending"),
            std::vector<std::string>{"warn relay sending but nothing received on any active path for 12s; moving off "
                                     "entries=eth0/10.77.0.2:7443"});
  EXPECT_GE(s.now - lastRecv, 12s);
  EXPECT_LT(s.now - lastRecv, 16s) << "at the silent-path pass after it";
  EXPECT_EQ(s.Events(), std::vector<std::string>{"event blackhole-redial eth0"});
  EXPECT_EQ(Has(s.lines, "give up"), 0);
}

TEST(Blackhole, NeverAnsweredAndTheBlame) {
  Session s;
  s.v.openedAt = s.now;
  s.Legs({Session::Leg(1, "eth0", "198.51.100.7:443"), Session::Leg(2, "wlan0", "198.51.100.8:443")});
  s.Stamp(1, 0s, 0s, true);
  s.Stamp(2, 0s, 0s, true);
  s.now += 1s;
  // Moves leg 2's dial time to second 1. No receive time is given, so its seed stays and the leg
  // still counts as never answered.
  s.Stamp(2, 0s, std::nullopt, false, 0s);  // dialled a second later
  // Second 6: leg 1 is 6 s old, leg 2 only 5 s. The check waits until the youngest leg has had its
  // 6 s, so a leg dialled late gets its full chance to answer.
  s.now += 5s;
  s.Send(1);
  bool fired = true;
  const auto check = [&] {
    s.Step([&](repairDecision& d) { fired = s.core.blackhole().neverAnswered(s.core, d); });
    return fired;
  };
  EXPECT_FALSE(check()) << "leg 2 is 5 s old";
  EXPECT_TRUE(s.v.stamps.blackholed.empty());
  s.now += 1s;
  // At second 7 leg 2 has reached 6 s as well. The warning names 6 s, counted from the later dial
  // and not from the session's start.
  EXPECT_TRUE(check());
  EXPECT_EQ(s.v.stamps.blackholed, (std::set<uint64_t>{1, 2}));
  // Two interfaces through two entries: each entry cooled, for its
  // cool-down, and remembered as never answering.
  for (const char* a : {"cool 1 next", "cool 2 next", "remember 1", "remember 2"}) EXPECT_EQ(Has(s.lines, a), 1) << a;
  EXPECT_EQ(Has(s.lines, "relay sending but nothing received on any active path for 6s"), 1);
  EXPECT_FALSE(check()) << "once per session";

  // One interface through two hosts while another interface delivers: held, not blamed.
  Session h;
  const relayPath a = Session::Leg(1, "wlan0", "198.51.100.7:443"), b = Session::Leg(2, "wlan0", "198.51.100.8:443");
  h.Legs({a, b, Session::Leg(3, "eth0", "198.51.100.9:443")});
  h.Stamp(3, std::nullopt, 1s);
  // Both failing legs are on wlan0 through two hosts, and leg 3 on eth0 received a second ago.
  // These are the conditions for an interface fault, so the recovery holds wlan0 and must not
  // punish entries that other interfaces may still reach.
  h.Step([&](repairDecision& d) { h.core.blackhole().moveOffBlackhole(h.core, d, {a, b}, 12s, true); });
  EXPECT_TRUE(h.core.ifaceHeld("wlan0", h.now));
  for (const char* blame : {"entry silent 1", "cool here 1", "cool 1"})
    EXPECT_EQ(Has(h.lines, blame), 0) << blame << ": the interface is held, its entry not blamed";
  EXPECT_TRUE(Only(h.lines, "profile fix").empty()) << "no fix for a held interface";
}

// A session whose downlink was busy goes into a blackhole on both legs
// while the game keeps sending: the fast check moves it off within seconds,
// the start-overs follow, and it gives up 30 s after the last sign of life.
TEST(Blackhole, ABusySessionMovesOffFastAndGivesUp) {
  Session s;
  s.v.openedAt = s.now;
  s.Legs({Session::Leg(1, "eth0", "10.77.0.2:7443"), Session::Leg(2, "wlan0", "10.77.1.2:7443")});
  s.Stamp(1, 0s, 0s, true);
  s.Stamp(2, 0s, 0s, true);
  // Four seconds of echoes, ten a second on each leg; then nothing comes back.
  for (int i = 0; i < 40; i++) {
    s.now += 100ms;
    for (uint64_t id : {1, 2}) {
      s.Send(id);
      s.Read(id);
    }
    s.v.lastDownlink = nanosOf(s.now);
    if (i % 10 == 9) (void)s.DeadPass();
  }
  const MonoTime start = s.now;
  int gaveUp = 0;
  // The 900 steps bound the run at 90 s; the session is expected to end long before. Sends go out
  // every 0.5 s, the dead-leg pass runs each second and the silent-path pass every 4 s.
  for (int step = 1; step <= 900 && !s.v.ended; step++) {
    s.now += 100ms;
    if (step % 5 == 0) {
      // Goes over the legs listed now, since repairs change the list, so a leg that was retired is
      // no longer sent on.
      for (const auto& l : s.v.legs) s.Send(l.id);
    }
    if (step % 10 == 0) (void)s.DeadPass();
    if (step % 40 == 0) (void)s.SilentPass();
    if (s.v.ended) gaveUp = step;
  }
  const auto moved = Only(s.lines, "warn relay sending but nothing received on any active path for ");
  ASSERT_FALSE(moved.empty());
  const std::string first = moved[0];
  // Reads the seconds out of the warning: atof starts right behind the fixed text and stops at the
  // "s" of the unit. A value from 3 up to 12 can only come from the fast check, as the slow one
  // needs 12 s.
  const double secs = std::atof(first.c_str() + std::string("warn relay sending but nothing received on any active path for ").size());
  EXPECT_TRUE(secs >= 3 && secs < 12) << first << ": the fast check's silence";
  EXPECT_EQ(Has({first}, "; moving off entries=eth0/10.77.0.2:7443,wlan0/10.77.1.2:7443"), 1) << first;
  EXPECT_GE(Has(s.lines, "event blackhole-redial"), 2);
  EXPECT_GT(Has(s.lines, "trying other routes") + Has(s.lines, "redialing every path from the first leg"), 0)
      << "start-overs";
  ASSERT_GT(gaveUp, 0);
  EXPECT_GE(s.now - start, 29s) << "30 s after the last sign of life";
  EXPECT_EQ(Has(s.lines, "warn relay received nothing for 30s through every repair; closing so the game can reconnect"),
            1);
  EXPECT_EQ(s.Events().back(), "event session-gave-up eth0");
  // Giving up is the very last action. After it the session has ended, and nothing may be asked
  // for a session that is closing.
  EXPECT_EQ(s.lines.back(), "give up");
}

// Start-overs and the give-up.

TEST(StartOver, TimelineAndGiveUp) {
  Session s;
  const MonoTime t = s.now;
  s.v.openedAt = t - 5s;
  s.Legs({Session::Leg(1, "eth0", "198.51.100.7:443"), Session::Leg(2, "wlan0", "198.51.100.8:443")});
  // Starts the recovery at t with both legs, which have no stamps at all. The start-overs are
  // counted from here.
  s.Step([&](repairDecision& d) { s.core.blackhole().moveOffBlackhole(s.core, d, s.v.legs, 12s, false); });
  s.v.tcpSwitchedAt = nanosOf(t);  // switched to TCP at t
  // The start-overs come at 2, 6 and 14 s, so the gaps are 2, 4 and 8 s, each twice the one
  // before. The next would be due at 30 s, and there the session gives up.
  std::vector<int> startOvers;
  int gaveUp = 0;
  for (int sec = 1; sec <= 31 && !s.v.ended; sec++) {
    s.now += 1s;
    const auto lines = s.DeadPass();
    if (Has(lines, "relay no leg has received anything yet; trying other routes")) startOvers.push_back(sec);
    if (s.v.ended) gaveUp = sec;
  }
  EXPECT_EQ(startOvers, (std::vector<int>{2, 6, 14}));
  // The session was opened at t - 5s, which alone would end it at 25 s. The switch to TCP at t is
  // later and gives the new transport its full 30 s.
  EXPECT_EQ(gaveUp, 30);
  EXPECT_EQ(Has(s.lines, "warn relay received nothing for 30s through every repair; closing so the game can reconnect"),
            1);
  EXPECT_EQ(s.Events().back(), "event session-gave-up eth0");
  // Three reports for three start-overs: the shortage is told once with each and not in every
  // pass.
  EXPECT_EQ(Only(s.lines, "shortage"), std::vector<std::string>(3, "shortage has no leg receiving"));

  // A real read a second after the recovery: no start-over.
  Session back;
  back.Legs({Session::Leg(1, "eth0", "198.51.100.7:443")});
  back.Step([&](repairDecision& d) { back.core.blackhole().moveOffBlackhole(back.core, d, back.v.legs, 12s, false); });
  back.now += 1s;
  // A real read, not a seed, is what counts as success. The check then runs at 2 s, when the first
  // start-over would be due, and finds nothing to do.
  back.Read(1);
  back.now += 1s;
  bool again = true;
  back.Step([&](repairDecision& d) { again = back.core.blackhole().startOverIfSilent(d); });
  EXPECT_FALSE(again);

  // A TCP switch 20 s after the last read moves the give-up.
  Session late;
  // Cleared so that the age of the session cannot end it first; only the read and the switch count
  // here. The limit is the later one plus 30 s: 20 + 30 = 50 s after the read, so 49 s is too
  // early.
  late.v.openedAt = {};
  const MonoTime read = late.now;
  late.v.lastLegRead = nanosOf(read);
  late.v.tcpSwitchedAt = nanosOf(read + 20s);
  const auto gives = [](Session& x, MonoTime at) {
    x.now = at;
    bool out = false;
    x.Step([&](repairDecision& d) { out = x.core.blackhole().giveUpIfDead(d); });
    return out;
  };
  EXPECT_FALSE(gives(late, read + 49s));
  EXPECT_TRUE(gives(late, read + 50s));
  Session never;
  never.v.openedAt = {};
  // No open time, no read and no switch. A zero time must mean "unknown" and not a moment long
  // ago, or such a session would be given up at once.
  EXPECT_FALSE(gives(never, never.now + 1h)) << "no sign of life to count from";
}

TEST(StartOver, SwitchToTCPAndProfileFixes) {
  Session s;
  s.v.canSwitchTCP = true;
  const relayPath udp = Session::Leg(1, "eth0", "198.51.100.7:443"), tcp = Session::Leg(2, "eth0", "198.51.100.7:443", true);
  bool switched = true;
  // Each call changes one condition from the call before it, so a refusal has a single cause.
  const auto sw = [&](std::vector<relayPath> bad) {
    s.Step([&](repairDecision& d) { switched = s.core.blackhole().switchToTCP(d, bad); });
    return switched;
  };
  EXPECT_FALSE(sw({udp})) << "the connection allows no transport fallback";
  s.fallback = true;
  // UDP is to blame only if each failed leg was UDP. If TCP on the same route failed as well,
  // switching to it would gain nothing.
  EXPECT_FALSE(sw({udp, tcp})) << "a TCP leg failed too";
  EXPECT_TRUE(sw({udp}));
  EXPECT_TRUE(s.v.tcpOnly);
  EXPECT_EQ(Has(s.lines, "switch to tcp"), 1);
  EXPECT_EQ(Has(s.lines, "warn relay UDP silent on every path; switching this session to TCP"), 1);
  EXPECT_FALSE(sw({udp})) << "already TCP only";
  // Undoes the switch and takes away the means for it, so that the last refusal is due to
  // canSwitchTCP alone.
  s.v.tcpOnly = false;
  s.v.canSwitchTCP = false;
  EXPECT_FALSE(sw({udp})) << "nothing to switch the legs with";

  std::vector<std::string> fixes;
  const auto fix = [&](std::vector<std::string> ifaces) {
    // Collects whatever the step says and not just the fixes, so any extra action would show up in
    // the comparison.
    for (const auto& l : s.Step([&](repairDecision& d) { s.core.blackhole().requestProfileFixOn(d, ifaces); })) fixes.push_back(l);
  };
  // Requests at 0, 10, 40 and 50 s. The ones that follow 10 s after a granted one are dropped, the
  // one 40 s after it passes, and that leaves the two expected lines. The last, at 110 s, would be
  // late enough and fails only because the profile cannot be fixed.
  fix({"eth0"});
  s.now += 10s;
  fix({"eth0"});
  s.now += 30s;
  fix({"eth0", "wlan0"});
  s.now += 10s;
  fix({"eth0", "wlan0"});
  EXPECT_EQ(fixes, (std::vector<std::string>{"profile fix eth0", "profile fix eth0,wlan0"}));
  s.v.canFixProfile = false;
  s.now += 60s;
  fix({"eth0"});
  EXPECT_EQ(fixes.size(), 2u) << "no coordinator or profile to ask";
}

// Failover: promotion, the backup's upkeep and the return home.

TEST(FailoverPromotion, ChoiceOrder) {
  // The ranks in order: a backup that really answered of late, then one that is live by its sends,
  // then any backup on another interface. The failing interface is never chosen, even if its
  // backup answers, because the cause may be the interface itself. Only the failure of an active
  // leg promotes.
  struct Case {
    std::string name;
    uint32_t flags;
    std::vector<uint64_t> legs;  // 1: eth0 active; 2: usb0 backup; 3: wlan0 backup; 4: eth0 backup
    std::map<uint64_t, std::string> stamps;  // "answered", "seeded", "sent"
    uint64_t failing;
    uint64_t promoted;  // 0: none
  } cases[] = {
      {"an answering backup first, by bound order", kPrevent, {1, 2, 3}, {{2, "answered"}, {3, "answered"}}, 1, 3},
      {"answering beats live", kPrevent, {1, 3, 2}, {{3, "sent"}, {2, "answered"}}, 1, 2},
      {"a seeded receive is no answer: the live one", kPrevent, {1, 2, 3}, {{2, "seeded"}, {3, "sent"}}, 1, 3},
      {"then any backup on another interface", kPrevent, {1, 4, 2}, {}, 1, 2},
      {"never one on the failing interface", kPrevent, {1, 4}, {{4, "answered"}}, 1, 0},
      {"a backup is never promoted over", kPrevent, {1, 3, 2}, {{2, "answered"}}, 3, 0},
      {"not a prevent-disconnect profile", kMultipath, {1, 3}, {{3, "answered"}}, 1, 0},
  };
  for (const auto& c : cases) {
    Session s;
    s.Failover(c.flags);
    // wlan0 stands before usb0 here, while leg 2 on usb0 is listed before leg 3. The first row
    // picks leg 3 and so shows that the bound order beats the list order.
    s.v.plan.bound = {"eth0", "wlan0", "lte0", "usb0"};
    const relayPath all[] = {Session::Leg(1, "eth0", "198.51.100.7:443"),
                             Session::Leg(2, "usb0", "198.51.100.9:443", false, true),
                             Session::Leg(3, "wlan0", "198.51.100.8:443", false, true),
                             Session::Leg(4, "eth0", "198.51.100.10:443", false, true)};
    std::vector<relayPath> legs;
    for (auto id : c.legs) legs.push_back(all[id - 1]);
    s.Legs(legs);
    s.Stamp(1, 10s, 1s, false, 1s);
    for (const auto& [id, how] : c.stamps) {
      // Three kinds of evidence: "answered" has a real receive 1 s ago. "seeded" has the same time
      // without a datagram, and its send is 20 s old, past the 12 s limit, so the leg is neither
      // answering nor live. "sent" has a send 5 s ago and no receive, so it is live but unproven.
      if (how == "answered") s.Stamp(id, 10s, 1s, false, 1s);
      if (how == "seeded") s.Stamp(id, 10s, 1s, true, 20s);
      if (how == "sent") s.Stamp(id, 10s, std::nullopt, false, 5s);
    }
    auto got = s.Promote(all[c.failing - 1]);
    EXPECT_EQ(got.value_or(0), c.promoted) << c.name;
    if (c.promoted == 0) {
      // A refused promotion leaves no trace: no action, and no failover time that would hold back
      // the upkeep of the backup for 15 s.
      EXPECT_TRUE(s.lines.empty()) << c.name;
      EXPECT_FALSE(s.core.failover().lastFailover()) << c.name;
      continue;
    }
    const relayPath& p = all[c.promoted - 1];
    // The backup takes over before the failed leg is forgotten, so at no point is the session
    // without an active leg. The failed leg's socket is closed last and later, not within the
    // takeover.
    EXPECT_EQ(s.lines,
              (std::vector<std::string>{"promote " + std::to_string(c.promoted) + " for 1",
                                        "info relay failover promoted backup entry=" + p.entry.String() +
                                            " iface=" + p.iface,
                                        "event failover-promote " + p.iface, "seed " + std::to_string(c.promoted),
                                        "send " + std::to_string(c.promoted), "forget 1", "event failover-drop eth0",
                                        "prime", "close 1 later"}))
        << c.name;
    EXPECT_FALSE(s.Get(1)) << c.name;
    ASSERT_TRUE(s.Get(c.promoted));
    EXPECT_FALSE(s.Get(c.promoted)->backup) << c.name;
    EXPECT_EQ(s.Get(c.promoted)->slot, 0) << c.name << ": the failed leg's slot";
    EXPECT_EQ(s.v.plan.active, p.iface) << c.name;
    // The failed interface becomes the backup's, so the next refresh dials the new backup on eth0
    // and the session can return there.
    EXPECT_EQ(s.v.plan.backup, "eth0") << c.name;
    EXPECT_TRUE(s.v.plan.stickySet) << c.name;
    EXPECT_EQ(s.core.failover().lastFailover(), s.now) << c.name;
    EXPECT_FALSE(s.v.stamps.lastRecv.contains(1)) << c.name;
    // The promoted leg starts with a seed, so it is judged by what it receives from now on and not
    // by its time as a backup.
    EXPECT_TRUE(s.v.stamps.seeded.contains(c.promoted)) << c.name;
  }
}

TEST(FailoverPromotion, AWriteFailureAndTheAnsweringRankWithoutABinding) {
  Session s;
  s.Failover();
  s.Legs({Session::Leg(1, "eth0", "198.51.100.7:443"), Session::Leg(3, "wlan0", "198.51.100.8:443", false, true)});
  s.Stamp(1, 10s, 1s, false, 1s);
  s.Stamp(3, 10s, 1s, false, 1s);
  const auto lines = s.WriteFailed(1, ex::New("write: network is unreachable"));
  EXPECT_EQ(s.Ids(), std::vector<uint64_t>{3});
  EXPECT_FALSE(s.v.legs[0].backup);
  EXPECT_TRUE(Only(lines, "refresh").empty()) << "the promotion is the repair";
  // Answering legs on interfaces the plan does not bind rank after bound ones.
  Session u;
  u.Legs({Session::Leg(2, "usb0", "198.51.100.9:443", false, true),
          Session::Leg(3, "wlan0", "198.51.100.8:443", false, true)});
  // Both answered equally recently and usb0 is listed first. The session's plan binds only eth0
  // and wlan0, which puts leg 3 ahead.
  u.Stamp(2, 10s, 1s);
  u.Stamp(3, 10s, 1s);
  EXPECT_EQ(pickAnsweringBackup(u.View(), 0, "eth0", u.now)->id, 3u);
  u.faults = {"wlan0"};
  EXPECT_EQ(pickAnsweringBackup(u.View(), 0, "eth0", u.now)->id, 2u) << "an interface at fault is skipped";
  // The receive was 1 s old, and 2001 ms more make 3.001 s, just past the 3 s within which a
  // backup counts as answering.
  EXPECT_FALSE(pickAnsweringBackup(u.View(), 0, "eth0", u.now + 2001ms)) << "answered more than 3 s ago";
}

TEST(FailoverBackup, RefreshRequestsForAMissingBackup) {
  Session s;
  s.Failover();
  const auto active = Session::Leg(1, "eth0", "198.51.100.7:443");
  s.Legs({active, Session::Leg(3, "wlan0", "198.51.100.8:443", false, true)});
  int requests = 0;
  const auto check = [&] {
    // Adds up the requests over the whole test, so each expectation below is a running total and
    // an unchanged number means that nothing was asked.
    requests += int(Only(s.Take(s.core.ensureFailoverBackup(s.View(), s.now)), "refresh").size());
    return requests;
  };
  EXPECT_EQ(check(), 0) << "the backup is there";
  s.Legs({active});
  std::vector<int> seen;
  // Checks at seconds 0 to 11. Requests go out at 0, 5 and 10, which gives five ones, five twos
  // and two threes.
  for (int i = 0; i < 12; i++) {
    seen.push_back(check());
    s.now += 1s;
  }
  EXPECT_EQ(seen, (std::vector<int>{1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 3, 3})) << "at most every 5 s";
  // Never within 15 s of a promotion or a return home.
  s.core.failover().setLastFailover(s.now);
  s.now += 14999ms;
  EXPECT_EQ(check(), 3);
  s.now += 1ms;
  EXPECT_EQ(check(), 4);
  // Nor while the interface the backup would use is not ready.
  s.notReady = {"wlan0"};
  s.now += 10s;
  EXPECT_EQ(check(), 4);
  // A backup on the active interface alone does not count.
  Session same;
  same.Failover();
  // The backup shares eth0 with the active leg and would fail along with it, so the session still
  // lacks a usable one.
  same.Legs({Session::Leg(1, "eth0", "198.51.100.7:443"), Session::Leg(4, "eth0", "198.51.100.10:443", false, true)});
  EXPECT_EQ(actionTexts(same.core.ensureFailoverBackup(same.View(), same.now)), std::vector<std::string>{"refresh"});
  // A backup whose probe failed (its stamps forgotten) is no longer live.
  Session live;
  live.Legs({Session::Leg(1, "eth0", "198.51.100.7:443"), Session::Leg(3, "wlan0", "198.51.100.8:443", false, true)});
  live.Stamp(3, 10s, std::nullopt, false, 1s);
  EXPECT_EQ(pickHealthyBackup(live.View(), 0, "", "eth0", live.now)->id, 3u);
  // Forgetting the stamps takes the leg's last send away, and with it the only thing that made it
  // live. The leg is still listed but must not be promoted as healthy.
  live.v.stamps.forget(3);
  EXPECT_FALSE(pickHealthyBackup(live.View(), 0, "", "eth0", live.now));
}

TEST(Failback, HoldAndTenSecondsOfAGoodHomeLeg) {
  Session s;
  s.Failover();
  const auto home = Session::Leg(1, "eth0", "198.51.100.7:443");
  s.Legs({home, Session::Leg(3, "wlan0", "198.51.100.8:443", false, true)});
  s.Stamp(3, 10s, 1s, false, 1s);
  ASSERT_EQ(s.Promote(home).value_or(0), 3u);
  const MonoTime promotedAt = s.now;
  // The refresh brings a new backup on eth0; every probe pass it answers.
  s.Legs({s.v.legs[0], Session::Leg(5, "eth0", "198.51.100.7:443", false, true)});
  std::optional<Duration> returnedAfter;
  for (int sec = 1; sec <= 80 && !returnedAfter; sec++) {
    s.now += 1s;
    // One pass 50 s after the promotion finds no receive within 3 s.
    s.Stamp(5, 30s, s.now - promotedAt == 50s ? 4s : 0s, false, 0s);
    if (Has(s.Take(s.core.tryFailbackToPrimary(s.View(), s.now)), "failback 5")) returnedAfter = s.now - promotedAt;
  }
  ASSERT_TRUE(returnedAfter);
  // The hold ends at 45 s; the good run that starts then breaks at 50 s and
  // starts again at 51 s: ten seconds later.
  EXPECT_EQ(*returnedAfter, 61s);
  // The return swaps the roles within the same list: no leg is closed and none is dialled, so the
  // session has a backup again at once.
  ASSERT_EQ(s.v.legs.size(), 2u);
  EXPECT_EQ(s.v.legs[0].id, 3u);
  EXPECT_TRUE(s.v.legs[0].backup) << "the former active leg stands by";
  EXPECT_EQ(s.v.legs[0].slot, plan::kStandbySlot);
  EXPECT_FALSE(s.v.legs[1].backup);
  EXPECT_EQ(s.v.legs[1].slot, 0);
  EXPECT_EQ(s.v.plan.active, "eth0");
  EXPECT_EQ(s.v.plan.backup, "wlan0");
  EXPECT_EQ(s.Events().back(), "event failover-failback eth0");
  EXPECT_EQ(Has(s.lines, "info relay failover returned to primary entry=198.51.100.7:443 iface=eth0"), 1);
  // A return home counts as a failover for the timing, so the 15 s pause in the upkeep of the
  // backup applies after it as well.
  EXPECT_EQ(s.core.failover().lastFailover(), s.now);
  EXPECT_TRUE(s.core.tryFailbackToPrimary(s.View(), s.now).empty()) << "already home";

  // Home fails again 60 s later: one strike, the next hold 90 s.
  s.now += 60s;
  // Leg 3 must have answered lately to be promotable again, and its stamps are a minute old by
  // now.
  s.Stamp(3, 30s, 1s, false, 1s);
  ASSERT_TRUE(s.Promote(s.v.legs[1]));
  // Home lasted 60 s, below the 120 s limit, so the strike doubles the hold from 45 to 90 s. This
  // keeps a flapping home interface from pulling the session back and forth.
  EXPECT_EQ(s.core.failover().failbackHold(), 90s);
  EXPECT_EQ(Has(s.lines, "warn relay eth0 failed again 1m0s after moving back; next move back waits 1m30s (1 failed "
                         "in a row)"),
            1);
}

TEST(Failback, PingRuleStrikesAndTheCap) {
  struct {
    int32_t home, best;
    bool ok;
  } pings[] = {{60, 40, true}, {250, 40, false}, {189, 40, true}, {190, 40, false}, {79, 20, true},
               {0, 40, true},  {250, 0, true},   {300, 200, true}};
  // Against 40 ms the limit lies between 189 and 190 ms, that is 150 ms above the active leg. At
  // 300 against 200 the gap is 100 ms and the home leg qualifies. A zero on either side lets it
  // pass, as there is nothing to compare.
  for (const auto& p : pings) EXPECT_EQ(homePingQualifies(p.home, p.best), p.ok) << p.home << " " << p.best;

  Session s;
  s.Failover();
  // Plays a return home that lasts for the given time and then fails. The length of the stay
  // decides whether it adds a strike, leaves the count alone or clears it.
  const auto leave = [&](Duration after) {
    s.core.failover().setLastFailback(s.now);
    s.now += after;
    s.Step([&](repairDecision& d) { s.core.failover().noteLeftHome(d, "eth0"); });
  };
  std::vector<int64_t> holds;
  for (int i = 0; i < 5; i++) {
    leave(30s);
    holds.push_back(std::chrono::duration_cast<std::chrono::seconds>(s.core.failover().failbackHold()).count());
  }
  // The hold starts at 45 s and doubles with each strike: 90, 180, 360. The fourth would make 720
  // and is cut to 600, and the fifth stays there, while the count in the warning goes on to 5.
  EXPECT_EQ(holds, (std::vector<int64_t>{90, 180, 360, 600, 600}));
  EXPECT_EQ(Has(s.lines, "next move back waits 10m0s (5 failed in a row)"), 1);
  leave(200s);
  EXPECT_EQ(s.core.failover().failbackHold(), 600s) << "between 120 and 300 s the strikes stay";
  leave(400s);
  EXPECT_EQ(s.core.failover().failbackHold(), 45s) << "a stay of 300 s or more wipes them";
  // No return was recorded since the last leave, so leaving again is no failed return and adds no
  // strike.
  s.Step([&](repairDecision& d) {
    s.core.failover().noteLeftHome(d, "eth0");
    s.core.failover().noteLeftHome(d, "wlan0");
  });
  EXPECT_EQ(s.core.failover().failbackHold(), 45s) << "never came back home";
}

TEST(Failback, ThePingRuleAndAHeldHomeWait) {
  // A home leg answering at 250 ms against an active leg at 40 ms waits;
  // at 60 ms it returns after its 10 s.
  for (int32_t homePing : {250, 60}) {
    Session s;
    s.Failover();
    s.v.plan.active = "wlan0";
    s.v.plan.backup = "eth0";
    s.Legs({Session::Leg(3, "wlan0", "198.51.100.8:443"), Session::Leg(5, "eth0", "198.51.100.7:443", false, true)});
    // A minute ago is past the first hold of 45 s. The return then depends on the ten good seconds
    // and the ping alone, and 15 rounds leave room for both.
    s.core.failover().setLastFailover(s.now - 60s);
    s.link = std::make_shared<linkQuality>([] { return uint32_t(0); });
    bool back = false;
    for (int sec = 1; sec <= 15 && !back; sec++) {
      s.now += 1s;
      s.Stamp(5, 30s, 0s, false, 0s);
      s.Stamp(3, 30s, 0s, false, 0s);
      repairView v = s.View();
      // Replaces the query with fixed pings, so the rule is tested without having to measure any.
      // The value is captured by copy, because the view is moved into the call.
      v.linkStats = [homePing] {
        std::map<uint64_t, legLinkStats> m;
        m[3].PingMs = 40;
        m[5].PingMs = homePing;
        return m;
      };
      back = Has(s.Take(s.core.tryFailbackToPrimary(std::move(v), s.now)), "failback 5") > 0;
    }
    EXPECT_EQ(back, homePing == 60) << homePing;
  }
}

// Standbys of a multipath session with prevent-disconnect.

TEST(Standbys, SameInternetPromotion) {
  // With both flags the replacement has to come from the failing leg's own interface and
  // transport, so that each internet goes on carrying the game. It must use another entry, since
  // the failing one may be the cause, and must really have received something in the last 3 s,
  // with 3 s itself still in.
  const uint32_t both = kMultipath | kPrevent;
  struct Case {
    std::string name;
    std::vector<uint64_t> standbys;  // 2: wlan0 on the failing entry; 3: wlan0 another; 4: wlan0 TCP; 5: eth0
    std::optional<Duration> recvAgo;
    bool seeded;
    bool promoted;
  } cases[] = {
      {"received 1 s ago", {3}, 1s, false, true},
      {"received exactly 3 s ago", {3}, 3s, false, true},
      {"received more than 3 s ago", {3}, 3001ms, false, false},
      {"only seeded", {3}, 1s, true, false},
      {"never on the failing leg's entry", {2}, 1s, false, false},
      {"the first other entry decides", {2, 3}, 1s, false, true},
      {"same transport and interface only", {4, 5}, 1s, false, false},
  };
  for (const auto& c : cases) {
    Session s;
    s.Failover(both);
    auto failing = Session::Leg(1, "wlan0", "198.51.100.8:443");
    // Not the default slot, so the check that the standby has slot 1 afterwards proves it was
    // inherited from the failed leg.
    failing.slot = 1;
    const relayPath all[] = {failing, Session::Leg(2, "wlan0", "198.51.100.8:443", false, true),
                             Session::Leg(3, "wlan0", "198.51.100.9:443", false, true),
                             Session::Leg(4, "wlan0", "198.51.100.10:443", true, true),
                             Session::Leg(5, "eth0", "198.51.100.10:443", false, true)};
    std::vector<relayPath> legs{all[0]};
    for (auto id : c.standbys) {
      legs.push_back(all[id - 1]);
      // All standbys of a row get the same stamps, so the choice between them depends only on
      // entry, transport and interface.
      s.Stamp(id, 10s, c.recvAgo, c.seeded, 1s);
    }
    s.Legs(legs);
    auto got = s.Promote(failing);
    EXPECT_EQ(got.has_value(), c.promoted) << c.name;
    if (!c.promoted) continue;
    EXPECT_EQ(*got, 3u) << c.name;
    EXPECT_FALSE(s.Get(1)) << c.name;
    EXPECT_FALSE(s.Get(3)->backup);
    EXPECT_EQ(s.Get(3)->slot, 1);
    // The action is "standby 3 for 1" where the failover form says "promote", and both events name
    // wlan0 because the interface does not change. The rest follows the same order: take over,
    // forget the old leg, close it later.
    EXPECT_EQ(s.lines,
              (std::vector<std::string>{"standby 3 for 1",
                                        "info relay standby on the same internet took over entry=198.51.100.9:443 "
                                        "iface=wlan0 was=198.51.100.8:443",
                                        "event failover-promote wlan0", "seed 3", "send 3", "forget 1",
                                        "event failover-drop wlan0", "prime", "close 1 later"}))
        << c.name;
    EXPECT_EQ(s.core.failover().lastFailover(), s.now);
  }
}

// A multipath session with prevent-disconnect whose active wlan0 leg's
// entry starts refusing (its reader or a send ends with the refusal):
// wlan0's answering standby through the other entry takes over.
TEST(Standbys, ADyingLegHandsOverToItsInterfacesStandby) {
  // A dead socket shows up either at the reader or at the next send, whichever comes first. Both
  // ways must lead to the same takeover.
  for (bool reader : {true, false}) {
    Session s;
    s.Failover(kMultipath | kPrevent);
    const relayPath active = Session::Leg(3, "wlan0", "10.77.1.2:7443");
    s.Legs({Session::Leg(1, "eth0", "10.77.0.2:7443"), Session::Leg(2, "eth0", "10.77.0.3:7443", false, true), active,
            Session::Leg(4, "wlan0", "10.77.1.3:7443", false, true)});
    // All four legs are healthy and 1 s later still within the 3 s of an answer, so the refusal is
    // the only reason for a change.
    for (uint64_t id = 1; id <= 4; id++) s.Stamp(id, 20s, 0s, false, 0s);
    s.now += 1s;
    const Error refused = ex::New("read udp: connection refused");
    const auto lines = reader ? s.ReadEnded(active, refused) : s.WriteFailed(3, refused);
    EXPECT_EQ(Has(lines, "info relay standby on the same internet took over entry=10.77.1.3:7443 iface=wlan0 "
                         "was=10.77.1.2:7443"),
              1)
        << reader;
    EXPECT_EQ(Only(lines, "event"), (std::vector<std::string>{"event failover-promote wlan0", "event failover-drop wlan0"}));
    ASSERT_TRUE(s.Get(4));
    EXPECT_FALSE(s.Get(4)->backup) << "the standby carries";
    EXPECT_FALSE(s.Get(3));
    // The takeover is the whole repair for now: the interface has an active leg again, and the
    // missing standby is left to ensureMultipathStandbys.
    EXPECT_TRUE(Only(lines, "refresh").empty());
  }
}

TEST(Standbys, BlackholedLegsPromoteOncePerInterfaceAndTransport) {
  Session s;
  s.Failover(kMultipath | kPrevent);
  auto a = Session::Leg(1, "wlan0", "198.51.100.7:443"), b = Session::Leg(2, "wlan0", "198.51.100.8:443");
  b.slot = 1;
  s.Legs({a, b, Session::Leg(3, "wlan0", "198.51.100.9:443", false, true),
          Session::Leg(4, "wlan0", "198.51.100.10:443", false, true)});
  s.Stamp(3, 10s, 1s);
  s.Stamp(4, 10s, 1s);
  s.v.stamps.blackholed = {1, 2};
  bool promoted = true;
  // With no failed legs given nothing is promoted, even though the marks are set: the call goes by
  // its list and not by the marks.
  s.Step([&](repairDecision& d) { promoted = s.core.blackhole().promoteForBlackhole(s.core, d, {}); });
  EXPECT_FALSE(promoted);
  s.Step([&](repairDecision& d) { promoted = s.core.blackhole().promoteForBlackhole(s.core, d, {a, b}); });
  EXPECT_TRUE(promoted);
  // Legs 1 and 2 have the same interface and transport, so only the first gets a standby, although
  // leg 4 also answers and could have replaced the second.
  EXPECT_EQ(s.Ids(), (std::vector<uint64_t>{2, 3, 4})) << "the second leg was not tried";
  EXPECT_FALSE(s.v.stamps.blackholed.contains(1));
  // Leg 2 is still in the blackhole and keeps its mark, which the refresh needs to replace it. Leg
  // 1's mark went when the leg was forgotten.
  EXPECT_TRUE(s.v.stamps.blackholed.contains(2));
  // The failover form: the first leg only, and every mark is cleared.
  Session f;
  f.Failover();
  auto x = Session::Leg(1, "eth0", "198.51.100.7:443");
  f.Legs({x, Session::Leg(3, "wlan0", "198.51.100.8:443", false, true)});
  f.v.stamps.blackholed = {1};
  f.v.stamps.blackout = {7};
  f.Step([&](repairDecision& d) { promoted = f.core.blackhole().promoteForBlackhole(f.core, d, {x}); });
  EXPECT_TRUE(promoted);
  // In a failover session the whole traffic moves to the backup, so the marks of the old path mean
  // nothing any more. Leg 7 is not even listed, which shows that the sets are emptied and not just
  // cleared of the failed leg.
  EXPECT_TRUE(f.v.stamps.blackholed.empty());
  EXPECT_TRUE(f.v.stamps.blackout.empty());
}

TEST(Standbys, MissingStandbysAreAskedForAtMostEveryThirtySeconds) {
  Session s;
  s.Failover(kMultipath | kPrevent);
  s.Legs({Session::Leg(1, "eth0", "198.51.100.7:443"), Session::Leg(2, "wlan0", "198.51.100.8:443"),
          Session::Leg(3, "eth0", "198.51.100.9:443", false, true)});
  int requests = 0;
  const auto check = [&] {
    requests += int(Only(s.Take(s.core.ensureMultipathStandbys(s.View(), s.now)), "refresh").size());
    return requests;
  };
  // eth0 has its standby in leg 3, so the one missing on wlan0 is enough for a request. The totals
  // then follow the clock: nothing at 29 s, the second request at 30 s.
  EXPECT_EQ(check(), 1) << "wlan0 has none";
  s.now += 29s;
  EXPECT_EQ(check(), 1);
  s.now += 1s;
  EXPECT_EQ(check(), 2);
  s.now += 60s;
  // At 90 s the 30 s limit has long passed, so the refusal comes from the pause after a promotion
  // alone. It ends at 15 s, inclusive.
  s.core.failover().setLastFailover(s.now - 14s);
  EXPECT_EQ(check(), 2) << "within 15 s of a promotion";
  s.core.failover().setLastFailover(s.now - 15s);
  EXPECT_EQ(check(), 3);
  // Multipath alone keeps no standbys.
  Session m;
  m.Failover(kMultipath);
  m.Legs({Session::Leg(1, "eth0", "198.51.100.7:443")});
  EXPECT_TRUE(m.core.ensureMultipathStandbys(m.View(), m.now).empty());
}

TEST(Standbys, TheReviewIsDueEveryTwoMinutes) {
  failoverCore f;
  // Asking is not free of effects: a "due" answer also starts the next two minutes. The answers at
  // 119 s and 120 s are counted from this first call.
  EXPECT_TRUE(f.reviewDue(kStart)) << "the first at once";
  EXPECT_FALSE(f.reviewDue(kStart + 119s));
  EXPECT_TRUE(f.reviewDue(kStart + 120s));
  f.setLastFailover(kStart + 125s);
  // The promotion is at 125 s, so 139 s is 14 s after it and still quiet, and 140 s is the end of
  // the 15 s.
  EXPECT_TRUE(f.quietAfterFailover(kStart + 139s));
  EXPECT_FALSE(f.quietAfterFailover(kStart + 140s));
}

// The swap verdict and the legs a refresh leaves over.

TEST(RefreshRules, VerdictsAndLeftovers) {
  const relayPath a = Session::Leg(1, "eth0", "198.51.100.1:443"), b = Session::Leg(2, "eth0", "198.51.100.2:443");
  const MonoTime since = kStart;
  legStamps st;
  st.seed(2, since);
  // The first list holds the new legs, the second the old ones they replace. Leg 2 has only its
  // seed and leg 1 nothing at all, so there is no reason to prefer the old side, and the one leg
  // to remove is the old one.
  auto v = judgeSwap({b}, {a}, st, since);
  EXPECT_FALSE(v.rolledBack) << "neither side answered: the new legs stay";
  EXPECT_EQ(v.remove.size(), 1u);
  // Now the old leg has received something since the swap and the new one still has only its seed.
  // This proves that the route works and the new entry does not, so the swap is undone.
  st.lastRecv[1] = since + 1s;
  v = judgeSwap({b}, {a}, st, since);
  EXPECT_TRUE(v.rolledBack);
  // The old leg loses its mark, as it has just proved itself, and the new leg's entry is cooled
  // for 8 s and then checked again, so the next refresh does not pick it straight away.
  EXPECT_EQ(actionTexts(v.actions), (std::vector<std::string>{"event swap-rolled-back eth0", "unmark 1 blackout",
                                                              "cool 2 8s", "recheck 2",
                                                              "warn relay swap rolled back: new legs received nothing count=1"}));
  st.lastRecv[2] = since + 1s;
  st.seeded.erase(2);
  // Both sides have answered by now, but the old leg is marked and not in a blackout. The swap
  // stands and is reported as having led off a blackhole.
  st.blackholed = {1};
  v = judgeSwap({b}, {a}, st, since);
  EXPECT_FALSE(v.rolledBack);
  EXPECT_TRUE(v.offBlackhole);
  // With the blackout mark the receive means something else: the network was gone for a while and
  // is back. The old leg was never at fault, so it stays and the new one goes.
  st.blackout = {1};
  v = judgeSwap({b}, {a}, st, since);
  EXPECT_FALSE(v.offBlackhole) << "the blacked-out leg came back: its marks are gone";
  EXPECT_EQ(v.remove.size(), 1u);
  EXPECT_EQ(v.remove[0].id, 2u) << "the new leg dialed to replace it";

  // Leftovers: off the plan, a backup or not live: closed; beside a new leg
  // on their interface: verified; else free to change or kept.
  legStamps ls;
  // All five are live, so none is closed for silence and each lands where its interface or role
  // puts it.
  for (uint64_t id : {1, 2, 3, 4, 5}) ls.lastRecv[id] = kStart;
  const relayPath off = Session::Leg(1, "usb0", "198.51.100.1:443"),
                  backup = Session::Leg(2, "eth0", "198.51.100.2:443", false, true),
                  beside = Session::Leg(3, "wlan0", "198.51.100.3:443"), free = Session::Leg(4, "eth0", "198.51.100.4:443"),
                  held = Session::Leg(5, "eth0", "198.51.100.5:443");
  int asked = 0;
  auto sorted = sortLeftovers(
      {off, backup, beside, free, held}, {Session::Leg(9, "wlan0", "198.51.100.9:443")}, ls, kStart,
      [](std::string_view iface) { return iface != "usb0"; }, [&](const relayPath& l) {
        // Counts the calls, as the gate should be asked only when nothing else has settled the
        // matter. A true answer lets the leg go.
        asked++;
        return l.id == 4;
      });
  const auto ids = [](const std::vector<relayPath>& legs) {
    std::vector<uint64_t> out;
    for (const auto& l : legs) out.push_back(l.id);
    return out;
  };
  // Leg 1 is off the plan, leg 2 is a backup, and leg 4 is closed because the gate agreed. Leg 3
  // shares wlan0 with the new leg 9 and is to be verified first, and leg 5 is kept because the
  // gate refused.
  EXPECT_EQ(ids(sorted.closing), (std::vector<uint64_t>{1, 2, 4}));
  EXPECT_EQ(ids(sorted.verify), std::vector<uint64_t>{3});
  EXPECT_EQ(ids(sorted.keep), std::vector<uint64_t>{5});
  EXPECT_EQ(asked, 2) << "the gate is asked only for the legs it decides";
}

}  // namespace
}  // namespace velkor::protocol::vrn::client::coretrace
