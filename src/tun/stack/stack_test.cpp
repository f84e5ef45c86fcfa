/*
 * Drives a Stack with whole IP packets and checks what the handlers receive, what leaves again and
 * which counters move. The parameterised tests run once for IPv4 and once for IPv6 and take their
 * addresses and protocol numbers from a Family. Bytes enter through a ChannelEndpoint, pass the
 * stack into a handler or registered endpoint, and replies are read back from the same endpoint's
 * queue. Results are checked right after injection without waiting, so the tests rely on delivery
 * finishing before the inject call returns. The plain tests at the end build their own stack, link
 * endpoint or packet buffer.
 */
#include "tun/stack/stack.h"

#include <gtest/gtest.h>

#include <optional>

#include "tun/stack/channel_endpoint.h"
#include "tun/stack/test_packets.h"
#include "tun/stack/udp.h"

namespace velkor::tun::stack {
namespace {

using namespace testing;

struct Family {
  const char* name;
  Address client, server, other;
  NetworkProtocolNumber proto;
  // IP protocol number of the family's ICMP: 1 for IPv4, 58 for ICMPv6.
  uint8_t icmp;
};

Family V4Family() {
  return {"v4", V4(10, 0, 0, 2), V4(93, 184, 216, 34), V4(192, 168, 9, 9), kIPv4ProtocolNumber, 1};
}
Family V6Family() {
  return {"v6", V6({0xfd00, 0, 0, 0, 0, 0, 0, 2}), V6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}),
          V6({0xfd00, 0, 0, 0, 0, 0, 9, 9}), kIPv6ProtocolNumber, 58};
}

Subnet AnyOf(int len) {
  uint8_t zero[16] = {};
  return AddressWithPrefix{Address::FromBytes({zero, size_t(len)}), 0}.ToSubnet();
}

// A stack over an in-memory endpoint, set up as the forwarders use it:
// default routes, spoofing and promiscuous mode.
class StackTest : public ::testing::TestWithParam<Family> {
 protected:
  // The setup calls return an error that tests true on failure, hence ASSERT_FALSE for success.
  // The NIC is created first because the routes, spoofing and promiscuous mode all refer to it by
  // its number 1.
  void SetUp() override {
    ep_ = std::make_shared<ChannelEndpoint>(1500);
    stack_ = Stack::New();
    ASSERT_FALSE(stack_->CreateNIC(1, ep_));
    stack_->SetRouteTable({{AnyOf(4), {}, 1}, {AnyOf(16), {}, 1}});
    ASSERT_FALSE(stack_->SetSpoofing(1, true));
    ASSERT_FALSE(stack_->SetPromiscuousMode(1, true));
  }
  // Runs after each test of the fixture, so a test that gives up stack_ has to put a live one
  // back.
  void TearDown() override { stack_->CloseAndAbort(); }

  const Family& F() const { return GetParam(); }
  IPSpec Spec(uint8_t proto) const {
    IPSpec s;
    s.src = F().client;
    s.dst = F().server;
    s.proto = proto;
    return s;
  }

  // Overwrites the source, destination and protocol of the given spec; only its other fields take
  // effect. The UDP checksum and the IP header thus get the same address pair.
  Bytes UDPPacket(uint16_t sport, uint16_t dport, const Bytes& data, IPSpec spec = {}) {
    spec.src = F().client;
    spec.dst = F().server;
    spec.proto = 17;
    return IPPacket(spec, UDPDatagram(F().client, F().server, sport, dport, data));
  }

  // Takes one packet off the outbound queue and copies its bytes, so the result outlives the
  // packet buffer. Gives nullopt when nothing is queued, which the tests use to show that no reply
  // was sent.
  std::optional<Bytes> Out() {
    PacketBufferPtr p = ep_->Read();
    if (!p) return std::nullopt;
    auto s = p->AsSpan();
    return Bytes(s.begin(), s.end());
  }

  std::shared_ptr<ChannelEndpoint> ep_;
  std::shared_ptr<Stack> stack_;
};

TEST_P(StackTest, UDPReachesDefaultHandlerAndReplyComesBack) {
  std::optional<TransportEndpointID> seen;
  Bytes payload;
  // The handler captures the test's locals by reference, so it may only run while this test body
  // is active.
  stack_->SetTransportProtocolHandler(kUDPProtocolNumber, [&](const TransportEndpointID& id,
                                                              const PacketBufferPtr& pkt) {
    seen = id;
    auto d = pkt->Data();
    payload.assign(d.begin(), d.end());
    // The reply's source is the address the client aimed at, which the NIC does not own; the route
    // is granted because spoofing is on.
    auto route = stack_->FindRoute(1, id.LocalAddress, id.RemoteAddress, pkt->network_protocol, false);
    EXPECT_TRUE(route.Ok());
    Bytes reply = {'p', 'o', 'n', 'g'};
    EXPECT_FALSE(WriteUDP(*stack_, *route, id.LocalPort, id.RemotePort, reply, {.ipv4_checksum = true}));
    return true;
  });
  ep_->InjectBytes(UDPPacket(40000, 53, {'p', 'i', 'n', 'g'}));
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->LocalAddress, F().server);  // any destination is ours
  EXPECT_EQ(seen->LocalPort, 53);
  EXPECT_EQ(seen->RemoteAddress, F().client);
  EXPECT_EQ(seen->RemotePort, 40000);
  EXPECT_EQ(payload, (Bytes{'p', 'i', 'n', 'g'}));

  auto out = Out();
  ASSERT_TRUE(out);
  Parsed p = Parse(*out);
  EXPECT_EQ(p.src, F().server);
  EXPECT_EQ(p.dst, F().client);
  EXPECT_EQ(p.proto, 17);
  EXPECT_EQ(p.ttl, 64);
  if (p.version == 4) {
    EXPECT_TRUE(p.ipv4_checksum_ok);
  }
  EXPECT_TRUE(TransportChecksumOK(17, p.src, p.dst, p.payload));
  // The IP payload starts with the 8-byte UDP header, so the data begins at offset 8.
  EXPECT_EQ(Bytes(p.payload.begin() + 8, p.payload.end()), (Bytes{'p', 'o', 'n', 'g'}));
  EXPECT_EQ(stack_->GetStats().UDP.PacketsSent.Value(), 1u);
}

TEST_P(StackTest, UnclaimedUDPGetsPortUnreachableQuotingIt) {
  Bytes pkt = UDPPacket(40000, 9, Bytes(2000, 'x'));  // longer than any quote
  ep_->InjectBytes(pkt);
  auto out = Out();
  ASSERT_TRUE(out);
  Parsed p = Parse(*out);
  EXPECT_EQ(p.src, F().server);
  EXPECT_EQ(p.dst, F().client);
  EXPECT_EQ(p.proto, F().icmp);
  EXPECT_EQ(p.ttl, 64);
  // 8 bytes of ICMP header, then at least an IPv6 header and a UDP header (40 + 8 = 48), enough
  // for the sender to match the error to its socket.
  ASSERT_GE(p.payload.size(), 8u + 48);
  bool v6 = p.version == 6;
  // Destination unreachable is type 1 in ICMPv6 and type 3 in ICMPv4; port unreachable is code 4
  // and code 3 respectively.
  EXPECT_EQ(p.payload[0], v6 ? 1 : 3);
  EXPECT_EQ(p.payload[1], v6 ? 4 : 3);
  EXPECT_TRUE(TransportChecksumOK(F().icmp, p.src, p.dst, p.payload));
  // The limit covers the whole reply with its IP header: 1280 is the minimum IPv6 MTU, 576 the
  // datagram size every IPv4 host must accept.
  EXPECT_LE(out->size(), v6 ? 1280u : 576u);
  // The quote has to be an unaltered prefix of the original, IP header included. The comparison
  // runs for the length of the quote, so the original must be longer: 2028 bytes for IPv4 and 2048
  // for IPv6, against the limits above.
  EXPECT_TRUE(std::equal(p.payload.begin() + 8, p.payload.end(), pkt.begin()));
  EXPECT_EQ(stack_->GetStats().UDP.UnknownPortErrors.Value(), 1u);
  // One datagram yields exactly one error.
  EXPECT_FALSE(Out());
}

TEST_P(StackTest, EchoRequestAnsweredFromPingedAddress) {
  // An odd length makes the checksum code handle a last byte without a partner.
  Bytes data = {1, 2, 3, 4, 5};
  Bytes echo = EchoRequest(F().client, F().server, 77, 3, data);
  ep_->InjectBytes(IPPacket(Spec(F().icmp), echo));
  auto out = Out();
  ASSERT_TRUE(out);
  Parsed p = Parse(*out);
  EXPECT_EQ(p.src, F().server);
  EXPECT_EQ(p.dst, F().client);
  EXPECT_EQ(p.ttl, 64);
  ASSERT_EQ(p.payload.size(), echo.size());
  // Echo reply is type 129 in ICMPv6 and 0 in ICMPv4. The first four bytes (type, code, checksum)
  // differ from the request, so the comparison below starts at offset 4.
  EXPECT_EQ(p.payload[0], p.version == 6 ? 129 : 0);
  EXPECT_TRUE(std::equal(p.payload.begin() + 4, p.payload.end(), echo.begin() + 4));  // id, seq, data
  EXPECT_TRUE(TransportChecksumOK(F().icmp, p.src, p.dst, p.payload));
}

TEST_P(StackTest, MalformedInputIsCountedAndDropped) {
  int handled = 0;
  stack_->SetTransportProtocolHandler(kUDPProtocolNumber, [&](auto&, auto&) { return ++handled, true; });
  // The UDP part is 8 + 3 = 11 bytes. Offset 5 in it is the low byte of the length field, which
  // the cases set to 100 (more than is there) and 4 (less than the header); offset 8 is the 'a',
  // whose flipped bit no longer fits the checksum.
  Bytes good = UDPPacket(1, 2, {'a', 'b', 'c'});
  bool v6 = F().proto == kIPv6ProtocolNumber;
  size_t ip_hl = v6 ? 40 : 20;
  struct Case {
    const char* name;
    std::function<void(Bytes&)> edit;
  } cases[] = {
      {"truncated header", [&](Bytes& b) { b.resize(ip_hl - 1); }},
      {"length beyond bytes", [&](Bytes& b) { b.pop_back(); }},
      {"udp checksum", [&](Bytes& b) { b[ip_hl + 8] ^= 1; }},
      {"udp length too big", [&](Bytes& b) { b[ip_hl + 5] = 100; }},
      {"udp length below 8", [&](Bytes& b) { b[ip_hl + 5] = 4; }},
      {"version nibble", [&](Bytes& b) { b[0] = static_cast<uint8_t>(v6 ? 0x45 : 0x65); }},
  };
  for (const auto& c : cases) {
    // Each case edits a fresh copy, so one kind of damage is tested at a time.
    Bytes b = good;
    c.edit(b);
    // The protocol is passed explicitly because the version case alters the very nibble that tells
    // the families apart; the packet must reach the parser of its original family and be refused
    // there.
    ep_->InjectInbound(F().proto, PacketBuffer::New(0, b));
    EXPECT_EQ(handled, 0) << c.name;
  }
  if (!v6) {
    Bytes b = good;
    b[10] ^= 0xFF;  // IPv4 header checksum
    ep_->InjectBytes(b);
    Bytes z = good;
    z[20 + 6] = z[20 + 7] = 0;  // "no checksum" is fine in IPv4
    ep_->InjectBytes(z);
    // Only the datagram with the zero checksum counts; the one with the damaged IPv4 header was
    // dropped.
    EXPECT_EQ(handled, 1);
  } else {
    Bytes z = good;
    z[40 + 6] = z[40 + 7] = 0;  // and never in IPv6
    ep_->InjectBytes(z);
    EXPECT_EQ(handled, 0);
  }
  EXPECT_FALSE(Out());  // malformed input is never answered
  ep_->InjectBytes(good);
  // The undamaged packet still gets through after all the bad ones. IPv4 is at 2 because the
  // datagram without a checksum was already accepted.
  EXPECT_EQ(handled, v6 ? 1 : 2);
}

TEST_P(StackTest, FragmentsReassembleBothWays) {
  Bytes got;
  stack_->SetTransportProtocolHandler(kUDPProtocolNumber, [&](const TransportEndpointID& id,
                                                              const PacketBufferPtr& pkt) {
    auto d = pkt->Data();
    got.assign(d.begin(), d.end());
    auto route = stack_->FindRoute(1, id.LocalAddress, id.RemoteAddress, pkt->network_protocol, false);
    EXPECT_FALSE(WriteUDP(*stack_, *route, id.LocalPort, id.RemotePort, got));  // echo it back
    return true;
  });
  Bytes data(4000);
  // The pattern repeats every 256 bytes, and 1480 is no multiple of that, so a fragment put in
  // another's place changes the result.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 7);
  Bytes udp = UDPDatagram(F().client, F().server, 5000, 6000, data);
  // Three fragments of 1,480 bytes at most, sent last first.
  std::vector<Bytes> frags;
  bool v6 = F().proto == kIPv6ProtocolNumber;
  // 4000 bytes of data and the UDP header make 4008, cut at 0, 1480 and 2960 with a last piece of
  // 1048. Offsets travel in units of 8 bytes, so every piece but the last must be a multiple of 8;
  // 1480 is 185 units.
  for (size_t off = 0; off < udp.size(); off += 1480) {
    size_t n = std::min<size_t>(1480, udp.size() - off);
    bool more = off + n < udp.size();
    Bytes piece(udp.begin() + off, udp.begin() + off + n);
    IPSpec s = Spec(17);
    if (!v6) {
      s.id = 99;
      s.flags = more ? 1 : 0;
      s.frag_offset = static_cast<uint16_t>(off);
    } else {
      // The IPv6 fragment header keeps the offset in the upper 13 bits of a 16-bit field and the
      // "more" flag in the lowest. A byte offset that is a multiple of 8 already sits in place:
      // 1480 is 0x05C8, which with the flag gives 0x05, 0xC9.
      Bytes fh = {17, 0, static_cast<uint8_t>(off >> 8), static_cast<uint8_t>((off & 0xF8) | (more ? 1 : 0)),
                  0, 0, 0, 99};
      s.ipv6_ext = fh;
      s.ipv6_first_next = 44;
      s.use_ipv6_first_next = true;
    }
    frags.push_back(IPPacket(s, piece));
  }
  // In reverse order the end of the datagram is known first, while the UDP header arrives last.
  for (auto it = frags.rbegin(); it != frags.rend(); ++it) ep_->InjectBytes(*it);
  EXPECT_EQ(got, data);
  EXPECT_EQ(stack_->GetStats().IP.FragmentsReassembled.Value(), 1u);

  // The echo exceeds the MTU and leaves in fragments; a second stack puts
  // them back together.
  auto peer_ep = std::make_shared<ChannelEndpoint>(1500);
  auto peer = Stack::New();
  ASSERT_FALSE(peer->CreateNIC(1, peer_ep));
  // The peer does not own the client's address, so it needs promiscuous mode to accept the echo.
  // It sends nothing and gets by without routes or spoofing.
  ASSERT_FALSE(peer->SetPromiscuousMode(1, true));
  Bytes back;
  peer->SetTransportProtocolHandler(kUDPProtocolNumber, [&](auto&, const PacketBufferPtr& pkt) {
    auto d = pkt->Data();
    back.assign(d.begin(), d.end());
    return true;
  });
  int n = 0;
  while (auto out = Out()) {
    EXPECT_LE(out->size(), 1500u);
    peer_ep->InjectBytes(*out);
    n++;
  }
  // IPv4 fits 1480 bytes in each fragment. IPv6 has 1500 - 40 - 8 = 1452 left, rounded down to
  // 1448. Either way 4008 bytes need three.
  EXPECT_EQ(n, 3);
  EXPECT_EQ(back, data);
  peer->CloseAndAbort();
}

TEST_P(StackTest, OptionsAndExtensionHeadersAreSkipped) {
  int handled = 0;
  stack_->SetTransportProtocolHandler(kUDPProtocolNumber, [&](auto&, auto&) { return ++handled, true; });
  bool v6 = F().proto == kIPv6ProtocolNumber;
  Bytes udp = UDPDatagram(F().client, F().server, 1, 2, {'o', 'k'});
  IPSpec s = Spec(17);
  if (!v6) {
    s.ipv4_options = {7, 7, 4, 0, 0, 0, 0, 0, 1, 1, 1, 0};  // record route, NOPs, end
    ep_->InjectBytes(IPPacket(s, udp));
    EXPECT_EQ(handled, 1);
    s.ipv4_options = {68, 40, 5, 0};  // a timestamp option claiming more than the header holds
    ep_->InjectBytes(IPPacket(s, udp));
    EXPECT_EQ(handled, 2);  // content ignored, bounds by the header length
    return;
  }
  s.use_ipv6_first_next = true;
  s.ipv6_first_next = 0;                     // hop-by-hop
  // Each extension header starts with the next header's number and its own length in 8-byte units
  // beyond the first 8, so 0 means 8 bytes. The top two bits of an unknown option's type say what
  // to do with it: 00, as in 0x1E, is skip; 10, as in 0x80 below, is discard.
  s.ipv6_ext = {60, 0, 1, 4, 0, 0, 0, 0,     // PadN, then destination options:
                17, 0, 0x1E, 2, 0, 0, 1, 0};  // unknown "skip" option, PadN
  ep_->InjectBytes(IPPacket(s, udp));
  EXPECT_EQ(handled, 1);
  s.ipv6_ext = {17, 0, 0x80, 4, 0, 0, 0, 0};  // unknown option that says "discard"
  ep_->InjectBytes(IPPacket(s, udp));
  s.ipv6_ext = {60, 0, 1, 4, 0, 0, 0, 0, 0, 0, 1, 4, 0, 0, 0, 0};  // hop-by-hop not first
  // The two edits turn the chain into destination options (60), then hop-by-hop (0), then UDP
  // (17). Hop-by-hop is only allowed directly after the IPv6 header.
  s.ipv6_ext[8] = 17;
  s.ipv6_first_next = 60;
  s.ipv6_ext[0] = 0;
  ep_->InjectBytes(IPPacket(s, udp));
  s.ipv6_first_next = 43;
  s.ipv6_ext = {17, 0, 0, 1, 0, 0, 0, 0};  // routing header with a segment left
  ep_->InjectBytes(IPPacket(s, udp));
  s.ipv6_first_next = 60;
  // Length 5 means (5 + 1) * 8 = 48 bytes, but only these 8 and the 10 of the UDP datagram follow
  // the IPv6 header.
  s.ipv6_ext = {17, 5, 1, 4, 0, 0, 0, 0};  // claims 48 bytes
  ep_->InjectBytes(IPPacket(s, udp));
  // Still the one packet from before: the four after it were dropped.
  EXPECT_EQ(handled, 1);
}

TEST_P(StackTest, ZeroSumChecksumGoesOutAsAllOnes) {
  auto route = stack_->FindRoute(1, F().server, F().client, F().proto, false);
  ASSERT_TRUE(route.Ok());
  // Pick the last two payload bytes so that the datagram's sum is 0xFFFF,
  // whose complement would be 0.
  Bytes payload = {0x12, 0x34, 0, 0};
  Bytes probe = UDPDatagram(F().server, F().client, 7, 8, payload);
  // The sum is taken with the checksum field at zero, as the sender does it.
  probe[6] = probe[7] = 0;
  uint32_t s = 0;
  for (size_t i = 0; i < probe.size(); i += 2) s += uint32_t(probe[i]) << 8 | probe[i + 1];
  auto pa = F().server.AsSlice(), pb = F().client.AsSlice();
  for (size_t i = 0; i < pa.size(); i += 2) s += uint32_t(pa[i]) << 8 | pa[i + 1];
  for (size_t i = 0; i < pb.size(); i += 2) s += uint32_t(pb[i]) << 8 | pb[i + 1];
  // Protocol number and UDP length complete the pseudo-header, after the two addresses.
  s += 17 + probe.size();
  while (s > 0xFFFF) s = (s & 0xFFFF) + (s >> 16);
  // The last payload word was zero in the sum, so adding fill lifts it to exactly 0xFFFF. For IPv4
  // the sum is 0x15248, folded to 0x5249, and fill becomes 0xADB6.
  uint16_t fill = static_cast<uint16_t>(0xFFFF - s);
  payload[2] = static_cast<uint8_t>(fill >> 8);
  payload[3] = static_cast<uint8_t>(fill);
  ASSERT_FALSE(WriteUDP(*stack_, *route, 7, 8, payload, {.ipv4_checksum = true}));
  auto out = Out();
  ASSERT_TRUE(out);
  Parsed p = Parse(*out);
  // A zero checksum field means "none" in UDP, so a computed 0 goes out as 0xFFFF, which is equal
  // to it in ones' complement arithmetic.
  EXPECT_EQ(p.payload[6], 0xFF);
  EXPECT_EQ(p.payload[7], 0xFF);
  EXPECT_TRUE(TransportChecksumOK(17, p.src, p.dst, p.payload));
}

TEST_P(StackTest, WithoutPromiscuousOrSpoofingOnlyOwnAddresses) {
  ASSERT_FALSE(stack_->SetPromiscuousMode(1, false));
  ASSERT_FALSE(stack_->SetSpoofing(1, false));
  int handled = 0;
  stack_->SetTransportProtocolHandler(kUDPProtocolNumber, [&](auto&, auto&) { return ++handled, true; });
  ep_->InjectBytes(UDPPacket(1, 2, {}));
  EXPECT_EQ(handled, 0);
  EXPECT_EQ(stack_->GetStats().IP.InvalidDestinationAddressesReceived.Value(), 1u);
  // Without spoofing, a source address the NIC does not own gets no route.
  EXPECT_FALSE(stack_->FindRoute(1, F().server, F().client, F().proto, false).Ok());

  ASSERT_FALSE(stack_->AddProtocolAddress(1, F().server.WithPrefix()));
  ep_->InjectBytes(UDPPacket(1, 2, {}));
  EXPECT_EQ(handled, 1);
  EXPECT_TRUE(stack_->FindRoute(1, F().server, F().client, F().proto, false).Ok());
  auto r = stack_->FindRoute(1, {}, F().client, F().proto, false);  // picks the own address
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(r->LocalAddress, F().server);
}

// Counts what the stack hands it. Abort calls back into the stack to unregister, so CloseAndAbort
// must tolerate that call while it is aborting endpoints. The stack is held by plain reference and
// must be alive whenever Abort runs.
class FakeEndpoint : public TransportEndpoint {
 public:
  FakeEndpoint(Stack& s, TransportEndpointID id) : stack_(s), id_(id) {}
  void HandlePacket(const TransportEndpointID&, PacketBufferPtr) override { packets++; }
  void Abort() override {
    aborted++;
    stack_.UnregisterTransportEndpoint(kUDPProtocolNumber, id_);
  }
  int packets = 0, aborted = 0;

 private:
  Stack& stack_;
  TransportEndpointID id_;
};

TEST_P(StackTest, RegisteredEndpointsComeFirstAndAreAbortedOnClose) {
  int handled = 0;
  stack_->SetTransportProtocolHandler(kUDPProtocolNumber, [&](auto&, auto&) { return ++handled, true; });
  // Local port 2 with the rest left empty acts as a wildcard: it takes datagrams to port 2 at any
  // address from any sender. The one to port 3 falls through to the default handler.
  TransportEndpointID listen{2, {}, 0, {}};
  auto ep = std::make_shared<FakeEndpoint>(*stack_, listen);
  ASSERT_FALSE(stack_->RegisterTransportEndpoint(kUDPProtocolNumber, listen, ep));
  EXPECT_TRUE(stack_->RegisterTransportEndpoint(kUDPProtocolNumber, listen, ep));  // taken
  ep_->InjectBytes(UDPPacket(1, 2, {}));
  ep_->InjectBytes(UDPPacket(1, 3, {}));
  EXPECT_EQ(ep->packets, 1);
  EXPECT_EQ(handled, 1);

  // The handler holds the stack: Close must drop it to break the cycle.
  std::weak_ptr<Stack> weak = stack_;
  stack_->SetTransportProtocolHandler(kUDPProtocolNumber, [s = stack_](auto&, auto&) { return true; });
  stack_->CloseAndAbort();
  stack_->CloseAndAbort();  // idempotent
  // The first close unregistered the endpoint, so the second finds nothing to abort.
  EXPECT_EQ(ep->aborted, 1);
  EXPECT_TRUE(stack_->Endpoints().empty());
  EXPECT_FALSE(ep_->IsAttached());
  ep_->InjectBytes(UDPPacket(1, 3, {}));
  EXPECT_EQ(handled, 1);
  EXPECT_FALSE(stack_->FindRoute(1, F().server, F().client, F().proto, false).Ok());
  stack_.reset();
  EXPECT_TRUE(weak.expired());
  stack_ = Stack::New();  // for TearDown
}

// The name becomes the suffix of each test, so it must be unique and made of characters GoogleTest
// accepts.
INSTANTIATE_TEST_SUITE_P(Families, StackTest, ::testing::Values(V4Family(), V6Family()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Stack, TCPSettingsRefuseBadBufferRanges) {
  auto s = Stack::New();
  TCPSettings t;
  EXPECT_FALSE(s->SetTCPSettings(t));
  // Each range breaks one rule: a lowest value of 0, a middle value of 10 below the lowest of 100,
  // and a middle value of 300 above the highest of 200. The receive and send buffers are tried
  // separately, so a check missing for one is not hidden by the other.
  for (TCPSettings::Range r : {TCPSettings::Range{0, 10, 20}, TCPSettings::Range{100, 10, 200},
                               TCPSettings::Range{10, 300, 200}}) {
    TCPSettings bad = t;
    bad.ReceiveBuffer = r;
    EXPECT_TRUE(s->SetTCPSettings(bad));
    bad = t;
    bad.SendBuffer = r;
    EXPECT_TRUE(s->SetTCPSettings(bad));
  }
  EXPECT_EQ(s->GetTCPSettings().ReceiveBuffer.Max, t.ReceiveBuffer.Max);  // unchanged
}

// Large TCP packets bound for a link that segments them go out whole; the
// same packet without the request is fragmented.
class GSOEndpoint final : public LinkEndpoint {
 public:
  uint32_t MTU() const override { return 1500; }
  void SetMTU(uint32_t) override {}
  uint16_t MaxHeaderLength() const override { return 0; }
  LinkAddress GetLinkAddress() const override { return {}; }
  void SetLinkAddress(const LinkAddress&) override {}
  uint32_t Capabilities() const override { return 0; }
  void Attach(std::shared_ptr<NetworkDispatcher>) override {}
  bool IsAttached() const override { return true; }
  void Wait() override {}
  uint16_t ARPHardwareType() const override { return 0; }
  void AddHeader(PacketBuffer&) override {}
  bool ParseHeader(PacketBuffer&) override { return true; }
  // Records the size of each packet as it reaches the link and reports all of them as written, so
  // one entry means whole and several mean fragmented.
  WriteResult WritePackets(std::span<const PacketBufferPtr> pkts) override {
    for (auto& p : pkts) sizes.push_back(p->Size());
    return {pkts.size(), {}};
  }
  void Close() override {}
  void SetOnCloseAction(std::function<void()>) override {}
  // A nonzero size tells the stack that this link can segment large packets itself.
  uint32_t GSOMaxSize() const override { return 0xFFFF; }
  std::vector<size_t> sizes;
};

TEST(Stack, SegmentationOffloadSkipsFragmentation) {
  auto ep = std::make_shared<GSOEndpoint>();
  auto s = Stack::New();
  ASSERT_FALSE(s->CreateNIC(1, ep));
  s->SetRouteTable({{AnyOf(4), {}, 1}, {AnyOf(16), {}, 1}});
  ASSERT_FALSE(s->SetSpoofing(1, true));
  for (int len : {4, 16}) {
    Address src = len == 4 ? V4(10, 0, 0, 1) : V6({0xfd00, 0, 0, 0, 0, 0, 0, 1});
    Address dst = len == 4 ? V4(10, 0, 0, 2) : V6({0xfd00, 0, 0, 0, 0, 0, 0, 2});
    // NIC 0 names no interface, so the one to use comes from the route table, which leads to NIC
    // 1.
    auto r = s->FindRoute(0, src, dst, len == 4 ? kIPv4ProtocolNumber : kIPv6ProtocolNumber, false);
    ASSERT_TRUE(r.Ok());
    EXPECT_EQ(r.Value().GSOMaxSize(), 0xFFFFu);
    Bytes payload(20000, 1);
    for (uint16_t gso : {uint16_t(1448), uint16_t(0)}) {
      ep->sizes.clear();
      // The headroom leaves space for the IP header to be pushed in front of the payload. A new
      // packet is built each round because WritePacket takes it over.
      auto pkt = PacketBuffer::New(r.Value().MaxHeaderLength(), payload);
      pkt->gso_size = gso;
      ASSERT_FALSE(r.Value().WritePacket({kTCPProtocolNumber, 64, 0}, std::move(pkt)));
      if (gso) {
        // One packet of 20020 bytes for IPv4 or 20040 for IPv6, far beyond the MTU of 1500.
        EXPECT_EQ(ep->sizes, (std::vector<size_t>{payload.size() + (len == 4 ? 20 : 40)}));
      } else {
        EXPECT_GT(ep->sizes.size(), 1u);
      }
    }
  }
  s->Close();
}

TEST(ChannelEndpoint, QueueHoldsAtMost1024) {
  ChannelEndpoint ep(1500);
  std::vector<PacketBufferPtr> pkts;
  // Six more than the queue holds.
  for (int i = 0; i < 1030; i++) pkts.push_back(PacketBuffer::New(0, Bytes{1}));
  auto r = ep.WritePackets(pkts);
  // Overflow is no error for the writer: the surplus is dropped and only shows in the counter.
  EXPECT_FALSE(r.err);
  EXPECT_EQ(ep.NumQueued(), 1024u);
  EXPECT_EQ(ep.Dropped(), 6u);
  ep.Close();
  EXPECT_TRUE(ep.WritePackets(pkts).err);
  // A closed queue still hands out what it holds, then ends readers.
  size_t n = 0;
  while (ep.ReadContext(runtime::Context())) n++;
  EXPECT_EQ(n, 1024u);
}

TEST(PacketBuffer, PushConsumeAndReferences) {
  PacketBufferPtr p = PacketBuffer::New(8, Bytes{1, 2, 3});
  // Takes 4 of the 8 bytes of headroom and returns a writable view of them. The later push of 5
  // exceeds the 4 that remain and panics.
  auto h = p->PushTransportHeader(4);
  h[0] = 9;
  EXPECT_EQ(p->Size(), 7u);
  EXPECT_EQ(p->AsSpan()[0], 9);
  EXPECT_THROW(p->PushNetworkHeader(5), PanicException);
  PacketBufferPtr q = p;
  EXPECT_EQ(p->RefCount(), 2);
  q.reset();
  EXPECT_EQ(p->RefCount(), 1);
  PacketBufferPtr r = PacketBuffer::New(0, Bytes{1, 2, 3, 4});
  EXPECT_TRUE(r->ConsumeNetworkHeader(2));
  // Only 2 bytes are left after the network header, so asking for 3 fails and leaves the data as
  // it was.
  EXPECT_FALSE(r->ConsumeTransportHeader(3));
  EXPECT_EQ(r->DataSize(), 2u);
  // Consuming a header moves the start of the data but keeps the bytes: the network packet is
  // still 2 + 2.
  EXPECT_EQ(r->NetworkPacket().size(), 4u);
}

}  // namespace
}  // namespace velkor::tun::stack
