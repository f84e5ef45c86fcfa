#include "protocol/vrn/client/relay_session.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/bufio/extended.h"
#include "option/protocol.h"
#include "protocol/vrn/client/client_testing.h"
#include "protocol/vrn/client/plan/plan.h"
#include "protocol/vrn/wire/sync_writer.h"
#include "protocol/vrn/wire/testing.h"

namespace velkor::protocol::vrn::client {
namespace {

using namespace std::chrono_literals;
using namespace wire::testing;
using testing::LogSink;
using testing::memLeg;

// A TCP leg toward a relay that ends its side once it read the end of ours,
// or never does. Reads wait for that end or the close.
class drainLeg final : public network::Conn, public network::WriteCloser {
 public:
  explicit drainLeg(bool answers) : answers_(answers) {}
  io::IoResult Read(io::Bytes) override {
    runtime::SignalCase end(end_);
    runtime::SignalCase closed(closed_);
    (void)runtime::Select({&end, &closed});
    return {0, closed_.Fired() ? common::exceptions::ErrNetClosed() : common::exceptions::ErrEOF()};
  }
  io::IoResult Write(io::ConstBytes p) override {
    std::lock_guard lock(mu_);
    if (halfClosed_ || closed_.Fired()) {
      writesAfterEnd_++;
      return {0, common::exceptions::ErrClosedPipe()};
    }
    if (p.size() >= 12 && std::string(p.end() - 12, p.end()) == "VELKOR-CLOSE") notices_++;
    return {p.size(), Error()};
  }
  Error CloseWrite() override {
    {
      std::lock_guard lock(mu_);
      halfClosed_ = true;
      noticesAtHalfClose_ = notices_;
    }
    if (answers_) end_.Fire();
    return {};
  }
  Error Close() override {
    closed_.Fire();
    return {};
  }
  Socksaddr LocalAddr() const override { return {}; }
  Socksaddr RemoteAddr() const override { return {}; }
  Error SetDeadline(runtime::MonoTime) override { return {}; }
  Error SetReadDeadline(runtime::MonoTime) override { return {}; }
  Error SetWriteDeadline(runtime::MonoTime) override { return {}; }

  bool halfClosed() {
    std::lock_guard lock(mu_);
    return halfClosed_;
  }
  int noticesAtHalfClose() {
    std::lock_guard lock(mu_);
    return noticesAtHalfClose_;
  }
  int writesAfterEnd() {
    std::lock_guard lock(mu_);
    return writesAfterEnd_;
  }
  bool closed() const { return closed_.Fired(); }

 private:
  const bool answers_;
  std::mutex mu_;
  bool halfClosed_ = false;
  int notices_ = 0;
  int noticesAtHalfClose_ = -1;
  int writesAfterEnd_ = 0;
  runtime::Signal end_;
  runtime::Signal closed_;
};

TEST(PipeSetup, ConversationAndTuning) {
  UUID id;
  for (int w = 0; w < 4; w++) id.bytes[4 * w + 3] = uint8_t(w + 1);
  EXPECT_EQ(pipeConversation(id), 1u ^ 2u ^ 3u ^ 4u);

  auto d = pipeTuning(nullptr);
  EXPECT_EQ(std::tie(d.IntervalMs, d.FastResend, d.AckNoDelay, d.NoDelay, d.Window),
            std::make_tuple(40, 1, true, true, 256));
  option::VelkorProtocol p;
  p.IntervalMs = 5;
  p.FastResend = 9;
  p.Window = 4096;
  p.NoDelay = false;
  auto t = pipeTuning(&p);
  EXPECT_EQ(std::tie(t.IntervalMs, t.FastResend, t.AckNoDelay, t.NoDelay, t.Window),
            std::make_tuple(10, 5, true, false, 1024));
}

// A session over in-memory legs: what it sends is recorded per leg; the
// readers end at once (the legs have nothing to read), so downlink packets
// are handed in as the readers would.
class SessionRig : public ::testing::Test {
 protected:
  void Start(std::string network, int legs, runtime::Context ctx = runtime::Background()) {
    mp_ = std::make_shared<Multipath>(runtime::Background(), log_, nullptr);
    // The keepalive's tickers have tests of their own.
    mp_->pipes().setKeepaliveForTesting(false);
    md_ = std::make_shared<InboundContext>(Metadata());
    md_->Network = network;
    std::vector<relayPath> paths;
    for (int i = 0; i < legs; i++) {
      conns_.push_back(std::make_shared<memLeg>());
      relayPath l;
      l.conn = common::bufio::NewExtendedConn(conns_.back());
      l.id = 1000 + i;
      l.iface = "eth" + std::to_string(i);
      paths.push_back(l);
    }
    s_ = mp_->pipes().startVrnRelay(ctx, md_, network, paths, nullptr);
  }
  // TCP legs with their writers, as the leg dial makes them.
  void StartTCP(const std::vector<std::shared_ptr<drainLeg>>& conns, runtime::Context ctx) {
    mp_ = std::make_shared<Multipath>(runtime::Background(), log_, nullptr);
    md_ = std::make_shared<InboundContext>(Metadata());
    md_->Network = "tcp";
    std::vector<relayPath> paths;
    for (size_t i = 0; i < conns.size(); i++) {
      relayPath l;
      l.conn = common::bufio::NewExtendedConn(conns[i]);
      l.tcp = wire::syncWriter::New(l.conn);
      l.isTCP = true;
      l.id = 1000 + i;
      l.iface = "eth" + std::to_string(i);
      paths.push_back(l);
    }
    s_ = mp_->pipes().startVrnRelay(ctx, md_, "tcp", paths, nullptr);
  }
  void TearDown() override {
    if (s_) s_->closePaths();
  }
  std::vector<uint8_t> Downlink(std::string_view payload, UUID conn = {}) {
    if (conn.IsZero()) conn = md_->ConnectionID;
    return wire::buildDownlinkRelayPacket(MustUUID(kSession), Addr("10.0.0.1:7443"), conn, common::uuid::NewV6(),
                                          Bytes(payload))
        .Value();
  }
  // readDownlink then deliverDownlink, as a leg reader does.
  Error Feed(const std::vector<uint8_t>& pkt, size_t leg = 0) {
    auto b = common::buf::As(pkt);
    auto payload = s_->readDownlink(1000 + leg, *b);
    if (!payload.Ok()) {
      for (const auto& l : s_->pathsCopy()) {
        if (l.id == 1000 + leg) s_->answerChallenge(l, pkt, payload.Err());
      }
      return payload.Err();
    }
    relayPath l;
    l.id = 1000 + leg;
    s_->deliverDownlink(std::move(*payload), l);
    return {};
  }
  // Close notices the legs were given.
  size_t Notices() {
    size_t n = 0;
    for (auto& c : conns_)
      for (const auto& w : c->written())
        n += w.size() >= 12 && std::string(w.end() - 12, w.end()) == "VELKOR-CLOSE";
    return n;
  }
  // Waits (bounded) for the session to end.
  bool Ended() {
    for (int i = 0; i < 200 && !s_->ended(); i++) std::this_thread::sleep_for(5ms);
    return s_->ended();
  }
  int LinesWith(std::string_view part) {
    int n = 0;
    for (const auto& l : log_->Lines()) n += l.find(part) != std::string::npos;
    return n;
  }

  std::shared_ptr<LogSink> log_ = std::make_shared<LogSink>();
  std::shared_ptr<Multipath> mp_;
  std::shared_ptr<InboundContext> md_;
  std::vector<std::shared_ptr<memLeg>> conns_;
  std::shared_ptr<vrnRelayConn> s_;
};

TEST_F(SessionRig, StartsPrimedOverItsLegs) {
  Start("udp", 2);
  EXPECT_TRUE(log_->Has("relay vrn primed tcp=0 udp=2")) << ::testing::PrintToString(log_->Lines());
  // The window probe went out on both legs before any game byte.
  for (int i = 0; i < 200 && (conns_[0]->written().empty() || conns_[1]->written().empty()); i++)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(conns_[0]->written().size(), 1u);
  EXPECT_EQ(conns_[1]->written().size(), 1u);
  EXPECT_EQ(s_->vrnMtu.load(), wire::vrnMtuForRelaySession(FlowOf(*md_), legShapes(s_->pathsCopy()), {}));
}

TEST_F(SessionRig, DownlinkChecksAndControlPayloads) {
  Start("udp", 2);
  auto pkt = Downlink("pipe bytes");
  ASSERT_FALSE(Feed(pkt, 0));
  int64_t first = s_->stamps.lastDownlink.load();
  EXPECT_NE(first, 0);
  // The same packet id on the other leg is a duplicate; another connection's is foreign.
  EXPECT_TRUE(common::exceptions::Is(Feed(pkt, 1), wire::ErrDuplicatePacket()));
  EXPECT_TRUE(common::exceptions::Is(Feed(Downlink("x", common::uuid::NewV6())), wire::ErrInvalidConnectionUUID()));

  // The notice tag with one more byte, or the acknowledgement tag alone, is data.
  s_->stamps.lastDownlink.store(0);
  ASSERT_FALSE(Feed(Downlink("VELKOR-CLOSEx")));
  EXPECT_NE(s_->stamps.lastDownlink.load(), 0);
  s_->stamps.lastDownlink.store(0);
  ASSERT_FALSE(Feed(Downlink("VELKOR-LEGSOK")));
  EXPECT_NE(s_->stamps.lastDownlink.load(), 0);
  s_->stamps.lastDownlink.store(0);
  ASSERT_FALSE(Feed(Downlink(std::string("VELKOR-LEGSOK") + std::string("\0\0\0\1", 4))));
  EXPECT_EQ(s_->stamps.lastDownlink.load(), 0) << "an acknowledgement is not pipe data";
  EXPECT_FALSE(s_->ended());

  // A payload from a leg just dropped is discarded.
  const relayPath dropped = s_->pathsCopy()[1];
  s_->dropPath(dropped);
  ASSERT_FALSE(Feed(Downlink("late"), 1));
  EXPECT_EQ(s_->stamps.lastDownlink.load(), 0);
  EXPECT_EQ(s_->pathsCopy().size(), 1u);
  // Whoever drops a leg closes it: its reader waits for that.
  (void)dropped.conn->Close();
}

// Anyone who saw the connection id can send downlinks of it: only those
// tagged with the session's key say a leg is alive or reach the session.
TEST_F(SessionRig, ForgedDownlinksProveNoLegAliveAndEndNothing) {
  Start("udp", 2);
  auto untagged = [&](std::string_view payload) {
    // The old form: connection and packet id, then the payload, no tag.
    auto conn = md_->ConnectionID;
    auto id = common::uuid::NewV6();
    return Cat({Bytes("VRN"), {1, 10, 0, 0, 1, 0x1d, 0x13}, IdBytes(conn), IdBytes(id), Bytes(payload)});
  };
  auto otherKey = [&](std::string_view payload) {
    return wire::buildDownlinkRelayPacket(MustUUID(kConn), Addr("10.0.0.1:7443"), md_->ConnectionID,
                                          common::uuid::NewV6(), Bytes(payload))
        .Value();
  };
  auto real = Downlink("pipe bytes");
  auto tampered = real;
  tampered.back() ^= 1;
  struct Forged {
    const char* name;
    std::vector<uint8_t> bytes;
  } forged[] = {
      {"untagged data", untagged(std::string(40, 'x'))},
      {"untagged close notice", untagged("VELKOR-CLOSE" + std::string(32, '\0'))},
      {"another key's data", otherKey("pipe bytes")},
      {"another key's close notice", otherKey("VELKOR-CLOSE")},
      {"a real packet changed", tampered},
  };
  auto seen = [&] {
    const legStamps st = s_->stamps.copy();
    return std::make_pair(st.lastRecv, st.recvTotal);
  };
  const auto before = seen();
  for (const auto& f : forged) {
    for (size_t leg = 0; leg < 2; leg++) {
      EXPECT_TRUE(common::exceptions::Is(Feed(f.bytes, leg), wire::ErrInvalidTag())) << f.name;
    }
  }
  EXPECT_EQ(seen(), before) << "no leg read anything of the session";
  EXPECT_EQ(s_->stamps.lastLegRead.load(), 0);
  EXPECT_EQ(s_->stamps.lastDownlink.load(), 0);
  EXPECT_FALSE(s_->ended());
  // The real packet passes (the tampered copy left no trace), and counts for its leg.
  ASSERT_FALSE(Feed(real, 1));
  const auto after = seen();
  EXPECT_EQ(after.second, before.second + 1);
  EXPECT_NE(s_->stamps.lastLegRead.load(), 0);
  EXPECT_NE(s_->stamps.lastDownlink.load(), 0);
}

// The relay asks whether a leg receives: the token goes back over that
// leg, and the challenge proves nothing else (no leg alive, no data).
TEST_F(SessionRig, AChallengeIsAnsweredOverItsLegOnly) {
  Start("udp", 2);
  for (int i = 0; i < 200 && (conns_[0]->written().empty() || conns_[1]->written().empty()); i++)
    std::this_thread::sleep_for(5ms);
  const size_t primed[2] = {conns_[0]->written().size(), conns_[1]->written().size()};
  wire::ProofToken token{};
  token.fill(0x5a);
  auto challenge = [&](const UUID& key) {
    return wire::buildRelayChallenge(key, Addr("10.0.0.1:7443"), md_->ConnectionID, common::uuid::NewV6(), token)
        .Value();
  };
  EXPECT_TRUE(common::exceptions::Is(Feed(challenge(MustUUID(kConn)), 1), wire::ErrInvalidTag()));
  EXPECT_TRUE(common::exceptions::Is(Feed(challenge(MustUUID(kSession)), 1), wire::ErrInvalidTag()));
  EXPECT_EQ(s_->stamps.lastDownlink.load(), 0);
  EXPECT_EQ(s_->stamps.lastLegRead.load(), 0);
  const auto want = wire::proofAnswer(token);
  auto answers = [&](size_t leg) {
    size_t n = 0;
    auto w = conns_[leg]->written();
    for (size_t i = primed[leg]; i < w.size(); i++) {
      n += w[i].size() > want.size() && std::equal(want.begin(), want.end(), w[i].end() - ptrdiff_t(want.size()));
    }
    return n;
  };
  EXPECT_EQ(answers(1), 1u) << "one answer, to the challenge with the session's key";
  EXPECT_EQ(answers(0), 0u);
}

TEST_F(SessionRig, RelayNoticeClosesOnceWithoutAClientNotice) {
  Start("udp", 2);
  ASSERT_FALSE(Feed(Downlink("VELKOR-CLOSE")));
  ASSERT_FALSE(Feed(Downlink("VELKOR-CLOSE")));
  ASSERT_TRUE(Ended());
  s_->closeFromRelay();
  EXPECT_TRUE(s_->endedByRelay());
  std::this_thread::sleep_for(20ms);  // a second notice's task, if it were to act
  EXPECT_EQ(LinesWith("relay ended the session"), 1);
  EXPECT_EQ(Notices(), 0u) << "no client notice after the relay's";
}

TEST_F(SessionRig, ClientCloseSendsTwoNoticesPerLegOnce) {
  Start("tcp", 2);
  s_->closePaths();
  s_->closePaths();
  EXPECT_TRUE(s_->ended());
  for (int i = 0; i < 200 && Notices() < 4; i++) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(Notices(), 4u);
  // After the close the carrier refuses pipe datagrams no leg takes.
  EXPECT_TRUE(s_->carrier->closed().Fired());
}

// A TCP leg closed with the relay's data unread is reset, which can lose the
// notice: the close half-closes each TCP leg after its two notices and reads
// it to the relay's end, for at most 250 ms on the session's clock.
TEST_F(SessionRig, TCPLegsDrainToTheRelaysEndWithinTheBound) {
  static runtime::FakeClock fake;  // outlives the session's tasks
  for (bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "the relay ends its side" : "the relay stays silent");
    std::vector<std::shared_ptr<drainLeg>> legs = {std::make_shared<drainLeg>(answers),
                                                   std::make_shared<drainLeg>(answers)};
    StartTCP(legs, runtime::WithClock(runtime::Background(), fake));
    std::atomic<bool> returned{false};
    std::thread closer([&] {
      s_->closePaths();
      returned = true;
    });
    const auto bothHalfClosed = [&] { return legs[0]->halfClosed() && legs[1]->halfClosed(); };
    for (int i = 0; i < 400 && !bothHalfClosed(); i++) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(bothHalfClosed());
    for (const auto& l : legs) EXPECT_EQ(l->noticesAtHalfClose(), 2) << "both notices go out before the end";
    if (!answers) {
      std::this_thread::sleep_for(30ms);
      fake.Advance(249ms);
      std::this_thread::sleep_for(30ms);
      EXPECT_FALSE(returned.load()) << "the close waits for the relay's end";
      EXPECT_FALSE(legs[0]->closed() || legs[1]->closed()) << "no leg is closed while it drains";
      fake.Advance(1ms);
    }
    for (int i = 0; i < 400 && !returned.load(); i++) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(returned.load());
    if (!returned.load()) fake.Advance(10s);  // the thread must end either way
    closer.join();
    for (const auto& l : legs) {
      EXPECT_TRUE(l->closed());
      EXPECT_EQ(l->writesAfterEnd(), 0) << "nothing is written after the half-close";
    }
    s_.reset();
  }
}

TEST_F(SessionRig, LateLegsJoinATCPGameAndAreClosedForAUDPOne) {
  for (bool slim : {false, true}) {
    conns_.clear();
    Start(slim ? "udp" : "tcp", 1);
    auto late = std::make_shared<plan::relayLegQueue>(2);
    auto lateConn = std::make_shared<memLeg>();
    plan::relayLegDial d;
    relayPath l;
    l.conn = common::bufio::NewExtendedConn(lateConn);
    l.id = 2000;
    l.iface = "wlan0";
    l.entry = Addr("10.77.1.2:7443");
    d.path = l;
    d.spec.iface = "wlan0";
    plan::relayLegDial failed;
    failed.err = common::exceptions::New("dial udp: refused");
    failed.spec.entry = Addr("10.77.1.2:7443");
    failed.spec.iface = "wlan0";
    late->Send(failed);
    late->Send(d);
    late->Close();
    s_->joinLateLegs(late, slim);
    EXPECT_EQ(s_->pathsCopy().size(), slim ? 1u : 2u) << slim;
    EXPECT_EQ(LinesWith("relay udp path joined entry=10.77.1.2:7443 iface=wlan0 backup=false"), 1) << slim;
    EXPECT_TRUE(log_->Has("dial udp: refused")) << ::testing::PrintToString(log_->Lines());
    s_->closePaths();
    s_.reset();
  }
}

TEST_F(SessionRig, ALateLegAfterTheCloseIsRefused) {
  Start("tcp", 1);
  s_->closePaths();
  plan::relayLegDial d;
  relayPath l;
  l.conn = common::bufio::NewExtendedConn(std::make_shared<memLeg>());
  l.id = 3000;
  d.path = l;
  EXPECT_FALSE(s_->attachLatePath(d));
  EXPECT_EQ(s_->pathsCopy().size(), 1u);
}

TEST_F(SessionRig, StreamWritesAfterCloseWriteFail) {
  Start("tcp", 1);
  auto c = std::make_shared<vrnStreamConn>(s_);
  ASSERT_FALSE(c->Write(Bytes("hello")).err);
  EXPECT_FALSE(c->CloseWrite());
  EXPECT_FALSE(c->CloseWrite());
  EXPECT_TRUE(c->Write(Bytes("more")).err);
  EXPECT_EQ(c->RemoteAddr().String(), md_->Destination.String());
  EXPECT_FALSE(c->Close());
  EXPECT_TRUE(s_->ended());
}

TEST_F(SessionRig, HalfCloseLingersUntilTenQuietSeconds) {
  // Outlives the session's tasks, which read it until they wind down.
  static runtime::FakeClock fake;
  Start("tcp", 1, runtime::WithClock(runtime::Background(), fake));
  auto c = std::make_shared<vrnStreamConn>(s_);
  ASSERT_FALSE(c->CloseWrite());
  ASSERT_FALSE(c->CloseWrite());
  for (int i = 0; i < 200 && fake.PendingTimers() == 0; i++) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(fake.PendingTimers(), 1u) << "one linger, ticking on the session's clock";
  for (int i = 0; i < 9; i++) {
    fake.Advance(1s);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(s_->ended());
  fake.Advance(1s);
  EXPECT_TRUE(Ended());
  EXPECT_TRUE(log_->Has("relay stream half-closed and idle 10s; closing session")) << ::testing::PrintToString(log_->Lines());
}

TEST_F(SessionRig, ADroppedConnectionEndsItsSession) {
  Start("tcp", 1);
  auto c = std::make_shared<vrnStreamConn>(s_);
  c.reset();
  EXPECT_TRUE(s_->ended());
}

TEST_F(SessionRig, PacketConnReportsTheReplyAddressAndClosesItsUpstream) {
  Start("udp", 1);
  auto up = std::make_shared<memLeg>();
  auto reply = Addr("203.0.113.7:27015");
  auto c = std::make_shared<vrnPacketConn>(s_, up, reply);
  EXPECT_EQ(c->RemoteAddr().String(), reply.String());
  EXPECT_FALSE(c->ReaderReplaceable());
  EXPECT_EQ(c->Upstream(), up.get());
  size_t before = conns_[0]->written().size();
  ASSERT_FALSE(c->WriteTo(Bytes("game"), Addr("198.51.100.1:1")).err);
  for (int i = 0; i < 200 && conns_[0]->written().size() == before; i++) std::this_thread::sleep_for(5ms);
  EXPECT_GT(conns_[0]->written().size(), before) << "the datagram went to the legs";
  EXPECT_TRUE(up->written().empty()) << "the upstream socket carries nothing";
  EXPECT_FALSE(c->Close());
  EXPECT_TRUE(s_->ended());
}

}  // namespace
}  // namespace velkor::protocol::vrn::client
