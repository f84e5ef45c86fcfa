/*
 * Tests the usage record alone and through a meter on scripted clocks. The direct tests load a
 * file, roll to a fixed date, add bytes, save and compare the exact JSON. The meter tests send
 * frames and tick, since bytes reach the record on a tick, then read the snapshot or the saved
 * file. Each file test works in its own temporary folder.
 */
#include "apptraffic/usage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "apptraffic/testing.h"
#include "runtime/context.h"

namespace velkor::apptraffic {
namespace {

namespace fs = std::filesystem;
using testing::Down;
using testing::LocalTime;
using testing::Rig;
using Pair = std::pair<int64_t, int64_t>;

class UsageFile : public ::testing::Test {
 protected:
  UsageFile() {
    // The process id and test name keep parallel runs apart. The "velkor" subfolder is not made
    // here, so a save has to create it unless Write did.
    dir = fs::temp_directory_path() / ("velkor-usage-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    path = (dir / "velkor" / "app-usage.json").string();
  }
  ~UsageFile() override { fs::remove_all(dir); }
  void Write(const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
  }
  std::string Read(const std::string& file = "") {
    std::ifstream in(file.empty() ? path : file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path dir;
  std::string path;
};

// The month sum for a.exe is 10 + 20 = 30: November's 7 stays in the file but is not added. The
// null day comes back as {} because Roll creates today, and "zz" survives the pruning.
TEST_F(UsageFile, FirstRollPrunesOlderThanThePreviousMonth) {
  Write(R"({"2026-10-31":{"apps":{"c:\\a.exe":5}},"2026-11-01":{"apps":{"c:\\a.exe":7}},)"
        R"("2026-11-30":{"links":{"eth":3}},"2026-12-01":{"apps":{"c:\\a.exe":10},"links":{"eth":1}},)"
        R"("2026-12-13":{"apps":{"c:\\a.exe":20,"c:\\b.exe":1}},"2026-12-14":null,"zz":{}})");
  Usage u = Usage::Load(path);
  u.Roll(LocalTime(2026, 12, 14, 9));
  EXPECT_EQ(u.Month().Apps.at("c:\\a.exe"), 30);
  EXPECT_EQ(u.Month().Apps.at("c:\\b.exe"), 1);
  EXPECT_EQ(u.Month().Links.at("eth"), 1);
  EXPECT_TRUE(u.Today().Apps.empty());
  EXPECT_TRUE(u.Dirty());  // 2026-10-31 went
  u.Save();
  EXPECT_EQ(Read(),
            R"({"2026-11-01":{"apps":{"c:\\a.exe":7}},"2026-11-30":{"links":{"eth":3}},)"
            R"("2026-12-01":{"apps":{"c:\\a.exe":10},"links":{"eth":1}},)"
            R"("2026-12-13":{"apps":{"c:\\a.exe":20,"c:\\b.exe":1}},"2026-12-14":{},"zz":{}})");
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST_F(UsageFile, MidnightAndMonthRollsOnTheWallClock) {
  Rig rig;
  rig.usage_path = path;
  rig.wall = LocalTime(2026, 11, 30, 23, 59, 58);
  Meter& m = rig.Make();
  rig.Own(1, 7, "C:\\Game.exe");
  Link* eth = m.Link("Ethernet");
  // Gives the figures of the first program listed, which is the only one here, or -1 for both when
  // none is listed.
  auto today_month = [&] {
    for (auto& a : m.Snapshot(false).Apps) return std::pair(a.Today, a.Month);
    return Pair(-1, -1);
  };
  m.Inbound(Down(1, 100), eth);
  rig.Tick();  // 23:59:59
  EXPECT_EQ(today_month(), Pair(100, 100));
  // This frame comes before midnight, but the tick that counts it falls on 1 December, so its 100
  // bytes belong to the new day and month.
  m.Inbound(Down(1, 100), eth);
  rig.Tick();  // 00:00:00, a new day and a new month
  EXPECT_EQ(today_month(), Pair(100, 100));
  auto internets = m.Snapshot(false).Internets;
  ASSERT_EQ(internets.size(), 1u);
  EXPECT_EQ(internets[0].Today, 100);
  EXPECT_EQ(internets[0].Month, 100);
  // The clock is set by hand to the last second of the day, and the tick's one second carries it
  // into 2 December. The month is then 100 + 100 = 200.
  rig.wall = LocalTime(2026, 12, 1, 23, 59, 59);
  m.Inbound(Down(1, 100), eth);
  rig.Tick();  // 2 December: the month grows, the day restarts
  EXPECT_EQ(today_month(), Pair(100, 200));
  m.SaveUsage();
  std::string saved = Read();
  EXPECT_NE(saved.find(R"("2026-11-30":{"apps":{"c:\\game.exe":100},"links":{"ethernet":100}})"), std::string::npos)
      << saved;

  // January: November is two months back and leaves the file at the next save.
  rig.wall = LocalTime(2027, 1, 1, 0, 0, 1);
  // No traffic came, but removing the November day marks the record dirty, so the save below still
  // writes.
  rig.Tick();
  EXPECT_EQ(today_month(), Pair(0, 0));
  m.SaveUsage();
  saved = Read();
  EXPECT_EQ(saved.find("2026-11-30"), std::string::npos) << saved;
  EXPECT_NE(saved.find("2026-12-01"), std::string::npos) << saved;
}

TEST_F(UsageFile, SavesOnEverySixtiethTickAndOnlyWhenDirty) {
  Rig rig;
  rig.usage_path = path;
  Meter& m = rig.Make();
  // The 60th tick tries to save and finds nothing changed. The next chance is the 120th, so the 59
  // ticks further down must leave no file and the one after them must write it.
  for (int i = 0; i < 60; i++) rig.Tick();
  EXPECT_FALSE(fs::exists(path));  // a day without traffic writes nothing
  rig.Own(1, 7, "C:\\Game.exe");
  m.Inbound(Down(1, 100), nullptr);
  for (int i = 0; i < 59; i++) rig.Tick();
  EXPECT_FALSE(fs::exists(path));
  rig.Tick();
  EXPECT_EQ(Read(), R"({"2026-12-14":{"apps":{"c:\\game.exe":100}}})");
}

// The loop ticks on the context's clock and saves the usage when it ends.
TEST_F(UsageFile, RunTicksAndSavesAtTheEnd) {
  runtime::FakeClock clock;
  auto [ctx, cancel] = runtime::WithCancel(runtime::WithClock(runtime::Background(), clock));
  Rig rig;
  rig.usage_path = path;
  Meter& m = rig.Make();
  rig.Own(1, 7, "C:\\Game.exe");
  m.Inbound(Down(1, 700), nullptr);
  std::thread loop([&] { m.Run(ctx); });
  bool counted = false;
  // The loop runs on its own thread, so each step of the fake clock is followed by a short real
  // sleep that lets it tick. The limit of 200 rounds, about a second of sleeping, keeps a failure
  // from hanging the test.
  for (int i = 0; i < 200 && !counted; i++) {
    clock.Advance(std::chrono::seconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    counted = !m.Snapshot(false).Apps.empty();
  }
  EXPECT_TRUE(counted);
  EXPECT_FALSE(fs::exists(path));
  cancel();
  // The last save happens on the loop's thread, so the file may be read only after the join.
  loop.join();
  EXPECT_EQ(Read(), R"({"2026-12-14":{"apps":{"c:\\game.exe":700}}})");
}

TEST_F(UsageFile, FailedSaveIsRetriedAndCorruptFileReplaced) {
  Write("{not json");
  Usage u = Usage::Load(path);
  u.Roll(LocalTime(2026, 12, 14));
  EXPECT_EQ(u.Days().size(), 1u);
  // Both spellings share one lower-cased key: 5 + 6 = 11, and the zero is ignored.
  u.AddLink("ETH", 5);
  u.AddLink("eth", 6);
  u.AddLink("eth", 0);
  EXPECT_EQ(u.Today().Links.at("eth"), 11);
  u.Save();
  EXPECT_EQ(Read(), R"({"2026-12-14":{"links":{"eth":11}}})");

  // The folder cannot be made: the record stays dirty and the next save writes it.
  std::string blocked = (dir / "file" / "app-usage.json").string();
  // A plain file stands where the folder is needed, so creating the directories fails until it is
  // removed.
  std::ofstream((dir / "file").string()) << "x";
  Usage v = Usage::Load(blocked);
  v.Roll(LocalTime(2026, 12, 14));
  v.AddApp("c:\\a.exe", 3);
  v.Save();
  EXPECT_TRUE(v.Dirty());
  fs::remove(dir / "file");
  v.Save();
  EXPECT_FALSE(v.Dirty());
  EXPECT_EQ(Read(blocked), R"({"2026-12-14":{"apps":{"c:\\a.exe":3}}})");
  struct stat st{};
  ASSERT_EQ(::stat(blocked.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(UsageFile, MissingOrEmptyFileStartsEmpty) {
  Usage none = Usage::Load("");
  none.Roll(LocalTime(2026, 12, 14));
  none.AddApp("k", 1);
  // Save returns before it clears the dirty flag, so the flag still tells that bytes were added.
  none.Save();  // no path: nothing is written
  EXPECT_TRUE(none.Dirty());
  Write("");
  Usage empty = Usage::Load(path);
  empty.Roll(LocalTime(2026, 12, 14));
  EXPECT_EQ(empty.Days().size(), 1u);
  Usage missing = Usage::Load((dir / "nothing.json").string());
  // Roll adds today's entry, which alone does not count as a change.
  missing.Roll(LocalTime(2026, 12, 14));
  EXPECT_FALSE(missing.Dirty());
}

TEST(UsagePathTest, UnderTheConfigurationFolder) {
  const char* old = std::getenv("XDG_CONFIG_HOME");
  // The value is copied because setenv may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  ::setenv("XDG_CONFIG_HOME", "/tmp/velkor-config", 1);
  EXPECT_EQ(UsagePath(), "/tmp/velkor-config/velkor/app-usage.json");
  if (old) {
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
  // Month and day are padded to two digits, and midnight belongs to the day it starts.
  EXPECT_EQ(DayKey(LocalTime(2026, 3, 4, 0, 0, 0)), "2026-03-04");
}

}  // namespace
}  // namespace velkor::apptraffic
