/*
 * Drives the connection views with hand-set counters and explicit sample times, so each rate and
 * age limit can be worked out exactly. The fixture joins a tracker registry, a chart store on the
 * fixture's clock and the views over both. A test makes connections, samples once for the
 * baseline, changes the totals, samples again and then reads the chart or the size of the table.
 */
#include "coordinator/trackers/conncharts.h"

#include <gtest/gtest.h>

#include "coordinator/trackers/testing.h"

namespace velkor::coordinator::trackers {
namespace {

using testing::Fixture;
using testing::NewStreamTracker;
using testing::Record;

// The members are initialised in this order: store needs f's clock, and views needs both, so they
// must not be reordered.
struct ChartFixture {
  Fixture f;
  std::shared_ptr<charts::RouteChartStore> store = std::make_shared<charts::RouteChartStore>(f.clock);
  ConnectionCharts views{f.registry, store};

  testing::StreamTracker Conn(uint32_t flags = 0) {
    auto m = Record();
    m.Profile = testing::Profile("p1", flags);
    return NewStreamTracker(f, m);
  }
  int64_t Now() { return store->NowMs(); }
  size_t Entries() {
    std::lock_guard lock(store->mu);
    return views.EntriesLocked();
  }
  // Sets totals, not increments; a lower value than before plays a counter that went down.
  static void Count(const testing::StreamTracker& t, int64_t up, int64_t down) {
    auto c = t.tracker->Metadata().counters;
    c->upload.store(up);
    c->download.store(down);
  }
};

// Gives -1 when there is no series or no figure above it, so a chart without samples can't pass
// for one that reads 0.
int64_t MaxDownload(const adapter::OverviewTrafficChart& c) {
  int64_t m = -1;
  for (const auto& s : c.Series) {
    for (int64_t v : s.Download) m = std::max(m, v);
  }
  return m;
}

TEST(ConnectionCharts, TrafficIsSampledOncePerSecondIntoTheConnectionSeries) {
  ChartFixture c;
  auto quiet = c.Conn();
  auto busy = c.Conn();
  int64_t t0 = c.Now();
  c.views.SampleConnTraffic(t0);
  c.Count(busy, 500, 4000);
  c.views.SampleConnTraffic(t0);  // 0 ms apart: nothing added
  // The totals equal the baseline the repeated sample at t0 left, so busy still gets no ring here.
  c.views.SampleConnTraffic(t0 + 1000);
  c.Count(busy, 500, 1000);  // a counter that went down reads 0, not negative
  c.views.SampleConnTraffic(t0 + 2000);

  auto none = c.views.GetConnectionChart(quiet.tracker->ID().String(), "1m");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Range, "1m");
  EXPECT_TRUE(none->Traffic.Series.empty());  // an entry, but no ring set

  c.Count(busy, 1500, 3000);
  c.views.SampleConnTraffic(t0 + 3000);
  auto chart = c.views.GetConnectionChart(busy.tracker->ID().String(), "1m");
  ASSERT_TRUE(chart);
  ASSERT_EQ(chart->Traffic.Series.size(), 1u);
  EXPECT_EQ(chart->Traffic.Series[0].Name, "connection");
  // 4,000 B came in the same ms as a sample and the drop to 1,000 reads 0:
  // only the last second's 2,000 B/s shows.
  EXPECT_EQ(MaxDownload(chart->Traffic), 2000);
  // The two samples are the 0 at t0 + 2000, where the drop made the ring, and the 2,000 at t0 +
  // 3000; figures below 0 are not counted as samples.
  int samples = 0;
  for (int64_t v : chart->Traffic.Series[0].Download) {
    EXPECT_GE(v, -1);
    samples += v >= 0;
  }
  EXPECT_EQ(samples, 2);
}

TEST(ConnectionCharts, BadIdsAndRangesGiveNoChart) {
  ChartFixture c;
  auto t = c.Conn();
  // One bad id, one range that does not exist and one in the wrong case: range names are
  // case-sensitive.
  for (auto [id, range] : std::vector<std::pair<std::string, std::string>>{
           {"not-a-uuid", "1m"}, {t.tracker->ID().String(), "2m"}, {t.tracker->ID().String(), "1M"}}) {
    EXPECT_FALSE(c.views.GetConnectionChart(id, range)) << id << " " << range;
  }
  ConnectionCharts no_store(c.f.registry, nullptr);
  EXPECT_FALSE(no_store.GetConnectionChart(t.tracker->ID().String(), "1m"));
}

TEST(ConnectionCharts, TableHolds64EntriesPlusTheShownConnection) {
  ChartFixture c;
  std::vector<testing::StreamTracker> conns;
  for (int i = 0; i < 64; i++) conns.push_back(c.Conn());
  int64_t t0 = c.Now();
  c.views.SampleConnTraffic(t0);
  // The table is full when this one is first sampled, so it is turned away and the count stays at
  // 64.
  auto late = c.Conn();
  c.views.SampleConnTraffic(t0 + 1000);
  EXPECT_EQ(c.Entries(), 64u);
  // Once its chart is asked for, the next sample takes it in.
  (void)c.views.GetConnectionChart(late.tracker->ID().String(), "1m");
  c.views.SampleConnTraffic(t0 + 2000);
  EXPECT_EQ(c.Entries(), 65u);
}

TEST(ConnectionCharts, AnEndedConnectionKeepsItsChartForAMinute) {
  ChartFixture c;
  auto t = c.Conn();
  auto id = t.tracker->ID().String();
  int64_t t0 = c.Now();
  c.views.SampleConnTraffic(t0);
  c.Count(t, 0, 3000);
  c.views.SampleConnTraffic(t0 + 1000);
  EXPECT_FALSE(t.tracker->Close());
  c.f.clock.Advance(std::chrono::seconds(30));
  // The entry was last seen at t0 + 1000, so it is 30,000 ms old here and stays. Its lastAt no
  // longer moves, which is why the chart ends there and not at the clock's time.
  c.views.SampleConnTraffic(t0 + 31000);
  auto chart = c.views.GetConnectionChart(id, "1m");
  ASSERT_TRUE(chart);
  EXPECT_EQ(chart->Traffic.End, (t0 + 1000) / 1000 * 1000);  // ends at its last sample
  EXPECT_EQ(MaxDownload(chart->Traffic), 3000);
  // 60,001 ms after the last sighting, the first ms at which the entry goes; t0 + 61000 would
  // still keep it.
  c.views.SampleConnTraffic(t0 + 61001);
  EXPECT_EQ(c.Entries(), 0u);
}

TEST(ConnectionCharts, DetailsModeFollowsTheProfileFlags) {
  ChartFixture c;
  struct Case {
    uint32_t flags;
    const char* mode;
  } cases[] = {
      {0, "single"},
      {data::PROFILE_MULTIPATH, "multipath"},
      {data::PROFILE_PREVENT_DISCONNECT, "failover"},
      {data::PROFILE_MULTIPATH | data::PROFILE_PREVENT_DISCONNECT, "multipath"},
  };
  for (const auto& k : cases) {
    auto t = c.Conn(k.flags);
    auto d = c.views.GetConnectionDetails(t.tracker->ID().String());
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Mode, k.mode);
    EXPECT_TRUE(d->Legs.empty());
  }
  // No profile is set on this record, and the mode stays at its default.
  auto plain = NewStreamTracker(c.f, Record());
  EXPECT_EQ(c.views.GetConnectionDetails(plain.tracker->ID().String())->Mode, "single");
  EXPECT_FALSE(c.views.GetConnectionDetails("not-a-uuid"));
  // A well-formed id that no tracker has gives no details either.
  EXPECT_FALSE(c.views.GetConnectionDetails(common::uuid::NewV6().String()));
}

}  // namespace
}  // namespace velkor::coordinator::trackers
