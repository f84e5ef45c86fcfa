/*
 * Checks the tuned game pipe sessions over an in-memory connection pair: how tuning values are
 * clamped into the protocol state, and how the prime and ping calls send single frames without
 * moving the send sequence. The fixture joins two MemConn ends, and each test builds its sessions
 * on them. Protocol state is read through WithVrn, and wire bytes through Written and
 * SegmentHeader::Parse.
 */
#include "transport/vrn/game.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "transport/vrn/mem_conn_test.h"
#include "transport/vrn/snmp.h"

namespace velkor::transport::vrn {
namespace {

using testing::Eventually;
using testing::MemConn;
using Bytes = std::vector<uint8_t>;

struct GamePair : ::testing::Test {
  void SetUp() override {
    auto [x, y] = MemConn::Pair(PipeAddr(), PipeAddr());
    ca = x;
    cb = y;
  }
  void TearDown() override {
    // Tests that build one session or none leave the others null.
    for (auto& s : {a, b})
      if (s) (void)s->Close();
    (void)ca->Close();
    (void)cb->Close();
  }
  std::shared_ptr<MemConn> ca, cb;
  std::shared_ptr<UDPSession> a, b;
};

TEST_F(GamePair, TuningClamps) {
  struct Case {
    PipeTuning t;
    uint32_t interval, window;
    int32_t resend;
    uint32_t nodelay;
  };
  // In the first row 5 is raised to interval 10, 9 is cut to resend 5 and 5000 to a window of
  // 1024. Zeros give the lower bounds 10 and 32, but a resend of 0 stays 0. The last row shows the
  // defaults.
  const std::vector<Case> cases = {
      {{5, 9, true, true, 5000}, 10, 1024, 5, 1},
      {{0, 0, false, false, 0}, 10, 32, 0, 0},
      {{}, 40, 256, 1, 1},
  };
  for (const Case& c : cases) {
    auto s = NewGamePipeSessionTuned(1, ca, 0, c.t, true);
    s->WithVrn([&](Vrn& v) {
      EXPECT_EQ(v.interval, c.interval);
      EXPECT_EQ(v.fastresend, c.resend);
      EXPECT_EQ(v.snd_wnd, c.window);
      EXPECT_EQ(v.rcv_wnd, c.window);
      EXPECT_EQ(v.nodelay, c.nodelay);
      EXPECT_EQ(v.rx_minrto, c.nodelay ? 30u : 100u);
      EXPECT_EQ(v.nocwnd, 1);
      EXPECT_EQ(v.dead_link, 0xFFFFFFFFu);
      EXPECT_EQ(v.mtu, 1400u);
      return 0;
    });
    (void)s->Close();
  }
  // An asked size of 2000 is cut to 1500, while the 0 passed above gives 1400. With false as the
  // last argument the dead-link limit stays in force.
  auto big = NewGamePipeSessionTuned(1, ca, 2000, {}, false);
  EXPECT_EQ(big->WithVrn([](Vrn& v) { return v.mtu; }), 1500u);
  EXPECT_FALSE(big->DeadLinkDisabled());
  (void)big->Close();
}

TEST_F(GamePair, PrimeSendsOneWindowAsk) {
  a = NewGamePipeSessionTuned(5, ca, 0, {}, true);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the first ticks pass
  size_t before = ca->Written().size();
  PrimePipeSession(a.get());
  // A null session is ignored, so both calls together may add only one datagram.
  PrimePipeSession(nullptr);
  ASSERT_TRUE(Eventually([&] { return ca->Written().size() == before + 1; }));
  Bytes d = ca->Written()[before];
  ASSERT_EQ(d.size(), 24u);
  auto h = SegmentHeader::Parse(d);
  EXPECT_EQ(h->cmd, kCmdWask);
  EXPECT_EQ(h->wnd, 256);
  EXPECT_EQ(h->una, 0u);
}

TEST_F(GamePair, PingFrameFields) {
  a = NewGamePipeSessionTuned(0xABCD, ca, 0, {}, true);
  uint64_t out = DefaultSnmp().OutSegs.load();
  // The ping must leave these three as they are, or the peer would wait for a segment that is
  // never resent.
  auto before = a->WithVrn([](Vrn& v) { return std::make_tuple(v.snd_nxt, v.snd_una, v.WaitSnd()); });
  auto f = PingFrame(a.get());
  ASSERT_TRUE(f);
  // The counter is shared by the whole process, so only a lower bound holds.
  EXPECT_GE(DefaultSnmp().OutSegs.load(), out + 1);
  auto h = SegmentHeader::Parse(f->frame);
  EXPECT_EQ(h->conv, 0xABCDu);
  EXPECT_EQ(h->cmd, kCmdPush);
  // In wrapping order this is the number just before 0. A fresh peer's Input therefore acks it as
  // an old segment and delivers nothing.
  EXPECT_EQ(h->sn, 0xFFFFFFFFu);
  EXPECT_EQ(h->una, 0u);
  EXPECT_EQ(h->len, 0u);
  EXPECT_EQ(h->ts, f->ts);
  EXPECT_EQ(a->WithVrn([](Vrn& v) { return std::make_tuple(v.snd_nxt, v.snd_una, v.WaitSnd()); }), before);
  EXPECT_FALSE(PingFrame(nullptr));
  EXPECT_FALSE(PingPipeSession(nullptr).second);

  a->WithVrn([](Vrn& v) {
    v.state = 0xFFFFFFFF;
    return 0;
  });
  size_t written = ca->Written().size();
  EXPECT_FALSE(PingFrame(a.get()));
  EXPECT_FALSE(PingPipeSession(a.get()).second);
  // Gives a frame sent by mistake time to show up before the count is compared.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ca->Written().size(), written);
}

// A ping through the pipe is answered by the peer and yields an RTT sample
// without delivering anything.
TEST_F(GamePair, PingIsAnsweredAcrossThePipe) {
  a = NewGamePipeSessionTuned(9, ca, 0, {}, true);
  b = NewGamePipeSessionTuned(9, cb, 0, {}, true);
  auto [ts, sent] = PingPipeSession(a.get());
  ASSERT_TRUE(sent);
  // The peer's ack echoes the timestamp of the push it answers, which is how this ping's ack is
  // told apart.
  ASSERT_TRUE(Eventually([&] {
    auto written = cb->Written();
    return std::any_of(written.begin(), written.end(), [&](const Bytes& d) {
      auto h = SegmentHeader::Parse(d);
      return h && h->cmd == kCmdAck && h->ts == ts;
    });
  }));
  EXPECT_EQ(b->WithVrn([](Vrn& v) { return v.PeekSize(); }), -1);
  // And data still flows after it.
  ASSERT_TRUE(a->Write(Bytes{4, 2}).Ok());
  (void)b->SetReadDeadline(runtime::SystemClock().Now() + runtime::seconds(5));
  uint8_t buf[8];
  auto r = b->Read(buf);
  ASSERT_TRUE(r.Ok()) << r.err.String();
  EXPECT_EQ(r.n, 2u);
}

}  // namespace
}  // namespace velkor::transport::vrn
