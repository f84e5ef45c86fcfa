#include "common/io/io.h"
#include "common/io/owner_only.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace velkor::common::io {
namespace {

// Hands out its chunks one read at a time, then ends.
class ChunkReader : public Reader {
 public:
  explicit ChunkReader(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {}
  IoResult Read(Bytes dst) override {
    if (next_ == chunks_.size()) return {0, exceptions::ErrEOF()};
    const std::string& c = chunks_[next_++];
    size_t n = std::min(c.size(), dst.size());
    std::copy_n(c.data(), n, dst.data());
    return {n, Error()};
  }

 private:
  std::vector<std::string> chunks_;
  size_t next_ = 0;
};

TEST(ReadAtLeast, Rules) {
  struct Case {
    std::vector<std::string> chunks;
    size_t room, min, want_n;
    const Error* want_err;
  };
  const Error none;
  std::vector<Case> cases = {
      {{"ab", "cd"}, 8, 3, 4, &none},
      {{"ab"}, 8, 3, 2, &exceptions::ErrUnexpectedEOF()},
      {{}, 8, 3, 0, &exceptions::ErrEOF()},
      {{"abcdef"}, 2, 3, 0, &exceptions::ErrShortBuffer()},
  };
  for (const auto& c : cases) {
    ChunkReader r(c.chunks);
    std::vector<uint8_t> dst(c.room);
    IoResult res = ReadAtLeast(r, dst, c.min);
    EXPECT_EQ(res.n, c.want_n);
    EXPECT_TRUE(res.err.SameAs(*c.want_err)) << res.err.String();
  }
}

// Missing folders are made owner-only on the way down; the last one is
// narrowed when an older version left it open; a parent that exists keeps
// its mode; a file in the way is an error.
TEST(MakeOwnerOnlyDir, ModesOfNewAndExistingFolders) {
  namespace fs = std::filesystem;
  fs::path root = fs::temp_directory_path() / ("velkor-io-" + std::to_string(::getpid()));
  fs::remove_all(root);
  ASSERT_TRUE(fs::create_directories(root));
  fs::permissions(root, fs::perms(0755));
  auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  const mode_t old_mask = ::umask(022);

  ASSERT_FALSE(MakeOwnerOnlyDir((root / "a" / "b" / "c").string()));
  EXPECT_EQ(mode(root), fs::perms(0755));
  EXPECT_EQ(mode(root / "a"), fs::perms(0700));
  EXPECT_EQ(mode(root / "a" / "b"), fs::perms(0700));
  EXPECT_EQ(mode(root / "a" / "b" / "c"), fs::perms(0700));

  fs::create_directories(root / "old");
  fs::permissions(root / "old", fs::perms(0755));
  ASSERT_FALSE(MakeOwnerOnlyDir((root / "old/").string()));
  EXPECT_EQ(mode(root / "old"), fs::perms(0700));

  std::ofstream(root / "file") << "x";
  EXPECT_FALSE(MakeOwnerOnlyDir((root / "file").string()).Text().empty());
  EXPECT_FALSE(MakeOwnerOnlyDir((root / "file" / "below").string()).Text().empty());

  ::umask(old_mask);
  fs::remove_all(root);
}

}  // namespace
}  // namespace velkor::common::io
