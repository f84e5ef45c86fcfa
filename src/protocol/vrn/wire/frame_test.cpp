/*
 * Checks the length-prefixed relay frames in memory, from encoding through reading to writing.
 * Encoded frames are read back from one joined buffer, and hand-written bytes cover the reader's
 * failures. TrickleWriter plays a slow or stuck connection, so the write loop is tested without a
 * socket.
 */
#include <gtest/gtest.h>

#include "common/exceptions/exceptions.h"
#include "protocol/vrn/wire/wire.h"

namespace velkor::protocol::vrn::wire {
namespace {

namespace exceptions = common::exceptions;

TEST(Frame, LengthLimits) {
  std::vector<uint8_t> body(65535, 0xab);
  auto frame = encodeTCPRelayFrame(body);
  ASSERT_TRUE(frame.Ok());
  EXPECT_EQ((*frame)[0], 0xff);
  EXPECT_EQ((*frame)[1], 0xff);
  EXPECT_EQ(frame->size(), 65537u);

  // One byte more, 65,536, no longer fits the two length bytes.
  body.push_back(0);
  auto big = encodeTCPRelayFrame(body);
  ASSERT_FALSE(big.Ok());
  EXPECT_TRUE(exceptions::Is(big.Err(), ErrFrameTooLarge()));
  EXPECT_EQ(big.Err().Text(), "relay frame too large");
  EXPECT_FALSE(encodeTCPRelayFrame({}).Ok()) << "a zero length would end the peer's stream";
}

TEST(Frame, ReaderReturnsBodiesAndEveryError) {
  auto a = encodeTCPRelayFrame(std::vector<uint8_t>{'V', 'R', 'N'}).Value();
  auto b = encodeTCPRelayFrame(std::vector<uint8_t>(65535, 7)).Value();
  std::vector<uint8_t> stream(a);
  stream.insert(stream.end(), b.begin(), b.end());
  auto in = common::buf::As(stream);
  auto first = readTCPRelayFrame(*in);
  ASSERT_TRUE(first.Ok());
  EXPECT_EQ((*first)->Len(), 3u);
  auto second = readTCPRelayFrame(*in);
  ASSERT_TRUE(second.Ok());
  EXPECT_EQ((*second)->Len(), 65535u);
  // The stream ends exactly between two frames, which is a plain EOF. An end inside a frame is
  // ErrUnexpectedEOF, as the cases below show.
  EXPECT_TRUE(exceptions::Is(readTCPRelayFrame(*in).Err(), exceptions::ErrEOF()));

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    Error want;
  };
  // {0, 0, 1} is refused on its length before the third byte matters; {0, 4, 1, 2} announces four
  // body bytes and brings two.
  std::vector<Case> cases = {
      {"zero length", {0, 0, 1}, ErrInvalidFrameLength()},
      {"one length byte", {0}, exceptions::ErrUnexpectedEOF()},
      {"cut inside the body", {0, 4, 1, 2}, exceptions::ErrUnexpectedEOF()},
  };
  for (const auto& c : cases) {
    auto r = common::buf::As(c.bytes);
    auto got = readTCPRelayFrame(*r);
    ASSERT_FALSE(got.Ok()) << c.name;
    EXPECT_TRUE(exceptions::Is(got.Err(), c.want)) << c.name << ": " << got.Err().Text();
  }
  EXPECT_EQ(readTCPRelayFrame(*common::buf::As(std::vector<uint8_t>{0, 0})).Err().Text(), "invalid relay frame length");
}

// Takes at most `chunk` bytes per write; 0 after `limit` bytes.
class TrickleWriter final : public common::io::Writer {
 public:
  TrickleWriter(size_t chunk, size_t limit) : chunk_(chunk), limit_(limit) {}
  common::io::IoResult Write(common::io::ConstBytes src) override {
    // n never exceeds limit_ - got.size(), so got stops at limit_ and the unsigned subtraction
    // cannot wrap.
    size_t n = std::min({src.size(), chunk_, limit_ - got.size()});
    got.insert(got.end(), src.begin(), src.begin() + n);
    return {n, Error()};
  }
  std::vector<uint8_t> got;

 private:
  size_t chunk_, limit_;
};

TEST(Frame, WriteAllRepeatsShortWritesAndStopsOnAZeroCount) {
  std::vector<uint8_t> data(100, 1);
  TrickleWriter slow(7, 1000);
  EXPECT_FALSE(writeAll(slow, data));
  EXPECT_EQ(slow.got, data);
  // Seven writes of 7 bytes make 49, the eighth takes 1, and the ninth returns 0 without an error,
  // which writeAll must turn into ErrShortWrite instead of looping.
  TrickleWriter stuck(7, 50);
  EXPECT_TRUE(exceptions::Is(writeAll(stuck, data), exceptions::ErrShortWrite()));
  EXPECT_EQ(stuck.got.size(), 50u);

  // With no syncWriter the frame goes through writeAll: 2 length bytes and 100 of body, the
  // length's low byte at index 1.
  TrickleWriter framed(3, 1000);
  EXPECT_FALSE(writeTCPRelayFrame(&framed, nullptr, data));
  EXPECT_EQ(framed.got.size(), 102u);
  EXPECT_EQ(framed.got[1], 100);
}

}  // namespace
}  // namespace velkor::protocol::vrn::wire
