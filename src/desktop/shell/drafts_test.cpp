/*
 * Drives DraftsStore against real files in a folder made for each test, first directly and at the
 * end through the shell's bound methods. Between them the tests cover the order and times of saved
 * drafts, the file's layout and permissions, a file that does not decode, and a folder that cannot
 * be made. Most use a fake clock, so the update times move only when the test says so.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "desktop/shell/drafts.h"
#include "desktop/shell/methods.h"
#include "desktop/shell/shell_testing.h"
#include "runtime/clock.h"

namespace velkor::desktop::shell {
namespace {

namespace fs = std::filesystem;

struct Dir {
  Dir() {
    // The process id keeps test programs running side by side apart, and the counter does the same
    // for tests within one program. The folder is only named and emptied here, not created, so the
    // store has to make it.
    path = fs::temp_directory_path() / ("vkdr-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::remove_all(path);
  }
  ~Dir() { fs::remove_all(path); }
  std::string File() const { return path + "/velkor/profile-drafts.json"; }
  std::string path;
  static inline int n = 0;
};

std::string Read(const std::string& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

ProfileDraft Draft(const std::string& id, const std::string& label = "") {
  ProfileDraft d;
  d.ID = id;
  d.Label = label;
  return d;
}

// Joins id and label as "A:two", so one comparison checks the order and the content; a draft
// without a label reads "B:".
std::vector<std::string> IDs(const std::vector<ProfileDraft>& list) {
  std::vector<std::string> out;
  for (auto& d : list) out.push_back(d.ID + ":" + d.Label);
  return out;
}

TEST(Drafts, SaveReplaceDeleteInOrder) {
  Dir dir;
  runtime::FakeClock clock;
  DraftsStore store(dir.File(), &clock);
  EXPECT_TRUE(store.Get().empty());  // no file

  EXPECT_TRUE(store.Save(Draft("")).Value().empty());
  EXPECT_FALSE(fs::exists(dir.File()));  // an empty id touches nothing

  ASSERT_TRUE(store.Save(Draft("A", "one")).Ok());
  int64_t first = store.Get()[0].UpdatedAt;
  clock.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(store.Save(Draft("B")).Ok());
  auto again = store.Save(Draft("A", "two"));
  ASSERT_TRUE(again.Ok());
  // The second save of A keeps its first place and takes the new label. Its time is later because
  // the clock moved 5 s in between.
  EXPECT_EQ(IDs(again.Value()), (std::vector<std::string>{"A:two", "B:"}));
  EXPECT_GT(again.Value()[0].UpdatedAt, first);
  std::string text = Read(dir.File());
  EXPECT_EQ(text.substr(0, 8), "[\n  {\n  ") << text;  // two blanks per level
  EXPECT_NE(text.find("\"updated_at\": "), std::string::npos);
  EXPECT_FALSE(fs::exists(dir.File() + ".tmp"));
  // Owner-only, the folder too.
  EXPECT_EQ(fs::status(dir.File()).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(fs::status(fs::path(dir.File()).parent_path()).permissions() & fs::perms::all, fs::perms(0700));

  // Deleting an id that is not there rewrites the same drafts.
  auto kept = store.Delete("C");
  ASSERT_TRUE(kept.Ok());
  EXPECT_EQ(IDs(kept.Value()), (std::vector<std::string>{"A:two", "B:"}));
  // Equal to the byte, which also shows that Delete leaves the update times of the remaining
  // drafts alone.
  EXPECT_EQ(Read(dir.File()), text);
  EXPECT_EQ(IDs(store.Delete("A").Value()), std::vector<std::string>{"B:"});
}

TEST(Drafts, UnreadableFileIsMovedAsideNotOverwritten) {
  Dir dir;
  fs::create_directories(fs::path(dir.File()).parent_path());
  std::ofstream(dir.File()) << "{not json";
  runtime::FakeClock clock;
  DraftsStore store(dir.File(), &clock);
  // Reading alone reports no drafts and moves nothing; the save on the next line is what puts the
  // file aside.
  EXPECT_TRUE(store.Get().empty());
  ASSERT_TRUE(store.Save(Draft("A")).Ok());
  EXPECT_EQ(IDs(store.Get()), std::vector<std::string>{"A:"});
  int aside = 0;
  for (const auto& e : fs::directory_iterator(fs::path(dir.File()).parent_path())) {
    if (e.path().filename().string().rfind("profile-drafts.json.damaged-", 0) == 0) {
      aside++;
      EXPECT_EQ(Read(e.path()), "{not json");
    }
  }
  EXPECT_EQ(aside, 1);
}

TEST(Drafts, FailedSaveIsAnError) {
  Dir dir;
  fs::create_directories(dir.path);
  // A plain file under the folder's name makes creating the folder fail whatever rights the test
  // runs with. Delete fails the same way, as it writes even when it finds no drafts.
  std::ofstream(dir.path + "/velkor") << "a file where the folder should be";
  DraftsStore store(dir.File());
  auto saved = store.Save(Draft("A"));
  ASSERT_FALSE(saved.Ok());
  EXPECT_EQ(saved.Err().Text().rfind("save profile drafts: ", 0), 0u) << saved.Err().Text();
  EXPECT_FALSE(store.Delete("A").Ok());
}

TEST(Drafts, ThroughTheBoundMethods) {
  Dir dir;
  auto coord = std::make_shared<testing::FakeRoles>();
  // The beta and the dev shell share one drafts path, so the missing file after the first call
  // shows that the refusal came before the store wrote anything. The refusal itself is an empty
  // list.
  testing::Fixture beta("v1.0.0-beta.1", coord, [&](ShellOptions& o) { o.drafts_path = dir.File(); });
  EXPECT_EQ(beta.shell->Call(MethodID("SaveProfileDraft"), R"([{"id":"A"}])").json, "[]");  // refused
  EXPECT_FALSE(fs::exists(dir.File()));
  testing::Fixture dev("v1.0.0-dev", coord, [&](ShellOptions& o) { o.drafts_path = dir.File(); });
  auto r = dev.shell->Call(MethodID("SaveProfileDraft"), R"([{"id":"A","label":"x","paths":["c:\\g.exe"]}])");
  ASSERT_TRUE(r.ok) << r.error;
  // The path is c:\g.exe with one backslash. JSON doubles it, and this ordinary C++ literal
  // doubles it again, while the raw string above needs only the JSON form.
  EXPECT_NE(r.json.find("\"paths\":[\"c:\\\\g.exe\"]"), std::string::npos) << r.json;
  // Draft A is stored at this point, yet the answer is empty, because an empty id is turned away
  // before the file is read.
  EXPECT_EQ(dev.shell->Call(MethodID("SaveProfileDraft"), R"([{"id":""}])").json, "[]");
  EXPECT_EQ(dev.shell->Call(MethodID("DeleteProfileDraft"), R"(["A"])").json, "[]");
}

}  // namespace
}  // namespace velkor::desktop::shell
