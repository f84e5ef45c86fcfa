/*
 * Runs the UDP-over-stream connection, its lazy variant and the client against an in-memory
 * stream, so every byte sent can be checked without a socket. Frames written through one
 * connection land in a queue, from which the same or a second connection reads them back in order.
 * The stream also counts writes and can fail a set number of them, which shows what is sent
 * together and what a failed write leaves behind. A fake dialer hands out such streams and records
 * what the client asked it to reach.
 */
#include "common/uot/uot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/exceptions/exceptions.h"

namespace velkor::common::uot {
namespace {

using netip::Addr;

// A byte queue: what is written can be read back; counts write calls.
struct MemStream : network::Conn {
  std::string data;
  // Reading only moves this position and removes nothing, so Hex and data still show all that was
  // written from the start.
  size_t pos = 0;
  int writes = 0;
  // How many of the coming writes fail; a failed one is counted in writes but adds nothing to
  // data.
  int fail_writes = 0;
  bool closed = false;
  io::IoResult Read(io::Bytes p) override {
    // An empty queue reports end of stream instead of waiting, which lets a test write and then
    // read on one thread.
    if (pos == data.size()) return {0, exceptions::ErrEOF()};
    size_t n = std::min(p.size(), data.size() - pos);
    std::memcpy(p.data(), data.data() + pos, n);
    pos += n;
    return {n, {}};
  }
  io::IoResult Write(io::ConstBytes p) override {
    writes++;
    if (fail_writes > 0) {
      fail_writes--;
      return {0, exceptions::ErrNetClosed()};
    }
    data.append(reinterpret_cast<const char*>(p.data()), p.size());
    return {p.size(), {}};
  }
  Error Close() override {
    closed = true;
    return {};
  }
  Socksaddr LocalAddr() const override { return {}; }
  Socksaddr RemoteAddr() const override { return {}; }
  Error SetDeadline(runtime::MonoTime) override { return {}; }
  Error SetReadDeadline(runtime::MonoTime) override { return {}; }
  Error SetWriteDeadline(runtime::MonoTime) override { return {}; }
  std::string Hex(size_t n) const {
    std::string out;
    char tmp[3];
    for (size_t i = 0; i < n && i < data.size(); i++) {
      // Without the cast, a byte such as 0xC0 would be negative where char is signed, print as
      // FFFFFFC0 and be cut to FF.
      snprintf(tmp, sizeof(tmp), "%02X", static_cast<uint8_t>(data[i]));
      out += tmp;
    }
    return out;
  }
};

Socksaddr V4(uint16_t port) { return metadata::SocksaddrFrom(Addr::V4(192, 0, 2, 1), port); }
Socksaddr V6(uint16_t port) { return metadata::SocksaddrFrom(metadata::ParseAddr("2001:db8::1"), port); }
Socksaddr Name(uint16_t port) {
  Socksaddr s;
  s.Fqdn = "game.example";
  s.Port = port;
  return s;
}

// Bytes run 3, 10, 17 and so on, and the pattern repeats only after 256, so a payload shifted by a
// few bytes does not compare equal.
std::string Payload(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(i * 7 + 3);
  return s;
}

TEST(UoT, FramesRoundTripInBothModesForEveryAddressKind) {
  for (bool connect : {false, true}) {
    // In connect mode the frames carry no address, so the address the reader reports has to come
    // from its own request.
    for (const Socksaddr& dest : {V4(53), V6(5353), Name(443)}) {
      for (size_t size : {size_t{0}, size_t{1}, size_t{1472}, size_t{20000}, size_t{65535}}) {
        SCOPED_TRACE(std::to_string(connect) + " " + dest.String() + " " + std::to_string(size));
        auto mem = std::make_shared<MemStream>();
        auto writer = NewConn(mem, {connect, dest});
        auto reader = NewConn(mem, {connect, dest});
        std::string p = Payload(size);

        // Three equal frames are queued, one for each way of reading tried below; each read has to
        // end exactly where the next frame begins.
        ASSERT_EQ(writer->WriteTo(io::AsBytes(p), dest).n, size);
        ASSERT_FALSE(writer->WritePacket(buf::As(io::AsBytes(p)), dest));
        ASSERT_FALSE(writer->WritePacket(buf::As(io::AsBytes(p)), dest));
        EXPECT_EQ(mem->writes, 3);  // one write per frame

        std::vector<uint8_t> into(70000);
        auto r = reader->ReadFrom(into);
        ASSERT_FALSE(r.err);
        EXPECT_EQ(std::string(into.begin(), into.begin() + r.n), p);
        EXPECT_EQ(r.addr.Port, dest.Port);

        BufferPtr b = buf::NewSize(65535);
        auto from = reader->ReadPacket(*b);
        ASSERT_TRUE(from.Ok());
        EXPECT_EQ(std::string(b->Bytes().begin(), b->Bytes().end()), p);
        EXPECT_EQ(from.Value(), dest);

        auto w = reader->WaitReadPacket();
        ASSERT_TRUE(w.Ok());
        EXPECT_EQ(std::string(w.Value().buffer->Bytes().begin(), w.Value().buffer->Bytes().end()), p);
        EXPECT_EQ(w.Value().source, dest);

        // Exactly between frames: the stream's own end-of-stream error.
        auto end = reader->ReadFrom(into);
        EXPECT_TRUE(end.err.SameAs(exceptions::ErrEOF()));
      }
    }
  }
}

TEST(UoT, WireBytesOfFrameAndRequest) {
  auto mem = std::make_shared<MemStream>();
  auto conn = NewConn(mem, {false, {}});
  ASSERT_FALSE(conn->WriteTo(io::AsBytes(std::string("abc")), V4(53)).err);
  EXPECT_EQ(mem->Hex(9), "00C000020100350003");

  MemStream req;
  ASSERT_FALSE(WriteRequest(req, {true, V4(53)}));
  // The first 01 is the connect flag. The second marks IPv4, for which the request uses 01 where
  // frames use 00.
  EXPECT_EQ(req.Hex(8), "01" "01C00002010035");
  EXPECT_EQ(req.data.size(), 8u);

  MemStream two;
  // The explicit length is needed because the zero bytes would otherwise end the string early. The
  // flag byte is 2 here and must still read as connect.
  two.data = std::string("\x02\x01\xC0\x00\x02\x01\x00\x35", 8);
  auto r = ReadRequest(two);
  ASSERT_TRUE(r.Ok());
  EXPECT_TRUE(r.Value().IsConnect);
  EXPECT_EQ(r.Value().Destination, V4(53));

  MemStream empty;
  EXPECT_TRUE(ReadRequest(empty).Err().SameAs(exceptions::ErrEOF()));
}

TEST(UoT, ShortBufferSkipsThePayloadAndTheNextFrameStillReads) {
  auto mem = std::make_shared<MemStream>();
  auto conn = NewConn(mem, {false, {}});
  std::string big = Payload(200), next = "next";
  // The ports number the frames, so the port a later read returns tells which frame it reached.
  ASSERT_FALSE(conn->WriteTo(io::AsBytes(big), V4(1)).err);
  ASSERT_FALSE(conn->WriteTo(io::AsBytes(next), V4(2)).err);
  ASSERT_FALSE(conn->WriteTo(io::AsBytes(big), V4(3)).err);
  ASSERT_FALSE(conn->WriteTo(io::AsBytes(next), V4(4)).err);

  uint8_t small[100];
  auto r = conn->ReadFrom(small);
  EXPECT_TRUE(exceptions::Is(r.err, exceptions::ErrShortBuffer()));
  EXPECT_EQ(r.err.Text(), "UoT read: short buffer");
  r = conn->ReadFrom(small);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(std::string(small, small + r.n), "next");
  EXPECT_EQ(r.addr.Port, 2);

  BufferPtr b = buf::NewSize(64);
  // The same skipping is expected of ReadPacket: frame 3 is dropped and the buffer, still empty,
  // then takes frame 4.
  EXPECT_TRUE(exceptions::Is(conn->ReadPacket(*b).Err(), exceptions::ErrShortBuffer()));
  auto from = conn->ReadPacket(*b);
  ASSERT_TRUE(from.Ok());
  EXPECT_EQ(from.Value().Port, 4);
}

TEST(UoT, OversizePayloadAndUnencodableAddressWriteNothing) {
  auto mem = std::make_shared<MemStream>();
  auto conn = NewConn(mem, {false, {}});
  // One byte more than the 2-byte length field can express.
  std::string huge(65536, 'x');
  EXPECT_TRUE(conn->WriteTo(io::AsBytes(huge), V4(1)).err);
  EXPECT_TRUE(conn->WritePacket(buf::As(io::AsBytes(huge)), V4(1)));
  // Write uses the connection's own destination, which is empty here, so there is no address to
  // encode.
  EXPECT_EQ(conn->Write(io::AsBytes(std::string("x"))).err.Text(), "unsupported address");
  // Failed writes count too, so zero means that nothing was even tried on the stream.
  EXPECT_EQ(mem->writes, 0);
}

TEST(UoT, LazyConnSendsTheHeaderWithTheFirstFrameAndRetriesAfterAFailure) {
  auto mem = std::make_shared<MemStream>();
  auto conn = NewLazyConn(mem, {true, V4(53)});
  // Makes the first packet fail, and that packet is the one carrying the request header.
  mem->fail_writes = 1;
  EXPECT_TRUE(conn->WritePacket(buf::As(io::AsBytes(Payload(10))), V4(53)));
  ASSERT_FALSE(conn->WritePacket(buf::As(io::AsBytes(Payload(10))), V4(53)));
  ASSERT_FALSE(conn->WritePacket(buf::As(io::AsBytes(Payload(10))), V4(53)));
  // A failed gathered write still counts the header as sent, so the frames
  // after it go without one.
  EXPECT_EQ(mem->writes, 3);
  // Two frames of 2 length bytes and 10 payload bytes each; connect mode leaves the address out.
  EXPECT_EQ(mem->data.size(), 12u + 12u);

  auto plain = std::make_shared<MemStream>();
  // Used directly, Write takes the plain path, where a failure keeps the header for the next try,
  // unlike the gathered path above.
  LazyClientConn lazy(plain, {true, V4(53)});
  plain->fail_writes = 1;
  EXPECT_TRUE(lazy.Write(io::AsBytes(std::string("ab"))).err);
  EXPECT_TRUE(lazy.NeedHandshake());
  ASSERT_FALSE(lazy.Write(io::AsBytes(std::string("ab"))).err);
  EXPECT_FALSE(lazy.NeedHandshake());
  // The 8-byte request header, then 61 62 for "ab", sent by the second try.
  EXPECT_EQ(plain->Hex(10), "0101C000020100356162");
}

// Gives a new stream for each dial and keeps it in last, so a test can look at what the client's
// connection wrote.
struct FakeDialer : network::Dialer {
  std::vector<std::string> dialed;
  std::shared_ptr<MemStream> last;
  Result<std::shared_ptr<network::Conn>> DialContext(const runtime::Context&, std::string_view network,
                                                     const Socksaddr& destination) override {
    dialed.push_back(std::string(network) + " " + destination.String());
    last = std::make_shared<MemStream>();
    return std::shared_ptr<network::Conn>(last);
  }
  Result<std::shared_ptr<network::DatagramConn>> ListenPacket(const runtime::Context&, const Socksaddr&) override {
    // The client is expected to reach its server through DialContext alone, so a datagram request
    // here is an error.
    return exceptions::New("not here");
  }
};

TEST(UoT, ClientVersions) {
  auto dialer = std::make_shared<FakeDialer>();
  Client v3{dialer, 3};
  EXPECT_EQ(v3.ListenPacket(runtime::Background(), V4(1)).Err().Text(), "unknown protocol version: 3");
  EXPECT_EQ(v3.DialContext(runtime::Background(), "udp", V4(1)).Err().Text(), "unknown protocol version: 3");
  // An unknown version is refused before the dialer is called.
  EXPECT_TRUE(dialer->dialed.empty());

  Client v0{dialer, 0};
  auto s = v0.DialContext(runtime::Background(), "udp4", V4(53));
  ASSERT_TRUE(s.Ok());
  // Version 0 behaves as the current version. The real destination does not show in the dial,
  // which goes to the pseudo-domain with port 0.
  EXPECT_EQ(dialer->dialed.back(), "tcp " + std::string(kMagicAddress) + ":0");
  ASSERT_FALSE(s.Value()->Write(io::AsBytes(std::string("q"))).err);
  // Connect flag 01, address 01C00002010035, then the frame: length 0001 and 71 for "q".
  EXPECT_EQ(dialer->last->Hex(11), "0101C0000201003500"
                                   "0171");

  Client v1{dialer, 1};
  auto legacy = v1.ListenPacket(runtime::Background(), V4(53));
  ASSERT_TRUE(legacy.Ok());
  EXPECT_EQ(dialer->dialed.back(), "tcp " + std::string(kLegacyMagicAddress) + ":0");
  // The legacy connection does not take the address given to ListenPacket as a default, so a write
  // that names no destination fails.
  EXPECT_EQ(legacy.Value()->Write(io::AsBytes(std::string("x"))).err.Text(), "unsupported address");
  ASSERT_FALSE(legacy.Value()->WriteTo(io::AsBytes(std::string("x")), V4(9)).err);
  // The stream starts straight with a frame's address, family 00 and then 192.0; no request header
  // comes before it.
  EXPECT_EQ(dialer->last->Hex(3), "00C000");

  ASSERT_TRUE(v0.DialContext(runtime::Background(), "tcp6", V4(80)).Ok());
  // Anything but UDP goes to the dialer with its network name and destination unchanged.
  EXPECT_EQ(dialer->dialed.back(), "tcp6 192.0.2.1:80");
}

}  // namespace
}  // namespace velkor::common::uot
