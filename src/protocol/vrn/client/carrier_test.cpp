/*
 * Exercises the datagram carrier from both ends: writes go in through WriteTo and are checked on
 * the legs, and packets handed to deliver are checked through ReadFrom and ReadPacket. Most tests
 * build a carrierRig, which wires in-memory legs into a carrier and records what its hooks report.
 * Two tests use loopback UDP sockets instead, with a listening socket in the relay's place. The
 * rest cover the close notice, which goes out twice on each leg, and the TCP-only switch. The
 * hooks write into the rig, so a rig with hooks must outlive the sends it started.
 */
#include "protocol/vrn/client/carrier.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <thread>

#include "common/bufio/counter.h"
#include "common/bufio/extended.h"
#include "common/exceptions/exceptions.h"
#include "common/socket/socket.h"
#include "data/records.h"
#include "protocol/vrn/client/client_testing.h"
#include "protocol/vrn/wire/testing.h"
#include "runtime/task.h"
#include "transport/vrn/game.h"

namespace velkor::protocol::vrn::client {
namespace {

using namespace std::chrono_literals;
using namespace wire::testing;
namespace ex = common::exceptions;

using testing::memLeg;

// The defaults describe a primary UDP leg whose writes succeed and which names no hops, so a case
// spells out only what differs. Designated initializers must follow the field order here: tcp,
// backup, fail, hops.
struct legAt {
  bool tcp = false;
  bool backup = false;
  Error fail;
  std::vector<Socksaddr> hops;
};

relayPath makeLeg(const std::shared_ptr<memLeg>& conn, const legAt& at, uint64_t id) {
  relayPath l;
  l.conn = common::bufio::NewExtendedConn(conn);
  l.isTCP = at.tcp;
  l.backup = at.backup;
  l.hops = at.hops;
  l.id = id;
  l.iface = at.tcp ? "eth0" : "wlan0";
  return l;
}

// conns[i] is the leg with path id i + 1. The test keeps these pointers beside the carrier's
// wrapped ones, so it can read what a leg took. mu guards failedReports and writes, because sends
// may run on other tasks.
struct carrierRig {
  std::vector<std::shared_ptr<memLeg>> conns;
  std::shared_ptr<multipathCarrier> carrier;
  std::vector<std::string> failedReports;
  std::vector<uint64_t> writes;
  int noPath = 0;
  std::mutex mu;

  // With hooks false nothing in the carrier points back to the rig, so sends that finish after the
  // rig is gone do not touch it.
  explicit carrierRig(const std::vector<legAt>& legs, bool hooks = true) {
    auto md = std::make_shared<InboundContext>(Metadata());
    std::vector<relayPath> paths;
    for (size_t i = 0; i < legs.size(); i++) {
      conns.push_back(std::make_shared<memLeg>(legs[i].fail));
      // Ids start at 1, so a failure on legs[0] is recorded as "1 " followed by the error text.
      paths.push_back(makeLeg(conns.back(), legs[i], i + 1));
    }
    carrier = multipathCarrier::newMultipathCarrier(runtime::Background(), nullptr, md, "udp", nullptr, paths, nullptr);
    if (!hooks) return;
    carrier->hooks.onPathWriteFailed = [this](uint64_t id, const Error& err) {
      std::lock_guard lock(mu);
      failedReports.push_back(std::to_string(id) + " " + err.Text());
    };
    carrier->hooks.onPathWrite = [this](uint64_t id) {
      std::lock_guard lock(mu);
      writes.push_back(id);
    };
    carrier->hooks.onNoPath = [this] { noPath++; };
  }
};

// The body of an uplink packet without its edge prefixes.
std::vector<uint8_t> withoutPrefixes(const std::vector<uint8_t>& pkt) {
  auto b = common::buf::As(pkt);
  EXPECT_FALSE(wire::stripRelayEdgePrefixes(*b));
  // The bytes are copied out because the buffer ends with this function.
  return {b->Bytes().begin(), b->Bytes().end()};
}

// While the carrier is open a write reports full success even if no leg took the datagram; the
// loss shows only in the hooks and in blockedDrops.
TEST(Carrier, WriteOutcomesOverTheLegs) {
  const Error refused = ex::Errno(ECONNREFUSED);
  // A full send buffer is not a broken leg: the copy is dropped and counted, with no failure
  // report and no missing-path signal.
  const Error full = ex::Errno(EAGAIN);
  struct {
    const char* name;
    std::vector<legAt> legs;
    std::vector<size_t> carried;   // writes per leg
    std::vector<std::string> reports;
    int noPath;
    // Drops count per attempt. One full leg beside a working one gives 1, since the first pass
    // already delivers. A full leg alone gives 2, since the second pass tries it again.
    uint64_t blocked;
  } cases[] = {
      {"first udp fails, the second takes it", {{.fail = refused}, {}}, {0, 1}, {"1 " + refused.Text()}, 0, 0},
      {"udp fails, tcp carries", {{.fail = refused}, {.tcp = true}}, {0, 1}, {"1 " + refused.Text()}, 0, 0},
      {"udp takes it, tcp fails unreported", {{}, {.tcp = true, .fail = refused}}, {1, 0}, {}, 0, 0},
      {"only backups", {{.backup = true}, {.tcp = true, .backup = true}}, {0, 0}, {}, 1, 0},
      {"no legs", {}, {}, {}, 1, 0},
      {"a full socket drops its copy, the other takes it", {{.fail = full}, {}}, {0, 1}, {}, 0, 1},
      {"every leg full: dropped in both passes, nothing redialled", {{.fail = full}}, {0}, {}, 0, 2},
      {"every leg fails: reported once, then no path", {{.fail = refused}, {.tcp = true, .fail = refused}},
       {0, 0}, {"1 " + refused.Text(), "2 " + refused.Text()}, 1, 0},
  };
  auto payload = Bytes("datagram");
  for (const auto& c : cases) {
    carrierRig rig(c.legs);
    io::IoResult r = rig.carrier->WriteTo(payload, transport::vrn::PipeAddr());
    EXPECT_FALSE(r.err) << c.name << ": " << r.err.Text();
    EXPECT_EQ(r.n, payload.size()) << c.name;
    for (size_t i = 0; i < c.carried.size(); i++) EXPECT_EQ(rig.conns[i]->written().size(), c.carried[i]) << c.name << " leg " << i;
    EXPECT_EQ(rig.failedReports, c.reports) << c.name;
    EXPECT_EQ(rig.noPath, c.noPath) << c.name;
    EXPECT_EQ(rig.carrier->sender().blockedDrops(), c.blocked) << c.name;

    // Closed: a datagram no leg takes is the closed-pipe error.
    (void)rig.carrier->Close();
    // With no legs, for example, the first write returned 8 bytes and no error; the same write
    // after Close must fail.
    if (c.noPath > 0) {
      r = rig.carrier->WriteTo(payload, transport::vrn::PipeAddr());
      EXPECT_TRUE(ex::Is(r.err, ex::ErrClosedPipe())) << c.name;
    }
  }
}

TEST(Carrier, OneDatagramIsOnePacketOnEveryLeg) {
  // One leg of each wire form: UDP with two edge hops, plain UDP, and TCP.
  carrierRig rig({{.hops = {Addr("192.0.2.10:8080"), Addr("[2001:db8::2]:8080")}}, {}, {.tcp = true}});
  auto payload = Bytes("game bytes");
  ASSERT_FALSE(rig.carrier->WriteTo(payload, transport::vrn::PipeAddr()).err);
  auto edged = rig.conns[0]->written().at(0);
  auto plain = rig.conns[1]->written().at(0);
  auto frame = rig.conns[2]->written().at(0);
  EXPECT_EQ(std::string(edged.begin(), edged.begin() + 3), "EDG");
  // Same packet id and MAC behind the prefixes; the TCP frame carries it whole.
  EXPECT_EQ(withoutPrefixes(edged), plain);
  ASSERT_EQ(frame.size(), plain.size() + 2);
  // The two bytes in front of a TCP frame are the packet length, high byte first: a 300-byte
  // packet would start with 0x01 0x2C.
  EXPECT_EQ((size_t(frame[0]) << 8) | frame[1], plain.size());
  EXPECT_EQ(std::vector<uint8_t>(frame.begin() + 2, frame.end()), plain);
  // The pipe's placeholder goes to the connection's destination, as a whole packet would.
  auto m = Metadata();
  UUID packet;
  // The packet id differs per datagram, so it is read back to rebuild the expected packet. It is
  // the 16 bytes right before the payload; with the 10-byte payload here it starts 26 bytes from
  // the end.
  std::memcpy(packet.bytes.data(), plain.data() + plain.size() - payload.size() - 16, 16);
  EXPECT_EQ(plain, wire::buildRelayPacket(FlowOf(m), "udp", m.Destination, {}, packet, payload).Value());
  // The hook has run once per leg, in leg order, by the time WriteTo returns.
  EXPECT_EQ(rig.writes, (std::vector<uint64_t>{1, 2, 3}));
}

// Real UDP legs on loopback, one with edge prefixes: a datagram that fits
// the joined send and one that does not carry the same bytes as the
// in-memory path, counted by the leg's counters.
TEST(Carrier, SendsOnUDPSocketsCarryWholePackets) {
  namespace socket = common::socket;
  auto relay = socket::ListenUDP(socket::Address::Loopback4(0)).Value();
  std::vector<relayPath> paths;
  std::atomic<int64_t> counted{0};
  for (int i = 0; i < 2; i++) {
    auto leg = socket::DialUDP(relay->LocalAddress()).Value();
    relayPath l;
    l.conn = common::bufio::NewCounterConn(common::bufio::NewExtendedConn(leg), {},
                                           {[&counted](int64_t n) { counted += n; }});
    l.id = i + 1;
    // Only the first leg names a hop, so its datagram is longer than the other's by the prefixes.
    if (i == 0) l.hops = {Addr("192.0.2.10:8080")};
    paths.push_back(l);
  }
  auto md = std::make_shared<InboundContext>(Metadata());
  auto carrier = multipathCarrier::newMultipathCarrier(runtime::Background(), nullptr, md, "udp", nullptr, paths, nullptr);
  int64_t expected = 0;
  for (size_t size : {size_t(12), size_t(3000)}) {
    std::vector<uint8_t> payload(size);
    // The values wrap at 256 (index 36 gives 252, index 37 gives 3) and repeat only after 256
    // bytes, so shifted or swapped parts show up in the comparison.
    for (size_t i = 0; i < size; i++) payload[i] = uint8_t(i * 7);
    ASSERT_FALSE(carrier->WriteTo(payload, transport::vrn::PipeAddr()).err);
    std::vector<std::vector<uint8_t>> got;
    (void)relay->SetReadDeadline(runtime::SystemClock().Now() + 2s);
    for (int i = 0; i < 2; i++) {
      // Larger than either datagram, because a UDP read into a short buffer loses the tail.
      std::vector<uint8_t> buf(8192);
      auto r = relay->ReadFrom(buf);
      ASSERT_FALSE(r.err) << r.err.Text();
      buf.resize(r.n);
      got.push_back(buf);
    }
    // The two legs' datagrams may arrive in either order; the longer one is the one with prefixes.
    if (got[0].size() < got[1].size()) std::swap(got[0], got[1]);
    EXPECT_EQ(withoutPrefixes(got[0]), got[1]) << size;
    ASSERT_GT(got[1].size(), size);
    EXPECT_EQ(std::vector<uint8_t>(got[1].end() - size, got[1].end()), payload) << size;
    // The counters see whole packets, prefixes and headers included, and the total runs on across
    // both sizes.
    expected += int64_t(got[0].size() + got[1].size());
  }
  EXPECT_EQ(counted.load(), expected);
}

TEST(Carrier, DownlinkQueueKeepsTheNewest) {
  carrierRig rig(std::vector<legAt>{{}});
  EXPECT_EQ(rig.carrier->idleFor(), runtime::Duration::zero());
  // One packet more than the queue holds: p0 is pushed out, and the reads below start at p1.
  for (int i = 0; i <= int(kCarrierInjectQueue); i++) {
    std::string s = "p" + std::to_string(i);
    rig.carrier->deliver(Bytes(s));
  }
  std::vector<uint8_t> buf(64);
  for (int i = 1; i <= int(kCarrierInjectQueue); i++) {
    auto r = rig.carrier->ReadFrom(buf);
    ASSERT_FALSE(r.err);
    ASSERT_EQ(std::string(buf.begin(), buf.begin() + r.n), "p" + std::to_string(i));
    EXPECT_EQ(r.addr.String(), transport::vrn::PipeAddr().String());
  }
  // A short span takes the payload's first bytes.
  rig.carrier->deliver(Bytes("0123456789"));
  std::vector<uint8_t> span(4);
  auto r = rig.carrier->ReadFrom(span);
  EXPECT_EQ(std::string(span.begin(), span.begin() + r.n), "0123");
  // The pipe's buffer form refuses a payload it cannot hold whole.
  rig.carrier->deliver(Bytes("0123456789"));
  auto small = common::buf::NewSize(4);
  EXPECT_TRUE(ex::Is(rig.carrier->ReadPacket(*small).Err(), ex::ErrShortBuffer()));

  // Closed: deliver drops, reads fail at once.
  rig.carrier->deliver(Bytes("queued"));
  (void)rig.carrier->Close();
  rig.carrier->deliver(Bytes("late"));
  // Close wins over waiting data: "queued" was delivered before it and is still not handed out.
  EXPECT_TRUE(ex::Is(rig.carrier->ReadFrom(buf).err, ex::ErrClosedPipe()));
}

// Backup legs get the notice too, though they carry no ordinary datagrams: three legs with two
// notices each make six.
TEST(Carrier, CloseNoticeTwicePerLegUnderTwoIds) {
  carrierRig rig({{}, {.tcp = true}, {.backup = true}});
  rig.carrier->sender().sendClientCloseNotice();
  std::set<std::string> ids;
  size_t notices = 0;
  // The sends' tasks may outlast the wait on a slow host: the rig lives
  // until each has also run its write hook.
  size_t hooked = 0;
  // Waits at most 400 times 5 ms, about 2 s.
  for (int wait = 0; wait < 400 && (notices < 6 || hooked < 6); wait++) {
    notices = 0;
    for (auto& c : rig.conns) notices += c->written().size();
    {
      std::lock_guard lock(rig.mu);
      hooked = rig.writes.size();
    }
    if (notices < 6 || hooked < 6) std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(notices, 6u);
  ASSERT_EQ(hooked, 6u);
  for (auto& c : rig.conns) {
    auto w = c->written();
    ASSERT_EQ(w.size(), 2u);
    for (auto& pkt : w) {
      std::string s(pkt.end() - 12, pkt.end());
      EXPECT_EQ(s, "VELKOR-CLOSE");
      // A notice ends with a 16-byte id and the 12-byte marker. Counting from the end works for
      // UDP and TCP legs alike, since the TCP length sits in front.
      ids.insert(std::string(pkt.end() - 28, pkt.end() - 12));
    }
  }
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_TRUE(rig.failedReports.empty());  // quiet
}

// UDP legs on real sockets: both notices leave on each leg from the closing
// task itself, so none is lost when no send task starts (or one would start
// only after the legs were closed).
TEST(Carrier, CloseNoticeOnUDPSocketsNeedsNoTask) {
  namespace socket = common::socket;
  auto relay = socket::ListenUDP(socket::Address::Loopback4(0)).Value();
  std::vector<relayPath> paths;
  for (uint64_t id = 1; id <= 2; id++) {
    relayPath l;
    l.conn = common::bufio::NewExtendedConn(socket::DialUDP(relay->LocalAddress()).Value());
    l.id = id;
    paths.push_back(l);
  }
  auto md = std::make_shared<InboundContext>(Metadata());
  auto carrier = multipathCarrier::newMultipathCarrier(runtime::Background(), nullptr, md, "udp", nullptr, paths, nullptr);
  // Makes only the start of the close notice task fail; other tasks start normally. The destructor
  // removes the fault even when an ASSERT leaves the test early, so later tests are unaffected.
  struct noTasks {
    noTasks() {
      runtime::SetStartFaultForTesting(
          [](const runtime::TaskOptions& o) { return o.name == "relay-close-notice" ? EAGAIN : 0; });
    }
    ~noTasks() { runtime::SetStartFaultForTesting({}); }
  } faulted;
  carrier->sender().sendClientCloseNotice();
  // As closePaths does next: the legs close.
  for (auto& l : paths) (void)l.conn->Close();
  std::set<std::string> ids;
  (void)relay->SetReadDeadline(runtime::SystemClock().Now() + 2s);
  // Two legs with two notices each. Datagrams already sent stay readable at the relay after the
  // sending sockets close; a lost one ends in the read deadline instead of a hang.
  for (int i = 0; i < 4; i++) {
    std::vector<uint8_t> buf(2048);
    auto r = relay->ReadFrom(buf);
    ASSERT_FALSE(r.err) << "notice " << i << ": " << r.err.Text();
    buf.resize(r.n);
    // The id and marker take 28 bytes, and the iterators below would run before the buffer if it
    // were shorter.
    ASSERT_GE(buf.size(), 28u);
    EXPECT_EQ(std::string(buf.end() - 12, buf.end()), "VELKOR-CLOSE");
    ids.insert(std::string(buf.end() - 28, buf.end() - 12));
  }
  EXPECT_EQ(ids.size(), 2u);
}

TEST(Carrier, CloseNoticeDoesNotWaitForStuckLegs) {
  carrierRig rig({{}, {}}, false);  // the sends outlive the test's hooks
  for (auto& c : rig.conns) c->holdWrites();
  auto start = std::chrono::steady_clock::now();
  rig.carrier->sender().sendClientCloseNotice();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // Lets the held writes return, so their tasks can end.
  for (auto& c : rig.conns) c->release();
}

}  // namespace
}  // namespace velkor::protocol::vrn::client

namespace velkor::protocol::vrn::client {
namespace {

// onTCPOnly both answers and updates: once the profile no longer allows the fallback, the call
// that returns false also clears the switch and its time.
TEST(Carrier, TCPOnlySwitchHoldsWhileTheFallbackIsAllowed) {
  carrierRig rig(std::vector<legAt>{});
  plan::relayPlanner planner(plan::relayPlanner::Options{});
  auto md = Metadata();
  auto state = std::make_shared<data::ProfileState>();
  md.ProfileState = state;
  EXPECT_FALSE(rig.carrier->onTCPOnly(planner, md)) << "not switched";
  rig.carrier->tcpOnly.store(true);
  // Any nonzero time serves; it makes the reset to 0 visible at the end.
  rig.carrier->tcpSwitchedAt.store(42);
  state->set_relay_transport_fallback(true);
  EXPECT_TRUE(rig.carrier->onTCPOnly(planner, md));
  state->set_relay_transport_fallback(false);
  EXPECT_FALSE(rig.carrier->onTCPOnly(planner, md));
  EXPECT_FALSE(rig.carrier->tcpOnly.load());
  EXPECT_EQ(rig.carrier->tcpSwitchedAt.load(), 0);
}

}  // namespace
}  // namespace velkor::protocol::vrn::client
