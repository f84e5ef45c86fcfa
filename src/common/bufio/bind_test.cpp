/*
 * Checks the stream and packet adapters, then the address-rewriting NAT connections, against
 * scripted fakes. A test fills a fake's input queue, drives the adapter, and compares what comes
 * out and what the fake recorded as written. The fakes keep plain reads and waits in separate
 * counters, which is how a test tells which path a copy loop took. An empty queue answers with
 * ErrEOF, which ends the copy loops. One test uses loopback UDP sockets instead, to run the
 * adapter over a system socket's waiter.
 */
#include "common/bufio/bind.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "common/bufio/copy.h"
#include "common/bufio/copy_packet.h"
#include "common/bufio/nat.h"
#include "common/bufio/read_waiter.h"
#include "common/exceptions/exceptions.h"
#include "common/socket/socket.h"

namespace velkor::common::bufio {
namespace {

using exceptions::ErrEOF;

Socksaddr BindAddr(const char* text) { return metadata::ParseSocksaddr(text); }
std::string Str(io::ConstBytes b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

struct BindDatagram {
  std::string data;
  Socksaddr addr;
  // Compares payload and address together, so one EXPECT_EQ on a vector checks content,
  // destination, order and count.
  bool operator==(const BindDatagram&) const = default;
};

// A packet connection over scripted datagrams that records what is written
// and counts how it was read. Its waiter, when offered, serves the same
// datagrams.
class FakeBindConn : public network::NetPacketConn, public network::PacketReadWaitCreator {
 public:
  network::ReadFromResult ReadFrom(io::Bytes p) override {
    // Counted before the empty check, so the read that reports the end counts too.
    plain_reads++;
    if (in.empty()) return {0, {}, ErrEOF()};
    BindDatagram d = Pop();
    // The copy is not limited by p.size(): a script must use payloads that fit the test's buffer,
    // such as hello in 16 bytes.
    std::memcpy(p.data(), d.data.data(), d.data.size());
    return {d.data.size(), d.addr, Error()};
  }
  io::IoResult WriteTo(io::ConstBytes p, const Socksaddr& addr) override {
    out.push_back({Str(p), addr});
    return {p.size(), Error()};
  }
  Result<Socksaddr> ReadPacket(Buffer& b) override {
    plain_reads++;
    if (in.empty()) return ErrEOF();
    BindDatagram d = Pop();
    std::memcpy(b.Extend(d.data.size()).data(), d.data.data(), d.data.size());
    return d.addr;
  }
  Error WritePacket(BufferPtr b, const Socksaddr& to) override {
    out.push_back({Str(b->Bytes()), to});
    return Error();
  }
  std::shared_ptr<network::PacketReadWaiter> CreatePacketReadWaiter() override {
    if (!has_waiter) return nullptr;
    return std::make_shared<Waiter>(this);
  }
  Error Close() override { return Error(); }
  Socksaddr LocalAddr() const override { return BindAddr("127.0.0.1:1"); }
  Error SetDeadline(MonoTime) override { return Error(); }
  Error SetReadDeadline(MonoTime) override { return Error(); }
  Error SetWriteDeadline(MonoTime) override { return Error(); }

  std::deque<BindDatagram> in;
  std::vector<BindDatagram> out;
  int plain_reads = 0, waits = 0;
  bool has_waiter = true;
  network::ReadWaitOptions options;

 private:
  struct Waiter : network::PacketReadWaiter {
    explicit Waiter(FakeBindConn* c) : conn(c) {}
    bool InitializeReadWaiter(const network::ReadWaitOptions& o) override {
      // Kept on the connection, because WaitReadPacket allocates from these options; a wait
      // without this call uses the defaults.
      conn->options = o;
      return false;
    }
    Result<network::WaitPacket> WaitReadPacket() override {
      conn->waits++;
      if (conn->in.empty()) return ErrEOF();
      BindDatagram d = conn->Pop();
      BufferPtr b = conn->options.NewPacketBuffer();
      std::memcpy(b->Extend(d.data.size()).data(), d.data.data(), d.data.size());
      conn->options.PostReturn(*b);
      return network::WaitPacket{std::move(b), d.addr};
    }
    // Not owned: the fake must outlive the waiter, so each test keeps its own shared_ptr to it
    // until the end of the scope.
    FakeBindConn* conn;
  };
  // Needs a non-empty queue; the callers test for that first and return ErrEOF, since front on an
  // empty deque is undefined.
  BindDatagram Pop() {
    BindDatagram d = in.front();
    in.pop_front();
    return d;
  }
};

// A connected stream with a fixed peer; its waiter serves the same chunks.
class FakeStream : public network::ExtendedConn, public network::ReadWaitCreator {
 public:
  io::IoResult Read(io::Bytes p) override {
    plain_reads++;
    if (in.empty()) return {0, ErrEOF()};
    std::string s = Pop();
    std::memcpy(p.data(), s.data(), s.size());
    return {s.size(), Error()};
  }
  io::IoResult Write(io::ConstBytes p) override {
    out.push_back(Str(p));
    return {p.size(), Error()};
  }
  Error ReadBuffer(Buffer& b) override {
    plain_reads++;
    if (in.empty()) return ErrEOF();
    std::string s = Pop();
    std::memcpy(b.Extend(s.size()).data(), s.data(), s.size());
    return Error();
  }
  Error WriteBuffer(BufferPtr b) override {
    out.push_back(Str(b->Bytes()));
    return Error();
  }
  std::shared_ptr<network::ReadWaiter> CreateReadWaiter() override { return std::make_shared<Waiter>(this); }
  Error Close() override { return Error(); }
  Socksaddr LocalAddr() const override { return BindAddr("127.0.0.1:1"); }
  Socksaddr RemoteAddr() const override { return BindAddr("192.0.2.9:4000"); }
  Error SetDeadline(MonoTime) override { return Error(); }
  Error SetReadDeadline(MonoTime) override { return Error(); }
  Error SetWriteDeadline(MonoTime) override { return Error(); }

  std::deque<std::string> in;
  std::vector<std::string> out;
  int plain_reads = 0, waits = 0;

 private:
  struct Waiter : network::ReadWaiter {
    explicit Waiter(FakeStream* s) : stream(s) {}
    // The options are not stored: the waiter sizes its buffers itself, so headroom cannot be
    // tested through this fake.
    bool InitializeReadWaiter(const network::ReadWaitOptions&) override { return false; }
    Result<BufferPtr> WaitReadBuffer() override {
      stream->waits++;
      if (stream->in.empty()) return ErrEOF();
      std::string s = stream->Pop();
      BufferPtr b = buf::NewSize(s.size() + 1);
      std::memcpy(b->Extend(s.size()).data(), s.data(), s.size());
      return b;
    }
    FakeStream* stream;
  };
  std::string Pop() {
    std::string s = in.front();
    in.pop_front();
    return s;
  }
};

class PacketRecorder : public network::PacketWriter {
 public:
  Error WritePacket(BufferPtr b, const Socksaddr& to) override {
    out.push_back({Str(b->Bytes()), to});
    return Error();
  }
  std::vector<BindDatagram> out;
};

class StreamRecorder : public io::Writer {
 public:
  io::IoResult Write(io::ConstBytes p) override {
    out.push_back(Str(p));
    return {p.size(), Error()};
  }
  std::vector<std::string> out;
};

TEST(BindPacketConn, StreamViewOfOnePeer) {
  auto inner = std::make_shared<FakeBindConn>();
  inner->in.push_back({"hello", BindAddr("198.51.100.1:7")});
  auto bound = NewBindPacketConn(inner, BindAddr("203.0.113.5:53"));
  EXPECT_EQ(bound->RemoteAddr(), BindAddr("203.0.113.5:53"));
  EXPECT_EQ(bound->LocalAddr(), inner->LocalAddr());
  EXPECT_EQ(common::Cast<FakeBindConn>(bound.get()), inner.get()) << "the inner connection is the upstream";
  uint8_t p[16];
  io::IoResult r = bound->Read(p);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(Str({p, r.n}), "hello");
  ASSERT_FALSE(bound->Write(io::AsBytes("query")).err);
  ASSERT_FALSE(bound->WriteTo(io::AsBytes("other"), BindAddr("192.0.2.1:1")).err);
  EXPECT_EQ(inner->out, (std::vector<BindDatagram>{{"query", BindAddr("203.0.113.5:53")}, {"other", BindAddr("192.0.2.1:1")}}));

  inner->has_waiter = false;
  EXPECT_EQ(dynamic_cast<network::ReadWaitCreator*>(bound.get())->CreateReadWaiter(), nullptr);
}

// Takes one datagram through Read and one through ReadBuffer, since each stores the sender in its
// own code. Both replies then go to the second sender, [2001:db8::2]:2000, and the first gets
// none.
TEST(ServerPacketConn, AnswersTheLatestSender) {
  auto inner = std::make_shared<FakeBindConn>();
  inner->in.push_back({"a", BindAddr("198.51.100.1:1000")});
  inner->in.push_back({"b", BindAddr("[2001:db8::2]:2000")});
  auto server = NewServerPacketConn(inner);
  EXPECT_EQ(server->RemoteAddr(), Socksaddr{}) << "no peer before the first read";

  uint8_t p[16];
  ASSERT_FALSE(server->Read(p).err);
  EXPECT_EQ(server->RemoteAddr(), BindAddr("198.51.100.1:1000"));
  BufferPtr b = buf::NewSize(16);
  ASSERT_FALSE(server->ReadBuffer(*b));
  EXPECT_EQ(Str(b->Bytes()), "b");
  EXPECT_EQ(server->RemoteAddr(), BindAddr("[2001:db8::2]:2000"));

  ASSERT_FALSE(server->Write(io::AsBytes("r1")).err);
  ASSERT_FALSE(server->WriteBuffer(buf::As(io::AsBytes("r2"))));
  EXPECT_EQ(inner->out, (std::vector<BindDatagram>{{"r1", BindAddr("[2001:db8::2]:2000")}, {"r2", BindAddr("[2001:db8::2]:2000")}}));

  // A failed read keeps the peer.
  b->Reset();
  EXPECT_TRUE(exceptions::Is(server->ReadBuffer(*b), ErrEOF()));
  EXPECT_EQ(server->RemoteAddr(), BindAddr("[2001:db8::2]:2000"));
}

// The stream carries no addresses, so the adapter supplies the peer's on reads and ignores the one
// given on writes: x and y reach the stream although they name two other destinations.
TEST(UnbindPacketConn, EveryDatagramIsThePeers) {
  auto stream = std::make_shared<FakeStream>();
  stream->in = {"one", "two"};
  auto conn = NewUnbindPacketConn(stream);
  const Socksaddr peer = BindAddr("192.0.2.9:4000");
  uint8_t p[16];
  network::ReadFromResult r = conn->ReadFrom(p);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(Str({p, r.n}), "one");
  EXPECT_EQ(r.addr, peer);
  BufferPtr b = buf::NewSize(16);
  Result<Socksaddr> from = conn->ReadPacket(*b);
  ASSERT_TRUE(from.Ok());
  EXPECT_EQ(*from, peer);
  EXPECT_EQ(Str(b->Bytes()), "two");
  r = conn->ReadFrom(p);
  EXPECT_TRUE(exceptions::Is(r.err, ErrEOF()));
  EXPECT_EQ(r.addr, Socksaddr{}) << "no address with an error";

  ASSERT_FALSE(conn->WriteTo(io::AsBytes("x"), BindAddr("198.51.100.1:1")).err);
  ASSERT_FALSE(conn->WritePacket(buf::As(io::AsBytes("y")), BindAddr("example.com:53")));
  EXPECT_EQ(stream->out, (std::vector<std::string>{"x", "y"}));
}

// The copy loops read all three adapters through their waiters.
TEST(BindPacketConn, CopyLoopsFindTheWaiters) {
  {
    auto inner = std::make_shared<FakeBindConn>();
    inner->in = {{"d1", BindAddr("198.51.100.1:1")}, {"d2", BindAddr("198.51.100.2:2")}};
    auto bound = NewBindPacketConn(inner, BindAddr("198.51.100.1:1"));
    StreamRecorder out;
    // The end of the queue is not an error for this loop: it returns success after d1 and d2.
    CopyResult c = CopyWithIncreateBuffer(&out, bound.get(), kCopyGrowThreshold, kCopyBatchSize);
    EXPECT_FALSE(c.err);
    EXPECT_EQ(out.out, (std::vector<std::string>{"d1", "d2"}));
    EXPECT_GT(inner->waits, 0);
    // Zero plain reads shows that the loop used the waiter from start to end, the final ErrEOF
    // included.
    EXPECT_EQ(inner->plain_reads, 0);
  }
  {
    auto inner = std::make_shared<FakeBindConn>();
    inner->in = {{"d1", BindAddr("198.51.100.1:1")}, {"d2", BindAddr("198.51.100.2:2")}};
    auto server = NewServerPacketConn(inner);
    StreamRecorder out;
    CopyResult c = CopyWithIncreateBuffer(&out, server.get(), kCopyGrowThreshold, kCopyBatchSize);
    EXPECT_FALSE(c.err);
    EXPECT_EQ(out.out, (std::vector<std::string>{"d1", "d2"}));
    EXPECT_EQ(inner->plain_reads, 0);
    EXPECT_EQ(server->RemoteAddr(), BindAddr("198.51.100.2:2")) << "waited reads remember the sender too";
  }
  {
    auto stream = std::make_shared<FakeStream>();
    stream->in = {"s1", "s2"};
    auto conn = NewUnbindPacketConn(stream);
    PacketRecorder out;
    CopyResult c = CopyPacket(&out, conn.get());
    // CopyPacket hands the final ErrEOF to its caller, so the end of the script shows up as an
    // error here.
    EXPECT_TRUE(exceptions::Is(c.err, ErrEOF()));
    EXPECT_EQ(out.out, (std::vector<BindDatagram>{{"s1", BindAddr("192.0.2.9:4000")}, {"s2", BindAddr("192.0.2.9:4000")}}));
    EXPECT_GT(stream->waits, 0);
    EXPECT_EQ(stream->plain_reads, 0);
  }
}


// Over a system UDP socket the waiter reads the socket directly.
TEST(BindPacketConn, SocketWaiterThroughTheAdapter) {
  auto server = socket::ListenUDP(socket::Address::Loopback4());
  auto client = socket::ListenUDP(socket::Address::Loopback4());
  ASSERT_TRUE(server.Ok() && client.Ok());
  // Bound to the client's own address, so the Write below reaches the client without naming it.
  auto bound = NewBindPacketConn(*server, (*client)->LocalAddr());
  auto waiter = CreateReadWaiter(bound.get());
  ASSERT_NE(waiter, nullptr);
  network::ReadWaitOptions options;
  // Eight bytes are to stay free in front of the payload; Start() returning 8 further down shows
  // that the option passed through the adapter to the socket's waiter.
  options.FrontHeadroom = 8;
  ASSERT_FALSE(waiter->InitializeReadWaiter(options));
  // Sent before the wait, so one thread can play both ends without blocking on a datagram it has
  // yet to send.
  ASSERT_FALSE((*client)->WriteToAddress(io::AsBytes("ping"), (*server)->LocalAddress()).err);
  Result<BufferPtr> b = waiter->WaitReadBuffer();
  ASSERT_TRUE(b.Ok()) << b.Err().Text();
  EXPECT_EQ(Str((*b)->Bytes()), "ping");
  EXPECT_EQ((*b)->Start(), 8u);
  ASSERT_FALSE(bound->Write(io::AsBytes("pong")).err);
  uint8_t raw[8];
  io::IoResult r = (*client)->Read(raw);
  EXPECT_EQ(Str({raw, r.n}), "pong");
}

// Rewriting of the three NAT forms; each case runs through both the byte
// and the buffer operations.
TEST(NATPacketConn, RewritingTable) {
  // kUni rewrites written addresses only, kBi works in both directions by IP with the port kept,
  // and kDst in both directions on an exact match of IP and port.
  enum Form { kUni, kBi, kDst };
  struct Case {
    Form form;
    bool write;  // else a read of a datagram from `in`
    // For a write, the address the caller passes to the NAT connection; for a read, the sender
    // reported by the inner one.
    const char* in;
    // For a write, the address the inner connection must receive; for a read, the sender the NAT
    // connection must report.
    const char* want;
  };
  const Case cases[] = {
      {kBi, true, "203.0.113.5:500", "10.0.0.1:500"},
      {kBi, false, "10.0.0.1:600", "203.0.113.5:600"},
      {kBi, false, "198.51.100.7:600", "198.51.100.7:600"},
      {kBi, true, "198.51.100.7:1", "198.51.100.7:1"},
      {kUni, true, "203.0.113.5:500", "10.0.0.1:500"},
      {kUni, false, "10.0.0.1:600", "10.0.0.1:600"},
      {kDst, true, "203.0.113.5:53", "10.0.0.1:5353"},
      {kDst, true, "203.0.113.5:54", "203.0.113.5:54"},
      {kDst, false, "10.0.0.1:5353", "203.0.113.5:53"},
      {kDst, false, "10.0.0.1:5354", "10.0.0.1:5354"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.write ? "write to " : "read from ") + c.in + " form " + std::to_string(c.form));
    // A fresh fake per row, so that out holds this row's two writes and nothing else.
    auto inner = std::make_shared<FakeBindConn>();
    std::shared_ptr<NATPacketConn> nat;
    if (c.form == kDst) {
      nat = NewDestinationNATPacketConn(inner, BindAddr("10.0.0.1:5353"), BindAddr("203.0.113.5:53"));
    } else if (c.form == kBi) {
      // Port 9 appears in no row, so a port taken from the setup instead of the caller would fail
      // the comparison.
      nat = NewNATPacketConn(inner, BindAddr("10.0.0.1:9"), BindAddr("203.0.113.5:9"));
    } else {
      nat = NewUnidirectionalNATPacketConn(inner, BindAddr("10.0.0.1:9"), BindAddr("203.0.113.5:9"));
    }
    if (c.write) {
      ASSERT_FALSE(nat->WriteTo(io::AsBytes("a"), BindAddr(c.in)).err);
      ASSERT_FALSE(nat->WritePacket(buf::As(io::AsBytes("b")), BindAddr(c.in)));
      EXPECT_EQ(inner->out, (std::vector<BindDatagram>{{"a", BindAddr(c.want)}, {"b", BindAddr(c.want)}}));
    } else {
      // The same datagram twice: ReadFrom takes the first and ReadPacket the second, and both must
      // report the same sender.
      inner->in = {{"a", BindAddr(c.in)}, {"b", BindAddr(c.in)}};
      uint8_t p[8];
      network::ReadFromResult r = nat->ReadFrom(p);
      ASSERT_FALSE(r.err);
      EXPECT_EQ(r.addr, BindAddr(c.want));
      BufferPtr b = buf::NewSize(8);
      Result<Socksaddr> from = nat->ReadPacket(*b);
      ASSERT_TRUE(from.Ok());
      EXPECT_EQ(*from, BindAddr(c.want));
    }
  }
}

TEST(NATPacketConn, BidirectionalWaiterRewritesButIsNoCreator) {
  auto inner = std::make_shared<FakeBindConn>();
  inner->in = {{"a", BindAddr("10.0.0.1:600")}, {"b", BindAddr("10.0.0.1:601")}};
  auto nat = std::dynamic_pointer_cast<BidirectionalNATPacketConn>(
      NewNATPacketConn(inner, BindAddr("10.0.0.1:0"), BindAddr("203.0.113.5:0")));
  ASSERT_NE(nat, nullptr);
  EXPECT_EQ(CreatePacketReadWaiter(nat.get()), nullptr) << "copy loops read this form with ReadPacket";
  auto waiter = nat->CreatePacketReadWaiter();
  ASSERT_NE(waiter, nullptr);
  EXPECT_FALSE(waiter->InitializeReadWaiter({}));
  Result<network::WaitPacket> p = waiter->WaitReadPacket();
  ASSERT_TRUE(p.Ok());
  EXPECT_EQ(p->source, BindAddr("203.0.113.5:600"));

  PacketRecorder out;
  EXPECT_TRUE(exceptions::Is(CopyPacket(&out, nat.get()).err, ErrEOF()));
  EXPECT_EQ(out.out, (std::vector<BindDatagram>{{"b", BindAddr("203.0.113.5:601")}}));
  // One plain read for b and one for ErrEOF; the datagram a went through the waiter and is not
  // counted.
  EXPECT_EQ(inner->plain_reads, 2);
}

// Starts with a destination known only by name and then gives it an IP. The port depends on the
// form: the destination form, which matches ports, keeps 3074, while the address-only form reports
// port 0. In both, the name is gone afterwards.
TEST(NATPacketConn, UpdateDestinationReplacesADomain) {
  auto inner = std::make_shared<FakeBindConn>();
  Socksaddr named;
  named.Fqdn = "game.example";
  named.Port = 3074;
  for (bool full : {false, true}) {
    auto nat = full ? NewDestinationNATPacketConn(inner, BindAddr("10.0.0.1:3074"), named)
                    : NewNATPacketConn(inner, BindAddr("10.0.0.1:3074"), named);
    auto* base = dynamic_cast<NATPacketConnBase*>(nat.get());
    ASSERT_NE(base, nullptr);
    nat->UpdateDestination(netip::Addr::V4(203, 0, 113, 5));
    EXPECT_EQ(base->Destination(), (Socksaddr{netip::Addr::V4(203, 0, 113, 5), uint16_t(full ? 3074 : 0), ""}));
    EXPECT_EQ(nat->RemoteAddr(), (Socksaddr{netip::Addr::V4(203, 0, 113, 5), uint16_t(full ? 3074 : 0), ""}));
    EXPECT_EQ(common::Cast<FakeBindConn>(nat.get()), inner.get());
  }
}

}  // namespace
}  // namespace velkor::common::bufio
