// The capture stack's decisions and counters over fakes, and its adapters
// following the driver's list.
#include "protocol/ndis/stack.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "adapter/filterapi/packet_filter.h"
#include "apptraffic/testing.h"
#include "lwf/control_test_fixture.h"
#include "protocol/ndis/testing.h"

namespace velkor::protocol::ndis {
namespace {

using apptraffic::testing::Bytes;
using apptraffic::testing::Frame;
using namespace ::velkor::protocol::ndis::testing;

// Drives a Stack mostly without a driver. Rig wires fakes and a hand-moved clock into it, Pkt
// builds frames whose source port picks the owning program, and the tests call the packet path
// directly, then check verdicts, counters and what the endpoint handed on. The last test starts
// the stack on an in-process driver instead, where adapter changes arrive by themselves and have
// to be waited for. This process id is both the stack's own and that of the owner of port 1003, so
// frames from that port count as the stack's own traffic.
constexpr uint32_t kSelf = 4242;

// The stack keeps a plain pointer to the clock, so the clock is declared first and is destroyed
// after the stack. The fakes are shared with the stack, which lets a test change them after
// construction.
struct Rig {
  runtime::FakeClock clock;
  std::shared_ptr<FakeTracker> in = std::make_shared<FakeTracker>(), out = std::make_shared<FakeTracker>();
  std::shared_ptr<FakeSearcher> searcher = std::make_shared<FakeSearcher>();
  std::shared_ptr<FakePacketFilter> pf = std::make_shared<FakePacketFilter>();
  std::shared_ptr<Stack> stack;

  explicit Rig(bool autoRoute = false) {
    StackConfig cfg;
    cfg.ctx = runtime::Background();
    cfg.trackerIn = in;
    cfg.trackerOut = out;
    cfg.packetFilter = pf;
    cfg.processSearcher = searcher;
    cfg.processID = kSelf;
    cfg.autoRoute = autoRoute;
    cfg.clock = &clock;
    cfg.fakeIP = [](const common::netip::Addr& a) { return a.Is4() && a.As4()[0] == 172 && a.As4()[1] == 18; };
    stack = Stack::New(std::move(cfg));
    // Of the owners below only curl (port 1001) is a named program; wget (1002) and this process
    // (1003) are not. A port absent from the searcher, such as 5000, stands for a socket whose
    // owner can't be found.
    pf->paths = {"/usr/bin/curl"};
    pf->ipSet = {"203.0.113.7"};
    searcher->owners[1001] = {.ProcessID = 7, .ProcessPath = "/usr/bin/curl"};
    searcher->owners[1002] = {.ProcessID = 8, .ProcessPath = "/usr/bin/wget"};
    searcher->owners[1003] = {.ProcessID = kSelf, .ProcessPath = "/usr/bin/velkor"};
  }
};

// TCP unless said otherwise, from 10.0.0.5 (a local address).
Bytes Pkt(uint16_t sport, const char* dst, uint16_t dport, uint8_t proto = 6, bool v6 = false,
          const char* src = nullptr) {
  // A null src becomes the local address of the chosen family, so a case gives a source only where
  // the source itself decides, as with loopback.
  return Frame({.v6 = v6, .proto = proto, .src = src ? src : (v6 ? "2001:db8::5" : "10.0.0.5"), .dst = dst,
                .sport = sport, .dport = dport});
}

// Shortens the frame but leaves its headers as they were, so the IP header still announces more
// than is there.
Bytes Cut(Bytes b, size_t n) {
  b.resize(n);
  return b;
}

// Each row gets a new Rig, so remembered owners, tracked sockets and search counts can't leak from
// one row to the next.
TEST(FilterPacket, Cases) {
  struct Case {
    const char* name;
    Bytes frame;
    bool pass;
    std::function<void(Rig&)> setup = nullptr;
    bool autoRoute = false;
  };
  // 14 bytes of Ethernet header and 28 of ARP; bytes 12 and 13 hold the EtherType, 0x0806.
  Bytes arp(42, 0);
  arp[12] = 0x08, arp[13] = 0x06;
  // Many rows differ from a neighbour in one input, which shows what takes precedence: DNS is
  // captured even with no owner, but own sockets pass first; an IP set match captures only when an
  // owner was found. For the cut frames, Ethernet takes 14 bytes and IPv4 20, so ports end at byte
  // 38: 36 bytes hold half of them, 30 end inside the IP header, and 14 have no IP at all. Frames
  // that can't be parsed pass.
  Case cases[] = {
      {"dns udp to home router, no owner", Pkt(5000, "192.168.1.1", 53, 17), false},
      {"dns tcp to home router, unnamed owner", Pkt(1002, "192.168.1.1", 53), false},
      {"dns from a loopback source", Pkt(5000, "192.168.1.1", 53, 17, false, "127.0.0.1"), true},
      {"dns of this process by pid", Pkt(1003, "192.168.1.1", 53, 17), true},
      {"dns of an own tracked socket, search failing", Pkt(5000, "192.168.1.1", 53, 17), true,
       [](Rig& r) { r.out->packetConns.insert("10.0.0.5:5000"); }},
      {"own tracked tcp connection", Pkt(1001, "198.51.100.1", 443), true,
       [](Rig& r) { r.out->conns.insert({"10.0.0.5:1001", "198.51.100.1:443"}); }},
      {"pending own destination", Pkt(1001, "198.51.100.1", 443), true,
       [](Rig& r) { r.out->pending.insert("198.51.100.1:443"); }},
      {"accepted connection of the inbound", Pkt(1002, "198.51.100.1", 443), false,
       [](Rig& r) { r.in->conns.insert({"10.0.0.5:1002", "198.51.100.1:443"}); }},
      {"named program", Pkt(1001, "198.51.100.1", 443), false},
      {"named program over IPv6", Pkt(1001, "2001:db8:1::1", 443, 17, true), false},
      {"named program, own pid wins", Pkt(1003, "198.51.100.1", 443), true,
       [](Rig& r) { r.pf->paths.insert("/usr/bin/velkor"); }},
      {"unnamed program", Pkt(1002, "198.51.100.1", 443), true},
      {"unknown owner", Pkt(5000, "198.51.100.1", 443), true},
      {"IP set with an owner", Pkt(1002, "203.0.113.7", 443), false},
      {"IP set without an owner", Pkt(5000, "203.0.113.7", 443), true},
      {"fake address, unnamed program", Pkt(1002, "172.18.1.9", 80), false},
      {"autoRoute: unnamed", Pkt(1002, "198.51.100.1", 443), false, nullptr, true},
      {"autoRoute: own tcp", Pkt(1001, "198.51.100.1", 443), true,
       [](Rig& r) { r.out->conns.insert({"10.0.0.5:1001", "198.51.100.1:443"}); }, true},
      {"autoRoute: own dns socket", Pkt(5000, "192.168.1.1", 53, 17), true,
       [](Rig& r) { r.out->packetConns.insert("10.0.0.5:5000"); }, true},
      {"link-local", Pkt(1001, "169.254.3.3", 443), true},
      {"IPv6 link-local", Pkt(1001, "fe80::1", 443, 6, true), true},
      {"multicast", Pkt(1001, "224.0.0.251", 5353, 17), true},
      {"broadcast", Pkt(1001, "255.255.255.255", 67, 17), true},
      {"loopback", Pkt(1001, "127.0.0.1", 443), true},
      {"ICMP", Pkt(1001, "198.51.100.1", 0, 1), true},
      {"ARP", arp, true},
      {"frame of 14 bytes", Cut(Pkt(1001, "198.51.100.1", 443), 14), true},
      {"no room for ports", Cut(Pkt(1001, "198.51.100.1", 443), 36), true},
      {"IPv4 header length past the frame", Cut(Pkt(1001, "198.51.100.1", 443), 30), true},
  };
  for (auto& c : cases) {
    Rig rig(c.autoRoute);
    // Has to run before the frame is filtered; what it inserts is seen by the stack because both
    // hold the same fakes.
    if (c.setup) c.setup(rig);
    EXPECT_EQ(rig.stack->filterPacket(c.frame), c.pass) << c.name;
    if (c.autoRoute) EXPECT_EQ(rig.searcher->calls, 0) << c.name << ": autoRoute looks no owner up";
  }
}

TEST(FilterPacket, LaterFragmentsFollowTheFirst) {
  Rig rig;
  // Patches the IPv4 header in place: bytes 18 and 19 are the identification, 20 and 21 the flags
  // and offset. The offset counts units of 8 bytes, so 185 means byte 1480 of the datagram.
  auto frag = [](uint16_t sport, uint16_t id, uint16_t offset, bool more) {
    Bytes f = Pkt(sport, "198.51.100.1", 443, 17);
    f[18] = uint8_t(id >> 8), f[19] = uint8_t(id);
    // 0x2000 is the more-fragments flag. With it, offset 185 (0xB9) gives 0x20B9, stored high byte
    // first.
    uint16_t v = uint16_t((more ? 0x2000 : 0) | offset);
    f[20] = uint8_t(v >> 8), f[21] = uint8_t(v);
    return f;
  };
  EXPECT_FALSE(rig.stack->filterPacket(frag(1001, 77, 0, true)));   // curl's first fragment: captured
  EXPECT_FALSE(rig.stack->filterPacket(frag(9, 77, 185, true)));    // its later ones, whatever their bytes
  EXPECT_FALSE(rig.stack->filterPacket(frag(9, 77, 370, false)));
  EXPECT_TRUE(rig.stack->filterPacket(frag(9, 78, 185, false)));    // no first known: passes
  EXPECT_TRUE(rig.stack->filterPacket(frag(1002, 79, 0, true)));    // wget's first passes
  EXPECT_TRUE(rig.stack->filterPacket(frag(1001, 79, 185, false)));  // and so do its later ones
  // Same identification and addresses as the captured datagram, so only the elapsed time can
  // change the answer.
  rig.clock.Advance(std::chrono::seconds(6));
  EXPECT_TRUE(rig.stack->filterPacket(frag(9, 77, 555, false)));  // forgotten after a few seconds
}

// Times from the start: a miss at 0 s, kept until 2 s; a new search at 2.1 s finds curl, kept
// until 12.1 s; 11.1 s still answers from memory; 13.1 s has to search again.
TEST(FilterPacket, OwnerAnswersAreRemembered) {
  Rig rig;
  Bytes unknown = Pkt(5000, "198.51.100.1", 443);
  EXPECT_TRUE(rig.stack->filterPacket(unknown));
  rig.searcher->owners[5000] = {.ProcessID = 9, .ProcessPath = "/usr/bin/curl"};
  EXPECT_TRUE(rig.stack->filterPacket(unknown));  // the miss is kept for 2 s
  rig.clock.Advance(std::chrono::milliseconds(2100));
  EXPECT_FALSE(rig.stack->filterPacket(unknown));
  // From here on a new search would find nobody, so a captured frame proves the remembered answer
  // was used.
  rig.searcher->owners.erase(5000);
  rig.clock.Advance(std::chrono::seconds(9));
  EXPECT_FALSE(rig.stack->filterPacket(unknown));  // an answer for 10 s
  rig.clock.Advance(std::chrono::seconds(2));
  rig.stack->sweepProcessCache();
  EXPECT_TRUE(rig.stack->filterPacket(unknown));
  // Five frames were filtered with three searches: the second and fourth were answered from
  // memory.
  EXPECT_EQ(rig.searcher->calls, 3);
}

// The frame must fit the record's buffer, as the copy doesn't check. The length is set separately,
// and the stack sees only that many bytes.
fa::IntermediateBuffer Record(const Bytes& frame) {
  fa::IntermediateBuffer r{};
  std::memcpy(r.Buffer(), frame.data(), frame.size());
  r.SetLength(uint32_t(frame.size()));
  return r;
}

// Asking for a handle with no traffic yet creates its counters, so the result is then 0.
int64_t Upload(Rig& rig, fa::Handle h) { return rig.stack->getOrCreateTraffic(h)->upload.load(); }
int64_t Download(Rig& rig, fa::Handle h) { return rig.stack->getOrCreateTraffic(h)->download.load(); }

TEST(ProcessOut, CapturesIntoTheEndpointAndCounts) {
  Rig rig;
  const fa::Handle h = 0x1122;
  fa::MacAddress own{2, 0, 0, 0, 0, 1};
  auto ep = std::make_shared<ndisEndpoint>(rig.stack, 1500, own, h);
  auto d = std::make_shared<RecordingDispatcher>();
  // An endpoint takes frames only once a dispatcher is attached; before that Deliver returns
  // false.
  ep->Attach(d);
  rig.stack->AddEndpointForTesting(h, ep);

  Bytes curl = Pkt(1001, "198.51.100.1", 443);
  // The destination address decides the packet type, so the endpoint's own address is needed here
  // to get kHost below.
  std::copy(own.begin(), own.end(), curl.begin());  // to this host's address
  auto r = Record(curl);
  // Captured means dropped from the host's path, since the userspace stack now has the frame. The
  // empty second value says it isn't moved to another adapter.
  EXPECT_EQ(rig.stack->processOut(h, r), (Verdict{fa::driver::kVerdictDrop, std::nullopt}));
  ASSERT_EQ(d->got.size(), 1u);
  EXPECT_EQ(d->got[0].protocol, 0x0800);
  EXPECT_EQ(d->got[0].type, tun::stack::PacketType::kHost);
  // The dispatcher gets the packet without its 14-byte link header, while the upload counter
  // includes that header.
  EXPECT_EQ(d->got[0].bytes, Bytes(curl.begin() + 14, curl.end()));
  EXPECT_EQ(Upload(rig, h), int64_t(curl.size()));

  Bytes wget = Pkt(1002, "198.51.100.1", 443);
  auto w = Record(wget);
  EXPECT_EQ(rig.stack->processOut(h, w).first, fa::driver::kVerdictPass);
  // The smallest countable frame is a bare Ethernet header: 14 bytes are added to the upload and
  // 13 are not, though both pass.
  Bytes shortest(wget.begin(), wget.begin() + 14), under(wget.begin(), wget.begin() + 13);
  auto s14 = Record(shortest), s13 = Record(under);
  EXPECT_EQ(rig.stack->processOut(h, s14), (Verdict{fa::driver::kVerdictPass, std::nullopt}));
  EXPECT_EQ(rig.stack->processOut(h, s13), (Verdict{fa::driver::kVerdictPass, std::nullopt}));
  EXPECT_EQ(Upload(rig, h), int64_t(curl.size() + wget.size() + 14));
  EXPECT_EQ(d->got.size(), 1u);

  // Broadcast and multicast destinations give their packet types.
  for (auto [first, want] : {std::pair{0xFF, tun::stack::PacketType::kBroadcast},
                             std::pair{0x01, tun::stack::PacketType::kMulticast}}) {
    Bytes f = curl;
    // All six bytes 0xFF make the broadcast address. With 0x01 the lowest bit of the first byte is
    // set, which marks a group address, hence multicast.
    std::fill(f.begin(), f.begin() + 6, uint8_t(first));
    auto rec = Record(f);
    rig.stack->processOut(h, rec);
    EXPECT_EQ(d->got.back().type, want);
  }

  // Without a dispatcher everything passes.
  ep->Attach(nullptr);
  // The same frame was captured above. With nobody to take it, it has to pass, or the host's
  // packet would be lost.
  auto again = Record(curl);
  EXPECT_EQ(rig.stack->processOut(h, again).first, fa::driver::kVerdictPass);
  // Arriving frames are counted and never captured.
  auto in = Record(curl);
  EXPECT_EQ(rig.stack->processIn(h, in), (Verdict{fa::driver::kVerdictPass, std::nullopt}));
  // A record of length 0 passes and leaves the download counter alone.
  fa::IntermediateBuffer empty{};
  EXPECT_EQ(rig.stack->processIn(h, empty), (Verdict{fa::driver::kVerdictPass, std::nullopt}));
  EXPECT_EQ(Download(rig, h), int64_t(curl.size()));
}

TEST(Endpoint, RepliesGoBackToTheHostWithLearnedAddresses) {
  Rig rig;
  const fa::Handle h = 7;
  fa::MacAddress host{2, 0, 0, 0, 0, 1}, hop{2, 0, 0, 0, 0, 9};
  auto ep = std::make_shared<ndisEndpoint>(rig.stack, 1500, host, h);
  ep->Attach(std::make_shared<RecordingDispatcher>());
  std::vector<Bytes> sent;
  bool fail = false;
  // Stands in for the packet filter service. It copies the bytes before it returns, and it notes a
  // frame even when it then reports failure, which matters for the last count.
  ep->sendUp = [&](fa::IntermediateBuffer* r) {
    EXPECT_EQ(r->GetAdapter(), h);
    sent.emplace_back(r->Buffer(), r->Buffer() + r->Length());
    return !fail;
  };
  Bytes out = Pkt(1001, "198.51.100.1", 443);
  // The captured frame goes from the host to the next hop. Delivering it teaches the endpoint both
  // addresses, so this must come before any reply is written.
  std::copy(hop.begin(), hop.end(), out.begin());
  std::copy(host.begin(), host.end(), out.begin() + 6);
  ASSERT_TRUE(ep->Deliver(out));

  Bytes ip(40, 0xAB);
  // Reserves 14 bytes in front of the payload, the room AddHeader needs for the link header.
  auto pkt = tun::stack::PacketBuffer::New(14, ip);
  // The payload isn't a real IP packet, so the EtherType in the expected header can come only from
  // this field.
  pkt->network_protocol = 0x86DD;
  // This is the host's address, yet the frame expected below has the next hop as its source: the
  // learned address wins.
  pkt->egress_local = ep->GetLinkAddress();
  ep->AddHeader(*pkt);
  // The same packet twice, so writing it once must leave it fit to be written again.
  tun::stack::PacketBufferPtr list[] = {pkt, pkt};
  auto res = ep->WritePackets(list);
  EXPECT_EQ(res.count, 2u);
  EXPECT_FALSE(res.err);
  ASSERT_EQ(sent.size(), 2u);
  Bytes want(host.begin(), host.end());
  want.insert(want.end(), hop.begin(), hop.end());
  want.insert(want.end(), {0x86, 0xDD});
  want.insert(want.end(), ip.begin(), ip.end());
  EXPECT_EQ(sent[0], want);
  // Frames written up to the host count as download, link header included: 14 + 40 = 54 bytes
  // each, 108 for the two.
  EXPECT_EQ(Download(rig, h), int64_t(2 * want.size()));

  fail = true;
  res = ep->WritePackets(list);
  EXPECT_EQ(res.count, 0u);
  EXPECT_TRUE(res.err);
  // Two from the first write plus the one that failed; the second packet of the list was never
  // tried.
  EXPECT_EQ(sent.size(), 3u);  // stopped at the first failed send
}

TEST(Traffic, SnapshotNamesAndSpeeds) {
  Rig rig;
  auto t = rig.stack->getOrCreateTraffic(5);
  t->upload += 1000;
  rig.clock.Advance(std::chrono::seconds(2));
  auto snap = rig.stack->snapshotTraffic();
  // No adapter list was ever given, so handle 5 has no name. The speed is 1000 bytes over 2 s, 500
  // a second.
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].Name, "unknown");
  EXPECT_EQ(snap[0].Upload, 1000);
  EXPECT_EQ(snap[0].UploadSpeed, 500);
  t->upload += 1000;
  // 1000 bytes over 50 ms would give 20000 a second; so short an interval keeps the old speed,
  // while the totals stay current.
  rig.clock.Advance(std::chrono::milliseconds(50));
  snap = rig.stack->snapshotTraffic();
  EXPECT_EQ(snap[0].UploadSpeed, 500);  // under 0.1 s: the speeds of the first
  EXPECT_EQ(snap[0].Upload, 2000);
  // Close works on a stack that was never started, and it drops the counters.
  EXPECT_FALSE(rig.stack->Close());
  EXPECT_TRUE(rig.stack->snapshotTraffic().empty());
}

// The stack over the in-process driver and the real packet filter service:
// adapters come and go through the service's hook.
class OnDriver : public lwf::testing::Control {
 protected:
  // One adapter is attached before the service is made, which is why the test below starts with
  // one endpoint.
  void SetUp() override {
    Control::SetUp();
    Load();
    Attach();
    auto f = adapter::filterapi::PacketFilter::New(runtime::Background());
    ASSERT_TRUE(f.Ok()) << f.Err().Text();
    pf_ = f.Value();
  }
  // Takes things down in reverse order: the stack uses the service, and the service uses the
  // driver. The null checks cover a SetUp that stopped early. Close may run a second time here,
  // after a test's own call.
  void TearDown() override {
    if (stack_) (void)stack_->Close();
    stack_.reset();
    if (pf_) (void)pf_->Close();
    pf_.reset();
    Control::TearDown();
  }
  // Polls for at least 3 s, 3000 rounds of 1 ms, then checks one last time, for changes that
  // arrive on another thread.
  template <class P>
  static bool Eventually(P pred) {
    for (int i = 0; i < 3000; i++) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
  }
  std::shared_ptr<adapter::filterapi::PacketFilter> pf_;
  std::shared_ptr<Stack> stack_;
};

TEST_F(OnDriver, AdaptersFollowTheList) {
  StackConfig cfg;
  cfg.ctx = runtime::Background();
  cfg.packetFilter = pf_;
  cfg.trackerIn = std::make_shared<FakeTracker>();
  cfg.trackerOut = std::make_shared<FakeTracker>();
  stack_ = Stack::New(std::move(cfg));
  ASSERT_FALSE(stack_->Start());
  EXPECT_EQ(stack_->EndpointCount(), 1u);

  Attach();
  // The service reports the new adapter through its hook in its own time, so the count is polled.
  ASSERT_TRUE(Eventually([&] { return stack_->EndpointCount() == 2; }));
  auto list = pf_->FilterApi()->GetTcpipBoundAdaptersInfo();
  ASSERT_TRUE(list.Ok());
  EXPECT_EQ(list.Value().AdapterCount, 2u);

  // One adapter leaves the list: its stack goes, and the filter forgets it.
  fa::TcpAdapterList one = list.Value();
  // Only the count is cut; the second entry stays in the array and must be ignored.
  one.AdapterCount = 1;
  // Called directly, so the change is complete on return and needs no polling.
  stack_->updateInterfaces(std::any(one));
  EXPECT_EQ(stack_->EndpointCount(), 1u);
  // A value of another type must change nothing; reading it as an empty list would remove the
  // remaining stack.
  stack_->updateInterfaces(std::any(std::string("not a list")));
  EXPECT_EQ(stack_->EndpointCount(), 1u);
  stack_->updateInterfaces(std::any(list.Value()));
  EXPECT_EQ(stack_->EndpointCount(), 2u);

  EXPECT_FALSE(stack_->Close());
  EXPECT_EQ(stack_->EndpointCount(), 0u);
  Attach();  // the hook is gone: nothing comes back
  // Nothing signals that no change will come, so a late callback is given 50 ms to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(stack_->EndpointCount(), 0u);
}

}  // namespace
}  // namespace velkor::protocol::ndis
