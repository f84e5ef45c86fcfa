/*
 * Checks the breakdown on answers built in memory: how report text divides into hops and payload,
 * how odd fields are read, how the first leg is computed and which packet errors come through.
 */
#include "echo/analysis/breakdown.h"

#include <gtest/gtest.h>

namespace velkor::echo::analysis {
namespace {

namespace netip = common::netip;

// The packet ID is 5 and the sequence number 6; the tests look for the 5 in the parsed header.
std::vector<uint8_t> Answer(std::string_view data) {
  return vrn::CreateVRNPacketWithIDs(vrn::kTypeAnswer, 5, 6, {}, common::io::AsBytes(data));
}

std::string Payload(const VRNBreakdown& b) { return std::string(b.Payload.begin(), b.Payload.end()); }

TEST(HopBreakdown, ParsesReports) {
  struct Case {
    std::string data;
    size_t hops;
    std::string payload;
  };
  const Case cases[] = {
      {"HOP:10.0.0.1:OK:12;HOP:10.0.0.2:ok:7;abc", 2, "abc"},
      {"HOP:2001:db8::1:TIMEOUT:0;x", 1, "x"},
      {"HOP:10.0.0.1:OK:12;", 1, ""},
      {"HOP:10.0.0.1:OK:12", 1, ""},
      {"HOP:10.0.0.1", 0, ""},
      {"VRN-PING-TEST", 0, "VRN-PING-TEST"},
      {"HOP:10.0.0.1:OK:1;HOP:10.0.0.2:OK:2", 2, "HOP:10.0.0.2:OK:2"},  // the payload item is a hop too
      {"", 0, ""},
      {"HOP:", 0, ""},
  };
  for (const auto& c : cases) {
    // A zero round trip and an empty path keep the first leg out, so the count covers reported
    // hops alone.
    auto b = ComputeHopBreakdown(Answer(c.data), 0, {});
    ASSERT_TRUE(b.Ok()) << c.data;
    EXPECT_EQ(b->Hops.size(), c.hops) << c.data;
    EXPECT_EQ(Payload(*b), c.payload) << c.data;
    EXPECT_EQ(b->Header.UniquePacketID, 5u);
  }
  auto b = ComputeHopBreakdown(Answer("HOP:10.0.0.1:OK:12;HOP:10.0.0.2:ok:7;abc"), 0, {});
  EXPECT_EQ(b->Hops[0].IP, netip::Addr::V4(10, 0, 0, 1));
  EXPECT_EQ(b->Hops[0].LatencyMs, 12);
  EXPECT_EQ(b->Hops[1].Status, "ok");
  EXPECT_TRUE(AllHopsOK(b->Hops));
  auto v6 = ComputeHopBreakdown(Answer("HOP:2001:db8::1:TIMEOUT:0;x"), 0, {});
  EXPECT_EQ(v6->Hops[0].IP, *netip::ParseAddr("2001:db8::1"));
  EXPECT_EQ(v6->Hops[0].Status, "TIMEOUT");
  EXPECT_FALSE(AllHopsOK(v6->Hops));
}

TEST(HopBreakdown, EntryFields) {
  struct Case {
    std::string item;
    bool has_ip;
    std::string status;
    int32_t latency;
  };
  // A bad address or latency does not drop the entry: the address stays invalid, or the number
  // reads as 0. Digits before other text still count, so "15ms" gives 15.
  const Case cases[] = {
      {"HOP:bad:OK:5", false, "OK", 5},      {"HOP:10.0.0.1:OK:x", true, "OK", 0},
      {"HOP:10.0.0.1:OK:15ms", true, "OK", 15}, {"HOP:10.0.0.1:OK:-3", true, "OK", -3},
      {"HOP:10.0.0.1:OK:4294967296", true, "OK", 0}, {"HOP:10.0.0.1::7", true, "", 7},
      {"HOP::OK:1", false, "OK", 1},
  };
  for (const auto& c : cases) {
    auto hops = ParseHopEntries(c.item);
    ASSERT_EQ(hops.size(), 1u) << c.item;
    EXPECT_EQ(hops[0].IP.IsValid(), c.has_ip) << c.item;
    EXPECT_EQ(hops[0].Status, c.status) << c.item;
    EXPECT_EQ(hops[0].LatencyMs, c.latency) << c.item;
  }
  // After the tag, ":1" has one colon where two are needed to separate three fields.
  EXPECT_TRUE(ParseHopEntries("HOP::1").empty());
  EXPECT_TRUE(ParseHopEntries("XHOP:1.2.3.4:OK:1").empty());
}

TEST(HopBreakdown, FirstLeg) {
  const std::vector<netip::Addr> path = {netip::Addr::V4(192, 0, 2, 1)};
  // Only the OK hop is subtracted, 30 - 12 = 18; counting the lost hop's 25 as well would leave
  // nothing.
  auto b = ComputeHopBreakdown(Answer("HOP:10.0.0.1:OK:12;HOP:10.0.0.2:LOST:25"), 30, path);
  ASSERT_EQ(b->Hops.size(), 3u);
  EXPECT_EQ(b->Hops[0].IP, path[0]);
  EXPECT_EQ(b->Hops[0].Status, "OK");
  EXPECT_EQ(b->Hops[0].LatencyMs, 18);
  // The hops claim 40 of 30 ms, and the negative rest is raised to 0.
  auto over = ComputeHopBreakdown(Answer("HOP:10.0.0.1:OK:25;HOP:10.0.0.2:OK:15"), 30, path);
  EXPECT_EQ(over->Hops[0].LatencyMs, 0);
  auto none = ComputeHopBreakdown(Answer("HOP:10.0.0.1:OK:12"), 0, path);
  EXPECT_EQ(none->Hops.size(), 1u);
}

TEST(HopBreakdown, PacketErrors) {
  // Three bytes fail on length before the prefix is looked at; the next input is long enough to
  // reach that check.
  EXPECT_EQ(ComputeHopBreakdown(common::io::AsBytes("VRN"), 1, {}).Err().Text(), "packet too short");
  EXPECT_EQ(ComputeHopBreakdown(common::io::AsBytes("XYZ0123456789"), 1, {}).Err().Text(), "invalid prefix");
}

}  // namespace
}  // namespace velkor::echo::analysis
