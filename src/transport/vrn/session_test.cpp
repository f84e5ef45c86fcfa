#include "transport/vrn/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "common/exceptions/exceptions.h"
#include "common/ioloop/loop.h"
#include "runtime/task.h"
#include "transport/vrn/mem_conn_test.h"
#include "transport/vrn/segment.h"
#include "transport/vrn/snmp.h"

namespace velkor::transport::vrn {
namespace {

using testing::Addr;
using testing::Eventually;
using testing::In;
using testing::MemConn;
using Bytes = std::vector<uint8_t>;

struct SessionPair : ::testing::Test {
  void SetUp() override {
    auto [x, y] = MemConn::Pair(a_addr, b_addr);
    ca = x;
    cb = y;
    a = NewUDPSession(7, ca, true, b_addr);
    b = NewUDPSession(7, cb, true, a_addr);
    for (auto* s : {a.get(), b.get()}) {
      s->SetNoDelay(1, 10, 1, 1);
      s->SetACKNoDelay(true);
    }
  }
  void TearDown() override {
    (void)a->Close();
    (void)b->Close();
  }
  Socksaddr a_addr = Addr("10.0.0.1", 1000), b_addr = Addr("10.0.0.2", 2000);
  std::shared_ptr<MemConn> ca, cb;
  std::shared_ptr<UDPSession> a, b;
};

TEST_F(SessionPair, MessageReadInPieces) {
  Bytes msg(100);
  for (size_t i = 0; i < msg.size(); i++) msg[i] = uint8_t(i);
  auto w = a->Write(msg);
  ASSERT_TRUE(w.Ok());
  EXPECT_EQ(w.n, 100u);
  ASSERT_TRUE(b->SetReadDeadline(In(5000)).IsNil());
  Bytes got;
  uint8_t piece[10];
  auto r = b->Read(piece);
  ASSERT_TRUE(r.Ok()) << r.err.String();
  EXPECT_EQ(r.n, 10u);
  got.insert(got.end(), piece, piece + r.n);
  uint8_t rest[64];
  while (got.size() < 100) {
    auto r2 = b->Read(rest);
    ASSERT_TRUE(r2.Ok());
    got.insert(got.end(), rest, rest + r2.n);
  }
  EXPECT_EQ(got, msg);
}

TEST_F(SessionPair, CloseKeepsReceivedBytesAndRefusesWrites) {
  ASSERT_TRUE(a->Write(Bytes{1, 2, 3}).Ok());
  ASSERT_TRUE(Eventually([&] { return b->WithVrn([](Vrn& v) { return v.PeekSize(); }) == 3; }));
  uint64_t estab = DefaultSnmp().CurrEstab.load();
  EXPECT_TRUE(b->Close().IsNil());
  EXPECT_TRUE(b->Close().SameAs(common::exceptions::ErrClosedPipe()));
  EXPECT_EQ(DefaultSnmp().CurrEstab.load(), estab - 1);
  uint8_t buf[8];
  auto r = b->Read(buf);
  EXPECT_EQ(r.n, 3u);
  r = b->Read(buf);
  EXPECT_TRUE(r.err.SameAs(common::exceptions::ErrClosedPipe()));
  EXPECT_EQ(r.err.Text(), "io: read/write on closed pipe");
  auto w = b->Write(Bytes{1});
  EXPECT_TRUE(w.err.SameAs(common::exceptions::ErrClosedPipe()));
}

TEST_F(SessionPair, FullWindowWaitsForRoomOrDeadline) {
  ca->SetDrop([](const Bytes&) { return true; });  // nothing reaches b
  a->SetWindowSize(2, 2);
  ASSERT_TRUE(a->Write(Bytes{1}).Ok());
  ASSERT_TRUE(a->Write(Bytes{2}).Ok());
  // Timed from before the deadline is computed, which it is measured against.
  auto t0 = std::chrono::steady_clock::now();
  (void)a->SetWriteDeadline(In(50));
  auto w = a->Write(Bytes{3});
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));
  EXPECT_TRUE(w.err.SameAs(ErrTimeout()));
  EXPECT_TRUE(common::exceptions::IsTimeout(w.err));
  EXPECT_EQ(w.err.Text(), "timeout");
  // Once the link delivers, the acks free the window.
  ca->SetDrop(nullptr);
  (void)a->SetWriteDeadline({});
  w = a->Write(Bytes{3});
  EXPECT_TRUE(w.Ok()) << w.err.String();
}

// Taken over, whole messages go to the handler in order, those received
// before first; Read sees none of them. The close hook runs once, and at
// once for a session closed already.
TEST_F(SessionPair, TakenOverMessagesGoToTheHandlerInOrder) {
  for (int i = 0; i < 3; i++) ASSERT_TRUE(a->Write(Bytes(size_t(10 + i), uint8_t(i))).Ok());
  ASSERT_TRUE(Eventually([&] { return b->WithVrn([](Vrn& v) { return v.rcv_queue.Len(); }) == 3; }));
  std::mutex mu;
  std::vector<Bytes> got;
  std::atomic<int> closed{0};
  b->TakeOverMessages(
      [&](common::buf::BufferPtr m) {
        std::lock_guard lock(mu);
        got.emplace_back(m->Bytes().begin(), m->Bytes().end());
      },
      [&] { closed++; });
  for (int i = 3; i < 40; i++) ASSERT_TRUE(a->Write(Bytes(size_t(10 + i), uint8_t(i))).Ok());
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return got.size() == 40;
  }));
  for (int i = 0; i < 40; i++) EXPECT_EQ(got[size_t(i)], Bytes(size_t(10 + i), uint8_t(i))) << i;
  (void)b->SetReadDeadline(In(20));
  uint8_t buf[16];
  EXPECT_TRUE(b->Read(buf).err.SameAs(ErrTimeout()));
  EXPECT_EQ(closed.load(), 0);
  (void)b->Close();
  (void)b->Close();
  EXPECT_EQ(closed.load(), 1);
  a->TakeOverMessages([](common::buf::BufferPtr) {}, [&] { closed++; });
  EXPECT_EQ(closed.load(), 1);
  (void)a->Close();
  EXPECT_EQ(closed.load(), 2);
  int late = 0;
  a->TakeOverMessages([](common::buf::BufferPtr) {}, [&] { late++; });
  EXPECT_EQ(late, 1) << "a closed session runs the hook at once";
}

// A fed session starts no read task: what reaches its conn stays unread
// until the owner feeds it.
TEST(FedSession, TakesOnlyWhatItIsFed) {
  auto [x, y] = MemConn::Pair(Addr("10.0.0.1", 1000), Addr("10.0.0.2", 2000));
  auto sender = NewUDPSession(9, x, true, Addr("10.0.0.2", 2000));
  auto fed = UDPSession::NewFed(9, y, Addr("10.0.0.1", 1000));
  ASSERT_TRUE(sender->Write(Bytes{'o', 'n', 'e'}).Ok());
  ASSERT_TRUE(Eventually([&] { return !x->Written().empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(fed->WithVrn([](Vrn& v) { return v.PeekSize(); }), -1) << "nothing read it";
  auto datagram = x->Written()[0];
  fed->Feed(datagram);
  (void)fed->SetReadDeadline(In(5000));
  uint8_t buf[8];
  auto r = fed->Read(buf);
  ASSERT_TRUE(r.Ok()) << r.err.String();
  EXPECT_EQ(Bytes(buf, buf + r.n), (Bytes{'o', 'n', 'e'}));
  (void)fed->Close();
  (void)sender->Close();
}

// A fed session with nothing in flight leaves its tick wheel; a later
// write arms its tick again, so a datagram lost then is sent again.
TEST(FedSession, ResendsWhatIsLostAfterIdling) {
  auto [x, y] = MemConn::Pair(Addr("10.0.0.1", 1000), Addr("10.0.0.2", 2000));
  auto fed = UDPSession::NewFed(9, x, Addr("10.0.0.2", 2000));
  auto peer = NewUDPSession(9, y, true, Addr("10.0.0.1", 1000));
  for (auto* s : {fed.get(), peer.get()}) {
    s->SetNoDelay(1, 10, 1, 1);
    s->SetACKNoDelay(true);
  }
  (void)peer->SetReadDeadline(In(5000));
  uint8_t buf[8];
  // One exchange, its ack fed back: nothing is left in flight.
  ASSERT_TRUE(fed->Write(Bytes{'o', 'n', 'e'}).Ok());
  auto r = peer->Read(buf);
  ASSERT_TRUE(r.Ok()) << r.err.String();
  ASSERT_TRUE(Eventually([&] { return !y->Written().empty(); }));
  for (const auto& d : y->Written()) fed->Feed(d);
  ASSERT_TRUE(Eventually([&] { return fed->WithVrn([](Vrn& v) { return v.snd_buf.IsEmpty(); }); }));
  // Several intervals with nothing to do: the wheel lets it go.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::atomic<bool> dropped{false};
  x->SetDrop([&](const Bytes&) { return !dropped.exchange(true); });
  ASSERT_TRUE(fed->Write(Bytes{'t', 'w', 'o'}).Ok());
  r = peer->Read(buf);
  ASSERT_TRUE(r.Ok()) << r.err.String();
  EXPECT_TRUE(dropped.load());
  EXPECT_EQ(Bytes(buf, buf + r.n), (Bytes{'t', 'w', 'o'}));
  (void)fed->Close();
  (void)peer->Close();
}

// The commands of a datagram's segments, in order.
std::vector<uint8_t> Commands(const Bytes& datagram) {
  std::vector<uint8_t> cmds;
  std::span<const uint8_t> rest(datagram);
  while (rest.size() >= kOverhead) {
    auto h = SegmentHeader::Parse(rest);
    if (!h || h->len > rest.size() - kOverhead) break;
    cmds.push_back(h->cmd);
    rest = rest.subspan(kOverhead + h->len);
  }
  return cmds;
}

// On its loop a fed session sends what one round left for its peer in one
// flush at the round's end: the acks of the round's datagrams ride on the
// data written in the same round, whichever came first, several writes
// share a datagram, and an ack with nothing to ride on still leaves in
// that round, not an interval later.
TEST(FedSessionOnLoop, ARoundsAcksAndWritesShareItsDatagrams) {
  auto started = common::ioloop::Loop::Start({.name = "vrn-test-loop"});
  ASSERT_TRUE(started.Ok()) << started.Err().String();
  std::unique_ptr<common::ioloop::Loop> loop = std::move(started).Value();
  // Runs fn in one round of the loop and waits until that round has ended.
  auto in_one_round = [&](std::function<void()> fn) {
    std::atomic<int> done{0};
    loop->Post([&] {
      fn();
      done++;
    });
    ASSERT_TRUE(Eventually([&] { return done.load() == 1; }));
    loop->Post([&] { done++; });  // posted in the round after it
    ASSERT_TRUE(Eventually([&] { return done.load() == 2; }));
  };
  using Cmds = std::vector<uint8_t>;
  const Bytes message{'u', 'p'}, reply{'d', 'o', 'w', 'n'};
  struct Case {
    const char* name;
    bool feed, write_before_feed;
    int writes;
    std::vector<Cmds> sent;  // the round's datagrams
  } cases[] = {
      {"a message, then its reply", true, false, 1, {{kCmdAck, kCmdPush}}},
      {"a reply, then a message", true, true, 1, {{kCmdAck, kCmdPush}}},
      {"two replies", false, false, 2, {{kCmdPush, kCmdPush}}},
      {"a message alone", true, false, 0, {{kCmdAck}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [x, y] = MemConn::Pair(Addr("10.0.0.1", 1000), Addr("10.0.0.2", 2000));
    // The peer: a control block whose datagrams the test hands over.
    std::vector<Bytes> from_peer;
    Vrn peer(9, [&](const uint8_t* area, size_t size) { from_peer.emplace_back(area, area + size); });
    peer.NoDelay(1, 10, 1, 1);
    ASSERT_EQ(peer.Send(message), 0);
    (void)peer.Flush(CurrentMs(), FlushKind::kFull);
    ASSERT_EQ(from_peer.size(), 1u);
    // An interval far longer than the test: nothing is sent on a tick of it.
    auto fed = UDPSession::NewFed(9, x, Addr("10.0.0.2", 2000), loop.get());
    fed->SetNoDelay(1, 5000, 1, 1);
    fed->SetACKNoDelay(true);
    in_one_round([] {});  // its first tick
    const size_t before = x->Written().size();
    in_one_round([&] {
      if (c.write_before_feed) ASSERT_FALSE(fed->TryWrite(reply));
      if (c.feed) fed->Feed(from_peer[0]);
      for (int i = c.write_before_feed ? 1 : 0; i < c.writes; i++) ASSERT_FALSE(fed->TryWrite(reply));
    });
    auto written = x->Written();
    std::vector<Cmds> sent;
    for (size_t i = before; i < written.size(); i++) sent.push_back(Commands(written[i]));
    EXPECT_EQ(sent, c.sent);
    // The peer takes the shared datagram whole: the message acked, the replies read.
    for (size_t i = before; i < written.size(); i++) {
      ASSERT_EQ(peer.Input(CurrentMs(), written[i], PacketKind::kRegular, false), 0);
    }
    if (c.feed) EXPECT_TRUE(peer.snd_buf.IsEmpty()) << "the message is acknowledged";
    for (int i = 0; i < c.writes; i++) {
      uint8_t buf[16];
      int n = peer.Recv(buf);
      ASSERT_EQ(n, int(reply.size()));
      EXPECT_EQ(Bytes(buf, buf + n), reply);
    }
    (void)fed->Close();
    fed.reset();
    in_one_round([] {});  // lets the session's tick go on the loop
  }
  loop->Stop();
}

// TryWrite never waits: a full window leaves the message out, a closed
// session fails.
TEST_F(SessionPair, TryWriteNeverWaits) {
  ca->SetDrop([](const Bytes&) { return true; });
  a->SetWindowSize(2, 2);
  bool queued = false;
  for (uint8_t i = 0; i < 2; i++) {
    EXPECT_TRUE(a->TryWrite(Bytes{i}, &queued).IsNil());
    EXPECT_TRUE(queued);
  }
  EXPECT_TRUE(a->TryWrite(Bytes{2}, &queued).IsNil());
  EXPECT_FALSE(queued);
  EXPECT_EQ(a->WithVrn([](Vrn& v) { return v.WaitSnd(); }), 2);
  (void)a->Close();
  EXPECT_TRUE(a->TryWrite(Bytes{3}, &queued).SameAs(common::exceptions::ErrClosedPipe()));
  EXPECT_FALSE(queued);
}

TEST_F(SessionPair, ReadDeadlines) {
  (void)b->SetReadDeadline(In(-10));
  uint8_t buf[8];
  auto r = b->Read(buf);
  EXPECT_TRUE(r.err.SameAs(ErrTimeout()));
  ASSERT_TRUE(a->Write(Bytes{9}).Ok());
  ASSERT_TRUE(Eventually([&] { return b->WithVrn([](Vrn& v) { return v.PeekSize(); }) == 1; }));
  r = b->Read(buf);  // data waits: returned despite the past deadline
  EXPECT_EQ(r.n, 1u);
  // A moved deadline wakes a blocked reader.
  (void)b->SetReadDeadline({});
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (void)b->SetReadDeadline(In(-1));
  });
  r = b->Read(buf);
  later.join();
  EXPECT_TRUE(r.err.SameAs(ErrTimeout()));
}

TEST(Snmp, CountsFromMoreThreadsThanSlotsAddUp) {
  Snmp counters;
  constexpr int kThreads = 40, kAdds = 2000;  // more threads than slots: some share one
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < kAdds; i++) {
        Add(counters.OutPkts);
        Add(counters.OutBytes, 3);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counters.OutPkts.load(), uint64_t(kThreads) * kAdds);
  EXPECT_EQ(counters.OutBytes.load(), uint64_t(kThreads) * kAdds * 3);
}

TEST_F(SessionPair, BadDatagramsAreCounted) {
  Snmp& snmp = DefaultSnmp();
  uint64_t in_errs = snmp.InErrs.load(), vrn_errs = snmp.VrnInErrors.load();
  cb->Inject(Bytes(30, 1), Addr("10.0.0.9", 1000));  // foreign source
  cb->Inject(Bytes(11, 1), a_addr);
  cb->Inject(Bytes(20, 1), a_addr);    // reaches Input, which refuses it
  cb->Inject(Bytes(3000, 1), a_addr);  // larger than any pipe datagram: dropped, not fatal
  EXPECT_TRUE(Eventually([&] {
    return snmp.InErrs.load() >= in_errs + 1 && snmp.VrnInErrors.load() >= vrn_errs + 3;
  }));
  ASSERT_TRUE(a->Write(Bytes{5}).Ok());
  (void)b->SetReadDeadline(In(5000));
  uint8_t buf[4];
  auto r = b->Read(buf);
  EXPECT_TRUE(r.Ok()) << r.err.String();
}

TEST_F(SessionPair, MtuAndDeadLinkSetters) {
  EXPECT_TRUE(a->SetMtu(2000));
  EXPECT_EQ(a->WithVrn([](Vrn& v) { return v.mtu; }), 1500u);
  EXPECT_FALSE(a->SetMtu(24));
  EXPECT_EQ(a->WithVrn([](Vrn& v) { return v.mss; }), 1476u);
  EXPECT_FALSE(a->DeadLinkDisabled());
  a->SetDeadLink(0);
  EXPECT_TRUE(a->DeadLinkDisabled());
  EXPECT_TRUE(a->SetDSCP(46).SameAs(ErrInvalidOperation()));
}

TEST_F(SessionPair, DeadLinkClosesTheSession) {
  ca->SetDrop([](const Bytes&) { return true; });
  a->WithVrn([](Vrn& v) {
    v.rx_rto = 10;  // keeps the twenty time-outs short
    return 0;
  });
  ASSERT_TRUE(a->Write(Bytes{1}).Ok());
  uint8_t buf[4];
  (void)a->SetReadDeadline(In(20000));
  auto r = a->Read(buf);
  EXPECT_TRUE(r.err.SameAs(common::exceptions::ErrClosedPipe())) << r.err.String();
  EXPECT_EQ(std::get<0>(a->GetSendCounts()), 1u);
}

TEST_F(SessionPair, DupWritesEveryDatagramThreeTimes) {
  a->SetDUP(2);
  ca->SetDrop([](const Bytes&) { return true; });
  ASSERT_TRUE(a->Write(Bytes(50, 7)).Ok());
  ASSERT_TRUE(Eventually([&] { return ca->Written().size() >= 3; }));
  auto w = ca->Written();
  EXPECT_EQ(w[0], w[1]);
  EXPECT_EQ(w[0], w[2]);
}

TEST_F(SessionPair, WriteErrorIsStored) {
  Error boom = common::exceptions::New("boom");
  ca->SetWriteError(boom);
  ASSERT_TRUE(a->Write(Bytes{1}).Ok());
  ASSERT_TRUE(Eventually([&] { return a->Write(Bytes{2}).err.SameAs(boom); }));
}

// Both directions at once carry a seeded stream byte-exact over a lossy link.
TEST_F(SessionPair, LossyStreamBothWays) {
  // Owned by the hook: the send tasks may still write after the test body.
  struct Rng {
    std::mutex mu;
    std::mt19937 gen{3};
  };
  auto rng = std::make_shared<Rng>();
  auto lossy = [rng](const Bytes&) {
    std::lock_guard lock(rng->mu);
    return rng->gen() % 10 == 0;
  };
  ca->SetDrop(lossy);
  cb->SetDrop(lossy);
  for (auto* s : {a.get(), b.get()}) s->SetWindowSize(128, 128);
  auto messages = [](uint32_t seed) {
    std::mt19937 r(seed);
    std::vector<Bytes> out(300);
    for (auto& m : out) {
      m.resize(1 + r() % 1300);  // below mss: one message per write
      for (auto& c : m) c = uint8_t(r());
    }
    return out;
  };
  auto run = [&](UDPSession* from, UDPSession* to, uint32_t seed) {
    auto want = messages(seed);
    std::thread writer([&] {
      for (auto& m : want) ASSERT_TRUE(from->Write(m).Ok());
    });
    (void)to->SetReadDeadline(In(30000));
    std::vector<uint8_t> buf(4096);
    for (auto& m : want) {
      auto r = to->Read(buf);
      ASSERT_TRUE(r.Ok()) << r.err.String();
      ASSERT_EQ(Bytes(buf.begin(), buf.begin() + r.n), m);
    }
    writer.join();
  };
  std::thread ab([&] { run(a.get(), b.get(), 11); });
  run(b.get(), a.get(), 12);
  ab.join();
}

// A session whose task cannot start (a thread limit) is refused: closed,
// with the reason, instead of ending the process. Client sessions need a
// read task too; fed ones start no task of their own (the shared senders
// send for them), so neither failure stops them.
TEST(SessionStart, ATaskThatCannotStartClosesTheSession) {
  for (const char* failing : {"vrn-send", "vrn-read"}) {
    auto [ca, cb] = MemConn::Pair(Addr("10.0.0.1", 1000), Addr("10.0.0.2", 2000));
    runtime::SetStartFaultForTesting(
        [failing](const runtime::TaskOptions& o) { return o.name == failing ? EAGAIN : 0; });
    auto s = NewUDPSession(7, ca, true, Addr("10.0.0.2", 2000));
    auto fed = UDPSession::NewFed(8, cb, Addr("10.0.0.1", 1000));
    runtime::SetStartFaultForTesting(nullptr);
    EXPECT_NE(s->StartError().Text().find("create task"), std::string::npos) << failing << s->StartError().Text();
    EXPECT_FALSE(s->Write(Bytes{1, 2, 3}).Ok()) << failing;
    EXPECT_TRUE(fed->Write(Bytes{4}).Ok()) << failing;
    EXPECT_TRUE(fed->StartError().IsNil()) << failing;
    (void)fed->Close();
  }
}

}  // namespace
}  // namespace velkor::transport::vrn
