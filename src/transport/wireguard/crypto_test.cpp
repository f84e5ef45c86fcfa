// The primitives against published vectors: RFC 7748 (X25519), RFC 8439
// (ChaCha20-Poly1305), the XChaCha20 draft (HChaCha20 and the AEAD), the
// BLAKE2s reference vectors; HMAC against OpenSSL's own HMAC.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transport/wireguard/crypto.h"

namespace velkor::transport::wireguard {
namespace {

// Takes two digits at a time, so an odd last digit is dropped.
std::vector<uint8_t> Hex(const std::string& s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}
// The copy goes by the length of the decoded string, which may be at most 32 bytes; a shorter one
// leaves zeros at the end.
Key K(const std::string& s) {
  Key k{};
  auto v = Hex(s);
  std::copy(v.begin(), v.end(), k.begin());
  return k;
}
// Copying into a vector lets arrays and spans be compared directly with what Hex returns.
std::vector<uint8_t> V(ConstBytes b) { return {b.begin(), b.end()}; }
// A view into s, which must outlive its use. A temporary string lasts to the end of the full
// expression, which is enough for the calls below.
ConstBytes T(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

const std::string kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be "
    "it.";

TEST(Crypto, X25519Vectors) {
  struct Case {
    const char *scalar, *u, *out;
  } cases[] = {
      // RFC 7748 5.2
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      // RFC 7748 6.1: both sides reach the same secret
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
  };
  for (auto& c : cases) {
    Key out;
    // The first scalar is not clamped, as its first byte a5 has low bits set, so the case also
    // shows that X25519 clamps the key itself.
    ASSERT_TRUE(X25519(K(c.scalar), K(c.u), out));
    EXPECT_EQ(V(out), Hex(c.out)) << c.scalar;
  }
  // This scalar is the second case's, and its public key is the third case's u, which ties
  // PublicKey to the exchange above.
  EXPECT_EQ(V(PublicKey(K("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"))),
            Hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  // A low-order point gives the all-zero secret, which is refused.
  Key zero{}, out;
  EXPECT_FALSE(X25519(NewPrivateKey(), zero, out));
  // out was declared without a value, so these zeros must have been written by X25519.
  EXPECT_TRUE(IsZero(out));
  Key priv = NewPrivateKey();
  EXPECT_EQ(priv[0] & 7, 0);
  EXPECT_EQ(priv[31] & 0xc0, 0x40);
}

TEST(Crypto, ChaCha20Poly1305Vector) {
  Key key = K("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  auto nonce = Hex("070000004041424344454647");
  auto ad = Hex("50515253c0c1c2c3c4c5c6c7");
  std::vector<uint8_t> sealed(kSunscreen.size() + 16);
  // The nonce starts with 07, which the counter form cannot express, so the whole-nonce call is
  // needed.
  SealWithNonce(key, nonce.data(), T(kSunscreen), ad, sealed);
  // Comparing the first 16 bytes and the tag is enough: the tag covers all of the ciphertext, so a
  // wrong byte in between would change it.
  EXPECT_EQ(std::vector<uint8_t>(sealed.begin(), sealed.begin() + 16), Hex("d31a8d34648e60db7b86afbc53ef7ec2"));
  EXPECT_EQ(std::vector<uint8_t>(sealed.end() - 16, sealed.end()), Hex("1ae10b594f09e26a7e902ecbd0600691"));
  std::vector<uint8_t> plain(kSunscreen.size());
  ASSERT_TRUE(OpenWithNonce(key, nonce.data(), sealed, ad, plain));
  EXPECT_EQ(std::string(plain.begin(), plain.end()), kSunscreen);
  sealed[3] ^= 1;
  EXPECT_FALSE(OpenWithNonce(key, nonce.data(), sealed, ad, plain));
}

TEST(Crypto, CounterNonceSealsInPlace) {
  // The counter form is nonce 0^32 || LE64(counter).
  Key key = NewPrivateKey();
  // All eight bytes differ, so a wrong byte order or offset would show; the low byte 01 comes
  // first after the four zeros.
  uint64_t counter = 0x0807060504030201ULL;
  auto nonce = Hex("000000000102030405060708");
  std::vector<uint8_t> a(kSunscreen.begin(), kSunscreen.end()), b(a.size() + 16);
  // Room for the tag, which is written behind the text in the same buffer.
  a.resize(a.size() + 16);
  Seal(key, counter, ConstBytes(a.data(), kSunscreen.size()), {}, a);  // in place
  SealWithNonce(key, nonce.data(), T(kSunscreen), {}, b);
  EXPECT_EQ(a, b);
  // Opening in place puts the text at the start of a and leaves the last 16 bytes as they were.
  ASSERT_TRUE(Open(key, counter, a, {}, a));
  EXPECT_EQ(std::string(a.begin(), a.begin() + kSunscreen.size()), kSunscreen);
  // b is intact and the key is right, so the counter alone must make this fail.
  EXPECT_FALSE(Open(key, counter + 1, b, {}, b));
  uint8_t tiny[8];
  EXPECT_FALSE(Open(key, 0, ConstBytes(tiny, 8), {}, tiny));  // shorter than a tag
}

TEST(Crypto, XChaCha20Poly1305Vectors) {
  // draft-irtf-cfrg-xchacha 2.2.1
  Key key = K("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  auto n16 = Hex("000000090000004a0000000031415927");
  // The subkey step is checked alone first, so a fault there can be told from one in the AEAD
  // below.
  EXPECT_EQ(V(HChaCha20(key, n16.data())), Hex("82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc"));
  // A.3.1
  Key k2 = K("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  std::array<uint8_t, 24> nonce;
  auto nv = Hex("404142434445464748494a4b4c4d4e4f5051525354555657");
  std::copy(nv.begin(), nv.end(), nonce.begin());
  auto ad = Hex("50515253c0c1c2c3c4c5c6c7");
  std::vector<uint8_t> sealed(kSunscreen.size() + 16);
  // Key, associated data and text are those of the ChaCha20-Poly1305 test; the output differs
  // because the key is first turned into a subkey.
  XSeal(k2, nonce, T(kSunscreen), ad, sealed);
  EXPECT_EQ(std::vector<uint8_t>(sealed.begin(), sealed.begin() + 16), Hex("bd6d179d3e83d43b9576579493c0e939"));
  EXPECT_EQ(std::vector<uint8_t>(sealed.end() - 16, sealed.end()), Hex("c0875924c1c7987947deafd8780acf49"));
  std::vector<uint8_t> plain(kSunscreen.size());
  ASSERT_TRUE(XOpen(k2, nonce, sealed, ad, plain));
  EXPECT_EQ(std::string(plain.begin(), plain.end()), kSunscreen);
  // sealed stays as it was, so changed associated data must be enough to fail.
  ad[0] ^= 1;
  EXPECT_FALSE(XOpen(k2, nonce, sealed, ad, plain));
}

TEST(Crypto, Blake2sVectors) {
  EXPECT_EQ(V(Hash({})), Hex("69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9"));
  EXPECT_EQ(V(Hash({T("abc")})), Hex("508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982"));
  EXPECT_EQ(Hash({T("a"), T("bc")}), Hash({T("abc")}));
  // Keyed, key 00..1f, empty input, 32-byte output (the reference KAT).
  Key key = K("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  Key out;
  // KeyedHash takes the output length from out, so a Key asks for 32 bytes.
  KeyedHash(key, {}, out);
  EXPECT_EQ(V(out), Hex("48a8997da407876b3d79c0d92325ad3b89cbb754d86ab71aee047ad345fd2c49"));
  // The 16-byte MAC is its own parameter set, not a cut 32-byte one.
  Mac mac = MAC(key, {});
  EXPECT_NE(V(mac), std::vector<uint8_t>(out.begin(), out.begin() + 16));
  EXPECT_EQ(MAC(key, {T("x"), T("y")}), MAC(key, {T("xy")}));
}

TEST(Crypto, HMACAndKDFMatchOpenSSL) {
  Key key = NewPrivateKey();
  std::string data = "some input to the chain";
  unsigned char want[32];
  unsigned len = 0;
  // The leading :: picks OpenSSL's function over this namespace's HMAC.
  ASSERT_NE(::HMAC(EVP_blake2s256(), key.data(), 32, T(data).data(), data.size(), want, &len), nullptr);
  EXPECT_EQ(V(HMAC(key, {T(data)})), std::vector<uint8_t>(want, want + 32));
  // KDF: t0 = HMAC(key, in); t1 = HMAC(t0, 1); t2 = HMAC(t0, t1 || 2); t3 = HMAC(t0, t2 || 3).
  Key a, b, c;
  KDF(key, T(data), &a, &b, &c);
  // The chain is rebuilt step by step from HMAC, which was just compared with OpenSSL's.
  Key t0 = HMAC(key, {T(data)});
  uint8_t one = 1, two = 2, three = 3;
  Key t1 = HMAC(t0, {ConstBytes(&one, 1)});
  Key t2 = HMAC(t0, {t1, ConstBytes(&two, 1)});
  EXPECT_EQ(a, t1);
  EXPECT_EQ(b, t2);
  EXPECT_EQ(c, HMAC(t0, {t2, ConstBytes(&three, 1)}));
  Key only;
  // Asking for fewer outputs must not change the first one.
  KDF(key, T(data), &only);
  EXPECT_EQ(only, a);
}

}  // namespace
}  // namespace velkor::transport::wireguard
