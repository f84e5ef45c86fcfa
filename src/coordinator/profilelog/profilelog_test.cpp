/*
 * Checks the profile log pipeline from the inside out: text masking and UTF-8 repair, packing into
 * gzip, the queue's limits, then whole reports sent through hooks. The report tests share one
 * fixture whose hooks read its public fields, so a test changes a field and then calls ProfileLogs
 * to see the effect. Time comes from a fake clock that moves only when a test advances it, which
 * makes rate limits, ages and stamps exact to the millisecond. Steps within a test build on each
 * other, because sent reports, queued reports and rate-limit keys carry over.
 */
#include "coordinator/profilelog/profilelog.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "common/logger/logger_testing.h"
#include "data/stats.pb.h"

int ProfileLogFuzzOne(const uint8_t* bytes, size_t size);

namespace velkor::coordinator::profilelog {
namespace {

using common::logger::Level;
using std::chrono::minutes;

// The window bits 15 + 16 make zlib accept only a gzip wrapper, so the header and trailer are
// checked as well. Input cut short ends the loop with an error code instead of Z_STREAM_END and
// fails the test. Output is capped at 1000 rounds of 64 KiB.
std::string Gunzip(const std::string& in) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  std::string out;
  char buf[65536];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  for (int i = 0; i < 1000 && rc == Z_OK; i++) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  EXPECT_EQ(rc, Z_STREAM_END);
  return out;
}

TEST(LogMasker, Table) {
  // Each entry takes a different path through NormalizeKeep: trimming, lower case, IPv4-mapped to
  // IPv4, URL to host, brackets with a port, and name with a port. FD00::1 has more than one
  // colon, so nothing is cut off as a port. The empty entry is not stored.
  LogMasker m({" 10.9.0.1 ", "FD00::1", "::ffff:10.9.0.2", "https://API.Example.com:443/sync", "[fd00::3]:7443",
               "edge.example.net:80", ""});
  struct Case {
    std::string in, out;
  };
  std::vector<Case> cases = {
      {"dial 203.0.113.7:27015 via 10.9.0.1 for play.gameserver.com, wrote notes.txt",
       "dial <ip>:27015 via 10.9.0.1 for <host>, wrote notes.txt"},
      {"peer [2001:db8::7]:443 closed", "peer <ip>:443 closed"},
      {"relay fd00::1 and [FD00:0::3]:7443 and fe80::1%eth0", "relay fd00::1 and [FD00:0::3]:7443 and <ip>"},
      {"mapped 10.9.0.2 kept, 10.9.0.3 not", "mapped 10.9.0.2 kept, <ip> not"},
      {"at 12:34:56 it stopped", "at 12:34:56 it stopped"},
      {"quad 256.1.2.3 and 01.2.3.4 stay", "quad 256.1.2.3 and 01.2.3.4 stay"},
      {"hosts api.example.com EDGE.example.net cdn.Example.com", "hosts api.example.com EDGE.example.net <host>"},
      {"files a.json b.DLL c.Proto d.zip e.exe x.y.html not.docx", "files a.json b.DLL c.Proto d.zip e.exe x.y.html <host>"},
      {"id a1.2.3.4 and 1.2.3.4b stay, (1.2.3.4) not", "id a1.2.3.4 and 1.2.3.4b stay, (<ip>) not"},
      {"_1.2.3.4 1234.5.6.7 1.2..3 .1.2.3 1.2.3. 9.8.7.6 10.9.0.1_ 5.6.7.8\xff",
       "_1.2.3.4 1234.5.6.7 1.2..3 .1.2.3 1.2.3. <ip> 10.9.0.1_ <ip>\xff"},
      {"1.2.3.4.5 and 10.9.0.1.7 and 1.2.3.4567.8", "<ip>.5 and 10.9.0.1.7 and 1.2.3.4567.8"},
      {"-play.example.com/x 2001:db8::1%en0x", "-<host>/x <ip>"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(m.mask(c.in), c.out) << c.in;
  // keeps() looks the text up as given, so these are the normalised forms of the entries above,
  // not their original spelling.
  EXPECT_TRUE(m.keeps("10.9.0.2"));
  EXPECT_TRUE(m.keeps("fd00::3"));
  EXPECT_TRUE(m.keeps("api.example.com"));
  EXPECT_EQ(NormalizeKeep("   "), "");
}

TEST(PackProfileLog, NewestLinesWithinOneMiBOldestFirst) {
  std::vector<adapter::ConnectionLogLine> lines;
  for (int i = 0; i < 2000; i++) {
    std::string text = std::to_string(i);
    // Padding to 1000 characters gives each line the same size: 24 for the time, 4 for the level,
    // 1000 of text, two spaces and a newline, 1031 in all.
    text += std::string(1000 - text.size(), 'x');
    lines.push_back({1700000000000 + i, "info", text});
  }
  // A null mask selects the std::function overload and leaves the text as it is.
  PackedLog p = PackProfileLog(lines, nullptr);
  EXPECT_TRUE(p.truncated);
  std::string text = Gunzip(p.gzip);
  EXPECT_LE(text.size(), kMaxLogBytes);
  // 1,031 bytes a line: the newest 1,017 fit.
  const size_t each = 1031;
  // 1017 * 1031 = 1,048,527 fits in 1,048,576, and one more line would not. The first line kept is
  // therefore 2000 - 1017 = 983.
  EXPECT_EQ(p.lines, 1017u);
  EXPECT_EQ(text.size(), p.lines * each);
  EXPECT_EQ(text.substr(0, 33), "2023-11-14T22:13:20.983Z INFO 983");
  EXPECT_EQ(text.substr(each, 33), "2023-11-14T22:13:20.984Z INFO 984");
  EXPECT_EQ(text.substr(text.size() - each, 34), "2023-11-14T22:13:21.999Z INFO 1999");

  // Masked text, invalid UTF-8 as "?", UTC times, capital levels.
  PackedLog q = PackProfileLog({{-1, "warn", "to 8.8.8.8 \xff\xfe ok \xc3\xa9"}},
                               [](std::string_view l) { return LogMasker({}).mask(l); });
  EXPECT_FALSE(q.truncated);
  EXPECT_EQ(q.lines, 1u);
  // A time of -1 ms must borrow from the second and the day: the remainder becomes 999 and the day
  // -1. The two adjacent bad bytes give a single "?", while the valid two-byte character is kept.
  EXPECT_EQ(Gunzip(q.gzip), "1969-12-31T23:59:59.999Z WARN to <ip> ? ok \xc3\xa9\n");
  PackedLog none = PackProfileLog({}, nullptr);
  EXPECT_EQ(none.lines, 0u);
  // An empty log still packs to a complete gzip stream, not to an empty string, which Gunzip would
  // fail on.
  EXPECT_EQ(Gunzip(none.gzip), "");
}

TEST(ValidUTF8, ReplacesInvalidSequences) {
  struct Case {
    std::string in, out;
  };
  // A run of bad bytes gives one "?", however many bytes it has. ED A0 80 decodes to D800 and F4
  // 90 80 80 to 110000, so both are refused by value, and their remaining bytes then fail one by
  // one within the same run.
  std::vector<Case> cases = {
      {"plain", "plain"},
      {"\xe2\x82\xac \xf0\x9f\x98\x80", "\xe2\x82\xac \xf0\x9f\x98\x80"},
      {"a\x80\x80z", "a?z"},
      {"\xc0\xaf", "?"},              // overlong
      {"\xed\xa0\x80", "?"},          // surrogate
      {"\xf4\x90\x80\x80", "?"},      // above U+10FFFF
      {"cut \xe2\x82", "cut ?"},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidUTF8(c.in), c.out);
}

TEST(ProfileLogQueue, LimitsAndAges) {
  ProfileLogQueue q;
  int64_t t = 1700000000000;
  const int64_t min = 60'000;
  EXPECT_TRUE(q.due("P|connection-rejected", t));
  EXPECT_FALSE(q.due("P|connection-rejected", t + 15 * min - 1));
  EXPECT_TRUE(q.due("P|relay-unreachable", t));
  // The limit counts from the last accepted call: the refused one a millisecond earlier did not
  // restart it, and exactly 15 minutes is enough.
  EXPECT_TRUE(q.due("P|connection-rejected", t + 15 * min));

  std::vector<ReportPtr> made;
  for (int i = 0; i < 11; i++) {
    auto r = std::make_shared<data::ProfileLogReport>();
    r->set_report_id(std::to_string(i));
    r->set_at(t + i * min);
    made.push_back(r);
    q.add(r);
  }
  EXPECT_EQ(q.size(), 10u);
  // next() only looks at the front and leaves the report queued until done(). Reports stamped
  // later than the given time have a negative age and do not expire.
  EXPECT_EQ(q.next(t)->report_id(), "1");  // the eleventh pushed out the oldest
  q.done(made[5]);                          // not the first: stays
  EXPECT_EQ(q.size(), 10u);
  q.done(made[1]);
  EXPECT_EQ(q.next(t)->report_id(), "2");
  // More than 30 minutes old: dropped.
  EXPECT_EQ(q.next(t + 4 * min + 30 * min + 1)->report_id(), "5");
  // Exactly 30 minutes is still young enough.
  EXPECT_EQ(q.next(t + 10 * min + 30 * min), made[10]);
  EXPECT_EQ(q.next(t + 10 * min + 30 * min + 1), nullptr);
}

// Reports made and sent over a fake clock, the sends answered as told.
struct Reports {
  runtime::FakeClock clock;
  std::shared_ptr<common::logger::testing::RecordingLogger> log =
      std::make_shared<common::logger::testing::RecordingLogger>();
  bool stats = true, can_sync = true;
  std::map<std::string, std::vector<adapter::ConnectionLogLine>> lines;
  std::vector<data::ProfileLogReport> sent;
  SendOutcome answer{"", true, ""};
  // Declared last, so it is destroyed first, while the clock and the fields its hooks refer to
  // still exist.
  std::unique_ptr<ProfileLogs> logs;

  Reports() {
    ProfileLogHooks h;
    h.clock = &clock;
    h.logger = log;
    h.statistics_enabled = [this] { return stats; };
    h.can_sync = [this] { return can_sync; };
    h.profile_log_lines = [this](const std::string& p) { return lines[p]; };
    h.keep_texts = [] { return std::vector<std::string>{"10.9.0.1"}; };
    // For relay "R", P matches by node and again by tag, Q by tag only, and Z not at all.
    h.each_connection = [](const auto& visit) {
      visit("P", "R", "");
      visit("Q", "S", "R");
      visit("P", "", "R");
      visit("Z", "S", "S");
    };
    h.device_hash = [] { return "dev"; };
    h.app_version = "1.2.3";
    // Every attempt is recorded, failed ones too. The spawn hook stays empty, so reports are sent
    // inline and can be checked as soon as the call returns.
    h.send = [this](const data::ProfileLogReport& r) {
      sent.push_back(r);
      return answer;
    };
    logs = std::make_unique<ProfileLogs>(std::move(h));
    lines["P"] = {{1700000000000, "info", "dial 203.0.113.9 via 10.9.0.1"}};
    lines["Q"] = lines["P"];
  }
};

TEST(ProfileLogs, ReportsRateLimitedAndAnswered) {
  Reports r;
  r.logs->reportProfileLog("P", "connection-rejected", "");
  r.logs->reportProfileLog("P", "connection-rejected", "");
  ASSERT_EQ(r.sent.size(), 1u);
  const auto& s = r.sent[0];
  EXPECT_EQ(s.profile_id(), "P");
  EXPECT_EQ(s.trigger(), "connection-rejected");
  EXPECT_EQ(s.device_hash(), "dev");
  EXPECT_EQ(s.app_version(), "1.2.3");
  EXPECT_EQ(s.client_version(), "unknown");
  EXPECT_EQ(s.os(), "windows");
  EXPECT_EQ(s.report_id().size(), 36u);
  EXPECT_EQ(s.at(), 1700000000000);
  EXPECT_EQ(s.sent_at(), s.at());
  EXPECT_EQ(s.line_count(), 1u);
  EXPECT_FALSE(s.truncated());
  EXPECT_EQ(Gunzip(s.log_gzip()), "2023-11-14T22:13:20.000Z INFO dial <ip> via 10.9.0.1\n");

  // Server requests: each request id answered, an empty log too.
  r.logs->reportProfileLog("E", "connection-rejected", "");
  // Without a request id an empty log is not reported.
  ASSERT_EQ(r.sent.size(), 1u);
  data::ProfileLogRequest req;
  req.set_profile_id("E");
  req.set_request_id("q1");
  EXPECT_FALSE(r.logs->handleProfileLogRequest(req.SerializeAsString()));
  req.set_request_id("q2");
  // The request id is part of the rate-limit key, so q2 is due although q1 was answered at the
  // same moment.
  EXPECT_FALSE(r.logs->handleProfileLogRequest(req.SerializeAsString()));
  ASSERT_EQ(r.sent.size(), 3u);
  EXPECT_EQ(r.sent[1].request_id(), "q1");
  EXPECT_EQ(r.sent[2].request_id(), "q2");
  EXPECT_EQ(r.sent[2].trigger(), "server-request");
  EXPECT_EQ(r.sent[2].line_count(), 0u);
  EXPECT_EQ(Gunzip(r.sent[2].log_gzip()), "");
  req.set_request_id("");
  // A missing request id is ignored without an error; only a payload that does not parse returns
  // one.
  EXPECT_FALSE(r.logs->handleProfileLogRequest(req.SerializeAsString()));
  EXPECT_TRUE(r.logs->handleProfileLogRequest("\xff\xff\xff"));
  EXPECT_EQ(r.sent.size(), 3u);

  // Fifteen minutes later the same key is due again.
  r.clock.Advance(minutes(15));
  r.logs->reportProfileLog("P", "connection-rejected", "");
  EXPECT_EQ(r.sent.size(), 4u);
}

TEST(ProfileLogs, RelayProblemReportsEachProfileOnce) {
  Reports r;
  r.logs->reportRelayProblem("R", "relay-service-down");
  ASSERT_EQ(r.sent.size(), 2u);
  EXPECT_EQ(r.sent[0].profile_id(), "P");
  EXPECT_EQ(r.sent[1].profile_id(), "Q");
  EXPECT_EQ(r.sent[1].trigger(), "relay-service-down");
}

TEST(ProfileLogs, SendingFailuresAndSwitches) {
  Reports r;
  // Statistics off: neither reports nor sends.
  r.stats = false;
  r.logs->reportProfileLog("P", "connection-rejected", "");
  EXPECT_EQ(r.logs->Queue().size(), 0u);
  r.stats = true;
  // The link cannot sync: queued, sent later by the statistics tick.
  r.can_sync = false;
  // Still due, because the call made with statistics off returned before its key was recorded.
  r.logs->reportProfileLog("P", "connection-rejected", "");
  EXPECT_EQ(r.logs->Queue().size(), 1u);
  r.stats = false;
  r.can_sync = true;
  r.logs->sendProfileLogs();
  EXPECT_TRUE(r.sent.empty());
  r.stats = true;
  // A transport error keeps it queued.
  r.answer = {"dial failed", false, ""};
  r.clock.Advance(minutes(1));
  r.logs->sendProfileLogs();
  ASSERT_EQ(r.sent.size(), 1u);
  // The sending time is stamped on each attempt's copy, a minute after the report was made.
  EXPECT_EQ(r.sent[0].sent_at() - r.sent[0].at(), 60'000);
  EXPECT_EQ(r.logs->Queue().size(), 1u);
  EXPECT_EQ(r.log->Messages(Level::kDebug).back(), "profile log: send: dial failed");
  // Another sender running: this one returns.
  r.logs->Queue().sending.store(true);
  // A sender that fails to take the flag must also leave it set, since it belongs to the other
  // one.
  r.logs->sendProfileLogs();
  EXPECT_EQ(r.sent.size(), 1u);
  r.logs->Queue().sending.store(false);
  // Refused: not retried.
  r.answer = {"", false, "bad report"};
  r.logs->sendProfileLogs();
  // Any answer from the server ends the report; only a transport error keeps it for another try.
  EXPECT_EQ(r.logs->Queue().size(), 0u);
  EXPECT_EQ(r.log->Messages(Level::kDebug).back(),
            "profile log: server rejected " + r.sent[1].report_id() + ": bad report");
  EXPECT_FALSE(r.logs->Queue().sending.load());
  // Older than 30 minutes: dropped unsent.
  r.can_sync = false;
  // Q is used because P's key was taken a minute ago and is not due yet.
  r.logs->reportProfileLog("Q", "connection-rejected", "");
  r.can_sync = true;
  r.clock.Advance(minutes(31));
  r.logs->sendProfileLogs();
  EXPECT_EQ(r.sent.size(), 2u);
  EXPECT_EQ(r.logs->Queue().size(), 0u);
}

TEST(ProfileLogFuzzSeeds, Replay) {
  std::vector<std::string> seeds = {
      "",
      "\n",
      "10.9.0.1,https://a.example.com\nto 10.9.0.1 and 1.2.3.4:80 via a.example.com b.example.org",
      "::ffff:1.2.3.4\n[::1]:53 \xff\xfe fe80::1%eth0 12:34:56 1:2:3:4:5:6:7:8:9",
      ",,\n\xc3\n\xe2\x82\n\xf0\x9f\x98\n" + std::string(3000, ':') + "\n" + std::string(2000, 'a') + ".com",
      std::string("k\n") + std::string(1 << 20, 'x') + "\nlast",
  };
  // No output is compared here; the seeds feed in awkward shapes such as split UTF-8 sequences,
  // thousands of colons and a 1 MiB line.
  for (const auto& s : seeds) ProfileLogFuzzOne(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

}  // namespace
}  // namespace velkor::coordinator::profilelog
