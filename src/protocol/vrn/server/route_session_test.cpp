/*
 * Checks the route session's limits, snapshots, fan-out and game network, and then its locking
 * under several threads. Sources are numbered addresses and carriers are writers that discard
 * their bytes, so nothing touches a real network. A fake leg record stands in where a test needs
 * internets, blocked downlink or expiry, and a fake clock drives the tests that depend on age.
 */
#include "protocol/vrn/server/route_session.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/exceptions/exceptions.h"
#include "protocol/vrn/wire/wire.h"

namespace velkor::protocol::vrn::server {
namespace {

using namespace std::chrono_literals;
namespace exceptions = common::exceptions;

// The number becomes the last address byte, from which FakeLegs derives the internet, so it must
// stay within 0 to 255.
Socksaddr Src(int n) { return common::metadata::ParseSocksaddr("10.0.0." + std::to_string(n) + ":4000"); }

class NullWriter final : public common::io::Writer {
 public:
  // Claims every byte as written without an error, so no failed write can end a carrier and
  // disturb the checks on err().
  common::io::IoResult Write(common::io::ConstBytes p) override { return {p.size(), Error()}; }
};
std::shared_ptr<syncWriter> Carrier() { return syncWriter::New(std::make_shared<NullWriter>()); }

// A leg record that puts sources on internets by their last address byte
// modulo `nets`, and lets downlink go everywhere but to `blocked`.
class FakeLegs final : public relayLegs {
 public:
  explicit FakeLegs(int nets, std::vector<const syncWriter*> expired = {}) : nets_(nets), expired_(std::move(expired)) {}
  std::optional<uint8_t> netOf(const legKey& k) const override {
    if (k.carrier) return 0;
    // With 5 nets, sources 1 and 6 share internet 1. nets must not be 0 here; the tests leave the
    // record out instead.
    return static_cast<uint8_t>(k.source.Addr.As4()[3] % nets_);
  }
  // A carrier's key has an empty source, which differs from blocked once a test has set it, so
  // carriers pass.
  bool downlinkTo(const legKey& k, runtime::MonoTime) const override { return !(k.source == blocked); }
  bool expired(const legKey& k, runtime::MonoTime) const override {
    return k.carrier && std::find(expired_.begin(), expired_.end(), k.carrier) != expired_.end();
  }
  // Only counts the calls, so a test can tell how often the session dropped a key.
  void forget(const legKey&) override { forgotten++; }
  Socksaddr blocked;
  mutable int forgotten = 0;

 private:
  int nets_;
  std::vector<const syncWriter*> expired_;
};

TEST(RouteSession, LimitsOfSourcesAndCarriers) {
  runtime::FakeClock clock;
  struct Case {
    const char* name;
    uint8_t routes;
    int nets;  // 0: no leg record
    int added;
    std::vector<int> want;  // sources kept, oldest first
  };
  // For a route count of 1 the limits are 4 without a record, and 1 + 2 = 3 per internet and 5 +
  // 10 = 15 in all with one. In the last case 17 sources spread over 8 internets, where the
  // fullest holds 1, 9 and 17 and so stays within 3; the total alone evicts 1 and 2.
  std::vector<Case> cases = {
      {"route count 1, no leg list: total 4", 1, 0, 5, {2, 3, 4, 5}},
      {"route count 0 counts as 4: total 16", 0, 0, 17, {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}},
      {"a leg list: 3 per internet", 1, 1, 5, {3, 4, 5}},
      {"a leg list: 15 in all over many internets", 1, 8, 17, {3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}},
  };
  for (const auto& c : cases) {
    routeSession s(c.routes, {}, "udp", nullptr, clock);
    if (c.nets) s.setLegs(std::make_unique<FakeLegs>(c.nets));
    for (int i = 1; i <= c.added; i++) {
      s.addSource(Src(i));
      clock.Advance(1ms);
    }
    std::vector<Socksaddr> want;
    for (int i : c.want) want.push_back(Src(i));
    EXPECT_EQ(s.sourcesForTest(), want) << c.name;
    // Source 1 has been evicted in each case, yet it is still reported as the first.
    EXPECT_EQ(s.firstSource(), Src(1)) << c.name;
  }

  // A known source moves to the newest place without trimming.
  routeSession s(1, {}, "udp", nullptr, clock);
  // Five calls but four distinct sources, so the limit of 4 is met and nothing is evicted.
  for (int i : {1, 2, 3, 4, 1}) s.addSource(Src(i));
  EXPECT_EQ(s.sourcesForTest(), (std::vector<Socksaddr>{Src(2), Src(3), Src(4), Src(1)}));
  s.addSource(Socksaddr{});
  EXPECT_EQ(s.sourcesForTest().size(), 4u) << "an empty address is ignored";

  // The fifth carrier evicts the oldest, which learns it through its writer.
  std::vector<std::shared_ptr<syncWriter>> carriers;
  // The session already holds 4 sources, which shows that carriers are counted apart from them.
  for (int i = 0; i < 5; i++) {
    carriers.push_back(Carrier());
    s.addTCPCarrier(carriers.back());
  }
  EXPECT_EQ(s.carriersForTest(), 4u);
  EXPECT_TRUE(exceptions::Is(carriers[0]->err(), wire::ErrTCPCarrierEvicted()));
  EXPECT_FALSE(carriers[1]->err());
  // Removal only takes the carrier off the list and does not close its writer, so the test closes
  // the writers itself at the end.
  s.removeTCPCarrier(carriers[4].get());
  EXPECT_EQ(s.carriersForTest(), 3u);
  for (auto& c : carriers) c->close(wire::ErrTCPCarrierClosed());
}

TEST(RouteSession, SnapshotsAndFanOut) {
  runtime::FakeClock clock;
  {
    routeSession s(1, {}, "udp", nullptr, clock);
    s.addSource(Src(1));
    clock.Advance(60s);
    EXPECT_EQ(s.snapshot().sources, std::vector<Socksaddr>{Src(1)}) << "the only source, 60 s old, still gets it";
  }
  {
    routeSession s(1, {}, "udp", nullptr, clock);
    s.addSource(Src(1));
    clock.Advance(19s);
    s.addSource(Src(2));
    // Source 1 is now 20 s old and source 2 is 1 s old. The walk takes source 2 first and stops at
    // source 1, which is past the 15 s limit.
    clock.Advance(1s);
    EXPECT_EQ(s.snapshot().sources, std::vector<Socksaddr>{Src(2)}) << "20 s before the newest ends the walk";
  }
  struct Case {
    uint8_t routes;
    size_t want;
  };
  for (auto c : {Case{2, 8}, Case{0, 10}, Case{1, 4}}) {
    routeSession s(c.routes, {}, "udp", nullptr, clock);
    // Five internets put two sources on each, which is within the smallest limit of 3, and 10 is
    // below the smallest total of 15. All ten stay listed for each route count, so only the
    // fan-out cap of 4 per route makes the results differ.
    s.setLegs(std::make_unique<FakeLegs>(5));
    for (int i = 1; i <= 10; i++) s.addSource(Src(i));
    auto snap = s.snapshot();
    ASSERT_EQ(snap.sources.size(), 10u) << int(c.routes);
    auto out = fanOutSources(snap);
    EXPECT_EQ(out.size(), c.want) << int(c.routes);
    EXPECT_EQ(out.front(), Src(10)) << "newest first";
  }
  // The leg record decides downlink; carriers whose legs all expired leave.
  routeSession s(2, {}, "udp", nullptr, clock);
  auto gone = Carrier(), stays = Carrier();
  auto legs = std::make_unique<FakeLegs>(2, std::vector<const syncWriter*>{gone.get()});
  legs->blocked = Src(2);
  // Taken before the record is moved into the session. It stays valid only while the session keeps
  // this record, so a second setLegs would leave it dangling.
  auto* record = legs.get();
  s.setLegs(std::move(legs));
  s.addSource(Src(1));
  s.addSource(Src(2));
  s.addTCPCarrier(gone);
  s.addTCPCarrier(stays);
  // One snapshot does all that is checked below: it leaves out the blocked source, closes the
  // expired carrier and takes it off the list.
  auto snap = s.snapshot();
  EXPECT_EQ(snap.sources, std::vector<Socksaddr>{Src(1)});
  EXPECT_EQ(snap.carriers, std::vector<std::shared_ptr<syncWriter>>{stays});
  EXPECT_EQ(snap.routes, 2);
  EXPECT_TRUE(exceptions::Is(gone->err(), wire::ErrTCPCarrierLeft()));
  EXPECT_EQ(record->forgotten, 1);
  EXPECT_EQ(s.carriersForTest(), 1u);
  stays->close(wire::ErrTCPCarrierClosed());
}

TEST(RouteSession, GameNetwork) {
  routeSession s(1, {}, "", nullptr);
  // The session has no network yet, so the empty argument falls back to the default.
  EXPECT_EQ(resolveRelayGameNetwork(443, "", &s), "tcp");
  s.setGameNetwork("tcp");
  EXPECT_EQ(s.network(), "tcp");
  s.setGameNetwork("udp");
  s.setGameNetwork("tcp");
  EXPECT_EQ(s.network(), "udp") << "udp sticks";
  routeSession t(1, {}, "tcp", nullptr);
  EXPECT_EQ(resolveRelayGameNetwork(443, "udp", &t), "tcp") << "the session's network wins";
  EXPECT_EQ(resolveRelayGameNetwork(27500, "tcp", &t), "udp") << "game ports are udp";
  // The first port above the game range, with no session to ask.
  EXPECT_EQ(resolveRelayGameNetwork(28000, "", nullptr), "tcp");
}

}  // namespace
}  // namespace velkor::protocol::vrn::server

namespace velkor::protocol::vrn::server {
namespace {

// Carriers and datagrams of one connection arriving at once.
TEST(RouteSession, ConcurrentLegsAndSnapshots) {
  // No leg record is set, so both lists are limited to 4. Ten sources and eight writers exceed
  // that, which keeps evictions going while other threads take snapshots.
  routeSession s(1, {}, "", nullptr);
  std::vector<std::thread> tasks;
  std::vector<std::shared_ptr<syncWriter>> writers;
  for (int i = 0; i < 8; i++) writers.push_back(Carrier());
  for (int t = 0; t < 4; t++) {
    tasks.emplace_back([&, t] {
      for (int i = 0; i < 2000; i++) {
        if (t % 2 == 0) {
          s.addSource(Src(1 + (i + t) % 10));
        } else {
          s.addTCPCarrier(writers[(i + t) % writers.size()]);
          // Both values are set in turn by two threads. Since "udp" is not replaced by "tcp", the
          // final value does not depend on how the threads interleave.
          s.setGameNetwork(i % 2 ? "udp" : "tcp");
        }
        auto snap = s.snapshot();
        // A failed ASSERT returns only from this thread's lambda, so the other threads run on and
        // can still be joined.
        ASSERT_LE(snap.sources.size(), 4u);
      }
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_LE(s.sourcesForTest().size(), 4u);
  EXPECT_LE(s.carriersForTest(), 4u);
  EXPECT_EQ(s.network(), "udp");
  for (auto& w : writers) w->close(wire::ErrTCPCarrierClosed());
}

}  // namespace
}  // namespace velkor::protocol::vrn::server
