/*
 * Runs the store against a real file in a temporary folder and a fake host that logs its calls as
 * text. Comparing that log checks which host calls an edit makes and in what order. Persistence is
 * checked by reading the file directly or by opening a second store on the same path, because a
 * store reads its file only once. The JSON comparisons are exact, so they also fix the key names,
 * their order and the use of null.
 */
#include "coordinator/dedicated/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "coordinator/dedicated/testing.h"
#include "json/json.h"

namespace velkor::coordinator::dedicated {
namespace {

namespace fs = std::filesystem;
using testing::Config;

// Host without a coordinator: it knows the profiles p1 and p2 and appends a line to calls for each
// request, except ProfileKnown, which is left out as a plain question.
class FakeStoreHost : public StoreHost {
 public:
  std::set<std::string> profiles{"p1", "p2"};
  std::vector<std::string> calls;
  // What CloseProfileUDP reports; above 0 the store also writes a log line.
  int udp = 0;
  Server server{"198.51.100.7", "DE"};

  bool ProfileKnown(std::string_view id) override { return profiles.count(std::string(id)) > 0; }
  void ReapplyProfile(std::string_view id) override { calls.push_back("reapply " + std::string(id)); }
  int CloseProfileUDP(std::string_view id) override {
    calls.push_back("udp " + std::string(id));
    return udp;
  }
  void ClaimWireGuardOwner(std::string_view id) override { calls.push_back("claim " + std::string(id)); }
  void StopProfileWireGuard(std::string_view id) override { calls.push_back("stop " + std::string(id)); }
  Server WireGuardServer(std::string_view host) override {
    calls.push_back("resolve " + std::string(host));
    return server;
  }
  void LogInfo(std::string_view text) override { calls.push_back("log " + std::string(text)); }
};

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A random name keeps runs apart. The folder is not created here, so the store has to make it,
    // which the permission check depends on.
    dir_ = fs::temp_directory_path() / ("velkor-wg-" + NewWireGuardID());
    path_ = (dir_ / "velkor" / "wireguard.json").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string ReadFile() {
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir_;
  std::string path_;
  FakeStoreHost host_;
};

TEST_F(StoreTest, AddSavesListsAndAppliesTheProfile) {
  WireGuardStoreState s(&host_, path_);
  // The spaces and the ending are both removed, leaving "home".
  auto listed = s.Add("p1", " home.conf ", Config());
  ASSERT_TRUE(listed.Ok()) << listed.Err().String();
  EXPECT_TRUE(listed->Enabled);
  ASSERT_EQ(listed->Configs.size(), 1u);
  const auto& sum = listed->Configs[0];
  EXPECT_EQ(sum.Name, "home");
  EXPECT_EQ(sum.ID.size(), 16u);
  EXPECT_EQ(sum.ID.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(listed->Selected, sum.ID);
  EXPECT_EQ(sum.IP, "198.51.100.7");
  EXPECT_EQ(sum.Country, "DE");
  EXPECT_EQ(sum.Port, 51820);
  EXPECT_EQ(sum.Addresses, std::vector<std::string>{"10.66.66.2/32"});
  EXPECT_EQ(sum.Profiles, std::vector<std::string>{"p1"});
  // The server is resolved before anything is applied, and the owner is claimed last. No UDP call
  // is made by an add.
  EXPECT_EQ(host_.calls, (std::vector<std::string>{"resolve 198.51.100.7", "reapply p1", "claim p1"}));

  struct stat st{};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ / "velkor").c_str(), &st), 0);
  // The folder was made by the store itself, so it is narrowed to its owner.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
  std::string json = ReadFile();
  // Position 0 means the file begins with this text, which fixes the order of the first keys.
  EXPECT_EQ(json.find("{\"configs\":[{\"id\":\"" + sum.ID + "\",\"name\":\"home\",\"config\":"), 0u) << json;
  EXPECT_NE(json.find("\"located\":false,\"endpoint_ip\":\"\"}],\"profiles\":{\"p1\":{\"enabled\":true,\"selected\":"),
            std::string::npos)
      << json;

  // A second store reads what the first wrote; the text is kept exactly.
  WireGuardStoreState again(&host_, path_);
  auto sel = again.Selected("p1");
  ASSERT_TRUE(sel.has_value());
  EXPECT_EQ(sel->Config, Config());
  EXPECT_FALSE(again.Selected("p2").has_value());
}

TEST_F(StoreTest, AddRefusals) {
  WireGuardStoreState s(&host_, path_);
  // The profile is checked first, so a valid configuration does not help an unknown one.
  auto unknown = s.Add("nobody", "x", Config());
  ASSERT_FALSE(unknown.Ok());
  EXPECT_EQ(unknown.Err().Text(), "profile not found");
  auto bad = s.Add("p1", "x", "[Interface]\n");
  ASSERT_FALSE(bad.Ok());
  EXPECT_EQ(bad.Err().Text(), "no [Peer] section");
  // Both refusals come before the save, so not even the file is created.
  EXPECT_FALSE(fs::exists(path_));

  // Without a path the store works in memory, and the failure appears only when it saves.
  WireGuardStoreState nowhere(&host_, "");
  auto unsaved = nowhere.Add("p1", "x", Config());
  ASSERT_FALSE(unsaved.Ok());
  EXPECT_EQ(unsaved.Err().Text(), "save WireGuard config: no config folder");
}

TEST(WireGuardDisplayName, Cases) {
  EXPECT_EQ(WireGuardDisplayName("home.conf", "h"), "home");
  EXPECT_EQ(WireGuardDisplayName("  ", "h"), "h");
  // Removing the ending leaves nothing, so the host is used, as it is for blanks only.
  EXPECT_EQ(WireGuardDisplayName(".conf", "h"), "h");
  EXPECT_EQ(WireGuardDisplayName("a .conf", "h"), "a");
  EXPECT_EQ(WireGuardDisplayName("home.CONF", "h"), "home.CONF");
}

TEST_F(StoreTest, SelectEnableAndRemove) {
  WireGuardStoreState s(&host_, path_);
  // Stands for a failed resolution: address and country are empty.
  host_.server = {};
  auto a = s.Add("p1", "a", Config("a.example.test:1"));
  ASSERT_TRUE(a.Ok());
  auto b = s.Add("p2", "b", Config("b.example.test:2"));
  ASSERT_TRUE(b.Ok());
  // Configurations are listed in the order they were added, so the list returned by the second Add
  // has a first and b second.
  std::string ida = a->Configs[0].ID, idb = b->Configs[1].ID;
  EXPECT_EQ(b->Configs[0].IP, "a.example.test") << "an unresolved server shows its host";
  EXPECT_EQ(b->Configs[0].Country, "");

  host_.calls.clear();
  host_.udp = 3;
  // p1 moves from a to b while enabled, so its tunnel changes: UDP is closed after the reapply and
  // before the claim.
  ASSERT_TRUE(s.Select("p1", idb).IsNil());
  EXPECT_EQ(host_.calls, (std::vector<std::string>{"reapply p1", "udp p1",
                                                   "log dedicated IP changed: reopening 3 UDP connections of p1",
                                                   "claim p1"}));
  // Selecting what is already selected changes nothing: no UDP reopening.
  host_.calls.clear();
  ASSERT_TRUE(s.Select("p1", idb).IsNil());
  EXPECT_EQ(host_.calls, (std::vector<std::string>{"reapply p1", "claim p1"}));

  std::string before = ReadFile();
  Error none = s.Select("p1", "0000000000000000");
  ASSERT_FALSE(none.IsNil());
  EXPECT_EQ(none.Text(), "no such WireGuard config");
  // The refusal comes from the edit itself, before the save, so the file is untouched.
  EXPECT_EQ(ReadFile(), before);
  EXPECT_EQ(s.List("p1").Selected, idb) << "a failed edit is rolled back";

  auto list = s.List("p1");
  // Nobody uses a any more since p1 moved, and that is null rather than an empty list. b has both
  // profiles, sorted by id.
  EXPECT_EQ(list.Configs[0].Profiles, std::nullopt);
  EXPECT_EQ(list.Configs[1].Profiles, (std::vector<std::string>{"p1", "p2"}));

  ASSERT_TRUE(s.SetEnabled("p2", false).IsNil());
  EXPECT_FALSE(s.List("p2").Enabled);
  EXPECT_EQ(s.List("p2").Selected, idb) << "disabling keeps the selection";
  // The selection is kept, but a disabled profile has no configuration in effect.
  EXPECT_FALSE(s.Selected("p2").has_value());

  // Removing B deletes both entries (enabled or not); enabling p1 again picks A.
  host_.calls.clear();
  ASSERT_TRUE(s.Remove(idb).IsNil());
  // p2 was disabled, so losing its entry changes no running tunnel: it is reapplied but gets no
  // UDP call. The claim is absent because a removal passes none.
  EXPECT_EQ(host_.calls, (std::vector<std::string>{"reapply p1", "reapply p2", "udp p1",
                                                   "log dedicated IP changed: reopening 3 UDP connections of p1"}));
  list = s.List("p1");
  ASSERT_EQ(list.Configs.size(), 1u);
  EXPECT_EQ(list.Configs[0].ID, ida);
  EXPECT_FALSE(list.Enabled);
  EXPECT_EQ(list.Selected, "");
  // p1 has no entry now, so its selection is empty and the first saved configuration, a, is taken.
  ASSERT_TRUE(s.SetEnabled("p1", true).IsNil());
  EXPECT_EQ(s.Selected("p1")->ID, ida);

  // Removing an id nobody has still saves and succeeds.
  ASSERT_TRUE(s.Remove("ffffffffffffffff").IsNil());
  ASSERT_TRUE(s.Remove(ida).IsNil());
  // With the last configuration gone there is nothing to fall back to, so enabling is refused.
  Error empty = s.SetEnabled("p1", true);
  ASSERT_FALSE(empty.IsNil());
  EXPECT_EQ(empty.Text(), "no WireGuard config saved");
  EXPECT_EQ(s.List("p1").Configs.size(), 0u);
}

TEST_F(StoreTest, ForgetProfile) {
  WireGuardStoreState s(&host_, path_);
  ASSERT_TRUE(s.Add("p1", "a", Config()).Ok());
  host_.calls.clear();
  s.ForgetProfile("p1");
  // Only the stop is requested; a forgotten profile is not reapplied or claimed.
  EXPECT_EQ(host_.calls, std::vector<std::string>{"stop p1"});
  // The quotes matter: the search is for the profile's key, not for those letters elsewhere in the
  // file.
  EXPECT_EQ(ReadFile().find("\"p1\""), std::string::npos);
  WireGuardStoreState again(&host_, path_);
  EXPECT_FALSE(again.List("p1").Enabled);
  // The configuration itself outlives the profile that added it.
  EXPECT_EQ(again.List("p1").Configs.size(), 1u);
}

TEST_F(StoreTest, AFileThatDoesNotDecodeIsKeptAside) {
  fs::create_directories(fs::path(path_).parent_path());
  { std::ofstream(path_) << "{\"configs\":[{\"id\":"; }
  WireGuardStoreState s(&host_, path_);
  // This first access loads the file, so the damaged text is moved aside here and not in the
  // constructor.
  EXPECT_EQ(s.List("p1").Configs.size(), 0u);
  EXPECT_TRUE(fs::exists(path_ + ".bad"));
  // Writes a new file at the original path, and the copy set aside must still hold the old bytes.
  ASSERT_TRUE(s.Add("p1", "a", Config()).Ok());
  std::ifstream aside(path_ + ".bad");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(aside), {}), "{\"configs\":[{\"id\":");
  // A second damaged file does not replace the first one kept.
  { std::ofstream(path_) << "nope"; }
  // A new store is needed, because the first has already loaded and would not look at the file
  // again.
  WireGuardStoreState again(&host_, path_);
  EXPECT_EQ(again.List("p1").Configs.size(), 0u);
  EXPECT_TRUE(fs::exists(path_ + ".bad1"));
}

// The front end reads null, not an empty list, for a saved text that no
// longer parses and for a configuration no profile selects.
TEST_F(StoreTest, ListingWritesNullForNoAddressesOrProfiles) {
  fs::create_directories(fs::path(path_).parent_path());
  {
    // The saved text "[Peer]" does not parse as a configuration, yet the record must stay listed
    // with its stored address and country.
    std::ofstream(path_) << R"({"configs":[{"id":"00000000000000aa","name":"old","config":"[Peer]","ip":"198.51.100.7",)"
                            R"("country":"DE","city":"","located":false,"endpoint_ip":""}],"profiles":{}})";
  }
  WireGuardStoreState s(&host_, path_);
  auto broken = json::Marshal(s.List("p1"));
  ASSERT_TRUE(broken.Ok());
  EXPECT_EQ(*broken, R"({"enabled":false,"selected":"","configs":[{"id":"00000000000000aa","name":"old",)"
                     R"("ip":"198.51.100.7","port":0,"country":"DE","city":"","addresses":null,"profiles":null}]})");

  auto added = s.Add("p1", "home", Config());
  ASSERT_TRUE(added.Ok()) << added.Err().String();
  auto listed = json::Marshal(*added);
  ASSERT_TRUE(listed.Ok());
  // Adding a valid configuration leaves the old one as it was: still without addresses, and
  // selected by no profile.
  EXPECT_NE(listed->find(R"("addresses":null,"profiles":null})"), std::string::npos) << *listed;
  EXPECT_NE(listed->find(R"("addresses":["10.66.66.2/32"],"profiles":["p1"]})"), std::string::npos) << *listed;
}

TEST_F(StoreTest, EmptyFileNullConfigs) {
  fs::create_directories(fs::path(path_).parent_path());
  { std::ofstream(path_) << "{\"configs\":null}"; }
  WireGuardStoreState s(&host_, path_);
  // An edit that changes nothing still saves. Loading fills in the missing profiles as an empty
  // map, while null configurations are written back as null.
  ASSERT_TRUE(s.Update({}, [](WireGuardStore&) { return Error(); }, "").IsNil());
  EXPECT_EQ(ReadFile(), "{\"configs\":null,\"profiles\":{}}");
}

}  // namespace
}  // namespace velkor::coordinator::dedicated
