/*
 * Checks that the stream and packet wrappers pass on bytes, addresses, errors and closes in the
 * right order and without loss. Scripted fakes stand in for the wrapped side where a test needs
 * exact read results or wants to see what was written; real socket pairs serve where half-close or
 * gathered sends matter. The packet fake also notes where each written buffer starts, which tells
 * a datagram sent in place from one copied behind headroom. Cached data is expected before live
 * data throughout.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/bufio/cached.h"
#include "common/bufio/copy_packet.h"
#include "common/bufio/counter.h"
#include "common/bufio/extended.h"
#include "common/bufio/vectorised.h"
#include "common/exceptions/exceptions.h"
#include "common/socket/socket.h"

namespace velkor::common::bufio {
namespace {

using exceptions::ErrEOF;
using exceptions::ErrShortBuffer;
using exceptions::Is;

std::string Str(const network::Buffer& b) { return {reinterpret_cast<const char*>(b.Bytes().data()), b.Len()}; }

// Hands out scripted read results.
class ScriptReader : public io::Reader {
 public:
  // One read's outcome: data and err are returned together, so a step can deliver bytes along with
  // the end of the stream.
  struct Step {
    std::string data;
    Error err;
  };
  explicit ScriptReader(std::vector<Step> steps) : steps_(std::move(steps)) {}
  io::IoResult Read(io::Bytes p) override {
    // A spent script keeps answering with the end of the stream, so a test need not script it.
    if (next_ >= steps_.size()) return {0, ErrEOF()};
    const Step& s = steps_[next_++];
    // Steps are not split: the caller's range must be at least as long as the step's data.
    std::memcpy(p.data(), s.data.data(), s.data.size());
    return {s.data.size(), s.err};
  }

 private:
  std::vector<Step> steps_;
  size_t next_ = 0;
};

class Recorder : public io::Writer {
 public:
  io::IoResult Write(io::ConstBytes p) override {
    // A failing write leaves no record, so writes holds just what was accepted.
    if (fail) return {0, exceptions::ErrClosedPipe()};
    writes.emplace_back(reinterpret_cast<const char*>(p.data()), p.size());
    return {p.size(), Error()};
  }
  std::vector<std::string> writes;
  bool fail = false;
};

// A packet connection over a list of datagrams; records what is written.
class FakePacketConn : public network::PacketConn {
 public:
  struct Datagram {
    std::string data;
    metadata::Socksaddr from;
  };
  Result<metadata::Socksaddr> ReadPacket(network::Buffer& b) override {
    // An empty queue reads as a closed connection; this is what ends the copy loop in the
    // CopyPacket test.
    if (in.empty()) return exceptions::ErrNetClosed();
    Datagram d = in.front();
    // The room must cover the header as well as the data. The check comes before the erase, so a
    // refused datagram stays queued for the next read.
    if (b.FreeLen() < d.data.size() + strip) return ErrShortBuffer();
    in.erase(in.begin());
    std::string wire = std::string(strip, 'H') + d.data;
    // With strip 3 and "payload", 10 bytes are written and Advance then drops 3, leaving 7 bytes
    // that begin 3 further into the buffer. A reader that assumes the data starts where its own
    // range starts would get this wrong.
    std::memcpy(b.Extend(wire.size()).data(), wire.data(), wire.size());
    b.Advance(strip);  // a header stripped in place
    return d.from;
  }
  Error WritePacket(network::BufferPtr b, const metadata::Socksaddr& to) override {
    if (fail_writes) return exceptions::ErrClosedPipe();
    out.push_back({Str(*b), to});
    // The offset shows which buffer arrived: 0 for the caller's bytes wrapped as they are, 8 for a
    // copy behind HeadroomWriter's front room.
    starts.push_back(b->Start());
    return Error();
  }
  Error Close() override { return Error(); }
  metadata::Socksaddr LocalAddr() const override { return {}; }
  Error SetDeadline(network::MonoTime) override { return Error(); }
  Error SetReadDeadline(network::MonoTime) override { return Error(); }
  Error SetWriteDeadline(network::MonoTime) override { return Error(); }

  std::vector<Datagram> in, out;
  std::vector<size_t> starts;
  size_t strip = 0;
  bool fail_writes = false;
};

// A writer that needs room for its framing.
class HeadroomWriter : public FakePacketConn, public network::WithFrontHeadroom, public network::WithRearHeadroom {
 public:
  int FrontHeadroom() const override { return 8; }
  int RearHeadroom() const override { return 4; }
};

metadata::Socksaddr Addr(const char* text) { return metadata::ParseSocksaddr(text); }

TEST(ExtendedReader, BytesWithEndOfStreamComeFirst) {
  auto r = std::make_shared<ScriptReader>(std::vector<ScriptReader::Step>{{"hello", ErrEOF()}});
  ExtendedReaderWrapper w(r);
  network::BufferPtr b = buf::NewSize(64);
  // The script gives the 5 bytes and the end in one result; the wrapper must report success here,
  // or a caller that stops on an error would lose "hello".
  EXPECT_FALSE(w.ReadBuffer(*b));
  EXPECT_EQ(Str(*b), "hello");
  b->Reset();
  EXPECT_TRUE(Is(w.ReadBuffer(*b), ErrEOF()));
  EXPECT_EQ(b->Len(), 0u);
}

TEST(ExtendedConn, LiftsOnlyWhatIsPlain) {
  auto p = socket::StreamPair();
  ASSERT_TRUE(p.Ok());
  auto lifted = NewExtendedConn(p->first);
  // Both sides are cast to the same base so that the pointers compare as objects; a difference
  // proves that the plain socket was wrapped.
  EXPECT_NE(static_cast<network::Conn*>(lifted.get()), static_cast<network::Conn*>(p->first.get()));
  EXPECT_EQ(NewExtendedConn(lifted), lifted) << "already extended: the very value";
  // Half-close is found through the wrapper.
  EXPECT_EQ(common::Cast<network::WriteCloser>(lifted.get()), static_cast<network::WriteCloser*>(p->first.get()));
  ASSERT_FALSE(lifted->WriteBuffer(buf::As(io::AsBytes("via buffer"))));
  uint8_t buf[32];
  io::IoResult r = p->second->Read(buf);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "via buffer");
}

TEST(ExtendedUDPConn, UnmapsSendersAndRefusesDomains) {
  // Listening on the IPv6 wildcard lets an IPv4 client reach this socket, and its address then
  // arrives in IPv6-mapped form. Port 0 lets the system choose a free port, which the client reads
  // back below.
  auto server = socket::ListenUDP(*socket::Address::Parse("::", 0));
  auto client = socket::ListenUDP(socket::Address::Loopback4());
  ASSERT_TRUE(server.Ok() && client.Ok());
  auto conn = NewPacketConn(*server);
  ASSERT_NE(dynamic_cast<ExtendedUDPConn*>(conn.get()), nullptr) << "the UDP socket is always wrapped";
  ASSERT_FALSE(
      (*client)->WriteToAddress(io::AsBytes("dns"), socket::Address::Loopback4((*server)->LocalAddress().Port())).err);
  network::BufferPtr b = buf::NewSize(64);
  Result<metadata::Socksaddr> from = conn->ReadPacket(*b);
  ASSERT_TRUE(from.Ok()) << from.Err().String();
  EXPECT_TRUE(from->IsIPv4()) << from->String();
  // The unmapped address must equal the client's own, since it is also used for the reply further
  // down.
  EXPECT_EQ(*from, (*client)->LocalAddr());
  EXPECT_EQ(Str(*b), "dns");

  // A domain name or no address is an error, never a send to 0.0.0.0.
  EXPECT_TRUE(conn->WritePacket(buf::As(io::AsBytes("x")), Addr("example.com:53")));
  EXPECT_TRUE(conn->WritePacket(buf::As(io::AsBytes("x")), metadata::Socksaddr{}));
  ASSERT_FALSE(conn->WritePacket(buf::As(io::AsBytes("back")), *from));
  uint8_t raw[16];
  io::IoResult r = (*client)->Read(raw);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(raw), r.n), "back");
}

TEST(FallbackPacket, ReadMovesStrippedHeaderAndWriteHonoursHeadroom) {
  auto inner = std::make_shared<HeadroomWriter>();
  // The inner connection leaves the data 3 bytes into the buffer, while ReadFrom must deliver it
  // at the start of the caller's range.
  inner->strip = 3;
  inner->in.push_back({"payload", Addr("1.2.3.4:5")});
  auto net = NewNetPacketConn(inner);
  uint8_t caller[32];
  network::ReadFromResult r = net->ReadFrom(caller);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.n, 7u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(caller), r.n), "payload");
  EXPECT_EQ(r.addr, Addr("1.2.3.4:5"));

  io::IoResult w = net->WriteTo(io::AsBytes("abc"), Addr("5.6.7.8:9"));
  ASSERT_FALSE(w.err);
  // The count covers the caller's 3 bytes only, not the headroom placed around them.
  EXPECT_EQ(w.n, 3u);
  EXPECT_EQ(inner->out.back().data, "abc");
  EXPECT_EQ(inner->starts.back(), 8u) << "copied behind the writer's front headroom";

  auto plain = std::make_shared<FakePacketConn>();
  FallbackPacketWriter fw(plain);
  ASSERT_FALSE(fw.WriteTo(io::AsBytes("own"), Addr("5.6.7.8:9")).err);
  EXPECT_EQ(plain->starts.back(), 0u) << "no headroom: the caller's own bytes";
  plain->fail_writes = true;
  w = fw.WriteTo(io::AsBytes("lost"), Addr("5.6.7.8:9"));
  EXPECT_TRUE(w.err);
  EXPECT_EQ(w.n, 0u) << "never a partial count";
}

TEST(ReadOnlyConn, WritesFailAndCloseLeavesTheReader) {
  auto r = std::make_shared<ScriptReader>(std::vector<ScriptReader::Step>{{"peek", Error()}});
  ReadOnlyConn c(r);
  // Even an empty write is refused, so a caller cannot take a write of nothing as a sign that the
  // connection accepts data.
  EXPECT_TRUE(c.Write({}).err.SameAs(exceptions::ErrClosedPipe()));
  EXPECT_EQ(c.Write(io::AsBytes("x")).n, 0u);
  EXPECT_FALSE(c.Close());
  uint8_t buf[8];
  // The script's only step is still there after Close: 4 bytes, the length of "peek".
  EXPECT_EQ(c.Read(buf).n, 4u);
}

TEST(CachedConn, ServesCacheInPiecesThenTheConnection) {
  auto p = socket::StreamPair();
  ASSERT_TRUE(p.Ok());
  ASSERT_FALSE(p->first->Write(io::AsBytes("conn")).err);
  CachedConn c(p->second, buf::As(io::AsBytes("0123456789")));
  uint8_t buf[4];
  std::vector<std::string> got;
  // Ten cached bytes read 4 at a time come as 4, 4 and 2. The third read is short although "conn"
  // is already waiting, because one read does not mix cache and connection.
  for (int i = 0; i < 3; i++) {
    io::IoResult r = c.Read(buf);
    got.emplace_back(reinterpret_cast<char*>(buf), r.n);
    EXPECT_FALSE(c.ReaderReplaceable()) << "released only on the read after the one that emptied it";
  }
  EXPECT_EQ(got, (std::vector<std::string>{"0123", "4567", "89"}));
  io::IoResult r = c.Read(buf);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "conn");
  EXPECT_TRUE(c.ReaderReplaceable());
}

TEST(CachedConn, ReadCachedOnceAndWriteToSums) {
  auto p = socket::StreamPair();
  ASSERT_TRUE(p.Ok());
  CachedConn c(p->second, buf::As(io::AsBytes("cached")));
  network::BufferPtr b = c.ReadCached();
  ASSERT_TRUE(b);
  EXPECT_EQ(Str(*b), "cached");
  // ReadCached hands the buffer over, so a second call finds nothing and the wrapper can be
  // bypassed at once, without the extra read that Read needs.
  EXPECT_FALSE(c.ReadCached());
  EXPECT_TRUE(c.ReaderReplaceable());

  CachedConn c2(p->second, buf::As(io::AsBytes("first ")));
  ASSERT_FALSE(p->first->Write(io::AsBytes("then")).err);
  // WriteTo runs until the end of the stream; without this half-close it would wait for more bytes
  // after "then".
  ASSERT_FALSE(p->first->CloseWrite());
  Recorder out;
  io::IoResult r = c2.WriteTo(out);
  ASSERT_FALSE(r.err);
  // 6 cached bytes and 4 live ones; the test joins the recorded writes because their number is not
  // part of the contract.
  EXPECT_EQ(r.n, 10u);
  std::string all;
  for (auto& w : out.writes) all += w;
  EXPECT_EQ(all, "first then");
  EXPECT_FALSE(c2.Close());
  // Unlike ReadOnlyConn, closing this wrapper closes the connection beneath it.
  EXPECT_TRUE(p->second->Closed());
}

TEST(CachedPacketConn, CachedDatagramFirstAndNeverCut) {
  auto inner = std::make_shared<FakePacketConn>();
  inner->in.push_back({"live", Addr("9.9.9.9:9")});
  CachedPacketConn c(inner, buf::As(io::AsBytes("sniffed")), Addr("1.1.1.1:53"));
  // Four bytes of room against a 7-byte datagram: cutting it would lose its tail for good, so the
  // read has to fail and succeed later with a larger buffer.
  network::BufferPtr small = buf::NewSize(4);
  EXPECT_TRUE(Is(c.ReadPacket(*small).Err(), ErrShortBuffer())) << "too little room: refused, cache kept";
  network::BufferPtr b = buf::NewSize(64);
  auto from = c.ReadPacket(*b);
  ASSERT_TRUE(from.Ok());
  EXPECT_EQ(*from, Addr("1.1.1.1:53"));
  EXPECT_EQ(Str(*b), "sniffed");
  b->Reset();
  from = c.ReadPacket(*b);
  EXPECT_EQ(*from, Addr("9.9.9.9:9"));

  // With no cached buffer the record still carries the destination, so callers must check Buffer
  // before using it.
  CachedPacketConn empty(inner, nullptr, Addr("2.2.2.2:2"));
  network::PacketBufferPtr rec = empty.ReadCachedPacket();
  EXPECT_FALSE(rec->Buffer);
  EXPECT_EQ(rec->Destination, Addr("2.2.2.2:2"));
}

TEST(CopyPacket, CachesOutsideInThenLiveWithHeadroom) {
  auto inner = std::make_shared<FakePacketConn>();
  inner->in.push_back({"", Addr("3.3.3.3:3")});
  inner->in.push_back({"live", Addr("3.3.3.3:3")});
  // c1 sits directly over the live connection and c2 over c1, so the outer cache's "first" must
  // leave before "second", and both before the two queued datagrams.
  auto c1 = std::make_shared<CachedPacketConn>(inner, buf::As(io::AsBytes("second")), Addr("2.2.2.2:2"));
  network::BufferPtr roomy = buf::NewSize(64);
  // Starting at 16 leaves more than the 8 bytes wanted in front, and 43 of the 64 stay free
  // behind, against 4 wanted. This datagram can therefore go out without a copy.
  roomy->Resize(16, 0);
  std::memcpy(roomy->Extend(5).data(), "first", 5);
  auto c2 = std::make_shared<CachedPacketConn>(c1, std::move(roomy), Addr("1.1.1.1:1"));
  int64_t counted = 0;
  CounterPacketConn counter(c2, {[&](int64_t n) { counted += n; }}, {});
  HeadroomWriter dest;
  CopyResult r = CopyPacket(&dest, &counter);
  EXPECT_TRUE(Is(r.err, exceptions::ErrNetClosed())) << "a read error ends the copy unchanged";
  ASSERT_EQ(dest.out.size(), 4u);
  EXPECT_EQ(dest.out[0].data, "first");
  EXPECT_EQ(dest.out[0].from, Addr("1.1.1.1:1"));
  EXPECT_EQ(dest.starts[0], 16u) << "already had the room: written in place";
  EXPECT_EQ(dest.out[1].data, "second");
  EXPECT_EQ(dest.starts[1], 8u) << "copied behind the destination's headroom";
  EXPECT_EQ(dest.out[2].data, "") << "a datagram of length 0 is written";
  EXPECT_EQ(dest.out[3].from, Addr("3.3.3.3:3"));
  // 5 + 6 + 0 + 4 bytes. The counter is outermost and must reach the same sum, cached datagrams
  // included and none counted twice.
  EXPECT_EQ(r.n, 15);
  EXPECT_EQ(counted, 15);
}

TEST(Counter, CountsWhatMovedOnce) {
  auto r = std::make_shared<ScriptReader>(std::vector<ScriptReader::Step>{{"", Error()}, {"12345", ErrEOF()}});
  auto p = socket::StreamPair();
  ASSERT_TRUE(p.Ok());
  std::vector<int64_t> reads, writes;
  auto conn = NewCounterConn(NewExtendedConn(p->first), {[&](int64_t n) { reads.push_back(n); }},
                             {[&](int64_t n) { writes.push_back(n); }});
  ASSERT_FALSE(conn->Write(io::AsBytes("abc")).err);
  ASSERT_FALSE(conn->WriteBuffer(buf::As(io::AsBytes("de"))));
  // One entry for each write, with its size, shows that neither path reports twice or merges
  // counts.
  EXPECT_EQ(writes, (std::vector<int64_t>{3, 2}));
  ASSERT_FALSE(p->second->Write(io::AsBytes("xy")).err);
  uint8_t buf[8];
  EXPECT_EQ(conn->Read(buf).n, 2u);
  EXPECT_EQ(reads, (std::vector<int64_t>{2}));
  // Unwrapping must hand back the read counter it strips, or bytes read past the wrapper would go
  // uncounted.
  auto unwrapped = network::UnwrapCountReader(conn.get());
  EXPECT_EQ(unwrapped.counters.size(), 1u);
}

TEST(Vectorised, BufferedJoinsAndNetGathers) {
  auto rec = std::make_shared<Recorder>();
  BufferedVectorisedWriter w(rec);
  std::vector<network::BufferPtr> list;
  std::string a(10, 'a'), b(20, 'b');
  list.push_back(buf::As(io::AsBytes(a)));
  // An empty buffer in the middle must neither split the write nor stop the join: 10 + 0 + 20
  // gives one write of 30.
  list.push_back(buf::As(io::AsBytes("")));
  list.push_back(buf::As(io::AsBytes(b)));
  ASSERT_FALSE(w.WriteVectorised(std::move(list)));
  ASSERT_EQ(rec->writes.size(), 1u);
  EXPECT_EQ(rec->writes[0].size(), 30u);
  std::string big(65536, 'c');
  std::vector<network::BufferPtr> two;
  two.push_back(buf::As(io::AsBytes(std::string_view(big).substr(0, 30000))));
  two.push_back(buf::As(io::AsBytes(std::string_view(big).substr(30000))));
  ASSERT_FALSE(w.WriteVectorised(std::move(two)));
  EXPECT_EQ(rec->writes.back(), big) << "above the pooled sizes: joined in a plain allocation";

  io::IoResult r = WriteVectorised(w, {io::AsBytes("abc"), io::AsBytes("defg")});
  EXPECT_EQ(r.n, 7u);
  rec->fail = true;
  r = WriteVectorised(w, {io::AsBytes("abc"), io::AsBytes("defg")});
  // The joined write failed as a whole, so the sum of 7 must not be reported.
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(r.err);

  auto p = socket::StreamPair();
  ASSERT_TRUE(p.Ok());
  auto net = CreateVectorisedWriter(p->first.get());
  ASSERT_TRUE(net);
  EXPECT_NE(dynamic_cast<NetVectorisedWriterWrapper*>(net.get()), nullptr);
  // A total of zero is refused before the socket is touched, whereas the joining writer passes an
  // empty write on.
  EXPECT_TRUE(Is(net->WriteVectorised({}), exceptions::Errno(EINVAL)));
  ASSERT_FALSE(WriteVectorised(*net, {io::AsBytes("gat"), io::AsBytes("hered")}).err);
  uint8_t buf[16];
  io::IoResult got = p->second->Read(buf);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), got.n), "gathered");
  EXPECT_FALSE(CreateVectorisedWriter(rec.get())) << "a plain writer has none";
}

}  // namespace
}  // namespace velkor::common::bufio
