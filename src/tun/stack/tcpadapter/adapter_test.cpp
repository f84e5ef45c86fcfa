// TCP inside the packet stack over an in-memory link: hand-built IP
// packets go in, what the stack sends is parsed back. Time is a fake clock;
// only the handshake waits on real threads.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include "common/exceptions/exceptions.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/task.h"
#include "tun/stack/channel_endpoint.h"
#include "tun/stack/tcp/testing.h"
#include "tun/stack/tcpadapter/forwarder.h"
#include "tun/stack/test_packets.h"

namespace velkor::tun::stack::tcpadapter {
namespace {

using namespace std::chrono_literals;
using namespace stack::testing;
namespace exceptions = common::exceptions;

// One address pair per test instance. Packets are injected from client to server, so what the
// stack sends back must carry the two swapped.
struct Family {
  const char* name;
  Address client, server;
};

Family V4F() { return {"v4", V4(10, 0, 0, 2), V4(93, 184, 216, 34)}; }
Family V6F() { return {"v6", V6({0xfd00, 0, 0, 0, 0, 0, 0, 2}), V6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1})}; }

// The length, 4 or 16, only picks the address family. The prefix length is 0, so the subnet
// matches every address of that family and acts as a default route.
Subnet AnyOf(int len) {
  uint8_t zero[16] = {};
  return internal::gtcpip::AddressWithPrefix{Address::FromBytes({zero, size_t(len)}), 0}.ToSubnet();
}

// What the stack sent: the IP packet and its TCP segment.
struct Out {
  Parsed ip;
  // Header fields only. Take() empties the payload view in here and keeps the bytes in payload
  // below.
  tcp::Segment seg;
  Bytes payload;
  bool checksum_ok = false;
};

class AdapterTest : public ::testing::TestWithParam<Family> {
 protected:
  // The setup calls return an error that tests true on failure, hence the ASSERT_FALSE around
  // each.
  void SetUp() override {
    StackOptions o;
    // Stack timers follow this clock, so they fire only when a test calls Advance, however long
    // the real waits take.
    o.Clock = &clock_;
    stack_ = Stack::New(o);
    proto_ = AddTo(stack_);
    ep_ = std::make_shared<ChannelEndpoint>(1500);
    ASSERT_FALSE(stack_->CreateNIC(1, ep_));
    // Both families get a default route on NIC 1, so the same setup serves the v4 and the v6
    // instance.
    stack_->SetRouteTable({{AnyOf(4), {}, 1}, {AnyOf(16), {}, 1}});
    // The server address is never assigned to the NIC. Promiscuous mode lets packets for it in,
    // and spoofing lets the stack answer from it.
    ASSERT_FALSE(stack_->SetSpoofing(1, true));
    ASSERT_FALSE(stack_->SetPromiscuousMode(1, true));
    TCPSettings t;
    t.SACKEnabled = true;
    ASSERT_FALSE(stack_->SetTCPSettings(t));
  }
  // Aborts the connections while the clock, the link and the request queue are still alive, since
  // fixture members are destroyed only after this.
  void TearDown() override { stack_->CloseAndAbort(); }

  void InstallForwarder(size_t limit = Forwarder::kDefaultMaxInFlight) {
    // The handler runs in a task of its own, so it only queues the request under the lock and
    // wakes NextRequest(). The test thread makes every decision on it.
    auto f = Forwarder::New(stack_, 0, limit, [this](std::shared_ptr<ForwarderRequest> r) {
      std::lock_guard lock(mu_);
      requests_.push_back(std::move(r));
      cv_.notify_all();
    });
    ASSERT_TRUE(f);
    Forwarder::Install(*stack_, f);
  }

  // Waits in real time, not on the fake clock, and returns null when nothing came. Popping the
  // entry leaves the caller with the queue's reference, which matters to tests that drop a
  // request.
  std::shared_ptr<ForwarderRequest> NextRequest(std::chrono::milliseconds wait = 2s) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, wait, [&] { return !requests_.empty(); })) return nullptr;
    auto r = requests_.front();
    requests_.pop_front();
    return r;
  }
  size_t QueuedRequests() {
    std::lock_guard lock(mu_);
    return requests_.size();
  }

  const Family& F() const { return GetParam(); }

  // Plays the client: builds one segment, wraps it in IP and injects it on NIC 1. Tests that call
  // Take() straight afterwards rely on the stack having handled the segment by the time this
  // returns.
  void Send(uint16_t sport, uint8_t flags, uint32_t seq, uint32_t ack, const Bytes& data = {},
            bool syn_options = false, bool corrupt = false, uint16_t dport = 80) {
    tcp::Segment s;
    s.src_port = sport;
    s.dst_port = dport;
    s.seq = seq;
    s.ack = ack;
    s.flags = flags;
    s.window = 65535;
    if (syn_options) {
      s.mss = 1400;
      s.wscale = 7;
      s.sack_permitted = true;
    }
    s.payload = data;
    Bytes wire(s.WireLen());
    tcp::EncodeSegment(s, wire);
    // The checksum covers the addresses and the length as well as the segment, so it can be set
    // only once the segment is fully encoded.
    tcp::SetChecksum(wire, tcp::PseudoSum(F().client.AsSlice(), F().server.AsSlice(), uint32_t(wire.size())));
    // Damaged after the checksum was set, so the two no longer agree. The last byte belongs to the
    // data, or to the header when there is no data.
    if (corrupt) wire[wire.size() - 1] ^= 0x5a;
    IPSpec spec;
    spec.src = F().client;
    spec.dst = F().server;
    spec.proto = 6;
    ep_->InjectBytes(IPPacket(spec, wire));
  }

  // Never blocks. It returns nullopt when the link has nothing queued, and also for a packet whose
  // TCP part does not parse, which is consumed by then.
  std::optional<Out> Take() {
    PacketBufferPtr p = ep_->Read();
    if (!p) return std::nullopt;
    auto s = p->AsSpan();
    Out o;
    o.ip = stack::testing::Parse(Bytes(s.begin(), s.end()));
    // Recorded rather than asserted, so each test chooses which packets it checks.
    o.checksum_ok = TransportChecksumOK(6, o.ip.src, o.ip.dst, o.ip.payload);
    auto seg = tcp::ParseSegment(o.ip.payload);
    if (!seg.Ok()) return std::nullopt;
    o.seg = seg.Value();
    // The parsed segment only points into the packet's bytes. The payload is copied out and the
    // view cleared, so an Out can be copied or moved without a view into another object.
    o.payload.assign(o.seg.payload.begin(), o.seg.payload.end());
    o.seg.payload = {};
    return o;
  }
  // Waits (bounded) for a packet sent from another thread.
  std::optional<Out> WaitTake() {
    // 2000 rounds of 1 ms bound the wait to roughly two seconds of real time.
    for (int i = 0; i < 2000; ++i) {
      if (auto o = Take()) return o;
      std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
  }

  // Client SYN, accept, SYN-ACK, client ACK: an established connection.
  std::shared_ptr<Conn> Establish(uint16_t sport, uint32_t isn, uint32_t& server_next) {
    // A SYN takes one sequence number, so the client's first data byte is isn + 1 and the server's
    // is server_next. With isn 5000, tests send their first data at 5001. Returns null if a step
    // fails.
    Send(sport, tcp::kSyn, isn, 0, {}, true);
    auto req = NextRequest();
    if (!req) return nullptr;
    // CreateEndpoint blocks until the handshake ends, so it runs on another thread while this one
    // plays the client.
    auto fut = std::async(std::launch::async, [req] { return req->CreateEndpoint(runtime::Context()); });
    auto synack = WaitTake();
    if (!synack) return nullptr;
    server_next = synack->seg.seq + 1;
    Send(sport, tcp::kAck, isn + 1, server_next);
    // Collected only after the ACK went in; waiting any earlier would block on a handshake that
    // nobody completes.
    auto c = fut.get();
    return c.Ok() ? c.Value() : nullptr;
  }

  // Declared before the stack, which holds its address: members are destroyed in reverse order, so
  // the clock outlives stack_.
  runtime::FakeClock clock_;
  std::shared_ptr<Stack> stack_;
  std::shared_ptr<Protocol> proto_;
  std::shared_ptr<ChannelEndpoint> ep_;
  // Guards requests_, which handler tasks fill and the test thread empties; cv_ signals each push.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<ForwarderRequest>> requests_;
};

// Client sequence numbers in this test: SYN 1000, "hello" 1001 to 1005, "!" 1006, FIN 1007. On the
// server side "world" takes snd to snd + 4 and the FIN snd + 5.
TEST_P(AdapterTest, SynAckOnlyOnAcceptThenDataBothWaysAndHalfClose) {
  InstallForwarder();
  Send(40000, tcp::kSyn, 1000, 0, {}, true);
  auto req = NextRequest();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->ID().RemoteAddress, F().client);
  EXPECT_EQ(req->ID().LocalAddress, F().server);
  EXPECT_EQ(req->ID().LocalPort, 80);
  // Pending: nothing answered, a retransmitted SYN is ignored.
  Send(40000, tcp::kSyn, 1000, 0, {}, true);
  // Requests arrive from another thread, so a wrongly raised second one needs real time to show up
  // before the queue is checked.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(Take());
  EXPECT_EQ(QueuedRequests(), 0u);
  EXPECT_TRUE(req->Pending());

  auto fut = std::async(std::launch::async, [req] { return req->CreateEndpoint(runtime::Context()); });
  auto synack = WaitTake();
  ASSERT_TRUE(synack);
  EXPECT_EQ(synack->ip.src, F().server);  // from the address the client connected to
  EXPECT_EQ(synack->ip.dst, F().client);
  EXPECT_TRUE(synack->checksum_ok);
  EXPECT_EQ(synack->seg.flags, tcp::kSyn | tcp::kAck);
  EXPECT_EQ(synack->seg.ack, 1001u);
  EXPECT_EQ(synack->seg.src_port, 80);
  EXPECT_EQ(synack->seg.dst_port, 40000);
  EXPECT_TRUE(synack->seg.mss.has_value());
  EXPECT_TRUE(synack->seg.sack_permitted);
  uint32_t snd = synack->seg.seq + 1;
  Send(40000, tcp::kAck, 1001, snd);
  auto c = fut.get();
  ASSERT_TRUE(c.Ok()) << c.Err().Text();
  auto conn = c.Value();
  EXPECT_FALSE(req->Pending());
  EXPECT_EQ(conn->LocalAddr().Port, 80);
  EXPECT_EQ(conn->RemoteAddr().Port, 40000);
  EXPECT_EQ(conn->RemoteAddr().Addr, internal::gtcpip::AddrFromAddress(F().client));

  Send(40000, tcp::kAck | tcp::kPsh, 1001, snd, {'h', 'e', 'l', 'l', 'o'});
  uint8_t buf[16];
  auto r = conn->Read(buf);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "hello");

  const uint8_t world[] = {'w', 'o', 'r', 'l', 'd'};
  auto w = conn->Write(world);
  ASSERT_FALSE(w.err);
  // Pure ACKs, such as the one for "hello", may be queued too, so everything is drained and the
  // last packet with data is kept.
  std::optional<Out> data;
  while (auto o = Take())
    if (!o->payload.empty()) data = o;
  ASSERT_TRUE(data);
  EXPECT_EQ(data->payload, Bytes(world, world + 5));
  EXPECT_EQ(data->seg.seq, snd);
  EXPECT_TRUE(data->checksum_ok);

  // Half-close: our FIN goes out, the client's data still arrives.
  ASSERT_FALSE(conn->CloseWrite());
  std::optional<Out> fin;
  while (auto o = Take())
    if (o->seg.Has(tcp::kFin)) fin = o;
  ASSERT_TRUE(fin);
  // Acknowledges the five bytes of "world" and the FIN, hence snd + 6. The stack's sending side is
  // finished, yet it must still accept this byte.
  Send(40000, tcp::kAck | tcp::kPsh, 1006, snd + 6, {'!'});
  r = conn->Read(buf);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.n, 1u);
  // The FIN follows "!" at 1007. The byte was already read, so the next Read has only the end of
  // the stream to report.
  Send(40000, tcp::kAck | tcp::kFin, 1007, snd + 6);
  r = conn->Read(buf);
  EXPECT_TRUE(exceptions::Is(r.err, exceptions::ErrEOF()));
  EXPECT_FALSE(conn->Close());
}

// Connections keep their route, but a change to the stack's routes is seen
// by the next segment: no route means nothing sent (and counted), a route
// to another NIC moves the connection there.
TEST_P(AdapterTest, CachedRouteFollowsRouteTableChanges) {
  InstallForwarder();
  uint32_t snd = 0;
  auto conn = Establish(40100, 5000, snd);
  ASSERT_TRUE(conn);
  // Empties the link of handshake leftovers, so that the Take() after the write sees only what the
  // write caused.
  while (Take()) {
  }
  const uint8_t one[] = {'a'}, two[] = {'b'};
  stack_->SetRouteTable({});
  // Compared as a difference, so earlier counts do not matter.
  uint64_t no_route = proto_->stats().no_route.load();
  // Write reports no error without a route: it only has to accept the byte for sending, and the
  // missing route shows in the counter instead.
  ASSERT_FALSE(conn->Write(one).err);
  EXPECT_FALSE(Take());
  EXPECT_GT(proto_->stats().no_route.load(), no_route);

  auto ep2 = std::make_shared<ChannelEndpoint>(1500);
  ASSERT_FALSE(stack_->CreateNIC(2, ep2));
  // Sending from the server address needs spoofing here as well. Promiscuous mode is not needed,
  // since Send() still injects on NIC 1.
  ASSERT_FALSE(stack_->SetSpoofing(2, true));
  stack_->SetRouteTable({{AnyOf(4), {}, 2}, {AnyOf(16), {}, 2}});
  // The client acknowledges nothing yet: the new byte leaves on NIC 2.
  Send(40100, tcp::kAck, 5001, snd);
  ASSERT_FALSE(conn->Write(two).err);
  // The earlier byte was never acknowledged and other packets may be queued as well, so any
  // segment with data counts.
  bool seen = false;
  for (PacketBufferPtr p = ep2->Read(); p; p = ep2->Read()) {
    auto s = p->AsSpan();
    auto ip = stack::testing::Parse(Bytes(s.begin(), s.end()));
    auto seg = tcp::ParseSegment(ip.payload);
    ASSERT_TRUE(seg.Ok());
    EXPECT_TRUE(TransportChecksumOK(6, ip.src, ip.dst, ip.payload));
    if (!seg.Value().payload.empty()) seen = true;
  }
  EXPECT_TRUE(seen);
  EXPECT_FALSE(Take());
  conn->Abort();
}

// A segment whose payload is in pieces of the send queue reaches a link
// that takes no gathered writes in one buffer, and one whose checksum was
// left for the link to fill while cutting it gets it filled here when the
// link does not cut it (sent whole, or fragmented by the network layer).
TEST_P(AdapterTest, PiecesAndLeftChecksumsReachALinkWithoutThemWhole) {
  // Large enough to carry the 3001-byte case whole, where NIC 1 with its 1500 has to fragment it.
  auto big = std::make_shared<ChannelEndpoint>(9000);
  ASSERT_FALSE(stack_->CreateNIC(2, big));
  ASSERT_FALSE(stack_->SetSpoofing(2, true));
  Bytes payload(3001);
  // The step of 3 makes the pattern repeat only after 256 bytes, so a lost or swapped piece shows
  // up in the final comparison.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 3 + 1);
  // In order: pieces with a finished checksum, a pending checksum on a link that takes the segment
  // whole, and a pending checksum on a link where it must be fragmented.
  struct Case {
    NICID nic;
    size_t len;
    uint16_t gso;
    size_t packets;  // 0: fragments
  } cases[] = {{1, 1001, 0, 1}, {2, 3001, 1400, 1}, {1, 3001, 1400, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    stack_->SetRouteTable({{AnyOf(4), {}, c.nic}, {AnyOf(16), {}, c.nic}});
    tcp::Segment seg;
    seg.src_port = 80;
    seg.dst_port = 40200;
    seg.seq = 7;
    seg.flags = tcp::kAck;
    seg.window = 100;
    // The buffer holds only the 20-byte TCP header, placed after room for the lower layers'
    // headers. The payload stays outside, in pieces.
    tcp::OutPacket out{ToCore(F().server), ToCore(F().client), common::buf::NewSize(Protocol::kHeadroom + 20)};
    out.buf->Resize(Protocol::kHeadroom, seg.WireLen());
    tcp::EncodeSegment(seg, out.buf->Bytes());
    std::span<const uint8_t> all(payload.data(), c.len);
    // For 1001 bytes the cuts are 1, 500 and 1001, giving pieces of 1, 499 and 501 bytes. Odd
    // lengths make the checksum's 16-bit words straddle the piece borders.
    size_t cuts[] = {1, c.len / 2, c.len};
    // The comma order matters: at takes the cut just used before i moves on, so each piece starts
    // where the last one ended.
    for (size_t i = 0, at = 0; i < 3; at = cuts[i], ++i) out.pieces[out.piece_count++] = all.subspan(at, cuts[i] - at);
    out.gso_size = c.gso;
    out.checksum_pending = c.gso > 0;
    // The length in the pseudo-header is header plus payload, for example 20 + 1001 = 1021,
    // although the buffer holds only the header.
    uint32_t ps = tcp::PseudoSum(F().server.AsSlice(), F().client.AsSlice(), uint32_t(seg.WireLen() + c.len));
    if (!out.checksum_pending) tcp::SetChecksum(out.buf->Bytes(), out.Pieces(), ps);
    proto_->WriteSegment(out, nullptr);
    auto& ep = c.nic == 1 ? ep_ : big;
    std::vector<PacketBufferPtr> got;
    for (PacketBufferPtr p = ep->Read(); p; p = ep->Read()) got.push_back(p);
    // A single fragment holds only part of the TCP segment, so neither the checksum nor the
    // payload can be checked on it; the count is enough.
    if (c.packets == 0) {
      EXPECT_GT(got.size(), 1u);
      continue;
    }
    ASSERT_EQ(got.size(), c.packets);
    auto bytes = got[0]->AsSpan();
    auto ip = stack::testing::Parse(Bytes(bytes.begin(), bytes.end()));
    EXPECT_TRUE(TransportChecksumOK(6, ip.src, ip.dst, ip.payload));
    auto parsed = tcp::ParseSegment(ip.payload);
    ASSERT_TRUE(parsed.Ok());
    EXPECT_TRUE(std::equal(all.begin(), all.end(), parsed.Value().payload.begin(), parsed.Value().payload.end()));
  }
}

TEST_P(AdapterTest, RefusalWithResetOrSilenceAndANewAttemptAfterwards) {
  InstallForwarder();
  Send(40001, tcp::kSyn, 5000, 0);
  auto req = NextRequest();
  ASSERT_TRUE(req);
  // True refuses with a reset, false in silence. The reset is sent within the call, so Take()
  // needs no wait.
  req->Complete(true);
  auto rst = Take();
  ASSERT_TRUE(rst);
  EXPECT_EQ(rst->seg.flags, tcp::kRst | tcp::kAck);
  // The refused SYN had sequence 5000 and takes one number, so the reset acknowledges 5001.
  EXPECT_EQ(rst->seg.ack, 5001u);
  EXPECT_EQ(rst->ip.src, F().server);
  EXPECT_TRUE(rst->checksum_ok);
  // Decided: a second decision does nothing.
  req->Complete(true);
  EXPECT_FALSE(Take());
  EXPECT_FALSE(req->CreateEndpoint(runtime::Context()).Ok());

  // The retransmitted SYN is a new attempt; refused in silence this time.
  Send(40001, tcp::kSyn, 5000, 0);
  // While a request is pending, a repeated SYN is swallowed. Once it is decided, the same ports
  // and sequence number raise a fresh request.
  req = NextRequest();
  ASSERT_TRUE(req);
  req->Complete(false);
  EXPECT_FALSE(Take());
}

TEST_P(AdapterTest, StraySegmentsGetResetsAndResetsGetNothing) {
  // No forwarder installed: a SYN is a stray too.
  struct Case {
    // The first four fields are what the client sends, the rest what must come back; with reset
    // false the answer must be silence.
    uint8_t flags;
    uint32_t seq, ack;
    Bytes data;
    bool reset;
    // A reset for a segment with ACK takes its sequence from that ACK (777) and carries no ACK
    // itself. Otherwise the sequence is 0 and it acknowledges the segment's end: 10 plus one for
    // SYN or FIN is 11.
    uint8_t want_flags;
    uint32_t want_seq, want_ack;
  } cases[] = {
      {tcp::kAck, 10, 777, {}, true, tcp::kRst, 777, 0},
      {tcp::kAck | tcp::kPsh, 10, 777, {1, 2, 3}, true, tcp::kRst, 777, 0},
      {tcp::kSyn, 10, 0, {}, true, tcp::kRst | tcp::kAck, 0, 11},
      {tcp::kFin, 10, 0, {}, true, tcp::kRst | tcp::kAck, 0, 11},
      {tcp::kRst, 10, 0, {}, false, 0, 0, 0},
      {tcp::kRst | tcp::kAck, 10, 5, {}, false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    Send(40002, c.flags, c.seq, c.ack, c.data);
    auto o = Take();
    ASSERT_EQ(o.has_value(), c.reset) << int(c.flags);
    if (!o) continue;
    EXPECT_EQ(o->seg.flags, c.want_flags);
    EXPECT_EQ(o->seg.seq, c.want_seq);
    // Without the ACK flag the acknowledgment field means nothing, so it is not compared.
    if (c.want_flags & tcp::kAck) {
      EXPECT_EQ(o->seg.ack, c.want_ack);
    }
    EXPECT_EQ(o->seg.src_port, 80);
    EXPECT_EQ(o->seg.dst_port, 40002);
  }
  // With a forwarder, a stray ACK still gets its reset.
  InstallForwarder();
  Send(40003, tcp::kAck, 10, 999);
  auto o = Take();
  ASSERT_TRUE(o);
  EXPECT_EQ(o->seg.flags, tcp::kRst);
  EXPECT_EQ(QueuedRequests(), 0u);
}

TEST_P(AdapterTest, MalformedAndCorruptSegmentsAreDroppedUnanswered) {
  InstallForwarder();
  // Were the checksum ignored, this ACK would draw a reset and the SYN below would raise a
  // request; both are checked at the end.
  Send(40004, tcp::kAck, 1, 1, {1, 2, 3}, false, /*corrupt=*/true);
  Send(40005, tcp::kSyn, 1, 0, {}, false, /*corrupt=*/true);
  // Data offset below 20 bytes.
  Bytes bad(20, 0);
  // The high four bits count 32-bit words: 4 words are 16 bytes, less than the minimum header.
  bad[12] = 0x40;
  IPSpec spec;
  spec.src = F().client;
  spec.dst = F().server;
  spec.proto = 6;
  ep_->InjectBytes(IPPacket(spec, bad));
  ep_->InjectBytes(IPPacket(spec, Bytes(12, 0)));  // shorter than a header
  EXPECT_FALSE(Take());
  EXPECT_EQ(QueuedRequests(), 0u);
  // Exactly the two damaged segments; the two malformed ones must not be counted here.
  EXPECT_EQ(proto_->stats().bad_checksum.load(), 2u);
  EXPECT_GE(proto_->stats().malformed.load(), 2u);
}

// With both slots taken by 41000 and 41001, the SYN from 41002 must push out the older one and
// leave the other pending.
TEST_P(AdapterTest, FullSlotsGiveUpTheOldestAttemptForANewOne) {
  InstallForwarder(2);
  Send(41000, tcp::kSyn, 1, 0);
  Send(41001, tcp::kSyn, 1, 0);
  auto a = NextRequest(), b = NextRequest();
  ASSERT_TRUE(a && b);
  if (a->ID().RemotePort != 41000) std::swap(a, b);  // the handlers' tasks race
  std::atomic<int> gave_up{0};
  a->OnGiveUp([&] { ++gave_up; });
  Send(41002, tcp::kSyn, 1, 0);
  auto c = NextRequest();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ID().RemotePort, 41002);
  EXPECT_EQ(gave_up.load(), 1);
  EXPECT_FALSE(a->Pending());
  EXPECT_TRUE(b->Pending());
  // Giving up already decided this request, so neither this call nor dropping the last reference
  // may send anything.
  a->Complete(true);
  a.reset();
  EXPECT_FALSE(Take());  // given up in silence; its late refusal sends nothing
  // Decides the remaining requests in silence; dropped undecided, they would each send a reset.
  b->Complete(false);
  c->Complete(false);
}

TEST_P(AdapterTest, ARequestDroppedUndecidedIsRefusedWithAReset) {
  InstallForwarder(1);
  Send(41003, tcp::kSyn, 1, 0);
  auto a = NextRequest();
  ASSERT_TRUE(a);
  // The queue gave up its reference in NextRequest(), so this lets go of the test's only one
  // without a decision.
  a.reset();  // the owner lost it
  auto rst = WaitTake();
  ASSERT_TRUE(rst);
  EXPECT_EQ(rst->seg.flags, tcp::kRst | tcp::kAck);
  // Its slot is free again.
  Send(41004, tcp::kSyn, 1, 0);
  auto b = NextRequest();
  ASSERT_TRUE(b);
  b->Complete(false);
  // A decided request leaves a later attempt on the same ports alone.
  Send(41004, tcp::kSyn, 1, 0);
  auto c = NextRequest();
  ASSERT_TRUE(c);
  // b and c share the same addresses and ports. Destroying the decided b must neither send a reset
  // nor end the attempt that c stands for.
  b.reset();
  EXPECT_FALSE(Take());
  EXPECT_TRUE(c->Pending());
  c->Complete(false);
}

// A flood of SYNs can use up the threads: an attempt whose task cannot
// start is reset, the process goes on, and the next attempt is served.
TEST_P(AdapterTest, AttemptWhoseTaskCannotStartIsReset) {
  InstallForwarder(4);
  // Only the forwarder's task fails to start, with EAGAIN, the error thread creation gives when
  // resources run out. The fault can be lifted right after Send() because the start is tried
  // within that call.
  runtime::SetStartFaultForTesting([](const runtime::TaskOptions& o) { return o.name == "tcp-forward" ? EAGAIN : 0; });
  Send(41010, tcp::kSyn, 1, 0);
  runtime::SetStartFaultForTesting(nullptr);
  auto rst = WaitTake();
  ASSERT_TRUE(rst);
  EXPECT_EQ(rst->seg.flags, tcp::kRst | tcp::kAck);
  EXPECT_EQ(QueuedRequests(), 0u);
  Send(41011, tcp::kSyn, 1, 0);
  auto next = NextRequest();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->ID().RemotePort, 41011);
  next->Complete(false);
}

TEST_P(AdapterTest, BlockedHandshakeGivesUpWhenItsContextEnds) {
  InstallForwarder();
  Send(40006, tcp::kSyn, 100, 0, {}, true);
  auto req = NextRequest();
  ASSERT_TRUE(req);
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context());
  auto fut = std::async(std::launch::async, [req, ctx = ctx] { return req->CreateEndpoint(ctx); });
  auto synack = WaitTake();
  ASSERT_TRUE(synack);
  // This is real time. The fake clock stands still, so no SYN-ACK is retransmitted and the next
  // packet after the cancel is the reset.
  EXPECT_EQ(fut.wait_for(30ms), std::future_status::timeout);  // the client never acknowledges
  cancel();
  auto r = fut.get();
  ASSERT_FALSE(r.Ok());
  auto rst = WaitTake();
  ASSERT_TRUE(rst);
  EXPECT_TRUE(rst->seg.Has(tcp::kRst));
  // The connection is gone: the client's late ACK is a stray.
  Send(40006, tcp::kAck, 101, synack->seg.seq + 1);
  auto o = Take();
  ASSERT_TRUE(o);
  EXPECT_EQ(o->seg.flags, tcp::kRst);
}

// The idle time runs from the last segment received, the handshake's ACK. Nothing may come at 14
// s, a probe at 15 s, and with no answer from the client the next one at 30 s.
TEST_P(AdapterTest, KeepAliveProbesAfterFifteenSecondsEveryFifteenSeconds) {
  InstallForwarder();
  uint32_t snd = 0;
  auto conn = Establish(40007, 7000, snd);
  ASSERT_TRUE(conn);
  while (Take()) {
  }
  clock_.Advance(14s);
  EXPECT_FALSE(Take());
  clock_.Advance(1s);
  auto probe = Take();
  ASSERT_TRUE(probe);
  EXPECT_TRUE(probe->seg.Has(tcp::kAck));
  // That sequence number is already acknowledged, so the probe brings no new data but makes a live
  // peer answer with an ACK.
  EXPECT_EQ(probe->seg.seq, snd - 1);  // one below the next sequence
  clock_.Advance(14s);
  EXPECT_FALSE(Take());
  clock_.Advance(1s);
  EXPECT_TRUE(Take());
  conn->Abort();
}

TEST_P(AdapterTest, DeadlinesAndReadWaiter) {
  InstallForwarder();
  uint32_t snd = 0;
  auto conn = Establish(40008, 9000, snd);
  ASSERT_TRUE(conn);
  // The deadline is on the fake clock: the 30 ms of real waiting below cannot reach it, the 2 s
  // advance does.
  ASSERT_FALSE(conn->SetReadDeadline(clock_.Now() + 1s));
  auto fut = std::async(std::launch::async, [&] {
    uint8_t b[8];
    return conn->Read(b);
  });
  EXPECT_EQ(fut.wait_for(30ms), std::future_status::timeout);
  clock_.Advance(2s);
  auto r = fut.get();
  EXPECT_TRUE(exceptions::IsTimeout(r.err)) << r.err.Text();
  // A deadline in the past fails at once; clearing it reads again.
  ASSERT_FALSE(conn->SetReadDeadline(common::network::kNoDeadline));
  common::network::ReadWaitOptions opts;
  // Asks for 8 free bytes ahead of the data, so the returned buffer must start at offset 8 or
  // later.
  opts.FrontHeadroom = 8;
  EXPECT_FALSE(conn->InitializeReadWaiter(opts));
  Send(40008, tcp::kAck | tcp::kPsh, 9001, snd, {'a', 'b', 'c'});
  auto b = conn->WaitReadBuffer();
  ASSERT_TRUE(b.Ok());
  EXPECT_EQ(b.Value()->Len(), 3u);
  EXPECT_GE(b.Value()->Start(), 8u);
  EXPECT_EQ(b.Value()->Bytes()[0], 'a');
  ASSERT_FALSE(conn->SetWriteDeadline(clock_.Now() - 1s));
  const uint8_t x[1] = {1};
  EXPECT_TRUE(exceptions::IsTimeout(conn->Write(x).err));
  EXPECT_FALSE(conn->Close());
  // Even an empty read must report the closed connection instead of succeeding with zero bytes.
  EXPECT_TRUE(exceptions::IsClosed(conn->Read(std::span<uint8_t>()).err));
}

TEST_P(AdapterTest, ConnectionTimersGoThroughTheStacksOneTimer) {
  InstallForwarder();
  std::vector<std::shared_ptr<Conn>> conns;
  for (uint16_t i = 0; i < 5; ++i) {
    uint32_t snd = 0;
    conns.push_back(Establish(static_cast<uint16_t>(40020 + i), 100, snd));
    ASSERT_TRUE(conns.back());
  }
  // Keep-alive and the rest: five connections, one clock entry.
  EXPECT_LE(clock_.PendingTimers(), 1u);
  while (Take()) {
  }
  // The clock did not move during the handshakes, so all five keep-alives fall due at the same
  // instant and one advance must produce one probe for each.
  clock_.Advance(15s);
  int probes = 0;
  while (auto o = Take()) probes += o->seg.Has(tcp::kAck) ? 1 : 0;
  EXPECT_EQ(probes, 5);
  EXPECT_LE(clock_.PendingTimers(), 1u);
  for (auto& c : conns) c->Abort();
}

TEST_P(AdapterTest, ReadWaiterHoldsNoBufferWhileIdle) {
  InstallForwarder();
  uint32_t snd = 0;
  auto conn = Establish(40010, 7000, snd);
  ASSERT_TRUE(conn);
  // A unit beyond the pools: the waiter's buffer shows on the heap.
  common::network::ReadWaitOptions opts;
  opts.MTU = 4 << 20;
  EXPECT_FALSE(conn->InitializeReadWaiter(opts));
  size_t before = tcp::testing::HeapInUse();
  auto fut = std::async(std::launch::async, [&] { return conn->WaitReadBuffer(); });
  // Gives the reader time to block, so the heap is measured while it is waiting.
  EXPECT_EQ(fut.wait_for(50ms), std::future_status::timeout);
  // The 1 MiB allowance absorbs the new thread and other small allocations, while a 4 MiB buffer
  // held by the waiter would exceed it.
  EXPECT_LT(tcp::testing::HeapInUse(), before + (1 << 20));
  Send(40010, tcp::kAck | tcp::kPsh, 7001, snd, {'a', 'b'});
  auto b = fut.get();
  ASSERT_TRUE(b.Ok()) << b.Err().Text();
  EXPECT_EQ(b.Value()->Len(), 2u);
  // Idle again, then the end of the stream: still no buffer while waiting,
  // and EOF comes through the waiter.
  auto eof = std::async(std::launch::async, [&] { return conn->WaitReadBuffer(); });
  EXPECT_EQ(eof.wait_for(30ms), std::future_status::timeout);
  Send(40010, tcp::kAck | tcp::kFin, 7003, snd);
  auto e = eof.get();
  ASSERT_FALSE(e.Ok());
  EXPECT_TRUE(e.Err().SameAs(exceptions::ErrEOF()));
}

TEST_P(AdapterTest, StackTeardownAbortsTheConnections) {
  InstallForwarder();
  uint32_t snd = 0;
  auto conn = Establish(40009, 100, snd);
  ASSERT_TRUE(conn);
  while (Take()) {
  }
  // One connection must appear as exactly one endpoint. It is aborted through the stack's list,
  // not through conn, and conn must still see the error.
  auto eps = stack_->Endpoints();
  ASSERT_EQ(eps.size(), 1u);
  eps[0]->Abort();
  auto rst = Take();
  ASSERT_TRUE(rst);
  EXPECT_TRUE(rst->seg.Has(tcp::kRst));
  uint8_t b[4];
  EXPECT_TRUE(conn->Read(b).err);
  EXPECT_TRUE(stack_->Endpoints().empty());
}

// Runs every test once per family. The name function turns the index suffix into v4 or v6, so a
// failure tells which family broke.
INSTANTIATE_TEST_SUITE_P(Families, AdapterTest, ::testing::Values(V4F(), V6F()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velkor::tun::stack::tcpadapter
