/*
 * Runs CheckRelay against a small relay on loopback and checks what it measures, when it gives up
 * and which routes and answers it refuses. Start puts the check on a task with a fake clock,
 * FakeRelay reads its probes from a real socket, and Seen hands each sequence number to the test.
 * A test waits for Seen before it advances the clock, so a probe is known to have arrived before
 * time moves on. The result may be read only after the check's task is joined. The last two tests
 * call the functions directly, with no relay.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "common/metadata/serializer.h"
#include "common/socket/socket.h"
#include "data/records.h"
#include "echo/vrn/packet.h"
#include "protocol/vrn/client/client.h"
#include "protocol/vrn/client/client_testing.h"
#include "responder.h"
#include "runtime/task.h"

namespace velkor::protocol::vrn::client {
namespace {

using namespace testing;
using namespace wire::testing;
namespace socket = common::socket;
using common::metadata::SocksaddrSerializer;

// Outlives every task a check leaves behind.
runtime::FakeClock& Clock() {
  // One clock serves all the tests, and its time carries over from one to the next, so they
  // compare durations and no absolute times.
  static runtime::FakeClock clock;
  return clock;
}

// What the relay reads of an uplink or a TCP opening: the destination, the
// connection id and the probe behind the fixed fields.
struct Parsed {
  Socksaddr dest;
  UUID conn;
  std::vector<uint8_t> probe;
};

// Gives nothing for bytes that do not parse or are still too short. The bytes come in by value, so
// ServeTCP can try again on the same collected input once more has arrived.
std::optional<Parsed> parseUplink(std::vector<uint8_t> bytes, bool tcp) {
  auto b = common::buf::As(bytes);
  if (wire::stripRelayEdgePrefixes(*b)) return std::nullopt;
  b->Advance(3);
  auto dest = SocksaddrSerializer().ReadAddrPort(*b);
  if (!dest.Ok()) return std::nullopt;
  Parsed p;
  p.dest = *dest;
  // The connection id starts 50 bytes after the destination on UDP and 16 bytes after it on TCP.
  // The fixed fields take 82 and 64 bytes, so the length check below also covers the 16-byte copy.
  size_t conn_at = tcp ? 16 : 32 + 2 + 16;
  size_t rest = tcp ? 16 + 16 + 32 : 32 + 2 + 16 + 16 + 16;
  if (b->Len() < rest) return std::nullopt;
  std::memcpy(p.conn.bytes.data(), b->Bytes().data() + conn_at, 16);
  b->Advance(rest);
  // A TCP probe has a two-byte big-endian length before it, so bytes 1 and 2 mean 258. On UDP the
  // rest of the datagram is the probe.
  if (tcp) {
    if (b->Len() < 2) return std::nullopt;
    size_t n = size_t(b->Bytes()[0]) << 8 | b->Bytes()[1];
    if (b->Len() < 2 + n) return std::nullopt;
    p.probe.assign(b->Bytes().begin() + 2, b->Bytes().begin() + 2 + n);
  } else {
    p.probe.assign(b->Bytes().begin(), b->Bytes().end());
  }
  return p;
}

// A relay on loopback that answers the probes whose sequence numbers it is
// told to, and reports every probe it sees.
class FakeRelay {
 public:
  FakeRelay(bool tcp, std::set<uint32_t> answer) : tcp_(tcp), answer_(std::move(answer)) {
    if (tcp) {
      tcpl_ = socket::ListenTCP(socket::Address::Loopback4(0)).Value();
      port_ = socket::ToSocksaddr(tcpl_->LocalAddress()).Port;
      task_ = runtime::Task::Spawn([this] { ServeTCP(); });
    } else {
      udp_ = socket::ListenUDP(socket::Address::Loopback4(0)).Value();
      port_ = socket::ToSocksaddr(udp_->LocalAddress()).Port;
      task_ = runtime::Task::Spawn([this] { ServeUDP(); });
    }
  }
  // Closing the sockets makes the blocked accept or read return with an error, which ends the
  // task. Joining first would wait for a probe that may never come.
  ~FakeRelay() {
    if (udp_) (void)udp_->Close();
    if (tcpl_) (void)tcpl_->Close();
    if (conn_) (void)conn_->Close();
    task_.Join();
  }
  uint16_t Port() const { return port_; }
  // The next probe's sequence number.
  uint32_t Seen() { return seen_.Recv().value_or(99); }
  // Set before Reply reports the sequence number, so it holds that probe's fields by the time Seen
  // returns.
  Parsed last;

 private:
  // Reports the probe before deciding on an answer, so a silent relay still lets the test follow
  // the probes. An empty result means that nothing is sent back.
  std::vector<uint8_t> Reply(const Parsed& p) {
    auto probe = echo::vrn::ParseVrnPacket(p.probe).Value();
    seen_.Send(probe.Header.SeqNumber);
    if (!answer_.count(probe.Header.SeqNumber)) return {};
    return tools::echoresponder::Responder::Answer(p.probe);
  }
  void ServeUDP() {
    std::vector<uint8_t> buf(4096);
    for (int i = 0; i < 16; i++) {
      auto r = udp_->ReadFrom(buf);
      if (r.err) return;
      auto p = parseUplink({buf.begin(), buf.begin() + r.n}, false);
      if (!p) continue;
      last = *p;
      auto answer = Reply(*p);
      if (answer.empty()) continue;
      // Tagged with kSession, the key Start gives the check, and carrying the uplink's own
      // connection id; relayCheckDownlink refuses an answer if either differs.
      auto down = wire::buildDownlinkRelayPacket(MustUUID(kSession), p->dest, p->conn, common::uuid::NewV6(), answer).Value();
      (void)udp_->WriteTo(down, r.addr);
    }
  }
  void ServeTCP() {
    auto c = tcpl_->Accept();
    if (!c.Ok()) return;
    conn_ = c.Value();
    std::vector<uint8_t> got, buf(4096);
    std::optional<Parsed> p;
    // A stream may deliver the opening in pieces, so the reads are collected and parsed again from
    // the start, for at most 16 reads.
    for (int i = 0; i < 16 && !p; i++) {
      auto r = conn_->Read(buf);
      if (r.err) return;
      got.insert(got.end(), buf.begin(), buf.begin() + r.n);
      p = parseUplink(got, true);
    }
    if (!p) return;
    last = *p;
    auto answer = Reply(*p);
    if (!answer.empty()) {
      // Big-endian length before the body: an answer of 300 bytes starts with 1, 44.
      std::vector<uint8_t> frame{uint8_t(answer.size() >> 8), uint8_t(answer.size())};
      frame.insert(frame.end(), answer.begin(), answer.end());
      (void)conn_->Write(frame);
    }
    (void)conn_->Read(buf);  // until the check closes
  }

  bool tcp_;
  std::set<uint32_t> answer_;
  std::shared_ptr<socket::UDPConn> udp_;
  std::shared_ptr<socket::TCPListener> tcpl_;
  std::shared_ptr<socket::StreamConn> conn_;
  uint16_t port_ = 0;
  runtime::Chan<uint32_t> seen_{8};
  runtime::Task task_;
};

// Any network name other than "tcp" is dialed as UDP.
RelayCheckDial Dialer() {
  return [](std::string_view network, const Socksaddr& a) -> Result<std::shared_ptr<network::Conn>> {
    auto addr = socket::FromSocksaddr(a);
    if (!addr.Ok()) return addr.Err();
    if (network == "tcp") {
      auto c = socket::DialTCP(*addr);
      if (!c.Ok()) return c.Err();
      return std::shared_ptr<network::Conn>(c.Value());
    }
    auto c = socket::DialUDP(*addr);
    if (!c.Ok()) return c.Err();
    return std::shared_ptr<network::Conn>(c.Value());
  };
}

struct Running {
  runtime::Context ctx;
  runtime::CancelFunc cancel;
  // Empty until the check returns. The task writes it, so read it only after Join.
  std::optional<Result<runtime::Duration>> result;
  runtime::Task task;
};

// A check with a 1.5 s context on the test clock, on a task of its own.
std::unique_ptr<Running> Start(uint16_t port, bool tcp, data::NodeRoute route) {
  auto run = std::make_unique<Running>();
  auto [ctx, cancel] = runtime::WithTimeout(runtime::WithClock(runtime::Background(), Clock()),
                                            std::chrono::milliseconds(1500), &Clock());
  run->ctx = ctx;
  run->cancel = cancel;
  // The task keeps this bare pointer. It stays valid when the unique_ptr moves to the caller, who
  // must join the task before letting Running go.
  Running* r = run.get();
  run->task = runtime::Task::Spawn([r, port, tcp, route] {
    r->result = CheckRelay(r->ctx, Dialer(), &route, port, tcp, Creds(kUser, kSession));
  });
  return run;
}

// Probes 0, 1 and 2 leave at 0, 300 and 600 ms, and only the last is answered. The clock stands
// still after that, so the measured time is zero.
TEST(RelayCheck, UDPAnswerToProbeTwoIsTimedFromProbeTwo) {
  FakeRelay relay(false, {2});
  auto run = Start(relay.Port(), false, MakeNodeRoute({"127.0.0.1", "127.0.0.1"}));
  EXPECT_EQ(relay.Seen(), 0u);
  Clock().Advance(std::chrono::milliseconds(300));
  EXPECT_EQ(relay.Seen(), 1u);
  Clock().Advance(std::chrono::milliseconds(300));
  EXPECT_EQ(relay.Seen(), 2u);
  run->task.Join();
  ASSERT_TRUE(run->result && run->result->Ok()) << (run->result ? run->result->Err().String() : "");
  // Since probe 0 it would be 600 ms.
  EXPECT_EQ(run->result->Value(), runtime::Duration(0));
  EXPECT_EQ(relay.last.dest.String(), "127.0.0.1:9998");
  EXPECT_EQ(relay.last.conn.Version(), 4);
  run->cancel();
}

TEST(RelayCheck, SilentRelays) {
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "tcp" : "udp");
    FakeRelay relay(tcp, {});
    auto run = Start(relay.Port(), tcp, MakeNodeRoute({"127.0.0.1"}));
    EXPECT_EQ(relay.Seen(), 0u);
    if (!tcp) {
      Clock().Advance(std::chrono::milliseconds(300));
      EXPECT_EQ(relay.Seen(), 1u);
      Clock().Advance(std::chrono::milliseconds(300));
      EXPECT_EQ(relay.Seen(), 2u);
      // 300 + 300 + 900 ms reaches the 1500 ms of the context. TCP gets there in one step, as
      // there are no later probes to wait for.
      Clock().Advance(std::chrono::milliseconds(900));
    } else {
      Clock().Advance(std::chrono::milliseconds(1500));
    }
    run->task.Join();
    ASSERT_TRUE(run->result);
    ASSERT_FALSE(run->result->Ok());
    EXPECT_EQ(run->result->Err().String(), "relay service did not answer");
    run->cancel();
  }
}

TEST(RelayCheck, TCPSendsOneProbe) {
  // The clock is never advanced here, so the answer to probe 0 must be enough to finish the check
  // with a time of zero.
  FakeRelay relay(true, {0});
  auto run = Start(relay.Port(), true, MakeNodeRoute({"127.0.0.1", "127.0.0.1"}));
  EXPECT_EQ(relay.Seen(), 0u);
  run->task.Join();
  ASSERT_TRUE(run->result && run->result->Ok()) << (run->result ? run->result->Err().String() : "");
  EXPECT_EQ(run->result->Value(), runtime::Duration(0));
  run->cancel();
}

TEST(RelayCheck, BadRoutesFailBeforeAnyDial) {
  int dials = 0;
  // Counts the calls and fails them, so a route that got as far as dialing would show in both the
  // count and the error text.
  RelayCheckDial counting = [&](std::string_view, const Socksaddr&) -> Result<std::shared_ptr<network::Conn>> {
    dials++;
    return common::exceptions::New("no dial expected");
  };
  auto ctx = runtime::Background();
  auto empty = MakeNodeRoute({});
  EXPECT_EQ(CheckRelay(ctx, counting, nullptr, 7443, false, nullptr).Err().String(), "no path");
  EXPECT_EQ(CheckRelay(ctx, counting, &empty, 7443, false, nullptr).Err().String(), "no path");
  // One hop without an address is enough to refuse the route, even though the first hop is usable.
  auto blank = MakeNodeRoute({"127.0.0.1", ""});
  EXPECT_EQ(CheckRelay(ctx, counting, &blank, 7443, true, nullptr).Err().String(), "no relay address");
  EXPECT_EQ(dials, 0);
  EXPECT_EQ(checkRelayHook, &CheckRelay);
}

TEST(RelayCheck, AnswerRules) {
  uint32_t id = 0x01020304;
  auto answer = [&](uint32_t pid, uint32_t seq, uint8_t type = echo::vrn::kTypeAnswer) {
    return echo::vrn::CreateVRNPacketWithIDs(type, pid, seq, {}, {});
  };
  EXPECT_EQ(echoAnswer(answer(id, 1), id), 1u);
  // The probes are numbered 0 to 2, so 3 answers none of them. The next lines refuse another id, a
  // probe in place of an answer, and a packet cut short.
  EXPECT_EQ(echoAnswer(answer(id, 3), id), std::nullopt);
  EXPECT_EQ(echoAnswer(answer(id + 1, 0), id), std::nullopt);
  EXPECT_EQ(echoAnswer(answer(id, 0, echo::vrn::kTypeProbe), id), std::nullopt);
  EXPECT_EQ(echoAnswer(Bytes("VR"), id), std::nullopt);
  UUID conn = common::uuid::NewV6();
  const UUID key = MustUUID(kSession);
  auto down =
      wire::buildDownlinkRelayPacket(key, Addr("10.0.0.1:9998"), conn, common::uuid::NewV6(), answer(id, 2)).Value();
  EXPECT_EQ(relayCheckDownlink(down, id, conn, key), 2u);
  EXPECT_EQ(relayCheckDownlink(down, id, common::uuid::NewV6(), key), std::nullopt);
  EXPECT_EQ(relayCheckDownlink(down, id, conn, conn), std::nullopt) << "tagged with another key";

  // Frames: length then body; what does not fit is cut.
  auto b = common::buf::NewSize(5);
  // Of the 5 bytes, 2 go to the length and 3 to the body. The length still says 6, the size before
  // the cut.
  writeEchoFrame(*b, Bytes("abcdef"));
  EXPECT_EQ(std::vector<uint8_t>(b->Bytes().begin(), b->Bytes().end()), Cat({{0, 6}, Bytes("abc")}));
  // Three frames: "hi", an empty one, which is valid, and one that promises 5 bytes but has 2,
  // which must fail.
  auto frames = Cat({{0, 2}, Bytes("hi"), {0, 0}, {0, 5}, Bytes("ab")});
  auto in = common::buf::As(frames);
  EXPECT_EQ(readEchoFrame(*in).Value(), Bytes("hi"));
  EXPECT_TRUE(readEchoFrame(*in).Value().empty());
  EXPECT_FALSE(readEchoFrame(*in).Ok());
}

}  // namespace
}  // namespace velkor::protocol::vrn::client
