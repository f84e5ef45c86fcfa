/*
 * Checks when buffered bytes reach the upstream writer and what a failed flush leaves behind. A
 * recorder keeps each upstream write as its own string, so the tests see how writes were grouped
 * as well as their content. Its fail switch makes the flush fail on demand.
 */
#include "common/bufio/buffered_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/exceptions/exceptions.h"

namespace velkor::common::bufio {
namespace {

// Records each upstream write; fails while fail is set.
class BufferedRecorder : public io::Writer {
 public:
  io::IoResult Write(io::ConstBytes p) override {
    if (fail) return {0, exceptions::ErrClosedPipe()};
    writes.emplace_back(p.begin(), p.end());
    return {p.size(), Error()};
  }
  std::vector<std::string> writes;
  bool fail = false;
};

TEST(BufferedWriter, GathersUntilFallthrough) {
  auto up = std::make_shared<BufferedRecorder>();
  BufferedWriter w(up, buf::NewSize(4));
  EXPECT_FALSE(w.WriterReplaceable());
  // An empty write returns before any flush.
  io::IoResult r = w.Write({});
  EXPECT_EQ(r.n, 0u);
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(up->writes.empty());
  r = w.Write(io::AsBytes("0123456789"));
  EXPECT_EQ(r.n, 10u);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(up->writes, (std::vector<std::string>{"0123", "4567"}));
  ASSERT_FALSE(w.WriteByte('x'));
  // The 2 bytes left over plus x fill 3 of 4 places, so nothing is sent.
  EXPECT_EQ(up->writes.size(), 2u);

  up->fail = true;
  EXPECT_TRUE(w.Fallthrough()) << "a failed flush reports the error";
  EXPECT_FALSE(w.WriterReplaceable()) << "and keeps buffering";
  up->fail = false;
  ASSERT_FALSE(w.Fallthrough());
  EXPECT_TRUE(w.WriterReplaceable());
  // The failed flush lost nothing: the same three bytes go up in one write.
  EXPECT_EQ(up->writes.back(), "89x");
  r = w.Write(io::AsBytes("ab"));
  EXPECT_EQ(up->writes.back(), "ab") << "passes straight through";
  ASSERT_FALSE(w.WriteByte('c'));
  EXPECT_EQ(up->writes.back(), "c");
}

TEST(BufferedWriter, FailedFlushReportsBytesAccepted) {
  auto up = std::make_shared<BufferedRecorder>();
  BufferedWriter w(up, buf::NewSize(4));
  ASSERT_FALSE(w.Write(io::AsBytes("ab")).err);
  up->fail = true;
  // The buffer holds 2 of 4 bytes, so c and d fit and the flush fails before e.
  io::IoResult r = w.Write(io::AsBytes("cdefgh"));
  EXPECT_TRUE(r.err);
  EXPECT_EQ(r.n, 2u) << "only what fitted before the failed flush";
}

}  // namespace
}  // namespace velkor::common::bufio
