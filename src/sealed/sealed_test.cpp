/*
 * Runs real sealing and opening against a key file in a temporary folder shared by all tests of
 * the process. The tests cover the blob's layout, damage to it, a wrong entropy, a key file with
 * loose permissions and a second user. For the last, the test binary starts itself again under
 * another account, with environment variables carrying the key folder and the path of the blob to
 * try.
 */
#include "sealed/sealed.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "sealed/protect.h"
#include "sealed/sealed_internal.h"

namespace velkor::sealed {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::string TempDir() {
  // A writable array, because mkdtemp fills in the X characters in place.
  char tmpl[] = "/tmp/velkor-sealed-XXXXXX";
  return mkdtemp(tmpl);
}

// Every test keeps its key in a folder of its own, never in the user's.
class KeyFolder : public ::testing::Environment {
 public:
  void SetUp() override {
    if (std::getenv("VELKOR_SEALED_CHILD_BLOB")) return;  // the child was given its folder
    dir_ = TempDir();
    setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  }
  // In the child dir_ stays empty, so the folder is left for the parent, which still looks into
  // it.
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

 private:
  std::string dir_;
};
// Runs during static initialization, so the environment is registered before the tests start.
// GoogleTest owns the object and deletes it.
const auto* const kKeyFolder = ::testing::AddGlobalTestEnvironment(new KeyFolder);

TEST(Sealed, RoundTrips) {
  std::mt19937 rng(60);
  std::vector<uint8_t> big(5000);
  for (auto& b : big) b = uint8_t(rng());
  for (const auto& data : {std::vector<uint8_t>{}, std::vector<uint8_t>{0}, Bytes("offline cache"), big}) {
    auto blob = Seal(data).Value();
    EXPECT_EQ(std::string(blob.begin(), blob.begin() + 4), "VKS1");
    // Magic, nonce, digest, data and tag: empty data still makes 64 bytes.
    EXPECT_EQ(blob.size(), 4 + 12 + 32 + data.size() + 16);
    EXPECT_EQ(Open(blob).Value(), data);
  }
  EXPECT_NE(Seal(Bytes("x")).Value(), Seal(Bytes("x")).Value());  // a fresh nonce each time
  struct stat st;
  ASSERT_EQ(stat(UserKeyPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
}

TEST(Sealed, EveryChangeIsRefused) {
  auto blob = Seal(Bytes("abc")).Value();
  // The blob is 67 bytes long, so the cuts run from 0 to 66. Below 4 the magic check refuses them,
  // from 4 to 31 the protection layer finds them too short, and from 32 on the tag no longer
  // matches.
  for (size_t i = 0; i < blob.size(); i++) {
    auto bad = blob;
    bad[i] ^= 0xFF;
    EXPECT_EQ(Open(bad).Err().Text(), "sealed data is not valid") << "byte " << i;
    bad = blob;
    bad.resize(i);
    EXPECT_EQ(Open(bad).Err().Text(), "sealed data is not valid") << "cut at " << i;
  }
  auto longer = blob;
  // The tag is taken from the last 16 bytes, so one extra byte shifts it and moves a tag byte into
  // the ciphertext.
  longer.push_back(0);
  EXPECT_FALSE(Open(longer).Ok());
  EXPECT_EQ(Open(Bytes("VKS0 and more bytes than a tag and a nonce take")).Err().Text(),
            "sealed data is not valid");
}

TEST(Sealed, EntropyAndKeyFileBindTheBlob) {
  // Both entropies are used with the same key file, so the refusal below comes from the associated
  // data alone.
  auto other = SealWith(Bytes("abc"), Bytes("another entropy!")).Value();
  EXPECT_EQ(Open(other).Err().Text(), "sealed data is not valid");
  EXPECT_EQ(OpenWith(other, Bytes("another entropy!")).Value(), Bytes("abc"));

  // A key file others can read is not trusted.
  auto blob = Seal(Bytes("abc")).Value();
  std::string key = UserKeyPath();
  ASSERT_EQ(chmod(key.c_str(), 0644), 0);
  // Sealing fails as well: the file exists, so LoadKey reports it instead of making a new key.
  EXPECT_FALSE(Seal(Bytes("abc")).Ok());
  EXPECT_FALSE(Open(blob).Ok());
  // The other tests share this key file, so its mode has to be put back.
  ASSERT_EQ(chmod(key.c_str(), 0600), 0);
  EXPECT_EQ(Open(blob).Value(), Bytes("abc"));
}

// Run by the next test as another user: its own blobs open, the parent's don't.
TEST(SealedChild, OpensOwnAndRefusesOthers) {
  const char* path = std::getenv("VELKOR_SEALED_CHILD_BLOB");
  if (!path) GTEST_SKIP() << "run as another user by Sealed.OtherUserIsRefused";
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> blob((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(blob.empty());
  // The child's folder holds no key yet and Open never makes one; the Seal in the next line does.
  EXPECT_EQ(Open(blob).Err().Text(), "sealed data is not valid");
  EXPECT_EQ(Open(Seal(Bytes("mine")).Value()).Value(), Bytes("mine"));
}

TEST(Sealed, OtherUserIsRefused) {
  if (geteuid() != 0 || access("/usr/sbin/runuser", X_OK) != 0) GTEST_SKIP() << "needs root and runuser";
  std::string share = TempDir(), home = TempDir();
  // mkdtemp makes folders with mode 0700, which the other user could not enter.
  ASSERT_EQ(chmod(share.c_str(), 0755), 0);
  // The child has to own its folder to create the key file in it.
  ASSERT_EQ(chown(home.c_str(), 65534, 65534), 0);  // nobody
  std::string blob_path = share + "/blob";
  {
    // The inner scope closes the stream, so the blob is fully written before the child reads it.
    auto blob = Seal(Bytes("root's data")).Value();
    std::ofstream out(blob_path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(blob.data()), std::streamsize(blob.size()));
  }
  ASSERT_EQ(chmod(blob_path.c_str(), 0644), 0);
  // Resolved here because inside the shell command the link would name another program.
  std::string self = fs::read_symlink("/proc/self/exe");
  // A checkout under a folder only root may enter (a temporary clone, /root)
  // leaves the other user nothing to run.
  if (std::system(("/usr/sbin/runuser -u nobody -- test -x " + self).c_str()) != 0) {
    fs::remove_all(share);
    fs::remove_all(home);
    GTEST_SKIP() << "the test binary is out of the other user's reach";
  }
  std::string cmd = "/usr/sbin/runuser -u nobody -- env XDG_CONFIG_HOME=" + home +
                    " VELKOR_SEALED_CHILD_BLOB=" + blob_path + " " + self +
                    " --gtest_filter=SealedChild.OpensOwnAndRefusesOthers > " + share + "/out 2>&1";
  int status = std::system(cmd.c_str());
  std::ifstream out(share + "/out");
  std::string log((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log;
  // A skipped test, or a filter that matches nothing, also exits with 0, so the log must show that
  // one test really passed.
  EXPECT_NE(log.find("[  PASSED  ] 1 test"), std::string::npos) << log;
  EXPECT_TRUE(fs::exists(home + "/velkor/sealed.key"));  // the child made its own key
  fs::remove_all(share);
  fs::remove_all(home);
}

}  // namespace
}  // namespace velkor::sealed
