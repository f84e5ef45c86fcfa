/*
 * Checks the packet ciphers against published vectors and the datagram framing by round trip. The
 * AEAD tests call Seal and Open directly, in place and into separate buffers, and cover tampering,
 * short room and a wrong key size. The framing tests run the same steps over each entry of
 * Framings, where a null cipher stands for plain datagrams, and then look inside the layout used
 * with a plain block cipher.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transport/vrn/cipher/framing.h"

namespace velkor::transport::vrn::cipher {
namespace {

std::vector<uint8_t> Hex(std::string_view h) {
  std::vector<uint8_t> out;
  // Two digits make one byte, so "0388" gives 0x03, 0x88; an odd last digit is ignored.
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// GCM test case 2 (zero key, zero nonce, one zero block).
TEST(AEAD, AES128GCMVector) {
  std::vector<uint8_t> key(16, 0), nonce(12, 0), room(64, 0);
  auto a = AEADCrypt::NewAES128GCM(key);
  ASSERT_TRUE(a.Ok());
  auto sealed = (*a)->Seal(room, 0, nonce, ConstBytes(room.data(), 16), {});  // in place
  // The first 16 bytes are the ciphertext and the last 16 the tag.
  EXPECT_EQ(std::vector<uint8_t>(sealed.begin(), sealed.end()),
            Hex("0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf"));
  auto opened = (*a)->Open(room, nonce, sealed, {});
  ASSERT_TRUE(opened.Ok());
  EXPECT_EQ(std::vector<uint8_t>(opened->begin(), opened->end()), std::vector<uint8_t>(16, 0));
}

// RFC 8439, section 2.8.2.
TEST(AEAD, ChaCha20Poly1305Vector) {
  auto key = Hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  auto nonce = Hex("070000004041424344454647");
  auto ad = Hex("50515253c0c1c2c3c4c5c6c7");
  std::string text =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be "
      "it.";
  auto a = AEADCrypt::NewChaCha20Poly1305(key);
  ASSERT_TRUE(a.Ok());
  std::vector<uint8_t> room(text.size() + 16);
  auto sealed = (*a)->Seal(room, 0, nonce, common::io::AsBytes(text), ad);
  ASSERT_EQ(sealed.size(), text.size() + 16);
  EXPECT_EQ(std::vector<uint8_t>(sealed.begin(), sealed.begin() + 16), Hex("d31a8d34648e60db7b86afbc53ef7ec2"));
  EXPECT_EQ(std::vector<uint8_t>(sealed.end() - 16, sealed.end()), Hex("1ae10b594f09e26a7e902ecbd0600691"));
  std::vector<uint8_t> plain(text.size());
  auto opened = (*a)->Open(plain, nonce, sealed, ad);
  ASSERT_TRUE(opened.Ok());
  EXPECT_EQ(std::string(opened->begin(), opened->end()), text);
  // sealed is a view into room, so this flips a ciphertext bit that Open then reads, and the tag
  // no longer matches.
  room[5] ^= 1;
  EXPECT_FALSE((*a)->Open(plain, nonce, sealed, ad).Ok());
}

TEST(AEAD, SealWithoutRoomStops) {
  // One byte short of the 32 that 16 bytes of plaintext and a 16-byte tag need.
  std::vector<uint8_t> key(16, 1), nonce(12, 0), room(31, 0);
  auto a = AEADCrypt::NewAES128GCM(key);
  try {
    (void)(*a)->Seal(room, 0, nonce, ConstBytes(room.data(), 16), {});
    FAIL() << "no panic";
  } catch (const PanicException& e) {
    EXPECT_STREQ(e.what(), "AEAD Seal allocated new slice, please increase MTU size");
  }
  // A wrong key length comes back as an error, not as a panic.
  EXPECT_FALSE(AEADCrypt::NewAES128GCM(ConstBytes(key.data(), 15)).Ok());
}

struct Framing {
  std::string name;
  std::unique_ptr<BlockCrypt> c;
};

std::vector<Framing> Framings() {
  std::vector<Framing> f;
  f.push_back({"none", nullptr});
  std::vector<uint8_t> k16(16, 7), k32(32, 9);
  f.push_back({"aes-128-gcm", std::move(*AEADCrypt::NewAES128GCM(k16))});
  f.push_back({"chacha20-poly1305", std::move(*AEADCrypt::NewChaCha20Poly1305(k32))});
  f.push_back({"aes-cfb", std::move(*NewAESBlockCrypt(k16))});
  return f;
}

TEST(Framing, RoundTripAndTamper) {
  for (auto& f : Framings()) {
    BlockCrypt* c = f.c.get();
    const size_t h = HeaderSize(c);
    const size_t t = TrailerSize(c);
    std::vector<uint8_t> room(1500, 0);
    std::string inner = "some segments of one datagram";
    // The inner bytes go in after the space kept for the header; SealDatagram takes the length of
    // both together.
    std::copy(inner.begin(), inner.end(), room.begin() + static_cast<ptrdiff_t>(h));
    Bytes sealed = SealDatagram(c, room, h + inner.size());
    ASSERT_EQ(sealed.size(), h + inner.size() + t) << f.name;
    std::vector<uint8_t> wire(sealed.begin(), sealed.end());
    // Without a cipher the text stays readable on the wire, so its absence is checked for real
    // ciphers only.
    if (c) {
      EXPECT_EQ(std::search(wire.begin(), wire.end(), inner.begin(), inner.end()), wire.end()) << f.name;
    }

    std::vector<uint8_t> copy = wire;
    Opened o = OpenDatagram(c, copy);
    ASSERT_EQ(o.status, OpenStatus::kOk) << f.name;
    EXPECT_EQ(std::string(o.inner.begin(), o.inner.end()), inner) << f.name;
    if (!c) continue;
    // One flipped bit in the header, in the first inner byte and in the last byte of the datagram.
    // With CFB, a change in byte 0 also garbles the following 16-byte block, where the checksum
    // lies.
    for (size_t at : {size_t{0}, h, wire.size() - 1}) {
      copy = wire;
      copy[at] ^= 0x40;
      EXPECT_EQ(OpenDatagram(c, copy).status, OpenStatus::kCorrupt) << f.name << " byte " << at;
    }
    copy = wire;
    // One byte less than header and trailer need is reported as dropped, not as corrupt.
    copy.resize(h + t - 1);
    EXPECT_EQ(OpenDatagram(c, copy).status, OpenStatus::kDropped) << f.name;
  }
}

TEST(Framing, GenericCRCLayout) {
  auto c = std::move(*NewAESBlockCrypt(std::vector<uint8_t>(16, 3)));
  std::vector<uint8_t> room(64, 0);
  room[20] = 'x';
  // The length 21 is 16 random bytes, 4 checksum bytes and the single inner byte at index 20.
  Bytes sealed = SealDatagram(c.get(), room, 21);
  std::vector<uint8_t> plain(sealed.begin(), sealed.end());
  c->Decrypt(plain, plain);
  const uint32_t crc = CRC32(ConstBytes(plain.data() + 20, 1));
  // The checksum is stored low byte first and covers the inner bytes alone. The top byte is cast
  // before the shift because a value of 0x80 or more would reach the sign bit of int.
  EXPECT_EQ(plain[16] | (plain[17] << 8) | (plain[18] << 16) | (static_cast<uint32_t>(plain[19]) << 24), crc);
  EXPECT_EQ(CRC32(common::io::AsBytes("123456789")), 0xCBF43926u);  // the IEEE check value
  std::vector<uint8_t> short_one(19, 0);
  EXPECT_EQ(OpenDatagram(c.get(), short_one).status, OpenStatus::kDropped);
}

}  // namespace
}  // namespace velkor::transport::vrn::cipher
