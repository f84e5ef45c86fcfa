#include "common/bufio/buffered_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "common/exceptions/exceptions.h"

namespace velkor::common::bufio {
namespace {

// Hands out its bytes in reads of at most `step` bytes and counts the reads.
class StepReader final : public io::Reader {
 public:
  StepReader(std::string s, size_t step) : s_(std::move(s)), step_(step) {}
  io::IoResult Read(io::Bytes p) override {
    ++reads;
    if (pos_ == s_.size()) return {0, exceptions::ErrEOF()};
    size_t n = std::min({p.size(), step_, s_.size() - pos_});
    std::copy_n(s_.data() + pos_, n, p.data());
    pos_ += n;
    return {n, Error()};
  }
  int reads = 0;

 private:
  std::string s_;
  size_t pos_ = 0;
  size_t step_;
};

TEST(BufferedReader, BytesThenReadAheadThenEnd) {
  auto src = std::make_shared<StepReader>("abcdefgh", 5);
  BufferedReader r(src, 16);
  EXPECT_EQ(*r.ReadByte(), 'a');
  EXPECT_EQ(*r.ReadByte(), 'b');
  EXPECT_EQ(r.Buffered(), 3u);
  // What was read ahead goes to the next owner of the stream.
  buf::BufferPtr ahead = r.TakeBuffered();
  ASSERT_TRUE(ahead);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(ahead->Bytes().data()), ahead->Len()), "cde");
  EXPECT_FALSE(r.TakeBuffered());
  uint8_t out[8];
  auto res = r.Read(out);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), res.n), "fgh");
  EXPECT_TRUE(exceptions::Is(r.ReadByte().Err(), exceptions::ErrEOF()));
  EXPECT_TRUE(exceptions::Is(r.Read(out).err, exceptions::ErrEOF()));
}

TEST(BufferedReader, LargeReadsBypassAndReuse) {
  auto src = std::make_shared<StepReader>(std::string(100, 'x'), 100);
  auto r = NewBufferedReader(src, 16);
  uint8_t big[64];
  EXPECT_EQ(r->Read(big).n, 64u);  // straight from the stream
  EXPECT_EQ(r->Buffered(), 0u);
  EXPECT_EQ(NewBufferedReader(r, 16), r);
  EXPECT_NE(NewBufferedReader(r, 4096), r);
}

}  // namespace
}  // namespace velkor::common::bufio
