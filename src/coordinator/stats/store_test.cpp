/*
 * Drives a statistics store through its life: records are added, a batch is taken and answered,
 * the state is saved and a second store is opened on the same file. Tests compare the protobuf
 * view and, for the format, the whole text of the JSON file. Those that need no disk open the
 * store with an empty path; the rest use a private temp folder that goes away at scope end. Small
 * builders make the sessions, intervals and base64 text that both sides of a comparison share. The
 * last test hands fixed inputs to the fuzz entry point, which lives in another source file.
 */
#include "coordinator/stats/store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/base64/base64.h"
#include "data/stats.pb.h"

// Declared by hand because the fuzz target has no header; the signature must match the definition
// there or the test binary does not link.
int StatsStoreFuzzOne(const uint8_t* bytes, size_t size);

namespace velkor::coordinator::statistics {
namespace {

namespace fs = std::filesystem;

// A private folder for one test, removed with its contents when the test returns, also after a
// failed ASSERT.
struct TempDir {
  fs::path dir;
  TempDir() {
    char tmpl[] = "/tmp/stats-store-XXXXXX";
    // mkdtemp writes the final name over the X's, so the template has to be a writable array and
    // not a literal.
    dir = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(dir); }
  // The "velkor" folder is not created here, so a first Save in a test also has to make the parent
  // folder.
  std::string File() const { return (dir / "velkor" / "stats.json").string(); }
};

// A missing file reads as an empty string. Binary mode keeps the bytes as they are for exact
// comparison.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The folder is made first because a stream does not create one. The temporary stream closes at
// the end of the statement, so the text is on file before a store opens it.
void Write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Gives the text the store is expected to write for a message, so the format test need not hold
// literal base64.
std::string B64(const google::protobuf::Message& m) {
  std::string raw = m.SerializeAsString();
  return common::base64::Encode({reinterpret_cast<const uint8_t*>(raw.data()), raw.size()});
}

// No end is set, so an end seen later in a test was put there by the store.
data::StatsGameSession Session(const std::string& id) {
  data::StatsGameSession s;
  s.set_id(id);
  s.set_started_at(1000);
  return s;
}

// The ids run on from the given number: Sessions(2, 500) gives s500 and s501. Callers that add
// more than once pass different starts to keep ids distinct.
std::vector<data::StatsGameSession> Sessions(int n, int from = 0) {
  std::vector<data::StatsGameSession> v;
  for (int i = 0; i < n; ++i) v.push_back(Session("s" + std::to_string(from + i)));
  return v;
}

// The bounds are not checked, so tests can also build intervals the store must refuse.
data::StatsSessionInterval Interval(const std::string& session, int64_t from, int64_t to) {
  data::StatsSessionInterval iv;
  iv.set_session_id(session);
  iv.set_started_at(from);
  iv.set_ended_at(to);
  return iv;
}

// The 24 hour stamps of a store that never took a live ask; they are written even when all are
// zero.
const std::string kHours24 = "[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]";

// Without a path Save reports no error, yet the store stays dirty because nothing was written.
TEST(StatsStore, InMemoryWithoutPath) {
  auto s = StatsStore::Open("");
  s->AddSessions(Sessions(1));
  EXPECT_FALSE(s->Save());
  EXPECT_TRUE(s->Dirty());
  s->Clear();
  EXPECT_EQ(s->Pending().sessions_size(), 0);
}

TEST(StatsStore, FileFormatAndRoundTrip) {
  TempDir t;
  auto s = StatsStore::Open(t.File());
  EXPECT_FALSE(s->Save());  // nothing changed: no file
  EXPECT_FALSE(fs::exists(t.File()));
  EXPECT_TRUE(s->TakeRatingAsk(5, 0));
  ASSERT_FALSE(s->Save());
  // The whole text is compared, so key order and the absence of empty parts such as "pending"
  // belong to the format.
  EXPECT_EQ(Read(t.File()), "{\"last_rating_ask\":5,\"live_ask_hours\":" + kHours24 + "}");
  EXPECT_FALSE(s->Dirty());
  // Mode 0600: the owner reads and writes, nobody else has access.
  EXPECT_EQ(fs::status(t.File()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  s->AddSessions(Sessions(3));
  s->SetOpen({Session("open1")});
  // Moves the three sessions into flight. The interval added below comes after this, so it stays
  // in "pending" and the two parts of the file differ.
  auto b = s->Batch([](data::StatsReportPayload& p) { p.set_os("windows"); }, 77);
  ASSERT_TRUE(b);
  // A refusal keeps the batch and counts one, which the file shows as "rejects":1.
  s->Sent(b->batch_id(), false);
  s->AddIntervals({Interval("s0", 1, 2)});
  ASSERT_FALSE(s->Save());
  std::string text = Read(t.File());
  data::StatsReportPayload pending, open;
  pending.add_intervals()->CopyFrom(Interval("s0", 1, 2));
  open.add_sessions()->CopyFrom(Session("open1"));
  EXPECT_EQ(text, "{\"pending\":\"" + B64(pending) + "\",\"inflight\":\"" + B64(*s->Inflight()) +
                      "\",\"rejects\":1,\"open\":\"" + B64(open) + "\",\"last_rating_ask\":5,\"live_ask_hours\":" +
                      kHours24 + "}");
  EXPECT_EQ(s->Inflight()->sent_at(), 77);

  // Reopened: the open session comes back as a crash, the batch in flight
  // with its refusals.
  auto again = StatsStore::Open(t.File());
  // Opening turned the open session into a pending one, a change the file does not hold yet.
  EXPECT_TRUE(again->Dirty());
  auto p = again->Pending();
  ASSERT_EQ(p.sessions_size(), 1);
  EXPECT_EQ(p.sessions(0).id(), "open1");
  EXPECT_EQ(p.sessions(0).end(), data::STATS_SESSION_END_APP_CRASH);
  EXPECT_EQ(p.intervals_size(), 1);
  ASSERT_TRUE(again->Inflight());
  EXPECT_EQ(again->Inflight()->batch_id(), b->batch_id());
  EXPECT_EQ(again->Inflight()->sessions_size(), 3);
  EXPECT_EQ(again->Rejects(), 1);
  EXPECT_EQ(again->OpenCount(), 0u);
  EXPECT_EQ(again->LastRatingAsk(), 5);
  ASSERT_FALSE(again->Save());
  // Once saved, the "open" part is gone, so another start would not report the same crash again.
  EXPECT_EQ(Read(t.File()).find("\"open\""), std::string::npos);
}

// A part that can't be read is dropped by itself. In the "bad base64" row "pending" is lost, yet
// the two sessions of "open" still arrive as pending.
TEST(StatsStore, BadFilesGiveAnEmptyStore) {
  TempDir t;
  // Has a session but no batch id. Such a batch is dropped from flight together with its count,
  // hence Rejects() is 0 although the file says 2.
  data::StatsReportPayload idless;
  idless.add_sessions()->set_id("x");
  data::StatsReportPayload two;
  two.add_sessions()->set_id("a");
  two.add_sessions()->set_id("b");
  struct Case {
    const char* name;
    std::string text;
    int sessions;
    bool inflight;
  } cases[] = {
      {"empty", "", 0, false},
      {"not json", "{\"pending\":", 0, false},
      {"wrong type", "{\"rejects\":\"x\"}", 0, false},
      {"bad base64", "{\"pending\":\"!!!\",\"open\":\"" + B64(two) + "\"}", 2, false},
      {"not protobuf", "{\"pending\":\"" + std::string("/////w==") + "\"}", 0, false},
      {"id-less in flight", "{\"inflight\":\"" + B64(idless) + "\",\"rejects\":2}", 0, false},
      {"unknown keys", "{\"other\":[1,2],\"pending\":\"" + B64(two) + "\"}", 2, false},
  };
  for (const auto& c : cases) {
    Write(t.File(), c.text);
    auto s = StatsStore::Open(t.File());
    EXPECT_EQ(s->Pending().sessions_size(), c.sessions) << c.name;
    EXPECT_EQ(static_cast<bool>(s->Inflight()), c.inflight) << c.name;
    EXPECT_EQ(s->Rejects(), 0) << c.name;
  }
  // The id-less batch is not used: the next batch is made afresh.
  Write(t.File(), "{\"inflight\":\"" + B64(idless) + "\",\"pending\":\"" + B64(two) + "\"}");
  auto s = StatsStore::Open(t.File());
  auto b = s->Batch({});
  ASSERT_TRUE(b);
  // The length of a UUID as text: 32 digits and 4 hyphens.
  EXPECT_EQ(b->batch_id().size(), 36u);
  EXPECT_EQ(b->sessions_size(), 2);
}

// A short array fills the hours from the front and leaves zeros; a long one is cut at 24. With
// values i + 1 the last hour kept, index 23, holds 24, and the key after the long array is still
// read.
TEST(StatsStore, LiveAskHoursOfAnyLength) {
  TempDir t;
  Write(t.File(), "{\"live_ask_hours\":[1,2,3]}");
  auto a = StatsStore::Open(t.File())->LiveAskHours();
  EXPECT_EQ(a[0], 1);
  EXPECT_EQ(a[2], 3);
  EXPECT_EQ(a[3], 0);
  std::string many = "[";
  for (int i = 0; i < 30; ++i) many += std::to_string(i + 1) + (i < 29 ? "," : "]");
  Write(t.File(), "{\"live_ask_hours\":" + many + ",\"last_live_ask\":9}");
  auto s = StatsStore::Open(t.File());
  EXPECT_EQ(s->LiveAskHours()[23], 24);
  EXPECT_EQ(s->LastLiveAsk(), 9);
}

// Pending sessions are capped at 2000 with the oldest dropped: of s0 to s2000, s0 goes. A batch
// takes at most 500 from the front, so 1200 leave 700.
TEST(StatsStore, CapsAndBatches) {
  auto s = StatsStore::Open("");
  s->AddSessions(Sessions(2001));
  auto p = s->Pending();
  ASSERT_EQ(p.sessions_size(), 2000);
  EXPECT_EQ(p.sessions(0).id(), "s1");

  auto q = StatsStore::Open("");
  q->AddSessions(Sessions(1200));
  int fills = 0;
  auto fill = [&](data::StatsReportPayload& b) {
    ++fills;
    b.set_device_hash("d");
  };
  auto b = q->Batch(fill);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->sessions_size(), 500);
  EXPECT_EQ(b->sessions(0).id(), "s0");
  EXPECT_EQ(q->Pending().sessions_size(), 700);
  // While a batch is in flight the same one is returned with a new send time, and the fill
  // function is not run again.
  auto same = q->Batch(fill, 9);
  EXPECT_EQ(same->batch_id(), b->batch_id());
  EXPECT_EQ(same->sent_at(), 9);
  EXPECT_EQ(fills, 1);
  q->Sent("another", true);  // not in flight: nothing
  EXPECT_TRUE(q->Inflight());
  q->Sent(b->batch_id(), true);
  EXPECT_FALSE(q->Inflight());
  auto next = q->Batch(fill);
  EXPECT_NE(next->batch_id(), b->batch_id());
  EXPECT_EQ(next->sessions(0).id(), "s500");
  // Three refusals drop a batch.
  for (int i = 1; i <= 3; ++i) {
    q->Sent(next->batch_id(), false);
    // The count goes 1, 2 and then 0, since the third refusal drops the batch and resets it.
    EXPECT_EQ(q->Rejects(), i % 3);
    EXPECT_EQ(static_cast<bool>(q->Inflight()), i < 3);
  }
  // 700 less the dropped 500: a dropped batch does not return to pending.
  EXPECT_EQ(q->Pending().sessions_size(), 200);
}

// Bad intervals are accepted by AddIntervals and sorted out by Batch. These three fail on a start
// of 0, an empty session id and a length of zero.
TEST(StatsStore, IntervalsCheckedWhenBatched) {
  auto s = StatsStore::Open("");
  s->AddIntervals({Interval("a", 0, 10), Interval("", 1, 10), Interval("b", 10, 10)});
  EXPECT_FALSE(s->Save());
  // With nothing valid left there is no batch, but the bad intervals are removed from pending all
  // the same.
  EXPECT_FALSE(s->Batch({}));
  EXPECT_EQ(s->Pending().intervals_size(), 0);
  EXPECT_TRUE(s->Dirty());
  auto iv = Interval("a", 1, 10);
  iv.set_lag_fixes(1);
  iv.set_lag_fixes_ok(2);
  iv.set_lag_fixes_failed(1);
  s->AddIntervals({iv, Interval("", 1, 10)});
  auto b = s->Batch({});
  ASSERT_TRUE(b);
  ASSERT_EQ(b->intervals_size(), 1);
  // The total was 1, below its parts, so it is raised to their sum: 2 + 1 = 3.
  EXPECT_EQ(b->intervals(0).lag_fixes(), 3u);
}

TEST(StatsStore, FailedRenameKeepsDirty) {
  TempDir t;
  auto s = StatsStore::Open(t.File());
  s->AddSessions(Sessions(1));
  // A non-empty folder in the file's place: the rename fails.
  fs::create_directories(fs::path(t.File()) / "x");
  // A true value is an error here. The store must stay dirty after it, or the retry below would
  // write nothing.
  EXPECT_TRUE(s->Save());
  EXPECT_TRUE(s->Dirty());
  EXPECT_FALSE(fs::exists(t.File() + ".tmp"));
  fs::remove_all(t.File());
  EXPECT_FALSE(s->Save());
  EXPECT_FALSE(s->Dirty());
  EXPECT_EQ(StatsStore::Open(t.File())->Pending().sessions_size(), 1);
}

// Clear drops the records and deletes the file, but the ask stamps live on in memory, so clearing
// does not allow an earlier rating ask.
TEST(StatsStore, ClearRemovesTheFileAndKeepsTheStamps) {
  TempDir t;
  auto s = StatsStore::Open(t.File());
  s->AddSessions(Sessions(1));
  ASSERT_TRUE(s->TakeRatingAsk(1000, 0));
  ASSERT_FALSE(s->Save());
  s->Clear();
  EXPECT_FALSE(fs::exists(t.File()));
  EXPECT_FALSE(s->Save());  // nothing changed since the clear
  EXPECT_FALSE(fs::exists(t.File()));
  // The next change brings the file back with the stamps alone.
  s->SetOpen({});
  EXPECT_FALSE(s->Save());
  EXPECT_EQ(Read(t.File()), "{\"last_rating_ask\":1000,\"live_ask_hours\":" + kHours24 + "}");
}

// A plain ask is measured against the last one: 60000 ms is under a week and is refused without
// moving the stamp, while a gap of 0 lets it pass.
TEST(StatsStore, RatingAskStamps) {
  auto s = StatsStore::Open("");
  constexpr int64_t day = 86400000, week = 7 * day;
  EXPECT_TRUE(s->TakeRatingAsk(1000000, week));
  EXPECT_FALSE(s->TakeRatingAsk(1060000, week));
  EXPECT_EQ(s->LastRatingAsk(), 1000000);
  EXPECT_TRUE(s->TakeRatingAsk(1060000, 0));

  setenv("TZ", "IRST-3:30", 1);  // UTC+3:30 without a zone file
  // The C library picks up the changed variable here; POSIX counts offsets west of UTC as
  // positive, hence the minus sign for an eastern zone.
  tzset();
  // 2026-03-01 20:10 in Tehran (UTC+3:30) is 16:40 UTC.
  const int64_t at2010 = 1772383200000;
  auto live = StatsStore::Open("");
  EXPECT_TRUE(live->TakeLiveRatingAsk(at2010, 4 * 3600000, week));
  // 21:10 is an hour with no stamp, so this refusal comes from the 4 hour gap alone.
  EXPECT_FALSE(live->TakeLiveRatingAsk(at2010 + 3600000, 4 * 3600000, week));  // within 4 h
  // Six days and 40 minutes on is 20:50 local. The 4 hours have passed, but hour 20 was used less
  // than a week ago.
  int64_t sixDays2050 = at2010 + 6 * day + 40 * 60000;
  EXPECT_FALSE(live->TakeLiveRatingAsk(sixDays2050, 4 * 3600000, week));  // same local hour
  EXPECT_EQ(live->LastLiveAsk(), at2010);
  EXPECT_TRUE(live->TakeLiveRatingAsk(sixDays2050 + 20 * 60000, 4 * 3600000, week));  // 21:10
  auto hours = live->LiveAskHours();
  EXPECT_EQ(hours[20], at2010);
  EXPECT_EQ(hours[21], sixDays2050 + 20 * 60000);
  // The variable belongs to the whole process, so it is removed before other tests run.
  unsetenv("TZ");
  tzset();
}

// Four threads add 25 sessions each under ids that never meet (0 to 24, 100 to 124 and so on), so
// the file must end with exactly 100, well under the cap.
TEST(StatsStore, SavesAreSerialised) {
  TempDir t;
  auto s = StatsStore::Open(t.File());
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 25; ++k) {
        s->AddSessions(Sessions(1, i * 100 + k));
        EXPECT_FALSE(s->Save());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(s->Save());
  EXPECT_EQ(StatsStore::Open(t.File())->Pending().sessions_size(), 100);
}

// The child saves 200 more sessions a round until it is killed at an arbitrary moment. Whatever
// file is left must come from one finished save, so its count is a multiple of 200 up to the cap
// of 2000.
TEST(StatsStore, KilledMidSaveLeavesThePreviousFileWhole) {
  TempDir t;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto s = StatsStore::Open(t.File());
    for (int round = 0; round < 100000; ++round) {
      s->AddSessions(Sessions(200, round * 200));
      // _exit skips destructors and exit handlers, so the child neither removes the folder it
      // shares with the parent nor runs the parent's test teardown.
      if (s->Save()) _exit(2);
      // One byte after the first finished save tells the parent that a file exists; without it the
      // kill could come before there is anything to read.
      if (round == 0 && write(ready[1], "x", 1) != 1) _exit(3);
    }
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  kill(child, SIGKILL);
  int status = 0;
  // Waits until the child is really gone, so no write can overlap the read below.
  waitpid(child, &status, 0);
  close(ready[0]);
  close(ready[1]);
  auto s = StatsStore::Open(t.File());
  int n = s->Pending().sessions_size();
  EXPECT_GE(n, 200);
  EXPECT_EQ(n % 200, 0);
  EXPECT_LE(n, 2000);
}

// The function aborts the process when a property fails, so there is nothing to check here.
TEST(StatsStoreFuzzSeeds, Replay) {
  // No batch id and an interval that starts at 0: readable protobuf that the store still has to
  // refuse in part.
  data::StatsReportPayload p;
  p.add_sessions()->set_id("a");
  p.add_intervals()->CopyFrom(Interval("a", 0, 5));
  std::vector<std::string> seeds = {
      "",
      "{}",
      "null",
      "[1,2]",
      "{\"pending\":\"" + B64(p) + "\",\"inflight\":\"" + B64(p) + "\",\"rejects\":7}",
      "{\"open\":\"" + B64(p) + "\",\"live_ask_hours\":[1,2,3,-4]}",
      "{\"live_ask_hours\":{}}",
      std::string("\xff\xfe{\"pending\":", 13),
  };
  for (const std::string& s : seeds) StatsStoreFuzzOne(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

}  // namespace
}  // namespace velkor::coordinator::statistics
