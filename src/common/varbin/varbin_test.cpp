/*
 * Checks the encoder's exact bytes, its error texts and the single-byte reader adapter. Two
 * in-memory writers stand at the end of the path: Sink has no WriteByte, so Write puts its buffer
 * in front, while ByteSink is written to directly. Both take a byte limit, which lets a test
 * choose the exact point of failure. The two records list their members through Fields, and that
 * order is the order on the wire.
 */
#include "common/varbin/varbin.h"

#include <gtest/gtest.h>

namespace velkor::common::varbin {
namespace {

using exceptions::ErrEOF;
using exceptions::ErrShortWrite;

// A plain writer (no single-byte write), optionally failing after `limit` bytes.
class Sink final : public io::Writer {
 public:
  io::IoResult Write(io::ConstBytes src) override {
    writes++;
    // A write that would pass the limit stores nothing, so bytes holds whole writes only.
    if (bytes.size() + src.size() > limit) return {0, ErrShortWrite()};
    bytes.insert(bytes.end(), src.begin(), src.end());
    return {src.size(), {}};
  }
  std::vector<uint8_t> bytes;
  size_t limit = SIZE_MAX;
  int writes = 0;
};

class ByteSink final : public Writer {
 public:
  io::IoResult Write(io::ConstBytes src) override {
    if (bytes.size() + src.size() > limit) return {0, ErrShortWrite()};
    bytes.insert(bytes.end(), src.begin(), src.end());
    return {src.size(), {}};
  }
  Error WriteByte(uint8_t b) override {
    if (bytes.size() + 1 > limit) return ErrShortWrite();
    bytes.push_back(b);
    return {};
  }
  std::vector<uint8_t> bytes;
  size_t limit = SIZE_MAX;
};

struct Example {
  uint8_t Reserved = 0;
  std::vector<uint64_t> Words;
  std::vector<uint8_t> Labels;
  template <class V>
  void Fields(V&& visit) const {
    visit("Reserved", Reserved);
    visit("Words", Words);
    visit("Labels", Labels);
  }
};

struct Named {
  std::string Name;
  uint32_t _ = 7;  // padding: left out
  std::vector<std::string> Tags;
  template <class V>
  void Fields(V&& visit) const {
    visit("Name", Name);
    visit("_", _);
    visit("Tags", Tags);
  }
};

TEST(Varbin, UvarintForms) {
  struct Case {
    uint64_t v;
    std::vector<uint8_t> want;
  } cases[] = {{0, {0x00}}, {127, {0x7F}}, {128, {0x80, 0x01}}, {300, {0xAC, 0x02}},
               {UINT64_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}}};
  for (const auto& c : cases) {
    ByteSink s;
    io::IoResult r = WriteUvarint(s, c.v);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.n, c.want.size());
    EXPECT_EQ(s.bytes, c.want) << c.v;
  }
  // The first byte of 300 fits and the second is refused, so n is 1 alongside the error.
  ByteSink s;
  s.limit = 1;
  io::IoResult r = WriteUvarint(s, 300);
  EXPECT_EQ(r.n, 1u);
  EXPECT_TRUE(r.err.SameAs(ErrShortWrite()));
}

TEST(Varbin, RecordExampleBigEndianThroughPlainWriter) {
  Sink s;
  Example e{0, {1, 2}, {'a', 'b'}};
  EXPECT_FALSE(varbin::Write(s, binary::BigEndian(), e));
  // Reserved is one bare byte, Words is the length 2 and two 8-byte big-endian numbers, and Labels
  // is the length 2 and its raw bytes: 1 + 17 + 3 = 21 bytes.
  std::vector<uint8_t> want = {0x00, 0x02, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0x02, 'a', 'b'};
  EXPECT_EQ(s.bytes, want);
  EXPECT_EQ(s.writes, 1);  // buffered, then written through once
}

TEST(Varbin, EmptyAndNestedValues) {
  ByteSink s;
  EXPECT_FALSE(varbin::Write(s, binary::BigEndian(), std::vector<uint16_t>{}));
  EXPECT_FALSE(varbin::Write(s, binary::BigEndian(), std::string()));
  // An empty value is still written as its zero length, one byte for the vector and one for the
  // string.
  EXPECT_EQ(s.bytes, (std::vector<uint8_t>{0, 0}));
  s.bytes.clear();
  EXPECT_FALSE(varbin::Write(s, binary::BigEndian(), Named{"ab", 7, {"x", ""}}));
  // The 7 in the member "_" leaves no trace; after "ab" comes the count of two tags, and the empty
  // tag is a lone 0.
  EXPECT_EQ(s.bytes, (std::vector<uint8_t>{2, 'a', 'b', 2, 1, 'x', 0}));
  // A length of 300.
  s.bytes.clear();
  EXPECT_FALSE(varbin::Write(s, binary::BigEndian(), std::string(300, 'z')));
  EXPECT_EQ(s.bytes[0], 0xAC);
  EXPECT_EQ(s.bytes[1], 0x02);
  // Two length bytes plus 300 characters.
  EXPECT_EQ(s.bytes.size(), 302u);
}

TEST(Varbin, FailuresNameWhereTheyHappened) {
  ByteSink s;
  // "ab" takes 3 bytes, the tag count 1, "x" 2 and the length of "yy" 1, which makes 7; the two
  // characters would reach 9.
  s.limit = 7;  // fails inside Tags[1]'s text
  Error err = varbin::Write(s, binary::BigEndian(), Named{"ab", 7, {"x", "yy"}});
  // Each level of the walk puts its own name in front as the error returns, so the text reads from
  // the outer field inwards.
  EXPECT_EQ(err.Text(), "Tags: [1]: string value: short write");
  s.bytes.clear();
  s.limit = 0;
  EXPECT_EQ(varbin::Write(s, binary::BigEndian(), Example{}).Text(), "Reserved: short write");
  s.bytes.clear();
  // Reserved uses up the single byte, so the length of Words is the first write to fail.
  s.limit = 1;
  EXPECT_EQ(varbin::Write(s, binary::BigEndian(), Example{}).Text(), "Words: slice length: short write");
  // A plain writer: the failure shows when the buffer is written through.
  Sink plain;
  // The record needs 1 + 9 + 1 = 11 bytes, all of which fit in the buffer, so no field sees the
  // failure and the error carries no field name.
  plain.limit = 3;
  EXPECT_TRUE(varbin::Write(plain, binary::BigEndian(), Example{0, {1}, {}}).SameAs(ErrShortWrite()));
}

class Chunks final : public io::Reader {
 public:
  explicit Chunks(std::string data) : data_(std::move(data)) {}
  io::IoResult Read(io::Bytes dst) override {
    // The end is reported by a separate empty read, not together with the last bytes.
    if (pos_ == data_.size()) return {0, ErrEOF()};
    size_t n = std::min(dst.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, dst.data());
    pos_ += n;
    return {n, {}};
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

TEST(StubReader, ReadsOneByteAtATime) {
  auto base = std::make_shared<Chunks>("hi");
  std::shared_ptr<Reader> r = StubReader(base);
  ByteResult b = r->ReadByte();
  EXPECT_EQ(b.b, 'h');
  EXPECT_FALSE(b.err);
  uint8_t rest[4];
  io::IoResult rr = r->Read(rest);
  // Only one byte is left for the four asked for; a short read is not an error.
  EXPECT_EQ(rr.n, 1u);
  EXPECT_EQ(rest[0], 'i');
  b = r->ReadByte();
  EXPECT_EQ(b.b, 0);
  EXPECT_TRUE(b.err.SameAs(ErrEOF()));
  // A reader that already reads single bytes comes back as itself.
  EXPECT_EQ(StubReader(r), r);
}

}  // namespace
}  // namespace velkor::common::varbin
