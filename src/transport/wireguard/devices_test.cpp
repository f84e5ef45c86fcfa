// The device kinds: the stack device between a WireGuard device and a
// Handler (a UDP flow from a peer reaches the handler through the stack and
// its answer goes back through the tunnel), the kind rule, and the
// system-stack device's choice between the system and its stack.
#include <gtest/gtest.h>

#include "common/buf/buffer.h"
#include "common/exceptions/exceptions.h"
#include "runtime/context.h"
#include "runtime/task.h"
#include "tun/tun_stack.h"
#include "transport/wireguard/device.h"
#include "transport/wireguard/devices.h"
#include "transport/wireguard/test_peers.h"

namespace velkor::transport::wireguard {
namespace {

using namespace fakes;

// Echoes the first datagram of every flow back to its source.
class EchoHandler final : public tun::Handler {
 public:
  Error PrepareConnection(std::string_view network, const common::metadata::Socksaddr&,
                          const common::metadata::Socksaddr& destination) override {
    std::lock_guard lock(mu);
    prepared.push_back(std::string(network) + " " + destination.String());
    return {};
  }
  void NewConnectionEx(const runtime::Context&, std::shared_ptr<common::network::Conn> conn,
                       const common::metadata::Socksaddr&, const common::metadata::Socksaddr&,
                       common::network::CloseHandler) override {
    (void)conn->Close();
  }
  // The read waits for a datagram, so it runs on a task of its own rather than holding up the
  // caller. The lambda copies conn and onClose because both are used after this call has returned.
  void NewPacketConnectionEx(const runtime::Context&, std::shared_ptr<common::network::PacketConn> conn,
                             const common::metadata::Socksaddr& source, const common::metadata::Socksaddr&,
                             common::network::CloseHandler onClose) override {
    std::lock_guard lock(mu);
    tasks.push_back(runtime::Task::Spawn([conn, source, onClose] {
      auto buf = common::buf::NewSize(2048);
      auto from = conn->ReadPacket(*buf);
      // The buffer that was read is moved into the write, so it must not be touched afterwards. A
      // failed read skips the echo but still falls through to the close and the callback.
      if (from.Ok()) (void)conn->WritePacket(std::move(buf), from.Value());
      (void)conn->Close();
      if (onClose) onClose({});
    }));
  }
  std::mutex mu;
  std::vector<std::string> prepared;
  std::vector<runtime::Task> tasks;
};

// The Internet checksum: big-endian 16-bit words are added up, carries above 16 bits are folded
// back in, and the result is inverted. For the words ffff and 0002 the sum is 0x10001, which folds
// to 0x0002 and inverts to 0xfffd. acc seeds the sum.
uint16_t Sum(const uint8_t* p, size_t n, uint32_t acc = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) acc += uint32_t(p[i]) << 8 | p[i + 1];
  // An odd last byte counts as the high half of a word padded with zero; the loop above stops
  // before it, so p[n] is not read.
  if (n & 1) acc += uint32_t(p[n - 1]) << 8;
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<uint16_t>(~acc);
}

// IPv4 UDP with valid header checksum and no UDP checksum.
std::vector<uint8_t> UDP4(const char* src, uint16_t sport, const char* dst, uint16_t dport, std::string payload) {
  auto p = Packet(src, dst, 8 + payload.size());
  // The checksum field lies inside the 20 bytes being summed, so it must be zero while the sum is
  // taken.
  p[10] = p[11] = 0;
  uint16_t c = Sum(p.data(), 20);
  p[10] = static_cast<uint8_t>(c >> 8);
  p[11] = static_cast<uint8_t>(c);
  uint8_t* u = p.data() + 20;
  // Ports go out in network byte order: 5000 is 0x1388, so u[0] is 0x13 and u[1] is 0x88.
  u[0] = sport >> 8, u[1] = sport & 0xff, u[2] = dport >> 8, u[3] = dport & 0xff;
  // The UDP length covers its own 8-byte header: "hello" gives 13.
  u[4] = static_cast<uint8_t>((8 + payload.size()) >> 8), u[5] = static_cast<uint8_t>(8 + payload.size());
  // In UDP over IPv4 a zero checksum means that none was computed, so the receiver does not verify
  // it.
  u[6] = u[7] = 0;
  std::memcpy(u + 8, payload.data(), payload.size());
  return p;
}

TEST(StackDevice, KindRuleStartAndDials) {
  DeviceOptions o;
  // System and Handler are both left unset, so NewDevice takes the last branch of its rule, the
  // stack device.
  o.Address = {*netip::ParsePrefix("10.0.0.2/32")};
  auto d = NewDevice(o);
  ASSERT_TRUE(d.Ok()) << d.Err().Text();
  EXPECT_EQ(d.Value()->Name(), "velkor");
  EXPECT_EQ(d.Value()->MTU(), 1408u);
  ASSERT_FALSE(d.Value()->Start());
  // No WireGuardDevice is attached here to consume events, so the one queued by Start is still
  // there for the test to take.
  EXPECT_TRUE(d.Value()->Events().TryRecv().has_value());
  EXPECT_FALSE(d.Value()->Events().TryRecv().has_value());  // exactly one up event
  auto ip = d.Value()->DialContext(runtime::Background(), "ip", {});
  ASSERT_FALSE(ip.Ok());
  // The destination is empty as well, yet the error is about the network name.
  EXPECT_EQ(ip.Err().Text(), "unknown network: ip");
  (void)d.Value()->Close();
  // Reads after close fail as closed.
  std::vector<uint8_t> buf(64);
  std::span<uint8_t> bufs[] = {std::span<uint8_t>(buf)};
  size_t sizes[1];
  EXPECT_FALSE(d.Value()->Read(bufs, sizes, 0).Ok());
}

TEST(StackDevice, PeerFlowsReachTheHandlerAndAnswersReturn) {
  auto bindA = std::make_shared<MemBind>(RemoteEndpoint{netip::Addr::V4(192, 0, 2, 1), 51820});
  auto bindB = std::make_shared<MemBind>(RemoteEndpoint{netip::Addr::V4(192, 0, 2, 2), 51821});
  bindA->other = bindB.get();
  bindB->other = bindA.get();
  auto tunA = std::make_shared<MemTun>();
  auto handler = std::make_shared<EchoHandler>();
  DeviceOptions o;
  o.Context = runtime::Background();
  o.Handler = handler;
  o.Address = {*netip::ParsePrefix("10.0.0.2/32")};
  auto stackDev = NewDevice(o);
  ASSERT_TRUE(stackDev.Ok()) << stackDev.Err().Text();
  Key ka = NewPrivateKey(), kb = NewPrivateKey();
  auto a = WireGuardDevice::New(tunA, bindA);
  auto b = WireGuardDevice::New(stackDev.Value(), bindB);
  // The two objects need each other: b is built over the device, and the device is then told about
  // b. This comes before Start, whose event sets b to work.
  stackDev.Value()->SetDevice(b);
  // b is given no endpoint for a. It learns one from a's datagrams, so a has to send first.
  ASSERT_FALSE(b->IpcSet("private_key=" + HexKey(kb) + "\npublic_key=" + HexKey(PublicKey(ka)) +
                         "\nallowed_ip=10.0.0.1/32\n"));
  ASSERT_FALSE(a->IpcSet("private_key=" + HexKey(ka) + "\npublic_key=" + HexKey(PublicKey(kb)) +
                         "\nendpoint=192.0.2.2:51821\nallowed_ip=10.0.0.0/24\n"));
  ASSERT_FALSE(stackDev.Value()->Start());  // the up event brings b up
  // The event is handled on one of b's own tasks, so the state changes some time after Start has
  // returned.
  ASSERT_TRUE(Eventually([&] { return b->IsUp(); }));
  ASSERT_FALSE(a->Up());

  // To an address the device does not own: the stack takes it anyway and
  // the forwarder hands the flow to the handler, which answers.
  ASSERT_TRUE(tunA->toDevice.Send(UDP4("10.0.0.1", 5000, "10.0.0.9", 53, "hello")));
  std::vector<uint8_t> got;
  ASSERT_TRUE(Eventually([&] {
    auto p = tunA->fromDevice.TryRecv();
    if (p) got = *p;
    return p.has_value();
  }));
  // 20 bytes of IPv4 header, 8 of UDP and 5 of "hello". This is an ASSERT because the checks below
  // index into the packet.
  ASSERT_GE(got.size(), 28u + 5);
  // Source and destination are swapped compared with the packet sent, and so are the ports: the
  // answer appears to come from the address the peer asked for, not from the device's own
  // 10.0.0.2.
  EXPECT_EQ(netip::Addr::From4({got[12], got[13], got[14], got[15]}).String(), "10.0.0.9");
  EXPECT_EQ(netip::Addr::From4({got[16], got[17], got[18], got[19]}).String(), "10.0.0.1");
  EXPECT_EQ((got[20] << 8 | got[21]), 53);
  EXPECT_EQ((got[22] << 8 | got[23]), 5000);
  EXPECT_EQ(std::string(got.begin() + 28, got.end()), "hello");
  {
    std::lock_guard lock(handler->mu);
    // One datagram makes one flow, and so one call to PrepareConnection.
    ASSERT_EQ(handler->prepared.size(), 1u);
    EXPECT_EQ(handler->prepared[0], "udp 10.0.0.9:53");
  }
  a->Close();
  b->Close();
  std::lock_guard lock(handler->mu);
  handler->tasks.clear();
}

// Echoes every TCP stream and every datagram back; refuses TCP to port 81
// and drops UDP to port 9 in silence.
class EchoAllHandler final : public tun::Handler {
 public:
  // The flow is recorded before the port is judged, so refused and dropped flows appear in sources
  // too.
  Error PrepareConnection(std::string_view network, const common::metadata::Socksaddr& source,
                          const common::metadata::Socksaddr& destination) override {
    std::lock_guard lock(mu);
    sources.push_back(std::string(network) + " " + source.String() + " > " + destination.String());
    // The kind of error decides what the dialler sees: this ordinary one ends its TCP open with
    // "connection refused", while the one built on ErrDropByRule leaves it waiting until its read
    // deadline.
    if (network == "tcp" && destination.Port == 81) return common::exceptions::New("refused");
    if (network == "udp" && destination.Port == 9) return common::exceptions::Cause(tun::ErrDropByRule(), "test");
    return {};
  }
  void NewConnectionEx(const runtime::Context&, std::shared_ptr<common::network::Conn> conn,
                       const common::metadata::Socksaddr&, const common::metadata::Socksaddr&,
                       common::network::CloseHandler onClose) override {
    std::lock_guard lock(mu);
    tasks.push_back(runtime::Task::Spawn([conn, onClose] {
      std::vector<uint8_t> buf(4096);
      for (;;) {
        auto r = conn->Read(buf);
        // Zero bytes covers both the end of the stream and a failed read; either way the echo
        // closes its side.
        if (r.n == 0) break;
        if (conn->Write({buf.data(), r.n}).err) break;
      }
      (void)conn->Close();
      if (onClose) onClose({});
    }));
  }
  void NewPacketConnectionEx(const runtime::Context&, std::shared_ptr<common::network::PacketConn> conn,
                             const common::metadata::Socksaddr&, const common::metadata::Socksaddr&,
                             common::network::CloseHandler onClose) override {
    std::lock_guard lock(mu);
    tasks.push_back(runtime::Task::Spawn([conn, onClose] {
      // The cap and the deadline, renewed on every pass, both bound the task, so a flow that
      // nobody closes still ends.
      for (int i = 0; i < 100; i++) {
        // A flow ends once it stays quiet for a while.
        (void)conn->SetReadDeadline(runtime::SystemClock().Now() + 300ms);
        // A new buffer is needed on each pass because WritePacket takes the last one over.
        auto buf = common::buf::NewSize(2048);
        auto from = conn->ReadPacket(*buf);
        // The second operand runs only after a successful read, so from.Value() is valid there; it
        // is true when the write returned an error.
        if (!from.Ok() || conn->WritePacket(std::move(buf), from.Value())) break;
      }
      (void)conn->Close();
      if (onClose) onClose({});
    }));
  }
  std::mutex mu;
  std::vector<std::string> sources;
  std::vector<runtime::Task> tasks;
};

TEST(StackDevice, DialsLeaveFromTheTunnelAddressThroughTheStack) {
  // Ours (no handler, 10.0.0.2) dials through the tunnel; the far side is a
  // stack device of its own whose forwarders hand our dials to the echo.
  auto bindA = std::make_shared<MemBind>(RemoteEndpoint{netip::Addr::V4(192, 0, 2, 1), 51820});
  auto bindB = std::make_shared<MemBind>(RemoteEndpoint{netip::Addr::V4(192, 0, 2, 2), 51821});
  bindA->other = bindB.get();
  bindB->other = bindA.get();
  auto handler = std::make_shared<EchoAllHandler>();
  DeviceOptions far;
  far.Context = runtime::Background();
  far.Handler = handler;
  far.Address = {*netip::ParsePrefix("10.0.0.1/32")};
  DeviceOptions near;
  // Only this side has an IPv6 address. The far device has IPv4 alone, which the last check of
  // this test relies on.
  near.Address = {*netip::ParsePrefix("10.0.0.2/32"), *netip::ParsePrefix("fd00::2/128")};
  auto farDev = NewDevice(far).Value();
  auto nearDev = NewDevice(near).Value();
  Key ka = NewPrivateKey(), kb = NewPrivateKey();
  auto a = WireGuardDevice::New(nearDev, bindA);
  auto b = WireGuardDevice::New(farDev, bindB);
  ASSERT_FALSE(b->IpcSet("private_key=" + HexKey(kb) + "\npublic_key=" + HexKey(PublicKey(ka)) +
                         "\nallowed_ip=10.0.0.2/32\nallowed_ip=fd00::2/128\n"));
  // Only a knows an endpoint, so the first handshake has to start from this side, with the first
  // dial.
  ASSERT_FALSE(a->IpcSet("private_key=" + HexKey(ka) + "\npublic_key=" + HexKey(PublicKey(kb)) +
                         "\nendpoint=192.0.2.2:51821\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\n"));
  ASSERT_FALSE(farDev->Start());
  ASSERT_FALSE(nearDev->Start());
  ASSERT_TRUE(Eventually([&] { return a->IsUp() && b->IsUp(); }));
  auto ctx = runtime::Background();
  auto to = [](const char* ip, uint16_t port) { return common::metadata::SocksaddrFrom(*netip::ParseAddr(ip), port); };

  // TCP: an active open in our stack, data both ways, a clean end.
  auto tcp = nearDev->DialContext(ctx, "tcp", to("10.0.0.1", 80));
  ASSERT_TRUE(tcp.Ok()) << tcp.Err().Text();
  EXPECT_EQ(tcp.Value()->LocalAddr().Addr.String(), "10.0.0.2");
  // 49152 is the start of the dynamic port range.
  EXPECT_GE(tcp.Value()->LocalAddr().Port, 49152);
  EXPECT_EQ(tcp.Value()->RemoteAddr().String(), "10.0.0.1:80");
  std::string big(200000, 'x');
  // A running alphabet instead of one repeated letter makes swapped pieces show up in the
  // comparison: byte 27 is 'b', byte 28 is 'c'.
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + i % 26);
  // The write needs its own thread because the echo comes back while it is still going on. If
  // nobody read meanwhile, buffers could fill in both directions: the echo would block on its
  // write, stop reading, and this write would not finish.
  auto w = std::thread([&] { EXPECT_FALSE(tcp.Value()->Write(common::io::AsBytes(big)).err); });
  std::string back;
  std::vector<uint8_t> buf(8192);
  while (back.size() < big.size()) {
    auto r = tcp.Value()->Read(buf);
    // A stream that ends early leaves the loop with back too short, so the comparison fails
    // instead of the test hanging.
    if (r.n == 0) break;
    back.append(reinterpret_cast<char*>(buf.data()), r.n);
  }
  // The thread holds references to big and tcp, so it is joined before the connection is closed.
  w.join();
  EXPECT_EQ(back, big);
  EXPECT_FALSE(tcp.Value()->Close());

  // A refused open fails with the peer's reset; a cancelled one at once.
  auto refused = nearDev->DialContext(ctx, "tcp", to("10.0.0.1", 81));
  ASSERT_FALSE(refused.Ok());
  EXPECT_EQ(refused.Err().Text(), "dial 10.0.0.1:81: connection refused");
  // Port 80 accepted a dial above, so the failure here comes from the cancelled context and not
  // from the far side.
  auto [gone, cancel] = runtime::WithCancel(ctx);
  cancel();
  EXPECT_FALSE(nearDev->DialContext(gone, "tcp", to("10.0.0.1", 80)).Ok());

  // UDP, connected: whole datagrams both ways; a silent peer ends the read
  // at its deadline.
  auto udp = nearDev->DialContext(ctx, "udp", to("10.0.0.1", 53));
  ASSERT_TRUE(udp.Ok()) << udp.Err().Text();
  // Each echo is read before the next message is sent, so every answer can be matched to its own
  // datagram.
  for (std::string msg : {"one", "two"}) {
    ASSERT_FALSE(udp.Value()->Write(common::io::AsBytes(msg)).err);
    auto r = udp.Value()->Read(buf);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), r.n), msg);
  }
  std::vector<uint8_t> tiny(2);
  ASSERT_FALSE(udp.Value()->Write(common::io::AsBytes("three")).err);
  // The five-byte echo does not fit in two bytes; the read reports that instead of handing back a
  // cut datagram as a success.
  EXPECT_TRUE(common::exceptions::Is(udp.Value()->Read(tiny).err, common::exceptions::ErrShortBuffer()));
  EXPECT_FALSE(udp.Value()->Close());
  auto silent = nearDev->DialContext(ctx, "udp", to("10.0.0.1", 9));
  // Opening UDP exchanges nothing with the far side, so the dial succeeds even for the dropped
  // port; the silence shows only in the read.
  ASSERT_TRUE(silent.Ok());
  ASSERT_FALSE(silent.Value()->Write(common::io::AsBytes("x")).err);
  ASSERT_FALSE(silent.Value()->SetReadDeadline(runtime::SystemClock().Now() + 50ms));
  EXPECT_TRUE(common::exceptions::Is(silent.Value()->Read(buf).err, common::exceptions::ErrIOTimeout()));
  (void)silent.Value()->Close();
  // The 50 ms deadline has already passed, yet after Close the read must answer closed rather than
  // timed out.
  EXPECT_TRUE(common::exceptions::Is(silent.Value()->Read(buf).err, common::exceptions::ErrNetClosed()));

  // UDP, open to any: the answer names its sender.
  auto any = nearDev->ListenPacket(ctx, to("10.0.0.1", 0));
  ASSERT_TRUE(any.Ok()) << any.Err().Text();
  // The destination comes with each write: the socket was opened with port 0, and the datagram
  // goes to 5353.
  ASSERT_FALSE(any.Value()->WriteTo(common::io::AsBytes("hi"), to("10.0.0.1", 5353)).err);
  auto r = any.Value()->ReadFrom(buf);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.addr.String(), "10.0.0.1:5353");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), r.n), "hi");
  (void)any.Value()->Close();
  {
    std::lock_guard lock(handler->mu);
    ASSERT_FALSE(handler->sources.empty());
    // rfind limited to position 0 is a prefix test. The source port is left out because the stack
    // picks it; the first entry is the TCP dial to port 80.
    EXPECT_EQ(handler->sources[0].rfind("tcp 10.0.0.2:", 0), 0u) << handler->sources[0];
  }

  // A tunnel without an address of the destination's family refuses.
  auto v6 = farDev->DialContext(ctx, "udp", to("fd00::2", 53));
  ASSERT_FALSE(v6.Ok());
  EXPECT_EQ(v6.Err().Text(), "dial [fd00::2]:53: the tunnel has no address of its family");
  a->Close();
  b->Close();
  std::lock_guard lock(handler->mu);
  handler->tasks.clear();
}

// The decision function is checked on its own first, then through Write on a device that was not
// started, where the result tells which side took the packet.
TEST(SystemStackDevice, OwnAddressesGoToTheSystemOthersToTheStack) {
  struct Case {
    const char* what;
    std::vector<uint8_t> pkt;
    bool local;
  } cases[] = {
      {"own IPv4", Packet("10.0.0.1", "10.0.0.2"), true},
      {"other IPv4", Packet("10.0.0.1", "10.0.0.9"), false},
      {"own IPv6", Packet("fd00::1", "fd00::2"), true},
      {"other IPv6", Packet("fd00::1", "fd00::9"), false},
      {"short IPv4", {0x45, 0, 0, 20, 0, 0, 0, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0}, false},
      {"version 5", std::vector<uint8_t>(40, 0x50), false},
      {"empty", {}, false},
  };
  std::vector<netip::Prefix> own = {*netip::ParsePrefix("10.0.0.2/32"), *netip::ParsePrefix("fd00::2/128")};
  for (auto& c : cases) EXPECT_EQ(IsLocalDestination(c.pkt, own), c.local) << c.what;

  DeviceOptions o;
  // System together with a Handler selects the system-stack device.
  o.System = true;
  o.Handler = std::make_shared<EchoHandler>();
  o.Address = own;
  o.Name = "wgtest";
  auto d = NewDevice(o);
  ASSERT_TRUE(d.Ok()) << d.Err().Text();
  EXPECT_EQ(d.Value()->Name(), "wgtest");
  // The packet is taken by value, which gives the mutable span storage of its own for the length
  // of the call. The result counts the packets accepted from this batch of one.
  auto write = [&](std::vector<uint8_t> pkt) {
    std::span<uint8_t> bufs[] = {std::span<uint8_t>(pkt)};
    return d.Value()->Write(bufs, 0);
  };
  // Not started: the system side has no adapter, so a packet for our own
  // address fails there, while the stack takes the others.
  EXPECT_FALSE(write(Packet("10.0.0.1", "10.0.0.2")).Ok());
  auto other = write(Packet("10.0.0.1", "10.0.0.9"));
  ASSERT_TRUE(other.Ok());
  EXPECT_EQ(other.Value(), 1u);
  // Shorter than the IPv4 header: dropped before any field is read.
  auto shortOne = write({0x45, 0, 0, 20, 0});
  ASSERT_TRUE(shortOne.Ok());
  // A malformed packet is not an error for the batch; it is simply missing from the count.
  EXPECT_EQ(shortOne.Value(), 0u);
  auto v5 = write(std::vector<uint8_t>(40, 0x50));  // into the stack with protocol 0
  ASSERT_TRUE(v5.Ok());
  // The count says only that the stack took the packet: version 5 is not a local destination, so
  // it goes the same way as a packet for a foreign address.
  EXPECT_EQ(v5.Value(), 1u);
  (void)d.Value()->Close();
}

}  // namespace
}  // namespace velkor::transport::wireguard
