#include "common/io/io.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace velkor::common::io
