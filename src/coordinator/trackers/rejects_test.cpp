#include "coordinator/trackers/rejects.h"

#include <gtest/gtest.h>

#include "common/logger/logger_testing.h"
#include "coordinator/trackers/testing.h"
#include "json/encode.h"

namespace velkor::coordinator::trackers {
namespace {

using namespace std::chrono_literals;

struct RejectFixture {
  runtime::FakeClock clock;
  std::shared_ptr<common::logger::testing::RecordingLogger> logger =
      std::make_shared<common::logger::testing::RecordingLogger>();
  std::vector<std::string> reports;
  std::vector<adapter::ConnectionRejected> events;
  Rejections rejections{Hooks()};

  RejectHooks Hooks() {
    RejectHooks h;
    h.clock = &clock;
    h.logger = logger;
    h.report_profile_log = [this](const std::string& id, const std::string& trigger) {
      reports.push_back(id + " " + trigger);
    };
    h.emit = [this](std::string_view name, std::any value) {
      EXPECT_EQ(name, "connection-rejected");
      events.push_back(std::any_cast<adapter::ConnectionRejected>(value));
    };
    return h;
  }
  std::vector<std::string> Warnings() { return logger->Messages(common::logger::Level::kWarn); }
};

adapter::InboundContext Rejected(const std::string& network = "udp", bool v6 = false) {
  adapter::InboundContext m = testing::Record(network);
  if (v6) {
    m.Destination = common::metadata::SocksaddrFrom(*common::netip::ParseAddr("2001:db8::7"), 3074);
  } else {
    m.Destination = common::metadata::SocksaddrFrom(common::netip::Addr::V4(198, 51, 100, 7), 3074);
  }
  m.Profile = testing::Profile("p1");
  m.Title = testing::Title("t1");
  auto state = std::make_shared<data::ProfileState>();
  state->add_countries("DE");
  m.ProfileState = state;
  m.RelayIssue = {"no_route", "Germany"};
  return m;
}

// Ten UDP rejections of one profile within 1 s, then the same kind later:
// one warning, one report and one event for the burst; the hold lasts 2 s
// after the first (the nine after it, held, do not hold again; a retried
// connection's rejection does); the next warning 10 s on counts the nine
// left out; the UI notice comes again only 30 s after the previous one.
TEST(Rejections, BurstTrace) {
  RejectFixture f;
  auto m = Rejected();
  for (int i = 0; i < 10; i++) {
    Error err = f.rejections.RejectConnection(m);
    EXPECT_EQ(err.Text(), "rejected by Velkor: no server in Germany can carry this connection");
    if (i < 9) f.clock.Advance(100ms);
  }
  EXPECT_EQ(f.Warnings(), (std::vector<std::string>{
                              "rejected udp connection to 198.51.100.7:3074 (profile p1): no_route Germany"}));
  EXPECT_EQ(f.reports, (std::vector<std::string>{"p1 connection-rejected"}));
  ASSERT_EQ(f.events.size(), 1u);
  EXPECT_EQ(f.events[0].ProfileID, "p1");
  EXPECT_EQ(f.events[0].TitleID, "t1");
  EXPECT_EQ(f.events[0].Selection, "Germany");
  EXPECT_EQ(f.events[0].Network, "udp");

  // Held until 2 s after the first rejection, not renewed by the held ones.
  f.clock.Advance(1000ms);  // 1.9 s
  EXPECT_TRUE(f.rejections.HoldRejected(m));
  f.clock.Advance(100ms);  // 2.0 s
  EXPECT_FALSE(f.rejections.HoldRejected(m));
  // A connection retried on other relays searched and failed: that holds
  // again, 2 s from now.
  auto failed_retry = m;
  failed_retry.ExcludeRelays = {"relay-a"};
  (void)f.rejections.RejectConnection(m);
  f.clock.Advance(500ms);
  (void)f.rejections.RejectConnection(failed_retry);
  f.clock.Advance(1900ms);  // 4.4 s
  EXPECT_TRUE(f.rejections.HoldRejected(m));
  auto retried = m;
  retried.ExcludeRelays = {"relay-a"};
  EXPECT_FALSE(f.rejections.HoldRejected(retried)) << "a connection already being retried is never held";
  auto tcp = Rejected("tcp");
  EXPECT_FALSE(f.rejections.HoldRejected(tcp));
  auto v6 = Rejected("udp", true);
  EXPECT_FALSE(f.rejections.HoldRejected(v6));
  EXPECT_NE(f.rejections.RejectHoldKey(v6), f.rejections.RejectHoldKey(m));
  auto other_selection = m;
  auto state = std::make_shared<data::ProfileState>();
  state->add_countries("FR");
  other_selection.ProfileState = state;
  EXPECT_FALSE(f.rejections.HoldRejected(other_selection));
  f.clock.Advance(100ms);
  EXPECT_FALSE(f.rejections.HoldRejected(m));

  // 10 s after the first line (now 4.5 s): the next one counts the eleven.
  f.clock.Advance(5500ms);
  (void)f.rejections.RejectConnection(m);
  ASSERT_EQ(f.Warnings().size(), 2u);
  EXPECT_EQ(f.Warnings()[1], "rejected udp connection to 198.51.100.7:3074 (profile p1): no_route Germany"
                             " (and 11 more like it in the last 10s)");
  EXPECT_EQ(f.reports.size(), 2u);
  EXPECT_EQ(f.events.size(), 1u);

  // The notice: none at 29 s after the first, one at 31 s.
  f.clock.Advance(19s);
  (void)f.rejections.RejectConnection(m);
  EXPECT_EQ(f.events.size(), 1u);
  f.clock.Advance(2s);
  (void)f.rejections.RejectConnection(m);
  EXPECT_EQ(f.events.size(), 2u);
}

TEST(Rejections, TextsPayloadAndKeys) {
  RejectFixture f;
  auto m = Rejected("tcp");
  m.RelayIssue = {"no_relay_available", ""};
  EXPECT_EQ(f.rejections.RejectConnection(m).Text(), "rejected by Velkor: no server can carry this connection");
  ASSERT_EQ(f.events.size(), 1u);
  auto json = velkor::json::Marshal(f.events[0]);
  ASSERT_TRUE(json.Ok());
  EXPECT_EQ(*json, R"({"profile_id":"p1","title_id":"t1","code":"no_relay_available","network":"tcp"})");
  EXPECT_TRUE(f.rejections.HoldRejected(m));

  // Another code holds nothing; a connection without a profile has no hold
  // key but still logs and notifies under the empty profile id.
  auto other = Rejected();
  other.RelayIssue = {"relay_down", "x"};
  (void)f.rejections.RejectConnection(other);
  EXPECT_FALSE(f.rejections.HoldRejected(other));
  auto bare = testing::Record("udp");
  bare.RelayIssue = {"no_route", ""};
  EXPECT_EQ(f.rejections.RejectHoldKey(bare), "");
  (void)f.rejections.RejectConnection(bare);
  EXPECT_FALSE(f.rejections.HoldRejected(bare));
  EXPECT_EQ(f.events.back().ProfileID, "");
  EXPECT_EQ(f.Warnings().back(), "rejected udp connection to 198.51.100.7:443 (profile ): no_route ");
}

// Past 512 keys the limiter drops only the keys older than the window.
TEST(Rejections, LimiterPrunesOldKeys) {
  RejectFixture f;
  auto& l = f.rejections.Limiter();
  for (int i = 0; i < 600; i++) EXPECT_TRUE(l.Allow("old" + std::to_string(i), kWarnWindow, f.clock.Now()).write);
  f.clock.Advance(10s);
  EXPECT_TRUE(l.Allow("young", kWarnWindow, f.clock.Now()).write);
  EXPECT_EQ(l.Size(), 1u);
  EXPECT_FALSE(l.Allow("young", kWarnWindow, f.clock.Now()).write);
}

}  // namespace
}  // namespace velkor::coordinator::trackers
