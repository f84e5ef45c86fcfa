/*
 * Pins the codec's wire bytes, lengths and error texts, and checks that written addresses read
 * back in canonical form. VecWriter and VecReader act as streams over byte vectors. Encode writes
 * through VecWriter and so goes by way of PutAddrPort, while the tests that pass a Buffer take the
 * direct path; comparing the two keeps them in step. SocksaddrSerializer and FrameCodec give the
 * same families different bytes, which shows that the tables and not fixed constants decide the
 * format.
 */
#include "common/metadata/serializer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/exceptions/exceptions.h"

namespace velkor::common::metadata {
namespace {

using Bytes = std::vector<uint8_t>;

// The value is taken without a check, so the text has to be one that parses.
netip::Addr AddrOf(std::string_view s) { return netip::ParseAddr(s).Value(); }

class VecWriter : public io::Writer {
 public:
  io::IoResult Write(io::ConstBytes src) override {
    // Counted so that Encode can require the field to arrive in a single call.
    writes++;
    out.insert(out.end(), src.begin(), src.end());
    return {src.size(), Error()};
  }
  Bytes out;
  int writes = 0;
};

class VecReader : public io::Reader {
 public:
  explicit VecReader(Bytes in) : in_(std::move(in)) {}
  io::IoResult Read(io::Bytes dst) override {
    // EOF comes only once nothing is left; a partial read returns its bytes without an error. The
    // "EOF" and "unexpected EOF" texts in ReadErrors depend on this difference.
    if (pos_ == in_.size()) return {0, exceptions::ErrEOF()};
    size_t n = std::min(dst.size(), in_.size() - pos_);
    std::copy_n(in_.begin() + static_cast<long>(pos_), n, dst.begin());
    pos_ += n;
    return {n, Error()};
  }
  // Lets RoundTrips see whether a read stopped exactly at the end of the field.
  size_t Left() const { return in_.size() - pos_; }

 private:
  Bytes in_;
  size_t pos_ = 0;
};

// Byte 0x01 means IPv6 here and IPv4 in the SOCKS codec, so a mix-up of the two tables changes the
// result.
const Serializer& FrameCodec() {
  static const Serializer s = NewSerializer({AddressFamilyByte(0x00, Family::kIPv4),
                                            AddressFamilyByte(0x01, Family::kIPv6),
                                            AddressFamilyByte(0x02, Family::kFqdn)});
  return s;
}

// Only for addresses the codec accepts: a refused one fails both expectations, since nothing is
// written.
Bytes Encode(const Serializer& s, const Socksaddr& a) {
  VecWriter w;
  Error err = s.WriteAddrPort(w, a);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(w.writes, 1);  // the whole field in one write
  return w.out;
}

TEST(Serializer, WireForms) {
  Bytes v4 = Encode(SocksaddrSerializer(), SocksaddrFrom(AddrOf("10.0.0.1"), 53));
  EXPECT_EQ(v4, (Bytes{0x01, 0x0a, 0, 0, 1, 0x00, 0x35}));
  Bytes v6 = Encode(SocksaddrSerializer(), SocksaddrFrom(AddrOf("::1"), 443));
  Bytes want6 = {0x04};
  for (int i = 0; i < 15; i++) want6.push_back(0);
  // The first 0x01 is the last byte of ::1; the other two are the port, 1 * 256 + 187 = 443.
  want6.insert(want6.end(), {0x01, 0x01, 0xbb});
  EXPECT_EQ(v6, want6);
  Socksaddr dom{{}, 80, "abc"};
  EXPECT_EQ(Encode(SocksaddrSerializer(), dom), (Bytes{0x03, 0x03, 'a', 'b', 'c', 0x00, 0x50}));
  // 1 family byte + 1 length byte + 3 for the name + 2 for the port.
  EXPECT_EQ(Serializer::AddrPortLen(dom), 7u);
  EXPECT_EQ(Serializer::AddrPortLen(Socksaddr{}), 1u);
  EXPECT_EQ(Serializer::AddressLen(Socksaddr{}), 1u);
}

// Round trips through both codecs; what comes back is the canonical form.
TEST(Serializer, RoundTrips) {
  struct Case {
    // What is written and what must be read back; they differ where the wire cannot keep the form.
    Socksaddr in, out;
  };
  std::vector<Case> cases = {
      {SocksaddrFrom(AddrOf("1.2.3.4"), 1), SocksaddrFrom(AddrOf("1.2.3.4"), 1)},
      {SocksaddrFrom(AddrOf("2001:db8::1"), 65535), SocksaddrFrom(AddrOf("2001:db8::1"), 65535)},
      {SocksaddrFrom(AddrOf("::ffff:1.2.3.4"), 2), SocksaddrFrom(AddrOf("1.2.3.4"), 2)},  // mapped reads as IPv4
      {SocksaddrFrom(AddrOf("fe80::1%eth0"), 3), SocksaddrFrom(AddrOf("fe80::1"), 3)},    // zone not carried
      {Socksaddr{{}, 4, "example.com"}, Socksaddr{{}, 4, "example.com"}},
      {Socksaddr{{}, 5, "10.0.0.1"}, SocksaddrFrom(AddrOf("10.0.0.1"), 5)},  // IP literal as name
      {Socksaddr{{}, 6, "[::1]"}, SocksaddrFrom(AddrOf("::1"), 6)},
      {Socksaddr{{}, 7, std::string(255, 'x')}, Socksaddr{{}, 7, std::string(255, 'x')}},
  };
  for (const Serializer* codec : {&SocksaddrSerializer(), &FrameCodec()}) {
    for (const auto& c : cases) {
      Bytes wire = Encode(*codec, c.in);
      // Measured on the input, not the result: the mapped address takes 19 bytes although it reads
      // back as IPv4.
      EXPECT_EQ(wire.size(), Serializer::AddrPortLen(c.in));
      VecReader r(wire);
      Result<Socksaddr> got = codec->ReadAddrPort(r);
      ASSERT_TRUE(got.Ok()) << c.in.String() << ": " << got.Err().Text();
      EXPECT_EQ(*got, c.out) << c.in.String();
      // A leftover byte would be taken for the start of the next field.
      EXPECT_EQ(r.Left(), 0u);
    }
  }
  // The frame codec's family bytes differ from the SOCKS ones.
  EXPECT_EQ(Encode(FrameCodec(), SocksaddrFrom(AddrOf("1.2.3.4"), 1))[0], 0x00);
  EXPECT_EQ(Encode(FrameCodec(), Socksaddr{{}, 1, "a"})[0], 0x02);
}

// Into a plain range, a buffer and any writer alike, the same bytes; a
// range one byte short gets nothing.
TEST(Serializer, PutAddrPortMatchesTheBufferForm) {
  // The same family bytes as SOCKS with the port moved to the front, so both write paths are
  // compared in that order too.
  const Serializer port_first = NewSerializer({AddressFamilyByte(1, Family::kIPv4), AddressFamilyByte(3, Family::kFqdn),
                                         AddressFamilyByte(4, Family::kIPv6), PortThenAddress()});
  const std::vector<Socksaddr> addrs = {
      SocksaddrFrom(AddrOf("1.2.3.4"), 1), SocksaddrFrom(AddrOf("2001:db8::1"), 65535),
      SocksaddrFrom(AddrOf("::ffff:1.2.3.4"), 2), Socksaddr{{}, 4, "example.com"},
      Socksaddr{{}, 7, std::string(255, 'x')}};
  for (const Serializer* codec : {&SocksaddrSerializer(), &FrameCodec(), &port_first}) {
    for (const auto& a : addrs) {
      // The 255-byte name fills this exactly: 1 + 1 + 255 + 2 = 259.
      buf::BufferPtr b = buf::NewSize(Serializer::kMaxAddrPortLen);
      ASSERT_FALSE(codec->WriteAddrPort(*b, a));
      const Bytes want(b->Bytes().begin(), b->Bytes().end());
      EXPECT_EQ(Encode(*codec, a), want) << a.String();
      // One byte more than the longest field, filled with a marker, so that a write past the
      // returned length shows.
      Bytes out(Serializer::kMaxAddrPortLen + 1, 0xee);
      Result<size_t> n = codec->PutAddrPort(out, a);
      ASSERT_TRUE(n.Ok()) << a.String() << ": " << n.Err().Text();
      EXPECT_EQ(Bytes(out.begin(), out.begin() + long(*n)), want) << a.String();
      EXPECT_EQ(out[*n], 0xee) << a.String();
      // The untouched marker proves that the room is checked before the first byte, the leading
      // port included.
      Bytes short_out(want.size() - 1, 0xee);
      EXPECT_TRUE(codec->PutAddrPort(short_out, a).Err().SameAs(exceptions::ErrShortBuffer())) << a.String();
      EXPECT_EQ(short_out, Bytes(want.size() - 1, 0xee)) << a.String();
    }
  }
  Bytes out(Serializer::kMaxAddrPortLen);
  // An empty Socksaddr has no family to look up.
  EXPECT_EQ(SocksaddrSerializer().PutAddrPort(out, Socksaddr{}).Err().Text(), "unsupported address");
  // This name would need 260 bytes and the range holds 259, yet the error names the length,
  // because Refuse runs before the room check.
  EXPECT_EQ(SocksaddrSerializer().PutAddrPort(out, Socksaddr{{}, 1, std::string(256, 'x')}).Err().Text(),
            "fqdn too long");
}

TEST(Serializer, PortFirst) {
  Serializer s = NewSerializer({AddressFamilyByte(1, Family::kIPv4), PortThenAddress()});
  // The two port bytes differ, so a swapped byte order would show.
  Bytes wire = Encode(s, SocksaddrFrom(AddrOf("1.2.3.4"), 0x1234));
  EXPECT_EQ(wire, (Bytes{0x12, 0x34, 0x01, 1, 2, 3, 4}));
  VecReader r(wire);
  EXPECT_EQ(*s.ReadAddrPort(r), SocksaddrFrom(AddrOf("1.2.3.4"), 0x1234));
}

TEST(Serializer, ReadErrors) {
  struct Case {
    const Serializer* codec;
    Bytes in;
    std::string want;
  };
  // Input that ends between two parts gives "EOF", input that ends inside one gives "unexpected
  // EOF", and the prefix names the part being read. A missing family byte has no prefix.
  std::vector<Case> cases = {
      {&SocksaddrSerializer(), {}, "EOF"},
      {&SocksaddrSerializer(), {0x02}, "unknown address family: 2"},
      {&SocksaddrSerializer(), {0xff}, "unknown address family: 255"},
      {&SocksaddrSerializer(), {0x01, 1, 2}, "read ipv4 address: unexpected EOF"},
      {&SocksaddrSerializer(), {0x01}, "read ipv4 address: EOF"},
      {&SocksaddrSerializer(), {0x04, 1, 2, 3}, "read ipv6 address: unexpected EOF"},
      {&SocksaddrSerializer(), {0x03}, "read fqdn: EOF"},
      {&SocksaddrSerializer(), {0x03, 5, 'a'}, "read fqdn: unexpected EOF"},
      {&SocksaddrSerializer(), {0x01, 1, 2, 3, 4, 0}, "read port: unexpected EOF"},
      {&SocksaddrSerializer(), {0x01, 1, 2, 3, 4}, "read port: EOF"},
      {&FrameCodec(), {0x03}, "unknown address family: 3"},
  };
  for (const auto& c : cases) {
    VecReader r(c.in);
    Result<Socksaddr> got = c.codec->ReadAddrPort(r);
    ASSERT_FALSE(got.Ok()) << c.want;
    EXPECT_EQ(got.Err().Text(), c.want);
  }
  // Domain byte of the frame codec, length 1, the name, then port 0x0050 = 80.
  VecReader r(Bytes{0x02, 1, 'a', 0, 80});
  EXPECT_EQ(*FrameCodec().ReadAddrPort(r), (Socksaddr{{}, 80, "a"}));
}

// An empty name is refused: taking it as "no address" would leave the port
// bytes in the stream for the next reader.
TEST(Serializer, EmptyNameRefused) {
  // Domain byte, length 0, then port 80, which is the part that would be left behind.
  VecReader r(Bytes{0x03, 0x00, 0x00, 0x50});
  Result<Socksaddr> got = SocksaddrSerializer().ReadAddrPort(r);
  ASSERT_FALSE(got.Ok());
  EXPECT_EQ(got.Err().Text(), "read fqdn: empty fqdn");
}

TEST(Serializer, WriteErrors) {
  VecWriter w;
  Error err = SocksaddrSerializer().WriteAddrPort(w, Socksaddr{});
  EXPECT_EQ(err.Text(), "unsupported address");
  EXPECT_TRUE(w.out.empty());

  // A codec without an IPv6 byte cannot write IPv6 (mapped ones included).
  Serializer v4only = Serializer().AddressFamilyByte(1, Family::kIPv4);
  // KindOf does not unmap, so this address counts as IPv6 and finds no wire byte.
  EXPECT_EQ(v4only.WriteAddrPort(w, SocksaddrFrom(AddrOf("::ffff:1.2.3.4"), 1)).Text(), "unsupported address");

  // Has room for the 260 bytes such a name would take, so the refusal can only come from its
  // length.
  buf::BufferPtr b = buf::NewSize(512);
  err = SocksaddrSerializer().WriteAddrPort(*b, Socksaddr{{}, 1, std::string(256, 'x')});
  EXPECT_EQ(err.Text(), "fqdn too long");
  // Not even the family byte was written.
  EXPECT_EQ(b->Len(), 0u);
  EXPECT_EQ(WriteSocksString(*b, std::string(256, 'x')).Text(), "fqdn too long");
  EXPECT_EQ(b->Len(), 0u);
}

// A buffer with some room but less than the address needs gets nothing: no
// truncated address on the wire.
TEST(Serializer, ShortBufferWritesNothing) {
  struct Case {
    Socksaddr addr;
    // Free bytes left in the buffer. The addresses need 7, 7, 19, 15 and 15 with their ports.
    size_t room;
  };
  std::vector<Case> cases = {
      {SocksaddrFrom(AddrOf("1.2.3.4"), 1), 6},
      {SocksaddrFrom(AddrOf("1.2.3.4"), 1), 3},
      {SocksaddrFrom(AddrOf("::1"), 1), 18},
      {Socksaddr{{}, 1, "example.com"}, 14},
      {Socksaddr{{}, 1, "example.com"}, 0},
  };
  for (const auto& c : cases) {
    buf::BufferPtr b = buf::NewSize(64);
    // Takes up all but the wanted room.
    b->Extend(64 - c.room);
    size_t before = b->Len();
    Error err = SocksaddrSerializer().WriteAddrPort(*b, c.addr);
    EXPECT_TRUE(err.SameAs(exceptions::ErrShortBuffer())) << c.addr.String() << " " << err.String();
    EXPECT_EQ(b->Len(), before) << c.addr.String();
    b->Reset();
    b->Extend(64 - c.room);
    // WriteAddress needs two bytes less than the form with a port, so rooms of 6, 18 and 14
    // suffice for 5, 17 and 13 bytes. Only rooms 3 and 0 must give the short buffer error.
    EXPECT_TRUE(SocksaddrSerializer().WriteAddress(*b, c.addr).SameAs(exceptions::ErrShortBuffer()) ||
                c.room >= Serializer::AddressLen(c.addr));
    if (c.room < Serializer::AddressLen(c.addr)) {
      EXPECT_EQ(b->Len(), before);
    }
  }
  // Exactly enough room succeeds.
  buf::BufferPtr b = buf::NewSize(7);
  EXPECT_FALSE(SocksaddrSerializer().WriteAddrPort(*b, SocksaddrFrom(AddrOf("1.2.3.4"), 1)));
  EXPECT_TRUE(b->IsFull());
}

}  // namespace
}  // namespace velkor::common::metadata
