/*
 * Feeds sealed Initial packets to QUICClientHello and checks the error, the server name and the
 * client guess. One packet is rebuilt from the RFC and compared byte for byte, one is a stored
 * capture, and the rest wrap hand-made frames through Seal. Tests over two datagrams pass the same
 * Metadata twice, since that is where fragments wait between calls. Most other cases use a fresh
 * one so that an earlier client guess cannot leak in.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "sniff/qtls/qtls.h"
#include "sniff/quic_testing.h"
#include "sniff/sniff.h"

namespace velkor::sniff {
namespace {

using testing::Bytes;
using testing::Hex;

// The ClientHello CRYPTO frame of RFC 9001 appendix A.2.
const char* kRfcCrypto =
    "060040f1010000ed0303ebf8fa56f12939b9584a3896472ec40bb863cfd3e86804fe3a47f06a2b69484c"
    "00000413011302010000c000000010000e00000b6578616d706c652e636f6dff01000100000a0008000600"
    "1d0017001800100007000504616c706e000500050100000000003300260024001d00209370b2c9caa47fba"
    "baf4559fedba753de171fa71f50f1ce15d43e994ec74d748002b0003020304000d0010000e040305030603"
    "0203080408050806002d00020101001c00024001003900320408ffffffffffffffff05048000ffff070480"
    "00ffff0801100104800075300901100f088394c8f03e51570806048000ffff";

// The CRYPTO frame takes 245 bytes and the rest is zeros. With the 22-byte header and 16-byte tag,
// 1162 bytes of plaintext make a 1200-byte packet.
Bytes RfcInitial() {
  Bytes plain = Hex(kRfcCrypto);
  plain.resize(1162, 0);  // PADDING up to the example's size
  return testing::SealInitial(0x00000001, Hex("8394c8f03e515708"), plain, 2);
}

TEST(QUIC, RfcInitialPacketMatchesAndSniffs) {
  Bytes pkt = RfcInitial();
  ASSERT_EQ(pkt.size(), 1200u);
  // Protected header and sample of RFC 9001 appendix A.2.
  EXPECT_EQ(Bytes(pkt.begin(), pkt.begin() + 22), Hex("c000000001088394c8f03e5157080000449e7b9aec34"));
  // The packet number starts at 18 and takes four bytes, so the sample is the first 16 bytes of
  // ciphertext.
  EXPECT_EQ(Bytes(pkt.begin() + 22, pkt.begin() + 38), Hex("d1b1c98dd7689fb8ec11d242b123dc9b"));
  Metadata m;
  ASSERT_TRUE(QUICClientHello(runtime::Context(), m, pkt).IsNil());
  EXPECT_EQ(m.Protocol, "quic");
  EXPECT_EQ(m.Domain, "example.com");
  // One CRYPTO frame among many PADDING frames, not a uQUIC fingerprint.
  EXPECT_EQ(m.Client, "unknown");
  EXPECT_FALSE(m.SniffContext.has_value());
  // The same packet is kept as a fixture and fuzz seed.
  std::ifstream f(std::string(VELKOR_SNIFF_TESTDATA) + "/quic_rfc9001_initial.bin", std::ios::binary);
  // A default-constructed iterator marks the end of the stream. A missing file gives an empty
  // vector and fails the comparison.
  Bytes stored{std::istreambuf_iterator<char>(f), {}};
  EXPECT_EQ(stored, pkt);
}

// A client Initial captured here from ngtcp2's client (QUIC v1, server name
// "localhost"): a real client's frame layout, not the appendix's.
TEST(QUIC, RealClientInitialSniffs) {
  std::ifstream f(std::string(VELKOR_SNIFF_TESTDATA) + "/quic_ngtcp2_initial.bin", std::ios::binary);
  Bytes pkt{std::istreambuf_iterator<char>(f), {}};
  // Must be an ASSERT: the cuts below build iterators up to 1199 bytes into the packet, which a
  // missing fixture would not have.
  ASSERT_EQ(pkt.size(), 1200u);
  Metadata m;
  ASSERT_TRUE(QUICClientHello(runtime::Context(), m, pkt).IsNil());
  EXPECT_EQ(m.Protocol, "quic");
  EXPECT_EQ(m.Domain, "localhost");
  // A cut datagram fails cleanly.
  for (size_t n : {size_t{0}, size_t{5}, size_t{40}, size_t{600}, size_t{1199}}) {
    Metadata cut;
    EXPECT_FALSE(QUICClientHello(runtime::Context(), cut, Bytes(pkt.begin(), pkt.begin() + n)).IsNil()) << n;
  }
}

// Each case changes one header property or one byte of a good packet, so the error text shows
// which check caught it. Plaintext header checks run before decryption, so those cases never reach
// the tag.
TEST(QUIC, HeaderErrors) {
  Bytes good = RfcInitial();
  struct Case {
    const char* name;
    Bytes packet;
    std::string want;
  };
  Bytes v2_retry = good;
  v2_retry[0] = 0xc0;  // type 0
  v2_retry[1] = 0x6b, v2_retry[2] = 0x33, v2_retry[3] = 0x43, v2_retry[4] = 0xcf;
  Bytes v1_handshake = good;
  v1_handshake[0] = 0xe0;  // type 2
  Bytes dcid0 = good;
  // Byte 5, after the type byte and four version bytes, is the destination ID length.
  dcid0[5] = 0;
  Bytes dcid21 = good;
  dcid21[5] = 21;
  Bytes short_hdr = good;
  short_hdr[0] = 0x80;
  Bytes bad_version = good;
  bad_version[4] = 2;
  // Length promises 1182 bytes after the 18-byte header, and now only 1181 remain.
  Bytes truncated(good.begin(), good.end() - 1);
  Bytes tampered = good;
  // Byte 100 lies behind the sample (22 to 37), so the header still unmasks correctly and only the
  // tag check fails.
  tampered[100] ^= 1;
  for (const Case& c : {Case{"empty", {}, "EOF"}, Case{"type byte", short_hdr, "bad type byte"},
                        Case{"version", bad_version, "bad version"}, Case{"v2 retry", v2_retry, "bad packet type"},
                        Case{"v1 handshake", v1_handshake, "bad packet type"},
                        Case{"dcid 0", dcid0, "bad destination connection id length"},
                        Case{"dcid 21", dcid21, "bad destination connection id length"},
                        Case{"short for Length", truncated, "invalid argument"},
                        Case{"tampered", tampered, "cipher: message authentication failed"}}) {
    Metadata m;
    Error err = QUICClientHello(runtime::Context(), m, c.packet);
    EXPECT_EQ(err.Text(), c.want) << c.name;
    // A refused packet must not be labelled, or later sniffers would start from a wrong protocol.
    EXPECT_TRUE(m.Protocol.empty()) << c.name;
  }
}

// Frame layout: type 6, stream offset, data length, data.
Bytes Crypto(uint64_t offset, const Bytes& data) {
  Bytes f = {0x06};
  testing::PutVarint(f, offset);
  testing::PutVarint(f, data.size());
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

// The handshake message alone, without the frame header.
Bytes Hello() {
  Bytes frame = Hex(kRfcCrypto);
  // Drops four bytes: type 06, offset 00 and the two-byte length 40f1, which is 241.
  return Bytes(frame.begin() + 4, frame.end());
}

Bytes Seal(const Bytes& frames) { return testing::SealInitial(1, Hex("0102030405060708"), frames, 0); }

TEST(QUIC, SplitOverTwoDatagrams) {
  Bytes hello = Hello();
  // 100 bytes go first and the remaining 141 follow; the second frame must carry offset 100 to
  // join up.
  Bytes first(hello.begin(), hello.begin() + 100), second(hello.begin() + 100, hello.end());
  Metadata m;
  Error err = QUICClientHello(runtime::Context(), m, Seal(Crypto(0, first)));
  EXPECT_TRUE(err.SameAs(ErrNeedMoreData()));
  EXPECT_EQ(m.Protocol, "quic");
  EXPECT_EQ(m.Client, "chromium");
  EXPECT_TRUE(m.SniffContext.has_value());
  ASSERT_TRUE(QUICClientHello(runtime::Context(), m, Seal(Crypto(100, second))).IsNil());
  EXPECT_EQ(m.Domain, "example.com");
  // On its own the second datagram holds a single frame and would be called firefox. The name set
  // by the first call has to survive.
  EXPECT_EQ(m.Client, "chromium");
  EXPECT_FALSE(m.SniffContext.has_value());
}

TEST(QUIC, FrameLayoutsNameTheClient) {
  Bytes hello = Hello();
  Bytes a(hello.begin(), hello.begin() + 60), b(hello.begin() + 60, hello.end());
  // Twenty zero bytes read as twenty PADDING frames.
  Bytes pad(20, 0);
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    const char* name;
    Bytes frames;
    std::string want;
  };
  // The same ClientHello is used throughout, so only the layout decides. Out of order has two
  // CRYPTO frames and the last case a PING, so both reach the fingerprint comparison, which this
  // ClientHello does not match, and end as chromium.
  for (const Case& c : {Case{"one frame", Crypto(0, hello), "firefox"},
                        Case{"padding then crypto", cat({pad, Crypto(0, hello)}), "quic-go"},
                        Case{"out of order", cat({Crypto(60, b), Crypto(0, a), pad}), "chromium"},
                        Case{"ping", cat({Bytes{1}, Crypto(0, hello), pad}), "chromium"}}) {
    Metadata m;
    Error err = QUICClientHello(runtime::Context(), m, Seal(c.frames));
    ASSERT_TRUE(err.IsNil()) << c.name << ": " << err.Text();
    EXPECT_EQ(m.Domain, "example.com") << c.name;
    EXPECT_EQ(m.Client, c.want) << c.name;
  }
  // A fragment after a gap is not used: the ClientHello stays incomplete.
  Metadata m;
  // The first part ends at 60 and the next starts at 61, so reassembly stops after 60 bytes.
  EXPECT_TRUE(QUICClientHello(runtime::Context(), m, Seal(cat({Crypto(0, a), Crypto(61, b)}))).SameAs(ErrNeedMoreData()));
}

// Builds a minimal ClientHello by hand, because the layout alone is not enough for this name:
// CRYPTO followed by padding must coincide with the GREASE shape.
TEST(QUIC, SafariFingerprint) {
  // Two supported versions led by GREASE and five groups led by GREASE.
  Bytes exts = Hex("000a000c000a0a0a001d00170018001900100000002b0005040a0a0304");
  Bytes body = Hex("0303");
  // Two version bytes plus 32 bytes of random; the zero pushed next is an empty session ID.
  body.resize(34, 0x11);
  body.push_back(0);
  // Two bytes of cipher suites holding 0x1301, then one compression method, null.
  Bytes tail = Hex("000213010100");
  body.insert(body.end(), tail.begin(), tail.end());
  body.push_back(static_cast<uint8_t>(exts.size() >> 8));
  body.push_back(static_cast<uint8_t>(exts.size()));
  body.insert(body.end(), exts.begin(), exts.end());
  // Handshake header: type 1 for ClientHello and a three-byte length, whose top byte is zero at
  // this size.
  Bytes hs = {1, 0, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
  hs.insert(hs.end(), body.begin(), body.end());
  Bytes frames = Crypto(0, hs);
  // The padding must come last; in front of the frame it would match the quic-go layout.
  frames.resize(frames.size() + 10, 0);
  Metadata m;
  ASSERT_TRUE(QUICClientHello(runtime::Context(), m, Seal(frames)).IsNil());
  EXPECT_EQ(m.Client, "safari");
  // There is no server_name extension, and that is still a success with an empty domain.
  EXPECT_EQ(m.Domain, "");
}

TEST(QUIC, LengthsBeyondThePayloadAreRefused) {
  // A CRYPTO frame claiming more bytes than were decrypted.
  Bytes frames = {0x06, 0x00, 0x44, 0x00, 0x01, 0x02};
  Metadata m;
  // 0x4400 is a two-byte integer meaning 1024, while only two data bytes follow.
  EXPECT_EQ(QUICClientHello(runtime::Context(), m, Seal(frames)).Text(), "invalid argument");
  EXPECT_TRUE(m.Protocol.empty());
  // An unknown frame type, and an ACK with a huge range count.
  EXPECT_EQ(QUICClientHello(runtime::Context(), m, Seal({0x08, 0})).Text(), "invalid argument");
  EXPECT_EQ(QUICClientHello(runtime::Context(), m, Seal({0x02, 0, 0, 0xbf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0})).Text(),
            "unexpected EOF");
  // Empty CRYPTO frames at the current offset do not stall the reassembly.
  EXPECT_TRUE(QUICClientHello(runtime::Context(), m, Seal({0x06, 0, 0, 0x06, 0, 0})).SameAs(ErrNeedMoreData()));
}

// Both versions use their own salt, and version 2 also its own labels and type bits, so a name
// coming out shows that all of them matched.
TEST(QUIC, Version2AndDraft29) {
  Bytes frames = Crypto(0, Hello());
  for (uint32_t v : {0x6b3343cfu, 0xff00001du}) {
    Metadata m;
    Error err = QUICClientHello(runtime::Context(), m, testing::SealInitial(v, Hex("0102030405060708"), frames, 7));
    ASSERT_TRUE(err.IsNil()) << std::hex << v << ": " << err.Text();
    EXPECT_EQ(m.Domain, "example.com");
  }
}

}  // namespace
}  // namespace velkor::sniff
