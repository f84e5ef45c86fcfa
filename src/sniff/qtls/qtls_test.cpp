/*
 * Pins the key derivation, header mask, AEAD and integer reader to published vectors, then to
 * their behaviour on bad input. The vectors chain: salt and connection ID give the initial secret,
 * both directions' keys expand from it, and the client header key derived in the first test is the
 * one the mask test uses. Expected values are fixed hex literals, so no test depends on state left
 * by another.
 */
#include "sniff/qtls/qtls.h"

#include <gtest/gtest.h>

#include <string>

namespace velkor::sniff::qtls {
namespace {

// Takes two digits per byte; a lone last digit is dropped because the loop needs i + 1 inside the
// string.
Bytes Hex(std::string_view s) {
  Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}

// RFC 9001 appendix A.1: keys of the client and server Initial packets.
TEST(Qtls, InitialKeysMatchRfc9001) {
  Bytes salt = Hex("38762cf7f55934b34d179ae6a4c80cadccbb7f0a");
  Bytes dcid = Hex("8394c8f03e515708");
  Bytes initial = HKDFExtract(salt, dcid);
  EXPECT_EQ(initial, Hex("7db5df06e7a69e432496adedb00851923595221596ae2ae9fb8115c1e9ed0a44"));
  Bytes client = HKDFExpandLabel(initial, {}, "client in", 32);
  EXPECT_EQ(client, Hex("c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea"));
  EXPECT_EQ(HKDFExpandLabel(client, {}, "quic key", 16), Hex("1f369613dd76d5467730efcbe3b1a22d"));
  EXPECT_EQ(HKDFExpandLabel(client, {}, "quic iv", 12), Hex("fa044b2f42a3fd3b46fb255c"));
  EXPECT_EQ(HKDFExpandLabel(client, {}, "quic hp", 16), Hex("9f50449e04a0e810283a1e9933adedd2"));
  Bytes server = HKDFExpandLabel(initial, {}, "server in", 32);
  EXPECT_EQ(server, Hex("3c199828fd139efd216c155ad844cc81fb82fa8d7446fa7d78be803acdda951b"));
  EXPECT_EQ(HKDFExpandLabel(server, {}, "quic key", 16), Hex("cf3a5331653c364c88f0f379b6067e37"));
  EXPECT_EQ(HKDFExpandLabel(server, {}, "quic iv", 12), Hex("0ac1493ca1905853b0bba03e"));
  EXPECT_EQ(HKDFExpandLabel(server, {}, "quic hp", 16), Hex("c206b8d9b9f0f37644430b490eeaa314"));
}

// RFC 9001 appendix A.2: the header protection mask of the client Initial.
TEST(Qtls, HeaderProtectionMaskMatchesRfc9001) {
  auto mask = AESBlock(Hex("9f50449e04a0e810283a1e9933adedd2"), Hex("d1b1c98dd7689fb8ec11d242b123dc9b"));
  ASSERT_TRUE(mask.Ok());
  // Header protection uses five mask bytes: one for the first byte and four for the packet number.
  EXPECT_EQ(Bytes(mask->begin(), mask->begin() + 5), Hex("437b9aec36"));
  EXPECT_FALSE(AESBlock(Hex("00"), Hex("d1b1c98dd7689fb8ec11d242b123dc9b")).Ok());
}

TEST(Qtls, XorNonceAEADRoundTripAndTamper) {
  Bytes key = Hex("1f369613dd76d5467730efcbe3b1a22d");
  Bytes iv = Hex("fa044b2f42a3fd3b46fb255c");
  auto aead = AEADAESGCMTLS13(key, iv);
  // The nonce is XORed into the tail of the IV, so here only its last byte changes: 0x5c ^ 0x02 =
  // 0x5e.
  Bytes nonce = Hex("0000000000000002");
  Bytes ad = Hex("c300000001");
  Bytes pt = Hex("0600400501020304");
  auto ct = aead.Seal(nonce, pt, ad);
  ASSERT_TRUE(ct.Ok());
  EXPECT_EQ(ct->size(), pt.size() + XorNonceAEAD::Overhead);
  auto back = aead.Open(nonce, *ct, ad);
  ASSERT_TRUE(back.Ok());
  EXPECT_EQ(*back, pt);
  // The mask is unchanged by use: opening twice works.
  EXPECT_TRUE(aead.Open(nonce, *ct, ad).Ok());
  Bytes bad = *ct;
  bad[0] ^= 1;
  EXPECT_EQ(aead.Open(nonce, bad, ad).Err().Text(), "cipher: message authentication failed");
  EXPECT_FALSE(aead.Open(Hex("0000000000000003"), *ct, ad).Ok());
  // Five bytes cannot even hold the 16-byte tag.
  EXPECT_FALSE(aead.Open(nonce, Bytes(5), ad).Ok());
  // A wrong mask size throws, unlike bad ciphertext, which comes back as an error.
  EXPECT_THROW(AEADAESGCMTLS13(key, Hex("00")), PanicException);
}

TEST(Qtls, ReadUvarint) {
  struct Case {
    std::string hex;
    uint64_t want;
  };
  // RFC 9000 appendix A.1 examples.
  for (const Case& c : {Case{"c2197c5eff14e88c", 151288809941952652ull}, Case{"9d7f3e7d", 494878333},
                        Case{"7bbd", 15293}, Case{"25", 37}, Case{"4025", 37}}) {
    Bytes b = Hex(c.hex);
    SpanReader r(b);
    auto v = ReadUvarint(r);
    ASSERT_TRUE(v.Ok()) << c.hex;
    EXPECT_EQ(*v, c.want);
    // The whole encoding must be consumed. 4025 is the two-byte form of 37: 0x4025 without its
    // 0x40 prefix is 0x25.
    EXPECT_EQ(r.Len(), 0u);
  }
  Bytes empty;
  SpanReader r0(empty);
  EXPECT_TRUE(common::exceptions::Is(ReadUvarint(r0).Err(), common::exceptions::ErrEOF()));
  // 0xc2 announces eight bytes but only two exist, so this is a cut integer rather than plain end
  // of input.
  Bytes shortv = Hex("c219");
  SpanReader r1(shortv);
  EXPECT_TRUE(common::exceptions::Is(ReadUvarint(r1).Err(), common::exceptions::ErrUnexpectedEOF()));
}

}  // namespace
}  // namespace velkor::sniff::qtls
