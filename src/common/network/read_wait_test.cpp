/*
 * Checks buffer sizing, copying and the chain sums behind ReadWaitOptions with exact figures. The
 * first two tests set the options by hand and look at start, capacity and content; the last two
 * build layered fakes, compute headroom and MTU from them, and finish with NewReadWaitOptions,
 * which combines both.
 */
#include "common/network/read_wait.h"

#include <gtest/gtest.h>

#include "common/network/test_layers.h"

namespace velkor::common::network {
namespace {

using namespace testing;

TEST(ReadWaitOptions, NewBufferSizes) {
  ReadWaitOptions none;
  BufferPtr s = none.NewBuffer();
  EXPECT_EQ(s->Cap(), 32768u);
  EXPECT_EQ(s->Start(), 0u);
  EXPECT_EQ(none.NewPacketBuffer()->Cap(), 16384u);

  ReadWaitOptions mtu{.FrontHeadroom = 20, .RearHeadroom = 16, .MTU = 1500};
  BufferPtr p = mtu.NewPacketBuffer();
  // 20 front + 1500 MTU + 16 rear = 1536, in place of the default packet size.
  EXPECT_EQ(p->RawCap(), 1536u);
  EXPECT_EQ(p->Start(), 20u);
  EXPECT_TRUE(p->IsEmpty());
  // The 16 reserved rear bytes are hidden from the reader, 1536 - 16 = 1520, until PostReturn
  // gives them back. The front room still counts in Cap.
  EXPECT_EQ(p->Cap(), 1520u);
  mtu.PostReturn(*p);
  EXPECT_EQ(p->Cap(), 1536u);

  ReadWaitOptions grown{.FrontHeadroom = 20, .RearHeadroom = 16, .IncreaseBuffer = true};
  BufferPtr g = grown.NewBuffer();
  // IncreaseBuffer takes the fixed 65535 size and adds no headroom to it: the front and rear are
  // cut out of that size, which leaves a Cap of 65519.
  EXPECT_EQ(g->RawCap(), 65535u);
  EXPECT_EQ(g->Start(), 20u);
  EXPECT_EQ(g->Cap(), 65519u);
  EXPECT_TRUE(g->IsManaged());

  EXPECT_FALSE((ReadWaitOptions{.MTU = 1500}).NeedHeadroom());
  EXPECT_TRUE((ReadWaitOptions{.RearHeadroom = 1}).NeedHeadroom());
}

TEST(ReadWaitOptions, Copy) {
  ReadWaitOptions o{.FrontHeadroom = 20, .RearHeadroom = 16};
  {  // enough room: the same buffer comes back
    BufferPtr b = buf::NewSize(200);
    b->Resize(64, 0);
    ASSERT_FALSE(b->WriteString("data").err);
    b->Truncate(4);
    Buffer* raw = b.get();
    ASSERT_GE(b->FreeLen(), 100u);
    BufferPtr c = o.Copy(std::move(b));
    // Start 64 covers the 20 front bytes and the free tail covers the 16 rear bytes, so nothing is
    // copied.
    EXPECT_EQ(c.get(), raw);
  }
  {  // no front room: a new buffer with the content behind 20 bytes
    BufferPtr b = buf::NewSize(200);
    ASSERT_FALSE(b->WriteString("data").err);
    Buffer* raw = b.get();
    BufferPtr c = o.Copy(std::move(b));
    EXPECT_NE(c.get(), raw);
    EXPECT_EQ(c->Start(), 20u);
    EXPECT_EQ(std::string(c->Bytes().begin(), c->Bytes().end()), "data");
    EXPECT_GE(c->FreeLen(), 16u);
  }
  {  // a datagram larger than the usual 16 KiB buffer is never cut
    BufferPtr b = buf::NewSize(40000);
    b->Extend(40000)[39999] = 7;
    // The usual buffer has 16384 - 20 = 16364 bytes free, but 40000 + 16 are needed, so Copy
    // allocates 20 + 40016 = 40036.
    BufferPtr c = o.Copy(std::move(b));
    EXPECT_EQ(c->Len(), 40000u);
    EXPECT_EQ(c->Start(), 20u);
    EXPECT_GE(c->FreeLen(), 16u);
    EXPECT_EQ(c->Byte(39999), 7);
  }
  {  // with an MTU smaller than the content: still whole
    ReadWaitOptions m{.FrontHeadroom = 4, .RearHeadroom = 0, .MTU = 100};
    BufferPtr b = buf::NewSize(300);
    b->Extend(300);
    // The MTU would give a buffer of 4 + 100 = 104 bytes with 100 free. That is under the 300
    // needed, so one of 304 is taken.
    BufferPtr c = m.Copy(std::move(b));
    EXPECT_EQ(c->Len(), 300u);
  }
}

TEST(Headroom, ChainSums) {
  auto sock = std::make_shared<FakeSocket>();
  auto inner = std::make_shared<Headroom>(sock, 7, 3);
  auto outer = std::make_shared<Headroom>(inner, 5, 2);
  EXPECT_EQ(CalculateFrontHeadroom(outer.get()), 12);
  EXPECT_EQ(CalculateRearHeadroom(outer.get()), 5);
  EXPECT_EQ(calculateReaderFrontHeadroom(outer.get()), 12);
  auto lazy_chain = std::make_shared<Headroom>(std::make_shared<Lazy>(inner), 5);
  // The 5 of the outer layer is dropped and the 7 of the inner one is never reached: the lazy
  // layer sets the whole result.
  EXPECT_EQ(CalculateFrontHeadroom(lazy_chain.get()), 1024);
  EXPECT_EQ(CalculateRearHeadroom(lazy_chain.get()), 1024);
  EXPECT_EQ(CalculateFrontHeadroom(sock.get()), 0);
  EXPECT_EQ(CalculateFrontHeadroom(nullptr), 0);
}

TEST(Headroom, MTU) {
  auto sock = std::make_shared<FakeSocket>();
  auto w1400_1500 = std::make_shared<Headroom>(std::make_shared<Headroom>(sock, 0, 0, 1500), 0, 0, 1400);
  EXPECT_EQ(calculateWriterMTU(w1400_1500.get()), 1400);
  auto w0_1400 = std::make_shared<Headroom>(std::make_shared<Headroom>(sock, 0, 0, 1400), 0, 0, 0);
  // The outer layer's 0 means no limit and must not win as the smallest value.
  EXPECT_EQ(calculateWriterMTU(w0_1400.get()), 1400);
  EXPECT_EQ(calculateReaderMTU(w1400_1500.get()), 1500);  // largest on the reader side

  // No reader MTU, writer 1,400: 1,400 plus the reader's front headroom.
  auto reader = std::make_shared<Headroom>(sock, 8);
  auto writer = std::make_shared<Headroom>(sock, 0, 0, 1400);
  EXPECT_EQ(CalculateMTU(reader.get(), writer.get()), 1408);
  auto big = std::make_shared<Headroom>(sock, 0, 0, 65535);
  // 65535 is above the 32768 limit, so the MTU is dropped and buffers fall back to the default
  // size.
  EXPECT_EQ(CalculateMTU(reader.get(), big.get()), 0);
  EXPECT_EQ(CalculateMTU(sock.get(), sock.get()), 0);
  auto lazy = std::make_shared<Lazy>(writer);
  EXPECT_EQ(calculateWriterMTU(lazy.get()), 0);

  // The reader's headroom of 8 enters only the MTU, 1400 + 8, while FrontHeadroom and RearHeadroom
  // come from the destination alone.
  ReadWaitOptions o = NewReadWaitOptions(reader.get(), std::make_shared<Headroom>(writer, 10, 6).get());
  EXPECT_EQ(o.FrontHeadroom, 10);
  EXPECT_EQ(o.RearHeadroom, 6);
  EXPECT_EQ(o.MTU, 1408);
  EXPECT_FALSE(o.IncreaseBuffer);
  EXPECT_EQ(o.BatchSize, 0);
}

}  // namespace
}  // namespace velkor::common::network
