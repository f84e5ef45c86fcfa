/*
 * Tests the choice of gateways from hand-built adapter records, then the ping schedule and the
 * figures made from the samples. The Pings fixture replaces clock, task runner, ping and table
 * lookup, so no network is used and time moves only when a test advances it. Tasks wait in a queue
 * until RunQueued, which lets a test hold a ping in flight.
 */
#include "coordinator/internet/gateways.h"

#include <gtest/gtest.h>

#include "tun/internal/winipcfg/types.h"

namespace velkor::coordinator::internet {
namespace {

namespace winipcfg = tun::internal::winipcfg;
using common::netip::Addr;
using common::netip::ParseAddr;

// Dereferences the parse result unchecked, so it is meant for valid literals only.
Addr A(const char* s) { return *ParseAddr(s); }

TEST(GatewayTable, FirstIPv4ElseFirstIPv6ByAdapterIndex) {
  // Three adapters: IPv6 before IPv4 (IPv4 wins), only IPv6 and no IPv4
  // index, and one whose gateways are all unusable.
  std::vector<winipcfg::RawSockaddrInet> sa(6);
  (void)sa[0].SetAddr(A("fe80::1%2"));
  (void)sa[1].SetAddr(A("::ffff:192.168.1.1"));
  (void)sa[2].SetAddr(A("fe80::9%3"));
  (void)sa[3].SetAddr(A("0.0.0.0"));
  (void)sa[4].SetAddr(A("10.0.0.1"));  // too short a socket address below
  (void)sa[5].SetAddr(A("::"));
  std::vector<winipcfg::IPAdapterGatewayAddress> gw(6);
  std::vector<int32_t> lengths = {28, 28, 28, 16, 8, 28};
  for (size_t i = 0; i < gw.size(); i++) {
    gw[i].Address.Sockaddr = &sa[i];
    gw[i].Address.SockaddrLength = lengths[i];
  }
  // Three chains result: 0 to 1 for the first adapter, 2 alone for the second, and 3 to 4 to 5 for
  // the third.
  gw[0].Next = &gw[1];
  gw[3].Next = &gw[4];
  gw[4].Next = &gw[5];
  std::vector<winipcfg::IPAdapterAddresses> ad(3);
  ad[0].IfIndex = 2;
  ad[0].IPv6IfIndex = 2;
  ad[0].FirstGatewayAddress = &gw[0];
  ad[1].IfIndex = 0;  // no IPv4 on this adapter
  ad[1].IPv6IfIndex = 3;
  ad[1].FirstGatewayAddress = &gw[2];
  ad[2].IfIndex = 4;
  ad[2].FirstGatewayAddress = &gw[3];
  auto m = GatewaysOfAdapters({&ad[0], &ad[1], &ad[2]});
  // The third adapter gets no entry at all, not an empty address.
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[2], A("192.168.1.1"));
  // The zone is taken off first so that the comparison covers the address alone.
  EXPECT_EQ(m[3].WithZone(""), A("fe80::9"));
}

class Pings : public ::testing::Test {
 protected:
  Pings() {
    hooks_.clock = &clock_;
    hooks_.go = [this](std::function<void()> fn) { queued_.push_back(std::move(fn)); };
    hooks_.ping = [this](const Addr& a, const common::control::Interface& i) {
      pinged_.push_back(i.Name + " " + a.String());
      return next_ms_;
    };
    hooks_.lookup = [this] {
      lookups_++;
      return table_;
    };
  }
  void RunQueued() {
    // The queue is emptied before the tasks run, so a task that queued another would leave it for
    // the next call.
    auto q = std::move(queued_);
    queued_.clear();
    for (auto& fn : q) fn();
  }
  // Two ticks (one second) with the pings answered.
  void Second(GatewayPings& g, bool watched = true) {
    // The second tick of each pair is the even one that pings, so tests must add extra ticks in
    // pairs to keep this rhythm. The ping is answered half a second before the call ends.
    g.Tick(watched, verified_);
    clock_.Advance(std::chrono::milliseconds(500));
    g.Tick(watched, verified_);
    RunQueued();
    clock_.Advance(std::chrono::milliseconds(500));
  }
  common::control::Interface If(std::string name, int index) {
    common::control::Interface i;
    i.Name = std::move(name);
    i.Index = index;
    return i;
  }

  runtime::FakeClock clock_;
  GatewayPings::Hooks hooks_;
  std::vector<std::function<void()>> queued_;
  std::vector<std::string> pinged_;
  std::map<int, Addr> table_;
  std::vector<common::control::Interface> verified_;
  float next_ms_ = 3;
  int lookups_ = 0;
};

TEST_F(Pings, NothingWhileUnwatchedThenOnceASecond) {
  GatewayPings g(hooks_);
  table_ = {{2, A("10.1.0.1")}, {3, A("10.2.0.1")}};
  // eth0 is listed twice to show that a name is pinged once per round, and usb0 has no gateway in
  // the table.
  verified_ = {If("eth0", 2), If("wlan0", 3), If("eth0", 2), If("usb0", 7)};
  for (int i = 0; i < 10; i++) Second(g, false);
  EXPECT_EQ(lookups_, 0);
  EXPECT_TRUE(pinged_.empty());
  EXPECT_EQ(g.Snapshot("eth0").Quality, "");

  Second(g);
  EXPECT_EQ(pinged_, (std::vector<std::string>{"eth0 10.1.0.1", "wlan0 10.2.0.1"}));
  // A ping still in flight makes the interface skip a tick.
  g.Tick(true, verified_);
  // These two pings stay in the queue, so both rings remain busy and the next pair of ticks adds
  // nothing.
  g.Tick(true, verified_);
  EXPECT_EQ(queued_.size(), 2u);
  g.Tick(true, verified_);
  g.Tick(true, verified_);
  EXPECT_EQ(queued_.size(), 2u);
  RunQueued();
  // The table is read at most every 15 s.
  for (int i = 0; i < 14; i++) Second(g);
  // The first read came 0.5 s into the watched time. The ticks without an advance take no time, so
  // the last ping so far was at 14.5 s, when the table was 14 s old; the next is at 15.5 s and
  // reads it again.
  EXPECT_EQ(lookups_, 1);
  Second(g);
  EXPECT_EQ(lookups_, 2);

  // A new gateway address starts a fresh ring.
  table_[2] = A("10.1.0.254");
  // Just the last of these 15 seconds finds the table 15 s old and sees the new address, so the
  // fresh ring holds one sample.
  for (int i = 0; i < 15; i++) Second(g);
  auto s = g.Snapshot("eth0");
  EXPECT_EQ(s.Address, "10.1.0.254");
  ASSERT_EQ(s.Points.size(), 60u);
  EXPECT_EQ(s.Points[58], -1);
  EXPECT_EQ(s.Points[59], 3);
  // No longer verified: its ring goes.
  verified_ = {If("eth0", 2)};
  Second(g);
  EXPECT_EQ(g.Snapshot("wlan0").Address, "");
}

TEST_F(Pings, SnapshotFiguresAndQuality) {
  struct Case {
    std::vector<float> samples;
    const char* quality;
    float loss;
  };
  // Both fill the ring exactly: 1 failure in 60 is 1.67%, above the 1% limit, and 4 in 60 are
  // 6.67%, above the 5% limit.
  std::vector<float> fair_loss(59, 3.f), poor_loss(56, 3.f);
  fair_loss.push_back(0);
  poor_loss.insert(poor_loss.end(), 4, 0.f);
  const std::vector<Case> cases = {
      {{2, 3, 4}, "excellent", 0},
      {{10, 10}, "good", 0},
      {{20, 20}, "fair", 0},
      {{50}, "poor", 0},
      {fair_loss, "fair", 100.f / 60},
      {poor_loss, "poor", 400.f / 60},
      {{0, 0}, "down", 100},
      {{0.1f}, "excellent", 0},
  };
  table_ = {{2, A("10.1.0.1")}};
  verified_ = {If("eth0", 2)};
  for (const auto& c : cases) {
    // A new object for each case keeps the samples of the last one out, while the clock simply
    // runs on.
    GatewayPings g(hooks_);
    for (float ms : c.samples) {
      next_ms_ = ms;
      Second(g);
    }
    auto s = g.Snapshot("eth0");
    EXPECT_EQ(s.Quality, c.quality) << c.quality;
    EXPECT_FLOAT_EQ(s.Loss, c.loss) << c.quality;
    EXPECT_EQ(s.Points.size(), 60u);
    EXPECT_EQ(s.Now, std::max(0.f, c.samples.back()));
  }
  // Ten samples: 50 empty places, then the samples oldest first.
  GatewayPings g(hooks_);
  // 70 samples go into 60 places, so 1 to 10 are overwritten and 11 is the oldest left.
  for (int i = 1; i <= 70; i++) {
    next_ms_ = static_cast<float>(i);
    Second(g);
  }
  auto s = g.Snapshot("eth0");
  EXPECT_EQ(s.Points.front(), 11);  // wrapped: the last 60
  EXPECT_EQ(s.Points.back(), 70);
  EXPECT_EQ(s.Max, 70);
  // The last ping ended before the final half-second advance, hence the 500 ms difference.
  EXPECT_EQ(s.End, std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Wall().time_since_epoch()).count() - 500);
  GatewayPings h(hooks_);
  for (int i = 1; i <= 10; i++) {
    // Samples 5 and 10 fail, so the loss is 2 of 10. The average is taken over the 8 answers
    // alone: 4, not 3.2.
    next_ms_ = i % 5 == 0 ? 0.f : 4.f;
    Second(h);
  }
  s = h.Snapshot("eth0");
  EXPECT_EQ(std::count(s.Points.begin(), s.Points.end(), -1.f), 50);
  EXPECT_EQ(s.Points[50], 4);
  EXPECT_FLOAT_EQ(s.Loss, 20);
  EXPECT_FLOAT_EQ(s.Avg, 4);
}

}  // namespace
}  // namespace velkor::coordinator::internet
