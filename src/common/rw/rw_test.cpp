#include "common/rw/rw.h"

#include <gtest/gtest.h>

#include <string>

#include "common/exceptions/exceptions.h"

namespace velkor::common::rw {
namespace {

using exceptions::ErrEOF;

// Serves data in chunks of at most 3 bytes, then fails with end (or with `fail`).
class Source final : public io::Reader {
 public:
  explicit Source(std::string data, Error fail = ErrEOF()) : data_(std::move(data)), fail_(fail) {}
  io::IoResult Read(io::Bytes dst) override {
    if (pos_ == data_.size()) return {0, fail_};
    size_t n = std::min({dst.size(), data_.size() - pos_, size_t(3)});
    std::copy_n(data_.data() + pos_, n, dst.data());
    pos_ += n;
    return {n, {}};
  }
  size_t Left() const { return data_.size() - pos_; }

 private:
  std::string data_;
  Error fail_;
  size_t pos_ = 0;
};

TEST(Discard, WritesAndDrains) {
  EXPECT_EQ(Discard().Write(io::AsBytes("abc")).n, 3u);
  EXPECT_EQ(Discard().WriteString("abcd").n, 4u);
  Source src(std::string(100000, 'x'));
  io::IoResult r = Discard().ReadFrom(src);
  EXPECT_EQ(r.n, 100000u);
  EXPECT_FALSE(r.err);
  Error broken = exceptions::New("broken");
  Source failing("12345", broken);
  r = Discard().ReadFrom(failing);
  EXPECT_EQ(r.n, 5u);
  EXPECT_TRUE(r.err.SameAs(broken));
}

TEST(SkipN, ConsumesExactlyN) {
  Source src("0123456789");
  EXPECT_FALSE(SkipN(src, 5));
  EXPECT_EQ(src.Left(), 5u);
  EXPECT_FALSE(SkipN(src, 0));
  EXPECT_EQ(src.Left(), 5u);
  Source shorter("abc");
  EXPECT_TRUE(SkipN(shorter, 5).SameAs(ErrEOF()));
  EXPECT_EQ(shorter.Left(), 0u);
}

}  // namespace
}  // namespace velkor::common::rw
