/*
 * Checks the stack settings and the link filter over an in-memory channel endpoint. Packets are
 * injected as if the device had read them; a Recorder stands on both sides of the filter, as the
 * dispatcher that takes admitted packets and as the writer that takes returned ones. The last test
 * joins filter, stack and TCP forwarder and follows a SYN through to its SYN-ACK.
 */
#include "tun/userspace_stack.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>

#include "tun/link_filter.h"
#include "tun/stack/channel_endpoint.h"
#include "tun/stack/tcp/segment.h"
#include "tun/stack/tcpadapter/forwarder.h"
#include "tun/stack/test_packets.h"

namespace velkor::tun {
namespace {

using namespace stack::testing;
using common::netip::Addr;

// Reads each setting back from the finished stack, so a change to the fixed values in
// NewUserspaceStack has to be made here too.
TEST(UserspaceStack, Settings) {
  auto ep = std::make_shared<stack::ChannelEndpoint>(1500);
  auto r = NewUserspaceStack(ep);
  ASSERT_TRUE(r.Ok()) << r.Err().Text();
  auto s = r.Value();
  EXPECT_TRUE(ep->IsAttached());  // NIC 1 made and attached
  auto routes = s->GetRouteTable();
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0].Destination.Prefix(), 0);
  EXPECT_EQ(routes[0].Destination.ID().Len(), 4);
  EXPECT_EQ(routes[1].Destination.Prefix(), 0);
  EXPECT_EQ(routes[1].Destination.ID().Len(), 16);
  EXPECT_EQ(routes[0].NIC, kDefaultNIC);
  EXPECT_EQ(routes[1].NIC, kDefaultNIC);
  for (auto n : {stack::kTCPProtocolNumber, stack::kUDPProtocolNumber})
    EXPECT_TRUE(s->GetTransportProtocol(n)) << n;
  // TCP comes from the adapter and not from the stack options, so its presence is checked
  // separately.
  EXPECT_TRUE(stack::tcpadapter::From(*s));
  EXPECT_TRUE(s->Options().ICMP && s->Options().IPv4 && s->Options().IPv6);
  auto t = s->GetTCPSettings();
  EXPECT_TRUE(t.SACKEnabled);
  EXPECT_TRUE(t.ModerateReceiveBuffer);
  EXPECT_EQ(t.Recovery, 0);
  EXPECT_EQ(t.ReceiveBuffer.Min, 4096);
  EXPECT_EQ(t.ReceiveBuffer.Default, 1048576);
  EXPECT_EQ(t.ReceiveBuffer.Max, 8388608);
  EXPECT_EQ(t.SendBuffer.Min, 4096);
  EXPECT_EQ(t.SendBuffer.Default, 1048576);
  EXPECT_EQ(t.SendBuffer.Max, 6291456);
  // Spoofing: a route from any source address.
  auto route = s->FindRoute(0, V4(203, 0, 113, 9), V4(10, 0, 0, 2), stack::kIPv4ProtocolNumber, false);
  EXPECT_TRUE(route.Ok());
  // No transport handlers are installed.
  s->CloseAndAbort();
}

// A null endpoint makes CreateNIC fail, which takes the path that aborts the new stack and returns
// the error.
TEST(UserspaceStack, FailureKeepsNothing) {
  auto r = NewUserspaceStack(nullptr);
  EXPECT_FALSE(r.Ok());
}

// Records what reaches the stack side and what goes back to the device.
struct Recorder final : stack::NetworkDispatcher, common::network::VectorisedWriter {
  void DeliverNetworkPacket(stack::NetworkProtocolNumber proto, stack::PacketBufferPtr pkt) override {
    auto s = pkt->AsSpan();
    delivered.emplace_back(s.begin(), s.end());
  }
  // Joins the buffers into one entry, so that a returned packet can be compared whole however it
  // was split.
  Error WriteVectorised(std::vector<common::buf::BufferPtr> buffers) override {
    Bytes b;
    for (auto& x : buffers) b.insert(b.end(), x->Bytes().begin(), x->Bytes().end());
    written.push_back(b);
    return {};
  }
  std::vector<Bytes> delivered, written;
};

// Each destination must end up on exactly one side: delivered to the stack, or written back to the
// device unchanged.
TEST(LinkEndpointFilter, BroadcastAndNonGlobalGoBackToTheDevice) {
  auto ep = std::make_shared<stack::ChannelEndpoint>(1500);
  auto rec = std::make_shared<Recorder>();
  LinkEndpointFilter filter(ep, Addr::V4(172, 18, 0, 3), rec);
  filter.Attach(rec);
  EXPECT_TRUE(filter.IsAttached());
  struct Case {
    Address dst;
    bool to_stack;
  } cases[] = {
      {V4(172, 18, 0, 3), false},  // the device's broadcast address
      {V4(224, 0, 0, 251), false},
      {V6({0xff02, 0, 0, 0, 0, 0, 0, 0xfb}), false},
      {V4(169, 254, 1, 1), false},
      {V4(255, 255, 255, 255), false},
      {V4(127, 0, 0, 1), false},
      {V4(10, 0, 0, 1), true},
      {V4(192, 168, 1, 1), true},
      {V6({0xfd00, 0, 0, 0, 0, 0, 0, 1}), true},
  };
  for (const auto& c : cases) {
    rec->delivered.clear();
    rec->written.clear();
    IPSpec spec;
    // The source has to be of the destination's family, since both go into one IP header.
    spec.src = c.dst.Len() == 4 ? V4(172, 18, 0, 1) : V6({0xfd00, 0, 0, 0, 0, 0, 0, 2});
    spec.dst = c.dst;
    Bytes pkt = IPPacket(spec, UDPDatagram(spec.src, spec.dst, 5353, 5353, {1, 2, 3}));
    ep->InjectBytes(pkt);
    // Injection delivers before it returns, so the counts can be read at once without waiting.
    EXPECT_EQ(rec->delivered.size(), c.to_stack ? 1u : 0u) << c.dst.String();
    EXPECT_EQ(rec->written.size(), c.to_stack ? 0u : 1u) << c.dst.String();
    if (!c.to_stack && !rec->written.empty()) {
      EXPECT_EQ(rec->written[0], pkt);
    }
  }
  // Too short to look at: to the stack unchanged.
  rec->delivered.clear();
  rec->written.clear();
  // 19 bytes, one short of the smallest IPv4 header, so the destination is cut off after 224.0.0.
  // Read carelessly it would look like multicast; the filter must not judge it. The IPv6 packet
  // below has 39 bytes, one short of its 40-byte header.
  Bytes short4 = {0x45, 0, 0, 19, 0, 0, 0, 0, 64, 17, 0, 0, 10, 0, 0, 1, 224, 0, 0};
  ep->InjectInbound(stack::kIPv4ProtocolNumber, stack::PacketBuffer::New(0, short4));
  Bytes short6(39, 0);
  short6[0] = 0x60;
  ep->InjectInbound(stack::kIPv6ProtocolNumber, stack::PacketBuffer::New(0, short6));
  ASSERT_EQ(rec->delivered.size(), 2u);
  EXPECT_EQ(rec->delivered[0], short4);
  EXPECT_EQ(rec->delivered[1], short6);
  EXPECT_TRUE(rec->written.empty());
  filter.Attach(nullptr);
  EXPECT_FALSE(filter.IsAttached());
}

// Two SYNs go in, one to an outside address and one to the broadcast address. Only the first may
// become a forwarder request, and its answer must come from the address that was dialed.
TEST(LinkEndpointFilter, StackWithForwarderAcceptsASynToAnyAddressAndAnswersFromIt) {
  auto ep = std::make_shared<stack::ChannelEndpoint>(1500);
  auto rec = std::make_shared<Recorder>();
  auto filter = std::make_shared<LinkEndpointFilter>(ep, Addr::V4(172, 18, 0, 3), rec);
  auto r = NewUserspaceStack(filter);
  ASSERT_TRUE(r.Ok());
  auto s = r.Value();
  std::mutex mu;
  std::condition_variable cv;
  // Filled by the forwarder's callback, which may run on another thread than the test, hence the
  // mutex and the condition variable.
  std::deque<std::shared_ptr<stack::tcpadapter::ForwarderRequest>> reqs;
  auto fwd = stack::tcpadapter::Forwarder::New(s, 0, 1024, [&](auto req) {
    std::lock_guard lock(mu);
    reqs.push_back(req);
    cv.notify_all();
  });
  stack::tcpadapter::Forwarder::Install(*s, fwd);

  // The stack owns neither address. The first is accepted through promiscuous mode, the second
  // never gets past the filter.
  for (Address dst : {V4(198, 51, 100, 7), V4(172, 18, 0, 3)}) {
    stack::tcp::Segment syn;
    syn.src_port = 50000;
    syn.dst_port = 443;
    syn.seq = 1;
    syn.flags = stack::tcp::kSyn;
    syn.window = 65535;
    Bytes wire(syn.WireLen());
    stack::tcp::EncodeSegment(syn, wire);
    Address src = V4(172, 18, 0, 1);
    // The checksum covers the pseudo-header, so it is set once per destination, after the segment
    // is encoded.
    stack::tcp::SetChecksum(wire, stack::tcp::PseudoSum(src.AsSlice(), dst.AsSlice(), uint32_t(wire.size())));
    IPSpec spec;
    spec.src = src;
    spec.dst = dst;
    spec.proto = 6;
    ep->InjectBytes(IPPacket(spec, wire));
  }
  std::shared_ptr<stack::tcpadapter::ForwarderRequest> req;
  {
    std::unique_lock lock(mu);
    // The predicate covers a request that arrived before the wait began; the two seconds only
    // bound a failing run.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(2), [&] { return !reqs.empty(); }));
    req = reqs.front();
  }
  // Local is the address the client dialed, as the stack sees it.
  EXPECT_EQ(req->ID().LocalAddress, V4(198, 51, 100, 7));
  EXPECT_EQ(rec->written.size(), 1u);  // the SYN to the broadcast address went back
  std::thread t([&] {
    auto [ctx, cancel] = runtime::WithCancel(runtime::Context());
    cancel();  // gives up at once after the SYN-ACK
    (void)req->CreateEndpoint(ctx);
  });
  // Joined before the read, so that the SYN-ACK is already queued in the channel endpoint.
  t.join();
  auto out = ep->Read();
  ASSERT_TRUE(out);
  auto p = stack::testing::Parse(Bytes(out->AsSpan().begin(), out->AsSpan().end()));
  EXPECT_EQ(p.src, V4(198, 51, 100, 7));
  EXPECT_EQ(p.dst, V4(172, 18, 0, 1));
  auto seg = stack::tcp::ParseSegment(p.payload);
  ASSERT_TRUE(seg.Ok());
  EXPECT_EQ(seg.Value().flags, stack::tcp::kSyn | stack::tcp::kAck);
  s->CloseAndAbort();
}

}  // namespace
}  // namespace velkor::tun
