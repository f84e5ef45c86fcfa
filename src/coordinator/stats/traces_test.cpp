/*
 * Checks connection traces by unpacking what was cut and comparing the numbers one by one. The
 * first tests call the sample and cut functions directly on a hand-made connection. The later ones
 * go through FlushTraces with a chart store and a collector over an in-memory store, then look at
 * what became pending and at the state the live trace was left in. Times are offsets from one
 * base.
 */
#include "coordinator/stats/traces.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "coordinator/stats/collector.h"
#include "coordinator/stats/testing.h"
#include "data/stats.pb.h"
#include "runtime/clock.h"

namespace velkor::coordinator::statistics {
namespace {

// Flooring leaves this value unchanged, so start times can be compared with it directly.
constexpr int64_t S = testing::kHour10 + 120;  // on the 10 ms grid

// Undoes both layers: raw deflate, then the varints inside it.
std::vector<uint64_t> Inflate(const std::string& packed) {
  // One inflate call must fit the whole output; 1 MiB is well above the sample limit of 256 KiB.
  std::string raw(1 << 20, '\0');
  z_stream z{};
  // Negative window bits mean a bare deflate stream without zlib header or checksum.
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  z.avail_in = static_cast<uInt>(packed.size());
  z.next_out = reinterpret_cast<Bytef*>(raw.data());
  z.avail_out = static_cast<uInt>(raw.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  raw.resize(z.total_out);
  inflateEnd(&z);
  std::vector<uint64_t> out;
  uint64_t v = 0;
  int shift = 0;
  for (unsigned char c : raw) {
    // Groups come lowest first, so each one is shifted 7 bits further than the one before.
    v |= static_cast<uint64_t>(c & 0x7f) << shift;
    shift += 7;
    if (!(c & 0x80)) {
      out.push_back(v);
      v = 0;
      shift = 0;
    }
  }
  return out;
}

// Two slots, the second without an adapter. The trace is set up as a restart would leave it: exact
// start, floored last time.
charts::ConnSlots Slots(int64_t start) {
  charts::ConnSlots cs;
  cs.routeTag = "fra1-ipv4-udp";
  cs.slots.push_back({"eth0", "udp", "a", {}});
  cs.slots.push_back({"", "tcp", "b", {}});
  cs.down = {false, false};
  cs.trace.start = start;
  cs.trace.last = start / 10 * 10;
  return cs;
}

TraceRouteInfo Route(std::string_view iface) { return {iface == "eth0" ? 1 : 4, 64500}; }

TEST(ConnTraces, SampleStreamInflatesBack) {
  auto cs = Slots(S);
  AddTraceSample(cs.trace, S + 15, 0, 24.5f);  // step 1, zig-zag 2
  AddTraceSample(cs.trace, S + 5, 1, 0);      // 10 ms back: step -1, zig-zag 1
  AddTraceSample(cs.trace, S + 2005, 0, 300.4f);
  cs.Note(S + 30, 0, charts::slotSwap);
  cs.Note(S + 40, 0, charts::slotDown);
  cs.Note(S + 55, 1, charts::slotOpen);
  auto m = CutTraceLocked(cs, "sess", S + 60000, Route, "conn-1");
  EXPECT_EQ(m.session_id(), "sess");
  EXPECT_EQ(m.connection_id(), "conn-1");
  EXPECT_EQ(m.relay_node_id(), "fra1");
  EXPECT_EQ(m.seq(), 0u);
  EXPECT_EQ(m.started_at(), S);
  EXPECT_EQ(m.ended_at(), S + 60000);
  EXPECT_FALSE(m.closed());
  // Triples of step, slot and latency. S + 15 floors to S + 10, so the step is 1, written 2; going
  // back to S is -1, written 1; on to S + 2000 is 200, written 400. 24.5 rounds to 25 and 300.4 to
  // 300.
  EXPECT_EQ(Inflate(m.samples()), (std::vector<uint64_t>{2, 0, 25, 1, 1, 0, 400, 0, 300}));
  // Two events on one path share its entry.
  ASSERT_EQ(m.paths_size(), 2);
  EXPECT_EQ(m.paths(0), "udp|a");
  EXPECT_EQ(m.paths(1), "tcp|b");
  // Groups of step, slot, kind and path index. The steps are 30, 10 and 10 ms, written 6, 2 and 2,
  // as S + 55 floors to S + 50.
  EXPECT_EQ(Inflate(m.events()), (std::vector<uint64_t>{6, 0, 2, 0, 2, 0, 4, 0, 2, 1, 1, 1}));
  ASSERT_EQ(m.routes_size(), 2);
  EXPECT_EQ(m.routes(0).adapter_id(), StatsAdapterID("eth0"));
  EXPECT_EQ(m.routes(0).network_kind(), data::STATS_NETWORK_KIND_ETHERNET);
  EXPECT_EQ(m.routes(0).asn(), 64500u);
  EXPECT_EQ(m.routes(1).ByteSizeLong(), 0u);  // no adapter: an empty route
  // The next trace starts where this one ended, empty.
  EXPECT_EQ(cs.trace.seq, 1u);
  EXPECT_EQ(cs.trace.start, S + 60000);
  EXPECT_TRUE(cs.trace.samples.empty());
  auto next = CutTraceLocked(cs, "sess", S + 70000, Route, "conn-1");
  EXPECT_EQ(next.seq(), 1u);
  EXPECT_TRUE(next.samples().empty());
  EXPECT_TRUE(next.events().empty());  // every event lies before this window
}

TEST(ConnTraces, SizeBound) {
  auto cs = Slots(S);
  int64_t t = S;
  while (cs.trace.samples.size() < kTraceSampleBytes) AddTraceSample(cs.trace, t += 10, 0, 40);
  size_t full = cs.trace.samples.size();
  // A sample takes 3 bytes here, so the last one starts just under the limit and ends at 262146.
  EXPECT_LT(full, kTraceSampleBytes + 10);
  AddTraceSample(cs.trace, t += 10, 0, 40);
  EXPECT_EQ(cs.trace.samples.size(), full);
  auto m = CutTraceLocked(cs, "s", t, Route, "c");
  EXPECT_EQ(Inflate(m.samples()).size(), full);  // one-byte varints, three a sample
  AddTraceSample(cs.trace, t + 10, 0, 40);
  // The cut emptied the buffer, so samples are taken again.
  EXPECT_EQ(cs.trace.samples.size(), 3u);
}

// The chart store keeps to the clock it is given, so the clock is declared, and thus built, first.
struct Store {
  runtime::FakeClock clock;
  charts::RouteChartStore charts{clock};
  std::shared_ptr<StatsCollector> c = testing::NewCollector();
  common::uuid::UUID conn = common::uuid::NewV4();

  // Returns the entry inside the map, so a test sees what a flush does to the live trace. Adding
  // the same profile again replaces it, as the connection id is shared.
  charts::ConnSlots& Add(const std::string& profile, int64_t start) {
    return charts.slots[profile][conn] = Slots(start);
  }
};

TEST(ConnTraces, TakingDueTraces) {
  Store st;
  // Gives the profile a session; a trace without one would be dropped.
  st.c->TrackerJoined({}, S, testing::Conn("p1"));
  auto& cs = st.Add("p1", S);
  // Nothing to report after 10 minutes: the trace restarts with its seq.
  FlushTraces(st.charts, st.c.get(), S + 599999, false, Route);
  // One millisecond short of the span, so the trace is left alone.
  EXPECT_EQ(cs.trace.start, S);
  FlushTraces(st.charts, st.c.get(), S + 600000, false, Route);
  EXPECT_EQ(st.c->Store()->Pending().traces_size(), 0);
  EXPECT_EQ(cs.trace.start, S + 600000);
  EXPECT_EQ(cs.trace.seq, 0u);
  // A closed connection sends its final trace, then nothing more.
  int64_t start = S + 600000;
  AddTraceSample(cs.trace, start + 1000, 0, 30);
  {
    std::lock_guard lock(st.charts.mu);
    // Closed at 180005 ms, reported as 180000 after flooring.
    st.charts.CloseSlotsLocked("p1", start + 180005, st.conn);
  }
  FlushTraces(st.charts, st.c.get(), start + 190000, false, Route);
  auto p = st.c->Store()->Pending();
  ASSERT_EQ(p.traces_size(), 1);
  EXPECT_TRUE(p.traces(0).closed());
  EXPECT_EQ(p.traces(0).ended_at(), start + 180000);
  EXPECT_EQ(p.traces(0).connection_id(), st.conn.String());
  EXPECT_EQ(p.traces(0).session_id(), st.c->RateableSession("p1", start));
  EXPECT_TRUE(cs.trace.done);
  AddTraceSample(cs.trace, start + 200000, 0, 30);
  EXPECT_TRUE(cs.trace.samples.empty());
  FlushTraces(st.charts, st.c.get(), start + 900000, true, Route);
  // Even a forced flush skips a trace whose final message was cut.
  EXPECT_EQ(st.c->Store()->Pending().traces_size(), 1);
}

// The old event is enough to make the trace due, but it lies before the start, so the message is
// sent with no events, samples or paths.
TEST(ConnTraces, EventsOutsideTheWindowStillCut) {
  Store st;
  st.c->TrackerJoined({}, S, testing::Conn("p1"));
  auto& cs = st.Add("p1", S);
  cs.Note(S - 50, 0, charts::slotOpen);
  FlushTraces(st.charts, st.c.get(), S + 600000, false, Route);
  auto p = st.c->Store()->Pending();
  ASSERT_EQ(p.traces_size(), 1);
  EXPECT_TRUE(p.traces(0).events().empty());
  EXPECT_TRUE(p.traces(0).samples().empty());
  EXPECT_EQ(p.traces(0).paths_size(), 0);
}

TEST(ConnTraces, DroppedWithoutSessionOrWithStatisticsOff) {
  Store st;
  // No connection of this profile joined, so the collector has no session for it.
  auto& cs = st.Add("nobody", S);
  AddTraceSample(cs.trace, S + 10, 0, 30);
  FlushTraces(st.charts, st.c.get(), S + 10, true, Route);
  EXPECT_EQ(st.c->Store()->Pending().traces_size(), 0);
  EXPECT_EQ(cs.trace.seq, 1u);  // cut all the same

  st.c->TrackerJoined({}, S, testing::Conn("p1"));
  auto& other = st.charts.slots["p1"][common::uuid::NewV4()] = Slots(S);
  AddTraceSample(other.trace, S + 10, 0, 30);
  // Switched off after the join, so only the setting can be the reason for the drop.
  st.c->SetEnabled(false);
  FlushTraces(st.charts, st.c.get(), S + 20, true, Route);
  EXPECT_EQ(st.c->Store()->Pending().traces_size(), 0);
  EXPECT_EQ(other.trace.seq, 1u);
  EXPECT_TRUE(other.trace.samples.empty());
  FlushTraces(st.charts, nullptr, S + 30, true, Route);  // no collector: nothing happens
  // Without a collector the flush returns before cutting, so the number does not move.
  EXPECT_EQ(other.trace.seq, 1u);
}

}  // namespace
}  // namespace velkor::coordinator::statistics
