// The offline write queue's file and store: loading, one entry per key,
// conditional removal, and writes that a killed writer never leaves half
// done.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "coordinator/offlinesync.h"
#include "data/records.h"

namespace velkor::coordinator {
namespace {

namespace fs = std::filesystem;

// A folder for one test, removed with the object. The process id and a counter keep names apart
// between processes and within one; a leftover of the same name is cleared first.
struct TempDir {
  fs::path path;
  TempDir() {
    static int n = 0;
    path = fs::temp_directory_path() / ("velkor-offline-" + std::to_string(getpid()) + "-" + std::to_string(++n));
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  std::string File() const { return (path / "offline-sync.json").string(); }
};

// A file that cannot be opened reads as an empty string.
std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The active flag gives two saves of the same title different payloads, so a test can tell which
// one was kept.
data::TitleState Title(const std::string& id, bool active) {
  data::TitleState t;
  t.set_titleid(id);
  t.set_active(active);
  return t;
}

TEST(OfflineSyncFile, Parse) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
    std::vector<std::string> keys;
  };
  // Dropped entries still give ok with no keys, while malformed JSON or Base64 fails the whole
  // text. The last entry of the dropped case has no payload field at all, which must count the
  // same as an empty one.
  const Case cases[] = {
      {"empty", "", true, {}},
      {"blank", " \n\t", true, {}},
      {"no entries", R"({"entries":null})", true, {}},
      {"one", R"({"entries":[{"key":"title:t1","type":4609,"payload":"CgA=","updated_at":5}]})", true, {"title:t1"}},
      {"empty key or payload dropped",
       R"({"entries":[{"key":"","type":4609,"payload":"CgA="},{"key":"visit:t1","type":4611,"payload":""},)"
       R"({"key":"profile:p1","type":4610}]})",
       true,
       {}},
      {"later of a key wins",
       R"({"entries":[{"key":"title:t1","type":4609,"payload":"AQ=="},{"key":"title:t1","type":4609,"payload":"Ag=="}]})",
       true,
       {"title:t1"}},
      {"bad json", R"({"entries":[)", false, {}},
      {"bad base64", R"({"entries":[{"key":"k","payload":"%%%"}]})", false, {}},
      {"not an object", "[1,2]", false, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = ParseOfflineSync(tc.text);
    ASSERT_EQ(r.Ok(), tc.ok) << (r.Ok() ? "" : r.Err().Text());
    if (!r.Ok()) continue;
    std::vector<std::string> keys;
    for (const auto& [k, e] : *r) keys.push_back(k);
    EXPECT_EQ(keys, tc.keys);
  }
  // The table compares keys only, and both entries share one key, so the payload shows which of
  // them won.
  auto later = ParseOfflineSync(
      R"({"entries":[{"key":"title:t1","type":4609,"payload":"AQ=="},{"key":"title:t1","type":4609,"payload":"Ag=="}]})");
  EXPECT_EQ(later->at("title:t1").Payload, std::vector<uint8_t>{2});
}

TEST(OfflineSyncKey, PerMessageType) {
  data::ProfileState p;
  p.set_profileid("p1");
  EXPECT_EQ(OfflineSyncKeyPayload(data::SAVE_TITLE_STATE, Title("t1", true))->first, "title:t1");
  EXPECT_EQ(OfflineSyncKeyPayload(data::VISIT_TITLE, Title("t1", true))->first, "visit:t1");
  auto kp = OfflineSyncKeyPayload(data::SAVE_PROFILE_STATE, p);
  EXPECT_EQ(kp->first, "profile:p1");
  EXPECT_EQ(kp->second, p.SerializeAsString());
  // The type alone decides here: the message is a valid profile state, yet it is refused because
  // its type has no key.
  EXPECT_EQ(OfflineSyncKeyPayload(data::REPORT_STATS, p).Err().Text(), "unsupported offline sync message");
  EXPECT_TRUE(IsPersistable(data::VISIT_TITLE));
  EXPECT_FALSE(IsPersistable(data::HEARTBEAT));
}

// An Error is true when something failed, so ASSERT_FALSE around a call means that it succeeded.
TEST(OfflineSyncStore, OneEntryPerKeyWrittenThrough) {
  TempDir dir;
  runtime::FakeClock clock;
  auto store = OfflineSyncStore::Open(dir.File(), clock);
  ASSERT_TRUE(store.Ok()) << store.Err().Text();
  auto& s = **store;
  EXPECT_EQ(s.Len(), 0u);
  ASSERT_FALSE(s.Remove("title:none"));  // absent: no file written
  EXPECT_FALSE(fs::exists(dir.File()));

  ASSERT_FALSE(s.Enqueue(data::SAVE_TITLE_STATE, Title("t1", false)));
  clock.Advance(std::chrono::milliseconds(5));
  ASSERT_FALSE(s.Enqueue(data::SAVE_TITLE_STATE, Title("t1", true)));
  ASSERT_FALSE(s.Enqueue(data::VISIT_TITLE, Title("t1", false)));
  ASSERT_EQ(s.Len(), 2u);
  EXPECT_FALSE(fs::exists(dir.File() + ".tmp"));

  // A second store opens the file while the first is still alive, so the entries must have been
  // written by Enqueue and not on destruction.
  auto again = OfflineSyncStore::Open(dir.File(), clock);
  ASSERT_TRUE(again.Ok());
  auto list = (*again)->List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Key, "title:t1");
  EXPECT_EQ(list[0].Type, data::SAVE_TITLE_STATE);
  data::TitleState got;
  ASSERT_TRUE(got.ParseFromArray(list[0].Payload.data(), static_cast<int>(list[0].Payload.size())));
  EXPECT_TRUE(got.active());  // the second save
  // The clock has not moved since the second save, so its current time is that save's time; the
  // first save was 5 ms earlier.
  EXPECT_EQ(list[0].UpdatedAt, std::chrono::duration_cast<std::chrono::milliseconds>(
                                   clock.Wall().time_since_epoch()).count());
  EXPECT_EQ(list[1].Key, "visit:t1");
  std::string text = Read(dir.File());
  EXPECT_NE(text.find(R"("payload":")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("updated_at":)"), std::string::npos) << text;

  // A removal checked against the entry it saw: a newer one of the key stays.
  OfflineSyncEntry seen = list[0];
  // The new save differs from the seen entry in both payload and time, so neither Current nor
  // RemoveIfCurrent may match it.
  clock.Advance(std::chrono::milliseconds(5));
  ASSERT_FALSE(s.Enqueue(data::SAVE_TITLE_STATE, Title("t1", false)));
  EXPECT_FALSE(s.Current(seen));
  auto removed = s.RemoveIfCurrent(seen);
  ASSERT_TRUE(removed.Ok());
  EXPECT_FALSE(*removed);
  EXPECT_EQ(s.Len(), 2u);
  // Index 0 is the title entry again, because "title:" sorts before "visit:".
  auto now = s.List()[0];
  EXPECT_TRUE(*s.RemoveIfCurrent(now));
  ASSERT_FALSE(s.Remove("visit:t1"));
  EXPECT_EQ(s.Len(), 0u);
  // Removing the last entry must also reach the file, or this fresh store would load it again.
  EXPECT_EQ((*OfflineSyncStore::Open(dir.File(), clock))->Len(), 0u);
}

TEST(OfflineSyncStore, UnreadableOrUndecodableFileIsAnErrorAndStays) {
  TempDir dir;
  runtime::FakeClock clock;
  // The temporary stream is closed at the end of this statement, so the text is on file before
  // Open reads it.
  std::ofstream(dir.File()) << R"({"entries":[{"key":)";
  auto r = OfflineSyncStore::Open(dir.File(), clock);
  EXPECT_FALSE(r.Ok());
  EXPECT_EQ(Read(dir.File()), R"({"entries":[{"key":)");
  fs::remove(dir.File());
  // On Linux, fopen can open a folder for reading and only the read fails, so this covers the
  // stream error check in Open, not the errno branch.
  fs::create_directories(dir.File());  // a folder where the file should be
  EXPECT_FALSE(OfflineSyncStore::Open(dir.File(), clock).Ok());
}

TEST(OfflineSyncStore, FailedWriteKeepsTheEntryInMemoryAndTheOldFile) {
  TempDir dir;
  runtime::FakeClock clock;
  auto store = OfflineSyncStore::Open(dir.File(), clock);
  ASSERT_FALSE((*store)->Enqueue(data::SAVE_TITLE_STATE, Title("t1", true)));
  std::string before = Read(dir.File());
  fs::create_directories(dir.File() + ".tmp");  // the temporary file cannot be made, even by root
  // EXPECT_TRUE asks for an error here. The entry for t2 is then in memory next to t1, while the
  // file still holds t1 alone.
  EXPECT_TRUE((*store)->Enqueue(data::SAVE_TITLE_STATE, Title("t2", true)));
  fs::remove(dir.File() + ".tmp");
  EXPECT_EQ((*store)->Len(), 2u);
  EXPECT_EQ(Read(dir.File()), before);
}

// A writer killed at any point of its writes leaves a whole file: the old
// one or a newer one, never a torn one.
TEST(OfflineSyncStore, KilledWriterLeavesAWholeFile) {
  TempDir dir;
  runtime::FakeClock clock;
  {
    // One entry is saved before any writer is killed, so each later load must find at least one.
    auto store = OfflineSyncStore::Open(dir.File(), clock);
    ASSERT_FALSE((*store)->Enqueue(data::SAVE_TITLE_STATE, Title("first", true)));
  }
  for (int round = 0; round < 6; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child must leave through _exit: returning would run the rest of the test and the TempDir
    // destructor, which deletes the folder the parent still uses.
    if (pid == 0) {
      runtime::FakeClock child_clock;
      auto store = OfflineSyncStore::Open(dir.File(), child_clock);
      if (!store.Ok()) _exit(3);
      // The long id is part of both key and payload, which makes each write large enough for a
      // kill to land inside it. The i % 50 suffix limits the child to 50 titles, so the file stops
      // growing.
      std::string big(64 * 1024, 'x');
      for (int i = 0; i < 2000; ++i) {  // bounded; killed long before the end
        (void)(*store)->Enqueue(data::SAVE_TITLE_STATE, Title(big + std::to_string(i % 50), true));
      }
      _exit(0);
    }
    // The delay grows by 15 ms a round, from 20 ms to 95 ms, so the kills hit different points of
    // the writes.
    usleep(static_cast<useconds_t>(20000 + round * 15000));
    kill(pid, SIGKILL);
    int status = 0;
    // Waiting makes sure that the child is gone before the file is opened again.
    waitpid(pid, &status, 0);
    // Exit code 3 means the child could not load what the previous round left. Death by the signal
    // and a normal finish are both accepted.
    ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
    auto loaded = OfflineSyncStore::Open(dir.File(), clock);
    ASSERT_TRUE(loaded.Ok()) << "round " << round << ": " << loaded.Err().Text();
    EXPECT_GE((*loaded)->Len(), 1u);
  }
}

}  // namespace
}  // namespace velkor::coordinator
