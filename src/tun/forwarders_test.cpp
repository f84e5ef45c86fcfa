// The stack contracts, the factory, and both forwarders over an in-memory
// link: what the client sees (SYN-ACK, reset, silence, port-unreachable,
// replies) for each decision of the handler.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "common/exceptions/exceptions.h"
#include "tun/mixed.h"
#include "tun/stack/channel_endpoint.h"
#include "tun/stack/tcp/segment.h"
#include "tun/stack/test_packets.h"
#include "tun/tcp_forwarder.h"
#include "tun/tun_stack.h"
#include "tun/udp_forwarder.h"
#include "tun/userspace.h"
#include "tun/userspace_stack.h"

namespace velkor::tun {
namespace {

using namespace std::chrono_literals;
using namespace stack::testing;
using common::netip::Addr;
namespace exceptions = common::exceptions;
namespace network = common::network;

Addr A(const char* s) { return *common::netip::ParseAddr(s); }
common::netip::Prefix P(const char* s) { return *common::netip::ParsePrefix(s); }

TEST(StackContracts, BroadcastAddr) {
  struct Case {
    const char* prefix;
    const char* want;
  } cases[] = {{"172.18.0.1/30", "172.18.0.3"},
               {"10.1.2.3/24", "10.1.2.255"},
               {"10.1.2.3/32", "10.1.2.3"},
               {"10.1.2.3/0", "255.255.255.255"}};
  for (const auto& c : cases) EXPECT_EQ(BroadcastAddr({P(c.prefix)}), A(c.want)) << c.prefix;
  EXPECT_FALSE(BroadcastAddr({}).IsValid());
}

TEST(StackContracts, ErrorsAndDropTest) {
  EXPECT_EQ(ErrDropByRule().Text(), "drop connections by rule");
  EXPECT_EQ(ErrNoInternetRoute().Text(), "no route to internet");
  EXPECT_EQ(ErrStackUnavailable().Text().rfind(
                "`system` and `mixed` stack are not available when `includeAllNetworks` is enabled. See ", 0),
            0u);
  EXPECT_TRUE(IsDropByRule(ErrDropByRule()));
  EXPECT_TRUE(IsDropByRule(exceptions::Cause(ErrDropByRule(), "rule 3")));
  EXPECT_FALSE(IsDropByRule(exceptions::New("drop connections by rule")));  // same text, other error
  EXPECT_FALSE(IsDropByRule(Error()));
  for (const char* s : {"10.0.0.1", "192.168.1.1", "fd00::1"}) EXPECT_TRUE(A(s).IsGlobalUnicast()) << s;
  for (const char* s : {"224.0.0.251", "ff02::fb", "169.254.1.1", "255.255.255.255", "127.0.0.1", "::ffff:127.0.0.1"})
    EXPECT_FALSE(A(s).IsGlobalUnicast()) << s;
}

// A device that is a plain Tun, or one with a link endpoint too.
class FakeTun : public Tun {
 public:
  Error Close() override { return {}; }
  Result<std::string> Name() override { return std::string("fake"); }
  Result<size_t> Read(std::span<uint8_t>) override { return exceptions::ErrNetClosed(); }
  Error Start() override { return {}; }
  Error UpdateRouteOptions(const options::Options&) override { return {}; }
  Result<size_t> Write(std::span<const uint8_t> p) override {
    std::lock_guard lock(mu);
    written.emplace_back(p.begin(), p.end());
    return p.size();
  }
  Error WriteVectorised(std::vector<common::buf::BufferPtr> buffers) override {
    Bytes b;
    for (auto& x : buffers) b.insert(b.end(), x->Bytes().begin(), x->Bytes().end());
    std::lock_guard lock(mu);
    written.push_back(std::move(b));
    return {};
  }
  std::mutex mu;
  std::vector<Bytes> written;
};

class FakeUserspaceTun final : public FakeTun, public UserspaceTun {
 public:
  Result<std::shared_ptr<stack::LinkEndpoint>> NewEndpoint() override {
    if (fail) return exceptions::New("no endpoint");
    return std::shared_ptr<stack::LinkEndpoint>(ep);
  }
  bool fail = false;
  std::shared_ptr<stack::ChannelEndpoint> ep = std::make_shared<stack::ChannelEndpoint>(1500);
};

TEST(StackFactory, Names) {
  StackSettings plain;
  plain.Device = std::make_shared<FakeTun>();
  StackSettings with_ep;
  with_ep.Device = std::make_shared<FakeUserspaceTun>();

  EXPECT_TRUE(NewStack("userspace", with_ep).Ok());
  auto all = with_ep;
  all.IncludeAllNetworks = true;
  EXPECT_TRUE(NewStack("userspace", all).Ok());
  all.DeviceOptions.GSO = true;
  EXPECT_TRUE(NewStack("", all).Ok());  // include-all-networks: userspace whatever GSO says
  for (const char* n : {"mixed", "system"}) {
    auto r = NewStack(n, all);
    ASSERT_FALSE(r.Ok());
    EXPECT_TRUE(exceptions::Is(r.Err(), ErrStackUnavailable())) << n;
  }
  for (const char* n : {"Userspace", "USERSPACE", "brambleweave"}) {
    auto r = NewStack(n, with_ep);
    ASSERT_FALSE(r.Ok());
    EXPECT_EQ(r.Err().Text(), std::string("unknown stack: ") + n);
  }
  // The constructor's own refusal passes through unchanged.
  auto r = NewStack("userspace", plain);
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.Err().Text(), "userspace stack is unsupported on current platform");
  // The system stack's own refusal passes through too.
  EXPECT_EQ(NewStack("system", with_ep).Err().Text(), "missing interface address");
  auto addressed = with_ep;
  addressed.DeviceOptions.Inet4Address = {P("172.18.0.1/30")};
  struct Case {
    const char* name;
    bool gso;
    bool mixed;
  } cases[] = {{"", false, true}, {"", true, false}, {"mixed", false, true}, {"system", false, false}};
  for (const auto& c : cases) {
    addressed.DeviceOptions.GSO = c.gso;
    auto st = NewStack(c.name, addressed);
    ASSERT_TRUE(st.Ok()) << c.name;
    EXPECT_EQ(dynamic_cast<Mixed*>(st.Value().get()) != nullptr, c.mixed) << c.name << c.gso;
    EXPECT_EQ(dynamic_cast<System*>(st.Value().get()) != nullptr, !c.mixed) << c.name << c.gso;
  }
}

// A handler whose answers the test sets; accepted connections and flows
// are queued for the test.
class TestHandler final : public Handler {
 public:
  Error PrepareConnection(std::string_view network, const Socksaddr& source, const Socksaddr& destination) override {
    std::lock_guard lock(mu);
    asked.push_back(std::string(network) + " " + source.Addr.String() + " " + destination.Addr.String());
    return refuse;
  }
  void NewConnectionEx(const runtime::Context&, std::shared_ptr<network::Conn> conn, const Socksaddr&,
                       const Socksaddr&, network::CloseHandler) override {
    std::lock_guard lock(mu);
    conns.push_back(std::move(conn));
    cv.notify_all();
  }
  void NewPacketConnectionEx(const runtime::Context&, std::shared_ptr<network::PacketConn> conn, const Socksaddr&,
                             const Socksaddr&, network::CloseHandler) override {
    std::lock_guard lock(mu);
    flows.push_back(std::move(conn));
    cv.notify_all();
  }
  template <class T>
  std::shared_ptr<T> Next(std::deque<std::shared_ptr<T>>& q) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, 3s, [&] { return !q.empty(); })) return nullptr;
    auto v = q.front();
    q.pop_front();
    return v;
  }
  std::mutex mu;
  std::condition_variable cv;
  Error refuse;
  std::vector<std::string> asked;
  std::deque<std::shared_ptr<network::Conn>> conns;
  std::deque<std::shared_ptr<network::PacketConn>> flows;
};

Address C4 = V4(172, 18, 0, 1), D4 = V4(198, 51, 100, 7);
Address C6 = V6({0xfd4c, 0, 0, 0, 0, 0, 0, 1}), D6 = V6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 7});

class ForwarderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ep_ = std::make_shared<stack::ChannelEndpoint>(1500);
    auto r = NewUserspaceStack(ep_);
    ASSERT_TRUE(r.Ok());
    s_ = r.Value();
    tun_ = std::make_shared<FakeTun>();
    tcp_ = TCPForwarder::NewTCPForwarderWithLoopback(ctx_, s_, h_, {A("10.7.0.9")}, {A("fd00::9")}, tun_);
    tcp_->Install();
    udp_ = UDPForwarder::NewUDPForwarder(ctx_, s_, h_, 10s);
    udp_->Install();
  }
  void TearDown() override {
    h_->conns.clear();
    h_->flows.clear();
    s_->CloseAndAbort();
  }
  void Syn(const Address& src, const Address& dst, uint16_t sport = 50000, uint16_t dport = 443) {
    stack::tcp::Segment syn;
    syn.src_port = sport;
    syn.dst_port = dport;
    syn.seq = 1;
    syn.flags = stack::tcp::kSyn;
    syn.window = 65535;
    Bytes wire(syn.WireLen());
    stack::tcp::EncodeSegment(syn, wire);
    stack::tcp::SetChecksum(wire, stack::tcp::PseudoSum(src.AsSlice(), dst.AsSlice(), uint32_t(wire.size())));
    IPSpec spec;
    spec.src = src;
    spec.dst = dst;
    spec.proto = 6;
    ep_->InjectBytes(IPPacket(spec, wire));
  }
  void Udp(const Address& src, const Address& dst, const Bytes& data, uint16_t sport = 40000, uint16_t dport = 53) {
    IPSpec spec;
    spec.src = src;
    spec.dst = dst;
    spec.proto = 17;
    ep_->InjectBytes(IPPacket(spec, UDPDatagram(src, dst, sport, dport, data)));
  }
  // The next packet the stack sent, waiting a little; empty when none.
  Bytes Out(runtime::Duration wait = 2s) {
    auto [ctx, cancel] = runtime::WithTimeout(runtime::Context(), wait);
    auto p = ep_->ReadContext(ctx);
    cancel();
    if (!p) return {};
    return Bytes(p->AsSpan().begin(), p->AsSpan().end());
  }
  uint8_t TcpFlags(const Bytes& ip) {
    auto p = Parse(ip);
    auto seg = stack::tcp::ParseSegment(p.payload);
    return seg.Ok() ? seg.Value().flags : 0;
  }

  runtime::Context ctx_;
  std::shared_ptr<stack::ChannelEndpoint> ep_;
  std::shared_ptr<stack::Stack> s_;
  std::shared_ptr<FakeTun> tun_;
  std::shared_ptr<TestHandler> h_ = std::make_shared<TestHandler>();
  std::shared_ptr<TCPForwarder> tcp_;
  std::shared_ptr<UDPForwarder> udp_;
};

TEST_F(ForwarderTest, TcpRefusalResetsOrStaysSilent) {
  h_->refuse = exceptions::New("no outbound");
  Syn(C4, D4);
  auto out = Out();
  ASSERT_FALSE(out.empty());
  EXPECT_TRUE(TcpFlags(out) & stack::tcp::kRst);
  h_->refuse = exceptions::Cause(ErrDropByRule(), "rule");
  Syn(C4, D4, 50001);
  EXPECT_TRUE(Out(300ms).empty());
  std::lock_guard lock(h_->mu);
  EXPECT_TRUE(h_->conns.empty());  // the handler never saw either attempt
  ASSERT_EQ(h_->asked.size(), 2u);
  EXPECT_EQ(h_->asked[0], "tcp 172.18.0.1 198.51.100.7");
}

TEST_F(ForwarderTest, LazyConnectionAnswersOnlyWhenDecided) {
  struct Case {
    const char* name;
    std::function<void(gLazyConn&)> decide;
    bool reset;
    bool closed_after;
  } cases[] = {
      {"failure", [](gLazyConn& c) { EXPECT_FALSE(c.HandshakeFailure(exceptions::New("dial failed"))); }, true, false},
      {"drop", [](gLazyConn& c) { EXPECT_FALSE(c.HandshakeFailure(exceptions::Cause(ErrDropByRule(), "x"))); }, false,
       false},
      {"close", [](gLazyConn& c) { EXPECT_FALSE(c.Close()); }, true, true},
  };
  uint16_t port = 51000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Syn(C4, D4, port++);
    auto conn = h_->Next(h_->conns);
    ASSERT_TRUE(conn);
    auto* lazy = dynamic_cast<gLazyConn*>(conn.get());
    ASSERT_NE(lazy, nullptr);
    EXPECT_EQ(conn->LocalAddr().Addr, A("172.18.0.1"));
    EXPECT_EQ(conn->RemoteAddr().Addr, A("198.51.100.7"));
    EXPECT_FALSE(lazy->ReaderReplaceable());
    EXPECT_EQ(lazy->Upstream(), nullptr);
    EXPECT_TRUE(Out(200ms).empty());  // nothing before the decision
    c.decide(*lazy);
    auto out = Out(c.reset ? 2s : 300ms);
    if (c.reset) {
      ASSERT_FALSE(out.empty());
      EXPECT_TRUE(TcpFlags(out) & stack::tcp::kRst);
    } else {
      EXPECT_TRUE(out.empty());
    }
    // Decided: a second report is refused, reads give the stored error.
    EXPECT_TRUE(exceptions::Is(lazy->HandshakeFailure(exceptions::New("again")), exceptions::Errno(EINVAL)));
    uint8_t b[4];
    auto rr = conn->Read(b);
    EXPECT_TRUE(rr.err);
    EXPECT_EQ(exceptions::IsClosed(rr.err), c.closed_after);
    EXPECT_FALSE(conn->Close());
    EXPECT_TRUE(Out(100ms).empty());
  }
}

TEST_F(ForwarderTest, LoopbackSegmentsTurnAround) {
  for (auto [c, l] : {std::pair{C4, V4(10, 7, 0, 9)}, std::pair{C6, V6({0xfd00, 0, 0, 0, 0, 0, 0, 9})}}) {
    size_t before = tun_->written.size();
    Syn(c, l, 50123, 8080);
    ASSERT_EQ(tun_->written.size(), before + 1);
    auto p = Parse(tun_->written.back());
    EXPECT_EQ(p.src, l);
    EXPECT_EQ(p.dst, c);
    if (p.version == 4) {
      EXPECT_TRUE(p.ipv4_checksum_ok);
    }
    EXPECT_TRUE(TransportChecksumOK(6, p.src, p.dst, p.payload));
    auto seg = stack::tcp::ParseSegment(p.payload);
    ASSERT_TRUE(seg.Ok());
    EXPECT_EQ(seg.Value().src_port, 50123);  // ports stay
    EXPECT_EQ(seg.Value().dst_port, 8080);
  }
  std::lock_guard lock(h_->mu);
  EXPECT_TRUE(h_->asked.empty());
}

TEST_F(ForwarderTest, UdpRefusalSendsPortUnreachableUnlessDropped) {
  h_->refuse = exceptions::New("blocked");
  Udp(C4, D4, {1, 2, 3, 4});
  auto out = Out();
  ASSERT_FALSE(out.empty());
  auto p = Parse(out);
  EXPECT_EQ(p.proto, 1);
  ASSERT_GE(p.payload.size(), 8u);
  EXPECT_EQ(p.payload[0], 3);
  EXPECT_EQ(p.payload[1], 3);
  Udp(C6, D6, {1});
  p = Parse(Out());
  EXPECT_EQ(p.proto, 58);
  EXPECT_EQ(p.payload[0], 1);
  EXPECT_EQ(p.payload[1], 4);
  h_->refuse = exceptions::Cause(ErrDropByRule(), "rule");
  Udp(C4, D4, {5});
  EXPECT_TRUE(Out(300ms).empty());
  std::lock_guard lock(h_->mu);
  EXPECT_EQ(h_->asked.size(), 3u);  // a refused pair gets no flow: asked again
  EXPECT_TRUE(h_->flows.empty());
}

TEST_F(ForwarderTest, UdpFlowRepliesAndReports) {
  Udp(C4, D4, {'h', 'i'});
  auto flow = h_->Next(h_->flows);
  ASSERT_TRUE(flow);
  auto buf = common::buf::NewSize(2048);
  auto from = flow->ReadPacket(*buf);
  ASSERT_TRUE(from.Ok());
  EXPECT_EQ(from.Value().Addr, A("198.51.100.7"));
  EXPECT_EQ(std::string(buf->Bytes().begin(), buf->Bytes().end()), "hi");
  // A reply of 0 bytes from the destination: UDP length 8, IPv4 checksum 0.
  EXPECT_FALSE(flow->WritePacket(common::buf::NewSize(0), from.Value()));
  auto p = Parse(Out());
  EXPECT_EQ(p.src, D4);
  EXPECT_EQ(p.dst, C4);
  ASSERT_EQ(p.payload.size(), 8u);
  EXPECT_EQ(p.payload[0] << 8 | p.payload[1], 53);
  EXPECT_EQ(p.payload[2] << 8 | p.payload[3], 40000);
  EXPECT_EQ(p.payload[4] << 8 | p.payload[5], 8);
  EXPECT_EQ(p.payload[6] << 8 | p.payload[7], 0);
  auto err = flow->WritePacket(common::buf::NewSize(1), common::metadata::SocksaddrFrom(A("2001:db8::1"), 53));
  EXPECT_EQ(err.Text(), "send IPv6 packet to IPv4 connection");
  Socksaddr name;
  name.Fqdn = "example.com";
  EXPECT_TRUE(exceptions::Is(flow->WritePacket(common::buf::NewSize(1), name), exceptions::Errno(EINVAL)));
  // Reported success: a later failure report is refused and sends nothing.
  EXPECT_FALSE(network::ReportPacketConnHandshakeSuccess(flow.get(), nullptr));
  auto* f = common::Cast<network::WithHandshakeFailure>(flow.get());
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(exceptions::Is(f->HandshakeFailure(exceptions::New("late")), exceptions::Errno(EINVAL)));
  EXPECT_TRUE(Out(200ms).empty());
}

TEST_F(ForwarderTest, UdpFailureAfterAdmission) {
  // An ordinary failure answers the first datagram with a port-unreachable;
  // a drop by rule stays silent here too.
  Udp(C4, D4, {1}, 40001);
  auto flow = h_->Next(h_->flows);
  ASSERT_TRUE(flow);
  auto* f = common::Cast<network::WithHandshakeFailure>(flow.get());
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(f->HandshakeFailure(exceptions::New("dial failed")));
  auto p = Parse(Out());
  EXPECT_EQ(p.proto, 1);
  EXPECT_EQ(p.payload[0], 3);

  Udp(C4, D4, {1}, 40002);
  flow = h_->Next(h_->flows);
  ASSERT_TRUE(flow);
  f = common::Cast<network::WithHandshakeFailure>(flow.get());
  EXPECT_FALSE(f->HandshakeFailure(exceptions::Cause(ErrDropByRule(), "rule")));
  EXPECT_TRUE(Out(300ms).empty());
  EXPECT_TRUE(exceptions::Is(f->HandshakeFailure(exceptions::New("again")), exceptions::Errno(EINVAL)));
}

TEST_F(ForwarderTest, UdpIPv6FlowTakesIPv4RepliesMapped) {
  Address mapped_dst = V6({0, 0, 0, 0, 0, 0xffff, 0xc633, 0x6407});
  Udp(C6, D6, {7});
  auto flow = h_->Next(h_->flows);
  ASSERT_TRUE(flow);
  EXPECT_FALSE(flow->WritePacket(common::buf::NewSize(0), common::metadata::SocksaddrFrom(A("198.51.100.7"), 53)));
  auto out = Out();
  auto p = Parse(out);
  EXPECT_EQ(p.version, 6);
  EXPECT_EQ(p.src, mapped_dst);
  EXPECT_EQ(p.dst, C6);
  EXPECT_TRUE(TransportChecksumOK(17, p.src, p.dst, p.payload));
}

TEST(UserspaceStackOverDevice, StartCloseAndBroadcast) {
  auto dev = std::make_shared<FakeUserspaceTun>();
  StackSettings st;
  st.Device = dev;
  st.DeviceOptions.Inet4Address = {P("172.18.0.1/30")};
  st.Handler = std::make_shared<TestHandler>();
  auto r = NewUserspace(st);
  ASSERT_TRUE(r.Ok());
  EXPECT_FALSE(r.Value()->Close());  // before Start: nothing
  ASSERT_FALSE(r.Value()->Start());
  EXPECT_TRUE(dev->ep->IsAttached());
  IPSpec spec;
  spec.src = C4;
  spec.dst = V4(172, 18, 0, 3);
  dev->ep->InjectBytes(IPPacket(spec, UDPDatagram(spec.src, spec.dst, 1, 2, {1})));
  EXPECT_EQ(dev->written.size(), 1u);  // back to the device, not to a forwarder
  EXPECT_FALSE(r.Value()->Close());
  EXPECT_FALSE(dev->ep->IsAttached());  // no more deliveries; the device stays open

  auto bad = std::make_shared<FakeUserspaceTun>();
  bad->fail = true;
  st.Device = bad;
  auto r2 = NewUserspace(st);
  ASSERT_TRUE(r2.Ok());
  EXPECT_EQ(r2.Value()->Start().Text(), "no endpoint");
}


class FakeSystem final : public System {
 public:
  Error Start() override { return {}; }
  Error Close() override { return {}; }
  Error StartStep() override { return {}; }
  Error CloseListeners() override { return {}; }
  Result<bool> ProcessIPv4TCP(std::span<uint8_t>) override {
    tcp++;
    return false;
  }
  Result<bool> ProcessIPv6TCP(std::span<uint8_t>) override {
    tcp++;
    return false;
  }
  Error ProcessIPv4ICMP(std::span<uint8_t>) override { return {}; }
  Error ProcessIPv6ICMP(std::span<uint8_t>) override { return {}; }
  const runtime::Context& Context() const override { return ctx; }
  std::shared_ptr<Tun> Device() const override { return dev; }
  std::shared_ptr<Handler> GetHandler() const override { return handler; }
  runtime::Duration UDPTimeout() const override { return 10s; }
  uint32_t MTU() const override { return 1500; }
  common::netip::Addr BroadcastAddress() const override { return A("172.18.0.3"); }
  common::logger::Logger* Log() const override { return log.get(); }

  struct Recorder final : common::logger::Logger {
    void Log(common::logger::Level, std::string m) override {
      std::lock_guard lock(mu);
      lines.push_back(std::move(m));
    }
    std::mutex mu;
    std::vector<std::string> lines;
  };
  runtime::Context ctx;
  std::shared_ptr<FakeTun> dev = std::make_shared<FakeTun>();
  std::shared_ptr<TestHandler> handler = std::make_shared<TestHandler>();
  std::shared_ptr<Recorder> log = std::make_shared<Recorder>();
  int tcp = 0;
};

TEST(MixedStack, SortsPackets) {
  auto sys = std::make_shared<FakeSystem>();
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context());
  sys->ctx = ctx;
  auto m = Mixed::Over(sys);
  EXPECT_FALSE(m->Close());  // before Start: nothing
  ASSERT_FALSE(m->Start());
  auto ip = [](Address src, Address dst, uint8_t proto, Bytes payload) {
    IPSpec spec;
    spec.src = src;
    spec.dst = dst;
    spec.proto = proto;
    return IPPacket(spec, payload);
  };
  Bytes tcp_payload(20, 0);
  struct Case {
    const char* name;
    Bytes packet;
    bool write_back;
  } cases[] = {
      {"tcp to multicast", ip(C4, V4(224, 0, 0, 1), 6, tcp_payload), true},
      {"tcp to broadcast", ip(C4, V4(172, 18, 0, 3), 6, tcp_payload), true},
      {"gre", ip(C4, D4, 47, {1, 2, 3, 4}), true},
      {"ipv6 hop-by-hop", ip(C6, D6, 0, Bytes(8, 0)), true},
      {"tcp to global", ip(C4, D4, 6, tcp_payload), false},
  };
  for (auto& c : cases) EXPECT_EQ(m->ProcessPacket(c.packet), c.write_back) << c.name;
  EXPECT_EQ(sys->tcp, 1);  // only the global TCP packet reached the TCP side

  Bytes v5 = ip(C4, D4, 6, tcp_payload);
  v5[0] = 0x55;
  EXPECT_FALSE(m->ProcessPacket(v5));
  {
    std::lock_guard lock(sys->log->mu);
    ASSERT_EQ(sys->log->lines.size(), 1u);
    EXPECT_EQ(sys->log->lines[0], "ip: unknown version: 5");
  }
  Bytes cut = ip(C4, D4, 17, UDPDatagram(C4, D4, 1, 2, {1, 2, 3}));
  cut.pop_back();  // total length now past the bytes read
  EXPECT_FALSE(m->ProcessPacket(cut));

  // UDP goes into the userspace stack; its reply comes out of the device.
  Bytes udp = ip(C4, D4, 17, UDPDatagram(C4, D4, 40000, 53, {'q'}));
  EXPECT_FALSE(m->ProcessPacket(udp));
  auto flow = sys->handler->Next(sys->handler->flows);
  ASSERT_TRUE(flow);
  auto reply = common::buf::NewSize(16);
  ASSERT_TRUE(reply->Write(common::io::AsBytes("a")).Ok());
  EXPECT_FALSE(flow->WritePacket(std::move(reply), common::metadata::SocksaddrFrom(A("198.51.100.7"), 53)));
  Bytes out;
  for (int i = 0; i < 200 && out.empty(); i++) {
    {
      std::lock_guard lock(sys->dev->mu);
      if (!sys->dev->written.empty()) out = sys->dev->written.back();
    }
    if (out.empty()) std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(out.empty());
  auto p = Parse(out);
  EXPECT_EQ(p.src, D4);
  EXPECT_EQ(p.dst, C4);
  EXPECT_EQ(p.proto, 17);
  sys->handler->flows.clear();
  flow.reset();
  EXPECT_FALSE(m->Close());
  cancel();
}

}  // namespace
}  // namespace velkor::tun
