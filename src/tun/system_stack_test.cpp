// The system stack's packet handling over a recording device and its TCP
// NAT table under a fake clock: rewrites both ways with valid checksums,
// resets, silence, echo in place, the UDP path's replies and refusals, and
// the table's ports, wrap, lifetimes and closing.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "common/exceptions/exceptions.h"
#include "tun/internal/gtcpip/checksum/checksum.h"
#include "tun/internal/gtcpip/header/checksums.h"
#include "tun/internal/winfw/winfw.h"
#include "tun/stack/test_packets.h"
#include "tun/system_stack.h"
#include "tun/tcp_nat.h"

namespace velkor::tun {
namespace {

using namespace std::chrono_literals;
using namespace stack::testing;
using common::netip::Addr;
namespace exceptions = common::exceptions;
namespace network = common::network;

Addr A(const char* s) { return *common::netip::ParseAddr(s); }
common::netip::Prefix P(const char* s) { return *common::netip::ParsePrefix(s); }

class RecordingTun final : public Tun {
 public:
  Error Close() override { return {}; }
  Result<std::string> Name() override { return std::string("rec"); }
  Result<size_t> Read(std::span<uint8_t>) override { return exceptions::ErrNetClosed(); }
  Error Start() override { return {}; }
  Error UpdateRouteOptions(const options::Options&) override { return {}; }
  Result<size_t> Write(std::span<const uint8_t> p) override {
    std::lock_guard lock(mu);
    written.emplace_back(p.begin(), p.end());
    cv.notify_all();
    return p.size();
  }
  Error WriteVectorised(std::vector<common::buf::BufferPtr> buffers) override {
    Bytes b;
    for (auto& x : buffers) b.insert(b.end(), x->Bytes().begin(), x->Bytes().end());
    return Write(b).Err();
  }
  std::vector<Bytes> Take() {
    std::lock_guard lock(mu);
    return std::exchange(written, {});
  }
  Bytes WaitOne() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 5s, [&] { return !written.empty(); });
    if (written.empty()) return {};
    Bytes b = written.front();
    written.erase(written.begin());
    return b;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Bytes> written;
};

// Port 9 refused, port 10 dropped by rule; flows are queued.
class TestHandler final : public Handler {
 public:
  Error PrepareConnection(std::string_view network, const Socksaddr& source, const Socksaddr& destination) override {
    std::lock_guard lock(mu);
    asked++;
    if (destination.Port == 9) return exceptions::New("refused by test");
    if (destination.Port == 10) return exceptions::Cause(ErrDropByRule(), "test rule");
    return {};
  }
  // Held, with the address it really came from, until the test lets go.
  void NewConnectionEx(const runtime::Context&, std::shared_ptr<network::Conn> conn, const Socksaddr& source,
                       const Socksaddr& destination, network::CloseHandler) override {
    std::lock_guard lock(mu);
    conns.push_back({conn->RemoteAddr().Addr.String(), source.String(), destination.String(), std::move(conn)});
    cv.notify_all();
  }
  struct Accepted {
    std::string from, source, destination;
    std::shared_ptr<network::Conn> conn;
  };
  std::vector<Accepted> conns;
  void NewPacketConnectionEx(const runtime::Context&, std::shared_ptr<network::PacketConn> conn, const Socksaddr&,
                             const Socksaddr&, network::CloseHandler) override {
    std::lock_guard lock(mu);
    flows.push_back(std::move(conn));
    cv.notify_all();
  }
  std::shared_ptr<network::PacketConn> NextFlow() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 5s, [&] { return !flows.empty(); });
    if (flows.empty()) return nullptr;
    auto f = flows.front();
    flows.pop_front();
    return f;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<network::PacketConn>> flows;
  int asked = 0;
};

struct Recorder final : common::logger::Logger {
  void Log(common::logger::Level, std::string m) override {
    std::lock_guard lock(mu);
    lines.push_back(std::move(m));
  }
  std::string Last() {
    std::lock_guard lock(mu);
    return lines.empty() ? "" : lines.back();
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

Bytes TCPSegment(uint16_t sport, uint16_t dport, uint32_t seq, uint32_t ack, uint8_t flags, Bytes data = {}) {
  Bytes s(20 + data.size(), 0);
  std::copy(data.begin(), data.end(), s.begin() + 20);
  s[0] = uint8_t(sport >> 8), s[1] = uint8_t(sport);
  s[2] = uint8_t(dport >> 8), s[3] = uint8_t(dport);
  for (int i = 0; i < 4; i++) s[4 + i] = uint8_t(seq >> (24 - 8 * i)), s[8 + i] = uint8_t(ack >> (24 - 8 * i));
  s[12] = 5 << 4;
  s[13] = flags;
  s[14] = 0xff;
  return s;
}
uint16_t U16(const Bytes& b, size_t off) { return uint16_t(b[off] << 8 | b[off + 1]); }
uint32_t U32(const Bytes& b, size_t off) { return uint32_t(U16(b, off)) << 16 | U16(b, off + 2); }

Bytes IP(const Address& src, const Address& dst, uint8_t proto, const Bytes& payload, uint8_t ttl = 64) {
  IPSpec s;
  s.src = src;
  s.dst = dst;
  s.proto = proto;
  s.ttl = ttl;
  s.id = 0x1234;
  return IPPacket(s, payload);
}

class SystemStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [ctx, cancel] = runtime::WithCancel(runtime::Context());
    cancel_ = cancel;
    StackSettings st;
    st.Context = ctx;
    st.Device = dev_;
    st.Handler = handler_;
    st.Logger = log_;
    st.DeviceOptions.Name = "rec";
    st.DeviceOptions.MTU = 1500;
    // Loopback so that the listener can be made here; 127.0.0.2 is the NAT source.
    st.DeviceOptions.Inet4Address = {P("127.0.0.1/8")};
    st.DeviceOptions.Inet4LoopbackAddress = {A("10.7.7.7")};
    st.Clock = &clock_;
    auto s = SystemStack::New(st);
    ASSERT_TRUE(s.Ok()) << s.Err().Text();
    sys_ = s.Value();
    ASSERT_FALSE(sys_->StartStep());
  }
  void TearDown() override {
    if (sys_) {
      EXPECT_FALSE(sys_->Close());
    }
    // The accept loop ends with its listener and lets go of the stack,
    // whose timers live on this fixture's clock.
    for (int i = 0; i < 500 && sys_.use_count() > 1; i++) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(sys_.use_count(), sys_ ? 1 : 0);
    sys_.reset();
    cancel_();
    internal::winfw::ClearRulesForTest();
  }
  Bytes Client(uint16_t dport, uint8_t flags, uint32_t seq = 1000, Bytes data = {}) {
    return IP(C, D, 6, TCPSegment(50000, dport, seq, 0, flags, data));
  }

  const Address C = V4(10, 0, 0, 5), D = V4(1, 1, 1, 1), Server = V4(127, 0, 0, 1), Nat = V4(127, 0, 0, 2);
  runtime::FakeClock clock_;
  runtime::CancelFunc cancel_;
  std::shared_ptr<RecordingTun> dev_ = std::make_shared<RecordingTun>();
  std::shared_ptr<TestHandler> handler_ = std::make_shared<TestHandler>();
  std::shared_ptr<Recorder> log_ = std::make_shared<Recorder>();
  std::shared_ptr<SystemStack> sys_;
};

// The kernel's merged segment with its partial checksum (the pseudo-header
// sum over the whole segment's length, as TSO leaves it).
void MakePartial(Bytes& ip, const Address& src, const Address& dst) {
  size_t seg = ip.size() - 20;
  uint16_t ps = internal::gtcpip::header::PseudoHeaderChecksum(6, src.AsSlice(), dst.AsSlice(), uint16_t(seg));
  ip[20 + 16] = uint8_t(ps >> 8);
  ip[20 + 17] = uint8_t(ps);
}

// What the kernel does with a partial checksum: sums the segment from the
// TCP header on, the field included, and stores the complement.
Bytes Completed(Bytes segment) {
  uint16_t c = uint16_t(~internal::gtcpip::checksum::Checksum(segment, 0));
  segment[16] = uint8_t(c >> 8);
  segment[17] = uint8_t(c);
  return segment;
}

TEST(SystemStackNew, Addresses) {
  StackSettings st;
  st.DeviceOptions.Inet4Address = {P("172.18.0.1/30")};
  st.DeviceOptions.Inet6Address = {P("fdfe:dcba:9876::1/126")};
  auto s = SystemStack::New(st);
  ASSERT_TRUE(s.Ok());
  EXPECT_EQ(s.Value()->Inet4ServerAddress(), A("172.18.0.1"));
  EXPECT_EQ(s.Value()->Inet4Address(), A("172.18.0.2"));
  EXPECT_EQ(s.Value()->BroadcastAddress(), A("172.18.0.3"));
  EXPECT_EQ(s.Value()->Inet6Address(), A("fdfe:dcba:9876::2"));
  struct Case {
    std::vector<common::netip::Prefix> v4, v6;
    const char* err;
  } cases[] = {
      {{P("172.18.0.1/32")}, {}, "need one more IPv4 address in first prefix for system stack"},
      {{}, {P("fdfe::1/128")}, "need one more IPv6 address in first prefix for system stack"},
      {{}, {}, "missing interface address"},
  };
  for (const auto& c : cases) {
    st.DeviceOptions.Inet4Address = c.v4;
    st.DeviceOptions.Inet6Address = c.v6;
    EXPECT_EQ(SystemStack::New(st).Err().Text(), c.err);
  }
}

TEST_F(SystemStackTest, MergedSegmentKeepsAPartialChecksumForTheNewAddresses) {
  Bytes syn = Client(443, 0x02);
  ASSERT_TRUE(sys_->ProcessPacket(syn));
  // 3 MSS of data in one 64 KiB-style read, checksum left to the device.
  Bytes data(3 * 1460);
  for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 7 + 3);
  Bytes big = IP(C, D, 6, TCPSegment(50000, 443, 1001, 7, 0x18, data));
  MakePartial(big, C, D);
  VnetHeader vh{};
  vh.flags = kVnetNeedsChecksum;
  vh.gso_type = kVnetGSOTCPv4;
  vh.gso_size = 1460;
  vh.hdr_len = 40;
  vh.csum_start = 20;
  vh.csum_offset = 16;
  ASSERT_TRUE(sys_->ProcessPacket(big, &vh));
  auto p = Parse(big);
  EXPECT_EQ(p.src, Nat);
  EXPECT_EQ(p.dst, Server);
  EXPECT_TRUE(p.ipv4_checksum_ok);
  EXPECT_EQ(U16(p.payload, 0), kNatPortFirst);
  EXPECT_EQ(U16(p.payload, 2), sys_->TCPPort());
  EXPECT_TRUE(std::equal(data.begin(), data.end(), p.payload.begin() + 20));
  // Still partial, now over the rewritten pseudo-header: completing it
  // gives a segment whose checksum holds for the new addresses.
  EXPECT_EQ(U16(p.payload, 16),
            internal::gtcpip::header::PseudoHeaderChecksum(6, Nat.AsSlice(), Server.AsSlice(), uint16_t(p.payload.size())));
  EXPECT_FALSE(TransportChecksumOK(6, p.src, p.dst, p.payload));
  EXPECT_TRUE(TransportChecksumOK(6, p.src, p.dst, Completed(p.payload)));

  // Without the header the same segment gets its checksum in full.
  Bytes plain = IP(C, D, 6, TCPSegment(50000, 443, 5381, 7, 0x18, data));
  MakePartial(plain, C, D);
  ASSERT_TRUE(sys_->ProcessPacket(plain));
  p = Parse(plain);
  EXPECT_TRUE(TransportChecksumOK(6, p.src, p.dst, p.payload));
}

TEST_F(SystemStackTest, TCPRewrittenBothWaysWithValidChecksums) {
  Bytes syn = Client(443, 0x02);
  ASSERT_TRUE(sys_->ProcessPacket(syn));
  auto p = Parse(syn);
  EXPECT_EQ(p.src, Nat);
  EXPECT_EQ(p.dst, Server);
  EXPECT_TRUE(p.ipv4_checksum_ok);
  EXPECT_TRUE(TransportChecksumOK(6, p.src, p.dst, p.payload));
  EXPECT_EQ(U16(p.payload, 0), kNatPortFirst);
  EXPECT_EQ(U16(p.payload, 2), sys_->TCPPort());

  // The listener's SYN-ACK goes back as if from the remote end.
  Bytes synack = IP(Server, Nat, 6, TCPSegment(sys_->TCPPort(), kNatPortFirst, 7, 1001, 0x12));
  auto r = sys_->ProcessIPv4TCP(synack);
  ASSERT_TRUE(r.Ok() && r.Value());
  p = Parse(synack);
  EXPECT_EQ(p.src, D);
  EXPECT_EQ(p.dst, C);
  EXPECT_EQ(U16(p.payload, 0), 443);
  EXPECT_EQ(U16(p.payload, 2), 50000);
  EXPECT_TRUE(p.ipv4_checksum_ok);
  EXPECT_TRUE(TransportChecksumOK(6, p.src, p.dst, p.payload));
  auto s = sys_->NAT()->LookupBack(kNatPortFirst);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Source.ToSocksaddr().String(), "10.0.0.5:50000");
  EXPECT_EQ(s->Destination.ToSocksaddr().String(), "1.1.1.1:443");

  // A port with no session: dropped with its trace entry.
  Bytes stray = IP(Server, Nat, 6, TCPSegment(sys_->TCPPort(), 10999, 1, 1, 0x10));
  EXPECT_FALSE(sys_->ProcessPacket(stray));  // 127.0.0.2 is not global: dropped before
  EXPECT_EQ(sys_->ProcessIPv4TCP(stray).Err().Text(), "ipv4: tcp: session not found: 10999");

  // To a loopback address of the options: turned around, ports kept.
  Bytes lb = IP(C, V4(10, 7, 7, 7), 6, TCPSegment(40000, 8080, 1, 0, 0x02));
  ASSERT_TRUE(sys_->ProcessPacket(lb));
  p = Parse(lb);
  EXPECT_EQ(p.src, V4(10, 7, 7, 7));
  EXPECT_EQ(p.dst, C);
  EXPECT_EQ(U16(p.payload, 0), 40000);
  EXPECT_TRUE(TransportChecksumOK(6, p.src, p.dst, p.payload));
  EXPECT_TRUE(dev_->Take().empty());
}

// A TCP connection from ip:port to 127.0.0.1:to, or -1 when that port
// cannot be bound here.
int ConnectFrom(const char* ip, uint16_t port, uint16_t to) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  sockaddr_in b{};
  b.sin_family = AF_INET;
  b.sin_port = htons(to);
  inet_pton(AF_INET, "127.0.0.1", &b.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Whether the other end closes fd within a generous limit.
bool ClosedByPeer(int fd) {
  for (int i = 0; i < 100; i++) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char c;
    ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
  }
  return false;
}

TEST_F(SystemStackTest, ListenerHandsOverOnlyTheTranslatedFlows) {
  // A session whose NAT port can be bound both from the NAT address and
  // from another local address.
  int impostor = -1;
  uint16_t port = 0;
  for (uint16_t i = 0; i < 50 && impostor < 0; i++) {
    Bytes syn = IP(C, D, 6, TCPSegment(uint16_t(50000 + i), 80, 1000, 0, 0x02));
    ASSERT_TRUE(sys_->ProcessPacket(syn));
    port = U16(Parse(syn).payload, 0);
    // Another program reaching the listener from that port must not get
    // the flow that holds it.
    impostor = ConnectFrom("127.0.0.3", port, sys_->TCPPort());
  }
  ASSERT_GE(impostor, 0);
  int translated = ConnectFrom("127.0.0.2", port, sys_->TCPPort());
  ASSERT_GE(translated, 0);
  EXPECT_TRUE(ClosedByPeer(impostor));
  {
    std::unique_lock lock(handler_->mu);
    ASSERT_TRUE(handler_->cv.wait_for(lock, 10s, [&] { return !handler_->conns.empty(); }));
    ASSERT_EQ(handler_->conns.size(), 1u);
    EXPECT_EQ(handler_->conns[0].from, "127.0.0.2");
    EXPECT_EQ(handler_->conns[0].destination, "1.1.1.1:80");
    EXPECT_EQ(handler_->conns[0].source.rfind("10.0.0.5:", 0), 0u);
    for (auto& c : handler_->conns) (void)c.conn->Close();
  }
  {
    std::lock_guard lock(log_->mu);
    EXPECT_TRUE(std::any_of(log_->lines.begin(), log_->lines.end(),
                            [](const std::string& l) { return l.find("127.0.0.3") != std::string::npos; }));
  }
  close(impostor);
  close(translated);
}

TEST_F(SystemStackTest, RefusalsResetOrStaySilent) {
  struct Case {
    const char* name;
    Bytes packet;
    bool reset;
    uint8_t flags;
    uint32_t seq, ack;
  } cases[] = {
      {"syn refused", Client(9, 0x02, 1000), true, 0x14, 0, 1001},
      {"syn with data and fin refused", Client(9, 0x03, 1000, {1, 2, 3}), true, 0x14, 0, 1005},
      {"ack refused", IP(C, D, 6, TCPSegment(50001, 9, 5, 777, 0x10)), true, 0x04, 777, 0},
      {"drop by rule", Client(10, 0x02), false, 0, 0, 0},
      {"reset without a session", Client(9, 0x14), false, 0, 0, 0},  // never answered, handler not asked
  };
  for (auto& c : cases) {
    EXPECT_FALSE(sys_->ProcessPacket(c.packet)) << c.name;
    auto out = dev_->Take();
    ASSERT_EQ(out.size(), c.reset ? 1u : 0u) << c.name;
    if (!c.reset) continue;
    auto p = Parse(out[0]);
    EXPECT_EQ(out[0].size(), 40u);
    EXPECT_EQ(p.src, D) << c.name;
    EXPECT_EQ(p.dst, C) << c.name;
    EXPECT_EQ(p.ttl, kDefaultTTL) << c.name;
    EXPECT_TRUE(p.ipv4_checksum_ok);
    EXPECT_TRUE(TransportChecksumOK(6, p.src, p.dst, p.payload)) << c.name;
    EXPECT_EQ(p.payload[13], c.flags) << c.name;
    EXPECT_EQ(U32(p.payload, 4), c.seq) << c.name;
    EXPECT_EQ(U32(p.payload, 8), c.ack) << c.name;
    EXPECT_EQ(U16(p.payload, 0), 9) << c.name;
  }
  EXPECT_EQ(sys_->NAT()->Len(), 0u);  // refused flows take no port
}

TEST_F(SystemStackTest, PacketSorting) {
  Bytes echo = IP(C, V4(8, 8, 8, 8), 1, EchoRequest(C, V4(8, 8, 8, 8), 7, 1, {'x', 'y', 'z'}));
  ASSERT_TRUE(sys_->ProcessPacket(echo));
  auto p = Parse(echo);
  EXPECT_EQ(p.src, V4(8, 8, 8, 8));
  EXPECT_EQ(p.dst, C);
  EXPECT_EQ(p.payload[0], 0);  // echo reply
  EXPECT_TRUE(p.ipv4_checksum_ok);
  EXPECT_TRUE(TransportChecksumOK(1, p.src, p.dst, p.payload));  // plain ICMP sum over the message

  Address c6 = V6({0xfd00, 0, 0, 0, 0, 0, 0, 2}), d6 = V6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1});
  Bytes echo6 = IP(c6, d6, 58, EchoRequest(c6, d6, 7, 1, {'p'}));
  ASSERT_TRUE(sys_->ProcessPacket(echo6));
  p = Parse(echo6);
  EXPECT_EQ(p.src, d6);
  EXPECT_EQ(p.payload[0], 129);
  EXPECT_TRUE(TransportChecksumOK(58, p.src, p.dst, p.payload));

  Bytes ts = IP(C, D, 1, Bytes{13, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  Bytes ts_copy = ts;
  EXPECT_TRUE(sys_->ProcessPacket(ts));
  EXPECT_EQ(ts, ts_copy);  // timestamp request: back unchanged

  struct Case {
    const char* name;
    Bytes packet;
    bool write_back;
  } cases[] = {
      {"limited broadcast", IP(C, V4(255, 255, 255, 255), 17, UDPDatagram(C, D, 1, 2, {1})), false},
      {"multicast", IP(C, V4(224, 0, 0, 251), 6, TCPSegment(1, 2, 0, 0, 2)), false},
      {"link-local", IP(C, V4(169, 254, 1, 1), 6, TCPSegment(1, 2, 0, 0, 2)), false},
      {"gre", IP(C, D, 47, {1, 2, 3, 4}), true},
      {"short tcp", IP(C, D, 6, Bytes(10, 0)), false},
      {"ipv6 hop-by-hop", IP(c6, d6, 0, Bytes(8, 0)), true},
      {"19 bytes", Bytes(19, 0x45), false},
  };
  for (auto& c : cases) EXPECT_EQ(sys_->ProcessPacket(c.packet), c.write_back) << c.name;
  Bytes v5 = IP(C, D, 6, TCPSegment(1, 2, 0, 0, 2));
  v5[0] = 0x55;
  EXPECT_FALSE(sys_->ProcessPacket(v5));
  EXPECT_EQ(log_->Last(), "ip: unknown version: 5");

  IPSpec frag;
  frag.src = C;
  frag.dst = D;
  frag.flags = 1;
  Bytes first = IPPacket(frag, UDPDatagram(C, D, 1, 53, {1}));
  EXPECT_FALSE(sys_->ProcessPacket(first));
  EXPECT_EQ(log_->Last(), "ipv4: fragment dropped");
  frag.flags = 0;
  frag.frag_offset = 8;
  Bytes last = IPPacket(frag, Bytes(8, 0));
  EXPECT_FALSE(sys_->ProcessPacket(last));
  EXPECT_EQ(log_->Last(), "ipv4: udp: fragment dropped");
  frag.proto = 6;
  Bytes tcp_frag = IPPacket(frag, TCPSegment(1, 443, 0, 0, 0x10));
  EXPECT_FALSE(sys_->ProcessPacket(tcp_frag));
  EXPECT_EQ(log_->Last(), "ipv4: tcp: fragment dropped");
  EXPECT_TRUE(dev_->Take().empty());
}

TEST_F(SystemStackTest, UDPRepliesBuiltFromTheFirstHeader) {
  Bytes q = IP(C, D, 17, UDPDatagram(C, D, 40000, 53, {'q'}), 5);
  EXPECT_FALSE(sys_->ProcessPacket(q));
  auto flow = handler_->NextFlow();
  ASSERT_TRUE(flow);
  auto send = [&](Bytes payload, const Socksaddr& from) {
    auto b = common::buf::NewSize(payload.size() + 1);
    (void)b->Write(payload);
    return flow->WritePacket(std::move(b), from);
  };
  auto peer = common::metadata::SocksaddrFrom(A("198.51.100.7"), 5353);
  ASSERT_FALSE(send(Bytes(100, 'r'), peer));
  Bytes out = dev_->WaitOne();
  ASSERT_EQ(out.size(), 128u);
  auto p = Parse(out);
  EXPECT_EQ(U16(out, 2), 128);
  EXPECT_EQ(p.src, V4(198, 51, 100, 7));
  EXPECT_EQ(p.dst, C);
  EXPECT_EQ(p.ipv4_id, 0x1234);
  EXPECT_EQ(p.ttl, kDefaultTTL);
  EXPECT_TRUE(p.ipv4_checksum_ok);
  EXPECT_EQ(U16(p.payload, 0), 5353);
  EXPECT_EQ(U16(p.payload, 2), 40000);
  EXPECT_EQ(U16(p.payload, 4), 108);
  EXPECT_TRUE(TransportChecksumOK(17, p.src, p.dst, p.payload));

  // A payload chosen so that the sum folds to 0: sent as 0xFFFF.
  ASSERT_FALSE(send({0, 0}, peer));
  uint16_t c0 = U16(Parse(dev_->WaitOne()).payload, 6);
  ASSERT_FALSE(send({uint8_t(c0 >> 8), uint8_t(c0)}, peer));
  p = Parse(dev_->WaitOne());
  EXPECT_EQ(U16(p.payload, 6), 0xFFFF);
  EXPECT_TRUE(TransportChecksumOK(17, p.src, p.dst, p.payload));

  // Peers of the other family: a mapped IPv4 one is unmapped, others refused.
  ASSERT_FALSE(send({1}, common::metadata::SocksaddrFrom(A("::ffff:198.51.100.8"), 1)));
  EXPECT_EQ(Parse(dev_->WaitOne()).src, V4(198, 51, 100, 8));
  EXPECT_TRUE(send({1}, common::metadata::SocksaddrFrom(A("2001:db8::1"), 1)));
  Socksaddr domain;
  domain.Fqdn = "example.com";
  domain.Port = 1;
  EXPECT_TRUE(send({1}, domain));
  EXPECT_TRUE(dev_->Take().empty());
  (void)flow->Close();
}

TEST_F(SystemStackTest, UDPRefusals) {
  struct Case {
    size_t size;
    size_t want;
  } cases[] = {{100, 128}, {1000, 576}};
  for (const auto& c : cases) {
    Bytes q = IP(C, D, 17, UDPDatagram(C, D, 40000, 9, Bytes(c.size - 28, 'x')));
    ASSERT_EQ(q.size(), c.size);
    EXPECT_FALSE(sys_->ProcessPacket(q));
    auto out = dev_->Take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].size(), c.want);
    auto p = Parse(out[0]);
    EXPECT_EQ(p.proto, 1);
    EXPECT_EQ(p.src, D);
    EXPECT_EQ(p.ttl, kDefaultTTL);
    EXPECT_TRUE(p.ipv4_checksum_ok);
    EXPECT_EQ(p.payload[0], 3);
    EXPECT_EQ(p.payload[1], 3);
    EXPECT_TRUE(TransportChecksumOK(1, p.src, p.dst, p.payload));
    EXPECT_TRUE(std::equal(q.begin(), q.begin() + (c.want - 28), p.payload.begin() + 8));
  }
  Address c6 = V6({0xfd00, 0, 0, 0, 0, 0, 0, 2}), d6 = V6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1});
  Bytes q6 = IP(c6, d6, 17, UDPDatagram(c6, d6, 40000, 9, Bytes(1400 - 48, 'x')));
  EXPECT_FALSE(sys_->ProcessPacket(q6));
  auto out = dev_->Take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].size(), 1280u);
  auto p = Parse(out[0]);
  EXPECT_EQ(p.payload[0], 1);
  EXPECT_EQ(p.payload[1], 4);
  EXPECT_EQ(p.ttl, kDefaultTTL);
  EXPECT_TRUE(TransportChecksumOK(58, p.src, p.dst, p.payload));

  // A drop by rule sends nothing, and the next datagram asks again.
  int before = handler_->asked;
  for (int i = 0; i < 2; i++) {
    Bytes d = IP(C, D, 17, UDPDatagram(C, D, 40000, 10, {1}));
    EXPECT_FALSE(sys_->ProcessPacket(d));
  }
  EXPECT_EQ(handler_->asked, before + 2);
  EXPECT_TRUE(dev_->Take().empty());
}

TEST_F(SystemStackTest, FirewallRuleForTheImageAndAddresses) {
  auto rules = internal::winfw::StoredRulesForTest();
  ASSERT_EQ(rules.size(), 1u);
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::get<std::string>(rules[0]["Name"]), "Velkor Adapter");
  EXPECT_EQ(std::get<std::string>(rules[0]["Applicationname"]), std::string(path, size_t(n)));
  EXPECT_EQ(std::get<std::string>(rules[0]["LocalAddresses"]), "127.0.0.1");
  EXPECT_EQ(std::get<int32_t>(rules[0]["Direction"]), 1);
  EXPECT_FALSE(sys_->Close());
  EXPECT_TRUE(internal::winfw::StoredRulesForTest().empty());  // removed on stop
}

class NatTest : public ::testing::Test {
 protected:
  Endpoint E(const char* a, uint16_t port) { return Endpoint{A(a), port}; }
  runtime::FakeClock clock_;
  TestHandler handler_;
  runtime::Context ctx_;
};

TEST_F(NatTest, PortsAndFlows) {
  auto nat = TCPNat::NewNat(ctx_, 10min, &clock_, 10s);
  EXPECT_EQ(nat->Lookup(E("10.0.0.5", 1), E("1.1.1.1", 443), handler_).Value(), 10000);
  EXPECT_EQ(nat->Lookup(E("10.0.0.5", 2), E("1.1.1.1", 443), handler_).Value(), 10001);
  EXPECT_FALSE(nat->Lookup(E("10.0.0.5", 3), E("1.1.1.1", 9), handler_).Ok());
  EXPECT_EQ(nat->Lookup(E("10.0.0.5", 4), E("1.1.1.1", 443), handler_).Value(), 10002);  // refusal took none
  EXPECT_EQ(nat->Lookup(E("10.0.0.5", 1), E("1.1.1.1", 443), handler_).Value(), 10000);  // same flow
  // The same source port towards a new destination is a new flow.
  EXPECT_EQ(nat->Lookup(E("10.0.0.5", 1), E("8.8.8.8", 53), handler_).Value(), 10003);
  EXPECT_EQ(nat->LookupBack(10003)->Destination.ToSocksaddr().String(), "8.8.8.8:53");
  EXPECT_EQ(nat->LookupBack(10000)->Destination.ToSocksaddr().String(), "1.1.1.1:443");
  EXPECT_FALSE(nat->LookupBack(20000));
}

// SYN, the listener's SYN-ACK and the client's ACK: an open session.
Result<uint16_t> Handshake(TCPNat& nat, const Endpoint& src, const Endpoint& dst, Handler& h) {
  auto p = nat.Lookup(src, dst, h, 0x02);
  if (!p.Ok()) return p;
  (void)nat.LookupBack(p.Value(), 0x12);
  return nat.Lookup(src, dst, h, 0x10);
}

TEST_F(NatTest, WrapSkipsHeldPortsAndRefusesWhenFull) {
  auto nat = TCPNat::NewNat(ctx_, 10min, &clock_, 10s);
  uint16_t first = Handshake(*nat, E("10.0.0.5", 1), E("1.1.1.1", 1), handler_).Value();  // 10000, held
  EXPECT_EQ(first, 10000);
  // Fill and close the rest of the range once round.
  for (uint32_t i = 1; i < 65536 - kNatPortFirst; i++) {
    auto p = Handshake(*nat, E("10.0.0.6", uint16_t(i)), E("1.1.1.1", 2), handler_);
    ASSERT_TRUE(p.Ok());
    ASSERT_EQ(p.Value(), kNatPortFirst + i);
  }
  // Everything is held: refused, not a drop.
  auto full = nat->Lookup(E("10.0.0.7", 1), E("1.1.1.1", 3), handler_);
  ASSERT_FALSE(full.Ok());
  EXPECT_TRUE(exceptions::Is(full.Err(), TCPNat::ErrNoFreePort()));
  EXPECT_FALSE(IsDropByRule(full.Err()));
  // Free 10001 and 10002 by reset; the counter has wrapped: 10000 is still
  // held and skipped.
  nat->Observe(10001, 0x04, true);
  nat->Observe(10002, 0x14, false);
  EXPECT_EQ(nat->Lookup(E("10.0.0.8", 1), E("1.1.1.1", 4), handler_).Value(), 10001);
  EXPECT_EQ(nat->Lookup(E("10.0.0.8", 2), E("1.1.1.1", 4), handler_).Value(), 10002);
  EXPECT_EQ(nat->LookupBack(10000)->Source.ToSocksaddr().String(), "10.0.0.5:1");
}

// SYNs nobody completes (forged sources, say) hold a port only as long as a
// handshake can take, and a full table gives their ports to new flows.
TEST_F(NatTest, HalfOpenSessionsEndSoonAndGiveWayWhenFull) {
  auto nat = TCPNat::NewNat(ctx_, 10min, &clock_, 10s, 60s);
  uint16_t syn_only = nat->Lookup(E("10.0.0.5", 1), E("1.1.1.1", 443), handler_, 0x02).Value();
  uint16_t no_ack = nat->Lookup(E("10.0.0.5", 2), E("1.1.1.1", 443), handler_, 0x02).Value();
  (void)nat->LookupBack(no_ack, 0x12);  // SYN-ACK, never acknowledged
  uint16_t open = Handshake(*nat, E("10.0.0.5", 3), E("1.1.1.1", 443), handler_).Value();
  // A client's SYN retries keep its half-open session.
  uint16_t retrying = nat->Lookup(E("10.0.0.5", 4), E("1.1.1.1", 443), handler_, 0x02).Value();
  clock_.Advance(40s);
  EXPECT_EQ(nat->Lookup(E("10.0.0.5", 4), E("1.1.1.1", 443), handler_, 0x02).Value(), retrying);
  clock_.Advance(35s);
  EXPECT_FALSE(nat->LookupBack(syn_only));
  EXPECT_FALSE(nat->LookupBack(no_ack));
  EXPECT_TRUE(nat->LookupBack(open));
  EXPECT_TRUE(nat->LookupBack(retrying));
  clock_.Advance(9min);
  EXPECT_TRUE(nat->LookupBack(open));  // an open session keeps the long lifetime

  // Fill the table with forged SYNs: new flows still get ports, each from
  // the oldest half-open session; open sessions keep theirs.
  nat = TCPNat::NewNat(ctx_, 10min, &clock_, 10s, 60s);
  open = Handshake(*nat, E("10.0.0.5", 1), E("1.1.1.1", 443), handler_).Value();
  const uint32_t kPorts = 65536 - kNatPortFirst;
  for (uint32_t i = 1; i < kPorts; i++)
    ASSERT_TRUE(nat->Lookup(E("198.51.100.9", uint16_t(i)), E("1.1.1.1", 80), handler_, 0x02).Ok());
  ASSERT_EQ(nat->Len(), kPorts);
  auto a = Handshake(*nat, E("10.0.0.7", 1), E("1.1.1.1", 443), handler_);
  ASSERT_TRUE(a.Ok()) << a.Err().Text();
  EXPECT_EQ(a.Value(), kNatPortFirst + 1);  // the oldest forged one's
  auto b = nat->Lookup(E("10.0.0.7", 2), E("1.1.1.1", 443), handler_, 0x02);
  ASSERT_TRUE(b.Ok());
  EXPECT_EQ(b.Value(), kNatPortFirst + 2);
  EXPECT_EQ(nat->Len(), kPorts);
  EXPECT_EQ(nat->LookupBack(open)->Source.ToSocksaddr().String(), "10.0.0.5:1");
  EXPECT_EQ(nat->LookupBack(a.Value())->Source.ToSocksaddr().String(), "10.0.0.7:1");
}

TEST_F(NatTest, LifetimesAndClosing) {
  auto nat = TCPNat::NewNat(ctx_, 10min, &clock_, 10s);
  uint16_t a = Handshake(*nat, E("10.0.0.5", 1), E("1.1.1.1", 443), handler_).Value();
  uint16_t b = Handshake(*nat, E("10.0.0.5", 2), E("1.1.1.1", 443), handler_).Value();
  // Quiet for longer than the UDP time-out: still there.
  clock_.Advance(5min);
  (void)nat->Lookup(E("10.0.0.5", 1), E("1.1.1.1", 443), handler_);  // client side refreshes
  clock_.Advance(4min);
  ASSERT_TRUE(nat->LookupBack(b));  // listener side refreshes
  clock_.Advance(5min);
  EXPECT_EQ(nat->Len(), 2u);
  clock_.Advance(2min);  // a: 11 min quiet
  EXPECT_EQ(nat->Len(), 1u);
  EXPECT_TRUE(nat->LookupBack(b));

  // FIN from both sides: only the closing lifetime is left.
  nat->Observe(b, 0x11, true);
  clock_.Advance(30s);
  EXPECT_EQ(nat->Len(), 1u);  // one FIN is a half-close
  nat->Observe(b, 0x11, false);
  ASSERT_TRUE(nat->LookupBack(b));
  // A new SYN of the same flow while it closes starts a new session.
  uint16_t c = nat->Lookup(E("10.0.0.5", 2), E("1.1.1.1", 443), handler_, 0x02).Value();
  EXPECT_NE(c, b);
  EXPECT_FALSE(nat->LookupBack(b));
  nat->Observe(c, 0x11, true);
  nat->Observe(c, 0x11, false);
  clock_.Advance(21s);
  EXPECT_EQ(nat->Len(), 0u);
  (void)a;
}

}  // namespace
}  // namespace velkor::tun
