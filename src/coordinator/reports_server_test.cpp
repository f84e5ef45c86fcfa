// Report uploads against tools/coordserver on loopback, which decodes them
// with Python's protobuf and inflates trace streams with Python's zlib:
// statistics batches and crash records.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <future>
#include <random>

#include "common/base64/base64.h"
#include "common/http/client.h"
#include "common/uuid/uuid.h"
#include "log/capture.h"
#include "common/socket/address.h"
#include "common/socket/socket.h"
#include "coordinator/coordinator.h"
#include "coordinator/reports.h"
#include "coordinator/coordserver_testing.h"
#include "coordinator/linked_testing.h"
#include "coordinator/stats/latency.h"
#include "coordinator/stats/store.h"
#include "coordinator/stats/traces.h"
#include "coordinator/testing.h"
#include "data/stats.pb.h"

namespace velkor::coordinator {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testing::CoordServer;
using testing::Linked;

// Steps on by one character after a hit, so overlapping hits count too: "aa" is found twice in
// "aaa".
size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}


// Writes the rows with the spacing of the server's JSON text, so that the result can be searched
// for in it: {{0, 1}, {2, 3}} becomes "[[0, 1], [2, 3]]".
std::string Rows(const std::vector<std::vector<int64_t>>& rows) {
  std::string s = "[";
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i) s += ", ";
    s += "[";
    for (size_t j = 0; j < rows[i].size(); ++j) s += (j ? ", " : "") + std::to_string(rows[i][j]);
    s += "]";
  }
  return s + "]";
}

// The statistics records as the server decodes them: latency summaries at
// the bucket edges and traces whose streams the server inflates.
TEST(ReportsServerTest, StatsBatchDecodesOnTheServer) {
  CoordServer server;
  ASSERT_NE(server.ws, 0);
  Linked link(server);
  ASSERT_FALSE(link.err) << link.err.Text();
  auto& store = *link.c->Parts().stats->Collector()->Store();
  // The quotes are part of the search, so the count takes the whole type name and not a longer
  // name that contains it.
  auto sent = [&] { return Occurrences(server.Control("GET", "/received"), "\"REPORT_STATS\""); };

  // The latency tables of the edge cases, then 600 plain sessions.
  std::vector<::data::StatsGameSession> sessions;
  // A session with no samples still goes through Proto, so the plain sessions below take the same
  // path as those with latencies.
  auto add_session = [&](const std::string& id, std::vector<float> samples) {
    ::data::StatsGameSession s;
    s.set_id(id);
    statistics::StatsLatency l;
    for (float v : samples) l.Add(v);
    l.Proto(s.mutable_latency());
    sessions.push_back(std::move(s));
  };
  // A sample of 0 is a lost one: three samples, one lost, and the average of 10 and 30 is 20. The
  // jitter is the step between the two that arrived, also 20.
  add_session("lat-a", {10, 0, 30});
  // The two values sit on either side of the first bucket's edge: 20.4 is counted in the first
  // bucket and 20.6 in the second.
  add_session("lat-b", {20.4f, 20.6f});
  // The same at the upper end: 1000 is counted in the thirteenth bucket, 1001 in the fourteenth
  // and last.
  add_session("lat-c", {1000, 1001});
  // With both samples lost there is nothing to average, so the server must see the two counts and
  // empty buckets but no average, percentile or jitter.
  add_session("lat-d", {0, 0});
  for (int i = 0; i < 600; ++i) add_session("s" + std::to_string(i), {});
  store.AddSessions(sessions);

  // The example trace and a seeded one, cut from a connection's slots.
  auto cut = [](charts::ConnSlots& cs, int64_t end) {
    // Both traces are cut for the same session, so the checks below tell them apart by their
    // samples alone.
    return statistics::CutTraceLocked(cs, "lat-a", end, nullptr, "c");
  };
  charts::ConnSlots example;
  // Sample times are sent as steps of 10 ms from the one before, beginning at this value. From
  // 1230, the sample at 1234 is 123 - 123 = 0 steps on and the one at 1257 is 125 - 123 = 2, which
  // gives the rows [0, 0, 40] and [2, 0, 0].
  example.trace.start = example.trace.last = 1230;
  statistics::AddTraceSample(example.trace, 1234, 0, 40);
  statistics::AddTraceSample(example.trace, 1257, 0, 0);

  // A fixed seed makes each run build the same trace, so a failure can be repeated.
  std::mt19937 rng(73);
  charts::ConnSlots seeded;
  seeded.trace.start = seeded.trace.last = 5000;
  std::vector<std::vector<int64_t>> samples, events;
  std::vector<std::string> paths;
  int64_t last = 5000, last_event = 5000;
  for (int i = 0; i < 300; ++i) {
    // The times are drawn at random and not sorted, so a sample may lie before the previous one
    // and its step may be negative. The stream has to carry that sign.
    int64_t at = 5000 + static_cast<int64_t>(rng() % 600000);
    uint32_t slot = rng() % 3;
    // About one sample in four is a lost one; the others run from 1 to 900 ms.
    uint32_t ms = rng() % 4 == 0 ? 0 : 1 + rng() % 900;
    statistics::AddTraceSample(seeded.trace, at, slot, static_cast<float>(ms));
    // The expected step is the difference of the two times after each is cut to 10 ms. A sample at
    // 5237 after the start at 5000 gives 523 - 500 = 23, and the next is measured from 5230.
    samples.push_back({at / 10 * 10 / 10 - last / 10, slot, ms});
    last = at / 10 * 10;
    // Each third sample brings an event, which makes 100 events. They have steps of their own,
    // counted from the previous event and not from the previous sample.
    if (i % 3 == 0) {
      uint32_t kind = 1 + rng() % 5;
      std::string path = "udp|10.0.0." + std::to_string(rng() % 4);
      // The event takes the transport and the address apart; substr(4) drops the leading "udp|".
      seeded.events.push_back({at, slot, static_cast<charts::SlotEventKind>(kind), "udp", path.substr(4)});
      // Events name their path by its place in a list that grows in order of first use. A path not
      // seen before gets the index paths.size(), which is then its place once it is pushed.
      size_t index = std::find(paths.begin(), paths.end(), path) - paths.begin();
      if (index == paths.size()) paths.push_back(path);
      events.push_back({at / 10 - last_event / 10, slot, kind, static_cast<int64_t>(index)});
      last_event = at / 10 * 10;
    }
  }
  // The seeded trace ends at 605000, just past the latest time a sample can have, 604999.
  store.AddTraces({cut(example, 1260), cut(seeded, 5000 + 600000)});

  // Off: nothing is sent and the records wait.
  link.c->Parts().stats->Loop().UploadStats();
  EXPECT_EQ(sent(), 0u);
  link.c->Parts().stats->SetStatisticsEnabled(true);
  link.c->Parts().stats->Loop().UploadStats();
  EXPECT_EQ(sent(), 2u);  // 500 sessions, then the other 104
  std::string got = server.Control("GET", "/received");
  // The closing quote before the colon keeps "session_id" out of the count, and the leading s
  // keeps out the four "lat-" sessions.
  EXPECT_EQ(Occurrences(got, "\"id\": \"s"), 600u);
  EXPECT_NE(got.find("\"client_version\": \"2.0.1\""), std::string::npos);
  // Since the fields are matched as one run of text, this checks their order and the absence of
  // others between them as well as their values.
  EXPECT_NE(got.find(R"("latency": {"samples": 3, "lost": 1, "avg_ms": 20.0, "min_ms": 10, "p50_ms": 20, )"
                     R"("p95_ms": 30, "max_ms": 30, "jitter_ms": 20.0, "buckets": [1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]})"),
            std::string::npos)
      << got.substr(0, 2000);
  EXPECT_NE(got.find("\"buckets\": [1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]}}, {\"id\": \"lat-c\""),
            std::string::npos);
  EXPECT_NE(got.find("\"buckets\": [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1]}}, {\"id\": \"lat-d\""),
            std::string::npos);
  EXPECT_NE(got.find(R"({"id": "lat-d", "latency": {"samples": 2, "lost": 2, "buckets": [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]}})"),
            std::string::npos);
  EXPECT_NE(got.find("{\"samples\": [[0, 0, 40], [2, 0, 0]], \"events\": []}"), std::string::npos);
  EXPECT_NE(got.find("{\"samples\": " + Rows(samples) + ", \"events\": " + Rows(events) + "}"), std::string::npos);
  // Both batches were accepted, so nothing may be left to send again.
  EXPECT_EQ(store.Pending().sessions_size(), 0);
}

// Gives each test a folder of its own with three crash records, written by hand in the form an
// earlier run would leave them. The folder name holds the process id and the test's name, so tests
// running side by side do not share records.
class CrashUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("velkor-crashup-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root);
    // The store gets this folder, a made-up process id and a crash output hook that does nothing,
    // so the test process keeps its own crash handling.
    store = std::make_unique<crashlog::Store>(crashlog::Store::Options{
        .dir = [d = root.string()] { return d; }, .pid = 4242, .set_crash_output = [](int) { return Error(); }});
    ASSERT_FALSE(store->Start("1.0", "1.0"));
    // The awkward record: a kind with the wrong case, and bytes in the error and the stack that
    // are not UTF-8. The two bytes after "b" and the line break are a valid character and must
    // survive the repair of the others.
    Put("a-1.log", "Fatal", "boom\xff\xfe", "at a\xff\xfe\xfd b\n\xc3\xa9 ok", 3min);
    Put("a-2.log", "panic", "oops", "stack two", 2min);
    Put("a-3.log", "fatal", "signal 11", "stack three", 1min);
  }
  void TearDown() override { fs::remove_all(root); }

  // Writes the header lines, an empty line and then the stack, and sets the file's time back by
  // the given age. The ages fall as the names rise, so going by age, oldest first, or by name
  // gives the same order.
  void Put(const std::string& name, const std::string& kind, const std::string& error, const std::string& stack,
           runtime::Duration age) {
    std::ofstream(root / name, std::ios::binary) << "velkor-crash 1\nkind: " << kind
                                                 << "\nversion: 0.9\nclient: 0.9.1\nstarted: 1700000000000\nerror: "
                                                 << error << "\n\n"
                                                 << stack << "\n";
    fs::last_write_time(root / name, fs::file_time_type::clock::now() - age);
  }
  size_t Files() {
    size_t n = 0;
    // Adds one for each name that starts with "a-", so anything else in the folder does not
    // disturb the counts.
    for (const auto& e : fs::directory_iterator(root)) n += e.path().filename().string().rfind("a-", 0) == 0;
    return n;
  }

  fs::path root;
  std::unique_ptr<crashlog::Store> store;
};

// Follows one set of records through a pass that breaks off and a second that finishes it. Only an
// answer may delete a record; that the server received it is not enough.
TEST_F(CrashUploadTest, AnsweredRecordsGoAndTheRestWaitsForTheNextPass) {
  CoordServer server;
  ASSERT_NE(server.ws, 0);
  Linked link(server, store.get());
  ASSERT_FALSE(link.err) << link.err.Text();

  // Statistics off: nothing sent, nothing deleted.
  link.c->Parts().stats->SendCrashReports();
  EXPECT_EQ(Files(), 3u);
  EXPECT_EQ(Occurrences(server.Control("GET", "/received"), "REPORT_CRASH"), 0u);

  link.c->Parts().stats->SetStatisticsEnabled(true);
  // The server answers two reports and drops the link on the third.
  ASSERT_EQ(server.Control("POST", "/script", R"({"REPORT_CRASH":"drop:2"})"), "{}");
  link.c->Parts().stats->SendCrashReports();
  EXPECT_EQ(Files(), 1u);
  EXPECT_TRUE(fs::exists(root / "a-3.log"));
  std::string got = server.Control("GET", "/received");
  // The third report did reach the server, yet its file stays because no answer came back.
  EXPECT_EQ(Occurrences(got, "\"REPORT_CRASH\""), 3u);
  crashlog::Crash r1{.Name = "a-1.log"}, r3{.Name = "a-3.log"};
  std::string id3 = CrashReportID("dev-1", r3);
  // The run of text goes from "arch" straight to "started_at", which shows that no kind lies
  // between them. The start time is in quotes because protobuf's JSON writes 64-bit integers as
  // strings.
  EXPECT_NE(got.find("\"report_id\": \"" + CrashReportID("dev-1", r1) + "\", \"device_hash\": \"dev-1\", "
                     "\"app_version\": \"0.9\", \"client_version\": \"0.9.1\", \"os\": \"windows\", \"arch\": \"amd64\", "
                     "\"started_at\": \"1700000000000\""),
            std::string::npos)
      << got;  // "Fatal" is CRASH_UNKNOWN: no kind
  // Each run of bad bytes has become a single "?", and the valid character is still there, in its
  // escaped form. The sender's version is that of the running client, 2.0.1, not the 0.9.1 that
  // crashed.
  EXPECT_NE(got.find("\"error\": \"boom?\", \"stack\": \"at a? b\\n\\u00e9 ok\", \"sender_version\": \"2.0.1\""),
            std::string::npos)
      << got;
  EXPECT_NE(got.find("\"kind\": \"CRASH_PANIC\""), std::string::npos);
  EXPECT_EQ(Occurrences(got, id3), 1u);

  // The link comes back; the next pass sends the third with the same id.
  ASSERT_EQ(server.Control("POST", "/script", R"({"REPORT_CRASH":"answer"})"), "{}");
  bool up = false;
  // Gives the link up to 300 waits of 50 ms, 15 s, to come back. Without a session that can sync,
  // the next pass would return before sending anything.
  for (int i = 0; i < 300 && !(up = link.c->Parts().session->CanSyncWithServer()); ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(up);
  link.c->Parts().stats->SendCrashReports();
  EXPECT_EQ(Files(), 0u);
  got = server.Control("GET", "/received");
  EXPECT_EQ(Occurrences(got, "\"REPORT_CRASH\""), 4u);
  // The id has come twice, once from each pass, so the server can see that both are the same
  // crash.
  EXPECT_EQ(Occurrences(got, id3), 2u);
}

TEST_F(CrashUploadTest, RejectionStillDeletesAndASecondPassWaitsForNothing) {
  CoordServer server;
  ASSERT_NE(server.ws, 0);
  Linked link(server, store.get());
  ASSERT_FALSE(link.err) << link.err.Text();
  link.c->Parts().stats->SetStatisticsEnabled(true);
  // Holds back the answer to the first report, which keeps the first pass busy while the second is
  // tried.
  ASSERT_EQ(server.Control("POST", "/script", R"({"REPORT_CRASH":"late:1"})"), "{}");
  auto pass = std::async(std::launch::async, [&] { link.c->Parts().stats->SendCrashReports(); });
  bool sent = false;
  for (int i = 0; i < 200 && !sent; ++i) {
    // Once the server has a report, the first pass has set its flag and finished listing the
    // folder. Only then can the file written below be missed by that pass and the call after it
    // meet a busy flag.
    sent = Occurrences(server.Control("GET", "/received"), "REPORT_CRASH") > 0;
    if (!sent) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(sent);
  // A damaged file would be deleted by any reading of the folder.
  std::ofstream(root / "junk.log") << "not a record";
  link.c->Parts().stats->SendCrashReports();
  // The file is still there, so the second call returned without looking at the folder.
  EXPECT_TRUE(fs::exists(root / "junk.log"));
  pass.wait();
  EXPECT_EQ(Files(), 0u);
  // One report for each record: the second call added none.
  EXPECT_EQ(Occurrences(server.Control("GET", "/received"), "REPORT_CRASH"), 3u);

  // A rejected record (an answer with success false) is deleted too.
  Put("a-4.log", "panic", "x", "y", 1min);
  ASSERT_EQ(server.Control("POST", "/script", R"({"REPORT_CRASH":"fail"})"), "{}");
  link.c->Parts().stats->SendCrashReports();
  EXPECT_EQ(Files(), 0u);
}

// The statistics loop's upload runs: at most ten batches a run, a refusal
// ends the run and the batch goes again with its id, the third refusal
// drops it.
TEST(ReportsServerTest, StatsUploadRuns) {
  CoordServer server;
  ASSERT_NE(server.ws, 0);
  Linked link(server);
  ASSERT_FALSE(link.err) << link.err.Text();
  auto& store = *link.c->Parts().stats->Collector()->Store();
  // Fills the store with n small traces. Only their number matters here, as a batch takes 30.
  auto traces = [&](int n) {
    std::vector<::data::StatsConnectionTrace> v(n);
    for (auto& t : v) t.set_session_id("s");
    store.AddTraces(v);
  };
  auto sent = [&] { return Occurrences(server.Control("GET", "/received"), "\"REPORT_STATS\""); };
  traces(330);  // eleven batches of 30
  link.c->Parts().stats->Loop().UploadStats();
  EXPECT_EQ(sent(), 0u);  // statistics off
  link.c->Parts().stats->SetStatisticsEnabled(true);
  link.c->Parts().stats->Loop().UploadStats();
  EXPECT_EQ(sent(), 10u);
  // Ten batches of 30 took 300 of the 330 traces, so one batch is left for the next run.
  EXPECT_EQ(store.Pending().traces_size(), 30);
  link.c->Parts().stats->Loop().UploadStats();
  EXPECT_EQ(sent(), 11u);
  EXPECT_FALSE(store.Inflight());

  // Two batches' worth: the first is refused until it is dropped, and the second shows that it
  // waits untouched meanwhile.
  traces(60);
  ASSERT_EQ(server.Control("POST", "/script", R"({"REPORT_STATS":"fail"})"), "{}");
  link.c->Parts().stats->Loop().UploadStats();
  // Only one more request, though a second batch was waiting: the refusal ended the run.
  EXPECT_EQ(sent(), 12u);
  ASSERT_TRUE(store.Inflight());
  // The id is read while the batch is held for another try, so that the tries can be counted by
  // it.
  std::string id = store.Inflight()->batch_id();
  link.c->Parts().stats->Loop().UploadStats();
  EXPECT_EQ(sent(), 13u);
  std::string got = server.Control("GET", "/received");
  // The repeat is the same batch with the same id, not a new one made from the pending traces.
  EXPECT_EQ(Occurrences(got, id), 2u);
  EXPECT_NE(got.find("\"device_hash\": \"dev-1\""), std::string::npos);
  EXPECT_NE(got.find("\"client_version\": \"2.0.1\""), std::string::npos);
  EXPECT_EQ(store.Rejects(), 2);
  link.c->Parts().stats->Loop().UploadStats();  // the third refusal drops it
  EXPECT_FALSE(store.Inflight());
  // Only the refused batch is lost. The other 30 traces are still pending, and they were not sent
  // in the run that dropped it.
  EXPECT_EQ(store.Pending().traces_size(), 30);
  ASSERT_EQ(server.Control("POST", "/script", R"({"REPORT_STATS":"answer"})"), "{}");
  link.c->Parts().stats->Loop().UploadStats();
  // Fourteen requests before this one, three of them for the dropped batch, and one now for the
  // last 30 traces.
  EXPECT_EQ(sent(), 15u);
  // Still three, so the dropped batch was not sent again once the server took reports.
  EXPECT_EQ(Occurrences(server.Control("GET", "/received"), id), 3u);
  EXPECT_EQ(store.Pending().traces_size(), 0);
}

// A relay failure report the server did not take goes again with the
// statistics loop's next tick.
TEST(ReportsServerTest, RelayFailuresGoAgainWithTheStatisticsTick) {
  CoordServer server;
  ASSERT_NE(server.ws, 0);
  Linked link(server);
  ASSERT_FALSE(link.err) << link.err.Text();
  link.c->Parts().stats->SetStatisticsEnabled(true);
  auto sent = [&] { return Occurrences(server.Control("GET", "/received"), "\"REPORT_RELAY_FAILURE\""); };
  // From here on the server answers such reports with an error, so the first try is not taken.
  ASSERT_EQ(server.Control("POST", "/script", R"({"REPORT_RELAY_FAILURE":"error:busy"})"), "{}");
  adapter::FailedRelayReport f;
  f.RelayID = "fra-1";
  f.RelayAddr = "192.0.2.1";
  f.Kind = "unreachable";
  f.Trigger = "live-traffic";
  link.c->Selection().ReportFailedRelay(f);
  // Waits for the relay health's tasks to end as well as for the request to arrive. The server
  // sees the request before the client has dealt with its answer, and a tick in between could come
  // before the report is kept for another try.
  ASSERT_TRUE(fakes::Eventually([&] { return sent() == 1 && link.c->Parts().relay_health->RunningTasks() == 0; }));
  ASSERT_EQ(server.Control("POST", "/script", R"({"REPORT_RELAY_FAILURE":"answer"})"), "{}");
  // Runs the tick by hand, so the retry does not depend on a timer.
  link.c->Parts().stats->Loop().Tick(1000);
  EXPECT_EQ(sent(), 2u);
  std::string got = server.Control("GET", "/received");
  EXPECT_EQ(Occurrences(got, "\"relay_id\": \"fra-1\""), 2u);
  link.c->Parts().stats->Loop().Tick(2000);  // taken: not sent again
  EXPECT_EQ(sent(), 2u);
}

TEST_F(CrashUploadTest, TheStatisticsTickUploads) {
  CoordServer server;
  ASSERT_NE(server.ws, 0);
  Linked link(server, store.get());
  ASSERT_FALSE(link.err) << link.err.Text();
  link.c->Parts().stats->SetStatisticsEnabled(true);
  link.c->Parts().stats->StartStatsTick(20ms);
  // An empty folder means that each record was answered, since removal follows the answer.
  EXPECT_TRUE(fakes::Eventually([&] { return Files() == 0; }));
  // Three reports for three records, although the tick may fire again while an upload is still
  // running.
  EXPECT_EQ(Occurrences(server.Control("GET", "/received"), "REPORT_CRASH"), 3u);
}

// Ticket requests as the server decodes them, the answers read back, and
// the pushes as events.
TEST(TicketsServerTest, RequestsAnswersAndPushes) {
  // Goes through the ticket operations in three steps: good requests and their payloads, answers
  // that must become errors, and pushes that must become events or nothing.
  CoordServer server;
  ASSERT_NE(server.ws, 0);
  Linked link(server);
  ASSERT_FALSE(link.err) << link.err.Text();
  std::string ticket = R"({"type":"CMD_TICKET","record":"Ticket","json":{"id":"t1","status":"open","messages":[{"id":"m1"}]}})";
  std::string answers = "{";
  for (const char* type : {"CREATE_TICKET", "GET_TICKET", "REPLY_TICKET", "REACT_TICKET_MESSAGE", "CLOSE_TICKET"}) {
    // The text starts as "{", so a size above 1 means an entry is already there and a comma is
    // due. The five types share one answer.
    answers += std::string(answers.size() > 1 ? "," : "") + "\"" + type + "\":" + ticket;
  }
  answers += R"(,"LIST_MY_TICKETS":{"type":"CMD_TICKETS_DATA","record":"TicketsDataPayload","json":)"
             R"({"tickets":[{"id":"t1"},{"id":"t2"}],"unread_count":1,"unread_messages_total":3}}})";
  ASSERT_EQ(server.Control("POST", "/answer", answers), "{}");

  // Guards the list of events, because they are delivered on other tasks while the test's own
  // thread reads it.
  std::mutex mu;
  std::vector<std::string> events;
  link.c->Messages().Listen([&](std::string_view name, const std::any& value) {
    // Other events of the coordinator reach this listener too; only the ticket ones count here.
    if (name.rfind("ticket-", 0) != 0) return;
    std::lock_guard lock(mu);
    events.push_back(std::string(name));
  });

  auto created = link.c->Support().CreateTicket("bug", "Lag", "It lags", "title", "g1");
  ASSERT_TRUE(created.Ok()) << created.Err().Text();
  EXPECT_EQ((*created)->id(), "t1");
  EXPECT_EQ((*created)->messages_size(), 1);
  auto list = link.c->Support().ListMyTickets();
  ASSERT_TRUE(list.Ok()) << list.Err().Text();
  // The counts come from the answer as they are: one unread ticket but three unread messages, so a
  // mix-up of the two would show.
  EXPECT_EQ(list->Tickets.size(), 2u);
  EXPECT_EQ(list->Unread, 1);
  EXPECT_EQ(list->UnreadMessages, 3);
  EXPECT_TRUE(link.c->Support().GetTicket("t1").Ok());
  // Asks for 20 messages before m9. The other bound is empty and must not appear in the payload.
  EXPECT_TRUE(link.c->Support().GetTicketWindow("t1", "m9", "", 20).Ok());
  // Empty reply and client ids are left out of the payload; the next call gives both, and the two
  // are compared below.
  EXPECT_TRUE(link.c->Support().ReplyTicket("t1", "more", "", "").Ok());
  EXPECT_TRUE(link.c->Support().ReplyTicket("t1", "re", "m1", "c-7").Ok());
  EXPECT_TRUE(link.c->Support().ReactTicketMessage("t1", "m1", "+1").Ok());
  EXPECT_TRUE(link.c->Support().CloseTicket("t1").Ok());
  EXPECT_FALSE(link.c->Support().SetTicketTyping("t1", true));

  std::string got;
  // The typing notice is the last request, and its return alone does not show that it has arrived.
  // Once it is in the server's list, the answered requests before it are there too.
  ASSERT_TRUE(fakes::Eventually([&] {
    got = server.Control("GET", "/received");
    return got.find("TICKET_TYPING") != std::string::npos;
  }));
  // The closing braces in these texts matter: "body": "more" followed by them shows that no reply
  // id and no client id were sent.
  for (const char* want : {
           R"("payload": {"type": "bug", "subject": "Lag", "body": "It lags", "requestable_type": "title", )"
           R"("requestable_id": "g1", "device_hash": "dev-1", "os": "windows", "arch": "amd64", )"
           R"("app_version": "1.4.0", "client_version": "2.0.1"})",
           R"("payload": {"ticket_id": "t1", "before_message_id": "m9", "limit": 20}})",
           R"("payload": {"ticket_id": "t1", "body": "more"}})",
           R"("payload": {"ticket_id": "t1", "body": "re", "reply_to_message_id": "m1", "client_id": "c-7"}})",
           R"("payload": {"ticket_id": "t1", "message_id": "m1", "emoji": "+1"}})",
           R"("payload": {"ticket_id": "t1", "typing": true}})"}) {
    EXPECT_NE(got.find(want), std::string::npos) << want << "\n" << got;
  }
  EXPECT_EQ(Occurrences(got, "\"type\": \"LIST_MY_TICKETS\""), 1u);
  // The first GET_TICKET has no window: limit 0 and no message ids at all.
  size_t get = got.find("\"type\": \"GET_TICKET\"");
  // Finds the first request of this type, the one without a window, and then the payload that
  // follows it.
  ASSERT_NE(get, std::string::npos);
  size_t payload = got.find("\"payload\": ", get);
  // The expected text is 32 characters long and runs past the closing braces, so an extra field
  // after the ticket id would fail the comparison.
  EXPECT_EQ(got.substr(payload, 32), R"("payload": {"ticket_id": "t1"}},)");

  // An answer whose ticket has no id; a failed answer.
  ASSERT_EQ(server.Control("POST", "/answer", R"({"CREATE_TICKET":{"type":"CMD_TICKET","record":"Ticket","json":{"status":"open"}}})"), "{}");
  // An answer can report success and still be of no use: a ticket without an id is turned into an
  // error.
  EXPECT_EQ(link.c->Support().CreateTicket("bug", "s", "b", std::nullopt, std::nullopt).Err().Text(),
            "create ticket: server returned empty ticket");
  ASSERT_EQ(server.Control("POST", "/script", R"({"CLOSE_TICKET":"fail"})"), "{}");
  // A refused request returns the server's own text, with nothing put in front of it.
  EXPECT_EQ(link.c->Support().CloseTicket("t1").Err().Text(), "failed");

  // Pushes: those without ids emit nothing.
  for (const char* push : {
           R"({"type":"BROADCAST_TICKET_TYPING","record":"TicketTypingUpdate","json":{"display_name":"Ann","typing":true}})",
           R"({"type":"BROADCAST_TICKET_UPDATE","record":"Ticket","json":{"status":"x"}})",
           R"({"type":"BROADCAST_TICKET_RECEIPTS","record":"TicketReceiptsPayload","json":{"unread":true}})",
           R"({"type":"BROADCAST_TICKET_TYPING","record":"TicketTypingUpdate","json":{"ticket_id":"t1","typing":true}})",
           R"({"type":"BROADCAST_TICKET_RECEIPTS","record":"TicketReceiptsPayload","json":{"ticket_id":"t1"}})",
           R"({"type":"BROADCAST_TICKET_UPDATE","record":"Ticket","json":{"id":"t1"}})"}) {
    // The first three pushes lack the ids they need and the last three have them, so exactly three
    // events are due.
    ASSERT_NE(server.Control("POST", "/push", push), "");
  }
  EXPECT_TRUE(fakes::Eventually([&] {
    std::lock_guard lock(mu);
    return events.size() == 3;
  }));
  // Three events may have come while a wrong fourth is still on its way; the short wait gives it
  // time to show up in the comparison.
  std::this_thread::sleep_for(50ms);
  std::lock_guard lock(mu);
  std::sort(events.begin(), events.end());  // each event is delivered on a task of its own
  EXPECT_EQ(events, (std::vector<std::string>{"ticket-receipts", "ticket-typing", "ticket-updated"}));
}


// The payload's "log_gzip" of the n-th profile log report the server got,
// inflated by gzip -d.
std::string ReceivedProfileLog(CoordServer& server, size_t n) {
  // Counts reports from 0. When a step fails, it returns a text in angle brackets instead of the
  // log, so the failed comparison in the test names the step.
  std::string got = server.Control("GET", "/received");
  size_t at = 0;
  for (size_t i = 0; i <= n; i++) {
    at = got.find("\"REPORT_PROFILE_LOG\"", at);
    if (at == std::string::npos) return "<no report>";
    // Moves past the hit just found, or the next search would find the same report again.
    at++;
  }
  size_t key = got.find("\"log_gzip\": \"", at);
  if (key == std::string::npos) return "<no log>";
  // Skips the 13 characters of the key, the colon, the space and the opening quote. Base64 has no
  // quotes in it, so the next one ends the value.
  key += 13;
  auto bytes = common::base64::Decode(got.substr(key, got.find('"', key) - key));
  if (!bytes) return "<bad base64>";
  fs::path file = fs::temp_directory_path() / ("velkor-profilelog-" + std::to_string(::getpid()) + ".gz");
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before gzip opens it.
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  std::string out;
  if (FILE* p = ::popen(("gzip -dc " + file.string()).c_str(), "r")) {
    char buf[4096];
    for (size_t r; (r = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, r);
    // A damaged stream can still give some output, so gzip's exit status is checked and a failure
    // is marked in the text.
    if (::pclose(p) != 0) out += "<gzip failed>";
  }
  fs::remove(file);
  return out;
}

TEST(ProfileLogServerTest, MaskedLogsReachTheServer) {
  CoordServer server;
  ASSERT_NE(server.ws, 0);
  Linked link(server);
  ASSERT_FALSE(link.err) << link.err.Text();
  // Ties the two halves together: the ended connection is remembered with this id, and the
  // captured lines are stored under it. The report starts from the profile "p1" and reaches the
  // lines through that connection.
  const uint32_t log_id = 0x7e11a001;
  link.c->Parts().trackers->Ended().Remember(common::uuid::NewV4(), log_id, "p1", "t1");
  // Mixes what must be masked with what must stay: a public address and a host name go, while the
  // port, the loopback address and the file name, which also has a dot, remain.
  log::Captures().Add(log_id, runtime::WallTime(std::chrono::seconds(1700000000)), log::Level::kInfo,
                      "dial 203.0.113.5:3074 via 127.0.0.1 for play.gamehost.com, see trace.txt");
  // The IPv6 address is replaced together with its brackets. The time of day also has colons but
  // must not be taken for an address.
  log::Captures().Add(log_id, runtime::WallTime(std::chrono::milliseconds(1700000000250)), log::Level::kWarn,
                      "peer [2001:db8::9]:3074 silent at 12:34:56");
  const std::string want =
      "2023-11-14T22:13:20.000Z INFO dial <ip>:3074 via 127.0.0.1 for <host>, see trace.txt\n"
      "2023-11-14T22:13:20.250Z WARN peer <ip>:3074 silent at 12:34:56\n";

  // Statistics off: nothing is made.
  link.c->Parts().profile_logs->reportProfileLog("p1", "connection-rejected", "");
  EXPECT_EQ(link.c->Parts().profile_logs->Queue().size(), 0u);
  link.c->Parts().stats->SetStatisticsEnabled(true);
  link.c->Parts().profile_logs->reportProfileLog("p1", "connection-rejected", "");
  // Waits for the queue to empty as well as for the report to arrive, so that nothing of the first
  // report is left when the second is asked for.
  ASSERT_TRUE(fakes::Eventually([&] {
    return Occurrences(server.Control("GET", "/received"), "\"REPORT_PROFILE_LOG\"") == 1 &&
           link.c->Parts().profile_logs->Queue().size() == 0;
  }));
  std::string got = server.Control("GET", "/received");
  EXPECT_NE(got.find("\"trigger\": \"connection-rejected\""), std::string::npos);
  EXPECT_NE(got.find("\"line_count\": 2"), std::string::npos);
  EXPECT_NE(got.find("\"device_hash\": \"dev-1\""), std::string::npos);
  EXPECT_EQ(ReceivedProfileLog(server, 0), want);

  // The server asks: answered with its request id.
  ASSERT_NE(server.Control("POST", "/push",
                           R"({"type":"CMD_PROFILE_LOG_REQUEST","raw":"\n\u0002q1\u0012\u0002p1"})"),
            "");
  ASSERT_TRUE(fakes::Eventually(
      [&] { return Occurrences(server.Control("GET", "/received"), "\"REPORT_PROFILE_LOG\"") == 2; }));
  EXPECT_NE(server.Control("GET", "/received").find("\"request_id\": \"q1\""), std::string::npos);
  // The same text as before: sending the first report did not use up the captured lines.
  EXPECT_EQ(ReceivedProfileLog(server, 1), want);
}

}  // namespace
}  // namespace velkor::coordinator
