/*
 * Drives StatsLoop through a fake clock and scripted hooks, with a real store and collector behind
 * it. Each test builds a Fixture, feeds records or joined trackers in, calls a loop method
 * directly and then reads the recorded calls, sent batches, asks and logs. The tests call Tick,
 * UploadStats and the rating methods on their own thread, so the order of results is fixed; the
 * close test alone starts the loop's task. Two tests write a real file under the temp folder,
 * reopen it with StatsStore::Open to see what a next run would find, and delete the folder at the
 * end.
 */
#include "coordinator/stats/loop.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>

#include "coordinator/stats/testing.h"
#include "data/stats.pb.h"

namespace velkor::coordinator::statistics {
namespace {

using testing::Conn;

// The hooks capture this, so a Fixture has to stay where it was built and is not copied or moved.
// With no script it takes the favourable path: the link is up, each batch is accepted and each
// draw is 0.0. A test queues replies or draws just for the steps that should go otherwise.
struct Fixture {
  // Declared first so that it outlives loop, which keeps a reference to it. Time moves only when a
  // test advances it.
  runtime::FakeClock clock{runtime::MonoTime(std::chrono::hours(1)),
                           runtime::WallTime(std::chrono::milliseconds(testing::kHour10))};
  std::shared_ptr<StatsStore> store;
  std::shared_ptr<StatsCollector> c;
  std::unique_ptr<StatsLoop> loop;
  bool sync = true;
  std::deque<StatsReply> replies;  // scripted; accepted when empty
  std::vector<std::string> sent;   // batch ids
  std::vector<std::pair<std::string, adapter::StatsRatingRequest>> asks;
  std::vector<std::string> logs;
  std::vector<std::string> calls;
  std::deque<double> draws;

  // An empty path gives a store held in memory alone; tests of the file pass a real one.
  explicit Fixture(std::string path = "") {
    store = StatsStore::Open(std::move(path));
    c = testing::NewCollector(store);
    StatsLoopHooks h;
    h.clock = &clock;
    h.refresh_adapters = [this] { calls.push_back("refresh"); };
    h.flush_traces = [this](int64_t, bool force) { calls.push_back(force ? "flush final" : "flush"); };
    h.send_reports = [this] { calls.push_back("reports"); };
    h.can_sync = [this] { return sync; };
    // Checks on each send that the batch was stamped and went through fill, then answers with the
    // next scripted reply. The id is recorded before the reply is chosen, so refused and timed-out
    // sends count in sent too.
    h.send_batch = [this](const data::StatsReportPayload& b) {
      sent.push_back(b.batch_id());
      EXPECT_GT(b.sent_at(), 0);
      EXPECT_EQ(b.os(), "windows");
      // Members in order: no error, answered, success, no refusal text.
      if (replies.empty()) return StatsReply{{}, true, true, ""};
      StatsReply r = replies.front();
      replies.pop_front();
      return r;
    };
    h.fill = [](data::StatsReportPayload& b) {
      b.set_os("windows");
      b.set_arch("amd64");
    };
    // The any_cast throws when an event carries another type, so a wrong payload fails the test
    // instead of passing unnoticed.
    h.emit = [this](std::string_view event, std::any v) {
      asks.emplace_back(std::string(event), std::any_cast<adapter::StatsRatingRequest>(v));
    };
    h.log = [this](bool error, const std::string& text) { logs.push_back((error ? "E " : "D ") + text); };
    // 0.0 is the lowest possible draw and lets an ask through, so a test without scripted draws
    // depends on the other conditions alone.
    h.draw = [this] {
      if (draws.empty()) return 0.0;
      double d = draws.front();
      draws.pop_front();
      return d;
    };
    loop = std::make_unique<StatsLoop>(c, std::move(h));
  }
  // Unix milliseconds, the unit Tick and the store's stamps use.
  int64_t Now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.Wall().time_since_epoch()).count();
  }
};

// Sessions with nothing but distinct ids, s0 to s(n-1), enough to fill batches by count.
std::vector<data::StatsGameSession> ManySessions(int n) {
  std::vector<data::StatsGameSession> v(n);
  for (int i = 0; i < n; ++i) v[i].set_id("s" + std::to_string(i));
  return v;
}

// Follows one batch id through two runs and the refusal count. 330 traces at 30 a batch need
// eleven sends, so the first run stops at kBatchesPerRun = 10 and leaves 30 for the second.
TEST(StatsLoop, TenBatchesARunAndRefusals) {
  Fixture f;
  std::vector<data::StatsConnectionTrace> traces(330);  // eleven batches of 30
  for (auto& t : traces) t.set_session_id("s");
  f.store->AddTraces(traces);
  f.loop->UploadStats();
  EXPECT_EQ(f.sent.size(), 10u);
  EXPECT_EQ(f.store->Pending().traces_size(), 30);
  f.loop->UploadStats();
  EXPECT_EQ(f.sent.size(), 11u);
  EXPECT_EQ(f.store->Pending().traces_size(), 0);

  // A refusal stops the run; the next run resends the same batch; the
  // third refusal drops it.
  f.store->AddSessions(ManySessions(1000));
  // Of the 1000 sessions 500 are now in the refused batch and 500 still pending. Later replies act
  // on that same batch until it is dropped.
  f.replies = {{{}, true, false, "bad"}};
  f.loop->UploadStats();
  ASSERT_EQ(f.sent.size(), 12u);
  EXPECT_EQ(f.logs.back(), "E stats: server rejected batch " + f.sent.back() + ": bad");
  f.replies = {{{}, true, false, "bad"}};
  f.loop->UploadStats();
  ASSERT_EQ(f.sent.size(), 13u);
  EXPECT_EQ(f.sent[12], f.sent[11]);
  // A timeout brings no verdict from the server, so it keeps the batch without adding to the two
  // refusals so far. If it counted, the batch would already be gone here and Inflight would be
  // null.
  f.replies = {{common::exceptions::New("timed out"), false, false, ""}};
  f.loop->UploadStats();
  EXPECT_EQ(f.sent[13], f.sent[11]);
  EXPECT_EQ(f.logs.back(), "D stats: upload: timed out");
  EXPECT_TRUE(f.store->Inflight());
  f.replies = {{{}, true, false, "bad"}};
  f.loop->UploadStats();  // third refusal: dropped; the run stops
  EXPECT_EQ(f.sent.size(), 15u);
  EXPECT_FALSE(f.store->Inflight());
  // The dropped batch took its 500 sessions with it; the other 500 were not touched.
  EXPECT_EQ(f.store->Pending().sessions_size(), 500);
  f.loop->UploadStats();
  // A new id shows that this is a fresh batch. It is the 16th send, the count that must still hold
  // after the link is turned off below.
  EXPECT_NE(f.sent.back(), f.sent[11]);
  EXPECT_EQ(f.store->Pending().sessions_size(), 0);

  // Without a link or with statistics off nothing is sent.
  f.store->AddSessions(ManySessions(1));
  f.sync = false;
  f.loop->UploadStats();
  EXPECT_EQ(f.sent.size(), 16u);
}

// Walks one file through saving, statistics off and statistics on again, reopening it from disk at
// each stage.
TEST(StatsLoop, TickOrderSavesAndUploads) {
  // The process id keeps test processes running at the same time out of each other's folder.
  std::string dir = std::filesystem::temp_directory_path() / ("stats-loop-" + std::to_string(getpid()));
  std::string path = dir + "/stats.json";
  {
    // The inner scope destroys the loop and the store before the folder is removed.
    Fixture f(path);
    f.c->TrackerJoined({}, f.Now(), Conn("p1"));
    f.loop->Tick(f.Now());
    EXPECT_EQ(f.calls, (std::vector<std::string>{"refresh", "flush", "reports"}));
    EXPECT_TRUE(std::filesystem::exists(path));  // the first tick saves
    EXPECT_EQ(f.store->OpenCount(), 1u);
    // Statistics off: the file is removed; the next save brings it back
    // with the rating-ask stamps and no record.
    f.c->SetEnabled(false);
    EXPECT_FALSE(std::filesystem::exists(path));
    // A gap of 0 cannot refuse. Taking the stamp also marks the store dirty, without which Save
    // writes nothing.
    f.store->TakeRatingAsk(f.Now(), 0);
    // 61 s is just past kSaveEveryMs (60000), so the next tick is due to save.
    f.clock.Advance(std::chrono::seconds(61));
    f.loop->Tick(f.Now());
    ASSERT_TRUE(std::filesystem::exists(path));
    {
      auto onDisk = StatsStore::Open(path);
      EXPECT_GT(onDisk->LastRatingAsk(), 0);
      // Zero bytes means that no list holds a record and no other field is set.
      EXPECT_EQ(onDisk->Pending().ByteSizeLong(), 0u);
      EXPECT_FALSE(onDisk->Inflight());
    }
    // A rating sent while usage data is off is not kept, and not an error.
    EXPECT_FALSE(f.loop->RateSession("x", 5, {}, ""));
    EXPECT_EQ(f.store->Pending().ratings_size(), 0);
    EXPECT_EQ(f.loop->RateProfileSession("p1", 5, {}, "").Text(), "usage data is off");
    EXPECT_FALSE(f.loop->HasRateableSession("p1"));
    f.c->SetEnabled(true);
    EXPECT_FALSE(f.loop->SaveStats(f.Now()));
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_GT(StatsStore::Open(path)->LastRatingAsk(), 0);
  }
  std::filesystem::remove_all(dir);
}

// sync stays true here, so the empty sent list shows that Close itself does not upload, not that
// the link was down.
TEST(StatsLoop, CloseEndsSessionsAndSavesWithoutOpen) {
  std::string dir = std::filesystem::temp_directory_path() / ("stats-close-" + std::to_string(getpid()));
  std::string path = dir + "/stats.json";
  {
    Fixture f(path);
    f.c->TrackerJoined({}, f.Now(), Conn("p1"));
    f.loop->Start(runtime::Background());
    f.loop->Close();
    EXPECT_EQ(f.calls.back(), "flush final");
    // Opened while the fixture is still alive, so the file read is the one Close wrote.
    auto again = StatsStore::Open(path);
    auto p = again->Pending();
    ASSERT_EQ(p.sessions_size(), 1);
    EXPECT_EQ(p.sessions(0).end(), data::STATS_SESSION_END_APP_QUIT);
    EXPECT_FALSE(again->Dirty());  // no open sessions on file: no crash records
    EXPECT_TRUE(f.sent.empty());
  }
  std::filesystem::remove_all(dir);
}

TEST(StatsLoop, EndOfSessionAsks) {
  Fixture f;
  // Builds a finished session of the given length in ms, running from 1000 to 1000 + length.
  auto ended = [&](int64_t length, data::StatsSessionEnd end, const std::string& id = "s") {
    data::StatsGameSession s;
    s.set_id(id);
    s.set_title_id("t");
    s.set_profile_id("p");
    s.set_started_at(1000);
    s.set_ended_at(1000 + length);
    s.set_end(end);
    return s;
  };
  // One millisecond short of 20 minutes (1200000) is too short, and a session ended by quitting is
  // not asked about whatever its length. The default draw of 0.0 rules out chance as the cause.
  f.loop->MaybeAskRating(ended(1199999, data::STATS_SESSION_END_IDLE));
  f.loop->MaybeAskRating(ended(1200000, data::STATS_SESSION_END_APP_QUIT));
  EXPECT_TRUE(f.asks.empty());
  // A draw of 0.25 is already too high. That failed draw must not use up the 7-day stamp, or the
  // next call could not ask.
  f.draws = {0.25};
  f.loop->MaybeAskRating(ended(1200000, data::STATS_SESSION_END_IDLE));
  EXPECT_TRUE(f.asks.empty());
  f.loop->MaybeAskRating(ended(1200000, data::STATS_SESSION_END_USER_STOPPED));
  ASSERT_EQ(f.asks.size(), 1u);
  EXPECT_EQ(f.asks[0].first, "stats-rate-session");
  EXPECT_EQ(f.asks[0].second.DurationMs, 1200000);
  EXPECT_EQ(f.asks[0].second.TitleID, "t");
  // The 7-day stamp lets one through.
  f.loop->MaybeAskRating(ended(1300000, data::STATS_SESSION_END_IDLE, "s2"));
  EXPECT_EQ(f.asks.size(), 1u);
  // A live-asked session is not asked again, and its mark goes.
  f.c->MarkLiveAsked("s3");
  // The stamp would hold this ask back anyway, so the check is on the mark: TakeLiveAsked returns
  // false because the call has already consumed it.
  f.loop->MaybeAskRating(ended(1300000, data::STATS_SESSION_END_IDLE, "s3"));
  EXPECT_FALSE(f.c->TakeLiveAsked("s3"));
}

TEST(StatsLoop, LiveAskAndRatings) {
  Fixture f;
  int64_t t0 = f.Now();
  f.c->TrackerJoined({}, t0, Conn("old", 0, "t1"));
  f.c->TrackerJoined({}, t0 + 1000, Conn("young", 0, "t2"));
  // The older session is 599 s old, still too young for a live ask; at 700 s below it is old
  // enough.
  f.loop->MaybeAskLiveRating(t0 + 599000);
  EXPECT_TRUE(f.asks.empty());
  // Fails the draw once. The repeat at the same time draws 0.0 and asks, so a lost draw leaves the
  // live stamps alone.
  f.draws = {0.1};
  f.loop->MaybeAskLiveRating(t0 + 700000);
  EXPECT_TRUE(f.asks.empty());
  f.loop->MaybeAskLiveRating(t0 + 700000);
  ASSERT_EQ(f.asks.size(), 1u);
  EXPECT_EQ(f.asks[0].first, "stats-rate-live");
  // At this time "old" has run 700000 ms and "young" 699000 ms; the ask goes to the longer one.
  EXPECT_EQ(f.asks[0].second.ProfileID, "old");
  EXPECT_EQ(f.asks[0].second.DurationMs, 700000);

  EXPECT_EQ(f.loop->AddRating("", 3, {}, "", false).Text(), "rating needs a session and 1-5 stars");
  EXPECT_EQ(f.loop->AddRating("s", 0, {}, "", false).Text(), "rating needs a session and 1-5 stars");
  EXPECT_EQ(f.loop->AddRating("s", 6, {}, "", false).Text(), "rating needs a session and 1-5 stars");
  EXPECT_EQ(f.store->Pending().ratings_size(), 0);
  // Spaces are stripped before the cut to 500. Cutting first would let the two leading spaces use
  // up part of the limit and leave 498 letters.
  EXPECT_FALSE(f.loop->RateSession("s", 4, {"lag"}, "  " + std::string(600, 'x') + " "));
  auto p = f.store->Pending();
  ASSERT_EQ(p.ratings_size(), 1);
  EXPECT_EQ(p.ratings(0).comment(), std::string(500, 'x'));
  EXPECT_FALSE(p.ratings(0).manual());
  EXPECT_EQ(p.ratings(0).reasons(0), "lag");

  EXPECT_EQ(f.loop->RateProfileSession("nobody", 4, {}, "").Text(), "no session to rate yet");
  EXPECT_TRUE(f.loop->HasRateableSession("young"));
  EXPECT_FALSE(f.loop->RateProfileSession("young", 5, {}, "fine"));
  p = f.store->Pending();
  ASSERT_EQ(p.ratings_size(), 2);
  // RateProfileSession finds the session itself and marks the rating manual, unlike RateSession
  // above, which is given the id.
  EXPECT_TRUE(p.ratings(1).manual());
  EXPECT_EQ(p.ratings(1).session_id(), f.c->RateableSession("young", f.Now()));
  // The manual rating blocks end-of-session asks for 7 days.
  EXPECT_FALSE(f.store->TakeRatingAsk(f.Now() + 1000, 7 * 86400000LL));
}

}  // namespace
}  // namespace velkor::coordinator::statistics
