/*
 * Checks the two layers that keep failing relay entries out of use: a memory that several sessions
 * can share, and one session's own cool-downs on top of it. The memory tests pass explicit times,
 * while the session tests build a Session around a fake clock and fakes that record what the
 * cool-downs do. Both layers tell entries apart by interface, host and transport, not by port. A
 * silent mark also reaches other sessions of the process, so the test that makes one clears those
 * marks at its end.
 */
#include "protocol/vrn/client/plan/entry_memory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "adapter/coordinator_testing.h"
#include "adapter/fake_optional_contracts.h"
#include "data/records.h"
#include "protocol/vrn/client/plan/testing.h"

namespace velkor::protocol::vrn::client::plan {
namespace {

using namespace std::chrono_literals;
using common::metadata::ParseSocksaddr;

const Socksaddr kEntry = ParseSocksaddr("203.0.113.9:443");

TEST(EntryCoolKey, Texts) {
  struct Case {
    std::string iface, entry;
    bool tcp;
    std::string want;
  } cases[] = {
      {"eth0", "203.0.113.9:443", true, "eth0|203.0.113.9/tcp"},
      {"", "203.0.113.9:443", false, "203.0.113.9/udp"},
      {"wlan0", "[::ffff:203.0.113.9]:443", false, "wlan0|203.0.113.9/udp"},
      {"eth0", "[2001:db8::1]:443", true, "eth0|2001:db8::1/tcp"},
      {"eth0", "relay.example.net:443", true, "eth0|relay.example.net/tcp"},
      {"eth0", "", true, ""},
  };
  // The port never reaches the key, an IPv4-mapped address folds to its IPv4 form, and an empty
  // interface drops the bar as well. An entry without a host gives an empty key.
  for (const auto& c : cases) {
    EXPECT_EQ(relayEntryCoolKey(c.iface, ParseSocksaddr(c.entry), c.tcp), c.want) << c.entry;
  }
}

TEST(EntryMemory, CoolDownsDoubleToTheCapAndAgeOut) {
  entryMemory m;
  MonoTime t{1h};
  // Each failure right after the previous cool-down ended.
  for (int want : {30, 60, 120, 240, 300}) {
    Duration d = m.failed("eth0", kEntry, false, t);
    EXPECT_EQ(d, std::chrono::seconds(want));
    t += d;
  }
  // The loop leaves t 300 s past the fifth failure, so 240 s more make the nine minutes, and the
  // record still counts.
  t += 9min - 300s;  // nine minutes after the last failure
  EXPECT_EQ(m.failed("eth0", kEntry, false, t), 300s);
  t += 10min;
  EXPECT_EQ(m.failed("eth0", kEntry, false, t), 30s) << "a record 10 minutes old starts over";
}

TEST(EntryMemory, FailureWhileCoolingIsNotCounted) {
  entryMemory m;
  MonoTime t{1h};
  EXPECT_EQ(m.failed("eth0", kEntry, true, t), 30s);
  // Ten seconds into the 30 s cool-down the call returns the 20 s left and does not double. At 30
  // s the cool-down is over, so that failure counts.
  EXPECT_EQ(m.failed("eth0", kEntry, true, t + 10s), 20s);
  EXPECT_EQ(m.failed("eth0", kEntry, true, t + 30s), 60s) << "the second counted failure, not the third";
}

TEST(EntryMemory, OneTrialPerWindowAfterTheCoolDown) {
  entryMemory m;
  MonoTime t{1h};
  std::string key = relayEntryCoolKey("eth0", kEntry, false);
  EXPECT_TRUE(m.take("eth0", kEntry, false, t)) << "no record";
  (void)m.failed("eth0", kEntry, false, t);
  EXPECT_FALSE(m.take("eth0", kEntry, false, t + 29s));
  EXPECT_TRUE(m.leftOut(key, t + 29s));
  t += 30s;
  // leftOut only looks: asking it first does not use up the trial that the take below gets.
  EXPECT_FALSE(m.leftOut(key, t));
  EXPECT_TRUE(m.take("eth0", kEntry, false, t));
  EXPECT_FALSE(m.take("eth0", kEntry, false, t + 9s));
  EXPECT_TRUE(m.leftOut(key, t + 9s));
  EXPECT_TRUE(m.take("eth0", kEntry, false, t + 10s)) << "the next window";
  // A failed trial doubles; a working one forgets.
  EXPECT_EQ(m.failed("eth0", kEntry, false, t + 11s), 60s);
  m.worked("eth0", kEntry, false);
  // Without the worked call, the 60 s from the failure at t + 11s would still hold here.
  EXPECT_FALSE(m.leftOut(key, t + 12s));
  // A record 10 minutes after its failure is forgotten by take too.
  (void)m.failed("eth0", kEntry, false, t);
  EXPECT_TRUE(m.take("eth0", kEntry, false, t + 10min));
  // Had take kept the record and merely granted a trial, its 10 s window would leave the key out
  // here.
  EXPECT_FALSE(m.leftOut(key, t + 10min + 1s));
}

TEST(EntryMemory, KeysSeparateInterfacesAndTransportsAndShareMappedForms) {
  entryMemory m;
  MonoTime t{1h};
  (void)m.failed("eth0", kEntry, false, t);
  EXPECT_FALSE(m.take("eth0", ParseSocksaddr("[::ffff:203.0.113.9]:9000"), false, t)) << "same host, any port";
  EXPECT_TRUE(m.take("wlan0", kEntry, false, t));
  EXPECT_TRUE(m.take("eth0", kEntry, true, t));
  // An entry without a host is never remembered.
  EXPECT_EQ(m.failed("eth0", Socksaddr{}, false, t), Duration::zero());
  EXPECT_TRUE(m.take("eth0", Socksaddr{}, false, t));
  // The eth0 UDP record is one second into its 30 s cool-down, so the first clear has something to
  // end and the second has not.
  EXPECT_TRUE(m.clear(t + 1s));
  EXPECT_FALSE(m.clear(t + 1s));
}

TEST(EntryMemory, ConcurrentTakesGrantOneTrial) {
  entryMemory m;
  MonoTime t{1h};
  (void)m.failed("eth0", kEntry, false, t);
  std::atomic<int> granted{0};
  std::vector<std::thread> ts;
  // All threads ask 31 s after the failure, when a single trial is due. Check and grant must be
  // one step under concurrency, or two threads could both find it free.
  for (int i = 0; i < 8; i++) {
    ts.emplace_back([&] {
      if (m.take("eth0", kEntry, false, t + 31s)) granted++;
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(granted.load(), 1);
}

class FakeFlaps final : public ifaceFlapTracker {
 public:
  std::pair<bool, MonoTime> noteIfaceLegFailed(std::string_view iface, const Socksaddr&, bool,
                                               MonoTime now) override {
    notes.push_back(std::string(iface));
    // With 4.6 s left, the log line expected further down says 5s, so the time is rounded there.
    return {hold, now + 4600ms};
  }
  void clearIfaceFlaps() override { cleared++; }
  bool hold = false;
  std::vector<std::string> notes;
  int cleared = 0;
};

// One session's cool-downs wired to fakes. Members initialize in declaration order, so book must
// precede coord, which is built from it. The options hold a plain pointer to clock, and cool comes
// last so that it is destroyed before the clock.
struct Session {
  explicit Session(std::shared_ptr<entryMemory> mem = std::make_shared<entryMemory>()) {
    md->RelayRoute = testing::Relay("relayA-ipv4-udp", "203.0.113.9", {});
    md->ConnectionID = common::uuid::Parse("01234567-89ab-cdef-0123-456789abcdef").Value();
    entryCooldowns::Options o;
    o.coordinator = coord;
    o.metadata = md;
    o.failed = mem;
    o.flaps = flaps;
    o.logger = logger;
    o.clock = &clock;
    // Runs started work inline, so the book already holds the calls when a test reads it.
    o.start = [](std::function<void()> fn) { fn(); };
    cool = std::make_unique<entryCooldowns>(o);
  }
  // The cool-downs reach the coordinator's optional contracts only.
  std::shared_ptr<adapter::testing::FakeBook> book = std::make_shared<adapter::testing::FakeBook>();
  std::shared_ptr<adapter::Coordinator> coord =
      adapter::testing::CoordinatorOf(std::make_shared<adapter::testing::FakeOptionalContracts>(book));
  std::shared_ptr<adapter::InboundContext> md = std::make_shared<adapter::InboundContext>();
  std::shared_ptr<FakeFlaps> flaps = std::make_shared<FakeFlaps>();
  std::shared_ptr<testing::LineLogger> logger = std::make_shared<testing::LineLogger>();
  runtime::FakeClock clock;
  std::unique_ptr<entryCooldowns> cool;
};

TEST(EntryCooldowns, SessionCoolDownsDoubleAndCountsSurviveAClear) {
  Session s;
  for (int want : {15, 30, 60}) EXPECT_EQ(s.cool->nextFailCooldown("eth0", kEntry, true), std::chrono::seconds(want));
  s.cool->coolEntry("eth0", kEntry, true, 60s);
  EXPECT_TRUE(s.cool->clearEntryCooldowns());
  EXPECT_FALSE(s.cool->shouldSkipEntry("eth0", kEntry, true));
  EXPECT_EQ(s.flaps->cleared, 1);
  // The count went on from three through the clear: 15 s doubled three times is 120 s, then 240 s,
  // then 480 s cut to 300 s.
  for (int want : {120, 240, 300, 300}) {
    EXPECT_EQ(s.cool->nextFailCooldown("eth0", kEntry, true), std::chrono::seconds(want));
  }
  s.cool->entryWorked("eth0", kEntry, true);
  EXPECT_EQ(s.cool->nextFailCooldown("eth0", kEntry, true), 15s);
  EXPECT_EQ(s.cool->nextFailCooldown("", Socksaddr{}, true), 15s) << "no key: the base";
}

TEST(EntryCooldowns, CoolingExpiresAndAShorterOneReplaces) {
  Session s;
  s.cool->coolEntry("eth0", kEntry, false, 60s);
  // The later call wins even though it is shorter: the entry is free at 5 s, not at 60 s.
  s.cool->coolEntry("eth0", kEntry, false, 5s);
  EXPECT_TRUE(s.cool->shouldSkipEntry("eth0", kEntry, false));
  EXPECT_FALSE(s.cool->shouldSkipEntry("eth0", kEntry, true));
  s.clock.Advance(5s);
  EXPECT_FALSE(s.cool->shouldSkipEntry("eth0", kEntry, false));
  EXPECT_FALSE(s.cool->clearEntryCooldowns()) << "the expired cooling was removed when read";
}

TEST(EntryCooldowns, SkipsWhatTheSharedMemoryLeavesOut) {
  auto mem = std::make_shared<entryMemory>();
  Session a(mem), b(mem);
  (void)mem->failed("eth0", kEntry, true, a.clock.Now());
  // Session b never cooled this entry itself; it learns of the failure through mem.
  EXPECT_TRUE(b.cool->shouldSkipEntry("eth0", kEntry, true));
  EXPECT_TRUE(b.cool->retryEveryEntry());
  EXPECT_FALSE(b.cool->shouldSkipEntry("eth0", kEntry, true));
}

TEST(EntryCooldowns, CombinedMarksAndReports) {
  Session a, b;
  // The two sessions have separate memories, yet a's mark must reach b. Both fake clocks have to
  // agree first, or the 8 s would be measured from different times.
  b.clock.Advance(a.clock.Now() - b.clock.Now());
  a.flaps->hold = true;
  a.cool->markEntrySilent("eth0", kEntry, false);
  // The silent mark reaches another session for 8 s.
  EXPECT_TRUE(b.cool->shouldSkipEntry("eth0", kEntry, false));
  b.clock.Advance(8s);
  EXPECT_FALSE(b.cool->shouldSkipEntry("eth0", kEntry, false));
  EXPECT_EQ(testing::CallsOf(*a.book, "RecheckEntry"), std::vector<std::string>{"RecheckEntry 203.0.113.9"});
  EXPECT_EQ(testing::CallsOf(*a.book, "ReportDeadEntry"),
            std::vector<std::string>{
                "ReportDeadEntry relayA-ipv4-udp 203.0.113.9 eth0|01234567-89ab-cdef-0123-456789abcdef"});
  EXPECT_EQ(a.flaps->notes, std::vector<std::string>{"eth0"});
  EXPECT_TRUE(a.logger->Has("internet eth0 keeps dropping legs; no new legs on it for 5s while another internet delivers"));

  a.cool->markEntryFailed("wlan0", ParseSocksaddr("relay.example.net:443"), false);
  a.cool->reportDeadEntry("wlan0", ParseSocksaddr("relay.example.net:443"));
  a.cool->legsRunningOut("has no leg left");
  EXPECT_EQ(testing::CallsOf(*a.book, "LegsRunningOut"),
            std::vector<std::string>{"LegsRunningOut relayA-ipv4-udp has no leg left"});
  EXPECT_EQ(a.book->Count("RecheckEntry"), 1u) << "a domain entry is not rechecked";
  EXPECT_EQ(a.book->Count("ReportDeadEntry"), 1u) << "nor reported dead";
  EXPECT_TRUE(a.cool->shouldSkipEntry("wlan0", ParseSocksaddr("relay.example.net:1"), false));
  // 15 s is the session's first step; a 30 s record in the shared memory would still block the
  // entry here.
  a.clock.Advance(15s);
  EXPECT_FALSE(a.cool->shouldSkipEntry("wlan0", ParseSocksaddr("relay.example.net:1"), false));
  (void)clearSharedSilentEntries();
}

}  // namespace
}  // namespace velkor::protocol::vrn::client::plan
