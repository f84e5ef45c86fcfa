#include "desktop/driver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "lwf/driver.h"

namespace velkor::desktop {
namespace {

namespace fs = std::filesystem;

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test runs going on at the same time apart.
    dir_ = fs::temp_directory_path() / ("velkor-driver-test-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Looks for the prefix InstallDriver gives its temporary folders; true means that one was not
  // removed.
  bool TempFoldersLeft() {
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename().string().rfind("velkor_driver", 0) == 0) return true;
    }
    return false;
  }
  fs::path dir_;
};

TEST_F(DriverTest, ExtractsFlatRunsTheToolAndRemovesTheFolder) {
  DriverOptions o;
  o.temp_dir = dir_.string();
  o.record_path = (dir_ / "record").string();
  std::string seen_path;
  std::vector<std::string> seen_args;
  std::string inf_copy;
  mode_t mode = 0;
  // The INF is read and its mode taken inside the fake tool, because the folder is already gone
  // when InstallDriver returns.
  o.run_tool = [&](const std::string& path, const std::vector<std::string>& args) -> Result<int> {
    seen_path = path;
    seen_args = args;
    std::ifstream in(args[2]);
    inf_copy.assign(std::istreambuf_iterator<char>(in), {});
    struct stat st {};
    ::stat(args[2].c_str(), &st);
    mode = st.st_mode & 0777;
    return 0;
  };
  DriverInstaller d(o);
  // An Error is true when it holds a failure, so ASSERT_FALSE means that the installation
  // succeeded.
  ASSERT_FALSE(d.InstallDriver());
  EXPECT_EQ(seen_path, "/usr/lib/velkor/netcfg");
  ASSERT_EQ(seen_args.size(), 7u);
  EXPECT_EQ(seen_args[0], "-v");
  EXPECT_EQ(seen_args[1], "-l");
  EXPECT_EQ(fs::path(seen_args[2]).filename(), "velkor_lwf.inf");
  EXPECT_EQ(fs::path(seen_args[2]).parent_path().filename().string().rfind("velkor_driver", 0), 0u);
  EXPECT_EQ((std::vector<std::string>(seen_args.begin() + 3, seen_args.end())),
            (std::vector<std::string>{"-c", "s", "-i", "nt_velkor"}));
  EXPECT_EQ(inf_copy, lwf::InfText());  // byte for byte
  EXPECT_EQ(mode, 0644u);
  EXPECT_FALSE(TempFoldersLeft());
}

TEST_F(DriverTest, FailuresKeepTheirTextsAndRemoveTheFolder) {
  DriverOptions o;
  o.temp_dir = dir_.string();
  o.record_path = (dir_ / "record").string();
  o.run_tool = [](const std::string&, const std::vector<std::string>&) -> Result<int> { return 2; };
  EXPECT_EQ(DriverInstaller(o).InstallDriver().Text(), "failed to install driver: exit status 2");
  EXPECT_FALSE(TempFoldersLeft());

  // The first entry ends in a slash and is skipped as a folder. The second has a 300-character
  // file name, beyond the 255 bytes common Linux file systems allow, so opening it fails.
  o.resources = {{"build/windows/driver/x64/", ""}, {"a/" + std::string(300, 'x'), "too long a name"}};
  EXPECT_EQ(DriverInstaller(o).InstallDriver().Text().rfind("failed to extract driver files: ", 0), 0u);
  EXPECT_FALSE(TempFoldersLeft());

  // mkdtemp does not create missing parents, so this fails before a file is written or the tool is
  // run.
  o.temp_dir = (dir_ / "missing").string();
  EXPECT_EQ(DriverInstaller(o).InstallDriver().Text().rfind("failed to create temp directory: ", 0), 0u);

  DriverOptions bare;
  bare.temp_dir = dir_.string();
  bare.record_path = (dir_ / "record").string();
  bare.tool_path = "netcfg";
  bool ran = false;
  // The flag proves that a bare name is refused before the runner is called, not merely reported
  // afterwards.
  bare.run_tool = [&](const std::string&, const std::vector<std::string>&) -> Result<int> {
    ran = true;
    return 0;
  };
  EXPECT_EQ(DriverInstaller(bare).InstallDriver().Text(), "failed to install driver: tool path \"netcfg\" is not a full path");
  EXPECT_FALSE(ran);
  EXPECT_EQ(DriverInstaller(bare).UninstallDriver().Text(), "failed to uninstall driver: tool path \"netcfg\" is not a full path");
}

TEST_F(DriverTest, InstallOpensTheControlDeviceWithoutARestart) {
  DriverOptions o;
  o.temp_dir = dir_.string();
  o.record_path = (dir_ / "record").string();
  DriverInstaller d(o);
  ASSERT_FALSE(d.IsDriverInstalled());
  ASSERT_FALSE(d.InstallDriver());
  EXPECT_TRUE(d.IsDriverInstalled());
  EXPECT_FALSE(TempFoldersLeft());
  ASSERT_FALSE(d.UninstallDriver());
  EXPECT_FALSE(d.IsDriverInstalled());
  EXPECT_EQ(d.UninstallDriver().Text(), "failed to uninstall driver: exit status 1");
}

// The in-process driver ends with the process: the install record brings it
// back at the next start, and removing the driver removes the record.
TEST_F(DriverTest, InstallRecordStartsTheDriverAgainAtTheNextStart) {
  DriverOptions o;
  o.temp_dir = dir_.string();
  o.record_path = (dir_ / "state" / "driver-installed").string();
  {
    DriverInstaller first(o);
    ASSERT_FALSE(first.IsDriverInstalled());
    ASSERT_FALSE(first.InstallDriver());
  }
  struct stat st{};
  ASSERT_EQ(::stat(o.record_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ / "state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Calling the tool directly unloads the driver but leaves the record, as the end of a process
  // would; UninstallDriver would delete both.
  ASSERT_EQ(RunDriverTool(UninstallArguments(), {}), 0);  // the process ended
  DriverInstaller restarted(o);
  // No InstallDriver call is needed here: the constructor found the record and no open device, and
  // installed by itself.
  EXPECT_TRUE(restarted.IsDriverInstalled());

  ASSERT_FALSE(restarted.UninstallDriver());
  EXPECT_FALSE(fs::exists(o.record_path));
  // With the record gone, the constructor has no reason to start the driver.
  DriverInstaller after(o);
  EXPECT_FALSE(after.IsDriverInstalled());

  // A record with other contents, or a failed install, starts nothing.
  fs::create_directories(dir_ / "state");
  std::ofstream(o.record_path) << "something else\n";
  EXPECT_FALSE(DriverInstaller(o).IsDriverInstalled());
  fs::remove(o.record_path);
  DriverOptions failing = o;
  // Exit code 2 ends InstallDriver before it reaches the record, so none may exist afterwards.
  failing.run_tool = [](const std::string&, const std::vector<std::string>&) -> Result<int> { return 2; };
  EXPECT_TRUE(DriverInstaller(failing).InstallDriver());
  EXPECT_FALSE(fs::exists(o.record_path));
}

// The first file is readable but lacks ", nt_velkor", so the tool gives 1 before it starts a
// driver. The single argument "-x" fails the length check, so no file is opened for it.
TEST(DriverTool, RefusesAnINFWithoutTheComponent) {
  auto path = fs::temp_directory_path() / ("velkor-other-" + std::to_string(getpid()) + ".inf");
  std::ofstream(path) << "[version]\nSignature = \"$Windows NT$\"\n";
  EXPECT_EQ(RunDriverTool(InstallArguments(path.string()), {}), 1);
  EXPECT_EQ(RunDriverTool({"-x"}, {}), 1);
  fs::remove(path);
}

}  // namespace
}  // namespace velkor::desktop
