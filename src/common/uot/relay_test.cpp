// Datagrams from a real UDP client travel through the NAT table, over UDP
// over a loopback TCP stream, to a UDP echo peer (socat, or a plain socket for
// the empty datagram socat cannot carry), and back, byte for byte.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/exceptions/exceptions.h"
#include "common/socket/socket.h"
#include "common/udpnat2/service.h"
#include "common/uot/uot.h"

namespace velkor::common::uot {
namespace {

using socket::Address;

Socksaddr ToSocks(const Address& a) {
  auto ip = a.IPBytes();
  return metadata::SocksaddrFrom(
      netip::Addr::FromSlice({reinterpret_cast<const uint8_t*>(ip.data()), ip.size()}), a.Port());
}

// The address goes through its text form, so s must hold an IP; a domain has no text to parse.
// Value() is taken unchecked because the frames in this test carry loopback addresses.
Address ToAddress(const Socksaddr& s) { return Address::Parse(s.Addr.String(), s.Port).Value(); }

// Replies from the relay go back to the client through the inbound socket.
struct InboundWriter : network::PacketWriter {
  std::shared_ptr<socket::UDPConn> inbound;
  Address client;
  // The address passed in is ignored: the test has one client, fixed when its flow was accepted.
  Error WritePacket(BufferPtr buffer, const Socksaddr&) override {
    return inbound->WriteToAddress(buffer->Bytes(), client).err;
  }
};

// Dials the test's UDP-over-stream server whatever the magic name.
struct LoopbackDialer : network::Dialer {
  Address server;
  // Atomic because the dial runs off the test thread, set going by the feeder, while the test
  // thread reads the count at the end.
  std::atomic<int> dials{0};
  Result<std::shared_ptr<network::Conn>> DialContext(const runtime::Context&, std::string_view network,
                                                     const Socksaddr& destination) override {
    // The client is built with kVersion, for which RequestDestination gives the current marker
    // rather than the legacy one.
    EXPECT_EQ(destination.Fqdn, kMagicAddress);
    dials++;
    auto c = socket::DialTCP(server);
    if (!c.Ok()) return c.Err();
    return std::shared_ptr<network::Conn>(std::move(c).Value());
  }
  // The UoT client opens a stream through DialContext even for its own ListenPacket, so the path
  // under test does not come here.
  Result<std::shared_ptr<network::DatagramConn>> ListenPacket(const runtime::Context&, const Socksaddr&) override {
    return exceptions::New("not here");
  }
};

// Each flow gets its own stream; two loops copy the directions.
struct FlowRelay : network::UDPConnectionHandlerEx {
  Client client;
  std::mutex mu;
  std::vector<std::thread> loops;
  std::vector<std::shared_ptr<Conn>> streams;
  void NewPacketConnectionEx(const runtime::Context& ctx, std::shared_ptr<network::PacketConn> packet_conn,
                             const Socksaddr& source, const Socksaddr& destination, network::CloseHandler) override {
    auto flow = std::dynamic_pointer_cast<udpnat2::Conn>(packet_conn);
    ASSERT_NE(flow, nullptr);
    // This is the non-connect mode, so each frame carries its own address. Nothing is on the wire
    // when the call returns: the request leaves together with the first frame.
    auto uot = client.ListenPacket(ctx, destination);
    ASSERT_TRUE(uot.Ok()) << uot.Err().Text();
    auto conn = uot.Value();
    std::lock_guard lock(mu);
    streams.push_back(conn);
    loops.emplace_back([flow, conn] {
      for (;;) {
        auto p = flow->WaitReadPacket();
        if (!p.Ok()) return;
        // The address that came with the packet from the table becomes the frame's destination,
        // and the far side sends to it. A failed read or write ends the loop.
        if (conn->WritePacket(std::move(p.Value().buffer), p.Value().source)) return;
      }
    });
    // source is a reference parameter, but the capture copies the address, since the loop outlives
    // this call.
    loops.emplace_back([flow, conn, source] {
      for (;;) {
        auto p = conn->WaitReadPacket();
        if (!p.Ok()) return;
        if (flow->WritePacket(std::move(p.Value().buffer), source)) return;
      }
    });
  }
};

// The far side: accepts one stream per flow, forwards its frames as UDP and
// frames the replies with their sender.
struct UoTServer {
  std::shared_ptr<socket::TCPListener> listener = socket::ListenTCP(Address::Loopback4(0)).Value();
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<socket::UDPConn>> udps;
  std::vector<std::shared_ptr<socket::StreamConn>> conns;
  std::mutex mu;
  // Declared last on purpose: members are initialised in order, so the listener, the vectors and
  // the mutex exist before this thread touches them.
  std::thread acceptor{[this] {
    for (;;) {
      auto c = listener->Accept();
      if (!c.Ok()) return;
      std::shared_ptr<network::Conn> stream = c.Value();
      // Blocks until the client's first datagram, because the lazy client sends its request header
      // along with that frame.
      auto req = ReadRequest(*stream);
      ASSERT_TRUE(req.Ok());
      auto conn = NewConn(stream, req.Value());
      // A separate UDP socket per stream means that whatever arrives on it belongs to that flow.
      auto udp = socket::ListenUDP(Address::Loopback4(0)).Value();
      std::lock_guard lock(mu);
      conns.push_back(c.Value());
      udps.push_back(udp);
      threads.emplace_back([conn, udp] {
        for (;;) {
          auto p = conn->WaitReadPacket();
          if (!p.Ok()) return;
          // On this side the field called source holds the address the client put in the frame,
          // which is where the datagram has to go.
          if (udp->WriteToAddress(p.Value().buffer->Bytes(), ToAddress(p.Value().source)).err) return;
        }
      });
      threads.emplace_back([conn, udp] {
        std::vector<uint8_t> b(65536);
        for (;;) {
          Address from;
          auto r = udp->ReadFromAddress(b, &from);
          if (r.err) return;
          // Unmapping turns an IPv4 address in its IPv6-mapped form back into plain IPv4, so the
          // frame carries the IPv4 family byte.
          if (conn->WriteTo(io::ConstBytes{b.data(), r.n}, ToSocks(from.Unmapped())).err) return;
        }
      });
    }
  }};
  // The order matters. Closing the listener ends Accept, and once the acceptor is joined no
  // further thread can be added. Closing the streams and sockets then ends the blocked reads,
  // without which the last joins would hang.
  ~UoTServer() {
    (void)listener->Close();
    acceptor.join();
    {
      std::lock_guard lock(mu);
      for (auto& c : conns) (void)c->Close();
      for (auto& u : udps) (void)u->Close();
    }
    for (auto& t : threads) t.join();
  }
};

// A plain echo socket for what socat cannot carry.
struct SocketEcho {
  std::shared_ptr<socket::UDPConn> udp = socket::ListenUDP(Address::Loopback4(0)).Value();
  std::thread loop{[this] {
    std::vector<uint8_t> b(65536);
    for (;;) {
      Address from;
      auto r = udp->ReadFromAddress(b, &from);
      // An empty datagram comes back as zero bytes without an error, so it is echoed instead of
      // ending the loop.
      if (r.err) return;
      (void)udp->WriteToAddress(io::ConstBytes{b.data(), r.n}, from);
    }
  }};
  ~SocketEcho() {
    (void)udp->Close();
    loop.join();
  }
};

struct SocatEcho {
  pid_t pid = -1;
  uint16_t port = 0;
  SocatEcho() {
    {
      // Binding port 0 makes the kernel pick a free port; the probe is closed so that socat can
      // bind the same number.
      auto probe = socket::ListenUDP(Address::Loopback4(0)).Value();
      port = probe->LocalAddress().Port();
      (void)probe->Close();
    }
    pid = fork();
    if (pid == 0) {
      // Its own process group, so its per-datagram children end with it, and
      // no inherited output pipe keeps the test runner waiting.
      setpgid(0, 0);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 1);
      dup2(null, 2);
      std::string listen = "UDP4-RECVFROM:" + std::to_string(port) + ",bind=127.0.0.1,fork";
      execlp("socat", "socat", "-T", "5", "-b", "65536", listen.c_str(), "PIPE", static_cast<char*>(nullptr));
      // Reached if exec fails. _exit skips the exit handlers and stream flushing inherited from
      // the test process.
      _exit(127);
    }
    // Set in the parent as well as in the child, so the group exists for the destructor's kill
    // whichever of the two runs first.
    if (pid > 0) setpgid(pid, pid);
  }
  ~SocatEcho() {
    // The guard also covers a failed fork: with pid -1, kill(-pid) would signal process 1.
    if (pid > 0) {
      kill(-pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  // With seed 1 the bytes start 17, 148, 23 (279 & 0xFF). Each datagram gets another seed, so a
  // stale reply of equal length would not match.
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 131 + seed * 17) & 0xFF);
  return s;
}

void Relay(const Address& echo, const std::vector<size_t>& sizes, bool wait_ready) {
  UoTServer server;
  auto dialer = std::make_shared<LoopbackDialer>();
  dialer->server = server.listener->LocalAddress();
  auto relay = std::make_shared<FlowRelay>();
  relay->client = Client{dialer, kVersion};

  auto inbound = socket::ListenUDP(Address::Loopback4(0)).Value();
  udpnat2::Service nat(
      relay,
      [&](const Socksaddr& src, const Socksaddr&, const std::any&) {
        auto w = std::make_shared<InboundWriter>();
        w->inbound = inbound;
        w->client = ToAddress(src);
        udpnat2::Prepared p;
        p.accept = true;
        p.writer = w;
        return p;
      },
      runtime::seconds(60), false);
  std::thread feeder([&] {
    std::vector<uint8_t> b(65536);
    for (;;) {
      Address from;
      auto r = inbound->ReadFromAddress(b, &from);
      if (r.err) return;
      io::ConstBytes part{b.data(), r.n};
      // Every datagram is given the echo peer as its destination, since the client's plain UDP
      // carries no target of its own.
      nat.NewPacket({&part, 1}, ToSocks(from), ToSocks(echo));
    }
  });

  auto client = socket::ListenUDP(Address::Loopback4(0)).Value();
  std::vector<uint8_t> got(65536);
  auto receive = [&](runtime::Duration wait) -> Result<std::string> {
    (void)client->SetReadDeadline(runtime::SystemClock().Now() + wait);
    Address from;
    auto r = client->ReadFromAddress(got, &from);
    if (r.err) return r.err;
    return std::string(got.begin(), got.begin() + r.n);
  };
  if (wait_ready) {
    // socat starts in the background: poke until it answers (bounded).
    bool ready = false;
    // At most 50 waits of 100 ms, about 5 seconds. The pokes take the full path, so they already
    // open the flow and stream that the measured datagrams reuse.
    for (int i = 0; i < 50 && !ready; i++) {
      (void)client->WriteToAddress(io::AsBytes(std::string("ping")), inbound->LocalAddress());
      ready = receive(runtime::milliseconds(100)).Ok();
    }
    ASSERT_TRUE(ready) << "echo peer did not answer";
    // Drains the answers to earlier pokes until 50 ms pass without one.
    while (receive(runtime::milliseconds(50)).Ok()) {
    }
  }
  int seed = 0;
  for (size_t size : sizes) {
    std::string p = Pattern(size, ++seed);
    ASSERT_FALSE(client->WriteToAddress(io::AsBytes(p), inbound->LocalAddress()).err);
    auto back = receive(runtime::seconds(5));
    // A readiness poke answered after its wait ran out arrives first on a
    // loaded host; there are at most 50 of them.
    for (int late = 0; late < 50 && back.Ok() && back.Value() == "ping"; late++) {
      back = receive(runtime::seconds(5));
    }
    ASSERT_TRUE(back.Ok()) << size << ": " << back.Err().Text();
    EXPECT_EQ(back.Value().size(), size);
    // Compared inside EXPECT_TRUE so that a mismatch prints the size and not thousands of raw
    // bytes.
    EXPECT_TRUE(back.Value() == p) << size;
  }
  EXPECT_EQ(dialer->dials.load(), 1);  // one flow, one stream

  (void)inbound->Close();
  // The closed inbound socket ends the feeder's read. Joining it before the purge means no late
  // datagram can open a new flow.
  feeder.join();
  // Ending the flows stops the loops that wait on them; closing the streams below stops the loops
  // that wait for replies. Both are needed before the joins.
  nat.Purge();
  {
    std::lock_guard lock(relay->mu);
    for (auto& s : relay->streams) (void)s->Close();
  }
  for (auto& t : relay->loops) t.join();
}

// socat starts in the background, so this run waits for readiness first.
TEST(UoTRelay, DatagramsCrossTheTableAndTheStreamToSocat) {
  if (system("command -v socat >/dev/null 2>&1") != 0) GTEST_SKIP() << "socat missing";
  SocatEcho echo;
  Relay(Address::Loopback4(echo.port), {1472, 16384, 20000}, true);
}

// The echo socket is bound before Relay starts, so datagrams queue in the kernel and no readiness
// wait is needed.
TEST(UoTRelay, EmptyAndLargeDatagramsCrossToAPlainSocket) {
  SocketEcho echo;
  Relay(echo.udp->LocalAddress(), {0, 1472, 16384, 20000}, false);
}

}  // namespace
}  // namespace velkor::common::uot
