#include "data/stats.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "data/stats.pb.h"

namespace data {
namespace {

std::string Inflate(const std::string& in) {
  z_stream z{};
  inflateInit2(&z, -15);
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&z, Z_FINISH);
  out.resize(rc == Z_STREAM_END ? z.total_out : 0);
  inflateEnd(&z);
  return out;
}

std::vector<int> Bytes(const std::string& s) { return std::vector<int>(s.begin(), s.end()); }

TEST(StatsLatency, SummaryAndBuckets) {
  LatencySummary s;
  s.Add(10);
  s.AddLost();
  s.Add(30);
  ::data::StatsLatency l;
  s.Fill(&l);
  EXPECT_EQ(l.samples(), 3u);
  EXPECT_EQ(l.lost(), 1u);
  EXPECT_FLOAT_EQ(l.avg_ms(), 20);
  EXPECT_EQ(l.min_ms(), 10u);
  EXPECT_EQ(l.max_ms(), 30u);
  EXPECT_FLOAT_EQ(l.jitter_ms(), 20);
  ASSERT_EQ(l.buckets_size(), 14);
  EXPECT_EQ(l.buckets(0), 1u);
  EXPECT_EQ(l.buckets(1), 1u);
  // p50: target 1 reached in the first bucket (0..20, all of it): 20.
  EXPECT_EQ(l.p50_ms(), 20u);
  // p95: target 1.9 in the second bucket, 20 + 20 * 0.9 = 38, clamped to 30.
  EXPECT_EQ(l.p95_ms(), 30u);

  struct Case {
    double ms;
    int bucket;
  } cases[] = {{20.4, 0}, {20.6, 1}, {1000, 12}, {1001, 13}, {0, 0}, {130.49, 5}, {130.5, 6}};
  for (const Case& c : cases) {
    LatencySummary one;
    one.Add(c.ms);
    EXPECT_EQ(one.Buckets()[c.bucket], 1u) << c.ms;
  }
}

TEST(StatsLatency, AllLostAndAverages) {
  LatencySummary lost;
  lost.AddLost();
  lost.AddLost();
  ::data::StatsLatency l;
  lost.Fill(&l);
  EXPECT_EQ(l.samples(), 2u);
  EXPECT_EQ(l.lost(), 2u);
  EXPECT_EQ(l.avg_ms(), 0);
  EXPECT_EQ(l.min_ms() + l.max_ms() + l.p50_ms() + l.p95_ms(), 0u);
  EXPECT_EQ(l.jitter_ms(), 0);
  EXPECT_EQ(l.buckets_size(), 14);

  // An average with its own range widens the range; a last-bucket
  // percentile interpolates up to the largest sample.
  LatencySummary avg;
  avg.AddAverage(50, 42, 71);
  avg.Add(1500);
  EXPECT_EQ(avg.Min(), 42u);
  EXPECT_EQ(avg.Max(), 1500u);
  EXPECT_EQ(avg.Percentile(1.0), 1500u);
  EXPECT_EQ(avg.Percentile(0.75), 1250u);
}

TEST(StatsTrace, SamplesAndEventsEncode) {
  TraceStreams t(1230);
  t.AddSample(1234, 0, 40);
  t.AddSample(1257, 0, 0);
  EXPECT_EQ(Bytes(t.RawSamples()), (std::vector<int>{0, 0, 40, 4, 0, 0}));
  EXPECT_EQ(Inflate(t.Samples()), t.RawSamples());

  // A time step back zigzags to an odd number; latency rounds half up.
  t.AddSample(1240, 1, 12.5);
  EXPECT_EQ(Bytes(t.RawSamples().substr(6)), (std::vector<int>{1, 1, 13}));

  t.AddEvent(1239, 2, SlotEvent::kPlaced, 0);
  t.AddEvent(1260, 2, SlotEvent::kChanged, 1);
  EXPECT_EQ(Bytes(t.RawEvents()), (std::vector<int>{0, 2, 1, 0, 6, 2, 2, 1}));
  EXPECT_EQ(Inflate(t.Events()), t.RawEvents());

  TraceStreams empty(0);
  EXPECT_EQ(empty.Samples(), "");
  EXPECT_EQ(empty.Events(), "");
}

TEST(StatsTrace, Caps) {
  TraceStreams t(0);
  for (int i = 0; i < 100000; ++i) t.AddSample(i * 10, 0, 300);  // 4 bytes each
  EXPECT_GT(t.RawSamples().size(), kTraceSamplesLimit);
  EXPECT_LE(t.RawSamples().size(), kTraceSamplesLimit + 4);
  EXPECT_EQ(Inflate(t.Samples()), t.RawSamples());

  for (uint32_t i = 0; i < 600; ++i) t.AddEvent(0, 0, SlotEvent::kSilent, i % 100);
  EXPECT_EQ(t.RawEvents().size(), 512u * 4);
  EXPECT_EQ(t.RawEvents()[3], static_cast<char>(88));  // the 89th event is the oldest kept
}

TEST(StatsIds, AdapterRelayAndTexts) {
  // The same name gives the same id; the empty name is SHA-256's known digest.
  EXPECT_EQ(AdapterID("eth0").size(), 8u);
  EXPECT_EQ(AdapterID("eth0"), AdapterID("eth0"));
  EXPECT_NE(AdapterID("eth0"), AdapterID("wlan0"));
  EXPECT_EQ(AdapterID(""), "e3b0c442");

  EXPECT_EQ(RelayNodeID("fra-1-ipv4-udp"), "fra-1");
  EXPECT_EQ(RelayNodeID("fra-1-ipv6-tcp"), "fra-1");
  EXPECT_EQ(RelayNodeID("fra-1-ipv4-quic"), "fra-1-ipv4-quic");

  EXPECT_EQ(ValidUTF8("a\xff\xfe" "b\xc3\xa9" "c\xe2\x82"), "a?b\xc3\xa9" "c?");
  EXPECT_EQ(ValidUTF8("\xed\xa0\x80" "x"), "?x");  // a surrogate is invalid
  std::string long_text = "  ";
  for (int i = 0; i < 600; ++i) long_text += "\xc3\xa9";
  std::string c = RatingComment(long_text);
  EXPECT_EQ(c.size(), 1000u);  // 500 two-byte code points
  EXPECT_EQ(RatingComment(" ok \n"), "ok");
}

TEST(StatsBatch, ListsCutAtTheirLimitsOldestFirst) {
  ReportQueue q;
  for (int i = 0; i < 600; ++i) {
    ::data::StatsGameSession s;
    s.set_id("s" + std::to_string(i));
    q.Add(s);
  }
  ::data::StatsSessionInterval bad, good;
  bad.set_session_id("s1");  // no times: dropped
  good.set_session_id("s1");
  good.set_started_at(1);
  good.set_ended_at(2);
  q.Add(bad);
  q.Add(good);
  ReportHeader h{"dev", "1.2", "", "windows", "amd64"};
  auto b = q.Next(h, 1000);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->sessions_size(), 500);
  EXPECT_EQ(b->sessions(0).id(), "s0");
  EXPECT_EQ(b->intervals_size(), 1);
  EXPECT_EQ(b->client_version(), "1.2");
  EXPECT_EQ(b->sent_at(), 1000);
  EXPECT_EQ(b->batch_id().size(), 36u);
  EXPECT_EQ(q.PendingCount(), 100u);

  // Not accepted: the same batch again; refused three times: dropped.
  auto again = q.Next(h, 2000);
  EXPECT_EQ(again->batch_id(), b->batch_id());
  EXPECT_EQ(again->sent_at(), 2000);
  q.Refused();
  q.Refused();
  EXPECT_EQ(q.Next(h, 3000)->batch_id(), b->batch_id());
  q.Refused();
  auto next = q.Next(h, 4000);
  ASSERT_NE(next, nullptr);
  EXPECT_NE(next->batch_id(), b->batch_id());
  EXPECT_EQ(next->sessions_size(), 100);
  EXPECT_EQ(next->sessions(0).id(), "s500");
  q.Accepted();
  EXPECT_EQ(q.Next(h, 5000), nullptr);
}

TEST(StatsSchema, DescriptorGzip) {
  std::string gz = StatsDescriptorGzip();
  ASSERT_GT(gz.size(), 10u);
  EXPECT_EQ(static_cast<uint8_t>(gz[0]), 0x1f);
  EXPECT_EQ(static_cast<uint8_t>(gz[1]), 0x8b);
}

}  // namespace
}  // namespace data
