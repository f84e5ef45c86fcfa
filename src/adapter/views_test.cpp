/*
 * Pins the exact JSON text of the adapter records and checks that records sent by the front end
 * decode. The first test fills records in pairs, bare and full, encodes them through the JSON
 * helper and compares whole strings, so a changed key, key order or omitempty shows up as a
 * mismatch. The second decodes literal text and looks at the members, including time zones and a
 * malformed time.
 */
#include "adapter/views.h"

#include <gtest/gtest.h>

#include "json/decode.h"
#include "json/encode.h"

namespace velkor::adapter {
namespace {

// A failed encoding is recorded as a test failure and yields "", so the remaining cases still run.
// The error text is only fetched on failure, because the streamed part of EXPECT_TRUE is skipped
// when the check holds.
template <class T>
std::string JSON(const T& v) {
  auto out = json::Marshal(v);
  EXPECT_TRUE(out.Ok()) << out.Err().Text();
  return out.Ok() ? *out : "";
}

runtime::WallTime At(int64_t unix_ms) { return runtime::WallTime(std::chrono::milliseconds(unix_ms)); }

// Lists are written as [] even when empty; "->" in path keys comes out as
// "-\u003e", as the codec escapes HTML-sensitive characters.
TEST(Views, RecordsAndTexts) {
  TrafficConnection conn;
  conn.Network = "udp";
  conn.RemoteIP = "1.2.3.4";
  conn.RemotePort = 3074;
  // Filled with a real address on purpose of the check: the expected text has no key for it, so
  // the case fails if Peer is ever described.
  conn.Peer = {common::netip::Addr::V4(1, 2, 3, 4), 3074};

  AppTraffic app_plain;
  app_plain.Path = "C:\\game.exe";
  // Copied after Path is set, so both apps share it and differ only in the three optional members.
  AppTraffic app_full = app_plain;
  app_full.History = {1, 2};
  app_full.RuleID = "r1";
  app_full.Internets = {{"Ethernet", 5}};

  RelayPathEvent bare;
  bare.ID = "id1";
  bare.Kind = "lost-session";
  // The 250 milliseconds come out as .25, without the trailing zero.
  bare.Timestamp.time = At(1765795111250);

  DeadServerRecord entry;
  entry.Kind = "entry";
  entry.Key = "k";
  entry.Server = "1.2.3.4";

  // Left at its defaults to show two kinds of null reference: unstable and transport are written
  // as null, while quality and actual are left out.
  ProfileLatencyChart chart;
  ProfileLatencyChart chart_full;
  // 2.5 and the 12.5 used below are exact in binary, so the float prints without rounding digits.
  chart_full.Unstable = std::make_shared<LossWarning>(LossWarning{2.5f});
  chart_full.Quality = {90};
  chart_full.Actual = std::make_shared<ProfileLatencySeries>();
  chart_full.Actual->Key = "a";

  RouteProbeSlotMetric slot;
  slot.Slot = 1;
  slot.PathKey = "1.1.1.1->2.2.2.2";
  slot.Latency = 12.5f;
  RouteProbeSlotMetric slot_full = slot;
  slot_full.Iface = "Wi-Fi";
  slot_full.Network = "udp";

  AppLimitRule limit;
  limit.ID = "l";
  limit.Kind = "pc";
  limit.Download = 1000;
  // Filled by position: ProfileID, TitleID, Code, Selection, Network. All are strings, so
  // reordering the struct would still compile but put the values under other keys.
  ConnectionRejected rejected{"p", "t", "no_route", "", "tcp"};

  RouteMonitoringStatus status;
  status.TotalRoutes = 0;
  // The epoch itself, a whole second, is written with no fraction. It is also a real value and not
  // an empty one.
  status.Timestamp.time = At(0);

  struct Case {
    std::string name, got, want;
  };
  const Case cases[] = {
      {"traffic connection without peer", JSON(conn),
       R"({"network":"udp","local_port":0,"remote_ip":"1.2.3.4","remote_port":3074,"country_code":"","host":"",)"
       R"("process":"","name":"","download":0,"upload":0,"download_speed":0,"upload_speed":0,"routed":false,)"
       R"("start":0,"profile_id":"","title_id":"","rule":"","node_id":""})"},
      {"app without history or rule", JSON(app_plain),
       R"({"path":"C:\\game.exe","name":"","download_speed":0,"download":0,"today":0,"month":0,"routed":false,)"
       R"("limited":false})"},
      {"app with history and rule", JSON(app_full),
       R"({"path":"C:\\game.exe","name":"","download_speed":0,"download":0,"today":0,"month":0,"history":[1,2],)"
       R"("routed":false,"rule_id":"r1","limited":false,"internets":[{"name":"Ethernet","download_speed":5}]})"},
      {"relay path event, bare", JSON(bare),
       R"({"id":"id1","kind":"lost-session","is_tcp":false,"timestamp":"2025-12-15T10:38:31.25Z"})"},
      {"dead entry without relay", JSON(entry),
       R"({"kind":"entry","key":"k","server":"1.2.3.4","since":0,"until":0,"paths":0,"reason":""})"},
      {"latency chart, bare", JSON(chart),
       R"({"step":0,"end":0,"y_max":0,"stats":{"min":0,"max":0,"avg":0,"jitter":0,"loss":0},"series":[],)"
       R"("unstable":null,"pending":0,"transport":null})"},
      {"latency chart, full", JSON(chart_full),
       R"({"step":0,"end":0,"y_max":0,"stats":{"min":0,"max":0,"avg":0,"jitter":0,"loss":0},"series":[],)"
       R"("unstable":{"loss":2.5},"pending":0,"transport":null,"quality":[90],"actual":{"key":"a","label":"",)"
       R"("iface":"","network":"","path_key":"","points":[],"stats":{"min":0,"max":0,"avg":0,"jitter":0,)"
       R"("loss":0}}})"},
      {"probe slot without interface", JSON(slot),
       R"({"slot":1,"path_key":"1.1.1.1-\u003e2.2.2.2","latency":12.5,"packet_loss":0,"jitter":0,"score":0})"},
      {"probe slot with interface", JSON(slot_full),
       R"({"slot":1,"path_key":"1.1.1.1-\u003e2.2.2.2","iface":"Wi-Fi","network":"udp","latency":12.5,)"
       R"("packet_loss":0,"jitter":0,"score":0})"},
      {"limit without expiry", JSON(limit),
       R"({"id":"l","kind":"pc","path":"","download":1000,"only_while_gaming":false,"enabled":false})"},
      {"rejection without selection", JSON(rejected),
       R"({"profile_id":"p","title_id":"t","code":"no_route","network":"tcp"})"},
      {"relay issue, empty", JSON(RelayIssue{}), "{}"},
      {"relay issue", JSON(RelayIssue{"no_relay_available", "all busy"}),
       R"({"code":"no_relay_available","detail":"all busy"})"},
      {"monitoring status", JSON(status), R"({"total_routes":0,"routes":[],"timestamp":"1970-01-01T00:00:00Z"})"},
      {"live stats", JSON(LiveStats{true, {LiveStatsSession{}}}),
       R"({"enabled":true,"sessions":[{"session":null,"interval":null}]})"},
  };
  // EXPECT_EQ does not stop the loop, so one run reports each mismatch under its case name.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(Views, FrontEndRecordsRead) {
  ProfileOverride o;
  // Unmarshal returns an error that tests true on failure, hence ASSERT_FALSE for success; it ends
  // the test before unfilled members are compared.
  ASSERT_FALSE(json::Unmarshal(
      R"({"profile_id":"p1","rule":"domain:x","flags":3,"route_action":"relay","node_group_ids":["g"],"order":7})",
      &o));
  EXPECT_EQ(o.ProfileID, "p1");
  EXPECT_EQ(o.Flags, 3u);
  EXPECT_EQ(o.NodeGroupIDs, std::vector<std::string>{"g"});
  EXPECT_EQ(o.Order, 7u);

  RelayPathEvent e;
  ASSERT_FALSE(json::Unmarshal(R"({"id":"x","kind":"k","is_tcp":true,"timestamp":"2025-12-15T11:38:31.5+01:00"})",
                               &e));
  // 11:38:31.5 at +01:00 is 10:38:31.5 UTC, so the offset must be subtracted to reach this value.
  EXPECT_EQ(e.Timestamp.time, At(1765795111500));
  // Text that is not an RFC 3339 time has to be reported as an error, not read as a zero time.
  EXPECT_TRUE(json::Unmarshal(R"({"timestamp":"yesterday"})", &e));
}

}  // namespace
}  // namespace velkor::adapter
